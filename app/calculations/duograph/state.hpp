// The module's state: the objects it imports at load and the texts it hands
// to Python again and again, interned once.  Every file of the binding
// reaches them through the module (module_state) or through the type of a
// plotter (state_of in plotter.hpp); nothing is kept anywhere else.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include "common/thread_exit.hpp"

namespace duograph {

// Texts the module hands to Python again and again, interned once at load:
// attribute, method and keyword names, column names and the fixed settings
// of the chart.
#define DUOGRAPH_STRINGS(X)                                                        \
    /* attributes of a BokehPlotter, in the order the constructor sets them */     \
    X(x1, "x1")                                                                    \
    X(y1, "y1")                                                                    \
    X(x2, "x2")                                                                    \
    X(y2, "y2")                                                                    \
    X(title, "title")                                                              \
    X(x_label, "x_label")                                                          \
    X(y_label, "y_label")                                                          \
    X(width, "width")                                                              \
    X(height, "height")                                                            \
    X(x_type, "x_type")                                                            \
    X(x_range, "x_range")                                                          \
    X(Xmax1, "Xmax1")                                                              \
    X(Xmax2, "Xmax2")                                                              \
    X(y_label_1, "y_label_1")                                                      \
    X(y_label_2, "y_label_2")                                                      \
    X(legend_label_1, "legend_label_1")                                            \
    X(legend_label_2, "legend_label_2")                                            \
    X(sizing_mode, "sizing_mode")                                                  \
    X(plot_name, "plot_name")                                                      \
    /* methods that the class's own steps look up on the instance */              \
    X(to_vector, "_to_vector")                                                     \
    X(resolve_x_range, "_resolve_x_range")                                         \
    X(validate_inputs, "_validate_inputs")                                         \
    X(interpolate_y2_for_hover, "_interpolate_y2_for_hover")                       \
    X(make_figure, "_make_figure")                                                 \
    X(make_sources, "_make_sources")                                               \
    X(make_hover_tool, "_make_hover_tool")                                         \
    X(add_speaker_lines, "_add_speaker_lines")                                     \
    X(add_xmax_lines, "_add_xmax_lines")                                           \
    X(finish_figure, "_finish_figure")                                             \
    X(build_figure, "build_figure")                                                \
    /* NumPy, re, str and Bokeh attributes */                                      \
    X(asarray, "asarray")                                                          \
    X(ascontiguousarray, "ascontiguousarray")                                      \
    X(require, "require")                                                          \
    X(requirements, "requirements")                                                \
    X(contiguous_aligned, "CA")                                                    \
    X(empty, "empty")                                                              \
    X(full, "full")                                                                \
    X(copy, "copy")                                                                \
    X(ndim, "ndim")                                                                \
    X(size, "size")                                                                \
    X(strip, "strip")                                                              \
    X(rstrip, "rstrip")                                                            \
    X(lower, "lower")                                                              \
    X(translate, "translate")                                                      \
    X(grid, "grid")                                                                \
    X(grid_line_alpha, "grid_line_alpha")                                          \
    X(xaxis, "xaxis")                                                              \
    X(formatter, "formatter")                                                      \
    X(name, "name")                                                                \
    X(legend, "legend")                                                            \
    X(location, "location")                                                        \
    X(click_policy, "click_policy")                                                \
    X(line, "line")                                                                \
    X(add_tools, "add_tools")                                                      \
    /* builtins */                                                                 \
    X(dunder_import, "__import__")                                                 \
    X(staticmethod, "staticmethod")                                                \
    /* keyword names */                                                            \
    X(dtype, "dtype")                                                              \
    X(data, "data")                                                                \
    X(format, "format")                                                            \
    X(x_axis_label, "x_axis_label")                                                \
    X(y_axis_label, "y_axis_label")                                                \
    X(tools, "tools")                                                              \
    X(x_axis_type, "x_axis_type")                                                  \
    X(tooltips, "tooltips")                                                        \
    X(mode, "mode")                                                                \
    X(renderers, "renderers")                                                      \
    X(x, "x")                                                                      \
    X(y, "y")                                                                      \
    X(source, "source")                                                            \
    X(legend_label, "legend_label")                                                \
    X(line_width, "line_width")                                                    \
    X(line_dash, "line_dash")                                                      \
    X(color, "color")                                                              \
    X(alpha, "alpha")                                                              \
    X(muted_color, "muted_color")                                                  \
    X(muted_alpha, "muted_alpha")                                                  \
    X(include_xmax, "include_xmax")                                                \
    /* values */                                                                   \
    X(y2_hover, "y2_hover")                                                        \
    X(linear, "linear")                                                            \
    X(log, "log")                                                                  \
    X(datetime, "datetime")                                                        \
    X(stretch_width, "stretch_width")                                              \
    X(stretch_both, "stretch_both")                                                \
    X(tool_set, "pan,wheel_zoom,box_zoom,reset,box_select,crosshair,save")         \
    X(thousands, "0,0")                                                            \
    X(vline, "vline")                                                              \
    X(dashed, "dashed")                                                            \
    X(bottom_right, "bottom_right")                                                \
    X(mute, "mute")                                                                \
    X(speaker_1, "Speaker 1")                                                      \
    X(speaker_2, "Speaker 2")                                                      \
    X(xmax_1_entry, "Xmax 1")                                                      \
    X(xmax_2_entry, "Xmax 2")                                                      \
    X(x_row_prefix, "@x{0,0.[00]} ")                                               \
    X(y1_row_prefix, "@y1{0,0.[00]} ")                                             \
    X(y2_row_prefix, "@y2_hover{0,0.[00]} ")                                       \
    X(empty_text, "")

// Holds one PyObject* per entry of DUOGRAPH_STRINGS, declared in the list's order and named by the
// entry's first column. For example, str.to_vector holds "_to_vector" and str.contiguous_aligned
// holds "CA". The struct neither creates nor releases these objects: its fields are plain
// pointers, reached one by one only through for_each_ref.
struct Strings {
// Each X(id, text) entry becomes `PyObject* id;`. The text column is dropped here, so two entries
// with the same text still get two fields, while a repeated id would not compile.
#define DUOGRAPH_FIELD(id, text) PyObject* id;
    DUOGRAPH_STRINGS(DUOGRAPH_FIELD)
#undef DUOGRAPH_FIELD
};

// Sits in the module's state block. Its fields are raw PyObject* rather than pyref::Ref, so no
// destructor runs on them; every slot, the imported objects and the strings alike, is reached
// through for_each_ref. A field added here but not to that function's list would never be visited.
struct State {
    // What the module imports at load, in that order.  `re` is not used by
    // the code any more; it stays imported first and bound as `re`, since
    // the module's namespace and the order of its imports are part of its
    // interface.
    PyObject* re;
    // Used by the validation steps as np.asarray(value, dtype=float), the only way the binding
    // turns caller input into float64 arrays there.
    PyObject* np;
    PyObject* components;
    PyObject* ColumnDataSource;
    PyObject* HoverTool;
    PyObject* NumeralTickFormatter;
    PyObject* Range1d;
    PyObject* palette;
    PyObject* figure;

