// The engine registry: one redis.ConnectionPool per database key str(db), built on first use,
// with a new redis.Redis client over it for every request.
#include "module/python.hpp"

#include "config/record.hpp"
#include "module/bodies.hpp"
#include "module/call.hpp"
#include "module/lookup_cache.hpp"

#include <cstddef>
#include <iterator>

namespace zrm::body {

namespace {

// The registry key str(db). For an exact int the text depends on the value alone, so the small
// ones come from the texts made once (hash included) instead of being formatted every call.
Ref
registry_key(PyObject *db) noexcept
{
    if (PyLong_CheckExact(db)) {
        auto *number = reinterpret_cast<PyLongObject *>(db);
        if (PyUnstable_Long_IsCompact(number)) {
            PyObject *kept = cache::db_text(PyUnstable_Long_CompactValue(number));
            if (kept != nullptr)
                return Ref::borrow(kept);
        }
    }
    return Ref::steal(PyObject_Str(db));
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

// Whether a registry key equals str(db), taken afresh for every entry.
Truth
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
        return static_cast<bool>(call_method(pool, Name::close));
    });
}

// The pool registered under key, or empty without an exception when there is none.
bool
registered_pool(PyObject *registry, PyObject *key, Ref &pool) noexcept
{
    if (PyDict_CheckExact(registry)) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(registry, key, &found) < 0)
            return false;
        pool = Ref::steal(found);
        return true;
    }
    pool = call_method(registry, Name::get, key);
    return static_cast<bool>(pool);
}

}  // namespace

// _connect(self, db): builds a pool for db and registers it under str(db), replacing (without
// closing) any pool already there. str(db) is taken twice, for the database index and again
// for the entry, so a db whose text conversion has effects sees both, in that order.
Ref
connect(PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    PyObject *db = args[1];
    Ref text = registry_key(db);
    if (!text)
        return Ref();
    Ref database = database_index(db, text.get());
    if (!database)
        return Ref();

    Ref pool_class = cache::redis_attribute(Name::ConnectionPool);
    if (!pool_class)
        return Ref();
    // The pool settings, read from the record in this order, _config afresh for each.
    constexpr Name kSettings[] = {Name::host, Name::port, Name::password, Name::decode_responses,
                                  Name::max_connections};
    Ref setting[std::size(kSettings)];
    for (std::size_t i = 0; i < std::size(kSettings); i++) {
        setting[i] = record::attribute(self, kSettings[i]);
        if (!setting[i])
            return Ref();
    }
    Ref pool = call(pool_class.get(), g_state.kw_pool.get(), setting[0].get(), setting[1].get(),
                    setting[2].get(), database.get(), setting[3].get(), setting[4].get());
    if (!pool)
        return Ref();

    Ref registry = getattr(self, Name::a_db_dict);
    if (!registry)
        return Ref();
    Ref key = registry_key(db);
    if (!key)
        return Ref();
    Ref entry = Ref::steal(PyDict_New());
    if (!entry || PyDict_SetItem(entry.get(), key.get(), pool.get()) < 0 ||
        !call_method(registry.get(), Name::update, entry.get()))
        return Ref();
    return pool;
}

Ref
engine_over(PyObject *self, PyObject *db, PyObject *dict) noexcept
{
    Ref registry = cache::db_dict(self, dict);
    if (!registry)
        return Ref();
    Ref key = registry_key(db);
    if (!key)
        return Ref();
    Ref pool;
    if (!registered_pool(registry.get(), key.get(), pool))
        return Ref();
    Truth usable = pool ? truth(pool.get()) : Truth::no;
    if (usable == Truth::error)
        return Ref();
    if (usable == Truth::no) {
        pool = call_method(self, Name::m_connect, db);
        if (!pool)
            return Ref();
    }
    Ref client_class = cache::redis_attribute(Name::Redis);
    if (!client_class)
        return Ref();
    return cache::make_client(client_class.get(), pool.get());
}

// _get_engine(self, db): a new client over the pool registered for str(db), building the pool
// on first use.
Ref
get_engine(PyObject *const *args) noexcept
{
    return engine_over(args[0], args[1], nullptr);
}

Ref
close_db(PyObject *const *args) noexcept
{
    return close_pools(args[0], args[1]) ? Ref::none() : Ref();
}

Ref
close(PyObject *const *args) noexcept
{
    return close_pools(args[0], nullptr) ? Ref::none() : Ref();
}

}  // namespace zrm::body
