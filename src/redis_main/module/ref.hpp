// Ownership of Python references.
//
// A Ref owns one strong reference or none. It is move-only, so every extra incref is spelled out
// with dup(). Rules used throughout the module:
//   - functions return owned references as Ref, and take borrowed references as PyObject*;
//   - Ref::steal() wraps a new reference returned by the C API, Ref::borrow() increfs;
//   - an empty Ref returned from a fallible call means "a Python exception is set".
#pragma once

#include "module/python.hpp"

#include <new>
#include <utility>

namespace zrm {

class [[nodiscard]] Ref {
public:
    constexpr Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref &
    operator=(Ref &&other) noexcept
    {
        Ref old(std::move(*this));
        p_ = std::exchange(other.p_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref
    steal(PyObject *p) noexcept
    {
        return Ref(p);
    }
    static Ref
    borrow(PyObject *p) noexcept
    {
        Py_XINCREF(p);
        return Ref(p);
    }
    static Ref
    none() noexcept
    {
        return Ref(Py_NewRef(Py_None));
    }

    PyObject *
    get() const noexcept
    {
        return p_;
    }
    PyObject *
    release() noexcept
    {
        return std::exchange(p_, nullptr);
    }
    Ref
    dup() const noexcept
    {
        return borrow(p_);
    }
    explicit
    operator bool() const noexcept
    {
        return p_ != nullptr;
    }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// Static storage for a process-wide object that holds references. It is built when the library
// is loaded (a default-constructed Ref touches no C API) and never destroyed: static destructors
// run after the interpreter has finalised, too late to release a reference.
template <class T>
class Forever {
public:
    Forever() noexcept : value_(*new(storage_) T()) {}
    Forever(const Forever &) = delete;
    Forever &operator=(const Forever &) = delete;

    T &
    operator*() noexcept
    {
        return value_;
    }

    // Builds a fresh object in place of the old one without destroying it: for when the
    // interpreter that owned its references has finalised, and releasing them would touch
    // objects that are gone.
    void
    forget() noexcept
    {
        new (storage_) T();
    }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    T &value_;
};

// Sets a Python exception and returns the empty Ref that signals it.
inline Ref
fail(PyObject *type, const char *message) noexcept
{
    PyErr_SetString(type, message);
    return Ref();
}

}  // namespace zrm
