// The engine registry: one redis.ConnectionPool per database key str(db), built on first use,
// with a new redis.Redis client over it for every request. What that decision reads at every
// call is kept by engines/facts.cpp.
#include "module/python.hpp"

#include "config/record.hpp"
#include "engines/facts.hpp"
#include "engines/registry.hpp"
#include "module/call.hpp"
#include "module/method_table.hpp"
#include "module/traceback.hpp"

#include <cstddef>
#include <iterator>

namespace zrm {

namespace engines {

namespace {

// --- the registry -------------------------------------------------------------------------------

// self._db_dict. When the type has no _db_dict attribute and its attribute lookup is the
// generic one, only the instance dict is read.
Ref
db_dict(PyObject *self) noexcept
{
    TypeFacts facts = registry_facts(Py_TYPE(self));
    if (facts.generic && !facts.found) {
        Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
        if (!dict)
            return Ref();
        PyObject *registry = nullptr;
        int rc = PyDict_GetItemRef(dict.get(), name(Name::a_db_dict), &registry);
        if (rc != 0)
            return Ref::steal(registry);  // found, or an error from the lookup
    }
    // The generic lookup: any other type, or the AttributeError of a missing entry.
    return Ref::steal(PyObject_GetAttr(self, name(Name::a_db_dict)));
}

// str(db) for a small exact int, borrowed from the texts made once (hash included), so that the
// usual db is neither formatted nor hashed; null for any other db.
PyObject *
kept_key(PyObject *db) noexcept
{
    if (!PyLong_CheckExact(db))
        return nullptr;
    auto *number = reinterpret_cast<PyLongObject *>(db);
    if (!PyUnstable_Long_IsCompact(number))
        return nullptr;
    Py_ssize_t value = PyUnstable_Long_CompactValue(number);
    if (value < 0 || static_cast<std::size_t>(value) >= kDbTextCount)
        return nullptr;
    return g_state.db_text[static_cast<std::size_t>(value)].get();
}

// The registry key str(db).
Ref
registry_key(PyObject *db) noexcept
{
    PyObject *kept = kept_key(db);
    return kept != nullptr ? Ref::borrow(kept) : Ref::steal(PyObject_Str(db));
}

// The database index: int(db) when str(db) consists of digits, else 0.
Ref
database_index(PyObject *db, PyObject *key) noexcept
{
    Ref digits = call_method(key, Name::isdigit);
    if (!digits)
        return Ref();
    switch (truth(digits.get())) {
        case Truth::error:
            return Ref();
        case Truth::no:
            return g_state.zero.dup();
        case Truth::yes:
            break;
    }
    return Ref::steal(PyNumber_Long(db));
}

// Whether a registry key equals str(db), taken afresh for every entry. Never inlined: the
// closing walk calls close() from its own frame, which stays small.
[[gnu::noinline]] Truth
key_matches(PyObject *key, PyObject *db) noexcept
{
    Ref wanted = registry_key(db);
    if (!wanted)
        return Truth::error;
    Ref equal = Ref::steal(PyObject_RichCompare(key, wanted.get(), Py_EQ));
    if (!equal)
        return Truth::error;
    return truth(equal.get());
}

// pool.close() while the interpreter finalises. Once finalisation has begun, every other thread
// is ended as soon as it wants the interpreter lock back, and a redis-py lock is released only
// with the interpreter lock held: a daemon thread ended inside a command or a close of a pool,
// or one still waiting for its lock, never lets it go, and close() would wait for it for ever.
// So a redis-py pool whose lock (its _lock, an _thread.RLock) another thread holds is left to
// the end of the process; a free one is taken here and held through close(), so that no thread
// waiting for it can take it (and be ended with it) in between. Any other object is closed as
// it always is. Never inlined: the walk's own frame stays as small as before.
[[gnu::noinline]] bool
close_while_finalising(PyObject *pool) noexcept
{
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttr(pool, name(Name::a_lock), &found) < 0)
        PyErr_Clear();  // not redis-py's pool
    Ref lock = Ref::steal(found);
    if (lock &&
        Py_IS_TYPE(lock.get(), reinterpret_cast<PyTypeObject *>(g_state.rlock_type.get()))) {
        Ref taken = call_method(lock.get(), Name::acquire, Py_False);
        if (!taken)
            PyErr_Clear();
        else if (taken.get() != Py_True)
            return true;  // another thread's
        else {
            Ref closed = call_method(pool, Name::close);
            PyObject *raised = PyErr_GetRaisedException();
            Ref released = call_method(lock.get(), Name::release);
            if (raised)
                PyErr_SetRaisedException(raised);  // close()'s failure wins
            return closed && released;
        }
    }
    return static_cast<bool>(call_method(pool, Name::close));
}

// Calls close() on the pools of the registry, in registration order: all of them, or only the
// one whose key equals str(db).
bool
close_pools(PyObject *self, PyObject *db) noexcept
{
    Ref registry = getattr(self, Name::a_db_dict);
    if (!registry)
        return false;
    return for_each_item(registry.get(), [db](PyObject *key, PyObject *pool) {
        if (db) {
            Truth matches = key_matches(key, db);
            if (matches != Truth::yes)
                return matches == Truth::no;
        }
        if (Py_IsFinalizing())
            return close_while_finalising(pool);
        return static_cast<bool>(call_method(pool, Name::close));
    });
}

// self._db_dict.get(str(db)): the pool registered for db, or empty without an exception when
// there is none. A registry other than a dict has its get looked up before str(db) is taken.
bool
registered_pool(PyObject *registry, PyObject *db, Ref &pool) noexcept
{
    Ref get;  // stays empty for a dict, whose get is the lookup itself
    if (!PyDict_CheckExact(registry)) {
        get = Ref::steal(PyObject_GetAttr(registry, name(Name::get)));
        if (!get)
            return false;
    }
    PyObject *key = kept_key(db);  // borrowed; the text made once lives as long as the module
    Ref made;
    if (key == nullptr) {
        made = Ref::steal(PyObject_Str(db));
        if (!made)
            return false;
        key = made.get();
    }
    if (get) {
        pool = Ref::steal(PyObject_CallOneArg(get.get(), key));
        return static_cast<bool>(pool);
    }
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(registry, key, &found) < 0)
        return false;
    pool = Ref::steal(found);
    return true;
}

// self._db_dict.update({str(db): pool}): update is looked up before str(db) is taken.
bool
register_pool(PyObject *self, PyObject *db, PyObject *pool) noexcept
{
    Ref registry = getattr(self, Name::a_db_dict);
    if (!registry)
        return false;
    Ref update = getattr(registry.get(), Name::update);
    if (!update)
        return false;
    Ref key = registry_key(db);
    if (!key)
        return false;
    Ref entry = Ref::steal(PyDict_New());
    return entry && PyDict_SetItem(entry.get(), key.get(), pool) == 0 &&
           static_cast<bool>(call(update.get(), nullptr, entry.get()));
}

// cls(connection_pool=pool), the client over a pool. For a class made by type.__call__ with
// object.__new__ and a Python __init__, it is made as type.__call__ makes it, without packing
// the keyword into a dict and out again.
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
    // object.__new__ accepts the arguments, as __init__ is overridden, and ignores them.
    Ref client = Ref::steal(type->tp_new(type, g_state.no_args.get(), nullptr));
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

// The pool of database for the record: redis.ConnectionPool(host=, port=, password=, db=,
// decode_responses=, max_connections=), or for a record holding connection keys (TLS, an ACL
// user, timeouts, Sentinel) the pool that zenvik_var.pools builds. Either way redis.ConnectionPool
// is resolved first and _config read once for each setting, afresh: its first read gives both the
// record whose keys are looked at and host.
Ref
build_pool(PyObject *self, PyObject *database) noexcept
{
    Ref pool_class = redis_attribute(Name::ConnectionPool);
    if (!pool_class)
        return Ref();
    Ref current = getattr(self, Name::a_config);
    if (!current)
        return Ref();
    Ref built = call(g_state.build_pool.get(), nullptr, current.get(), database);
    if (!built || built.get() != Py_None)
        return built;
    constexpr Name kSettings[] = {Name::host, Name::port, Name::password, Name::decode_responses,
                                  Name::max_connections};
    Ref setting[std::size(kSettings)];
    for (std::size_t i = 0; i < std::size(kSettings); i++) {
        setting[i] =
            i == 0 ? getattr(current.get(), kSettings[i]) : record::attribute(self, kSettings[i]);
        if (!setting[i])
            return Ref();
    }
    return call(pool_class.get(), g_state.kw_pool.get(), setting[0].get(), setting[1].get(),
                setting[2].get(), database, setting[3].get(), setting[4].get());
}

// The pool registered for db in self._db_dict: yes with the pool when there is one that tests
// true, no (with whatever was found, or nothing) when _connect is to build one. Never inlined:
// its frame is gone before engine() calls _connect, which takes less C stack per level of a
// loop of C calls through _connect.
[[gnu::noinline]] Truth
registered(PyObject *self, PyObject *db, Ref &pool) noexcept
{
    Ref registry = db_dict(self);
    if (!registry)
        return Truth::error;
    if (!registered_pool(registry.get(), db, pool))
        return Truth::error;
    if (!pool)
        return Truth::no;
    return as_truth(PyObject_IsTrue(pool.get()));
}

// redis.Redis(connection_pool=pool); never inlined, as registered().
[[gnu::noinline]] Ref
client_over(PyObject *pool) noexcept
{
    Ref client_class = redis_attribute(Name::Redis);
    if (!client_class)
        return Ref();
    return make_client(client_class.get(), pool);
}

// The body of _get_engine.
Ref
engine(PyObject *self, PyObject *db) noexcept
{
    Ref pool;
    switch (registered(self, db, pool)) {
        case Truth::error:
            return Ref();
        case Truth::no:
            pool = call_method(self, Name::m_connect, db);
            if (!pool)
                return Ref();
            break;
        case Truth::yes:
            break;
    }
    return client_over(pool.get());
}

}  // namespace

