// Calling Python from the binding: small helpers over the C API that return
// an owned reference (empty on error) or a status, and keep the first error.
//
// Every owned reference lives in a pyref::Ref, so an early `return {}` or
// `return nullptr` on an error path releases what the function took and
// leaves the exception of the failed call set.
//
// Every call of the C API goes through api<> (but a few that can neither
// allocate, raise nor run Python code: tests/test_parked_calls.py).  One
// may run Python code (Bokeh's, a host's __float__ or __str__, a finaliser
// of a collection that an allocation starts on CPython 3.11): when the
// host's interpreter ends this thread there at exit, the thread is parked
// before any of our frames unwinds (common/thread_exit.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <utility>

#include "common/py_ref.hpp"
#include "common/thread_exit.hpp"

namespace duograph {

using pyexit::api;
using pyref::Ref;

using Keyword = std::pair<PyObject*, PyObject*>;

// callable(*args, **kwargs).  Arguments are borrowed; keywords are passed in
// the order given.
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Keyword> kwargs = {}) {
    if (PyErr_Occurred()) {  // an earlier step failed: keep its error
        return {};
    }
    Ref tuple = Ref::steal(api<PyTuple_New>(static_cast<Py_ssize_t>(args.size())));
    if (!tuple) {
        return {};
    }
    Py_ssize_t i = 0;
    for (PyObject* arg : args) {
        if (api<PyTuple_SetItem>(tuple.get(), i++, Ref::borrow(arg).release()) < 0) {
            return {};
        }
    }
    Ref dict;
    if (kwargs.size() != 0) {
        dict = Ref::steal(api<PyDict_New>());
        if (!dict) {
            return {};
        }
        for (const auto& [key, value] : kwargs) {
            if (api<PyDict_SetItem>(dict.get(), key, value) < 0) {
                return {};
            }
        }
    }
    return Ref::steal(api<PyObject_Call>(callable, tuple.get(), dict.get()));
}

// The helpers below that make a new reference do nothing once an earlier
// step has failed: steps make several objects before they check them, and
// no call into the API may run while an exception is set (a Python function
// called then fails with SystemError, replacing the caller's exception).

// object.name
inline Ref attr(PyObject* object, PyObject* name) {
    if (PyErr_Occurred()) {
        return {};
    }
    return Ref::steal(api<PyObject_GetAttr>(object, name));
}

// object.name(*args, **kwargs)
inline Ref call_method(PyObject* object, PyObject* name, std::initializer_list<PyObject*> args,
                std::initializer_list<Keyword> kwargs = {}) {
    Ref method = attr(object, name);
    if (!method) {
        return {};
    }
    return call(method.get(), args, kwargs);
}

inline Ref new_int(long value) { return PyErr_Occurred() ? Ref{} : Ref::steal(api<PyLong_FromLong>(value)); }
inline Ref new_float(double value) { return PyErr_Occurred() ? Ref{} : Ref::steal(api<PyFloat_FromDouble>(value)); }

// sequence[index]
inline Ref item(PyObject* sequence, Py_ssize_t index) {
    return PyErr_Occurred() ? Ref{} : Ref::steal(api<PySequence_GetItem>(sequence, index));
}

// `a <op> b` for an integer b, by the host's comparison; -1 on error.
inline int compare(PyObject* a, long b, int op) {
    Ref other = new_int(b);
    if (!other) {
        return -1;
    }
    return api<PyObject_RichCompareBool>(a, other.get(), op);
}

// Element `index` of a sequence as a C double (float(seq[index])).
inline bool item_as_double(PyObject* sequence, Py_ssize_t index, double& out) {
    Ref value = item(sequence, index);
    if (!value) {
        return false;
    }
    out = api<PyFloat_AsDouble>(value.get());
    return !(out == -1.0 && PyErr_Occurred());
}

// `first, second = pair`
inline bool unpack_pair(PyObject* pair, Ref& first, Ref& second) {
    const Py_ssize_t n = api<PySequence_Size>(pair);
    if (n < 0) {
        return false;
    }
    if (n != 2) {
        api<PyErr_Format>(PyExc_ValueError, "expected a pair, got %zd values", n);
        return false;
    }
    first = item(pair, 0);
    second = item(pair, 1);
    return first && second;
}

inline PyObject* float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }

// The builtin `name`; when there is none, raises `missing` with "<name> not
// found".  An error of the lookup itself is kept, never cleared.
inline Ref builtin(PyObject* name, PyObject* missing) {
    PyObject* builtins = api<PyEval_GetBuiltins>();  // borrowed
    Ref found = Ref::borrow(builtins != nullptr ? api<PyDict_GetItemWithError>(builtins, name) : nullptr);
    if (!found && !PyErr_Occurred()) {
        api<PyErr_Format>(missing, "%U not found", name);
    }
    return found;
}

}  // namespace duograph
