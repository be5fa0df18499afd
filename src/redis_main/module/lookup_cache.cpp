#include "module/python.hpp"

#include "module/lookup_cache.hpp"
#include "module/method_type.hpp"

#include <cstdint>

namespace zrm::cache {

namespace {

// An answer and the version of what it was read from; version 0 keeps nothing.
template <class T>
struct Kept {
    std::uint64_t version = 0;
    T value{};
};

// Version before, check after: the kept answer when it was read at the current version, else
// read(answer) afresh, kept only if the version still holds once the read is over. version()
// gives 0 when what is read cannot be versioned; read returns false with an exception set.
template <class T, class Version, class Read>
[[nodiscard]] bool
kept_lookup(Kept<T> &kept, Version version, Read read, T &answer) noexcept
{
    std::uint64_t before = version();
    if (before != 0 && kept.version == before) {
        answer = kept.value;
        return true;
    }
    if (!read(answer))
        return false;
    if (before != 0 && version() == before) {
        kept.value = answer;
        kept.version = before;
    }
    return true;
}

// The same for an answer that is an object, possibly null. The kept pointer is borrowed: what
// it points to is held by what it was read from while the version holds. find(out) sets a new
// reference (or none) right where it read it; the answer is always a new reference.
template <class Version, class Find>
[[nodiscard]] bool
kept_object(Kept<PyObject *> &kept, Version version, Find find, Ref &answer) noexcept
{
    bool fresh = false;
    PyObject *found = nullptr;
    bool ok = kept_lookup(
        kept, version,
        [&](PyObject *&out) {
            fresh = true;
            if (!find(answer))
                return false;
            out = answer.get();
            return true;
        },
        found);
    if (ok && !fresh)
        answer = Ref::borrow(found);
    return ok;
}

// The version of a type: its tp_version_tag, assigned if it has none yet; 0 when it cannot
// have one.
std::uint64_t
type_version(PyTypeObject *type) noexcept
{
    if (type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(type))
        return 0;
    return type->tp_version_tag;
}

// Attribute lookup of instances of type is the generic one over a managed instance dict.
bool
generic_attributes(PyTypeObject *type) noexcept
{
    return type->tp_getattro == PyObject_GenericGetAttr &&
           PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
}

struct ModuleNames {
    int watcher = -1;              // the dict watcher, or -1 when none could be had
    std::uint64_t epoch = 1;       // bumped by the watcher on every change of a watched dict
    PyObject *client = nullptr;    // the client namespace read and watched (borrowed), or null
    Kept<PyObject *> redis;        // `redis` of the module namespace; null: missing there
    Kept<PyObject *> redis_class;  // client["Redis"]; null: missing there
    Kept<PyObject *> pool_class;   // client["ConnectionPool"]; null: missing there
};

struct TypeFacts {
    bool generic = false;  // generic attribute lookup over a managed instance dict
    bool found = false;    // the attribute looked up is there (and, for _get_engine, is ours)
};

// Never destroyed, as State: static destructors run after the interpreter has finalised.
struct Caches {
    ModuleNames names;
    Kept<TypeFacts> engine;        // _get_engine on the type of the last instance
    Kept<TypeFacts> registry;      // _db_dict on the type of the last instance
    Kept<PyObject *> client_init;  // __init__ of the last client class, or null
};

Forever<Caches> g_caches;
Caches &g = *g_caches;

std::uint64_t
names_version() noexcept
{
    return g.names.watcher >= 0 ? g.names.epoch : 0;
}

int
on_namespace_change(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) noexcept
{
    ++g.names.epoch;  // runs before the change is made: the next use reads afresh
    if (event == PyDict_EVENT_DEALLOCATED && dict == g.names.client)
        g.names.client = nullptr;
    return 0;
}

// Stops keeping anything: used when a watch cannot be set, which cannot happen for a dict.
void
give_up_watching() noexcept
{
    PyErr_Clear();
    if (g.names.watcher >= 0 && PyDict_ClearWatcher(g.names.watcher) < 0)
        PyErr_Clear();
    g.names.watcher = -1;
}

// Makes ns the client namespace that is watched, before anything is read from it.
void
watch_client(PyObject *ns) noexcept
{
    ModuleNames &n = g.names;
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

void
start() noexcept
{
    g.names.watcher = PyDict_AddWatcher(on_namespace_change);
    if (g.names.watcher < 0) {
        PyErr_Clear();  // every watcher is taken: the module names are looked up every time
        return;
    }
    if (PyDict_Watch(g.names.watcher, g_state.globals.get()) < 0)
        give_up_watching();
}

void
stop() noexcept
{
    if (g.names.watcher >= 0 && PyDict_ClearWatcher(g.names.watcher) < 0)
        PyErr_Clear();
    g = Caches();
}

Ref
redis_attribute(Name id) noexcept
{
    // Both kept at the current epoch: the attribute was read from the namespace of this very
    // module, which is still an exact module. The same answer as the steps below give.
    ModuleNames &n = g.names;
    const Kept<PyObject *> &kept = id == Name::Redis ? n.redis_class : n.pool_class;
    std::uint64_t now = names_version();
    if (now != 0 && n.redis.version == now && kept.version == now && kept.value != nullptr &&
        n.redis.value != nullptr && PyModule_CheckExact(n.redis.value))
        return Ref::borrow(kept.value);

    Ref module;
    if (!entry(g.names.redis, g_state.globals.get(), Name::redis, module))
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
    if (!entry(id == Name::Redis ? g.names.redis_class : g.names.pool_class, ns, id, value))
        return Ref();
    if (value)
        return value;
    return getattr(module.get(), id);  // module __getattr__, or the AttributeError
}

Truth
own_get_engine(PyObject *self) noexcept
{
    TypeFacts facts = type_facts(g.engine, Py_TYPE(self), Name::m_get_engine,
                                 [](PyObject *found) { return is_method(found, kGetEngineRow); });
    if (!facts.generic || !facts.found)
        return Truth::no;
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict)
        return Truth::error;
    switch (as_truth(PyDict_Contains(dict.get(), name(Name::m_get_engine)))) {
        case Truth::error:
            return Truth::error;
        case Truth::yes:
            return Truth::no;  // an instance attribute hides the method
        case Truth::no:
            break;
    }
    return Truth::yes;
}

Ref
db_dict(PyObject *self) noexcept
{
    TypeFacts facts = type_facts(g.registry, Py_TYPE(self), Name::a_db_dict,
                                 [](PyObject *found) { return found != nullptr; });
    if (!facts.generic || facts.found)
        return getattr(self, Name::a_db_dict);
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict)
        return Ref();
    PyObject *registry = nullptr;
    int rc = PyDict_GetItemRef(dict.get(), name(Name::a_db_dict), &registry);
    if (rc != 0)
        return Ref::steal(registry);        // found, or an error from the lookup
    return getattr(self, Name::a_db_dict);  // the AttributeError of the generic lookup
}

Ref
client_init(PyTypeObject *type) noexcept
{
    Ref init;
    (void)kept_object(
        g.client_init, [type] { return type_version(type); },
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

}  // namespace zrm::cache
