#pragma once

#include "module/call.hpp"

namespace zrm::ops {

// self._get_engine(db): the client every data operation sends its commands through.
[[nodiscard]] inline Ref
engine(PyObject *self, PyObject *db) noexcept
{
    return call_method(self, Name::m_get_engine, db);
}

// Drops a successful answer, keeping only whether there was one.
[[nodiscard]] inline Ref
none_if(const Ref &answer) noexcept
{
    return answer ? Ref::none() : Ref();
}

}  // namespace zrm::ops
