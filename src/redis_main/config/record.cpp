/*
 * Reaches the instance's _config through ordinary Python attribute lookups and method calls, so a
 * failure at either step comes back as an empty Ref or false.
 */
#include "module/python.hpp"

#include "config/record.hpp"
#include "module/call.hpp"

namespace zrm::record {

Ref
make(PyObject *record_class, PyObject *entries) noexcept
{
    // PyObject_Call needs a real tuple for the positional arguments, even an empty one; null is
    // not allowed.
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args)
        return Ref();
    return Ref::steal(PyObject_Call(record_class, no_args.get(), entries));
}

Ref
get(PyObject *self, PyObject *key) noexcept
{
    Ref current = getattr(self, Name::a_config);
    if (!current)
        return Ref();
    return call_method(current.get(), Name::get, key);
}

bool
set(PyObject *self, PyObject *key, PyObject *value) noexcept
{
    Ref current = getattr(self, Name::a_config);
    return current && call_method(current.get(), Name::set, key, value);
}

Ref
attribute(PyObject *self, Name id) noexcept
{
    Ref current = getattr(self, Name::a_config);
    if (!current)
        return Ref();
    return getattr(current.get(), id);
}

}  // namespace zrm::record
