// The plotter's float64 arrays as spans of doubles, for the numerics in
// curves.hpp: one buffer view per array, checked on that very view.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/native_format.hpp"
#include "duograph/python_calls.hpp"
#include "duograph/state.hpp"

namespace duograph {

// The elements of a one-dimensional float64 NumPy array as a span, for the
// numerics.  The buffer holds a reference to the array until the view goes
// out of scope.
class Doubles {
public:
    Doubles() = default;
    Doubles(const Doubles&) = delete;
    Doubles& operator=(const Doubles&) = delete;
    ~Doubles() {
        if (held_) {
            api<PyBuffer_Release>(&view_);
        }
    }

    // Views `array`, which must be a C-contiguous array of doubles; when it
    // is not one-dimensional, raises "<name> must be a one-dimensional array.".
    bool view(PyObject* array, PyObject* name, bool writable) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (api<PyObject_GetBuffer>(array, &view_, flags) < 0) {
            return false;
        }
        held_ = true;
        if (!holds_native_doubles()) {
            api<PyErr_SetString>(PyExc_TypeError, "expected an array of 64-bit floats");
            return false;
        }
        if (view_.ndim != 1) {
            api<PyErr_Format>(PyExc_ValueError, "%S must be a one-dimensional array.", name);
            return false;
        }
        return true;
    }

    std::size_t size() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }

    // Float64 in this machine's byte order ("d", "@d", "=d" or the native
    // "<d"/">d"), at an address the numerics may read doubles from.
    bool holds_native_doubles() const {
        return view_.itemsize == sizeof(double) && view_.format != nullptr &&
               buffer_format::is_native(view_.format, "d") &&
               reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0;
    }
    std::span<const double> values() const { return {static_cast<const double*>(view_.buf), size()}; }
    std::span<double> writable_values() { return {static_cast<double*>(view_.buf), size()}; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Views the array attribute `name` of a plotter as doubles.  The constructor
// stores contiguous float64 copies; anything else assigned later is
// converted first (numpy.require: C-contiguous and aligned float64), so the
// numerics always read valid memory.
inline bool doubles_attr(State& st, PyObject* self, PyObject* name, Doubles& out) {
    Ref value = attr(self, name);
    if (!value) {
        return false;
    }
    Ref array = call_method(st.np, st.str.require, {value.get()},
                            {{st.str.dtype, float_type()}, {st.str.requirements, st.str.contiguous_aligned}});
    if (!array) {
        return false;
    }
    return out.view(array.get(), name, false);
}

}  // namespace duograph
