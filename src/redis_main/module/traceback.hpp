#pragma once

#include "module/ref.hpp"

#include <cstddef>

namespace zrm {

struct MethodSpec;

// A code object naming one traceback entry, made once when the module body runs.
[[nodiscard]] Ref make_code(const char *function) noexcept;

// The code object of a method: it names the method's traceback entry, and as the method's
// __code__ it carries the parameters (co_argcount, co_varnames) that inspect reads a signature
// from, as from a Python function's code. Its bytecode is that of every empty code object,
// which raises AssertionError if anything runs it.
[[nodiscard]] Ref make_method_code(const MethodSpec &spec) noexcept;

// Adds one traceback entry, named by code, to the exception being raised. The exception itself
// is left exactly as it was.
void add_traceback(PyObject *code) noexcept;

// The same for the method in row `index` of the method table, with the frame it shares with
// every other entry of that method.
void add_method_traceback(std::size_t index) noexcept;

// Drops the frames the method entries share.
void clear_entry_frames() noexcept;

}  // namespace zrm
