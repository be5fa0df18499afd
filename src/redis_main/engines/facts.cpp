// The engine facts: what the engine decision (engines/registry.cpp) reads at every call, kept
// from one call to the next as engines/facts.hpp says, with the dict watcher that versions the
// module names.
#include "module/python.hpp"

#include "engines/facts.hpp"
#include "module/call.hpp"
#include "module/method_table.hpp"
#include "module/method_type.hpp"

#include <cstdint>

namespace zrm::engines {

namespace {

int
on_namespace_change(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) noexcept
{
    ++g_facts.names.epoch;  // runs before the change is made: the next use reads afresh
    if (event == PyDict_EVENT_DEALLOCATED && dict == g_facts.names.client)
        g_facts.names.client = nullptr;
    return 0;
}

// Stops keeping anything: used when a watch cannot be set, which cannot happen for a dict.
void
give_up_watching() noexcept
{
    PyErr_Clear();
    stop_watching();
}

// Makes ns the client namespace that is watched, before anything is read from it.
void
watch_client(PyObject *ns) noexcept
{
    ModuleNames &n = g_facts.names;
    if (ns == n.client || n.watcher < 0)
        return;
    PyObject *globals = g_state.globals.get();
    if (n.client != nullptr && n.client != globals && PyDict_Unwatch(n.watcher, n.client) < 0)
        return give_up_watching();
    ++n.epoch;  // what was read from the namespace watched before is no longer kept
    n.client = ns;
    if (ns != globals && PyDict_Watch(n.watcher, ns) < 0)
        return give_up_watching();
}

// ns[id] as a new reference, or empty when missing; false with an exception set.
bool
entry(Kept<PyObject *> &kept, PyObject *ns, Name id, Ref &out) noexcept
{
    return kept_object(
        kept, names_version,
        [ns, id](Ref &found) {
            PyObject *value = nullptr;
            int rc = PyDict_GetItemRef(ns, name(id), &value);
            found = Ref::steal(value);
            return rc >= 0;
        },
        out);
}

// Looks name up in type; which facts it gives is up to `facts`, which sees the result of the
// lookup before any other code runs.
template <class Facts>
TypeFacts
type_facts(Kept<TypeFacts> &kept, PyTypeObject *type, Name id, Facts facts) noexcept
{
    TypeFacts answer;
    (void)kept_lookup(
        kept, [type] { return type_version(type); },
        [type, id, facts](TypeFacts &fresh) {
            // The lookup compares keys, so it can run code; it raises nothing (a failure counts
            // as not found, as in the interpreter's own attribute lookup).
            fresh.found = facts(_PyType_Lookup(type, name(id)));
            fresh.generic = generic_attributes(type);
            return true;
        },
        answer);
    return answer;
}

}  // namespace

Ref
redis_attribute_afresh(Name id) noexcept
{
    Ref module;
    if (!entry(g_facts.names.redis, g_state.globals.get(), Name::redis, module))
        return Ref();
    if (!module) {
        module = builtin(Name::redis);
        if (!module)
            return Ref();
    }
    if (!PyModule_CheckExact(module.get()))
        return getattr(module.get(), id);
    // The module type and object carry no attribute of these names, so for an exact module the
    // attribute is the entry of its namespace, as the generic lookup finds it.
    PyObject *ns = PyModule_GetDict(module.get());
    watch_client(ns);
    Ref value;
    if (!entry(id == Name::Redis ? g_facts.names.redis_class : g_facts.names.pool_class, ns, id,
               value))
        return Ref();
    if (value)
        return value;
    return getattr(module.get(), id);  // module __getattr__, or the AttributeError
}

Ref
client_init_afresh(PyTypeObject *type) noexcept
{
    Ref init;
    (void)kept_object(
        g_facts.client_init, [type] { return type_version(type); },
        [type](Ref &found) {
            PyObject *looked_up = _PyType_Lookup(type, name(Name::m_init));
            if (looked_up != nullptr && PyFunction_Check(looked_up) &&
                type->tp_new == PyBaseObject_Type.tp_new)
                found = Ref::borrow(looked_up);
            return true;
        },
        init);
    return init;
}

TypeFacts
engine_facts_afresh(PyTypeObject *type) noexcept
{
    return type_facts(g_facts.engine, type, Name::m_get_engine,
                      [](PyObject *found) { return is_method(found, kGetEngineRow); });
}

TypeFacts
registry_facts_afresh(PyTypeObject *type) noexcept
{
    return type_facts(g_facts.registry, type, Name::a_db_dict,
                      [](PyObject *found) { return found != nullptr; });
}

void
start_watching() noexcept
{
    g_facts.names.watcher = PyDict_AddWatcher(on_namespace_change);
    if (g_facts.names.watcher < 0) {
        PyErr_Clear();  // every watcher is taken: the module names are looked up every time
        return;
    }
    if (PyDict_Watch(g_facts.names.watcher, g_state.globals.get()) < 0)
        give_up_watching();
}

void
stop_watching() noexcept
{
    if (g_facts.names.watcher >= 0 && PyDict_ClearWatcher(g_facts.names.watcher) < 0)
        PyErr_Clear();
    g_facts.names.watcher = -1;
}

}  // namespace zrm::engines
