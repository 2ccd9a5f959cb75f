// The type BokehPlotter: its instances, their construction and the type's
// creation, with the table of its methods (which live in validation.cpp,
// hover.cpp and chart.cpp).
#include "duograph/plotter.hpp"

#include <structmember.h>  // T_PYSSIZET, READONLY: the __dictoffset__ member

#include <cstddef>

#include "duograph/python_calls.hpp"

namespace duograph {
namespace {

using pyboundary::as_method;
using pyboundary::with_keywords;

// Instances keep every attribute in their __dict__, as instances of a plain
// Python class do.
struct PlotterObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakreflist;
};

PlotterObject* as_plotter(PyObject* self) { return reinterpret_cast<PlotterObject*>(self); }

// The garbage collector's and the deallocator's slots only visit and drop
// references: nothing in them throws, and they could not report an error,
// so they are noexcept rather than registered through boundary.  The same
// holds for the module's traverse, clear and free (module.cpp).  Dropping
// the instance dict may run a finaliser of something a host stored in it,
// and the thread may be ended there at interpreter exit: it is parked
// inside this noexcept frame, which a forced unwind must not leave
// (std::terminate).
int plotter_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_plotter(self)->dict);
    return 0;
}

int plotter_clear(PyObject* self) noexcept {
    pyexit::parked_on_exit([self] { Py_CLEAR(as_plotter(self)->dict); });
    return 0;
}

void plotter_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_plotter(self)->weakreflist != nullptr) {
        api<PyObject_ClearWeakRefs>(self);
    }
    plotter_clear(self);
    auto* free_memory = reinterpret_cast<freefunc>(api<PyType_GetSlot>(type, Py_tp_free));
    free_memory(self);
    pyexit::parked_on_exit([type] { Py_DECREF(type); });
}

// Text (str) of the argument `value`; None stays None when `keep_none`.
Ref as_text(PyObject* value, bool keep_none = false) {
    if (keep_none && value == Py_None) {
        return Ref::borrow(Py_None);
    }
    return Ref::steal(api<PyObject_Str>(value));
}

// None stays None; anything else becomes float(value).
Ref as_optional_float(PyObject* value) {
    if (value == Py_None) {
        return Ref::borrow(Py_None);
    }
    return Ref::steal(api<PyNumber_Float>(value));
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
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "OOOOOOO|OOOOOOOOOOOO:BokehPlotter", keywords, &x1, &y1, &x2, &y2,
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
        return value && api<PyObject_SetAttr>(self, name, value.get()) == 0;
    };

    for (const auto& [name, value] : {Keyword{s.x1, x1}, Keyword{s.y1, y1}, Keyword{s.x2, x2}, Keyword{s.y2, y2}}) {
        if (!set(name, call_method(self, s.to_vector, {value, name}))) {
            return -1;
        }
    }
    if (!set(s.title, as_text(title)) || !set(s.x_label, as_text(x_label)) || !set(s.y_label, as_text(y_label))) {
        return -1;
    }
    if (!set(s.width, Ref::steal(api<PyNumber_Long>(width))) || !set(s.height, Ref::steal(api<PyNumber_Long>(height)))) {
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

// CPython makes a class's static methods with no bound self, so they could
// not reach the module state.  Each is replaced, at the same place in the
// class dict (so the order of definition stays), by staticmethod() of the
// same function bound to the module, as module-level functions are.
bool bind_static_methods(PyObject* module, PyObject* type) {
    Ref staticmethod = builtin(module_state(module).str.staticmethod, PyExc_RuntimeError);
    Ref module_name = staticmethod ? Ref::steal(api<PyModule_GetNameObject>(module)) : Ref{};
    if (!module_name) {
        return false;
    }
    for (PyMethodDef* def : {&to_vector_def, &finish_figure_def}) {
        Ref function = Ref::steal(api<PyCFunction_NewEx>(def, module, module_name.get()));
        Ref method = function ? call(staticmethod.get(), {function.get()}) : Ref{};
        if (!method || api<PyObject_SetAttrString>(type, def->ml_name, method.get()) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The module state, from the type of an instance: BokehPlotter itself or a
// subclass made in Python, whose chain of bases leads to BokehPlotter (the
// one type of the chain with this module's deallocator).
State* state_of(PyTypeObject* type) {
    for (PyTypeObject* t = type; t != nullptr; t = static_cast<PyTypeObject*>(api<PyType_GetSlot>(t, Py_tp_base))) {
        if (api<PyType_GetSlot>(t, Py_tp_dealloc) == reinterpret_cast<void*>(&plotter_dealloc)) {
            return static_cast<State*>(api<PyType_GetModuleState>(t));
        }
    }
    api<PyErr_SetString>(PyExc_TypeError, "not a BokehPlotter");
    return nullptr;
}

State* state_of(PyObject* self) { return state_of(Py_TYPE(self)); }

// The type for `module`.  A tp_doc holding only the text signature leaves
// __doc__ as "": it is made None, as for a class without docstring.
Ref make_plotter_type(PyObject* module) {
    Ref type = Ref::steal(api<PyType_FromModuleAndSpec>(module, &plotter_spec, nullptr));
    if (!type) {
        return {};
    }
    if (api<PyObject_SetAttrString>(type.get(), "__doc__", Py_None) < 0 || !bind_static_methods(module, type.get())) {
        return {};
    }
    return type;
}

}  // namespace duograph
