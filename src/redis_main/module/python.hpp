// The one way into the CPython headers: Python.h must come before any standard header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>  // PyFrame_New, for the traceback entries

// The module is built without C++ exceptions (CMakeLists.txt): no C++ exception can exist to
// cross into the interpreter, and the frames carry no handler that would stop the unwind with
// which the interpreter ends a daemon thread at exit. A build with exceptions is refused here.
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#error "redis_main must be compiled with -fno-exceptions"
#endif
