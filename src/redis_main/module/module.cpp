// Module initialisation: the creation and execution steps, the imports the module body makes
// and the class it builds.
#include "module/python.hpp"

#include "engines/facts.hpp"
#include "module/call.hpp"
#include "module/method_table.hpp"
#include "module/method_type.hpp"
#include "module/records.hpp"
#include "module/traceback.hpp"

namespace zrm {

namespace {

// Only the main interpreter may load the module: its records are process-wide and unlocked,
// and its objects belong to the interpreter that made them. An isolated interpreter is turned
// away by the import system already (the slot below), but a legacy one, sharing the main
// interpreter's GIL, does not check that slot, so the check is made here in every case.
bool
in_main_interpreter() noexcept
{
    if (PyInterpreterState_Get() == PyInterpreterState_Main())
        return true;
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return false;
}

// Copies one attribute of the module spec onto the new module, as default module creation does.
bool
copy_spec_attribute(PyObject *spec, PyObject *module, const char *from, const char *to,
                    bool allow_none) noexcept
{
    PyObject *value = nullptr;
    if (PyObject_GetOptionalAttrString(spec, from, &value) < 0)
        return false;
    Ref owned = Ref::steal(value);
    if (!owned || (owned.get() == Py_None && !allow_none))
        return true;
    return PyObject_SetAttrString(module, to, owned.get()) == 0;
}

PyObject *
module_create(PyObject *spec, PyModuleDef *) noexcept
{
    if (!in_main_interpreter())
        return nullptr;
    records::renew();
    // A later import in the same runtime receives this very object, so the module body runs
    // once.
    if (PyObject *loaded = records::module())
        return Py_NewRef(loaded);

    PyObject *spec_name = nullptr;
    if (PyObject_GetOptionalAttrString(spec, "name", &spec_name) < 0)
        return nullptr;
    if (!spec_name) {
        PyErr_SetString(PyExc_AttributeError, "module spec has no attribute 'name'");
        return nullptr;
    }
    Ref module_name = Ref::steal(spec_name);
    Ref module = Ref::steal(PyModule_NewObject(module_name.get()));
    if (!module || !copy_spec_attribute(spec, module.get(), "loader", "__loader__", true) ||
        !copy_spec_attribute(spec, module.get(), "origin", "__file__", true) ||
        !copy_spec_attribute(spec, module.get(), "parent", "__package__", true) ||
        !copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", false))
        return nullptr;
    return module.release();
}

// `from <module> import <attribute>`, as an absolute import.
Ref
import_from(Name module_id, Name attribute_id) noexcept
{
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name(attribute_id)));
    if (!fromlist)
        return Ref();
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(name(module_id), g_state.globals.get(),
                                                             nullptr, fromlist.get(), 0));
    if (!module)
        return Ref();
    PyObject *value = nullptr;
    if (PyObject_GetOptionalAttr(module.get(), name(attribute_id), &value) != 0)
        return Ref::steal(value);  // found, or an error other than a missing attribute
    // A submodule of that name that is loaded but not yet bound on its parent.
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", name(module_id), name(attribute_id)));
    if (!full)
        return Ref();
    value = PyImport_GetModule(full.get());
    if (value)
        return Ref::steal(value);
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name(attribute_id));
    return Ref();
}

bool
bind_global(PyObject *module, Name id, Ref value) noexcept
{
    return value && PyModule_AddObjectRef(module, PyUnicode_AsUTF8(name(id)), value.get()) == 0;
}

// The imports of the module body and the class; failures here get the "init redis_main" entry.
bool
build_namespace(PyObject *module) noexcept
{
    Ref redis = Ref::steal(PyImport_ImportModuleLevelObject(
        name(Name::redis), g_state.globals.get(), nullptr, nullptr, 0));
    if (!bind_global(module, Name::redis, std::move(redis)) ||
        !bind_global(module, Name::ZenvikLog, import_from(Name::zenvik_log, Name::ZenvikLog)) ||
        !bind_global(module, Name::ZenvikSSH, import_from(Name::zenvik_ssh, Name::ZenvikSSH)) ||
        !bind_global(module, Name::ZenvikVar, import_from(Name::zenvik_var, Name::ZenvikVar)))
        return false;
    g_state.check_connections = import_from(Name::zenvik_var_connections, Name::check);
    g_state.build_pool = import_from(Name::zenvik_var_pools, Name::build);
    g_state.rlock_type = import_from(Name::thread_module, Name::RLock);
    if (!g_state.check_connections || !g_state.build_pool || !g_state.rlock_type)
        return false;

    Ref ns = Ref::steal(PyDict_New());
    Ref qualname = Ref::steal(PyUnicode_FromString("ZenvikRedisMain"));
    if (!ns || !qualname ||
        PyDict_SetItem(ns.get(), name(Name::dunder_module), name(Name::redis_main)) < 0 ||
        PyDict_SetItem(ns.get(), name(Name::dunder_qualname), qualname.get()) < 0)
        return false;
    for (std::size_t i = 0; i < kMethodCount; i++) {
        Ref method = make_method(i);
        if (!method || PyDict_SetItem(ns.get(), name(kMethods[i].id), method.get()) < 0)
            return false;
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases)
        return false;
    PyObject *type = reinterpret_cast<PyObject *>(&PyType_Type);
    Ref cls = call(type, nullptr, name(Name::ZenvikRedisMain), bases.get(), ns.get());
    return bind_global(module, Name::ZenvikRedisMain, std::move(cls));
}

// The namespaces the methods read names from at call time, and the type of the method objects.
bool
init_namespaces(PyObject *module) noexcept
{
    g_state.globals = Ref::borrow(PyModule_GetDict(module));
    // The interpreter's builtins, taken once: code that calls a method from exec with a
    // __builtins__ of its own must not change what the methods find there.
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins)
        return false;
    g_state.builtins = Ref::borrow(PyModule_GetDict(builtins.get()));
    g_state.method_type = make_method_type(module);
    if (!g_state.method_type)
        return false;
    engines::start_watching();
    return true;
}

int
module_exec(PyObject *module) noexcept
{
    if (!in_main_interpreter())
        return -1;
    if (PyObject *loaded = records::module()) {
        if (loaded == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'redis_main' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    records::keep_module(module);
    bool ok = g_state.init() && make_traceback_codes(kMethods) && init_namespaces(module);
    if (ok) {
        ok = build_namespace(module);
        if (!ok)
            add_traceback(g_state.init_code.get());
    }
    if (ok)
        ok = records::forget_at_finalization();
    if (!ok) {
        // Back to "not loaded": a later import runs both steps again from the start.
        records::clear();
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    // Declared as it is: the module does not support other interpreters. The import system
    // checks this only in interpreters that ask it to (isolated ones); in_main_interpreter()
    // refuses the others.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "redis_main",
    "A validated, pooled Redis back-end: the class ZenvikRedisMain.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace zrm

// PyMODINIT_FUNC already declares the function extern "C" and exported.
PyMODINIT_FUNC
PyInit_redis_main(void)
{
    return PyModuleDef_Init(&zrm::module_def);
}
