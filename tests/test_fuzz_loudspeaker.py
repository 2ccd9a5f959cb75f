"""Property-based fuzzing of app.calculations.loudspeaker.

Every entry point (the two constructors and the three alignments of each
class) is called with random arguments.  Each call must either return a
complete result or raise a Python exception: no crash, no hang, no partial
tuple, no SystemError, no exception lost or replaced.  On the numeric domain
the results are checked against the plain NumPy model, which gives the
host's own kinds of number, division-by-zero errors and overflow for free.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import numpy_reference
from app.calculations.loudspeaker import LSsimBL, LSsimQes
from test_fuzz_inputs import (
    FUZZ,
    Boom,
    FloatLike,
    OddArray,
    anything,
    arrays,
    isolated,
    numbers,
    quiet,
)

NAMES_BL = ("Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "BL", "Re", "Le", "r",
            "f", "fb", "Dp", "Qp", "fp", "Mpr")
NAMES_QES = NAMES_BL[:8] + ("Qes",) + NAMES_BL[9:]
METHODS = ("closed_back", "bass_reflex", "passive_radiator")
LENGTH = dict(closed_back=19, bass_reflex=20, passive_radiator=20)
CURVES = dict(closed_back=5, bass_reflex=6, passive_radiator=6)   # FR, p, Ud, Xd, [X2,] Z

# What a failing alignment may raise: the host's arithmetic and conversion
# errors, a missing attribute, and whatever a hostile argument raised.
ALLOWED = (TypeError, ValueError, ZeroDivisionError, OverflowError, AttributeError, Boom)

# Plausible drivers and boxes, so that most examples get through to the
# per-frequency pass; the ranges include neither zero nor negatives.
RANGES = dict(Xmax=(0.5, 30), Vrail=(1, 200), Vd=(0.1, 100), D=(20, 500), Mmd=(1, 300),
              Cms=(10, 3000), Qms=(0.5, 20), Vab=(1, 500), BL=(1, 40), Qes=(0.1, 3),
              Re=(1, 16), Le=(0.01, 5), r=(0.1, 10), fb=(10, 200), Dp=(20, 400), Qp=(1, 100),
              fp=(5, 100), Mpr=(1, 500))


def names_of(cls):
    return NAMES_QES if issubclass(cls, LSsimQes) and not issubclass(cls, LSsimBL) else NAMES_BL


def plausible(name):
    lo, hi = RANGES[name]
    return st.floats(lo, hi)


def frequencies():
    return st.floats(0.0, 30000.0)


# ---------------------------------------------------------------------------
# Subclasses a host might make
# ---------------------------------------------------------------------------

class SubBL(LSsimBL):
    pass


class SubQes(LSsimQes):
    pass


class SlotsBL(LSsimBL):
    __slots__ = ("extra",)


try:
    class BothBL(LSsimBL, LSsimQes):
        """Both parameter sets at once; its own methods are LSsimBL's."""
except TypeError:
    # CPython 3.12 and later refuse to combine two classes that each add an
    # instance __dict__ slot ("multiple bases have instance lay-out
    # conflict"); 3.11 allows it.
    BothBL = None


class NoInitQes(LSsimQes):
    def __init__(self, *args, **kwargs):  # forgets to store the parameters
        pass


class Hooked(LSsimBL):
    """Attribute reads go through hooks that may raise, lie, or change the
    instance while an alignment reads it."""

    def __getattribute__(self, name):
        hooks = object.__getattribute__(self, "_hooks")
        if name in hooks:
            return hooks[name](self)
        return object.__getattribute__(self, name)


PLAIN_CLASSES = [LSsimBL, LSsimQes]
ALL_CLASSES = PLAIN_CLASSES + [c for c in (SubBL, SubQes, SlotsBL, BothBL, NoInitQes) if c is not None]


def hook_strategy(names):
    """A hook for one attribute: what reading it does."""
    def make(kind, other, value):
        if kind == "raise":
            def hook(self):
                raise Boom("hooked read")
        elif kind == "missing":
            def hook(self):
                raise AttributeError(other)
        elif kind == "delete other":
            def hook(self):
                try:
                    delattr(self, other)
                except AttributeError:
                    pass
                return value
        elif kind == "replace f":
            def hook(self):
                setattr(self, "f", np.linspace(1.0, 1000.0, 7))
                return value
        else:  # alternate: a different object on every read
            state = {"n": 0}

            def hook(self):
                state["n"] += 1
                return value if state["n"] % 2 else FloatLike(1.0)
        return hook
    return st.builds(make, st.sampled_from(["raise", "missing", "delete other", "replace f",
                                            "alternate"]),
                     st.sampled_from(names), st.one_of(numbers(), st.floats(1.0, 100.0)))


