// The `duograph` extension module: a responsive Bokeh chart comparing two
// curves, each on its own x grid.
//
// This file is the binding layer.  It registers the module, the functions
// `_split_label` and `line_figure` and the class `BokehPlotter` (also bound
// as `plot`), converts and validates the inputs, and drives NumPy and Bokeh
// through the C API.  The arithmetic on the curves is in curves.hpp.
//
// Every owned reference lives in a pyref::Ref, so an early `return {}` or
// `return nullptr` on an error path releases what the function took and
// leaves the exception of the failed call set.  Every function the
// interpreter calls is registered through `boundary`, so no C++ exception
// ever unwinds into the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>  // T_PYSSIZET, READONLY: the __dictoffset__ member

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "common/native_format.hpp"
#include "common/py_ref.hpp"
#include "curves.hpp"

namespace {

using pyref::Ref;

// ---------------------------------------------------------------------------
// Module state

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

struct Strings {
#define DUOGRAPH_FIELD(id, text) PyObject* id;
    DUOGRAPH_STRINGS(DUOGRAPH_FIELD)
#undef DUOGRAPH_FIELD
};

struct State {
    // What the module imports at load, in that order.  `re` is not used by
    // the code any more; it stays imported first and bound as `re`, since
    // the module's namespace and the order of its imports are part of its
    // interface.
    PyObject* re;
    PyObject* np;
    PyObject* components;
    PyObject* ColumnDataSource;
    PyObject* HoverTool;
    PyObject* NumeralTickFormatter;
    PyObject* Range1d;
    PyObject* palette;
    PyObject* figure;

    PyObject* tooltip_escapes;  // str.translate table of tooltip_text()
    Strings str;
};

// Calls f(PyObject**) for every reference the state holds.
template <class F>
void for_each_ref(State& st, F&& f) {
    for (PyObject** field : {&st.re, &st.np, &st.components, &st.ColumnDataSource, &st.HoverTool,
                             &st.NumeralTickFormatter, &st.Range1d, &st.palette, &st.figure, &st.tooltip_escapes}) {
        f(field);
    }
#define DUOGRAPH_VISIT(id, text) f(&st.str.id);
    DUOGRAPH_STRINGS(DUOGRAPH_VISIT)
#undef DUOGRAPH_VISIT
}

State& module_state(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// ---------------------------------------------------------------------------
// The C boundary
//
// The interpreter calls the module through C function pointers, and a C++
// exception that unwinds into its C frames ends the process.  The numerics
// allocate (curves.hpp) and can throw std::bad_alloc, for instance under an
// address-space limit; so every function the interpreter calls is
// registered as boundary<function>, which turns any exception into a Python
// exception and returns the entry point's error value.  The module never
// releases the GIL, so the error is always set with the GIL held.

// Sets the Python exception for the C++ exception being handled.  An
// exception that is already set stays: it is the first failure and says
// more than the C++ one that followed it.  Call only from a catch block.
void raise_current_exception() noexcept {
    if (PyErr_Occurred()) {
        return;
    }
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        const char* what = error.what();
        Ref message = Ref::steal(
            PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace"));
        if (message) {
            PyErr_SetObject(PyExc_RuntimeError, message.get());
        }
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception in app.calculations.duograph");
    }
}

template <auto function>
struct Boundary;

template <class Result, class... Args, Result (*function)(Args...)>
struct Boundary<function> {
    static_assert(std::is_same_v<Result, PyObject*> || std::is_same_v<Result, int>,
                  "an entry point returns an object (nullptr on error) or a status (-1 on error)");

    static Result entry(Args... args) noexcept {
        try {
            return function(args...);
        } catch (...) {
            raise_current_exception();
            if constexpr (std::is_same_v<Result, PyObject*>) {
                return nullptr;
            } else {
                return -1;
            }
        }
    }
};

// `function` as the interpreter may call it: same signature, no exception
// leaves it.
template <auto function>
constexpr auto boundary = &Boundary<function>::entry;

// ---------------------------------------------------------------------------
// Calling Python

using Keyword = std::pair<PyObject*, PyObject*>;

// callable(*args, **kwargs).  Arguments are borrowed; keywords are passed in
// the order given.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Keyword> kwargs = {}) {
    if (PyErr_Occurred()) {  // an earlier step failed: keep its error
        return {};
    }
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!tuple) {
        return {};
    }
    Py_ssize_t i = 0;
    for (PyObject* arg : args) {
        if (PyTuple_SetItem(tuple.get(), i++, Ref::borrow(arg).release()) < 0) {
            return {};
        }
    }
    Ref dict;
    if (kwargs.size() != 0) {
        dict = Ref::steal(PyDict_New());
        if (!dict) {
            return {};
        }
        for (const auto& [key, value] : kwargs) {
            if (PyDict_SetItem(dict.get(), key, value) < 0) {
                return {};
            }
        }
    }
    return Ref::steal(PyObject_Call(callable, tuple.get(), dict.get()));
}

// The helpers below that make a new reference do nothing once an earlier
// step has failed: steps make several objects before they check them, and
// no call into the API may run while an exception is set (a Python function
// called then fails with SystemError, replacing the caller's exception).

// object.name
Ref attr(PyObject* object, PyObject* name) {
    if (PyErr_Occurred()) {
        return {};
    }
    return Ref::steal(PyObject_GetAttr(object, name));
}

// object.name(*args, **kwargs)
Ref call_method(PyObject* object, PyObject* name, std::initializer_list<PyObject*> args,
                std::initializer_list<Keyword> kwargs = {}) {
    Ref method = attr(object, name);
    if (!method) {
        return {};
    }
    return call(method.get(), args, kwargs);
}

Ref new_int(long value) { return PyErr_Occurred() ? Ref{} : Ref::steal(PyLong_FromLong(value)); }
Ref new_float(double value) { return PyErr_Occurred() ? Ref{} : Ref::steal(PyFloat_FromDouble(value)); }

// sequence[index]
Ref item(PyObject* sequence, Py_ssize_t index) {
    return PyErr_Occurred() ? Ref{} : Ref::steal(PySequence_GetItem(sequence, index));
}

// `a <op> b` for an integer b, by the host's comparison; -1 on error.
int compare(PyObject* a, long b, int op) {
    Ref other = new_int(b);
    if (!other) {
        return -1;
    }
    return PyObject_RichCompareBool(a, other.get(), op);
}

