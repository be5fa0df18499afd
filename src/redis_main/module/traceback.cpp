// Traceback entries for exceptions leaving the module's C++ code, so that a Python traceback
// shows which method of ZenvikRedisMain (or the module body) an exception passed through.
#include "module/python.hpp"

#include "module/call.hpp"
#include "module/traceback.hpp"

#include <cstddef>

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

// A code object naming one traceback entry.
Ref
make_code(const char *function) noexcept
{
    return Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(kFile, function, 1)));
}

Ref
make_method_code(const MethodSpec &spec) noexcept
{
    Ref code = make_code(spec.function);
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

}  // namespace

bool
make_traceback_codes(const std::array<MethodSpec, kMethodCount> &rows) noexcept
{
    for (std::size_t i = 0; i < kMethodCount; i++) {
        g_state.code[i] = make_method_code(rows[i]);
        if (!g_state.code[i])
            return false;
    }
    g_state.init_code = make_code("init redis_main");
    return static_cast<bool>(g_state.init_code);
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