# ---------------------------------------------------------------------------
# Checking one call
# ---------------------------------------------------------------------------

def is_real_array(f):
    """f is an ndarray of real numbers that tells the truth about itself."""
    return isinstance(f, np.ndarray) and not isinstance(f, OddArray) and f.dtype.kind in "biuf"


def check_result(method, f, result):
    """A complete, well-formed result tuple for the f that was read."""
    assert type(result) is tuple, type(result)
    assert len(result) == LENGTH[method]
    n = CURVES[method]
    as_arrays = isinstance(result[0], np.ndarray)
    if is_real_array(f):
        assert as_arrays == (f.ndim >= 1), (f.shape, type(result[0]))
    for i, item in enumerate(result):
        assert item is not None, i
        if i < n and as_arrays:
            assert type(item) is np.ndarray, (i, type(item))
            assert item.shape == result[0].shape, i
            assert item.dtype == (np.float64 if i == 0 else np.complex128), (i, item.dtype)
            if is_real_array(f):
                assert item.shape == f.shape
        elif i < n:
            kinds = (float, np.floating) if i == 0 else (complex, np.complexfloating)
            assert isinstance(item, kinds) and not isinstance(item, np.ndarray), (i, type(item))
        else:
            assert isinstance(item, (float, np.floating)) and not isinstance(item, bool), \
                (i, type(item))


def snapshot(inst, names):
    """The attributes as objects, and the bytes of any array among them."""
    values = {}
    for name in names:
        try:
            v = object.__getattribute__(inst, name)
        except AttributeError:
            continue
        data = None
        if np.ndarray in type(v).__mro__:
            raw = v.view(np.ndarray)   # past the attributes an OddArray fakes
            data = None if raw.dtype.hasobject else raw.tobytes()
        values[name] = (v, data)
    return values


def assert_unchanged(before, after):
    assert before.keys() == after.keys()
    for name, (v, data) in before.items():
        assert after[name][0] is v, name
        if data is not None:
            assert v.view(np.ndarray).tobytes() == data, f"{name} was written to"


def call(inst, method, names, f_for_check=None, watch=True):
    """Run one alignment; check its result, or let an allowed error through."""
    before = snapshot(inst, names) if watch else None
    try:
        with quiet():
            result = getattr(inst, method)()
    except ALLOWED as exc:
        outcome = exc
    else:
        check_result(method, f_for_check, result)
        outcome = result
    if watch:
        assert_unchanged(before, snapshot(inst, names))
    return outcome


def construct(cls, names, values, split, kwargs_order):
    """cls(...) with the first `split` arguments by position, the rest by
    keyword in the drawn order."""
    positional = [values[n] for n in names[:split]]
    keywords = {n: values[n] for n in kwargs_order if n in names[split:]}
    return cls(*positional, **keywords)


# ---------------------------------------------------------------------------
# The fuzz tests
# ---------------------------------------------------------------------------

def parameter(name):
    """Mostly a plausible value, sometimes anything at all."""
    if name == "f":
        return st.one_of(arrays(elements=None), frequencies(), numbers(), anything())
    return st.one_of(plausible(name), plausible(name), plausible(name), numbers(), anything())


ACTIONS = st.one_of(
    st.tuples(st.just("call"), st.sampled_from(METHODS)),
    st.tuples(st.just("delete"), st.sampled_from(NAMES_BL + ("Qes",))),
    st.sampled_from(NAMES_BL + ("Qes",)).flatmap(
        lambda n: st.tuples(st.just("replace"), st.just(n), parameter(n))),
    st.tuples(st.just("foreign"), st.sampled_from(PLAIN_CLASSES), st.sampled_from(METHODS)),
)


