// Reading a parameter set from the instance's attributes.
#include "loudspeaker/parameters.hpp"

#include <cstring>
#include <string_view>

namespace loudspeaker::binding {
namespace {

// The elements of a view of doubles, in C order, whatever its strides.
void gather(const Py_buffer& v, int dim, const char* at, double*& out) {
    const Py_ssize_t stride = v.strides != nullptr ? v.strides[dim] : 0;
    for (Py_ssize_t i = 0; i < v.shape[dim]; ++i, at += stride) {
        if (dim + 1 < v.ndim) {
            gather(v, dim + 1, at, out);
        } else {
            std::memcpy(out++, at, sizeof(double));  // the element may be unaligned
        }
    }
}

bool is_instance(PyObject* o, PyObject* type) {
    const int r = api<PyObject_IsInstance>(o, type);
    if (r < 0) fail();
    return r == 1;
}

}  // namespace

Real Attributes::scalar(Param p) {
    Ref value = check(api<PyObject_GetAttr>(self_, names_[index_of(p)]));
    return to_real(value.get(), p);
}

Real Attributes::frequency() {
    Ref value = check(api<PyObject_GetAttr>(self_, names_[index_of(Param::f)]));
    PyObject* o = value.get();
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o)) return plain(o);
    if (is_instance(o, st_->ndarray)) {
        Ref dtype = check(api<PyObject_GetAttr>(o, st_->str_dtype));
        require_real_dtype(dtype.get());
        if (is_float64(dtype.get())) {
            // The common case, native float64 of any strides and of any
            // number of dimensions, none included, is read from this one
            // view (NumPy cannot give a buffer for every dtype, so others
            // are not asked for one).
            const Buffer view(o, PyBUF_RECORDS_RO);
            if (view.holds("d", sizeof(double))) {
                return view.ndim() > 0 ? take_array(view) : take_single(view);
            }
        }
        Ref ndim = check(api<PyObject_GetAttr>(o, st_->str_ndim));
        const long n = api<PyLong_AsLong>(ndim.get());
        if (n == -1 && PyErr_Occurred()) fail();
        if (n == 0) return numpy_scalar(o, Param::f, /*from_array=*/true);
        // Another real dtype or byte order: NumPy converts it into a new
        // array of its own, which is then viewed once like any other.
        Ref converted = check(api<PyObject_CallFunctionObjArgs>(st_->ascontiguousarray, o,
                                                           st_->float64, nullptr));
        const Buffer view(converted.get(), PyBUF_RECORDS_RO);
        if (view.ndim() == 0 || !view.holds("d", sizeof(double))) {
            api<PyErr_SetString>(PyExc_TypeError, "f could not be read as an array of float64");
            fail();
        }
        return take_array(view);
    }
    if (is_instance(o, st_->generic)) return numpy_scalar(o, Param::f, false);
    if (PyFloat_Check(o) || PyLong_Check(o)) return plain(o);
    // Anything else fails as (2 pi) * f would; what multiplies is still
    // not a frequency.
    Ref product = check(api<PyNumber_Multiply>(st_->two_pi, o));
    api<PyErr_Format>(PyExc_TypeError,
                 "f must be a real number or a NumPy array of real numbers, not %U",
                 type_name(o).get());
    fail();
}

Ref Attributes::type_name(PyObject* o) {
    return check(api<PyType_GetName>(Py_TYPE(o)));
}

[[noreturn]] void Attributes::not_real(PyObject* o, Param p) const {
    api<PyErr_Format>(PyExc_TypeError, "%s must be a real number, not %U", labels_[index_of(p)],
                 type_name(o).get());
    fail();
}

