#define PY_SSIZE_T_CLEAN
#include <Python.h>

// NumPy 2's headers build a module that also runs on NumPy 1.x, down to this
// API version (the first with memory handlers).
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>

#include "loudspeaker/block_cache.hpp"
#include "loudspeaker/numpy_allocator.hpp"

namespace numpy_allocator {

namespace {

using loudspeaker::BlockCache;

void* cache_malloc(void*, size_t size) { return BlockCache::shared().allocate(size); }

void* cache_calloc(void*, size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    void* block = BlockCache::shared().allocate(n * size);
    if (block != nullptr) std::memset(block, 0, n * size);
    return block;
}

void* cache_realloc(void*, void* block, size_t size) {
    return BlockCache::shared().resize(block, size);
}

// NumPy passes the array's size; the cache keeps its own record of it.
void cache_free(void*, void* block, size_t) { BlockCache::shared().release(block); }

PyDataMem_Handler handler = {
    .name = "app.calculations.loudspeaker block cache",
    .version = 1,
    .allocator = {
        .ctx = nullptr,
        .malloc = cache_malloc,
        .calloc = cache_calloc,
        .realloc = cache_realloc,
        .free = cache_free,
    },
};

}  // namespace

PyObject* make_handler() {
    if (_import_array() < 0) return nullptr;
    return PyCapsule_New(&handler, "mem_handler", nullptr);
}

Scope::Scope(PyObject* ours) {
    PyObject* current = PyDataMem_GetHandler();
    if (current == nullptr) {
        PyErr_Clear();  // then NumPy allocates as it would anyway
        return;
    }
    const bool is_default = current == PyDataMem_DefaultHandler;
    Py_DECREF(current);
    if (!is_default) return;
    previous_ = PyDataMem_SetHandler(ours);
    if (previous_ == nullptr) PyErr_Clear();
}

Scope::~Scope() {
    if (previous_ == nullptr) return;
    // Runs on error paths too: the pending exception is set aside meanwhile.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* ours = PyDataMem_SetHandler(previous_);
    // Should putting it back fail (it can only run out of memory), later
    // arrays of this context come from the cache too, which is harmless.
    if (ours == nullptr) PyErr_Clear();
    Py_XDECREF(ours);
    Py_DECREF(previous_);
    PyErr_Restore(type, value, traceback);
}

}  // namespace numpy_allocator
