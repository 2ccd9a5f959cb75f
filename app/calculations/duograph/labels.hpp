// Axis labels: a label's name and unit ("Frequency [Hz]").
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/py_ref.hpp"
#include "duograph/state.hpp"

namespace duograph {

// `_split_label(label)`: ("Frequency", "Hz") from "Frequency [Hz]"; a label
// without a unit is all name, and a false label gives ("", "").
pyref::Ref split_label(State& st, PyObject* label);

}  // namespace duograph
