// Binding of the enclosure simulation to CPython: the module
// `app.calculations.loudspeaker` and its two parameter-set classes, LSsimBL
// and LSsimQes.
//
// The physics lives in the headers beside this file, which include no Python
// header.  This file only reads the parameters from the instance, hands them
// to the core, and turns the core's results and errors into Python objects.
// It uses CPython's limited API (3.11): arrays are read and written through
// the buffer protocol and created by calling NumPy, so the binary does not
// depend on the NumPy it was built with.
//
// Every entry point is a hard boundary: no C++ exception leaves it (run()
// turns each into a Python exception), Python errors are set only with the
// GIL held, and the pass over the frequencies, the one stretch that runs
// without the GIL, catches whatever it throws and hands it back once the GIL
// is held again.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/native_format.hpp"
#include "common/py_ref.hpp"
#include "loudspeaker/sweeps.hpp"

namespace {

using loudspeaker::Cx;
using loudspeaker::Given;
using loudspeaker::Param;
using loudspeaker::Real;
using pyref::Ref;

// ---------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------

constexpr std::array<const char*, loudspeaker::n_params> param_names_BL = {
    "Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "BL",
    "Re",   "Le",    "r",  "f", "fb",  "Dp",  "Qp",  "fp",  "Mpr"};

constexpr std::array<const char*, loudspeaker::n_params> param_names_Qes = {
    "Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "Qes",
    "Re",   "Le",    "r",  "f", "fb",  "Dp",  "Qp",  "fp",  "Mpr"};

constexpr std::size_t index_of(Param p) { return static_cast<std::size_t>(p); }

struct State {
    PyObject* numpy;              // the numpy module
    PyObject* ndarray;            // numpy.ndarray
    PyObject* generic;            // numpy.generic, the base of NumPy scalars
    PyObject* complexfloating;    // numpy.complexfloating
    PyObject* empty;              // numpy.empty
    PyObject* ascontiguousarray;  // numpy.ascontiguousarray
    PyObject* float64;            // numpy.float64 dtype
    PyObject* complex128;         // numpy.complex128 dtype
    PyObject* two_pi;             // the float 2 pi, for f's own TypeError
    PyObject* str_shape;
    PyObject* str_ndim;
    PyObject* str_size;
    PyObject* str_dtype;
    PyObject* str_kind;
    PyObject* str_item;
    std::array<PyObject*, loudspeaker::n_params> names_BL;   // interned parameter names
    std::array<PyObject*, loudspeaker::n_params> names_Qes;
    PyObject* LSsimBL;
    PyObject* LSsimQes;

    template <class Visit>
    void each(Visit&& visit) {
        for (PyObject** p : {&numpy, &ndarray, &generic, &complexfloating, &empty,
                             &ascontiguousarray, &float64, &complex128, &two_pi, &str_shape,
                             &str_ndim, &str_size, &str_dtype, &str_kind, &str_item, &LSsimBL,
                             &LSsimQes}) {
            visit(*p);
        }
        for (PyObject*& p : names_BL) visit(p);
        for (PyObject*& p : names_Qes) visit(p);
    }
};

extern PyModuleDef module_def;  // defined at the end; state_of() compares with it

// The module state, found from an instance of one of the classes or of a
// subclass of them.
State* state_of(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    while (type != nullptr) {
        PyObject* module = PyType_GetModule(type);
        if (module != nullptr) {
            if (PyModule_GetDef(module) == &module_def) {
                return static_cast<State*>(PyModule_GetState(module));
            }
        } else {
            PyErr_Clear();  // a subclass made in Python has no module
        }
        type = static_cast<PyTypeObject*>(PyType_GetSlot(type, Py_tp_base));
    }
    PyErr_SetString(PyExc_TypeError, "not a loudspeaker parameter set");
    return nullptr;
}

// ---------------------------------------------------------------------------
// Errors: a Python exception is already set when PythonError is thrown.
// ---------------------------------------------------------------------------

struct PythonError {};

[[noreturn]] void fail() { throw PythonError{}; }

Ref check(PyObject* o) {
    if (o == nullptr) fail();
    return Ref::steal(o);
}

// A buffer view released when it goes out of scope.  Each array is viewed
// once, and everything read from it (format, shape, strides, elements) comes
// from that one view: an object may hand out a different buffer on every
// request (an ndarray subclass with __buffer__, say).
class Buffer {
public:
    Buffer(PyObject* obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) fail();
        held_ = true;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    const Py_buffer& view() const { return view_; }
    void* data() const { return view_.buf; }
    Py_ssize_t ndim() const { return view_.ndim; }