    // Holds one entry for each ASCII code point that is not a letter, digit or blank: 128 − 10 −
    // 52 − 1 = 65 entries. For example, 36 ("$") maps to "&#36;".
    PyObject* tooltip_escapes;  // str.translate table of tooltip_text() (tooltip_text.cpp)
    // Stored inline, so module_state(m).str.log is a direct field read. Because each text is this
    // one object, code may test identity against a field, as _validate_inputs does with `allowed
    // == s.log`.
    Strings str;
};

// Calls f(PyObject**) for every reference the state holds.
template <class F>
void for_each_ref(State& st, F&& f) {
    // The ten object fields are written out by hand here, while the strings below are walked by
    // the same macro that declares them. A new string entry is therefore visited automatically,
    // but a new object field of State must also be added to this list. Each slot is passed as
    // PyObject**, so f can reset the pointer as well as read it.
    for (PyObject** field : {&st.re, &st.np, &st.components, &st.ColumnDataSource, &st.HoverTool,
                             &st.NumeralTickFormatter, &st.Range1d, &st.palette, &st.figure, &st.tooltip_escapes}) {
        // Slots are visited in this list's order, re first and tooltip_escapes last.
        f(field);
    }
// Visits the string slots after the objects, in the list's order, from x1 through empty_text.
#define DUOGRAPH_VISIT(id, text) f(&st.str.id);
    DUOGRAPH_STRINGS(DUOGRAPH_VISIT)
#undef DUOGRAPH_VISIT
}

// `module` must be this extension's module object. The void* that PyModule_GetState returns is
// cast to State and dereferenced as it is. Methods that receive an instance instead use state_of,
// which raises TypeError for anything else.
inline State& module_state(PyObject* module) { return *static_cast<State*>(pyexit::api<PyModule_GetState>(module)); }

}  // namespace duograph
