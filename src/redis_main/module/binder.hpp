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

// Drops the arity messages kept by the binder.
void clear_arity_texts() noexcept;

}  // namespace zrm
