// Binding of the enclosure simulation to CPython: the module
// `app.calculations.loudspeaker` and its two parameter-set classes, LSsimBL
// and LSsimQes.
//
// The physics lives in the headers beside this file, which include no Python
// header.  This file hands the parameters (read by parameters.cpp) to the
// core, turns the core's results and errors into Python objects, and makes
// the module and its classes.  It uses CPython's limited API (3.11): arrays
// are read and written through the buffer protocol and created by calling
// NumPy, so the binary does not depend on the NumPy it was built with.
//
// Every entry point is a hard boundary: no C++ exception leaves it (run()
// turns each into a Python exception), Python errors are set only with the
// GIL held, and the pass over the frequencies, the one stretch that runs
// without the GIL, catches whatever it throws and hands it back once the GIL
// is held again.  A thread that the interpreter ends at exit in the middle
// of a call is parked where it would take the GIL back (api<> and
// without_gil, common/thread_exit.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/boundary.hpp"
#include "common/thread_exit.hpp"
#include "loudspeaker/binding.hpp"
#include "loudspeaker/parameters.hpp"
#include "loudspeaker/sweeps.hpp"

namespace loudspeaker::binding {
namespace {

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

Ref new_float(Real x) { return check(api<PyFloat_FromDouble>(x.v)); }
Ref new_complex(loudspeaker::Complex z) { return check(api<PyComplex_FromDoubles>(z.v.re, z.v.im)); }

// The per-frequency outputs: new NumPy arrays of f's shape (float64 for the
// level, complex128 for the rest), filled by the core with the GIL released.
struct CurveArrays {
    Ref FR, p, Ud, Xd, X2, Z;
};

// Runs `work` with the GIL released.  Whatever it throws is caught before
// the GIL is taken back and thrown again after, as the same kind of error
// that raise_current() tells apart, where run() can turn it into a Python
// exception; any other std::exception comes back as a runtime_error with its
// own message.  The error is kept as a copy rather than a
// std::exception_ptr: copying one of those calls functions that libstdc++
// exports only from GCC 11 on (CXXABI_1.3.13), which would keep the wheel
// from loading on the older libstdc++ of a manylinux_2_28 host.  A thread
// ended during the pass or while taking the GIL back is parked
// (common/thread_exit.hpp).
template <class Work>
void without_gil(Work&& work) {
    enum class Failure { none, zero_division, overflow, memory, other, unknown };
    Failure failure = Failure::none;
    std::optional<loudspeaker::ZeroDivision> zero_division;
    std::optional<loudspeaker::Overflow> overflow;
    std::optional<std::runtime_error> other;
    pyexit::without_gil([&] {
        try {
            work();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const loudspeaker::ZeroDivision& e) {
            zero_division = e;
            failure = Failure::zero_division;
        } catch (const loudspeaker::Overflow& e) {
            overflow = e;
            failure = Failure::overflow;
        } catch (const std::bad_alloc&) {
            failure = Failure::memory;
        } catch (const std::exception& e) {
            try {
                other.emplace(e.what());
                failure = Failure::other;
            } catch (const std::bad_alloc&) {  // no room for the message
                failure = Failure::memory;
            }
        } catch (...) {
            failure = Failure::unknown;
        }
    });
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
            api<PyErr_SetString>(PyExc_SystemError, "numpy.empty gave an array of another size or type");
            fail();
        }
    }
};

template <class Result>
CurveArrays sweep_arrays(State* st, const Frequency& freq, const Result& result, bool second) {
    CurveArrays out;
    const std::size_t n = freq.values.size();
    const double* fp = freq.values.data();
    const Ref real_args = check(api<PyTuple_Pack>(Py_ssize_t{2}, freq.shape.get(), st->float64));
    const Ref complex_args = check(api<PyTuple_Pack>(Py_ssize_t{2}, freq.shape.get(), st->complex128));
    auto make = [&](const Ref& args) { return check(api<PyObject_Call>(st->empty, args.get(), nullptr)); };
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
    Ref t = check(api<PyTuple_New>(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& item : items) {
        api<PyTuple_SetItem>(t.get(), i++, Ref(item).release());  // steals the new reference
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
    if (!PyErr_Occurred()) api<PyErr_SetString>(type, message);
}

// Turns the C++ exception being handled into the host's: the core's
// arithmetic errors into the ones plain Python raises, a failed allocation
// into MemoryError, anything else into a RuntimeError; a forced unwind
// passes.  Called only from a catch block of an entry point.
void raise_current() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const PythonError&) {
        raise(PyExc_SystemError, "loudspeaker: an error was reported without an exception");
    } catch (const ZeroDivision& e) {
        raise(PyExc_ZeroDivisionError, e.what());
    } catch (const Overflow& e) {
        raise(PyExc_OverflowError, e.what());
    } catch (...) {
        pyboundary::raise_current_exception("loudspeaker: unexpected internal error");
    }
}

