// Traceback entries for exceptions leaving the module's C++ code, so that a Python traceback
// shows which method of ZenvikRedisMain (or the module body) an exception passed through.
#include "module/python.hpp"

#include "module/call.hpp"
#include "module/method_table.hpp"
#include "module/traceback.hpp"

#include <cstddef>
#include <cstdio>

namespace zrm {

namespace {

constexpr const char *kFile = "redis_main";

// A frame of code, not running and with no locals, for a traceback entry to point at; empty if
// it cannot be built. The exception being raised is left exactly as it was.
Ref
entry_frame(PyObject *code) noexcept
{
    // Nothing may allocate while an exception is set, so take it out while the frame is built.
    PyObject *raised = PyErr_GetRaisedException();
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code),
                                       g_state.globals.get(), nullptr);
    if (!frame)
        PyErr_Clear();  // the original exception matters more than the entry
    PyErr_SetRaisedException(raised);
    return Ref::steal(reinterpret_cast<PyObject *>(frame));
}

void
add_entry(PyObject *frame) noexcept
{
    // Reads the raised exception and chains the entry onto its traceback.
    (void)PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame));
}

}  // namespace

Ref
make_code(const char *function) noexcept
{
    return Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(kFile, function, 1)));
}

Ref
make_method_code(const MethodSpec &spec) noexcept
{
    char function[96];
    int length = std::snprintf(function, sizeof function, "redis_main.%s", spec.qualname);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof function) {
        // A cut name would label the method's traceback entries wrongly.
        PyErr_SetString(PyExc_SystemError, "redis_main: a method name is too long");
        return Ref();
    }
    Ref code = make_code(function);
    if (!code)
        return Ref();
    Ref count = Ref::steal(PyLong_FromLong(spec.max));
    Ref varnames = Ref::steal(PyTuple_New(spec.max));
    if (!count || !varnames)
        return Ref();
    for (int i = 0; i < spec.max; i++)
        PyTuple_SET_ITEM(varnames.get(), i,
                         Py_NewRef(name(spec.params[static_cast<std::size_t>(i)])));
    Ref replace = getattr(code.get(), Name::replace);
    if (!replace)
        return Ref();
    return call(replace.get(), g_state.kw_code_parameters.get(), count.get(), count.get(),
                varnames.get());
}

void
add_traceback(PyObject *code) noexcept
{
    if (!PyErr_Occurred())
        return;
    Ref frame = entry_frame(code);
    if (frame)
        add_entry(frame.get());
}

void
add_method_traceback(std::size_t index) noexcept
{
    if (!PyErr_Occurred())
        return;
    Ref &frame = g_entry_frames.frame[index];
    if (!frame)
        frame = entry_frame(g_state.code[index].get());
    if (frame)
        add_entry(frame.get());
}

}  // namespace zrm