@FUZZ
@given(data=st.data())
def test_any_arguments_give_a_result_or_an_exception(data):
    cls = data.draw(st.sampled_from(ALL_CLASSES), label="class")
    names = names_of(cls)
    values = {n: data.draw(parameter(n), label=n) for n in names}
    split = data.draw(st.integers(0, len(names)), label="positional")
    order = data.draw(st.permutations(names), label="keyword order")
    plan = data.draw(st.lists(ACTIONS, min_size=1, max_size=5), label="then")

    def body():
        inst = construct(cls, names, values, split, order)
        if cls is not NoInitQes:
            for n in names:   # the very objects passed, unconverted
                assert getattr(inst, n) is values[n]
        for action, *args in plan:
            if action == "call":
                call(inst, args[0], names, getattr(inst, "f", None))
            elif action == "delete":
                try:
                    delattr(inst, args[0])
                except AttributeError:
                    pass
            elif action == "replace":
                setattr(inst, args[0], args[1])
            else:  # a method of another class, called with this instance
                owner, method = args
                try:
                    with quiet():
                        result = getattr(owner, method)(inst)
                except ALLOWED:
                    continue
                assert isinstance(inst, owner)
                check_result(method, getattr(inst, "f", None), result)

    isolated(body)


@FUZZ
@given(data=st.data())
def test_hooked_attribute_reads_give_a_result_or_an_exception(data):
    values = {n: data.draw(plausible(n), label=n) for n in NAMES_BL if n != "f"}
    values["f"] = data.draw(st.one_of(arrays(), frequencies()), label="f")
    hooked = data.draw(st.lists(st.sampled_from(NAMES_BL), min_size=1, max_size=3, unique=True))
    hooks = {n: data.draw(hook_strategy(NAMES_BL), label=f"hook on {n}") for n in hooked}

    def body():
        inst = Hooked(**values)
        object.__setattr__(inst, "_hooks", hooks)
        for method in METHODS:
            call(inst, method, NAMES_BL, watch=False)

    isolated(body)


def owned_float64():
    """A C-contiguous float64 array that owns its memory: the f a call can
    use without a copy."""
    return st.lists(frequencies(), min_size=1, max_size=16).map(
        lambda v: np.array(v, dtype=np.float64))


@FUZZ
@given(data=st.data())
def test_parameters_that_change_the_instance_while_it_is_read(data):
    """A parameter whose float conversion deletes or replaces other
    attributes, resizes f in place, or runs another alignment on the same
    instance: the call in progress keeps the objects it has read and
    finishes with a complete result or raises."""
    cls = data.draw(st.sampled_from(PLAIN_CLASSES))
    names = names_of(cls)
    values = {n: data.draw(plausible(n), label=n) for n in names if n != "f"}
    values["f"] = data.draw(st.one_of(owned_float64(), owned_float64(), arrays(min_dims=1),
                                      frequencies()), label="f")
    victim = data.draw(st.sampled_from([n for n in names if n != "f"]), label="meddler")
    action = data.draw(st.sampled_from(["delete", "replace", "replace f", "resize f",
                                        "reenter"]), label="action")
    new_size = data.draw(st.integers(0, 64),
                         label="new size of f")
    other = data.draw(st.sampled_from(names), label="other")
    inner = data.draw(st.sampled_from(METHODS), label="inner")

    def body():
        f = values["f"]
        if action == "resize f" and type(f) is np.ndarray:
            f = f.copy()     # hypothesis keeps a weak reference to what it drew
        inst = cls(**dict(values, f=f))
        seen = []

        class Meddler:
            def __float__(self):
                if action == "delete" and hasattr(inst, other):
                    delattr(inst, other)
                elif action == "replace":
                    setattr(inst, other, FloatLike(2.0))
                elif action == "replace f":
                    inst.f = np.linspace(1.0, 1000.0, new_size)
                elif action == "resize f" and isinstance(getattr(inst, "f", None), np.ndarray):
                    # NumPy allows this when told not to count references:
                    # the array object stays, its memory and length change
                    try:
                        inst.f.resize(new_size, refcheck=False)
                    except ValueError:   # a view or non-contiguous array
                        pass
                elif action == "reenter" and not seen:
                    seen.append(inner)
                    call(inst, inner, names, getattr(inst, "f", None), watch=False)
                return float(values[victim])

        resizable = action == "resize f" and type(f) is np.ndarray and f.flags.owndata
        if resizable:
            # the results for f before and after the change
            grown = f.copy()
            grown.resize(new_size, refcheck=False)    # zeros past the old end
            expected = {m: [outcome(cls, dict(values, f=g), m)[0] for g in (f.copy(), grown)]
                        for m in METHODS}
        setattr(inst, victim, Meddler())
        for method in METHODS:
            f_read = getattr(inst, "f", None)
            result = call(inst, method, names, watch=False)
            if isinstance(result, BaseException):
                continue
            if resizable:
                # computed from f as it was before or after, never a mix
                assert any(same_values(result, e) for e in expected[method]), result[0]
            elif action != "resize f":
                # one value per frequency of the f that the call read first
                check_result(method, f_read, result)

    isolated(body)


