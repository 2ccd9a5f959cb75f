// The text of the hover tooltip's rows: a fixed Bokeh field, then a unit
// that shows exactly as typed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/py_ref.hpp"
#include "duograph/state.hpp"

namespace duograph {

// The str.translate table that row_template() escapes text with, made once
// at load and kept in the state.
pyref::Ref make_tooltip_escapes();

// One tooltip row's value template: the fixed `prefix` (a Bokeh field with
// its format), then str(unit) as text that shows as typed, without trailing
// white space.
pyref::Ref row_template(State& st, PyObject* prefix, PyObject* unit);

}  // namespace duograph
