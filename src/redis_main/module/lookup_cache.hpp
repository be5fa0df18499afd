// Every cache of the hot path, and what invalidates it. Each answer is the one the uncached
// lookup gives at that moment; a cache only saves the work of finding it again.
//
//   module names   `redis` in the module namespace, and `Redis` and `ConnectionPool` in the
//                  namespace of that value when it is an exact module. Both namespaces are
//                  watched (a dict watcher): any change to either empties the cache, and the
//                  next use reads them again. A value missing from the module namespace (found
//                  in builtins, or not at all), an attribute missing from the module's namespace,
//                  and any value that is not an exact module (checked at every use, since a
//                  module's __class__ can change without touching its namespace) take the
//                  generic lookup every time.
//   instance type  for the type of the last instance used: whether its attribute lookup is the
//                  generic one over a managed instance dict, whether its _get_engine is the
//                  module's own method, and whether it has any _db_dict attribute. Kept under
//                  the type's tp_version_tag, which CPython changes on every change to the type
//                  or to one of its bases; a type without a valid tag is never cached.
//                  Instance dicts are read at every call, never cached (dict watchers do not see
//                  every change of an instance dict on 3.13.0).
//   client class   for the last class a client was made of: its __init__ when that is a Python
//                  function and the class's __new__ is object.__new__, so that making a client
//                  is object.__new__ and a direct call of that __init__, as type.__call__ does
//                  it, without packing the keywords into a dict and out again. Kept under the
//                  class's tp_version_tag; the class's metaclass must call with type.__call__,
//                  which is checked at every use (a metaclass's own tag is not watched).
//   db texts       str(i) for the exact ints 0 .. kDbTextCount-1, made once; they never change.
//   arity texts    the arity message of a method for a count below kArityTextCount, made on
//                  first use; they depend on the method row and the count only.
//   entry frames   the frame of a method's traceback entry, made on the method's first failure;
//                  it never runs and holds no locals, so every entry of one method shares it.
#pragma once

#include "module/call.hpp"

#include <cstddef>

namespace zrm::cache {

// str(db) is made once for the exact ints 0 .. kDbTextCount-1 (all database numbers a server
// has by default, and more), so the registry lookup of a usual db neither formats nor hashes.
inline constexpr std::size_t kDbTextCount = 256;
// Arity messages are kept once made, for argument counts below this bound.
inline constexpr std::size_t kArityTextCount = 8;

// Builds the fixed texts and starts watching the module namespace (g_state.globals must be
// set); false with an exception set. A process that has no dict watcher left runs uncached.
[[nodiscard]] bool start() noexcept;
// Drops every cache and stops watching.
void stop() noexcept;

// redis.<id> for id Redis or ConnectionPool, as attribute_of(redis, id) finds it.
[[nodiscard]] Ref redis_attribute(Name id) noexcept;

// cls(connection_pool=pool), the client over a pool.
[[nodiscard]] Ref make_client(PyObject *cls, PyObject *pool) noexcept;

// Whether self._get_engine is the module's own method: yes when the type's attribute lookup is
// the generic one, the type's _get_engine is that method object and the instance dict has no
// such entry; *dict is then the instance dict. error with an exception set.
[[nodiscard]] Truth own_engine(PyObject *self, Ref &dict) noexcept;
// self._db_dict. dict is self's instance dict or null; when the type has no _db_dict attribute
// and its attribute lookup is the generic one, the instance dict alone is read.
[[nodiscard]] Ref db_dict(PyObject *self, PyObject *dict) noexcept;

// str(value) made once, or null when value is outside 0 .. kDbTextCount-1 (borrowed).
[[nodiscard]] PyObject *db_text(Py_ssize_t value) noexcept;
// The kept arity message of method `row` for `count` arguments (empty until made), or null
// when count is out of range.
[[nodiscard]] Ref *arity_text(std::size_t row, Py_ssize_t count) noexcept;
// The shared traceback frame of method `row` (empty until made).
[[nodiscard]] Ref &entry_frame(std::size_t row) noexcept;

}  // namespace zrm::cache