    // Whether the elements are `code` ("d" for float64, "Zd" for complex128)
    // in this machine's byte order, `size` bytes each.
    bool holds(std::string_view code, Py_ssize_t size) const {
        return view_.itemsize == size && view_.format != nullptr &&
               buffer_format::is_native(view_.format, code);
    }

    // The number of elements, from the shape; -1 where the shape and the
    // byte length disagree.
    Py_ssize_t count() const {
        Py_ssize_t n = 1;
        for (int i = 0; i < view_.ndim; ++i) {
            if (view_.shape == nullptr || view_.shape[i] < 0) return -1;
            if (view_.shape[i] != 0 && n > PY_SSIZE_T_MAX / view_.shape[i]) return -1;
            n *= view_.shape[i];
        }
        if (view_.itemsize <= 0 || n > PY_SSIZE_T_MAX / view_.itemsize) return -1;
        return n * view_.itemsize == view_.len ? n : -1;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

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

// ---------------------------------------------------------------------------
// Reading the parameters
// ---------------------------------------------------------------------------

bool is_instance(PyObject* o, PyObject* type) {
    const int r = PyObject_IsInstance(o, type);
    if (r < 0) fail();
    return r == 1;
}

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

    Real scalar(Param p) {
        Ref value = check(PyObject_GetAttr(self_, names_[index_of(p)]));
        return to_real(value.get(), p);
    }

    Real frequency() {
        Ref value = check(PyObject_GetAttr(self_, names_[index_of(Param::f)]));
        PyObject* o = value.get();
        if (PyFloat_CheckExact(o) || PyLong_CheckExact(o)) return plain(o);
        if (is_instance(o, st_->ndarray)) {
            Ref dtype = check(PyObject_GetAttr(o, st_->str_dtype));
            require_real_dtype(dtype.get());
            if (is_float64(dtype.get())) {
                // The common case, native float64 of any strides, is read
                // from this one view (NumPy cannot give a buffer for every
                // dtype, so others are not asked for one).
                const Buffer view(o, PyBUF_RECORDS_RO);
                if (view.ndim() > 0 && view.holds("d", sizeof(double))) return take_array(view);
            }
            Ref ndim = check(PyObject_GetAttr(o, st_->str_ndim));
            const long n = PyLong_AsLong(ndim.get());
            if (n == -1 && PyErr_Occurred()) fail();
            if (n == 0) return numpy_scalar(o, Param::f, /*from_array=*/true);
            // Another real dtype or byte order: NumPy converts it into a new
            // array of its own, which is then viewed once like any other.
            Ref converted = check(PyObject_CallFunctionObjArgs(st_->ascontiguousarray, o,
                                                               st_->float64, nullptr));
            const Buffer view(converted.get(), PyBUF_RECORDS_RO);
            if (view.ndim() == 0 || !view.holds("d", sizeof(double))) {
                PyErr_SetString(PyExc_TypeError, "f could not be read as an array of float64");
                fail();
            }
            return take_array(view);
        }
        if (is_instance(o, st_->generic)) return numpy_scalar(o, Param::f, false);
        if (PyFloat_Check(o) || PyLong_Check(o)) return plain(o);
        // Anything else fails as (2 pi) * f would; what multiplies is still
        // not a frequency.
        Ref product = check(PyNumber_Multiply(st_->two_pi, o));
        PyErr_Format(PyExc_TypeError,
                     "f must be a real number or a NumPy array of real numbers, not %U",
                     type_name(o).get());
        fail();
    }

    Frequency freq;

private:
    static Ref type_name(PyObject* o) {
        return check(PyType_GetName(Py_TYPE(o)));
    }

    [[noreturn]] void not_real(PyObject* o, Param p) const {
        PyErr_Format(PyExc_TypeError, "%s must be a real number, not %U", labels_[index_of(p)],
                     type_name(o).get());
        fail();
    }

    // Copies the elements and the shape of a view of float64, so that the
    // outputs get exactly as many elements as the pass computes.
    Real take_array(const Buffer& buffer) {
        const Py_buffer& v = buffer.view();
        const Py_ssize_t n = buffer.count();
        if (n < 0) {
            PyErr_SetString(PyExc_ValueError, "f's buffer does not match its shape");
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
        Ref shape = check(PyTuple_New(v.ndim));
        for (int i = 0; i < v.ndim; ++i) {
            PyTuple_SetItem(shape.get(), i, check(PyLong_FromSsize_t(v.shape[i])).release());
        }
        freq.shape = std::move(shape);
        freq.is_array = true;
        return Real::numpy(1.0);  // stands for any element of the array
    }

    static Real plain(PyObject* o) {
        const double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) fail();
        return Real(v, true);
    }

    bool is_float64(PyObject* dtype) const {
        if (dtype == st_->float64) return true;
        const int equal = PyObject_RichCompareBool(dtype, st_->float64, Py_EQ);
        if (equal < 0) fail();
        return equal == 1;
    }

    void require_real_dtype(PyObject* dtype) const {
        Ref kind = check(PyObject_GetAttr(dtype, st_->str_kind));
        Py_ssize_t len = 0;
        const char* k = PyUnicode_AsUTF8AndSize(kind.get(), &len);
        if (k == nullptr) fail();
        if (len != 1 || std::string_view("biuf").find(k[0]) == std::string_view::npos) {
            PyErr_Format(PyExc_TypeError, "f must hold real numbers, not %R", dtype);
            fail();
        }
    }

    // A NumPy scalar, or the single element of an array, as a NumPy value.
    Real numpy_scalar(PyObject* o, Param p, bool from_array) const {
        if (from_array) {
            Ref item = check(PyObject_CallMethodObjArgs(o, st_->str_item, nullptr));
            if (PyComplex_Check(item.get())) not_real(o, p);
            const double v = PyFloat_AsDouble(item.get());
            if (v == -1.0 && PyErr_Occurred()) fail();
            return Real::numpy(v);
        }
        if (is_instance(o, st_->complexfloating)) not_real(o, p);
        const double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) fail();
        return Real::numpy(v);
    }

