#include "module/python.hpp"

#include "module/lookup_cache.hpp"
#include "module/method_type.hpp"

#include <cstdint>
#include <new>
#include <utility>

namespace zrm::cache {

namespace {

// The module names. epoch counts the changes of the watched namespaces; the entries are current
// while filled == epoch. A refresh that sees epoch move while it reads (code run by a key's
// __eq__) leaves them stale, so the next use reads again.
struct ModuleNames {
    int watcher = -1;                     // the dict watcher, or -1 when none could be had
    std::uint64_t epoch = 1;              // bumped by the watcher on every change
    std::uint64_t filled = 0;             // the epoch the entries were read at
    Ref redis;                            // `redis` of the module namespace; empty: not there
    PyObject *redis_namespace = nullptr;  // its namespace when a module, watched (redis owns it)
    Ref client_class;                     // redis_namespace["Redis"]; empty: not there
    Ref pool_class;                       // redis_namespace["ConnectionPool"]; empty: not there
};

// A type and the tp_version_tag it had when an entry was made of it. A tag is never reused, and
// 0 (a type that cannot have one) never matches.
struct TypeKey {
    PyTypeObject *type = nullptr;  // compared only, never dereferenced once stale
    unsigned int tag = 0;

    [[nodiscard]] bool
    matches(PyTypeObject *current) const noexcept
    {
        return current == type && tag != 0 && current->tp_version_tag == tag;
    }
    // To be called after the lookups the entry is made of, which assign the tag if they can.
    void
    take(PyTypeObject *current) noexcept
    {
        type = current;
        tag = current->tp_version_tag;
    }
};

// The instance type of the last instance seen.
struct InstanceType {
    TypeKey key;
    bool generic = false;     // generic __getattribute__ over a managed instance dict
    bool own_engine = false;  // the type's _get_engine is the module's own method object
    bool db_dict = false;     // the type (or a base) has a _db_dict attribute
};

// The class clients were last made of.
struct ClientClass {
    TypeKey key;
    Ref init;  // its __init__ when a Python function and __new__ is object.__new__; else empty
};

// Never destroyed, as State: static destructors run after the interpreter has finalised.
struct Caches {
    ModuleNames names;
    InstanceType instance;
    ClientClass client;
    Ref no_args;  // ()
    Ref db_text[kDbTextCount];
    Ref arity_text[kMethodCount][kArityTextCount];
    Ref frame[kMethodCount];
};

alignas(Caches) unsigned char g_storage[sizeof(Caches)];
Caches &g = *new (g_storage) Caches();

int
on_namespace_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept
{
    ++g.names.epoch;  // runs before the change is made: the next use reads afresh
    return 0;
}

void
watch(PyObject *ns) noexcept
{
    if (g.names.watcher >= 0 && PyDict_Watch(g.names.watcher, ns) < 0)
        PyErr_Clear();  // cannot happen for a dict; without it the entry is simply not kept
}

void
unwatch(PyObject *ns) noexcept
{
    if (g.names.watcher >= 0 && ns != nullptr && ns != g_state.globals.get() &&
        PyDict_Unwatch(g.names.watcher, ns) < 0)
        PyErr_Clear();
}

// An entry of a namespace, or empty: false with an exception set when the lookup failed.
bool
read(PyObject *ns, Name id, Ref &out) noexcept
{
    PyObject *found = nullptr;
    int rc = PyDict_GetItemRef(ns, name(id), &found);
    out = Ref::steal(found);
    return rc >= 0;
}

bool
refresh_names() noexcept
{
    ModuleNames &n = g.names;
    std::uint64_t start = n.epoch;
    Ref redis, client_class, pool_class;
    if (!read(g_state.globals.get(), Name::redis, redis))
        return false;
    PyObject *ns =
        redis && PyModule_CheckExact(redis.get()) ? PyModule_GetDict(redis.get()) : nullptr;
    if (ns != nullptr &&
        (!read(ns, Name::Redis, client_class) || !read(ns, Name::ConnectionPool, pool_class)))
        return false;
    if (ns != n.redis_namespace) {
        unwatch(n.redis_namespace);
        if (ns != nullptr)
            watch(ns);
    }
    // The entries are all in place before the old ones are released (when the locals go, on
    // return): releasing them can run code, which may come back here.
    std::swap(n.redis, redis);
    std::swap(n.client_class, client_class);
    std::swap(n.pool_class, pool_class);
    n.redis_namespace = ns;
    if (n.epoch == start && n.watcher >= 0)
        n.filled = start;
    return true;
}

// The names of the current epoch; false with an exception set.
bool
current_names() noexcept
{
    return g.names.filled == g.names.epoch || refresh_names();
}

const InstanceType &
instance_type(PyTypeObject *type) noexcept
{
    InstanceType &t = g.instance;
    if (t.key.matches(type))
        return t;
    // _PyType_Lookup neither raises nor runs code for these interned names, and gives the type
    // a version tag when it can have one.
    PyObject *engine = _PyType_Lookup(type, name(Name::m_get_engine));
    PyObject *registry = _PyType_Lookup(type, name(Name::a_db_dict));
    t.key.take(type);
    t.generic = type->tp_getattro == PyObject_GenericGetAttr &&
                PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
    t.own_engine = is_method(engine, kGetEngineRow);
    t.db_dict = registry != nullptr;
    return t;
}

// The __init__ to call for a client of type, or empty when the class is made another way.
Ref
client_init(PyTypeObject *type) noexcept
{
    ClientClass &c = g.client;
    if (c.key.matches(type))
        return c.init.dup();
    PyObject *init = _PyType_Lookup(type, name(Name::m_init));
    Ref fresh =
        init != nullptr && PyFunction_Check(init) && type->tp_new == PyBaseObject_Type.tp_new
            ? Ref::borrow(init)
            : Ref();
    c.key.take(type);
    std::swap(c.init, fresh);  // the old entry goes on return, after the answer is taken
    return c.init.dup();
}

}  // namespace

bool
start() noexcept
{
    g.no_args = Ref::steal(PyTuple_New(0));
    if (!g.no_args)
        return false;
    for (std::size_t i = 0; i < kDbTextCount; i++) {
        g.db_text[i] = Ref::steal(PyUnicode_FromFormat("%zu", i));
        if (!g.db_text[i])
            return false;
    }
    g.names.watcher = PyDict_AddWatcher(on_namespace_change);
    if (g.names.watcher < 0) {
        PyErr_Clear();  // every watcher is taken: the module names are looked up every time
        return true;
    }
    watch(g_state.globals.get());
    return true;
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
    if (!current_names())
        return Ref();
    // Kept only when `redis` was an exact module; it must still be one.
    const Ref &kept = id == Name::Redis ? g.names.client_class : g.names.pool_class;
    if (kept && PyModule_CheckExact(g.names.redis.get()))
        return kept.dup();
    Ref module = g.names.redis ? g.names.redis.dup() : global(Name::redis);
    if (!module)
        return Ref();
    return attribute_of(module.get(), id);
}

Ref
make_client(PyObject *cls, PyObject *pool) noexcept
{
    PyObject *keywords = g_state.kw_connection_pool.get();
    if (!PyType_Check(cls) || Py_TYPE(cls)->tp_call != PyType_Type.tp_call)
        return call(cls, keywords, pool);
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    Ref init = client_init(type);  // owned: the call may change the class
    if (!init)
        return call(cls, keywords, pool);
    // What type.__call__ does for such a class: object.__new__ (which accepts the arguments,
    // as __init__ is overridden, and ignores them), then __init__ with the arguments.
    Ref client = Ref::steal(type->tp_new(type, g.no_args.get(), nullptr));
    if (!client)
        return Ref();
    PyObject *argv[] = {nullptr, client.get(), pool};
    Ref result = Ref::steal(
        PyObject_Vectorcall(init.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
    if (!result)
        return Ref();
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.get())->tp_name);
        return Ref();
    }
    return client;
}

