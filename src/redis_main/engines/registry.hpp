// The engine registry, as the data operations see it.
#pragma once

#include "module/call.hpp"
#include "module/lookup_cache.hpp"

namespace zrm::engines {

// The body of _get_engine for self and db, with the traceback entry a call of the method adds.
[[nodiscard]] Ref own_engine(PyObject *self, PyObject *db) noexcept;

// self._get_engine(db): the client a data operation sends its commands through, and the one
// place that decides how it is made. When that lookup finds the module's own method, its body
// runs directly; the recursion check of the calling method covers both. Any other _get_engine
// (a subclass's, an instance attribute, a replaced class attribute) is called. Inline, so that
// a loop of C calls through an override (README, "Limits") costs no frame of its own per level.
[[nodiscard]] inline Ref
client_for(PyObject *self, PyObject *db) noexcept
{
    switch (cache::own_get_engine(self)) {
        case Truth::error:
            return Ref();
        case Truth::no:
            return call_method(self, Name::m_get_engine, db);
        case Truth::yes:
            break;
    }
    return own_engine(self, db);
}

}  // namespace zrm::engines
