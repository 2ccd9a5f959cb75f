// The hover tooltip: one tooltip for both curves, which follows curve 1's
// line and shows curve 2's value at the same x, interpolated onto curve 1's
// grid (the numerics are duograph::hover_values in curves.hpp).
#include "duograph/curves.hpp"
#include "duograph/float_arrays.hpp"
#include "duograph/labels.hpp"
#include "duograph/plotter.hpp"
#include "duograph/python_calls.hpp"
#include "duograph/tooltip_text.hpp"

namespace duograph {

// _interpolate_y2_for_hover(): curve 2's values at curve 1's x positions,
// as a new float64 array of x1's length (see duograph::hover_values).
PyObject* plotter_interpolate_y2_for_hover(PyObject* self, PyObject*) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    Doubles x1, x2, y2;
    if (!doubles_attr(*st, self, s.x1, x1) || !doubles_attr(*st, self, s.x2, x2) ||
        !doubles_attr(*st, self, s.y2, y2)) {
        return nullptr;
    }
    if (x2.size() != y2.size()) {
        api<PyErr_SetString>(PyExc_ValueError, "x2 and y2 must contain the same number of values.");
        return nullptr;
    }
    Ref length = Ref::steal(api<PyLong_FromSize_t>(x1.size()));
    if (!length) {
        return nullptr;
    }
    Ref result = call_method(st->np, s.empty, {length.get()}, {{s.dtype, float_type()}});
    if (!result) {
        return nullptr;
    }
    {
        Doubles out;
        if (!out.view(result.get(), s.y2_hover, true)) {
            return nullptr;
        }
        if (out.size() != x1.size()) {  // numpy.empty is looked up afresh on every call
            api<PyErr_SetString>(PyExc_SystemError, "numpy.empty gave an array of another length");
            return nullptr;
        }
        duograph::hover_values(x1.values(), x2.values(), y2.values(), out.writable_values());
    }
    return result.release();
}

// _make_hover_tool(renderer): one tooltip for both curves, following the
// pointer's x along curve 1's line.
PyObject* plotter_make_hover_tool(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("renderer"), nullptr};
    PyObject* renderer;
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "O:_make_hover_tool", keywords, &renderer)) {
        return nullptr;
    }
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    State& state = *st;
    const Strings& s = state.str;

    // (name, unit) of a label attribute.
    auto split_attr = [&](PyObject* name) -> Ref {
        Ref label = attr(self, name);
        return label ? split_label(state, label.get()) : Ref{};
    };
    Ref x_parts = split_attr(s.x_label);
    Ref y1_parts = x_parts ? split_attr(s.y_label_1) : Ref{};
    Ref y2_parts = y1_parts ? split_attr(s.y_label_2) : Ref{};
    if (!y2_parts) {
        return nullptr;
    }
    // Borrowed from the tuples, which outlive their use here.
    PyObject* x_name = api<PyTuple_GetItem>(x_parts.get(), 0);
    PyObject* x_unit = x_name ? api<PyTuple_GetItem>(x_parts.get(), 1) : nullptr;
    PyObject* y1_unit = x_unit ? api<PyTuple_GetItem>(y1_parts.get(), 1) : nullptr;
    PyObject* y2_unit = y1_unit ? api<PyTuple_GetItem>(y2_parts.get(), 1) : nullptr;
    if (!y2_unit) {
        return nullptr;
    }
    const int has_name = api<PyObject_IsTrue>(x_name);
    if (has_name < 0) {
        return nullptr;
    }
    Ref legend_1 = attr(self, s.legend_label_1);
    Ref legend_2 = attr(self, s.legend_label_2);
    Ref x_template = legend_2 ? row_template(state, s.x_row_prefix, x_unit) : Ref{};
    Ref y1_template = x_template ? row_template(state, s.y1_row_prefix, y1_unit) : Ref{};
    Ref y2_template = y1_template ? row_template(state, s.y2_row_prefix, y2_unit) : Ref{};
    if (!y2_template) {
        return nullptr;
    }
    Ref tooltips = Ref::steal(api<Py_BuildValue>("[(OO)(OO)(OO)]", has_name ? x_name : s.x, x_template.get(),
                                            legend_1.get(), y1_template.get(), legend_2.get(), y2_template.get()));
    Ref renderers = tooltips ? Ref::steal(api<Py_BuildValue>("[O]", renderer)) : Ref{};
    if (!renderers) {
        return nullptr;
    }
    return call(state.HoverTool, {}, {{s.tooltips, tooltips.get()}, {s.mode, s.vline}, {s.renderers, renderers.get()}})
        .release();
}

}  // namespace duograph
