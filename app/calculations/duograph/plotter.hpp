// The class BokehPlotter (also bound as `plot`): what its methods are and
// where each lives.
//
//   plotter.cpp     the type: instances, construction (__init__), the
//                   method table and the type's creation;
//   validation.cpp  _to_vector, _resolve_x_range and _validate_inputs;
//   hover.cpp       the hover tooltip: curve 2's values on curve 1's grid
//                   and the hover tool;
//   chart.cpp       the figure, its sources, lines, legend and embedding.
//
// Every method the interpreter calls is registered through boundary<>, so no
// C++ exception ever unwinds into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/boundary.hpp"
#include "common/py_ref.hpp"
#include "duograph/state.hpp"

namespace duograph {

struct ThisModule {
    static constexpr const char* unexpected = "unexpected C++ exception in app.calculations.duograph";
};

// `function` as the interpreter may call it: same signature, no exception
// leaves it.
template <auto function>
inline constexpr auto boundary = &pyboundary::Boundary<ThisModule, function>::entry;

// The module state, from a plotter or its type (BokehPlotter or a subclass
// made in Python); TypeError and nullptr for anything else.
State* state_of(PyTypeObject* type);
State* state_of(PyObject* self);

// The type, made for `module` at load (its statics bound to the module).
pyref::Ref make_plotter_type(PyObject* module);

// The methods.  A static method's first argument is the module it is bound
// to; the others' is the instance.
PyObject* plotter_to_vector(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* plotter_resolve_x_range(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* plotter_validate_inputs(PyObject* self, PyObject*);
PyObject* plotter_interpolate_y2_for_hover(PyObject* self, PyObject*);
PyObject* plotter_make_figure(PyObject* self, PyObject*);
PyObject* plotter_make_sources(PyObject* self, PyObject*);
PyObject* plotter_make_hover_tool(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* plotter_add_speaker_lines(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* plotter_add_xmax_lines(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* plotter_finish_figure(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* plotter_build_figure(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* plotter_plotter(PyObject* self, PyObject*);
PyObject* plotter_plotter_x(PyObject* self, PyObject*);

}  // namespace duograph
