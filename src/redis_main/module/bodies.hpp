// The bodies of the 19 methods, one free function each, defined by their subsystems.
#pragma once

#include "module/ref.hpp"

namespace zrm::body {

// lifecycle
Ref init(PyObject *const *args) noexcept;
Ref del(PyObject *const *args) noexcept;
// configuration
Ref cleanse_params(PyObject *const *args) noexcept;
Ref set_params_dict(PyObject *const *args) noexcept;
Ref set_default_params(PyObject *const *args) noexcept;
// engine registry
Ref connect(PyObject *const *args) noexcept;
Ref close(PyObject *const *args) noexcept;
Ref close_db(PyObject *const *args) noexcept;
Ref get_engine(PyObject *const *args) noexcept;
// data operations
Ref set(PyObject *const *args) noexcept;
Ref get(PyObject *const *args) noexcept;
Ref set_list(PyObject *const *args) noexcept;
Ref get_list(PyObject *const *args) noexcept;
Ref set_dict(PyObject *const *args) noexcept;
Ref get_dict(PyObject *const *args) noexcept;
Ref delete_(PyObject *const *args) noexcept;
Ref get_size(PyObject *const *args) noexcept;
Ref pipeline(PyObject *const *args) noexcept;
Ref keys(PyObject *const *args) noexcept;

}  // namespace zrm::body