    Real to_real(PyObject* o, Param p) const {
        // The common case first: a plain float or int.
        if (PyFloat_CheckExact(o) || PyLong_CheckExact(o)) return plain(o);
        if (is_instance(o, st_->ndarray)) {
            Ref size_obj = check(PyObject_GetAttr(o, st_->str_size));
            const Py_ssize_t size = PyLong_AsSsize_t(size_obj.get());
            if (size == -1 && PyErr_Occurred()) fail();
            if (size != 1) {
                // The rail limit compares Vd and Vrail, and an array of
                // several values has no single truth value: NumPy says so.
                if (p == Param::Vd || p == Param::Vrail) {
                    if (PyObject_IsTrue(o) < 0) fail();
                }
                not_real(o, p);
            }
            return numpy_scalar(o, p, /*from_array=*/true);
        }
        if (is_instance(o, st_->generic)) return numpy_scalar(o, p, false);
        if (PyComplex_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) not_real(o, p);
        return plain(o);
    }

    PyObject* self_;
    State* st_;
    const std::array<PyObject*, loudspeaker::n_params>& names_;
    const std::array<const char*, loudspeaker::n_params>& labels_;
};

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

Ref new_float(Real x) { return check(PyFloat_FromDouble(x.v)); }
Ref new_complex(loudspeaker::Complex z) { return check(PyComplex_FromDoubles(z.v.re, z.v.im)); }

// The per-frequency outputs: new NumPy arrays of f's shape (float64 for the
// level, complex128 for the rest), filled by the core with the GIL released.
struct CurveArrays {
    Ref FR, p, Ud, Xd, X2, Z;
};

// Runs `work` with the GIL released.  Whatever it throws is caught before
// the GIL is taken back and thrown again after, as the same kind of error
// that raise_current() tells apart, where run() can turn it into a Python
// exception.  The error is kept as a copy rather than a std::exception_ptr:
// copying one of those calls functions that libstdc++ exports only from
// GCC 11 on (CXXABI_1.3.13), which would keep the wheel from loading on the
// older libstdc++ of a manylinux_2_28 host.
template <class Work>
void without_gil(Work&& work) {
    enum class Failure { none, zero_division, overflow, memory, other, unknown };
    Failure failure = Failure::none;
    std::optional<loudspeaker::ZeroDivision> zero_division;
    std::optional<loudspeaker::Overflow> overflow;
    std::optional<std::runtime_error> other;  // copying one does not allocate
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (const loudspeaker::ZeroDivision& e) {
        zero_division = e;
        failure = Failure::zero_division;
    } catch (const loudspeaker::Overflow& e) {
        overflow = e;
        failure = Failure::overflow;
    } catch (const std::bad_alloc&) {
        failure = Failure::memory;
    } catch (const std::runtime_error& e) {
        other = e;
        failure = Failure::other;
    } catch (...) {
        failure = Failure::unknown;
    }
    Py_END_ALLOW_THREADS
    switch (failure) {
        case Failure::none: return;
        case Failure::zero_division: throw *zero_division;
        case Failure::overflow: throw *overflow;
        case Failure::memory: throw std::bad_alloc();
        case Failure::other: throw *other;
        case Failure::unknown: break;
    }
    throw std::logic_error("loudspeaker: unexpected internal error in the pass over the frequencies");
}

// A writable view of a new output array, checked to hold exactly n elements
// of the given type before anything is written to it.
class Output : public Buffer {
public:
    Output(PyObject* array, std::string_view code, Py_ssize_t size, std::size_t n)
        : Buffer(array, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) {
        if (!holds(code, size) || count() < 0 || static_cast<std::size_t>(count()) != n) {
            PyErr_SetString(PyExc_SystemError, "numpy.empty gave an array of another size or type");
            fail();
        }
    }
};

template <class Result>
CurveArrays sweep_arrays(State* st, const Frequency& freq, const Result& result, bool second) {
    CurveArrays out;
    const std::size_t n = freq.values.size();
    const double* fp = freq.values.data();
    const Ref real_args = check(PyTuple_Pack(2, freq.shape.get(), st->float64));
    const Ref complex_args = check(PyTuple_Pack(2, freq.shape.get(), st->complex128));
    auto make = [&](const Ref& args) { return check(PyObject_Call(st->empty, args.get(), nullptr)); };
    out.FR = make(real_args);
    out.p = make(complex_args);
    out.Ud = make(complex_args);
    out.Xd = make(complex_args);
    if (second) out.X2 = make(complex_args);
    out.Z = make(complex_args);

    const auto cx = static_cast<Py_ssize_t>(sizeof(Cx));
    const Output FR(out.FR.get(), "d", sizeof(double), n), p(out.p.get(), "Zd", cx, n),
        Ud(out.Ud.get(), "Zd", cx, n), Xd(out.Xd.get(), "Zd", cx, n), Z(out.Z.get(), "Zd", cx, n);
    std::optional<Output> X2;
    if (second) X2.emplace(out.X2.get(), "Zd", cx, n);

    loudspeaker::CurveBuffers dst;
    dst.FR = static_cast<double*>(FR.data());
    dst.p = static_cast<Cx*>(p.data());
    dst.Ud = static_cast<Cx*>(Ud.data());
    dst.Xd = static_cast<Cx*>(Xd.data());
    dst.X2 = second ? static_cast<Cx*>(X2->data()) : nullptr;
    dst.Z = static_cast<Cx*>(Z.data());

    without_gil([&] { loudspeaker::sweep(result, fp, n, dst); });
    return out;
}

// The curves of a result: arrays for an array f, scalars for a scalar f.
template <class Result>
CurveArrays curves(State* st, const Frequency& freq, const Result& r, bool second) {
    if (freq.is_array) return sweep_arrays(st, freq, r, second);
    CurveArrays out;
    out.FR = new_float(r.point.FR);
    out.p = new_complex(r.point.p);
    out.Ud = new_complex(r.point.Ud);
    out.Xd = new_complex(r.point.Xd);
    if (second) out.X2 = new_complex(r.point.X2);
    out.Z = new_complex(r.point.Z);
    return out;
}

Ref make_tuple(std::initializer_list<Ref> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& item : items) {
        PyTuple_SetItem(t.get(), i++, Ref(item).release());  // steals the new reference
    }
    return t;
}

