// The engine registry, as the data operations see it.
#pragma once

#include "module/call.hpp"

namespace zrm::engines {

// Whether self._get_engine is the module's own method: yes when the type's attribute lookup is
// the generic one, the type's _get_engine is that method object and the instance dict has no
// such entry. error with an exception set.
[[nodiscard]] Truth own_get_engine(PyObject *self) noexcept;

// The body of _get_engine for self and db, with the traceback entry a call of the method adds.
[[nodiscard]] Ref own_engine(PyObject *self, PyObject *db) noexcept;

// self._get_engine(db): the client a data operation sends its commands through, and the one
// place that decides how it is made. When that lookup finds the module's own method, its body
// runs directly; the recursion check of the calling method covers both. Any other _get_engine
// (a subclass's, an instance attribute, a replaced class attribute) is called. Inline, so that
// a loop of C calls through an override costs no frame of its own per level.
[[nodiscard]] inline Ref
client_for(PyObject *self, PyObject *db) noexcept
{
    switch (own_get_engine(self)) {
        case Truth::error:
            return Ref();
        case Truth::yes:
            return own_engine(self, db);
        case Truth::no:
            break;
    }
    return call_method(self, Name::m_get_engine, db);
}

}  // namespace zrm::engines
