"""The classes as the host sees them: types, names, signature, attributes,
argument errors, and what the methods accept as f and as parameters."""

import inspect

import numpy as np
import pytest

from app.calculations import loudspeaker
from app.calculations.loudspeaker import LSsimBL, LSsimQes

PARAMS_BL = ("Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "BL", "Re", "Le", "r",
             "f", "fb", "Dp", "Qp", "fp", "Mpr")
PARAMS_QES = PARAMS_BL[:8] + ("Qes",) + PARAMS_BL[9:]
METHODS = ("closed_back", "bass_reflex", "passive_radiator")
LENGTHS = dict(closed_back=19, bass_reflex=20, passive_radiator=20)
CLASSES = [pytest.param(LSsimBL, PARAMS_BL, id="LSsimBL"),
           pytest.param(LSsimQes, PARAMS_QES, id="LSsimQes")]

Py_TPFLAGS_HEAPTYPE = 1 << 9


def positional(kwargs, names):
    return [kwargs[n] for n in names]


@pytest.fixture
def kwargs_for(ls_woofer):
    def make(names):
        kw = dict(ls_woofer)
        if "Qes" in names:
            del kw["BL"]
            kw["Qes"] = 0.973404
        return kw
    return make


# ---- the module and its classes ----------------------------------------------

def test_module_namespace_binds_numpy():
    assert loudspeaker.np is np
    assert loudspeaker.__name__ == "app.calculations.loudspeaker"


@pytest.mark.parametrize("cls, names", CLASSES)
def test_class_is_a_plain_heap_type(cls, names):
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__flags__ & Py_TPFLAGS_HEAPTYPE
    assert cls.__module__ == "app.calculations.loudspeaker"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    own = {k for k in vars(cls) if not k.startswith("__") or k == "__init__"}
    assert own == {"__init__", *METHODS}
    for name in METHODS:
        method = vars(cls)[name]
        assert callable(method) and not isinstance(method, (property, staticmethod, classmethod))
        assert getattr(cls, name).__qualname__ == f"{cls.__name__}.{name}"
        assert getattr(cls, name).__name__ == name
    assert not any(isinstance(v, property) for v in vars(cls).values())


@pytest.mark.parametrize("cls, names", CLASSES)
def test_signature_lists_the_18_parameters_in_order(cls, names):
    parameters = inspect.signature(cls).parameters
    assert tuple(parameters) == names
    for p in parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty


# ---- construction and attributes ---------------------------------------------

@pytest.mark.parametrize("cls, names", CLASSES)
def test_attributes_are_the_objects_passed(cls, names):
    values = [object() for _ in names]  # the constructor stores anything
    inst = cls(*values)
    for name, value in zip(names, values):
        assert getattr(inst, name) is value


@pytest.mark.parametrize("cls, names", CLASSES)
def test_instance_dict_holds_exactly_the_parameters(cls, names, kwargs_for):
    kw = kwargs_for(names)
    inst = cls(**kw)
    assert inst.__dict__ is vars(inst)
    assert sorted(vars(inst)) == sorted(names)
    assert all(vars(inst)[n] is kw[n] for n in names)
    assert set(names) <= set(dir(inst))


@pytest.mark.parametrize("cls, names", CLASSES)
def test_keywords_in_any_order_equal_positional(cls, names, kwargs_for):
    kw = kwargs_for(names)
    by_position = cls(*positional(kw, names))
    by_keyword = cls(**{n: kw[n] for n in reversed(names)})
    mixed = cls(*positional(kw, names)[:5], **{n: kw[n] for n in names[:4:-1]})
    for inst in (by_position, by_keyword, mixed):
        assert all(getattr(inst, n) is kw[n] for n in names)


def test_bl_and_qes_are_exclusive(ls_build):
    bl, qes = ls_build(LSsimBL), ls_build(LSsimQes)
    assert hasattr(bl, "BL") and not hasattr(bl, "Qes")
    assert hasattr(qes, "Qes") and not hasattr(qes, "BL")


