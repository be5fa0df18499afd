// What the data operations give back.
#pragma once

#include "module/ref.hpp"

namespace zrm::ops {

// Drops a successful answer, keeping only whether there was one.
[[nodiscard]] inline Ref
none_if(const Ref &answer) noexcept
{
    return answer ? Ref::none() : Ref();
}

}  // namespace zrm::ops