Truth
own_get_engine(PyObject *self) noexcept
{
    TypeFacts facts = engine_facts(Py_TYPE(self));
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
own_engine(PyObject *self, PyObject *db) noexcept
{
    Ref client = engine(self, db);
    if (!client)
        add_method_traceback(kGetEngineRow);
    return client;
}

}  // namespace engines

namespace body {

using engines::build_pool;
using engines::close_pools;
using engines::database_index;
using engines::register_pool;
using engines::registry_key;

// _connect(self, db): builds a pool for db and registers it under str(db), replacing (without
// closing) any pool already there. str(db) is taken twice, for the database index and again
// for the entry, so a db whose text conversion has effects sees both, in that order.
Ref
connect(Args<Name::m_connect> args) noexcept
{
    PyObject *self = args.self();
    PyObject *db = args.db();
    Ref text = registry_key(db);
    if (!text)
        return Ref();
    Ref database = database_index(db, text.get());
    if (!database)
        return Ref();

    Ref pool = build_pool(self, database.get());
    if (!pool)
        return Ref();

    if (!register_pool(self, db, pool.get()))
        return Ref();
    return pool;
}

// _get_engine(self, db): a new client over the pool registered for str(db), building the pool
// on first use.
Ref
get_engine(Args<Name::m_get_engine> args) noexcept
{
    return engines::engine(args.self(), args.db());
}

Ref
close_db(Args<Name::m_close_db> args) noexcept
{
    return close_pools(args.self(), args.db()) ? Ref::none() : Ref();
}

Ref
close(Args<Name::m_close> args) noexcept
{
    return close_pools(args.self(), nullptr) ? Ref::none() : Ref();
}

}  // namespace body

}  // namespace zrm
