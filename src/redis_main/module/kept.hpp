// Answers kept from one call to the next, and the rule by which they are kept. The answers
// themselves (what is looked up, what versions it) belong to the subsystem that asks.
//
// Every answer is kept with the version of what it was read from, taken *before* the lookup,
// and stored only if that version still holds after it, as CPython's own type cache does: a
// lookup compares keys, and a key's __eq__, a finaliser or a switch to another thread can change
// what is being read while it runs. The call that read the answer uses it either way, since it
// is what the uncached lookup found. Answers that are objects are kept as borrowed pointers,
// used only while their version holds: what the program replaces is released when it replaces
// it, never kept alive here.
#pragma once

#include "module/ref.hpp"

#include <cstdint>

namespace zrm {

// An answer and the version of what it was read from; version 0 keeps nothing.
template <class T>
struct Kept {
    std::uint64_t version = 0;
    T value{};
};

// The kept answer, when it was read at `version` (0 keeps nothing): the fast path of the lookups
// below, also for callers that inline it ahead of an out-of-line lookup.
template <class T>
[[nodiscard]] inline bool
kept_answer(const Kept<T> &kept, std::uint64_t version, T &answer) noexcept
{
    if (version == 0 || kept.version != version)
        return false;
    answer = kept.value;
    return true;
}

// Version before, check after: the kept answer when it was read at the current version, else
// read(answer) afresh, kept only if the version still holds once the read is over. version()
// gives 0 when what is read cannot be versioned; read returns false with an exception set.
template <class T, class Version, class Read>
[[nodiscard]] bool
kept_lookup(Kept<T> &kept, Version version, Read read, T &answer) noexcept
{
    std::uint64_t before = version();
    if (kept_answer(kept, before, answer))
        return true;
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
// have one. CPython changes the tag on every change to the type or to one of its bases and
// never gives one tag to two types.
[[nodiscard]] inline std::uint64_t
type_version(PyTypeObject *type) noexcept
{
    if (type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(type))
        return 0;
    return type->tp_version_tag;
}

// Attribute lookup of instances of type is the generic one over a managed instance dict.
[[nodiscard]] inline bool
generic_attributes(PyTypeObject *type) noexcept
{
    return type->tp_getattro == PyObject_GenericGetAttr &&
           PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
}

}  // namespace zrm
