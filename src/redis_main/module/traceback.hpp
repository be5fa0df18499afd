#pragma once

#include "module/ref.hpp"

namespace zrm {

// A code object naming one traceback entry, made once when the module body runs.
[[nodiscard]] Ref make_code(const char *function) noexcept;

// Adds one traceback entry, named by code, to the exception being raised. The exception itself
// is left exactly as it was.
void add_traceback(PyObject *code) noexcept;

}  // namespace zrm
