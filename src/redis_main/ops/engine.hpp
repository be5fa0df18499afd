#pragma once

#include "module/bodies.hpp"
#include "module/call.hpp"
#include "module/lookup_cache.hpp"
#include "module/signature.hpp"
#include "module/traceback.hpp"

namespace zrm::ops {

// self._get_engine(db): the client every data operation sends its commands through. When that
// lookup finds the module's own method, its body is run directly, with the traceback entry a
// call of the method adds; the recursion check of the calling method covers both. Any other
// _get_engine (a subclass's, an instance attribute, a replaced class attribute) is called.
[[nodiscard]] inline Ref
engine(PyObject *self, PyObject *db) noexcept
{
    Ref dict;
    switch (cache::own_engine(self, dict)) {
        case Truth::error:
            return Ref();
        case Truth::no:
            return call_method(self, Name::m_get_engine, db);
        case Truth::yes:
            break;
    }
    Ref client = body::engine_over(self, db, dict.get());
    if (!client)
        add_method_traceback(kGetEngineRow);
    return client;
}

// Drops a successful answer, keeping only whether there was one.
[[nodiscard]] inline Ref
none_if(const Ref &answer) noexcept
{
    return answer ? Ref::none() : Ref();
}

}  // namespace zrm::ops