// Items 8 to 18, the same in every alignment.
template <class Result>
std::array<Ref, 11> shared_figures(const Result& r) {
    const loudspeaker::Figures& g = r.figures;
    return {new_float(g.Vmax), new_float(g.Pe_max), new_float(g.eta), new_float(r.derived),
            new_float(r.Qts),  new_float(g.BLre),   new_float(g.EPB), new_float(g.SEN),
            new_float(r.Mms),  new_float(r.Rms),    new_float(r.Sd)};
}

// ---------------------------------------------------------------------------
// The alignments
// ---------------------------------------------------------------------------

// Sets a Python exception for a C++ one, unless a Python exception is
// already pending: that one is the first failure and is kept.
void raise(PyObject* type, const char* message) {
    if (!PyErr_Occurred()) PyErr_SetString(type, message);
}

// Turns the C++ exception being handled into the host's: the core's
// arithmetic errors into the ones plain Python raises, a failed allocation
// into MemoryError, anything else into a RuntimeError.  Called only from a
// catch block of an entry point.
void raise_current() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        raise(PyExc_SystemError, "loudspeaker: an error was reported without an exception");
    } catch (const loudspeaker::ZeroDivision& e) {
        raise(PyExc_ZeroDivisionError, e.what());
    } catch (const loudspeaker::Overflow& e) {
        raise(PyExc_OverflowError, e.what());
    } catch (const std::bad_alloc&) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise(PyExc_RuntimeError, e.what());
    } catch (...) {
        raise(PyExc_RuntimeError, "loudspeaker: unexpected internal error");
    }
}