// Element `index` of a sequence as a C double (float(seq[index])).
bool item_as_double(PyObject* sequence, Py_ssize_t index, double& out) {
    Ref value = item(sequence, index);
    if (!value) {
        return false;
    }
    out = PyFloat_AsDouble(value.get());
    return !(out == -1.0 && PyErr_Occurred());
}

// `first, second = pair`
bool unpack_pair(PyObject* pair, Ref& first, Ref& second) {
    const Py_ssize_t n = PySequence_Size(pair);
    if (n < 0) {
        return false;
    }
    if (n != 2) {
        PyErr_Format(PyExc_ValueError, "expected a pair, got %zd values", n);
        return false;
    }
    first = item(pair, 0);
    second = item(pair, 1);
    return first && second;
}

PyObject* float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }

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
            PyBuffer_Release(&view_);
        }
    }

    // Views `array`, which must be a C-contiguous array of doubles; when it
    // is not one-dimensional, raises "<name> must be a one-dimensional array.".
    bool view(PyObject* array, PyObject* name, bool writable) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(array, &view_, flags) < 0) {
            return false;
        }
        held_ = true;
        if (!holds_native_doubles()) {
            PyErr_SetString(PyExc_TypeError, "expected an array of 64-bit floats");
            return false;
        }
        if (view_.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "%S must be a one-dimensional array.", name);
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
bool doubles_attr(State& st, PyObject* self, PyObject* name, Doubles& out) {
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

// ---------------------------------------------------------------------------
// Labels and tooltip text

// The name and the unit of a label's text, each without white space around
// it, when the text ends in a unit in square brackets: 1 with `name` and
// `unit` set, 0 when there is no unit, -1 on error.
//
// The result is that of the regular expression ^\s*(.*?)\s*\[([^\]]+)\]\s*$
// (re.search; both groups stripped), found in time linear in the text's
// length.  A backtracking search for it is quadratic or worse on labels
// such as "[[[[..." or "    ...[", which a caller may pass.  The match is
// fixed by a few scans of the text:
//
// - `\]\s*$`: the closing bracket matched is the last character that is
//   not white space (at `close`).  Any other last character: no unit.
// - `\[([^\]]+)\]`: the unit lies between an opening bracket (at `open`)
//   and `close`, holds no "]" and is not empty, so the opening bracket
//   comes after the last "]" before `close` (at `inner_close`) and before
//   close - 1.
// - `^\s*(.*?)\s*`: of those brackets the lazy group takes the first, and
//   the name is the text before it without white space at either end.
// - `.` matches anything but a line break.  A name holding one cannot
//   match, and nothing else the search could try helps (a later opening
//   bracket or a shorter leading `\s*` only lengthens the name), so there
//   is no unit.
//
// White space is str.isspace() throughout: what `\s` matches in a str
// pattern and what str.strip() and str.rstrip() remove.
int find_unit(const Strings& s, PyObject* text, Ref& name, Ref& unit) {
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 0) {
        return -1;
    }
    // A plain str copy of a str subclass, whose own strip methods may do
    // anything; a plain str is used as it is.
    Ref plain = Ref::steal(PyUnicode_Substring(text, 0, length));
    Ref trimmed = plain ? call_method(plain.get(), s.rstrip, {}) : Ref{};
    if (!trimmed) {
        return -1;
    }
    const Py_ssize_t kept = PyUnicode_GetLength(trimmed.get());
    if (kept < 0) {
        return -1;
    }
    if (kept < 3) {  // shorter than "[u]"
        return 0;
    }
    const Py_ssize_t close = kept - 1;
    const Py_UCS4 last = PyUnicode_ReadChar(plain.get(), close);
    if (last == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) {
        return -1;
    }
    if (last != ']') {
        return 0;
    }
    const Py_ssize_t inner_close = PyUnicode_FindChar(plain.get(), ']', 0, close, -1);
    if (inner_close == -2) {
        return -1;
    }
    const Py_ssize_t open = PyUnicode_FindChar(plain.get(), '[', inner_close + 1, close - 1, 1);
    if (open == -2) {
        return -1;
    }
    if (open == -1) {
        return 0;
    }
    Ref head = Ref::steal(PyUnicode_Substring(plain.get(), 0, open));
    name = head ? call_method(head.get(), s.strip, {}) : Ref{};
    if (!name) {
        return -1;
    }
    const Py_ssize_t line_break = PyUnicode_FindChar(name.get(), '\n', 0, PyUnicode_GetLength(name.get()), 1);
    if (line_break == -2) {
        return -1;
    }
    if (line_break >= 0) {
        return 0;
    }
    Ref inside = Ref::steal(PyUnicode_Substring(plain.get(), open + 1, close));
    unit = inside ? call_method(inside.get(), s.strip, {}) : Ref{};
    return unit ? 1 : -1;
}

// `_split_label(label)`: ("Frequency", "Hz") from "Frequency [Hz]"; a label
// without a unit is all name, and a false label gives ("", "").
Ref split_label(State& st, PyObject* label) {
    const int truth = PyObject_IsTrue(label);
    if (truth < 0) {
        return {};
    }
    if (truth == 0) {
        return Ref::steal(PyTuple_Pack(2, st.str.empty_text, st.str.empty_text));
    }
    Ref text = Ref::steal(PyObject_Str(label));
    if (!text) {
        return {};
    }
    Ref name, unit;
    const int found = find_unit(st.str, text.get(), name, unit);
    if (found < 0) {
        return {};
    }
    if (found == 0) {
        // All name: text.strip(), by the text's own method.
        name = call_method(text.get(), st.str.strip, {});
        if (!name) {
            return {};
        }
        unit = Ref::borrow(st.str.empty_text);
    }
    return Ref::steal(PyTuple_Pack(2, name.get(), unit.get()));
}

// The str.translate table of tooltip_text(): every ASCII character other
// than a letter, a digit or the blank maps to its decimal character
// reference ("<" to "&#60;").
Ref make_tooltip_escapes() {
    Ref table = Ref::steal(PyDict_New());
    if (!table) {
        return {};
    }
    for (long c = 0; c < 128; ++c) {
        const bool kept = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ';
        if (kept) {
            continue;
        }
        Ref key = new_int(c);
        Ref reference = key ? Ref::steal(PyUnicode_FromFormat("&#%ld;", c)) : Ref{};
        if (!reference || PyDict_SetItem(table.get(), key.get(), reference.get()) < 0) {
            return {};
        }
    }
    return table;
}