@pytest.mark.parametrize("new_size", [2, 10**6])
@pytest.mark.parametrize("method", METHODS)
def test_f_resized_in_place_while_the_call_reads_it(method, new_size):
    """The smallest form of the case above: D's float conversion, which runs
    after the call has read f, resizes f in place.  The call must not write
    past the arrays it made for the old length, nor leave elements unset."""
    def body():
        f = np.array([10.0, 20.0, 30.0, 40.0])
        inst = LSsimBL(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0,
                       Vab=30.0, BL=6.0, Re=6.0, Le=0.5, r=1.0, f=f, fb=30.0, Dp=200.0,
                       Qp=10.0, fp=20.0, Mpr=100.0)
        after = f.copy()
        after.resize(new_size, refcheck=False)      # zeros past the old end
        with quiet():
            expected = [getattr(LSsimBL(**dict(vars_of(inst), f=g)), method)()
                        for g in (f.copy(), after)]

        class Grow:
            def __float__(self):
                f.resize(new_size, refcheck=False)
                return 170.0

        inst.D = Grow()
        try:
            with quiet():
                result = getattr(inst, method)()
        except (ValueError, RuntimeError, BufferError):
            return          # refusing an f that changed under the call is sound
        # otherwise the result is that of f before or after the change
        assert any(same_values(result, e) for e in expected), result[0]

    isolated(body)


def same_values(result, expected):
    return not isinstance(expected, BaseException) and all(
        np.array_equal(x, y, equal_nan=True) for x, y in zip(result, expected))


def vars_of(inst):
    return {n: object.__getattribute__(inst, n) for n in names_of(type(inst))}


@FUZZ
@given(f=arrays(), cls=st.sampled_from(PLAIN_CLASSES), method=st.sampled_from(METHODS))
def test_any_real_array_layout_gives_the_float64_result(f, cls, method):
    """Every real dtype, shape, stride, byte order and alignment of f gives,
    element for element, the result for a C-contiguous float64 copy."""
    names = names_of(cls)
    base = {n: (RANGES[n][0] + RANGES[n][1]) / 4 for n in names if n != "f"}

    def body():
        result = call(cls(f=f, **base), method, names, f)
        with quiet():
            plain = np.array(f, dtype=np.float64, order="C")
            expected = getattr(cls(f=plain, **base), method)()
        assert not isinstance(result, BaseException), result
        for got, want in zip(result, expected):
            np.testing.assert_array_equal(got, want)

    isolated(body)


# ---- against the NumPy model -------------------------------------------------------

SPECIAL = st.sampled_from([0, 0.0, -0.0, -1.0, -10, 1, True, False, np.nan, np.inf, -np.inf,
                           1e-300, 1e300])


def numeric(name, special=True):
    """The numeric domain of a scalar parameter: plausible values as plain
    floats, plain ints and NumPy float64 scalars, and the special values."""
    value = plausible(name)
    kinds = [value, value, value.map(np.float64), value.map(round)]
    return st.one_of(*kinds, SPECIAL) if special else st.one_of(*kinds)


def array_f():
    values = st.one_of(frequencies(), st.sampled_from([0.0, -50.0, 1e300, np.nan, np.inf]))
    return st.lists(values, min_size=1, max_size=8).map(np.array)


def scalar_f():
    # With a scalar f every complex value of the NumPy model is a plain
    # Python complex (complex * np.float64 is complex.__mul__), so a zero
    # divisor or an overflowing power raises there even where a NumPy value
    # takes part, while the module counts such a value as a NumPy value and
    # gives inf or NaN.  The scalar path is therefore compared on ordinary
    # values only; the edge cases run with array frequencies.
    value = st.floats(1.0, 30000.0)
    return st.one_of(value, value.map(np.float64), st.integers(1, 20000), st.sampled_from([0, 0.0]))


