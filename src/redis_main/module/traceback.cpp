// Traceback entries for exceptions leaving the module's C++ code, so that a Python traceback
// shows which method of ZenvikRedisMain (or the module body) an exception passed through.
#include "module/python.hpp"

#include "module/names.hpp"
#include "module/traceback.hpp"

namespace zrm {

namespace {
constexpr const char *kFile = "redis_main";
}

Ref
make_code(const char *function) noexcept
{
    return Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(kFile, function, 1)));
}

void
add_traceback(PyObject *code) noexcept
{
    // Nothing may allocate while an exception is set, so take it out while the frame is built.
    PyObject *raised = PyErr_GetRaisedException();
    if (!raised)
        return;
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code),
                                       g_state.globals.get(), nullptr);
    if (!frame) {
        // Building the entry failed: the original exception matters more than the entry.
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
        return;
    }
    PyErr_SetRaisedException(raised);
    PyTraceBack_Here(frame);  // reads the raised exception and chains the entry onto it
    Py_DECREF(frame);
}

}  // namespace zrm