@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
def test_calls_leave_the_instance_unchanged(cls, ls_build):
    inst = ls_build(cls)
    names = PARAMS_BL if cls is LSsimBL else PARAMS_QES
    before = {n: getattr(inst, n) for n in names}
    f_before = inst.f.copy()
    for method in METHODS:
        getattr(inst, method)()
    assert all(getattr(inst, n) is v for n, v in before.items())
    np.testing.assert_array_equal(inst.f, f_before)  # f not written to
    derived = "Qes" if cls is LSsimBL else "BL"
    assert not hasattr(inst, derived)
    assert sorted(vars(inst)) == sorted(names)       # nothing else stored


@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
def test_repeated_calls_are_equal(cls, ls_build):
    inst = ls_build(cls)
    for method in METHODS:
        first, second = getattr(inst, method)(), getattr(inst, method)()
        for x, y in zip(first, second):
            np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
def test_reassigned_attribute_is_used_by_the_next_call(cls, ls_build):
    inst = ls_build(cls)
    small = inst.closed_back()
    inst.Vab = 300.0
    large = inst.closed_back()
    fresh = ls_build(cls, Vab=300.0).closed_back()
    assert large[7] < small[7]                     # fc falls with a larger box
    for x, y in zip(large, fresh):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
@pytest.mark.parametrize("method, unread", [
    ("closed_back", ("fb", "Dp", "Qp", "fp", "Mpr")),
    ("bass_reflex", ("fp", "Mpr")),
])
def test_parameters_an_alignment_does_not_read_may_hold_anything(cls, method, unread, ls_build):
    expected = getattr(ls_build(cls), method)()
    result = getattr(ls_build(cls, **{n: "not a number" for n in unread}), method)()
    for x, y in zip(result, expected):
        np.testing.assert_array_equal(x, y)


# ---- argument errors -------------------------------------------------------------

@pytest.mark.parametrize("cls, names", CLASSES)
def test_constructor_argument_errors_name_init(cls, names, kwargs_for):
    args = positional(kwargs_for(names), names)
    bad_calls = [
        lambda: cls(*args[:-1]),                              # 17
        lambda: cls(*args, 1.0),                              # 19
        lambda: cls(),
        lambda: cls(*args, Vmax=1.0),                         # unknown keyword
        lambda: cls(*args[:-1], **{"Mpr": 1.0, "f": 2.0}),    # f twice
        lambda: cls(**{n: 1.0 for n in names[1:]}),           # Xmax missing
    ]
    for call in bad_calls:
        with pytest.raises(TypeError, match="__init__"):
            call()


@pytest.mark.parametrize("cls, names", CLASSES)
def test_the_other_class_keyword_is_unexpected(cls, names, kwargs_for):
    kw = kwargs_for(names)
    other = "Qes" if "BL" in names else "BL"
    with pytest.raises(TypeError, match="__init__"):
        cls(**kw, **{other: 1.0})


@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
@pytest.mark.parametrize("method", METHODS)
def test_methods_take_no_arguments(cls, method, ls_build):
    bound = getattr(ls_build(cls), method)
    for call in (lambda: bound(1), lambda: bound(None), lambda: bound(x=1)):
        with pytest.raises(TypeError, match=method):
            call()


# ---- the frequency axis --------------------------------------------------------

F64 = np.array([0.0, 5.0, 20.0, 31.5, 50.0, 100.0, 1000.0, 8000.0])


@pytest.mark.parametrize("f", [
    pytest.param(F64.astype(np.int64), id="int64"),
    pytest.param(F64.astype(np.int32), id="int32"),
    pytest.param(F64.astype(np.uint16), id="uint16"),
    pytest.param(F64.astype(np.float32), id="float32"),
    pytest.param(F64.astype(">f8"), id="big-endian"),
    pytest.param(np.repeat(F64, 3)[1::3], id="strided"),
    pytest.param(F64.reshape(2, 4), id="2-D"),
    pytest.param(F64.reshape(4, 2).T, id="2-D-transposed"),
])
@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
@pytest.mark.parametrize("method", METHODS)
def test_any_real_dtype_and_shape_gives_the_float64_computation(method, cls, f, ls_build):
    result = getattr(ls_build(cls, f=f), method)()
    as_f64 = np.ascontiguousarray(f, dtype=np.float64)
    expected = getattr(ls_build(cls, f=as_f64.ravel()), method)()
    assert len(result) == LENGTHS[method]
    n_curves = 4 if method == "closed_back" else 5
    for i, (x, y) in enumerate(zip(result, expected)):
        if i <= n_curves:
            assert isinstance(x, np.ndarray) and x.shape == f.shape
            assert x.dtype == (np.float64 if i == 0 else np.complex128)
            np.testing.assert_array_equal(x.ravel(), y)
        else:
            assert isinstance(x, float) and not isinstance(x, np.ndarray)
            np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("f", [50, 50.0, np.float64(50.0)], ids=["int", "float", "np.float64"])
