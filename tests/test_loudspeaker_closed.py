"""Closed box, and what every alignment shares: the worked examples, the
two parameter sets, the rail limit, the 0 Hz element and the excursion
limit.  Each test runs on the extension module and on the NumPy model."""

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

CLOSED = ("FR", "p", "Ud", "Xd", "Z", "Vas", "fs", "fc", "Vmax", "Pe_max", "eta", "derived",
          "Qts", "BLre", "EPB", "SEN", "Mms", "Rms", "Sd")
VENTED = ("FR", "p", "Ud", "Xd", "X2", "Z", "Vas", "fs", "Vmax", "Pe_max", "eta", "derived",
          "Qts", "BLre", "EPB", "SEN", "Mms", "Rms", "Sd", "last")
METHODS = ("closed_back", "bass_reflex", "passive_radiator")


def named(result):
    names = CLOSED if len(result) == 19 else VENTED
    assert len(result) == len(names)
    return dict(zip(names, result))


def worked(impl, **changes):
    params = dict(Xmax=5, Vrail=20, Vd=2.83, D=170, Mmd=30, Cms=1000, Qms=4, Vab=30, BL=8,
                  Re=6, Le=0.5, r=1, f=np.array([50.0]), fb=30, Dp=200, Qp=10, fp=20, Mpr=100)
    params.update(changes)
    return impl.LSsimBL(**params)


def test_first_worked_example(ls_impl, ls_shown):
    res = named(worked(ls_impl).closed_back())
    shown = dict(Mms="0.0341105", derived="0.547540", Qts="0.481614", Vas="76.0689",
                 fs="27.2506", fc="51.2400", eta="0.00275040", SEN="86.414", BLre="10.6667",
                 EPB="49.7691")
    for name, value in shown.items():
        ls_shown(res[name], value)
    assert np.isnan(res["Vmax"]) and np.isnan(res["Pe_max"])     # Qts below 0.5
    ls_shown(res["FR"][0], "86.900")
    ls_shown(abs(res["Xd"][0]), "1.3990")
    ls_shown(res["Z"][0].real, "44.591")
    ls_shown(res["Z"][0].imag, "14.380")


def test_second_worked_example_rail_limited(ls_impl, ls_shown):
    res = named(worked(ls_impl, BL=6, Vrail=3).closed_back())
    shown = dict(derived="0.973404", Qts="0.782887", Vmax="4.9144", Pe_max="4.0253",
                 eta="0.00154710", SEN="83.915")
    for name, value in shown.items():
        ls_shown(res[name], value)
    ls_shown(res["FR"][0], "86.104")
    ls_shown(abs(res["Xd"][0]), "1.2764")
    ls_shown(res["Z"][0].real, "27.707")
    ls_shown(res["Z"][0].imag, "8.157")
    # Vd became 3 / sqrt(2) = 2.12132 V: the same as asking for that voltage
    unlimited = named(worked(ls_impl, BL=6, Vrail=100, Vd=3 / np.sqrt(2)).closed_back())
    for name in CLOSED:
        np.testing.assert_allclose(res[name], unlimited[name], rtol=1e-15)


def test_figures_agree_across_alignments(ls_impl, ls_build):
    inst = ls_build(ls_impl.LSsimBL)
    closed = named(inst.closed_back())
    for method in ("bass_reflex", "passive_radiator"):
        vented = named(getattr(inst, method)())
        for name in ("Vas", "fs", "Vmax", "Pe_max", "eta", "derived", "Qts", "BLre", "EPB",
                     "SEN", "Mms", "Rms", "Sd"):
            assert vented[name] == closed[name], name
        for name in ("FR", "p", "Ud", "Xd", "Z"):
            assert not np.allclose(vented[name], closed[name]), name


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("BL", [3.5, 8.0, 17.0])
def test_the_two_parameter_sets_describe_the_same_driver(ls_impl, ls_woofer, method, BL):
    by_bl = getattr(ls_impl.LSsimBL(**dict(ls_woofer, BL=BL)), method)()
    params = dict(ls_woofer, Qes=by_bl[11])
    del params["BL"]
    by_qes = getattr(ls_impl.LSsimQes(**params), method)()
    assert len(by_qes) == len(by_bl)
    assert by_qes[11] == pytest.approx(BL, rel=1e-14)            # item 11: the derived BL
    for i, (x, y) in enumerate(zip(by_qes, by_bl)):
        if i != 11:
            np.testing.assert_allclose(x, y, rtol=1e-12, err_msg=f"item {i}")


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
def test_zero_hertz_element(ls_impl, ls_build, cls):
    f = np.array([0.0, 20.0, 50.0, 200.0])
    inst = ls_build(getattr(ls_impl, cls), f=f)
    res = named(inst.closed_back())
    assert res["Ud"][0] == 0 and res["p"][0] == 0
    assert res["FR"][0] == -np.inf
    assert np.isnan(res["Xd"][0].real) and np.isnan(res["Xd"][0].imag)   # 0 / 0
    assert res["Z"][0] == inst.Re
    # the other frequencies are computed as without the 0 Hz element
    rest = ls_build(getattr(ls_impl, cls), f=f[1:]).closed_back()
    for x, y in zip(res.values(), rest):
        if isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x[1:], y)
            assert np.all(np.isfinite(x[1:]))