// Caller-supplied text (a unit) made safe for a tooltip row's value template.
//
// BokehJS (3.8 and 3.9) does not show a template as text: it first replaces
// its placeholders ("@name", "$name", "@{...}", each with an optional
// "{format}"; a "$swatch:" or "$color:" anywhere turns the whole row into a
// colour swatch), and then parses the result as HTML.  A unit such as
// "<img src=x onerror=...>" would run script in the host's page, and
// "$USD" would show as "???".  So every ASCII character other than a letter,
// a digit or the blank is written as a decimal character reference: the
// references hold no "@", "$" or brace for the placeholder pass to act on,
// and the HTML parser turns them back into exactly the characters typed, as
// text.  Characters beyond ASCII are left alone; they start neither a
// placeholder nor markup (and references to U+0080..U+009F would be read as
// Windows-1252).
Ref tooltip_text(State& st, PyObject* text) { return call_method(text, st.str.translate, {st.tooltip_escapes}); }

// One row's value template: the fixed prefix, then the unit as safe text,
// without trailing white space.
Ref row_template(State& st, PyObject* prefix, PyObject* unit) {
    Ref text = Ref::steal(PyObject_Str(unit));
    if (!text) {
        return {};
    }
    Ref shown = tooltip_text(st, text.get());
    if (!shown) {
        return {};
    }
    Ref joined = Ref::steal(PyUnicode_Concat(prefix, shown.get()));
    if (!joined) {
        return {};
    }
    return call_method(joined.get(), st.str.rstrip, {});
}

// ---------------------------------------------------------------------------
// The figure canvas

// `line_figure(...)`: a Bokeh figure with the standard tools, faint grid
// lines and, on a logarithmic x-axis, plain numbers as tick labels.
Ref line_figure(State& st, PyObject* title, PyObject* x_label, PyObject* y_label, PyObject* width, PyObject* height,
                PyObject* x_type) {
    const Strings& s = st.str;
    Ref figure = call(st.figure, {},
                      {{s.title, title},
                       {s.x_axis_label, x_label},
                       {s.y_axis_label, y_label},
                       {s.tools, s.tool_set},
                       {s.sizing_mode, s.stretch_width},
                       {s.width, width},
                       {s.height, height},
                       {s.x_axis_type, x_type}});
    if (!figure) {
        return {};
    }
    Ref grids = attr(figure.get(), s.grid);
    Ref alpha = new_float(0.3);
    if (!grids || !alpha || PyObject_SetAttr(grids.get(), s.grid_line_alpha, alpha.get()) < 0) {
        return {};
    }
    const int is_log = PyObject_RichCompareBool(x_type, s.log, Py_EQ);
    if (is_log < 0) {
        return {};
    }
    if (is_log) {
        Ref formatter = call(st.NumeralTickFormatter, {}, {{s.format, s.thousands}});
        Ref axes = attr(figure.get(), s.xaxis);
        if (!formatter || !axes || PyObject_SetAttr(axes.get(), s.formatter, formatter.get()) < 0) {
            return {};
        }
    }
    return figure;
}

// ---------------------------------------------------------------------------
// BokehPlotter

// Instances keep every attribute in their __dict__, as instances of a plain
// Python class do.
struct PlotterObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakreflist;
};

PlotterObject* as_plotter(PyObject* self) { return reinterpret_cast<PlotterObject*>(self); }

void plotter_dealloc(PyObject* self) noexcept;

// The module state, from the type of an instance: BokehPlotter itself or a
// subclass made in Python, whose chain of bases leads to BokehPlotter (the
// one type of the chain with this module's deallocator).
State* state_of(PyTypeObject* type) {
    for (PyTypeObject* t = type; t != nullptr; t = static_cast<PyTypeObject*>(PyType_GetSlot(t, Py_tp_base))) {
        if (PyType_GetSlot(t, Py_tp_dealloc) == reinterpret_cast<void*>(&plotter_dealloc)) {
            return static_cast<State*>(PyType_GetModuleState(t));
        }
    }
    PyErr_SetString(PyExc_TypeError, "not a BokehPlotter");
    return nullptr;
}

State* state_of(PyObject* self) { return state_of(Py_TYPE(self)); }

// The garbage collector's and the deallocator's slots only visit and drop
// references: nothing in them throws, and they could not report an error,
// so they are noexcept rather than registered through boundary.  The same
// holds for the module's traverse, clear and free below.
int plotter_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_plotter(self)->dict);
    return 0;
}

int plotter_clear(PyObject* self) noexcept {
    Py_CLEAR(as_plotter(self)->dict);
    return 0;
}

void plotter_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_plotter(self)->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    plotter_clear(self);
    auto* free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_memory(self);
    Py_DECREF(type);
}

// Text (str) of the argument `value`; None stays None when `keep_none`.
Ref as_text(PyObject* value, bool keep_none = false) {
    if (keep_none && value == Py_None) {
        return Ref::borrow(Py_None);
    }
    return Ref::steal(PyObject_Str(value));
}

// None stays None; anything else becomes float(value).
Ref as_optional_float(PyObject* value) {
    if (value == Py_None) {
        return Ref::borrow(Py_None);
    }
    return Ref::steal(PyNumber_Float(value));
}

