// What the engine decision reads at every call, kept from one call to the next by the rule of
// module/kept.hpp. Each answer is the one the uncached lookup gives at that moment; keeping it
// only saves the work of finding it again. The lookups themselves are in facts.cpp.
//
//   module names   `redis` in the module namespace, and `Redis` and `ConnectionPool` in the
//                  namespace of that value when it is an exact module, each read when a call
//                  first needs it. Version: an epoch that a dict watcher bumps on every change
//                  of the module namespace and of the one client namespace watched. A client
//                  namespace is watched before it is first read, and watching another one
//                  instead bumps the epoch. A value missing from the module namespace (found in
//                  builtins, or not at all) and any value that is not an exact module (checked
//                  at every use, since a module's __class__ can change without touching its
//                  namespace) take the generic lookup every time; a name missing from the
//                  client namespace is kept as missing and takes the generic lookup (module
//                  __getattr__, or the AttributeError). Without a free dict watcher nothing is
//                  kept.
//   instance type  for the type of the last instance used: whether its attribute lookup is the
//                  generic one over a managed instance dict and its _get_engine the module's
//                  own method (read by every data operation), and whether it has any _db_dict
//                  attribute (read by the body of _get_engine). Version: the type's
//                  tp_version_tag; a type without a tag is never kept. Instance dicts are read
//                  at every call, never cached (dict watchers do not see every change of an
//                  instance dict on 3.13.0).
//   client class   for the last class a client was made of: its __init__ when that is a Python
//                  function and the class's __new__ is object.__new__. Version: the class's
//                  tp_version_tag.
#pragma once

#include "module/kept.hpp"
#include "module/state.hpp"

#include <cstdint>

namespace zrm::engines {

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

// Every answer kept; one of the process-wide records (module/records.cpp). It holds no strong
// reference, only borrowed pointers under their versions and the watcher's id.
struct Facts {
    ModuleNames names;
    Kept<TypeFacts> engine;        // _get_engine on the type of the last instance
    Kept<TypeFacts> registry;      // _db_dict on the type of the last instance
    Kept<PyObject *> client_init;  // __init__ of the last client class, or null
};

extern Facts &g_facts;

// The version of what the module names were read from: the epoch, or 0 when nothing is watched.
[[nodiscard]] inline std::uint64_t
names_version() noexcept
{
    return g_facts.names.watcher >= 0 ? g_facts.names.epoch : 0;
}

// The lookups below answer from what is kept when it holds, inline, and otherwise look afresh
// (facts.cpp), keeping what they find.
[[nodiscard]] Ref redis_attribute_afresh(Name id) noexcept;
[[nodiscard]] TypeFacts engine_facts_afresh(PyTypeObject *type) noexcept;
[[nodiscard]] TypeFacts registry_facts_afresh(PyTypeObject *type) noexcept;
[[nodiscard]] Ref client_init_afresh(PyTypeObject *type) noexcept;

// redis.<id> for id Redis or ConnectionPool: the module-level name redis, then its attribute.
[[nodiscard]] inline Ref
redis_attribute(Name id) noexcept
{
    // Both kept at the current epoch: the attribute was read from the namespace of this very
    // module, which is still an exact module. The same answer as the lookup afresh gives.
    const ModuleNames &n = g_facts.names;
    const Kept<PyObject *> &kept = id == Name::Redis ? n.redis_class : n.pool_class;
    std::uint64_t now = names_version();
    if (now != 0 && n.redis.version == now && kept.version == now && kept.value != nullptr &&
        n.redis.value != nullptr && PyModule_CheckExact(n.redis.value))
        return Ref::borrow(kept.value);
    return redis_attribute_afresh(id);
}

// The facts of _get_engine on type (found: it is the module's own method).
[[nodiscard]] inline TypeFacts
engine_facts(PyTypeObject *type) noexcept
{
    TypeFacts answer;
    if (kept_answer(g_facts.engine, type_version(type), answer))
        return answer;
    return engine_facts_afresh(type);
}

// The facts of _db_dict on type (found: the type has such an attribute).
[[nodiscard]] inline TypeFacts
registry_facts(PyTypeObject *type) noexcept
{
    TypeFacts answer;
    if (kept_answer(g_facts.registry, type_version(type), answer))
        return answer;
    return registry_facts_afresh(type);
}

// The __init__ through which a client of class type is made as type.__call__ makes it
// (object.__new__, then __init__), or empty when the class is made another way.
[[nodiscard]] inline Ref
client_init(PyTypeObject *type) noexcept
{
    PyObject *init = nullptr;
    if (kept_answer(g_facts.client_init, type_version(type), init))
        return Ref::borrow(init);
    return client_init_afresh(type);
}

// Starts watching the module namespace (g_state.globals must be set). A process that has no
// dict watcher left runs uncached.
void start_watching() noexcept;
// Stops watching; the interpreter must still be running. The answers are dropped with the
// records.
void stop_watching() noexcept;

}  // namespace zrm::engines
