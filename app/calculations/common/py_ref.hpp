// A strong reference to a Python object, released when it goes out of scope.
//
// Both extension modules speak the CPython C API only through this handle and
// a few helpers beside it, so that every early return on an error path drops
// exactly the references it took.  Include <Python.h> (with Py_LIMITED_API
// set) before this header.
#pragma once

#include <utility>

#include "common/thread_exit.hpp"

namespace pyref {

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null, after a failed API call).
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }

    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    // Releasing an object may run Python code (a finaliser), and so end the
    // thread at interpreter exit: it is parked there.
    ~Ref() {
        if (p_ != nullptr) {
            pyexit::parked_on_exit([this] { Py_DECREF(p_); });
        }
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (for a return value or a stealing API).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

}  // namespace pyref