// Runs an alignment's body for a parameter set; no exception leaves it but
// a forced unwind, which ends the thread.
template <class Body>
PyObject* run(PyObject* self, Body&& body) {
    try {
        State* st = state_of(self);
        if (st == nullptr) return nullptr;
        return body(st).release();
    } catch (abi::__forced_unwind&) {
        throw;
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
int init(PyObject* self, PyObject* args, PyObject* kwds) {
    State* st = state_of(self);
    if (st == nullptr) return -1;
    constexpr auto& labels = given == Given::BL ? param_names_BL : param_names_Qes;
    auto keywords = keyword_list(labels);  // on the stack: nothing shared between calls
    std::array<PyObject*, loudspeaker::n_params> v{};
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwds, "OOOOOOOOOOOOOOOOOO:__init__", keywords.data(), &v[0],
                                     &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                                     &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15],
                                     &v[16], &v[17])) {
        return -1;
    }
    const auto& names = given == Given::BL ? st->names_BL : st->names_Qes;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (api<PyObject_SetAttr>(self, names[i], v[i]) < 0) return -1;
    }
    return 0;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<ParameterSet*>(self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Dropping the attributes may run a host object's finaliser, and so end the
// thread at interpreter exit: it is parked there.
int clear(PyObject* self) {
    pyexit::parked_on_exit([self] { Py_CLEAR(reinterpret_cast<ParameterSet*>(self)->dict); });
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    auto tp_free = reinterpret_cast<freefunc>(api<PyType_GetSlot>(type, Py_tp_free));
    tp_free(self);
    pyexit::parked_on_exit([type] { Py_DECREF(type); });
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
    Ref type = Ref::steal(api<PyType_FromModuleAndSpec>(module, &spec<given>, nullptr));
    if (!type) return nullptr;
    // The internal doc is only a signature: the class has no docstring.
    if (api<PyObject_SetAttrString>(type.get(), "__doc__", Py_None) < 0) return nullptr;
    return type.release();
}

int exec_module(PyObject* module) {
    auto* st = static_cast<State*>(api<PyModule_GetState>(module));
    try {
        st->numpy = check(api<PyImport_ImportModule>("numpy")).release();
        auto attr = [&](const char* name) {
            return check(api<PyObject_GetAttrString>(st->numpy, name)).release();
        };
        st->ndarray = attr("ndarray");
        st->generic = attr("generic");
        st->complexfloating = attr("complexfloating");
        st->empty = attr("empty");
        st->ascontiguousarray = attr("ascontiguousarray");
        Ref dtype = check(api<PyObject_GetAttrString>(st->numpy, "dtype"));
        st->float64 = check(api<PyObject_CallFunction>(dtype.get(), "s", "float64")).release();
        st->complex128 = check(api<PyObject_CallFunction>(dtype.get(), "s", "complex128")).release();
        st->two_pi = check(api<PyFloat_FromDouble>(2.0 * loudspeaker::pi)).release();
        auto intern = [](const char* s) { return check(api<PyUnicode_InternFromString>(s)).release(); };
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
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_current();
        return -1;
    }
    if (api<PyModule_AddObjectRef>(module, "np", st->numpy) < 0) return -1;
    if (api<PyModule_AddObjectRef>(module, "LSsimBL", st->LSsimBL) < 0) return -1;
    if (api<PyModule_AddObjectRef>(module, "LSsimQes", st->LSsimQes) < 0) return -1;
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* st = static_cast<State*>(api<PyModule_GetState>(module));
    if (st == nullptr) return 0;
    int err = 0;
    st->each([&](PyObject*& p) {
        if (err == 0 && p != nullptr) err = visit(p, arg);
    });
    return err;
}

int module_clear(PyObject* module) {
    auto* st = static_cast<State*>(api<PyModule_GetState>(module));
    if (st != nullptr) st->each([](PyObject*& p) { pyexit::parked_on_exit([&p] { Py_CLEAR(p); }); });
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

// The module state, found from an instance of one of the classes or of a
// subclass of them.
State* state_of(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    while (type != nullptr) {
        PyObject* module = api<PyType_GetModule>(type);
        if (module != nullptr) {
            if (api<PyModule_GetDef>(module) == &module_def) {
                return static_cast<State*>(api<PyModule_GetState>(module));
            }
        } else {
            api<PyErr_Clear>();  // a subclass made in Python has no module
        }
        type = static_cast<PyTypeObject*>(api<PyType_GetSlot>(type, Py_tp_base));
    }
    api<PyErr_SetString>(PyExc_TypeError, "not a loudspeaker parameter set");
    return nullptr;
}

}  // namespace loudspeaker::binding

PyMODINIT_FUNC PyInit_loudspeaker(void) { return pyexit::api<PyModuleDef_Init>(&loudspeaker::binding::module_def); }
