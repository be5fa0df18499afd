// The records the module keeps outside every module object, for the life of one runtime: the
// loaded module, the State of names and constants, the binder's arity messages, the frames of
// the traceback entries and the engine facts. They live together in module/records.cpp, so one
// call drops them all.
#pragma once

#include "module/python.hpp"

namespace zrm::records {

// Starts from fresh records when the ones kept belong to a runtime that has finalised; called
// first in the creation step, before any record is read.
void renew() noexcept;

// The module whose execution step has run in this runtime (borrowed), or null.
[[nodiscard]] PyObject *module() noexcept;
// Records the module of a successful execution step (a strong reference).
void keep_module(PyObject *module) noexcept;

// Drops every record and releases what it holds, for a failed execution step: the interpreter
// is running, and a later import starts from nothing.
void clear() noexcept;

// Arranges for the records to be marked as those of a finished runtime when this one finalises,
// so that renew() drops them; false with an exception set when it cannot be arranged.
[[nodiscard]] bool forget_at_finalization() noexcept;

}  // namespace zrm::records