// Runs an alignment's body for a parameter set; no exception leaves it.
template <class Body>
PyObject* run(PyObject* self, Body&& body) noexcept {
    try {
        State* st = state_of(self);
        if (st == nullptr) return nullptr;
        return body(st).release();
    } catch (...) {
        raise_current();
    }
    return nullptr;
}

template <Given given>
PyObject* closed_back(PyObject* self, PyObject*) {
    return run(self, [self](State* st) {
        Attributes attrs(self, st, given);
        loudspeaker::Inputs<Attributes> in(attrs);
        const loudspeaker::ClosedBox r = loudspeaker::closed_box(in, given);
        CurveArrays c = curves(st, attrs.freq, r, false);
        const auto s = shared_figures(r);
        return make_tuple({c.FR, c.p, c.Ud, c.Xd, c.Z, new_float(r.Vas), new_float(r.fs),
                           new_float(r.fc), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7],
                           s[8], s[9], s[10]});
    });
}

template <Given given>
PyObject* bass_reflex(PyObject* self, PyObject*) {
    return run(self, [self](State* st) {
        Attributes attrs(self, st, given);
        loudspeaker::Inputs<Attributes> in(attrs);
        const loudspeaker::BassReflex r = loudspeaker::bass_reflex(in, given);
        CurveArrays c = curves(st, attrs.freq, r, true);
        const auto s = shared_figures(r);
        return make_tuple({c.FR, c.p, c.Ud, c.Xd, c.X2, c.Z, new_float(r.Vas), new_float(r.fs),
                           s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10],
                           new_float(r.Lp)});
    });
}

template <Given given>
PyObject* passive_radiator(PyObject* self, PyObject*) {
    return run(self, [self](State* st) {
        Attributes attrs(self, st, given);
        loudspeaker::Inputs<Attributes> in(attrs);
        const loudspeaker::PassiveRadiator r = loudspeaker::passive_radiator(in, given);
        CurveArrays c = curves(st, attrs.freq, r, true);
        const auto s = shared_figures(r);
        return make_tuple({c.FR, c.p, c.Ud, c.Xd, c.X2, c.Z, new_float(r.Vas), new_float(r.fs),
                           s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10],
                           new_float(r.Cpr)});
    });
}

// ---------------------------------------------------------------------------
// The parameter-set classes
// ---------------------------------------------------------------------------

// An instance is an object with a __dict__ that holds the 18 attributes.
struct ParameterSet {
    PyObject_HEAD
    PyObject* dict;
};

// The keyword list of __init__, null-terminated, as PyArg_ParseTupleAndKeywords
// takes it (which never writes through it).
constexpr std::array<char*, loudspeaker::n_params + 1> keyword_list(
    const std::array<const char*, loudspeaker::n_params>& labels) {
    std::array<char*, loudspeaker::n_params + 1> list{};
    for (std::size_t i = 0; i < labels.size(); ++i) list[i] = const_cast<char*>(labels[i]);
    return list;
}

template <Given given>
int init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    State* st = state_of(self);
    if (st == nullptr) return -1;
    constexpr auto& labels = given == Given::BL ? param_names_BL : param_names_Qes;
    auto keywords = keyword_list(labels);  // on the stack: nothing shared between calls
    std::array<PyObject*, loudspeaker::n_params> v{};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOOOOOOOOOOOOOOO:__init__", keywords.data(), &v[0],
                                     &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                                     &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15],
                                     &v[16], &v[17])) {
        return -1;
    }
    const auto& names = given == Given::BL ? st->names_BL : st->names_Qes;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (PyObject_SetAttr(self, names[i], v[i]) < 0) return -1;
    }
    return 0;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<ParameterSet*>(self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<ParameterSet*>(self)->dict);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(self);
    Py_DECREF(type);
}