// __init__: converts, resolves the x-range and validates; the first failure
// ends construction.  Attributes are set in this order, each as soon as it
// is converted (the range resolution reads x1 and x2).
int plotter_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    State* st = state_of(self);
    if (st == nullptr) {
        return -1;
    }
    const Strings& s = st->str;

    static char* keywords[] = {
        const_cast<char*>("x1"), const_cast<char*>("y1"), const_cast<char*>("x2"),
        const_cast<char*>("y2"), const_cast<char*>("title"), const_cast<char*>("x_label"),
        const_cast<char*>("y_label"), const_cast<char*>("width"), const_cast<char*>("height"),
        const_cast<char*>("x_type"), const_cast<char*>("x_range"), const_cast<char*>("Xmax1"),
        const_cast<char*>("Xmax2"), const_cast<char*>("y_label_1"), const_cast<char*>("y_label_2"),
        const_cast<char*>("legend_label_1"), const_cast<char*>("legend_label_2"), const_cast<char*>("sizing_mode"),
        const_cast<char*>("plot_name"), nullptr};
    PyObject *x1, *y1, *x2, *y2, *title, *x_label, *y_label;
    PyObject* width = nullptr;
    PyObject* height = nullptr;
    PyObject* x_type = s.linear;
    PyObject* x_range = Py_None;
    PyObject* xmax1 = Py_None;
    PyObject* xmax2 = Py_None;
    PyObject* y_label_1 = Py_None;
    PyObject* y_label_2 = Py_None;
    PyObject* legend_label_1 = s.speaker_1;
    PyObject* legend_label_2 = s.speaker_2;
    PyObject* sizing_mode = s.stretch_both;
    PyObject* plot_name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOO|OOOOOOOOOOOO:BokehPlotter", keywords, &x1, &y1, &x2, &y2,
                                     &title, &x_label, &y_label, &width, &height, &x_type, &x_range, &xmax1, &xmax2,
                                     &y_label_1, &y_label_2, &legend_label_1, &legend_label_2, &sizing_mode,
                                     &plot_name)) {
        return -1;
    }
    Ref default_width = new_int(700);
    Ref default_height = new_int(400);
    if (!default_width || !default_height) {
        return -1;
    }
    if (width == nullptr) {
        width = default_width.get();
    }
    if (height == nullptr) {
        height = default_height.get();
    }

    auto set = [self](PyObject* name, const Ref& value) {
        return value && PyObject_SetAttr(self, name, value.get()) == 0;
    };

    for (const auto& [name, value] : {Keyword{s.x1, x1}, Keyword{s.y1, y1}, Keyword{s.x2, x2}, Keyword{s.y2, y2}}) {
        if (!set(name, call_method(self, s.to_vector, {value, name}))) {
            return -1;
        }
    }
    if (!set(s.title, as_text(title)) || !set(s.x_label, as_text(x_label)) || !set(s.y_label, as_text(y_label))) {
        return -1;
    }
    if (!set(s.width, Ref::steal(PyNumber_Long(width))) || !set(s.height, Ref::steal(PyNumber_Long(height)))) {
        return -1;
    }
    Ref x_type_text = as_text(x_type);
    if (!x_type_text || !set(s.x_type, call_method(x_type_text.get(), s.lower, {}))) {
        return -1;
    }
    if (!set(s.x_range, call_method(self, s.resolve_x_range, {x_range}))) {
        return -1;
    }
    if (!set(s.Xmax1, as_optional_float(xmax1)) || !set(s.Xmax2, as_optional_float(xmax2))) {
        return -1;
    }
    // An omitted curve label is the y label itself, the very object given.
    if (!set(s.y_label_1, Ref::borrow(y_label_1 == Py_None ? y_label : y_label_1)) ||
        !set(s.y_label_2, Ref::borrow(y_label_2 == Py_None ? y_label : y_label_2))) {
        return -1;
    }
    if (!set(s.legend_label_1, as_text(legend_label_1)) || !set(s.legend_label_2, as_text(legend_label_2)) ||
        !set(s.sizing_mode, as_text(sizing_mode))) {
        return -1;
    }
    if (!set(s.plot_name, as_text(plot_name, true))) {
        return -1;
    }
    Ref checked = call_method(self, s.validate_inputs, {});
    return checked ? 0 : -1;
}

// _to_vector(values, name), static: a new one-dimensional float64 array of
// at least two values.  `module` is the function's bound self (see
// bind_static_methods).
PyObject* plotter_to_vector(PyObject* module, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("values"), const_cast<char*>("name"), nullptr};
    PyObject *values, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_to_vector", keywords, &values, &name)) {
        return nullptr;
    }
    State& st = module_state(module);
    Ref array = call_method(st.np, st.str.asarray, {values}, {{st.str.dtype, float_type()}});
    if (!array) {
        return nullptr;
    }
    Ref ndim = attr(array.get(), st.str.ndim);
    if (!ndim) {
        return nullptr;
    }
    const int not_1d = compare(ndim.get(), 1, Py_NE);
    if (not_1d < 0) {
        return nullptr;
    }
    if (not_1d) {
        PyErr_Format(PyExc_ValueError, "%S must be a one-dimensional array.", name);
        return nullptr;
    }
    Ref size = attr(array.get(), st.str.size);
    if (!size) {
        return nullptr;
    }
    const int too_short = compare(size.get(), 2, Py_LT);
    if (too_short < 0) {
        return nullptr;
    }
    if (too_short) {
        PyErr_Format(PyExc_ValueError, "%S must contain at least two values.", name);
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
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_resolve_x_range", keywords, &x_range)) {
        return nullptr;
    }
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    double start = 0.0;
    double end = 0.0;
    if (x_range == Py_None) {
        Doubles x1, x2;
        if (!doubles_attr(*st, self, s.x1, x1) || !doubles_attr(*st, self, s.x2, x2)) {
            return nullptr;
        }
        const auto extent = duograph::finite_extent(x1.values(), x2.values());
        if (!extent) {
            PyErr_SetString(PyExc_ValueError, "The x-axis arrays contain no finite values.");
            return nullptr;
        }
        start = extent->lo;
        end = extent->hi;
    } else {
        Ref array = call_method(st->np, s.asarray, {x_range}, {{s.dtype, float_type()}});
        if (!array) {
            return nullptr;
        }
        Ref ndim = attr(array.get(), s.ndim);
        if (!ndim) {
            return nullptr;
        }
        int wrong_shape = compare(ndim.get(), 1, Py_NE);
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
            PyErr_SetString(PyExc_ValueError, "x_range must contain exactly two values.");
            return nullptr;
        }
        // Taken as given: a reversed pair is an error below, never reordered.
        if (!item_as_double(array.get(), 0, start) || !item_as_double(array.get(), 1, end)) {
            return nullptr;
        }
    }
    if (!std::isfinite(start) || !std::isfinite(end)) {
        PyErr_SetString(PyExc_ValueError, "x_range values must be finite.");
        return nullptr;
    }
    if (start >= end) {
        PyErr_SetString(PyExc_ValueError, "x_range minimum must be less than its maximum.");
        return nullptr;
    }
    return Py_BuildValue("(dd)", start, end);
}

