// What the module does to a configuration record (a ZenvikVar): build it from keywords, and read
// and write its entries. The record is always read from the instance afresh.
#pragma once

#include "module/state.hpp"

namespace zrm::record {

// ZenvikVar(**entries)
[[nodiscard]] Ref make(PyObject *record_class, PyObject *entries) noexcept;
// self._config.get(key)
[[nodiscard]] Ref get(PyObject *self, PyObject *key) noexcept;
// self._config.set(key, value)
[[nodiscard]] bool set(PyObject *self, PyObject *key, PyObject *value) noexcept;
// self._config.<id>
[[nodiscard]] Ref attribute(PyObject *self, Name id) noexcept;

}  // namespace zrm::record
