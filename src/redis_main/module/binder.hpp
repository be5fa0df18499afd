// Argument binding for every method of ZenvikRedisMain, driven by its row of the method table.
#pragma once

#include "module/method_table.hpp"

#include <cstddef>

namespace zrm {

// The outcome of binding: the arguments are bound; binding failed (the method's traceback entry
// is to be added); or the exact-type test refused an argument (it raises without an entry).
enum class Bind { ok, fail, fail_no_traceback };

// Binds one call of the method of `spec`. On success *bound points to one argument per
// parameter, self first: args itself, or slots (room for kMaxParams) filled from args and the
// shared 0. Every pointer is borrowed. Otherwise an exception is set.
[[nodiscard]] Bind bind(const MethodSpec &spec, PyObject *const *args, std::size_t nargsf,
                        PyObject *kwnames, PyObject **slots, PyObject *const **bound) noexcept;

// Arity messages are kept once made, for argument counts below this bound. A message depends on
// the method row and the count only, so a kept one never goes stale; formatting it afresh made
// a binding error cost almost three times as much. One of the process-wide records
// (module/records.cpp).
inline constexpr std::size_t kArityTextCount = 8;
struct ArityTexts {
    Ref text[kMethodCount][kArityTextCount];
};
extern ArityTexts &g_arity_texts;

}  // namespace zrm