// _validate_inputs(): raises ValueError on the first rule broken, in a fixed
// order, so that a constructed plotter can always be drawn.
PyObject* plotter_validate_inputs(PyObject* self, PyObject*) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    auto fail = [](const char* message) {
        PyErr_SetString(PyExc_ValueError, message);
        return nullptr;
    };

    Doubles x1, y1, x2, y2;
    if (!doubles_attr(*st, self, s.x1, x1) || !doubles_attr(*st, self, s.y1, y1) ||
        !doubles_attr(*st, self, s.x2, x2) || !doubles_attr(*st, self, s.y2, y2)) {
        return nullptr;
    }
    if (x1.size() != y1.size()) {
        return fail("x1 and y1 must contain the same number of values.");
    }
    if (x2.size() != y2.size()) {
        return fail("x2 and y2 must contain the same number of values.");
    }
    if (!duograph::all_finite(x1.values())) {
        return fail("x1 must contain only finite values.");
    }
    if (!duograph::all_finite(x2.values())) {
        return fail("x2 must contain only finite values.");
    }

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
    for (PyObject* allowed : {s.linear, s.log, s.datetime}) {
        const int equal = PyObject_RichCompareBool(x_type.get(), allowed, Py_EQ);
        if (equal < 0) {
            return nullptr;
        }
        if (equal) {
            known = 1;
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

    for (PyObject* name : {s.Xmax1, s.Xmax2}) {
        Ref value = attr(self, name);
        if (!value) {
            return nullptr;
        }
        if (value.get() == Py_None) {
            continue;
        }
        const double level = PyFloat_AsDouble(value.get());
        if (level == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
        if (!std::isfinite(level)) {
            PyErr_Format(PyExc_ValueError, "%U must be finite when provided.", name);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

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
        PyErr_SetString(PyExc_ValueError, "x2 and y2 must contain the same number of values.");
        return nullptr;
    }
    Ref length = Ref::steal(PyLong_FromSize_t(x1.size()));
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
            PyErr_SetString(PyExc_SystemError, "numpy.empty gave an array of another length");
            return nullptr;
        }
        duograph::hover_values(x1.values(), x2.values(), y2.values(), out.writable_values());
    }
    return result.release();
}

// _make_figure(): the instance's canvas, with its name, its sizing mode and
// the x-range fixed to the resolved one.
PyObject* plotter_make_figure(PyObject* self, PyObject*) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    Ref title = attr(self, s.title);
    Ref x_label = attr(self, s.x_label);
    Ref y_label = attr(self, s.y_label);
    Ref width = attr(self, s.width);
    Ref height = attr(self, s.height);
    Ref x_type = attr(self, s.x_type);
    if (!title || !x_label || !y_label || !width || !height || !x_type) {
        return nullptr;
    }
    Ref figure = line_figure(*st, title.get(), x_label.get(), y_label.get(), width.get(), height.get(), x_type.get());
    if (!figure) {
        return nullptr;
    }
    Ref plot_name = attr(self, s.plot_name);
    if (!plot_name || PyObject_SetAttr(figure.get(), s.name, plot_name.get()) < 0) {
        return nullptr;
    }
    Ref sizing_mode = attr(self, s.sizing_mode);
    if (!sizing_mode || PyObject_SetAttr(figure.get(), s.sizing_mode, sizing_mode.get()) < 0) {
        return nullptr;
    }
    Ref x_range = attr(self, s.x_range);
    if (!x_range) {
        return nullptr;
    }
    Ref start = item(x_range.get(), 0);
    Ref end = item(x_range.get(), 1);
    if (!start || !end) {
        return nullptr;
    }
    Ref range = call(st->Range1d, {start.get(), end.get()});
    if (!range || PyObject_SetAttr(figure.get(), s.x_range, range.get()) < 0) {
        return nullptr;
    }
    return figure.release();
}

// _make_sources(): (source 1, source 2).  Source 1 also carries curve 2's
// hover values on curve 1's grid, which is what the tooltip reads.
PyObject* plotter_make_sources(PyObject* self, PyObject*) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    auto source = [&](std::initializer_list<Keyword> columns) -> Ref {
        Ref data = Ref::steal(PyDict_New());
        if (!data) {
            return {};
        }
        for (const auto& [column, values] : columns) {
            if (values == nullptr || PyDict_SetItem(data.get(), column, values) < 0) {
                return {};
            }
        }
        return call(st->ColumnDataSource, {}, {{s.data, data.get()}});
    };

    Ref x1 = attr(self, s.x1);
    Ref y1 = attr(self, s.y1);
    Ref hover = x1 && y1 ? call_method(self, s.interpolate_y2_for_hover, {}) : Ref{};
    if (!hover) {
        return nullptr;
    }
    Ref first = source({{s.x, x1.get()}, {s.y1, y1.get()}, {s.y2_hover, hover.get()}});
    if (!first) {
        return nullptr;
    }
    Ref x2 = attr(self, s.x2);
    Ref y2 = attr(self, s.y2);
    if (!x2 || !y2) {
        return nullptr;
    }
    Ref second = source({{s.x, x2.get()}, {s.y2, y2.get()}});
    if (!second) {
        return nullptr;
    }
    return PyTuple_Pack(2, first.get(), second.get());
}

// _make_hover_tool(renderer): one tooltip for both curves, following the
// pointer's x along curve 1's line.
PyObject* plotter_make_hover_tool(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("renderer"), nullptr};
    PyObject* renderer;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_make_hover_tool", keywords, &renderer)) {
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
    PyObject* x_name = PyTuple_GetItem(x_parts.get(), 0);
    PyObject* x_unit = x_name ? PyTuple_GetItem(x_parts.get(), 1) : nullptr;
    PyObject* y1_unit = x_unit ? PyTuple_GetItem(y1_parts.get(), 1) : nullptr;
    PyObject* y2_unit = y1_unit ? PyTuple_GetItem(y2_parts.get(), 1) : nullptr;
    if (!y2_unit) {
        return nullptr;
    }
    const int has_name = PyObject_IsTrue(x_name);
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
    Ref tooltips = Ref::steal(Py_BuildValue("[(OO)(OO)(OO)]", has_name ? x_name : s.x, x_template.get(),
                                            legend_1.get(), y1_template.get(), legend_2.get(), y2_template.get()));
    Ref renderers = tooltips ? Ref::steal(Py_BuildValue("[O]", renderer)) : Ref{};
    if (!renderers) {
        return nullptr;
    }
    return call(state.HoverTool, {}, {{s.tooltips, tooltips.get()}, {s.mode, s.vline}, {s.renderers, renderers.get()}})
        .release();
}