def same_outcome(got, want, context, notch=None):
    """The module's outcome against the model's.  Where the model's
    arithmetic overflowed, the infinities and NaN that follow depend on how
    each side multiplies out its complex powers, so only the elements that
    are finite on both sides are compared.  `notch` marks the elements whose
    FR, p and Ud are a cancellation down to rounding (the passive
    radiator's zero at fp): their values are rounding noise and skipped."""
    got, _ = got
    want, overflowed = want
    if isinstance(want, BaseException) or isinstance(got, BaseException):
        assert type(got) is type(want), (context, got, want)
        return
    assert len(got) == len(want), context
    for i, (x, y) in enumerate(zip(got, want)):
        x, y = np.asarray(x), np.asarray(y)
        assert x.shape == y.shape, (context, i)
        if notch is not None and i <= 2:
            x, y = x[~notch], y[~notch]
        assert_close(x, y, (context, i), same_non_finite=not overflowed)


def notch_of(values):
    try:
        return np.asarray(values["f"], dtype=float) == float(values["fp"])
    except (TypeError, ValueError):
        return None


def assert_close(x, y, context, same_non_finite):
    x = x.astype(np.result_type(x, y))
    y = y.astype(x.dtype)
    for a, b in ((x.real, y.real), (x.imag, y.imag)) if np.iscomplexobj(x) else ((x, y),):
        finite = np.isfinite(a) & np.isfinite(b)
        if same_non_finite:
            assert np.array_equal(np.isnan(a), np.isnan(b)), (context, a, b)
            assert np.array_equal(a[np.isinf(a)], b[np.isinf(b)]), (context, a, b)
            assert np.array_equal(np.isinf(a), np.isinf(b)), (context, a, b)
        scale = np.max(np.abs(b[finite]), initial=0.0)
        np.testing.assert_allclose(a[finite], b[finite], rtol=1e-9, atol=1e-12 * scale,
                                   err_msg=str(context))


def outcome(impl_cls, values, method):
    """(result or exception, whether NumPy reported an overflow)."""
    with warnings.catch_warnings(record=True) as caught, np.errstate(all="warn"):
        warnings.simplefilter("always")
        try:
            result = getattr(impl_cls(**values), method)()
        except (TypeError, ValueError, ZeroDivisionError, OverflowError) as exc:
            result = exc
    return result, any("overflow" in str(w.message) for w in caught)


@FUZZ
@given(data=st.data())
def test_numeric_arguments_match_the_numpy_model(data):
    """Plain and NumPy numbers, zeros, negatives, NaN and infinities: the
    module raises the model's error (a plain division by zero, a plain power
    out of range) or returns the model's numbers."""
    given_bl = data.draw(st.booleans(), label="BL given")
    names = NAMES_BL if given_bl else NAMES_QES
    scalar = data.draw(st.booleans(), label="scalar f")
    n_odd = data.draw(st.integers(0, 3), label="odd parameters")
    odd = set(data.draw(st.permutations([n for n in names if n != "f"]))[:n_odd])
    values = {n: data.draw(numeric(n, special=not scalar) if n in odd else plausible(n), label=n)
              for n in names if n != "f"}
    values["f"] = data.draw(scalar_f() if scalar else array_f(), label="f")
    module_cls = LSsimBL if given_bl else LSsimQes
    model_cls = numpy_reference.LSsimBL if given_bl else numpy_reference.LSsimQes
    def body():
        for method in METHODS:
            got = outcome(module_cls, values, method)
            want = outcome(model_cls, values, method)
            notch = notch_of(values) if method == "passive_radiator" else None
            same_outcome(got, want, method, notch)

    isolated(body)


@pytest.mark.parametrize("cls", PLAIN_CLASSES)
def test_foreign_self_is_a_type_error(cls):
    other = LSsimQes if cls is LSsimBL else LSsimBL
    inst = other(*range(1, 19))
    for method in METHODS:
        with pytest.raises(TypeError, match=method):
            getattr(cls, method)(inst)
    with pytest.raises(TypeError, match="__init__"):
        cls.__init__(inst, *range(1, 19))
