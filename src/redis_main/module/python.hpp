// The one way into the CPython headers: Python.h must come before any standard header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>  // PyFrame_New, for the traceback entries
