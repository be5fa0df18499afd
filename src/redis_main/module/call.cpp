/*
 * Resolves names and unpacks pairs by the interpreter's own rules, reporting each failure as an
 * empty Ref or false with the Python exception set.
 */
#include "module/python.hpp"

#include "module/call.hpp"

namespace zrm {

Ref
global(Name id) noexcept
{
    PyObject *found = nullptr;
    // The result is 1 when found, 0 when missing and -1 on error, when found stays null; only a
    // plain miss may go on to the builtins.
    if (PyDict_GetItemRef(g_state.globals.get(), name(id), &found) != 0)
        return Ref::steal(found);  // found, or an error from the lookup
    return builtin(id);
}

Ref
builtin(Name id) noexcept
{
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(g_state.builtins.get(), name(id), &found) != 0)
        return Ref::steal(found);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(id));
    return Ref();
}

bool
unpack_pair(PyObject *item, Ref &first, Ref &second) noexcept
{
    // A tuple subclass can define its own __iter__, so only exact tuples skip the iterator.
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return false;
    }
    Ref *slots[2] = {&first, &second};
    for (int i = 0; i < 2; i++) {
        *slots[i] = Ref::steal(PyIter_Next(it.get()));
        // Null means exhausted or failed; an iterator's own exception is kept. With one item, i is
        // 1 here: "expected 2, got 1".
        if (!*slots[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            return false;
        }
    }
    // A third item is requested just to prove there is none, so an endless iterator still stops
    // here.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

}  // namespace zrm
