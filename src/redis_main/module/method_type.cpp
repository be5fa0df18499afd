#include "module/python.hpp"

#include "module/binder.hpp"
#include "module/method_type.hpp"
#include "module/traceback.hpp"

#include <cassert>
#include <cstddef>

namespace zrm {

namespace {

inline MethodObject *
as_method(PyObject *op) noexcept
{
    return reinterpret_cast<MethodObject *>(op);
}

inline const MethodSpec &
spec_of(PyObject *op) noexcept
{
    return kMethods[as_method(op)->index];
}

// Read through an instance, a method becomes a bound method; read through the class (or with
// None), it is the function itself.
PyObject *
method_descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept
{
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *
method_repr(PyObject *self) noexcept
{
    return PyUnicode_FromFormat("<function %s at %p>", spec_of(self).qualname,
                                static_cast<void *>(self));
}

int
method_traverse(PyObject *self, visitproc visit, void *arg) noexcept
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_method(self)->defaults);
    Py_VISIT(as_method(self)->annotations);
    return 0;
}

int
method_clear(PyObject *self) noexcept
{
    Py_CLEAR(as_method(self)->defaults);
    Py_CLEAR(as_method(self)->annotations);
    return 0;
}

void
method_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    method_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *
get_name(PyObject *self, void *) noexcept
{
    return Py_NewRef(name(spec_of(self).id));
}

PyObject *
get_qualname(PyObject *self, void *) noexcept
{
    return PyUnicode_FromString(spec_of(self).qualname);
}

PyObject *
get_module(PyObject *, void *) noexcept
{
    return Py_NewRef(name(Name::redis_main));
}

PyObject *
get_doc(PyObject *self, void *) noexcept
{
    return PyUnicode_FromString(spec_of(self).doc);
}

PyObject *
get_defaults(PyObject *self, void *) noexcept
{
    PyObject *d = as_method(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}

// __defaults__ may be replaced, as on a Python function; binding never reads it.
int
set_defaults(PyObject *self, PyObject *value, void *) noexcept
{
    if (value == Py_None)
        value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_method(self)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject *
get_kwdefaults(PyObject *, void *) noexcept
{
    Py_RETURN_NONE;
}

// A method object that the garbage collector has cleared gets a new empty dict, as a Python
// function whose __annotations__ were never set does.
PyObject *
get_annotations(PyObject *self, void *) noexcept
{
    MethodObject *m = as_method(self);
    if (m->annotations == nullptr) {
        m->annotations = PyDict_New();
        if (m->annotations == nullptr)
            return nullptr;
    }
    return Py_NewRef(m->annotations);
}

// The parameters as a function's code object carries them, which is where inspect.signature
// reads them from (with __defaults__ and __annotations__).
PyObject *
get_code(PyObject *self, void *) noexcept
{
    return Py_NewRef(g_state.code[as_method(self)->index].get());
}

// Pickling and copying refer to the method by its qualified name, as for a function: the
// unpickler finds the same object as an attribute of the class, and copy and deepcopy give
// back the object itself.
PyObject *
method_reduce(PyObject *self, PyObject *) noexcept
{
    return PyUnicode_FromString(spec_of(self).qualname);
}

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(MethodObject, vectorcall)), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(method_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(method_repr)},
    {Py_tp_traverse, reinterpret_cast<void *>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(method_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(method_dealloc)},
    {Py_tp_getset, method_getset},
    {Py_tp_methods, method_methods},
    {Py_tp_members, method_members},
    {0, nullptr},
};

PyType_Spec method_spec = {
    "redis_main.method",
    sizeof(MethodObject),
    0,
    // Weak references as on a Python function: weakref.WeakMethod of a bound method refers to
    // the method object itself.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_MANAGED_WEAKREF,
    method_slots,
};

}  // namespace

Ref
make_method_type(PyObject *module) noexcept
{
    return Ref::steal(PyType_FromModuleAndSpec(module, &method_spec, nullptr));
}

Ref
make_method(std::size_t index) noexcept
{
    const MethodSpec &spec = kMethods[index];
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations)
        return Ref();
    if (spec.exact != ExactTypeTest::none) {
        Ref text = Ref::steal(PyUnicode_FromString(exact_type_name(spec.exact)));
        if (!text || PyDict_SetItem(annotations.get(),
                                    name(spec.params[static_cast<std::size_t>(spec.exact_index)]),
                                    text.get()) < 0)
            return Ref();
    }
    auto *type = reinterpret_cast<PyTypeObject *>(g_state.method_type.get());
    MethodObject *m = PyObject_GC_New(MethodObject, type);
    if (!m)
        return Ref();
    m->vectorcall = spec.vectorcall;
    m->index = index;
    m->defaults = spec.db_default ? g_state.defaults.dup().release() : nullptr;
    m->annotations = annotations.release();
    PyObject_GC_Track(m);
    return Ref::steal(reinterpret_cast<PyObject *>(m));
}

}  // namespace zrm
