// The function-object type of the 19 methods: binds through the descriptor protocol like a
// Python function and is entered by vectorcall.
#pragma once

#include "module/method_table.hpp"

#include <cstddef>

namespace zrm {

struct MethodObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    std::size_t index;      // row of kMethods
    PyObject *defaults;     // __defaults__: shown only; binding always uses the shared 0
    PyObject *annotations;  // __annotations__
};

// The heap type, made once per process when the module body runs.
[[nodiscard]] Ref make_method_type(PyObject *module) noexcept;

// The method object for row `index` of kMethods.
[[nodiscard]] Ref make_method(std::size_t index) noexcept;

// Whether obj (borrowed, may be null) is the module's method object of row `index`.
[[nodiscard]] inline bool
is_method(PyObject *obj, std::size_t index) noexcept
{
    return obj != nullptr &&
           Py_TYPE(obj) == reinterpret_cast<PyTypeObject *>(g_state.method_type.get()) &&
           reinterpret_cast<MethodObject *>(obj)->index == index;
}

}  // namespace zrm
