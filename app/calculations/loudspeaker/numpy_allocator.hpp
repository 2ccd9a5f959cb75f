// NumPy's memory for the output arrays of large sweeps, drawn from the block
// cache (block_cache.hpp).  The only file that includes NumPy's C API
// headers, for its memory-handler API (NumPy 1.22 and later).  Include
// <Python.h> first.
#pragma once

namespace numpy_allocator {

// Loads NumPy's C API and returns a new reference to the handler that
// allocates from the cache, or nullptr with an exception set.
PyObject* make_handler();

// While a Scope lives, the NumPy arrays this thread creates take their memory
// from the cache.  A host that has set a NumPy memory handler of its own
// keeps it: the Scope then changes nothing.
class Scope {
public:
    explicit Scope(PyObject* handler);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    PyObject* previous_ = nullptr;  // the handler to put back, if one was replaced
};

}  // namespace numpy_allocator
