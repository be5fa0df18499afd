// What the data operations give back.
#pragma once

#include "module/ref.hpp"

namespace zrm::ops {

// None for a successful answer, which is dropped; empty (the exception stays set) for a failed one.
[[nodiscard]] inline Ref
none_or_error(const Ref &answer) noexcept
{
    return answer ? Ref::none() : Ref();
}

}  // namespace zrm::ops
