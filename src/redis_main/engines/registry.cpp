// The engine registry: one redis.ConnectionPool per database key str(db), built on first use,
// with a new redis.Redis client over it for every request.
#include "module/python.hpp"

#include "config/record.hpp"
#include "module/bodies.hpp"
#include "module/call.hpp"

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
            Py_ssize_t value = PyUnstable_Long_CompactValue(number);
            if (value >= 0 && static_cast<std::size_t>(value) < kDbTextCount)
                return g_state.db_text[static_cast<std::size_t>(value)].dup();
        }
    }
    return Ref::steal(PyObject_Str(db));
}

// The database index: int(db) when str(db) consists of digits, else 0.
Ref
database_index(PyObject *db, PyObject *key) noexcept
{
    Ref digits = call_method(key, Name::isdigit);
    int all_digits = digits ? truth(digits.get()) : -1;
    if (all_digits < 0)
        return Ref();
    return all_digits ? Ref::steal(PyNumber_Long(db)) : g_state.zero.dup();
}

// Calls close() on the pools of the registry, in registration order: all of them, or only the
// one whose key equals str(db), taken afresh for every entry.
bool
close_pools(PyObject *self, PyObject *db) noexcept
{
    Ref registry = getattr(self, Name::a_db_dict);
    if (!registry)
        return false;
    return for_each_item(registry.get(), [db](PyObject *key, PyObject *pool) {
        if (db) {
            Ref wanted = registry_key(db);
            Ref equal = wanted ? Ref::steal(PyObject_RichCompare(key, wanted.get(), Py_EQ)) : Ref();
            int matches = equal ? truth(equal.get()) : -1;
            if (matches <= 0)
                return matches == 0;
        }
        return static_cast<bool>(call_method(pool, Name::close));
    });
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

    Ref redis = global(Name::redis);
    Ref pool_class = redis ? attribute_of(redis.get(), Name::ConnectionPool) : Ref();
    if (!pool_class)
        return Ref();
    Ref host = record::attribute(self, Name::host);
    Ref port = host ? record::attribute(self, Name::port) : Ref();
    Ref password = port ? record::attribute(self, Name::password) : Ref();
    Ref decode = password ? record::attribute(self, Name::decode_responses) : Ref();
    Ref limit = decode ? record::attribute(self, Name::max_connections) : Ref();
    if (!limit)
        return Ref();
    Ref pool = call(pool_class.get(), g_state.kw_pool.get(), host.get(), port.get(), password.get(),
                    database.get(), decode.get(), limit.get());
    if (!pool)
        return Ref();

    Ref registry = getattr(self, Name::a_db_dict);
    if (!registry)
        return Ref();
    Ref key = registry_key(db);
    Ref entry = key ? Ref::steal(PyDict_New()) : Ref();
    if (!entry || PyDict_SetItem(entry.get(), key.get(), pool.get()) < 0 ||
        !call_method(registry.get(), Name::update, entry.get()))
        return Ref();
    return pool;
}

// _get_engine(self, db): a new client over the pool registered for str(db), building the pool
// on first use.
Ref
get_engine(PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    PyObject *db = args[1];
    Ref registry = getattr(self, Name::a_db_dict);
    Ref key = registry ? registry_key(db) : Ref();
    if (!key)
        return Ref();
    Ref pool;
    if (PyDict_CheckExact(registry.get())) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(registry.get(), key.get(), &found) < 0)
            return Ref();
        pool = Ref::steal(found);
    }
    else {
        pool = call_method(registry.get(), Name::get, key.get());
        if (!pool)
            return Ref();
    }
    int usable = pool ? truth(pool.get()) : 0;
    if (usable < 0)
        return Ref();
    if (!usable) {
        pool = call_method(self, Name::m_connect, db);
        if (!pool)
            return Ref();
    }
    Ref redis = global(Name::redis);
    Ref client_class = redis ? attribute_of(redis.get(), Name::Redis) : Ref();
    if (!client_class)
        return Ref();
    return call(client_class.get(), g_state.kw_connection_pool.get(), pool.get());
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
