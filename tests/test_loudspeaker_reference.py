"""The NumPy model's intermediate quantities against the published worked
numbers.  The returned values are checked for both implementations in the
alignment test files; the coefficients below exist only inside a call, so
they are read from the model's frame when its method returns."""

import sys

import numpy as np
import pytest

from numpy_reference import LSsimBL, LSsimQes

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def call_with_locals(method):
    """Run a bound method of the model; return (result, its local variables)."""
    code = method.__func__.__code__
    seen = {}

    def profiler(frame, event, arg):
        if event == "return" and frame.f_code is code:
            seen.update(frame.f_locals)

    previous = sys.getprofile()
    sys.setprofile(profiler)
    try:
        result = method()
    finally:
        sys.setprofile(previous)
    return result, seen


WOOFER_170 = dict(Xmax=5, Vrail=20, Vd=2.83, D=170, Mmd=30, Cms=1000, Qms=4, Vab=30, BL=8,
                  Re=6, Le=0.5, r=1, f=np.array([50.0]), fb=30, Dp=200, Qp=10, fp=20, Mpr=100)
WOOFER_165 = dict(Xmax=5, Vrail=40, Vd=2.83, D=165, Mmd=20, Cms=1000, Qms=4, Vab=30, BL=7,
                  Re=6, Le=0.5, r=1, f=np.array([20.0, 40.0]), fb=40, Dp=70, Qp=7, fp=20, Mpr=100)


@pytest.mark.parametrize("changes, shown", [
    ({}, dict(Mms="0.0341105", Qes="0.547540", Qts="0.481614", Vas="76.0689", fs="27.2506",
              fc="51.2400", Qtc="0.905592", eta="0.00275040", SEN="86.414", BLre="10.6667",
              EPB="49.7691")),
    (dict(BL=6, Vrail=3), dict(Vd="2.12132", Qes="0.973404", Qts="0.782887", Qtc="1.47208",
                               Vmax="4.9144", Pe_max="4.0253", eta="0.00154710", SEN="83.915")),
], ids=["BL8", "BL6-rail3"])
def test_closed_box_intermediates(changes, shown, ls_shown):
    _, local = call_with_locals(LSsimBL(**dict(WOOFER_170, **changes)).closed_back)
    for name, value in shown.items():
        ls_shown(local[name], value)
    if not changes:
        assert np.isnan(local["Vmax"]) and np.isnan(local["Pe_max"])


def test_bass_reflex_intermediates(ls_shown):
    _, local = call_with_locals(LSsimBL(**WOOFER_165).bass_reflex)
    shown = dict(h="1.2250", Wo="227.07", a1="2.2602", a2="4.1533", a3="1.8978",
                 b1="0.4058", b2="3.9139", b3="0.3840", Lp="198.16")
    for name, value in shown.items():
        ls_shown(local[name], value)


def test_bass_reflex_quartics_at_wo():
    # At W = Wo, so = j: D1 = (2 - a2) + j(a1 - a3), D2 = (2 - b2) + j(b1 - b3).
    # The imaginary parts tell a1 from a3 (and b1 from b3).
    params = dict(WOOFER_165)
    _, first = call_with_locals(LSsimBL(**params).bass_reflex)
    params["f"] = np.array([first["Wo"] / (2 * np.pi)])
    _, local = call_with_locals(LSsimBL(**params).bass_reflex)
    a1, a2, a3, b1, b2, b3 = (local[k] for k in ("a1", "a2", "a3", "b1", "b2", "b3"))
    np.testing.assert_allclose(local["D1"][0], (2 - a2) + 1j * (a1 - a3), rtol=1e-12)
    np.testing.assert_allclose(local["D2"][0], (2 - b2) + 1j * (b1 - b3), rtol=1e-12)


def test_passive_radiator_intermediates(ls_shown):
    _, local = call_with_locals(LSsimBL(**WOOFER_170).passive_radiator)
    shown = dict(gamma="1.25", Cpr="633.257", y="0.73393", Wo="216.954", a1="1.35369",
                 a2="3.16463", a3="1.72433", b1="0.265662", b2="2.98199", b3="0.282970")
    for name, value in shown.items():
        ls_shown(local[name], value)


@pytest.mark.parametrize("method", ["bass_reflex", "passive_radiator"])
@pytest.mark.parametrize("cls", [LSsimBL, LSsimQes])
def test_cone_excursion_numerator_at_tuning(cls, method):
    # at W = Wb, sb = j and N3 = j / Qp
    params = dict(WOOFER_170, f=np.array([10.0, 30.0, 45.0]))
    if cls is LSsimQes:
        del params["BL"]
        params["Qes"] = 0.55
    _, local = call_with_locals(getattr(cls(**params), method))
    assert local["N3"][1] == pytest.approx(1j / 10, rel=1e-14, abs=1e-15)
    assert abs(local["N3"][0] - 1j / 10) > 0.1


def test_passive_radiator_notch_at_fp():
    # the second factor of N1 vanishes where W equals Wp
    params = dict(WOOFER_170, f=np.array([19.0, 20.0, 21.0]))
    _, local = call_with_locals(LSsimBL(**params).passive_radiator)
    so2 = local["so"] ** 2
    cancel = np.abs(so2 + local["y"] / np.sqrt((1 + local["alpha"]) + local["gamma"])) / np.abs(so2)
    assert cancel[1] < 1e-14
    assert cancel[0] > 1e-2 and cancel[2] > 1e-2