// Keyword values shared by every line of the chart.
struct LineStyle {
    Ref width = new_int(2);
    Ref alpha = new_float(0.8);
    Ref muted_alpha = new_float(0.1);
    explicit operator bool() const { return width && alpha && muted_alpha; }
};

// _add_speaker_lines(plot_figure): both curves, each from its own source,
// and the hover tool on curve 1's line.
PyObject* plotter_add_speaker_lines(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("plot_figure"), nullptr};
    PyObject* figure;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_add_speaker_lines", keywords, &figure)) {
        return nullptr;
    }
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    Ref sources = call_method(self, s.make_sources, {});
    Ref source_1, source_2;
    if (!sources || !unpack_pair(sources.get(), source_1, source_2)) {
        return nullptr;
    }
    const LineStyle style;
    Ref color_1 = item(st->palette, 0);
    Ref color_2 = item(st->palette, 1);
    Ref legend_1 = attr(self, s.legend_label_1);
    Ref legend_2 = attr(self, s.legend_label_2);
    Ref line = attr(figure, s.line);
    if (!style || !color_1 || !color_2 || !legend_1 || !legend_2 || !line) {
        return nullptr;
    }
    Ref renderer_1 = call(line.get(), {},
                          {{s.x, s.x},
                           {s.y, s.y1},
                           {s.source, source_1.get()},
                           {s.legend_label, legend_1.get()},
                           {s.line_width, style.width.get()},
                           {s.color, color_1.get()},
                           {s.alpha, style.alpha.get()},
                           {s.muted_color, color_1.get()},
                           {s.muted_alpha, style.muted_alpha.get()}});
    if (!renderer_1) {
        return nullptr;
    }
    Ref renderer_2 = call(line.get(), {},
                          {{s.x, s.x},
                           {s.y, s.y2},
                           {s.source, source_2.get()},
                           {s.legend_label, legend_2.get()},
                           {s.line_width, style.width.get()},
                           {s.color, color_2.get()},
                           {s.alpha, style.alpha.get()},
                           {s.muted_color, color_2.get()},
                           {s.muted_alpha, style.muted_alpha.get()}});
    if (!renderer_2) {
        return nullptr;
    }
    Ref hover = call_method(self, s.make_hover_tool, {renderer_1.get()});
    if (!hover || !call_method(figure, s.add_tools, {hover.get()})) {
        return nullptr;
    }
    return Ref::borrow(figure).release();
}

// _add_xmax_lines(plot_figure): a dashed horizontal line across the whole
// x-range at each excursion limit that is set.
PyObject* plotter_add_xmax_lines(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("plot_figure"), nullptr};
    PyObject* figure;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_add_xmax_lines", keywords, &figure)) {
        return nullptr;
    }
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    Ref x_range = attr(self, s.x_range);
    Ref xs = x_range ? call_method(st->np, s.asarray, {x_range.get()}, {{s.dtype, float_type()}}) : Ref{};
    Ref two = new_int(2);
    const LineStyle style;
    if (!xs || !two || !style) {
        return nullptr;
    }
    struct Limit {
        PyObject* attribute;
        PyObject* entry;
        Py_ssize_t palette_index;
    };
    for (const Limit& limit : {Limit{s.Xmax1, s.xmax_1_entry, 2}, Limit{s.Xmax2, s.xmax_2_entry, 3}}) {
        Ref level = attr(self, limit.attribute);
        if (!level) {
            return nullptr;
        }
        if (level.get() == Py_None) {
            continue;
        }
        Ref ys = call_method(st->np, s.full, {two.get(), level.get()}, {{s.dtype, float_type()}});
        Ref color = item(st->palette, limit.palette_index);
        if (!ys || !color) {
            return nullptr;
        }
        Ref renderer = call_method(figure, s.line, {},
                                   {{s.x, xs.get()},
                                    {s.y, ys.get()},
                                    {s.legend_label, limit.entry},
                                    {s.line_width, style.width.get()},
                                    {s.line_dash, s.dashed},
                                    {s.color, color.get()},
                                    {s.alpha, style.alpha.get()},
                                    {s.muted_color, color.get()},
                                    {s.muted_alpha, style.muted_alpha.get()}});
        if (!renderer) {
            return nullptr;
        }
    }
    return Ref::borrow(figure).release();
}

// _finish_figure(plot_figure), static: legend at the bottom right, muting a
// curve on click; a figure without legend entries is left as it is.
PyObject* plotter_finish_figure(PyObject* module, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("plot_figure"), nullptr};
    PyObject* figure;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_finish_figure", keywords, &figure)) {
        return nullptr;
    }
    const Strings& s = module_state(module).str;
    Ref legends = attr(figure, s.legend);
    if (!legends) {
        return nullptr;
    }
    const int has_legend = PyObject_IsTrue(legends.get());
    if (has_legend < 0) {
        return nullptr;
    }
    if (has_legend) {
        if (PyObject_SetAttr(legends.get(), s.location, s.bottom_right) < 0 ||
            PyObject_SetAttr(legends.get(), s.click_policy, s.mute) < 0) {
            return nullptr;
        }
    }
    return Ref::borrow(figure).release();
}

// build_figure(include_xmax=False): a new, finished figure.
PyObject* plotter_build_figure(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("include_xmax"), nullptr};
    PyObject* include_xmax = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:build_figure", keywords, &include_xmax)) {
        return nullptr;
    }
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    Ref figure = call_method(self, s.make_figure, {});
    if (!figure) {
        return nullptr;
    }
    figure = call_method(self, s.add_speaker_lines, {figure.get()});
    if (!figure) {
        return nullptr;
    }
    const int with_limits = PyObject_IsTrue(include_xmax);
    if (with_limits < 0) {
        return nullptr;
    }
    if (with_limits) {
        figure = call_method(self, s.add_xmax_lines, {figure.get()});
        if (!figure) {
            return nullptr;
        }
    }
    return call_method(self, s.finish_figure, {figure.get()}).release();
}