@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
@pytest.mark.parametrize("method", METHODS)
def test_scalar_f_gives_scalar_curves(method, cls, f, ls_build):
    result = getattr(ls_build(cls, f=f), method)()
    expected = getattr(ls_build(cls, f=np.array([50.0])), method)()
    n_curves = 4 if method == "closed_back" else 5
    assert isinstance(result[0], float) and np.ndim(result[0]) == 0
    for i in range(1, n_curves + 1):
        assert isinstance(result[i], complex) and np.ndim(result[i]) == 0
    for x, y in zip(result, expected):
        np.testing.assert_allclose(x, np.squeeze(y), rtol=1e-14)


@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
@pytest.mark.parametrize("method", METHODS)
def test_f_as_a_list_is_a_type_error(cls, method, ls_build):
    with pytest.raises(TypeError):
        getattr(ls_build(cls, f=[10.0, 20.0]), method)()


@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
@pytest.mark.parametrize("method", METHODS)
def test_every_returned_array_is_new(cls, method, ls_build):
    inst = ls_build(cls)
    first, second = getattr(inst, method)(), getattr(inst, method)()
    arrays = [x for x in first if isinstance(x, np.ndarray)]
    assert len(arrays) == (5 if method == "closed_back" else 6)
    for x in arrays:
        assert x is not inst.f and not np.shares_memory(x, inst.f)
        assert not any(np.shares_memory(x, y) for y in second if isinstance(y, np.ndarray))
        assert not any(np.shares_memory(x, y) for y in arrays if y is not x)


# ---- scalar parameters -------------------------------------------------------------

SCALARS_BL = [n for n in PARAMS_BL if n != "f"]


@pytest.mark.parametrize("name", ["Vd", "Vrail"])
@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
@pytest.mark.parametrize("method", METHODS)
def test_array_drive_voltage_is_ambiguous(name, cls, method, ls_build):
    with pytest.raises(ValueError):
        getattr(ls_build(cls, **{name: np.array([2.0, 30.0])}), method)()


@pytest.mark.parametrize("bad", ["2.0", 2 + 1j, np.array([2.0, 3.0])], ids=["str", "complex", "array"])
@pytest.mark.parametrize("name", SCALARS_BL)
@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
def test_non_real_parameter_is_a_type_error(name, cls, bad, ls_build):
    if cls is LSsimQes and name == "BL":
        name = "Qes"
    inst = ls_build(cls, **{name: bad})                 # stored as given
    assert getattr(inst, name) is bad
    expected = ValueError if name in ("Vd", "Vrail") and isinstance(bad, np.ndarray) else TypeError
    with pytest.raises(expected):
        inst.passive_radiator()                         # reads every parameter


@pytest.mark.parametrize("kind", [np.float64, np.float32, np.int64, int], ids=lambda k: k.__name__)
@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
def test_numpy_and_integer_parameters_are_numbers(kind, cls, ls_build):
    changes = dict(D=kind(170), Mmd=kind(30), Cms=kind(1000), Qms=kind(4), Vab=kind(30),
                   Re=kind(6), fb=kind(30), Dp=kind(200), Qp=kind(10), fp=kind(20), Mpr=kind(100))
    for method in METHODS:
        result = getattr(ls_build(cls, **changes), method)()
        expected = getattr(ls_build(cls), method)()
        for x, y in zip(result, expected):
            np.testing.assert_allclose(x, y, rtol=1e-14)
