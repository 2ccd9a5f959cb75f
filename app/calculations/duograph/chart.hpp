// The chart: the figure canvas shared with other charts of the host.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/py_ref.hpp"
#include "duograph/state.hpp"

namespace duograph {

// `line_figure(...)`: a Bokeh figure with the standard tools, faint grid
// lines and, on a logarithmic x-axis, plain numbers as tick labels.
pyref::Ref line_figure(State& st, PyObject* title, PyObject* x_label, PyObject* y_label, PyObject* width,
                       PyObject* height, PyObject* x_type);

}  // namespace duograph
