// What a plotter accepts: the arrays it stores (_to_vector), its visible
// x-range (_resolve_x_range) and the rules a constructed plotter keeps
// (_validate_inputs), checked in a fixed order with the messages callers
// see.
#include <cmath>

#include "duograph/curves.hpp"
#include "duograph/float_arrays.hpp"
#include "duograph/plotter.hpp"
#include "duograph/python_calls.hpp"

namespace duograph {

// _to_vector(values, name), static: a new one-dimensional float64 array of
// at least two values.  `module` is the function's bound self (see
// bind_static_methods).
PyObject* plotter_to_vector(PyObject* module, PyObject* args, PyObject* kwargs) {
    // The names follow the order of "OO", so _to_vector(v, "x1") and _to_vector(name="x1",
    // values=v) parse alike.
    static char* keywords[] = {const_cast<char*>("values"), const_cast<char*>("name"), nullptr};
    PyObject *values, *name;
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "OO:_to_vector", keywords, &values, &name)) {
        return nullptr;
    }
    // The bound self of this static method is the module itself, so its state is read directly,
    // with no state_of type check.
    State& st = module_state(module);
    // Passing the builtin float as dtype gives a float64 array. A value NumPy cannot convert, such
    // as ["a", "b"], raises inside asarray, and that error is returned as it is.
    Ref array = call_method(st.np, st.str.asarray, {values}, {{st.str.dtype, float_type()}});
    if (!array) {
        return nullptr;
    }
    Ref ndim = attr(array.get(), st.str.ndim);
    if (!ndim) {
        return nullptr;
    }
    // Comparing through the host compares the Python int that ndim returns. Here -1 is an error, 1
    // is true and 0 is false. For example, [[1, 2], [3, 4]] has ndim 2, giving not_1d = 1.
    const int not_1d = compare(ndim.get(), 1, Py_NE);
    if (not_1d < 0) {
        return nullptr;
    }
    if (not_1d) {
        // str(name) of the caller's own object may run Python code.
        api<PyErr_Format>(PyExc_ValueError, "%S must be a one-dimensional array.", name);
        return nullptr;
    }
    Ref size = attr(array.get(), st.str.size);
    if (!size) {
        return nullptr;
    }
    // size counts every element. [5.0] has size 1 and is rejected; [] is also rejected, because
    // its ndim is 1 but its size is 0.
    const int too_short = compare(size.get(), 2, Py_LT);
    if (too_short < 0) {
        return nullptr;
    }
    if (too_short) {
        api<PyErr_Format>(PyExc_ValueError, "%S must contain at least two values.", name);
        return nullptr;
    }
    // Always a copy, never the caller's own array.
    return call_method(array.get(), st.str.copy, {}).release();
}

// _resolve_x_range(x_range): the visible range (start, end), from the
// argument or, when it is None, from the finite x values of both curves.
PyObject* plotter_resolve_x_range(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("x_range"), nullptr};
    PyObject* x_range;
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "O:_resolve_x_range", keywords, &x_range)) {
        return nullptr;
    }
    // A self that is neither a plotter nor a subclass instance ends the method here, with the
    // TypeError set by state_of.
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    double start = 0.0;
    double end = 0.0;
    if (x_range == Py_None) {
        Doubles x1, x2;
        // A false return ends the method with whatever exception doubles_attr left set. The x2
        // read is skipped once the x1 read fails.
        if (!doubles_attr(*st, self, s.x1, x1) || !doubles_attr(*st, self, s.x2, x2)) {
            return nullptr;
        }
        const auto extent = duograph::finite_extent(x1.values(), x2.values());
        if (!extent) {
            api<PyErr_SetString>(PyExc_ValueError, "The x-axis arrays contain no finite values.");
            return nullptr;
        }
        start = extent->lo;
        end = extent->hi;
    } else {
        // The explicit range is converted like the data, so a list, a tuple or an ndarray of two
        // numbers all pass. For example, (20, 20000) becomes [20., 20000.].
        Ref array = call_method(st->np, s.asarray, {x_range}, {{s.dtype, float_type()}});
        if (!array) {
            return nullptr;
        }
        Ref ndim = attr(array.get(), s.ndim);
        if (!ndim) {
            return nullptr;
        }
        int wrong_shape = compare(ndim.get(), 1, Py_NE);
        // size is read only when ndim is already 1. [[1, 2]] fails on ndim without reading size,
        // and [1, 2, 3] fails on size 3. A -1 from either compare reaches the check below.
        if (wrong_shape == 0) {
            Ref size = attr(array.get(), s.size);
            if (!size) {
                return nullptr;
            }
            wrong_shape = compare(size.get(), 2, Py_NE);
        }
        if (wrong_shape < 0) {
            return nullptr;
        }
        if (wrong_shape) {
            api<PyErr_SetString>(PyExc_ValueError, "x_range must contain exactly two values.");
            return nullptr;
        }
        // Taken as given: a reversed pair is an error below, never reordered.
        if (!item_as_double(array.get(), 0, start) || !item_as_double(array.get(), 1, end)) {
            return nullptr;
        }
    }
    // Rejects NaN or infinity from either path before the order test; a comparison with NaN would
    // otherwise be false.
    if (!std::isfinite(start) || !std::isfinite(end)) {
        api<PyErr_SetString>(PyExc_ValueError, "x_range values must be finite.");
        return nullptr;
    }
    // Equal ends fail as well, so (5, 5) and (10, 1) both raise.
    if (start >= end) {
        api<PyErr_SetString>(PyExc_ValueError, "x_range minimum must be less than its maximum.");
        return nullptr;
    }
    // Returns a new tuple of two Python floats; given (0, 100), it returns (0.0, 100.0).
    return api<Py_BuildValue>("(dd)", start, end);
}

