#pragma once

#include "module/method_spec.hpp"
#include "module/state.hpp"

#include <array>
#include <cstddef>

namespace zrm {

// Makes the code objects that name the traceback entries, once when the module body runs: one
// per method (g_state.code, in the rows' order) and the module body's (g_state.init_code). A
// method's code object is also its __code__: it carries the parameters (co_argcount,
// co_varnames) that inspect reads a signature from, as from a Python function's code. Its
// bytecode is that of every empty code object, which raises AssertionError if anything runs it.
// False with an exception set.
[[nodiscard]] bool make_traceback_codes(const std::array<MethodSpec, kMethodCount> &rows) noexcept;

// Adds one traceback entry, named by code, to the exception being raised. The exception itself
// is left exactly as it was.
void add_traceback(PyObject *code) noexcept;

// The same for the method in row `index` of the method table, with the frame it shares with
// every other entry of that method.
void add_method_traceback(std::size_t index) noexcept;

// The frame of each method's traceback entry, made on the method's first failure. It never runs
// and holds no locals, so every entry of one method can share it; building and freeing a frame
// (and the function object PyFrame_New makes for it) on every failure made a binding error cost
// half as much again. One of the process-wide records (module/records.cpp).
struct EntryFrames {
    Ref frame[kMethodCount];
};
extern EntryFrames &g_entry_frames;

}  // namespace zrm
