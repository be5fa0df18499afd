// The lookups of the hot path, cached, and what invalidates each. Each answer is the one the
// uncached lookup gives at that moment; a cache only saves the work of finding it again.
//
// Every answer is kept with the version of what it was read from, taken *before* the lookup,
// and stored only if that version still holds after it, as CPython's own type cache does: a
// lookup compares keys, and a key's __eq__, a finaliser or a switch to another thread can change
// what is being read while it runs. The call that read the answer uses it either way, since it
// is what the uncached lookup found. Answers that are objects are kept as borrowed pointers,
// used only while their version holds: what the program replaces is released when it replaces
// it, never kept alive here.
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
//                  tp_version_tag, which CPython changes on every change to the type or to one
//                  of its bases and never gives to two types; a type without a tag is never
//                  kept. Instance dicts are read at every call, never cached (dict watchers do
//                  not see every change of an instance dict on 3.13.0).
//   client class   for the last class a client was made of: its __init__ when that is a Python
//                  function and the class's __new__ is object.__new__. Version: the class's
//                  tp_version_tag.
#pragma once

#include "module/call.hpp"

namespace zrm::cache {

// Starts watching the module namespace (g_state.globals must be set). A process that has no
// dict watcher left runs uncached.
void start() noexcept;
// Drops every kept answer and stops watching.
void stop() noexcept;

// redis.<id> for id Redis or ConnectionPool: the module-level name redis, then its attribute.
[[nodiscard]] Ref redis_attribute(Name id) noexcept;

// Whether self._get_engine is the module's own method: yes when the type's attribute lookup is
// the generic one, the type's _get_engine is that method object and the instance dict has no
// such entry. error with an exception set.
[[nodiscard]] Truth own_get_engine(PyObject *self) noexcept;

// self._db_dict. When the type has no _db_dict attribute and its attribute lookup is the
// generic one, only the instance dict is read.
[[nodiscard]] Ref db_dict(PyObject *self) noexcept;

// The __init__ through which a client of class `type` is made as type.__call__ makes it
// (object.__new__, then __init__), or empty when the class is made another way.
[[nodiscard]] Ref client_init(PyTypeObject *type) noexcept;

}  // namespace zrm::cache