PyMemberDef members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(ParameterSet, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __dict__, as on any instance of a Python class (vars(), dir()).
PyGetSetDef getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <Given given>
PyMethodDef methods[] = {
    {"closed_back", closed_back<given>, METH_NOARGS, "closed_back($self, /)\n--\n\n"},
    {"bass_reflex", bass_reflex<given>, METH_NOARGS, "bass_reflex($self, /)\n--\n\n"},
    {"passive_radiator", passive_radiator<given>, METH_NOARGS,
     "passive_radiator($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The class's internal doc carries only its text signature, for inspect.
#define LS_SIGNATURE(NAME, NINTH)                                                          \
    NAME "(Xmax, Vrail, Vd, D, Mmd, Cms, Qms, Vab, " NINTH ", Re, Le, r, f, fb, Dp, Qp, fp, " \
         "Mpr)\n--\n\n"

template <Given given>
PyType_Slot slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(init<given>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods<given>},
    {Py_tp_doc, const_cast<char*>(given == Given::BL ? LS_SIGNATURE("LSsimBL", "BL")
                                                     : LS_SIGNATURE("LSsimQes", "Qes"))},
    {0, nullptr},
};

template <Given given>
PyType_Spec spec = {
    .name = given == Given::BL ? "app.calculations.loudspeaker.LSsimBL"
                               : "app.calculations.loudspeaker.LSsimQes",
    .basicsize = static_cast<int>(sizeof(ParameterSet)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = slots<given>,
};

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

template <Given given>
PyObject* make_class(PyObject* module) {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec<given>, nullptr));
    if (!type) return nullptr;
    // The internal doc is only a signature: the class has no docstring.
    if (PyObject_SetAttrString(type.get(), "__doc__", Py_None) < 0) return nullptr;
    return type.release();
}

int exec_module(PyObject* module) noexcept {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    try {
        st->numpy = check(PyImport_ImportModule("numpy")).release();
        auto attr = [&](const char* name) {
            return check(PyObject_GetAttrString(st->numpy, name)).release();
        };
        st->ndarray = attr("ndarray");
        st->generic = attr("generic");
        st->complexfloating = attr("complexfloating");
        st->empty = attr("empty");
        st->ascontiguousarray = attr("ascontiguousarray");
        Ref dtype = check(PyObject_GetAttrString(st->numpy, "dtype"));
        st->float64 = check(PyObject_CallFunction(dtype.get(), "s", "float64")).release();
        st->complex128 = check(PyObject_CallFunction(dtype.get(), "s", "complex128")).release();
        st->two_pi = check(PyFloat_FromDouble(2.0 * loudspeaker::pi)).release();
        auto intern = [](const char* s) { return check(PyUnicode_InternFromString(s)).release(); };
        st->str_shape = intern("shape");
        st->str_ndim = intern("ndim");
        st->str_size = intern("size");
        st->str_dtype = intern("dtype");
        st->str_kind = intern("kind");
        st->str_item = intern("item");
        for (std::size_t i = 0; i < param_names_BL.size(); ++i) {
            st->names_BL[i] = intern(param_names_BL[i]);
            st->names_Qes[i] = intern(param_names_Qes[i]);
        }
        st->LSsimBL = check(make_class<Given::BL>(module)).release();
        st->LSsimQes = check(make_class<Given::Qes>(module)).release();
    } catch (...) {
        raise_current();
        return -1;
    }
    if (PyModule_AddObjectRef(module, "np", st->numpy) < 0) return -1;
    if (PyModule_AddObjectRef(module, "LSsimBL", st->LSsimBL) < 0) return -1;
    if (PyModule_AddObjectRef(module, "LSsimQes", st->LSsimQes) < 0) return -1;
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (st == nullptr) return 0;
    int err = 0;
    st->each([&](PyObject*& p) {
        if (err == 0 && p != nullptr) err = visit(p, arg);
    });
    return err;
}

int module_clear(PyObject* module) {
    auto* st = static_cast<State*>(PyModule_GetState(module));
    if (st != nullptr) st->each([](PyObject*& p) { Py_CLEAR(p); });
    return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "app.calculations.loudspeaker",
    .m_doc = nullptr,
    .m_size = sizeof(State),
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_loudspeaker(void) { return PyModuleDef_Init(&module_def); }