Real Attributes::take_array(const Buffer& buffer) {
    const Py_buffer& v = buffer.view();
    const Py_ssize_t n = buffer.count();
    if (n < 0) {
        api<PyErr_SetString>(PyExc_ValueError, "f's buffer does not match its shape");
        fail();
    }
    freq.values.resize(static_cast<std::size_t>(n));
    if (n > 0) {
        double* out = freq.values.data();
        if (PyBuffer_IsContiguous(&v, 'C')) {
            std::memcpy(out, v.buf, static_cast<std::size_t>(n) * sizeof(double));
        } else {
            gather(v, 0, static_cast<const char*>(v.buf), out);
        }
    }
    Ref shape = check(api<PyTuple_New>(Py_ssize_t{v.ndim}));
    for (int i = 0; i < v.ndim; ++i) {
        api<PyTuple_SetItem>(shape.get(), i, check(api<PyLong_FromSsize_t>(v.shape[i])).release());
    }
    freq.shape = std::move(shape);
    freq.is_array = true;
    return Real::numpy(1.0);  // stands for any element of the array
}

Real Attributes::take_single(const Buffer& buffer) {
    if (buffer.count() != 1) {
        api<PyErr_SetString>(PyExc_ValueError, "f's buffer does not match its shape");
        fail();
    }
    double v;
    std::memcpy(&v, buffer.data(), sizeof v);  // the element may be unaligned
    return Real::numpy(v);
}

Real Attributes::plain(PyObject* o) {
    const double v = api<PyFloat_AsDouble>(o);
    if (v == -1.0 && PyErr_Occurred()) fail();
    return Real(v, true);
}

bool Attributes::is_float64(PyObject* dtype) const {
    if (dtype == st_->float64) return true;
    const int equal = api<PyObject_RichCompareBool>(dtype, st_->float64, Py_EQ);
    if (equal < 0) fail();
    return equal == 1;
}

void Attributes::require_real_dtype(PyObject* dtype) const {
    Ref kind = check(api<PyObject_GetAttr>(dtype, st_->str_kind));
    Py_ssize_t len = 0;
    const char* k = api<PyUnicode_AsUTF8AndSize>(kind.get(), &len);
    if (k == nullptr) fail();
    if (len != 1 || std::string_view("biuf").find(k[0]) == std::string_view::npos) {
        api<PyErr_Format>(PyExc_TypeError, "f must hold real numbers, not %R", dtype);  // repr() may run Python code
        fail();
    }
}

Real Attributes::numpy_scalar(PyObject* o, Param p, bool from_array) const {
    if (from_array) {
        Ref item = check(api<PyObject_CallMethodObjArgs>(o, st_->str_item, nullptr));
        if (PyComplex_Check(item.get())) not_real(o, p);
        const double v = api<PyFloat_AsDouble>(item.get());
        if (v == -1.0 && PyErr_Occurred()) fail();
        return Real::numpy(v);
    }
    if (is_instance(o, st_->complexfloating)) not_real(o, p);
    const double v = api<PyFloat_AsDouble>(o);
    if (v == -1.0 && PyErr_Occurred()) fail();
    return Real::numpy(v);
}

Real Attributes::to_real(PyObject* o, Param p) const {
    // The common case first: a plain float or int.
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o)) return plain(o);
    if (is_instance(o, st_->ndarray)) {
        Ref size_obj = check(api<PyObject_GetAttr>(o, st_->str_size));
        const Py_ssize_t size = api<PyLong_AsSsize_t>(size_obj.get());
        if (size == -1 && PyErr_Occurred()) fail();
        if (size != 1) {
            // The rail limit compares Vd and Vrail, and an array of
            // several values has no single truth value: NumPy says so.
            if (p == Param::Vd || p == Param::Vrail) {
                if (api<PyObject_IsTrue>(o) < 0) fail();
            }
            not_real(o, p);
        }
        return numpy_scalar(o, p, /*from_array=*/true);
    }
    if (is_instance(o, st_->generic)) return numpy_scalar(o, p, false);
    if (PyComplex_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) not_real(o, p);
    return plain(o);
}

}  // namespace loudspeaker::binding
