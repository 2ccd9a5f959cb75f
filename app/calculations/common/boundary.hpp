// The C boundary of an extension module.
//
// The interpreter calls a module through C function pointers, and a C++
// exception that unwinds into its C frames ends the process.  So every
// function the interpreter calls either catches everything itself or is
// registered as boundary<function>, which turns any exception into a Python
// exception and returns the entry point's error value (duograph registers
// every entry point so; loudspeaker catches in its own run() and hands what
// it does not map itself to raise_current_exception).  The one exception
// let through is the forced unwind of a thread being ended, which is not an
// error (common/thread_exit.hpp).  Include <Python.h> (with Py_LIMITED_API
// set) before this header.
#pragma once

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

#include "common/py_ref.hpp"

namespace pyboundary {

// Sets the Python exception for the C++ exception being handled: MemoryError
// for a failed allocation, RuntimeError with its message for any other
// std::exception, and RuntimeError with `unexpected` for anything else.  An
// exception that is already set stays: it is the first failure and says more
// than the C++ one that followed it.  Call only from a catch block, with the
// GIL held.  A forced unwind (the thread being ended, without the GIL) is not
// an error: it is rethrown.
inline void raise_current_exception(const char* unexpected) {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    if (PyErr_Occurred()) {
        return;
    }
    try {
        throw;
    } catch (const std::bad_alloc&) {
        pyexit::api<PyErr_NoMemory>();
    } catch (const std::exception& error) {
        // what() need not be UTF-8; undecodable bytes become U+FFFD.
        const char* what = error.what();
        pyref::Ref message = pyref::Ref::steal(
            pyexit::api<PyUnicode_DecodeUTF8>(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace"));
        if (message) {
            pyexit::api<PyErr_SetObject>(PyExc_RuntimeError, message.get());
        }
    } catch (...) {
        pyexit::api<PyErr_SetString>(PyExc_RuntimeError, unexpected);
    }
}

// `function` wrapped so that no exception leaves it but a forced unwind,
// which ends the thread (common/thread_exit.hpp).  `Module` names the module
// in the message of an exception that is not a std::exception
// (Module::unexpected).
template <class Module, auto function>
struct Boundary;

template <class Module, class Result, class... Args, Result (*function)(Args...)>
struct Boundary<Module, function> {
    static_assert(std::is_same_v<Result, PyObject*> || std::is_same_v<Result, int>,
                  "an entry point returns an object (nullptr on error) or a status (-1 on error)");

    static Result entry(Args... args) {
        try {
            return function(args...);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            raise_current_exception(Module::unexpected);
            if constexpr (std::is_same_v<Result, PyObject*>) {
                return nullptr;
            } else {
                return -1;
            }
        }
    }
};

// PyMethodDef stores every kind of C function as a PyCFunction; the detour
// through void(*)() keeps the cast free of -Wcast-function-type.
template <class F>
PyCFunction as_method(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The flags of a function that takes positional and keyword arguments.
inline constexpr int with_keywords = METH_VARARGS | METH_KEYWORDS;

}  // namespace pyboundary
