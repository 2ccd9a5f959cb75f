"""The extension module against the plain NumPy model, item by item, on
random realistic drivers and boxes and on the inputs that produce
infinities, NaN or a ZeroDivisionError."""

import warnings

import numpy as np
import pytest

import numpy_reference
from app.calculations import loudspeaker

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

METHODS = ("closed_back", "bass_reflex", "passive_radiator")
F = np.concatenate([[0.0], np.geomspace(1.0, 20000.0, 400)])

# Absolute tolerances for the items that can cross zero: FR (dB) and the
# bass reflex's port length Lp (mm), a difference of two terms.
ATOL = {("bass_reflex", 19): 1e-9, ("closed_back", 0): 1e-12, ("bass_reflex", 0): 1e-12,
        ("passive_radiator", 0): 1e-12}


def _parts(x):
    return (x.real, x.imag) if np.iscomplexobj(x) else (x,)


def assert_same_results(actual, expected, method):
    assert isinstance(actual, tuple) and len(actual) == len(expected)
    for i, (a, e) in enumerate(zip(actual, expected)):
        a, e = np.asarray(a), np.asarray(e)
        where = f"{method} item {i}"
        assert a.shape == e.shape, where
        assert np.iscomplexobj(a) == np.iscomplexobj(e), where
        for ap, ep in zip(_parts(a), _parts(e)):
            np.testing.assert_array_equal(np.isnan(ap), np.isnan(ep), err_msg=where + " NaN")
            np.testing.assert_array_equal(np.isposinf(ap), np.isposinf(ep), err_msg=where + " +inf")
            np.testing.assert_array_equal(np.isneginf(ap), np.isneginf(ep), err_msg=where + " -inf")
        finite = np.isfinite(e)
        np.testing.assert_allclose(a[finite], e[finite], rtol=1e-12, atol=ATOL.get((method, i), 0),
                                   err_msg=where)


def run_both(cls_name, method, params):
    """Outcome of both implementations: ("raises", type) or ("result", tuple)."""
    outcomes = []
    for impl in (loudspeaker, numpy_reference):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                outcomes.append(("result", getattr(getattr(impl, cls_name)(**params), method)()))
        except (ZeroDivisionError, TypeError, ValueError, AttributeError) as exc:
            outcomes.append(("raises", type(exc)))
    return outcomes


def check(cls_name, method, params):
    (kind, got), (expected_kind, expected) = run_both(cls_name, method, params)
    assert kind == expected_kind, (got, expected)
    if kind == "raises":
        assert got is expected
    else:
        assert_same_results(got, expected, method)


def random_parameter_sets(n, seed):
    rng = np.random.default_rng(seed)
    u = lambda lo, hi: float(rng.uniform(lo, hi))               # noqa: E731
    lg = lambda lo, hi: float(10 ** rng.uniform(np.log10(lo), np.log10(hi)))  # noqa: E731
    for _ in range(n):
        D = u(50, 400)
        area = (D / 170) ** 2
        fb = lg(15, 90)
        yield dict(
            Xmax=u(2, 25), Vrail=lg(3, 150), Vd=lg(0.5, 30), D=D,
            Mmd=30 * area * lg(0.4, 2.5), Cms=1000 / area * lg(0.2, 3), Qms=lg(1.5, 15),
            Vab=lg(3, 400) * area, BL=lg(2, 30), Re=u(2, 8), Le=lg(0.03, 3), r=u(0.5, 3),
            f=F, fb=fb, Dp=u(30, 300), Qp=lg(2, 30), fp=fb * u(0.4, 1.2), Mpr=lg(10, 500),
        ), lg(0.12, 2.0)


RANDOM = list(random_parameter_sets(200, seed=20240611))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("cls_name", ["LSsimBL", "LSsimQes"])
def test_random_drivers_and_boxes(cls_name, method):
    for params, Qes in RANDOM:
        if cls_name == "LSsimQes":
            params = dict(params, Qes=Qes)
            del params["BL"]
        check(cls_name, method, params)


WOOFER = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
              BL=6.0, Re=6.0, Le=0.5, r=1.0, f=F, fb=30.0, Dp=200.0, Qp=10.0, fp=20.0, Mpr=100.0)
Z = np.float64(0.0)
DEGENERATE = {
    "base": {},
    "Dp=0": dict(Dp=0.0),
    "Qms=0": dict(Qms=0.0),
    "Qts<0.5": dict(BL=12.0, Qes=0.3),
    "Qts=0.5": dict(BL=None, Qes=1, Qms=1),
    "Re=0": dict(Re=0.0),
    "Re=0,rail": dict(Re=0.0, Vrail=2.0),
    "fb=fp": dict(fb=25.0, fp=25.0),
    "fb=0": dict(fb=0.0),
    "Vd=0": dict(Vd=0.0),
    "Vrail=0": dict(Vrail=0.0),
    "Xmax=0": dict(Xmax=0.0),
    "ints": dict(Xmax=5, Vrail=20, D=170, Mmd=30, Cms=1000, Qms=4, Vab=30, BL=6, Re=6, r=1,
                 fb=30, Dp=200, Qp=10, fp=20, Mpr=100),
    "2-D f": dict(f=F[1:].reshape(20, 20)),
    "plain f": dict(f=50.0),
    "plain f=0": dict(f=0.0),
    "plain f,Re=0": dict(f=50.0, Re=0.0),
    "plain f,fb=0": dict(f=50.0, fb=0.0),
    "numpy f": dict(f=np.float64(50.0)),
    "numpy f=0": dict(f=np.float64(0.0)),
    **{f"np.{name}=0": {name: Z} for name in ("D", "Mmd", "Cms", "Qms", "Vab", "BL", "Re", "Le",
                                              "r", "fb", "Dp", "Qp", "fp", "Mpr", "Vd", "Vrail")},
    "np.Vab=0,Vd=0": dict(Vab=Z, Vd=0.0),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("cls_name", ["LSsimBL", "LSsimQes"])
@pytest.mark.parametrize("case", list(DEGENERATE))
def test_degenerate_inputs(case, cls_name, method):
    params = dict(WOOFER, **DEGENERATE[case])
    BL = params.pop("BL")
    if cls_name == "LSsimBL":
        if BL is None:
            pytest.skip("a case for LSsimQes only")
        params.pop("Qes", None)
        params["BL"] = BL
    else:
        params.setdefault("Qes", Z if BL is Z else 0.973404)
    check(cls_name, method, params)
