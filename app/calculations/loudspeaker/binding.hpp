// What the binding's files share: the module state, the convention for
// Python errors (a C++ PythonError thrown once a Python exception is set),
// and one checked view of a Python buffer.
//
// The binding is module.cpp (the module, its two classes and the
// alignments' methods) and parameters.cpp (reading an instance's
// parameters).  Neither lets a C++ exception reach the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "common/native_format.hpp"
#include "common/py_ref.hpp"
#include "common/thread_exit.hpp"
#include "loudspeaker/driver.hpp"

namespace loudspeaker::binding {

using pyref::Ref;
// Every call of the C API goes through api<> (but a few that can neither
// allocate, raise nor run Python code: tests/test_parked_calls.py): a
// thread ended there at interpreter exit is parked (common/thread_exit.hpp).
using pyexit::api;

// ---------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------

inline constexpr std::array<const char*, n_params> param_names_BL = {
    "Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "BL",
    "Re",   "Le",    "r",  "f", "fb",  "Dp",  "Qp",  "fp",  "Mpr"};

inline constexpr std::array<const char*, n_params> param_names_Qes = {
    "Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "Qes",
    "Re",   "Le",    "r",  "f", "fb",  "Dp",  "Qp",  "fp",  "Mpr"};

constexpr std::size_t index_of(Param p) { return static_cast<std::size_t>(p); }

struct State {
    PyObject* numpy;              // the numpy module
    PyObject* ndarray;            // numpy.ndarray
    PyObject* generic;            // numpy.generic, the base of NumPy scalars
    PyObject* complexfloating;    // numpy.complexfloating
    PyObject* empty;              // numpy.empty
    PyObject* ascontiguousarray;  // numpy.ascontiguousarray
    PyObject* float64;            // numpy.float64 dtype
    PyObject* complex128;         // numpy.complex128 dtype
    PyObject* two_pi;             // the float 2 pi, for f's own TypeError
    PyObject* str_shape;
    PyObject* str_ndim;
    PyObject* str_size;
    PyObject* str_dtype;
    PyObject* str_kind;
    PyObject* str_item;
    std::array<PyObject*, n_params> names_BL;   // interned parameter names
    std::array<PyObject*, n_params> names_Qes;
    PyObject* LSsimBL;
    PyObject* LSsimQes;

    template <class Visit>
    void each(Visit&& visit) {
        for (PyObject** p : {&numpy, &ndarray, &generic, &complexfloating, &empty,
                             &ascontiguousarray, &float64, &complex128, &two_pi, &str_shape,
                             &str_ndim, &str_size, &str_dtype, &str_kind, &str_item, &LSsimBL,
                             &LSsimQes}) {
            visit(*p);
        }
        for (PyObject*& p : names_BL) visit(p);
        for (PyObject*& p : names_Qes) visit(p);
    }
};

// The module state, found from an instance of one of the classes or of a
// subclass of them; TypeError and nullptr for anything else.
State* state_of(PyObject* self);

// ---------------------------------------------------------------------------
// Errors: a Python exception is already set when PythonError is thrown.
// ---------------------------------------------------------------------------

struct PythonError {};

[[noreturn]] inline void fail() { throw PythonError{}; }

inline Ref check(PyObject* o) {
    if (o == nullptr) fail();
    return Ref::steal(o);
}

// A buffer view released when it goes out of scope.  Each array is viewed
// once, and everything read from it (format, shape, strides, elements) comes
// from that one view: an object may hand out a different buffer on every
// request (an ndarray subclass with __buffer__, say).
class Buffer {
public:
    Buffer(PyObject* obj, int flags) {
        if (api<PyObject_GetBuffer>(obj, &view_, flags) < 0) fail();
        held_ = true;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) api<PyBuffer_Release>(&view_);
    }
    const Py_buffer& view() const { return view_; }
    void* data() const { return view_.buf; }
    Py_ssize_t ndim() const { return view_.ndim; }

    // Whether the elements are `code` ("d" for float64, "Zd" for complex128)
    // in this machine's byte order, `size` bytes each.
    bool holds(std::string_view code, Py_ssize_t size) const {
        return view_.itemsize == size && view_.format != nullptr &&
               buffer_format::is_native(view_.format, code);
    }

    // The number of elements, from the shape; -1 where the shape and the
    // byte length disagree.
    Py_ssize_t count() const {
        Py_ssize_t n = 1;
        for (int i = 0; i < view_.ndim; ++i) {
            if (view_.shape == nullptr || view_.shape[i] < 0) return -1;
            if (view_.shape[i] != 0 && n > PY_SSIZE_T_MAX / view_.shape[i]) return -1;
            n *= view_.shape[i];
        }
        if (view_.itemsize <= 0 || n > PY_SSIZE_T_MAX / view_.itemsize) return -1;
        return n * view_.itemsize == view_.len ? n : -1;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace loudspeaker::binding
