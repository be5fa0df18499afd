// What the binder (module/binder.cpp) keeps; bind() itself is declared with the method table.
#pragma once

#include "module/method_table.hpp"

#include <cstddef>

namespace zrm {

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