// Bokeh's (script, div) pair for build_figure(**options).
PyObject* embed(PyObject* self, std::initializer_list<Keyword> options) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    Ref figure = call_method(self, st->str.build_figure, {}, options);
    if (!figure) {
        return nullptr;
    }
    return call(st->components, {figure.get()}).release();
}

// plotter(): the two curves.
PyObject* plotter_plotter(PyObject* self, PyObject*) { return embed(self, {}); }

// plotter_x(): the two curves and the excursion-limit lines.
PyObject* plotter_plotter_x(PyObject* self, PyObject*) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    return embed(self, {{st->str.include_xmax, Py_True}});
}

// ---------------------------------------------------------------------------
// Module-level functions

PyObject* module_split_label(PyObject* module, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("label"), nullptr};
    PyObject* label;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_split_label", keywords, &label)) {
        return nullptr;
    }
    return split_label(module_state(module), label).release();
}

PyObject* module_line_figure(PyObject* module, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("title"), const_cast<char*>("x_label"), const_cast<char*>("y_label"),
                               const_cast<char*>("width"), const_cast<char*>("height"),  const_cast<char*>("x_type"),
                               nullptr};
    State& st = module_state(module);
    PyObject *title, *x_label, *y_label, *width, *height;
    PyObject* x_type = st.str.linear;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|O:line_figure", keywords, &title, &x_label, &y_label,
                                     &width, &height, &x_type)) {
        return nullptr;
    }
    return line_figure(st, title, x_label, y_label, width, height, x_type).release();
}

// ---------------------------------------------------------------------------
// Registration

