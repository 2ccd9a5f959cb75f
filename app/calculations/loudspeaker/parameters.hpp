// Reading a parameter set: the instance's attributes as the core's
// parameter source (Inputs<Attributes> in driver.hpp), each read when the
// core first uses it and converted to a real scalar with the host's kind of
// number, and the frequency axis f copied out of its array.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <vector>

#include "loudspeaker/binding.hpp"
#include "loudspeaker/number.hpp"

namespace loudspeaker::binding {

// The frequency axis, as the pass over it needs it.  The values are copied
// out of the array when f is first read, together with its shape, so that
// the pass uses f exactly as it was read even if code run by a later
// parameter read (a __float__ of the host's) changes, resizes or replaces
// the array in between.
struct Frequency {
    bool is_array = false;
    std::vector<double> values;  // the elements, in C order
    Ref shape;                   // the shape, for the outputs
};

// The parameter source the core reads from: the instance's attributes,
// read when a step first uses them, converted to real scalars with the
// host's kind of number.
class Attributes {
public:
    Attributes(PyObject* self, State* st, Given given)
        : self_(self), st_(st),
          names_(given == Given::BL ? st->names_BL : st->names_Qes),
          labels_(given == Given::BL ? param_names_BL : param_names_Qes) {}

    Real scalar(Param p);
    Real frequency();

    Frequency freq;

private:
    static Ref type_name(PyObject* o);
    [[noreturn]] void not_real(PyObject* o, Param p) const;

    // Copies the elements and the shape of a view of float64, so that the
    // outputs get exactly as many elements as the pass computes.
    Real take_array(const Buffer& buffer);
    // The one element of a 0-d view of float64, as a NumPy value.
    static Real take_single(const Buffer& buffer);

    static Real plain(PyObject* o);
    bool is_float64(PyObject* dtype) const;
    void require_real_dtype(PyObject* dtype) const;

    // A NumPy scalar, or the single element of an array, as a NumPy value.
    Real numpy_scalar(PyObject* o, Param p, bool from_array) const;

    Real to_real(PyObject* o, Param p) const;

    PyObject* self_;
    State* st_;
    const std::array<PyObject*, n_params>& names_;
    const std::array<const char*, n_params>& labels_;
};

}  // namespace loudspeaker::binding
