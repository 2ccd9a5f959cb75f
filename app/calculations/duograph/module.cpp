// The `duograph` extension module: a responsive Bokeh chart comparing two
// curves, each on its own x grid.
//
// This file makes the module: it imports what the chart needs (into the
// module state, state.hpp), registers the functions `_split_label` and
// `line_figure` and the class `BokehPlotter` (also bound as `plot`,
// plotter.hpp), and clears the state with the module.  The arithmetic on
// the curves is in curves.hpp; the binding's other rooms are
//   labels.cpp        the label split (name and unit);
//   tooltip_text.cpp  the tooltip rows' text, escaped for BokehJS;
//   plotter.cpp       the plotter type and its construction;
//   validation.cpp    what a plotter accepts;
//   hover.cpp         the hover tooltip and curve 2's values under it;
//   chart.cpp         the figure, sources, lines, legend and embedding.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include "common/boundary.hpp"
#include "duograph/chart.hpp"
#include "duograph/labels.hpp"
#include "duograph/plotter.hpp"
#include "duograph/python_calls.hpp"
#include "duograph/state.hpp"
#include "duograph/tooltip_text.hpp"

namespace duograph {
namespace {

using pyboundary::as_method;
using pyboundary::with_keywords;

PyObject* module_split_label(PyObject* module, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("label"), nullptr};
    PyObject* label;
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "O:_split_label", keywords, &label)) {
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
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "OOOOO|O:line_figure", keywords, &title, &x_label, &y_label,
                                     &width, &height, &x_type)) {
        return nullptr;
    }
    return line_figure(st, title, x_label, y_label, width, height, x_type).release();
}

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
        fromlist = Ref::steal(api<PyTuple_New>(static_cast<Py_ssize_t>(names.size())));
        if (!fromlist) {
            return false;
        }
        Py_ssize_t i = 0;
        for (const Binding& b : names) {
            Ref attribute = Ref::steal(api<PyUnicode_FromString>(b.attribute));
            if (!attribute || api<PyTuple_SetItem>(fromlist.get(), i++, attribute.release()) < 0) {
                return false;
            }
        }
    }
    Ref name = Ref::steal(api<PyUnicode_FromString>(dotted));
    Ref level = name ? new_int(0) : Ref{};
    if (!level) {
        return false;
    }
    PyObject* globals = api<PyModule_GetDict>(module);  // borrowed; a module always has one
    Ref imported = call(import.get(), {name.get(), globals, globals, fromlist.get(), level.get()});
    if (!imported) {
        return false;
    }
    for (const Binding& b : names) {
        Ref value = from ? Ref::steal(api<PyObject_GetAttrString>(imported.get(), b.attribute)) : imported;
        if (!value || api<PyModule_AddObjectRef>(module, b.bound_as, value.get()) < 0) {
            return false;
        }
        st.*b.slot = value.release();
    }
    return true;
}

int module_exec(PyObject* module) {
    State& st = module_state(module);

#define DUOGRAPH_INTERN(id, text)                               \
    if ((st.str.id = api<PyUnicode_InternFromString>(text)) == nullptr) { \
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

    if (api<PyModule_AddFunctions>(module, module_functions) < 0) {
        return -1;
    }
    Ref type = make_plotter_type(module);
    if (!type) {
        return -1;
    }
    if (api<PyModule_AddObjectRef>(module, "BokehPlotter", type.get()) < 0 ||
        api<PyModule_AddObjectRef>(module, "plot", type.get()) < 0) {
        return -1;
    }
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    auto* st = static_cast<State*>(api<PyModule_GetState>(module));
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
    auto* st = static_cast<State*>(api<PyModule_GetState>(module));
    if (st != nullptr) {
        for_each_ref(*st, [](PyObject** field) { pyexit::parked_on_exit([field] { Py_CLEAR(*field); }); });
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
}  // namespace duograph

PyMODINIT_FUNC PyInit_duograph(void) { return pyexit::api<PyModuleDef_Init>(&duograph::module_def); }