// PyMethodDef stores every kind of C function as a PyCFunction; the
// detour through void(*)() keeps the cast free of -Wcast-function-type.
template <class F>
PyCFunction as_method(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int with_keywords = METH_VARARGS | METH_KEYWORDS;

// Docs hold only the text signature ("name(args)\n--\n\n"), for inspect;
// the class and its methods have no docstring.

// The static methods as functions bound to the module (bind_static_methods).
PyMethodDef to_vector_def = {"_to_vector", as_method(boundary<plotter_to_vector>), with_keywords,
                             "_to_vector(values, name)\n--\n\n"};
PyMethodDef finish_figure_def = {"_finish_figure", as_method(boundary<plotter_finish_figure>), with_keywords,
                                 "_finish_figure(plot_figure)\n--\n\n"};

// The class's entry for a static method: it holds the method's place in the
// order of definition until bind_static_methods replaces it.
PyMethodDef static_entry(const PyMethodDef& def) {
    return {def.ml_name, def.ml_meth, def.ml_flags | METH_STATIC, def.ml_doc};
}

PyMethodDef plotter_methods[] = {
    static_entry(to_vector_def),
    {"_resolve_x_range", as_method(boundary<plotter_resolve_x_range>), with_keywords,
     "_resolve_x_range($self, /, x_range)\n--\n\n"},
    {"_validate_inputs", as_method(boundary<plotter_validate_inputs>), METH_NOARGS, "_validate_inputs($self, /)\n--\n\n"},
    {"_interpolate_y2_for_hover", as_method(boundary<plotter_interpolate_y2_for_hover>), METH_NOARGS,
     "_interpolate_y2_for_hover($self, /)\n--\n\n"},
    {"_make_figure", as_method(boundary<plotter_make_figure>), METH_NOARGS, "_make_figure($self, /)\n--\n\n"},
    {"_make_sources", as_method(boundary<plotter_make_sources>), METH_NOARGS, "_make_sources($self, /)\n--\n\n"},
    {"_make_hover_tool", as_method(boundary<plotter_make_hover_tool>), with_keywords,
     "_make_hover_tool($self, /, renderer)\n--\n\n"},
    {"_add_speaker_lines", as_method(boundary<plotter_add_speaker_lines>), with_keywords,
     "_add_speaker_lines($self, /, plot_figure)\n--\n\n"},
    {"_add_xmax_lines", as_method(boundary<plotter_add_xmax_lines>), with_keywords,
     "_add_xmax_lines($self, /, plot_figure)\n--\n\n"},
    static_entry(finish_figure_def),
    {"build_figure", as_method(boundary<plotter_build_figure>), with_keywords,
     "build_figure($self, /, include_xmax=False)\n--\n\n"},
    {"plotter", as_method(boundary<plotter_plotter>), METH_NOARGS, "plotter($self, /)\n--\n\n"},
    {"plotter_x", as_method(boundary<plotter_plotter_x>), METH_NOARGS, "plotter_x($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Where the instance __dict__ and the weak-reference list live, and the
// __dict__ attribute itself (vars(), instance.__dict__).
PyMemberDef plotter_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(PlotterObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PlotterObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef plotter_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char plotter_signature[] =
    "BokehPlotter(x1, y1, x2, y2, title, x_label, y_label, width=700, height=400, x_type='linear', "
    "x_range=None, Xmax1=None, Xmax2=None, y_label_1=None, y_label_2=None, legend_label_1='Speaker 1', "
    "legend_label_2='Speaker 2', sizing_mode='stretch_both', plot_name=None)\n--\n\n";

PyType_Slot plotter_slots[] = {
    {Py_tp_doc, const_cast<char*>(plotter_signature)},
    {Py_tp_init, reinterpret_cast<void*>(boundary<plotter_init>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(plotter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(plotter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(plotter_clear)},
    {Py_tp_methods, plotter_methods},
    {Py_tp_members, plotter_members},
    {Py_tp_getset, plotter_getset},
    {0, nullptr},
};

PyType_Spec plotter_spec = {
    .name = "app.calculations.duograph.BokehPlotter",
    .basicsize = static_cast<int>(sizeof(PlotterObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = plotter_slots,
};

PyMethodDef module_functions[] = {
    {"_split_label", as_method(boundary<module_split_label>), with_keywords,
     "_split_label(label)\n--\n\nSplit an axis label such as ``Frequency [Hz]`` into name and unit."},
    {"line_figure", as_method(boundary<module_line_figure>), with_keywords,
     "line_figure(title, x_label, y_label, width, height, x_type='linear')\n--\n\n"
     "Create the responsive line-plot canvas shared with sweep-bench."},
    {nullptr, nullptr, 0, nullptr},
};

// One name bound by an import statement: `attribute` of the imported module
// (nullptr: the module itself), bound as `bound_as` in the module namespace
// and kept in `slot` of the state.
struct Binding {
    const char* attribute;
    const char* bound_as;
    PyObject* State::*slot;
};

// The builtin `name`; when there is none, raises `missing` with "<name> not
// found".  An error of the lookup itself is kept, never cleared.
Ref builtin(PyObject* name, PyObject* missing) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    Ref found = Ref::borrow(builtins != nullptr ? PyDict_GetItemWithError(builtins, name) : nullptr);
    if (!found && !PyErr_Occurred()) {
        PyErr_Format(missing, "%U not found", name);
    }
    return found;
}

// Runs `import dotted [as name]` or `from dotted import names` as the
// interpreter does in a module body: builtins.__import__ with the module's
// globals, then one attribute per name.
bool run_import(PyObject* module, State& st, const char* dotted, std::initializer_list<Binding> names) {
    Ref import = builtin(st.str.dunder_import, PyExc_ImportError);
    if (!import) {
        return false;
    }
    const bool from = names.begin()->attribute != nullptr;
    Ref fromlist = Ref::borrow(Py_None);
    if (from) {
        fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        if (!fromlist) {
            return false;
        }
        Py_ssize_t i = 0;
        for (const Binding& b : names) {
            Ref attribute = Ref::steal(PyUnicode_FromString(b.attribute));
            if (!attribute || PyTuple_SetItem(fromlist.get(), i++, attribute.release()) < 0) {
                return false;
            }
        }
    }
    Ref name = Ref::steal(PyUnicode_FromString(dotted));
    Ref level = name ? new_int(0) : Ref{};
    if (!level) {
        return false;
    }
    PyObject* globals = PyModule_GetDict(module);  // borrowed; a module always has one
    Ref imported = call(import.get(), {name.get(), globals, globals, fromlist.get(), level.get()});
    if (!imported) {
        return false;
    }
    for (const Binding& b : names) {
        Ref value = from ? Ref::steal(PyObject_GetAttrString(imported.get(), b.attribute)) : imported;
        if (!value || PyModule_AddObjectRef(module, b.bound_as, value.get()) < 0) {
            return false;
        }
        st.*b.slot = value.release();
    }
    return true;
}

// CPython makes a class's static methods with no bound self, so they could
// not reach the module state.  Each is replaced, at the same place in the
// class dict (so the order of definition stays), by staticmethod() of the
// same function bound to the module, as module-level functions are.
bool bind_static_methods(PyObject* module, PyObject* type) {
    Ref staticmethod = builtin(module_state(module).str.staticmethod, PyExc_RuntimeError);
    Ref module_name = staticmethod ? Ref::steal(PyModule_GetNameObject(module)) : Ref{};
    if (!module_name) {
        return false;
    }
    for (PyMethodDef* def : {&to_vector_def, &finish_figure_def}) {
        Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
        Ref method = function ? call(staticmethod.get(), {function.get()}) : Ref{};
        if (!method || PyObject_SetAttrString(type, def->ml_name, method.get()) < 0) {
            return false;
        }
    }
    return true;
}

int module_exec(PyObject* module) {
    State& st = module_state(module);

#define DUOGRAPH_INTERN(id, text)                               \
    if ((st.str.id = PyUnicode_InternFromString(text)) == nullptr) { \
        return -1;                                              \
    }
    DUOGRAPH_STRINGS(DUOGRAPH_INTERN)
#undef DUOGRAPH_INTERN

    if (!run_import(module, st, "re", {{nullptr, "re", &State::re}}) ||
        !run_import(module, st, "numpy", {{nullptr, "np", &State::np}}) ||
        !run_import(module, st, "bokeh.embed", {{"components", "components", &State::components}}) ||
        !run_import(module, st, "bokeh.models",
                    {{"ColumnDataSource", "ColumnDataSource", &State::ColumnDataSource},
                     {"HoverTool", "HoverTool", &State::HoverTool},
                     {"NumeralTickFormatter", "NumeralTickFormatter", &State::NumeralTickFormatter},
                     {"Range1d", "Range1d", &State::Range1d}}) ||
        !run_import(module, st, "bokeh.palettes", {{"Dark2_5", "palette", &State::palette}}) ||
        !run_import(module, st, "bokeh.plotting", {{"figure", "figure", &State::figure}})) {
        return -1;
    }

    st.tooltip_escapes = make_tooltip_escapes().release();
    if (st.tooltip_escapes == nullptr) {
        return -1;
    }

    if (PyModule_AddFunctions(module, module_functions) < 0) {
        return -1;
    }
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &plotter_spec, nullptr));
    if (!type) {
        return -1;
    }
    // A tp_doc holding only the text signature leaves __doc__ as "": make it
    // None, as for a class without docstring.
    if (PyObject_SetAttrString(type.get(), "__doc__", Py_None) < 0 || !bind_static_methods(module, type.get())) {
        return -1;
    }
    if (PyModule_AddObjectRef(module, "BokehPlotter", type.get()) < 0 ||
        PyModule_AddObjectRef(module, "plot", type.get()) < 0) {
        return -1;
    }
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (st == nullptr) {
        return 0;
    }
    int result = 0;
    for_each_ref(*st, [&](PyObject** field) {
        if (result == 0 && *field != nullptr) {
            result = visit(*field, arg);
        }
    });
    return result;
}

int module_clear(PyObject* module) noexcept {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (st != nullptr) {
        for_each_ref(*st, [](PyObject** field) { Py_CLEAR(*field); });
    }
    return 0;
}

void module_free(void* module) noexcept { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(boundary<module_exec>)},
    {0, nullptr},
};

constexpr const char module_doc[] =
    "Responsive Bokeh plots for comparing two loudspeaker simulations.\n"
    "\n"
    "The implementation mirrors the plotting API used by sweep-bench.  Every\n"
    "request receives fresh Bokeh models, the original speaker grids are retained\n"
    "for drawing, and only the second curve's hover values are interpolated when\n"
    "the two frequency grids differ.\n";

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "app.calculations.duograph",
    .m_doc = module_doc,
    .m_size = sizeof(State),
    .m_methods = nullptr,  // added by module_exec after the imports, in order
    .m_slots = module_slots,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_duograph(void) { return PyModuleDef_Init(&module_def); }