Truth
own_engine(PyObject *self, Ref &dict) noexcept
{
    const InstanceType &t = instance_type(Py_TYPE(self));
    if (!t.generic || !t.own_engine)
        return Truth::no;
    dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict)
        return Truth::error;
    Truth shadowed = as_truth(PyDict_Contains(dict.get(), name(Name::m_get_engine)));
    if (shadowed == Truth::error)
        return Truth::error;
    return shadowed == Truth::yes ? Truth::no : Truth::yes;
}

Ref
db_dict(PyObject *self, PyObject *dict) noexcept
{
    const InstanceType &t = instance_type(Py_TYPE(self));
    if (!t.generic || t.db_dict)
        return getattr(self, Name::a_db_dict);
    Ref owned;
    if (dict == nullptr) {
        owned = Ref::steal(PyObject_GenericGetDict(self, nullptr));
        if (!owned)
            return Ref();
        dict = owned.get();
    }
    Ref registry;
    if (!read(dict, Name::a_db_dict, registry))
        return Ref();
    // Missing: the generic lookup raises the AttributeError it always raises.
    return registry ? std::move(registry) : getattr(self, Name::a_db_dict);
}

PyObject *
db_text(Py_ssize_t value) noexcept
{
    if (value < 0 || static_cast<std::size_t>(value) >= kDbTextCount)
        return nullptr;
    return g.db_text[static_cast<std::size_t>(value)].get();
}

Ref *
arity_text(std::size_t row, Py_ssize_t count) noexcept
{
    if (count < 0 || static_cast<std::size_t>(count) >= kArityTextCount)
        return nullptr;
    return &g.arity_text[row][static_cast<std::size_t>(count)];
}

Ref &
entry_frame(std::size_t row) noexcept
{
    return g.frame[row];
}

}  // namespace zrm::cache
