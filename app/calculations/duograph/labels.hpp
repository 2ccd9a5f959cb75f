// Axis labels and the text of the hover tooltip: a label's name and unit
// ("Frequency [Hz]"), and caller-supplied text made safe for a tooltip row.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/py_ref.hpp"
#include "duograph/state.hpp"

namespace duograph {

// `_split_label(label)`: ("Frequency", "Hz") from "Frequency [Hz]"; a label
// without a unit is all name, and a false label gives ("", "").
pyref::Ref split_label(State& st, PyObject* label);

// The str.translate table that row_template() escapes text with, made once
// at load and kept in the state.
pyref::Ref make_tooltip_escapes();

// One tooltip row's value template: the fixed `prefix` (a Bokeh field with
// its format), then str(unit) as text that shows as typed, without trailing
// white space.
pyref::Ref row_template(State& st, PyObject* prefix, PyObject* unit);

}  // namespace duograph
