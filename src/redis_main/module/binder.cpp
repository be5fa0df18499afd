// Argument binding for every method of ZenvikRedisMain, driven by its row of the method table,
// and every message a binding failure raises.
#include "module/python.hpp"

#include "module/binder.hpp"
#include "module/call.hpp"

#include <cstddef>
#include <utility>

namespace zrm {

namespace {

// The kept arity message of method `row` for `count` arguments (empty until made), or null
// when count is out of range.
Ref *
arity_text(std::size_t row, Py_ssize_t count) noexcept
{
    if (count < 0 || static_cast<std::size_t>(count) >= kArityTextCount)
        return nullptr;
    return &g_arity_texts.text[row][static_cast<std::size_t>(count)];
}

inline PyObject *
param_name(const MethodSpec &spec, Py_ssize_t i) noexcept
{
    return name(spec.params[static_cast<std::size_t>(i)]);
}

Bind
arity_error(const MethodSpec &spec, Py_ssize_t count, bool too_many) noexcept
{
    // A count below req means too few and one above max too many, so the method and the count
    // decide the message: the usual ones are formatted once and kept.
    Ref *kept = arity_text(static_cast<std::size_t>(&spec - kMethods.data()), count);
    if (kept == nullptr || !*kept) {
        const char *which = "exactly";
        int number = spec.req;
        if (spec.req != spec.max) {
            which = too_many ? "at most" : "at least";
            number = too_many ? spec.max : spec.req;
        }
        Ref message = Ref::steal(PyUnicode_FromFormat(
            "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec.name, which,
            static_cast<Py_ssize_t>(number), number == 1 ? "" : "s", count));
        if (!message)
            return Bind::fail;
        if (kept == nullptr) {
            PyErr_SetObject(PyExc_TypeError, message.get());
            return Bind::fail;
        }
        *kept = std::move(message);
    }
    PyErr_SetObject(PyExc_TypeError, kept->get());
    return Bind::fail;
}

// The parameter a keyword names, or -1. Keywords written in Python source arrive as interned
// strings, so the identity pass almost always decides; the second pass compares contents.
Py_ssize_t
find_param(const MethodSpec &spec, PyObject *keyword) noexcept
{
    for (Py_ssize_t i = 0; i < spec.max; i++)
        if (param_name(spec, i) == keyword)
            return i;
    for (Py_ssize_t i = 0; i < spec.max; i++)
        if (PyUnicode_Compare(param_name(spec, i), keyword) == 0)
            return i;
    return -1;
}

Bind
bind_keywords(const MethodSpec &spec, PyObject *const *args, Py_ssize_t n, PyObject *kwnames,
              PyObject **slots) noexcept
{
    if (n > spec.max)
        return arity_error(spec, n, true);
    for (Py_ssize_t i = 0; i < spec.max; i++)
        slots[i] = i < n ? args[i] : nullptr;

    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            return Bind::fail;
        }
        Py_ssize_t i = find_param(spec, keyword);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name,
                         keyword);
            return Bind::fail;
        }
        if (slots[i] != nullptr) {  // bound by position, or by an earlier keyword
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         spec.name, keyword);
            return Bind::fail;
        }
        slots[i] = args[n + k];
    }
    if (spec.db_default && slots[spec.max - 1] == nullptr)
        slots[spec.max - 1] = g_state.zero.get();
    for (Py_ssize_t i = n; i < spec.req; i++)
        if (slots[i] == nullptr)
            return arity_error(spec, i, false);
    return Bind::ok;
}

// The argument must be exactly list or dict: a subclass is refused too, with a note saying so.
bool
exact_type_ok(const MethodSpec &spec, PyObject *arg) noexcept
{
    PyTypeObject *want = spec.exact == ExactTypeTest::list ? &PyList_Type : &PyDict_Type;
    if (Py_TYPE(arg) == want)
        return true;
    const char *want_name = exact_type_name(spec.exact);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200U' has incorrect type (expected %.200s, got %.200s)",
                 param_name(spec, spec.exact_index), want_name, Py_TYPE(arg)->tp_name);
    if (!PyType_IsSubtype(Py_TYPE(arg), want))
        return false;
    PyObject *raised = PyErr_GetRaisedException();
    Ref note = Ref::steal(PyUnicode_FromFormat(
        "subclasses of the built-in %s are refused: pass a plain %s, for example %s(value)",
        want_name, want_name, want_name));
    Ref added = note ? call_method(raised, Name::add_note, note.get()) : Ref();
    if (!added)
        PyErr_Clear();  // the refusal itself matters more than its note
    PyErr_SetRaisedException(raised);
    return false;
}

}  // namespace

Bind
bind(const MethodSpec &spec, PyObject *const *args, std::size_t nargsf, PyObject *kwnames,
     PyObject **slots, PyObject *const **bound) noexcept
{
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        if (n < spec.req || n > spec.max)
            return arity_error(spec, n, n > spec.max);
        if (n == spec.max) {
            *bound = args;
        }
        else {  // only db can be left out
            for (Py_ssize_t i = 0; i < n; i++)
                slots[i] = args[i];
            slots[n] = g_state.zero.get();
            *bound = slots;
        }
    }
    else {
        Bind result = bind_keywords(spec, args, n, kwnames, slots);
        if (result != Bind::ok)
            return result;
        *bound = slots;
    }
    if (spec.exact != ExactTypeTest::none && !exact_type_ok(spec, (*bound)[spec.exact_index]))
        return Bind::fail_no_traceback;
    return Bind::ok;
}

}  // namespace zrm
