// Calling Python from the bodies: module-level names, attributes, methods through the instance.
#pragma once

#include "module/state.hpp"

namespace zrm {

// A module-level name (redis, ZenvikLog, ZenvikSSH, ZenvikVar), looked up at every use in the
// module namespace and then in the interpreter's builtins, so that rebinding it takes effect at
// once.
[[nodiscard]] Ref global(Name id) noexcept;
// The second half of that lookup, for a name missing from the module namespace: the
// interpreter's builtins, or the NameError.
[[nodiscard]] Ref builtin(Name id) noexcept;

[[nodiscard]] inline Ref
getattr(PyObject *obj, Name id) noexcept
{
    return Ref::steal(PyObject_GetAttr(obj, name(id)));
}

[[nodiscard]] inline bool
setattr(PyObject *obj, Name id, PyObject *value) noexcept
{
    return PyObject_SetAttr(obj, name(id), value) == 0;
}

// obj.<id> where obj is the value of a module-level name, as in redis.Redis. For an exact module
// the attribute is the entry of its namespace, read directly: the module type and object are
// immutable and carry no attribute of the names asked for here, so the generic lookup finds the
// same entry. A miss, and any object other than an exact module, takes the generic lookup
// (module __getattr__, the AttributeError of a missing name).
[[nodiscard]] inline Ref
attribute_of(PyObject *obj, Name id) noexcept
{
    if (PyModule_CheckExact(obj)) {
        PyObject *found = nullptr;
        int rc = PyDict_GetItemRef(PyModule_GetDict(obj), name(id), &found);
        if (rc != 0)
            return Ref::steal(found);  // found, or an error from the lookup
    }
    return getattr(obj, id);
}

// obj.<id>(args...) with the interpreter's ordinary method lookup: an instance attribute or a
// subclass override of the same name wins, and no bound-method object is made on the way.
template <class... A>
[[nodiscard]] inline Ref
call_method(PyObject *obj, Name id, A... args) noexcept
{
    PyObject *argv[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(
        name(id), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(args...), optionally with keyword values named by the tuple kwnames (they follow the
// positional arguments in args).
template <class... A>
[[nodiscard]] inline Ref
call(PyObject *callable, PyObject *kwnames, A... args) noexcept
{
    PyObject *argv[] = {nullptr, args...};
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    auto nargs = static_cast<std::size_t>(static_cast<Py_ssize_t>(sizeof...(A)) - nkw);
    return Ref::steal(
        PyObject_Vectorcall(callable, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// The result of a test that can fail: error (an exception is set), no, or yes.
enum class Truth { error, no, yes };

// Reads the -1 / 0 / 1 result of a C API test.
[[nodiscard]] inline Truth
as_truth(int rc) noexcept
{
    return rc < 0 ? Truth::error : rc == 0 ? Truth::no : Truth::yes;
}

// The truth test, bool(obj).
[[nodiscard]] inline Truth
truth(PyObject *obj) noexcept
{
    return as_truth(PyObject_IsTrue(obj));
}

// Walks an object's items() as Python's `for a, b in obj.items()` does, unpacking every item
// into exactly two values. visit(a, b) returns false to stop with its exception set.
template <class F>
[[nodiscard]] bool for_each_item(PyObject *obj, F &&visit) noexcept;

[[nodiscard]] bool unpack_pair(PyObject *item, Ref &first, Ref &second) noexcept;

template <class F>
bool
for_each_item(PyObject *obj, F &&visit) noexcept
{
    // Only the iterator and the pair being visited are held while visit runs, as in the Python
    // loop, which keeps the items view only through its iterator and drops each item once it
    // is unpacked; visit may run a loop of calls that comes back here, on little C stack.
    Ref it;
    {
        Ref items = call_method(obj, Name::items);
        if (!items)
            return false;
        it = Ref::steal(PyObject_GetIter(items.get()));
        if (!it)
            return false;
    }
    while (true) {
        Ref a, b;
        {
            Ref item = Ref::steal(PyIter_Next(it.get()));
            if (!item)
                return !PyErr_Occurred();
            if (!unpack_pair(item.get(), a, b))
                return false;
        }
        if (!visit(a.get(), b.get()))
            return false;
    }
}

}  // namespace zrm