// _validate_inputs(): raises ValueError on the first rule broken, in a fixed
// order, so that a constructed plotter can always be drawn.
PyObject* plotter_validate_inputs(PyObject* self, PyObject*) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    // The lambda returns nullptr_t, so `return fail(...)` converts to the method's PyObject*
    // result.
    auto fail = [](const char* message) {
        api<PyErr_SetString>(PyExc_ValueError, message);
        return nullptr;
    };

    // All four arrays are read before any rule is checked, so a missing or unconvertible attribute
    // is reported ahead of any length message.
    Doubles x1, y1, x2, y2;
    if (!doubles_attr(*st, self, s.x1, x1) || !doubles_attr(*st, self, s.y1, y1) ||
        !doubles_attr(*st, self, s.x2, x2) || !doubles_attr(*st, self, s.y2, y2)) {
        return nullptr;
    }
    // Lengths are compared only pairwise: curve 1 and curve 2 may have different lengths.
    if (x1.size() != y1.size()) {
        return fail("x1 and y1 must contain the same number of values.");
    }
    if (x2.size() != y2.size()) {
        return fail("x2 and y2 must contain the same number of values.");
    }
    // Only the x arrays must be finite; NaN or infinity in y1 or y2 passes.
    if (!duograph::all_finite(x1.values())) {
        return fail("x1 must contain only finite values.");
    }
    if (!duograph::all_finite(x2.values())) {
        return fail("x2 must contain only finite values.");
    }

    // Width is checked before height, each through the host's `<= 0`. With width 800 and height 0,
    // the shared message is raised; a value that cannot compare with an int raises that
    // comparison's error instead.
    for (PyObject* name : {s.width, s.height}) {
        Ref value = attr(self, name);
        if (!value) {
            return nullptr;
        }
        const int not_positive = compare(value.get(), 0, Py_LE);
        if (not_positive < 0) {
            return nullptr;
        }
        if (not_positive) {
            return fail("width and height must be positive integers.");
        }
    }

    Ref x_type = attr(self, s.x_type);
    if (!x_type) {
        return nullptr;
    }
    int is_log = 0;
    int known = 0;
    // Matching uses equality, so any object equal to "log" matches. The loop stops at the first
    // match.
    for (PyObject* allowed : {s.linear, s.log, s.datetime}) {
        const int equal = api<PyObject_RichCompareBool>(x_type.get(), allowed, Py_EQ);
        if (equal < 0) {
            return nullptr;
        }
        if (equal) {
            known = 1;
            // Identity is enough here, since `allowed` iterates the state's own interned objects.
            is_log = allowed == s.log;
            break;
        }
    }
    if (!known) {
        return fail("x_type must be 'linear', 'log', or 'datetime'.");
    }
    if (is_log) {
        Ref x_range = attr(self, s.x_range);
        if (!x_range) {
            return nullptr;
        }
        // Only the start is tested, by the host's `<= 0`. For example, x_range (0, 100) fails and
        // (20, 20000) passes.
        Ref start = item(x_range.get(), 0);
        if (!start) {
            return nullptr;
        }
        const int not_positive = compare(start.get(), 0, Py_LE);
        if (not_positive < 0) {
            return nullptr;
        }
        if (not_positive) {
            return fail("A logarithmic x-axis requires a positive x_range.");
        }
        if (!duograph::all_positive(x1.values()) || !duograph::all_positive(x2.values())) {
            return fail("A logarithmic x-axis requires positive x values.");
        }
    }

    // None means the level was not given. Any other value goes through float(); a value that
    // float() rejects, such as a string, raises that TypeError rather than ValueError.
    for (PyObject* name : {s.Xmax1, s.Xmax2}) {
        Ref value = attr(self, name);
        if (!value) {
            return nullptr;
        }
        if (value.get() == Py_None) {
            continue;
        }
        const double level = api<PyFloat_AsDouble>(value.get());
        if (level == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
        if (!std::isfinite(level)) {
            // %U inserts the attribute's interned name, producing for example "Xmax2 must be
            // finite when provided."
            api<PyErr_Format>(PyExc_ValueError, "%U must be finite when provided.", name);
            return nullptr;
        }
    }
    // Returns None on success; every broken rule raises instead.
    Py_RETURN_NONE;
}

}  // namespace duograph