@pytest.mark.parametrize("method", METHODS)
def test_rail_limit(ls_impl, ls_build, method):
    def run(Vrail, Vd):
        return named(getattr(ls_build(ls_impl.LSsimBL, Vrail=Vrail, Vd=Vd), method)())

    Vd = 2.0 / np.sqrt(2)
    free = run(1000.0, Vd)
    equal = run(2.0, Vd)                       # Vrail / sqrt(2) == Vd keeps Vd
    larger = run(2.0000001, Vd)
    smaller = run(1.0, Vd)                     # halves the drive
    assert 2.0 / np.sqrt(2) == Vd
    curves = ("p", "Ud", "Xd") + (("X2",) if method != "closed_back" else ())
    for name, value in free.items():
        np.testing.assert_array_equal(equal[name], value)
        np.testing.assert_array_equal(larger[name], value)
        if name in curves:
            np.testing.assert_allclose(smaller[name], 0.5 * value, rtol=1e-14)
        elif name == "FR":
            np.testing.assert_allclose(smaller[name], value + 20 * np.log10(0.5), rtol=1e-14)
        else:                                  # Z and every figure
            np.testing.assert_array_equal(smaller[name], value)


@pytest.mark.parametrize("Qms, Qes, expect", [
    (1, 1, "zero"),        # Qts = 0.5 exactly
    (2, 0.5, "nan"),       # Qts = 0.4
    (2, 2, "formula"),     # Qts = 1
])
def test_excursion_limited_voltage(ls_impl, ls_build, Qms, Qes, expect):
    for method in METHODS:
        res = named(getattr(ls_build(ls_impl.LSsimQes, Qms=Qms, Qes=Qes), method)())
        if expect == "zero":
            assert res["Qts"] == 0.5
            assert res["Vmax"] == 0 and res["Pe_max"] == 0
        elif expect == "nan":
            assert np.isnan(res["Vmax"]) and np.isnan(res["Pe_max"])
            assert np.all(np.isfinite(res["FR"])) and np.isfinite(res["SEN"])
        else:
            assert res["Qts"] == 1
            BL, Cms_mod, Re, Xmax = res["derived"], 1000 / 1e6, 6.0, 5.0
            Vmax = np.sqrt(0.75) * (Re / (BL * Cms_mod)) * (Xmax / 1000)
            assert res["Vmax"] == pytest.approx(Vmax, rel=1e-13)
            assert res["Pe_max"] == pytest.approx(Vmax**2 / Re, rel=1e-13)


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
def test_box_resonance(ls_impl, ls_build, cls):
    build = lambda **kw: ls_build(getattr(ls_impl, cls), **kw)  # noqa: E731
    res = named(build().closed_back())
    # Vab = Vas: alpha = 1 and fc = sqrt(2) fs
    equal = named(build(Vab=res["Vas"]).closed_back())
    assert equal["fc"] == pytest.approx(np.sqrt(2) * res["fs"], rel=1e-14)
    # an infinite baffle: fc -> fs
    huge = named(build(Vab=1e12).closed_back())
    assert huge["fc"] == pytest.approx(res["fs"], rel=1e-10)
    # at the box resonance the band-pass is 1 and the motional impedance
    # is Re Qmc / Qec = Re Qms / Qes
    fc = res["fc"]
    at_fc = named(build(f=np.array([fc])).closed_back())
    Qes = at_fc["derived"] if cls == "LSsimBL" else 0.973404
    BL = 6.0 if cls == "LSsimBL" else at_fc["derived"]
    Wc, Re, Le, Vd, Mmd = 2 * np.pi * fc, 6.0, 0.5, 2.83, 30.0
    Z = Re + 1j * Wc * Le * 1e-3 + Re * 4.0 / Qes
    np.testing.assert_allclose(at_fc["Z"][0], Z, rtol=1e-12)
    Wu1 = (at_fc["Mms"] / (Mmd / 1000)) * (Re / (Le / 1000))
    Ud = (at_fc["Sd"] * Vd / BL) * (at_fc["BLre"] / (at_fc["BLre"] + at_fc["Rms"])) / (1 + 1j * Wc / Wu1)
    np.testing.assert_allclose(at_fc["Ud"][0], Ud, rtol=1e-12)


def test_low_frequency_slopes(ls_impl, ls_build):
    res = named(ls_build(ls_impl.LSsimBL, f=np.array([1.0, 2.0])).closed_back())
    assert res["FR"][1] - res["FR"][0] == pytest.approx(40 * np.log10(2), abs=0.02)
    assert abs(res["Xd"][1]) / abs(res["Xd"][0]) == pytest.approx(1, abs=0.01)
