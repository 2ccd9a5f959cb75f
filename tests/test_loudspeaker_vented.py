"""Bass reflex and passive radiator: the worked values, the port length,
the radiator notch at fp, the cone-excursion minimum at fb, the 0 Hz
element and which items the radiator's parameters reach.  Each test runs on
the extension module and on the NumPy model."""

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

VENTED = ("FR", "p", "Ud", "Xd", "X2", "Z", "Vas", "fs", "Vmax", "Pe_max", "eta", "derived",
          "Qts", "BLre", "EPB", "SEN", "Mms", "Rms", "Sd", "last")
VENTED_METHODS = ("bass_reflex", "passive_radiator")

WOOFER_165 = dict(Xmax=5, Vrail=40, Vd=2.83, D=165, Mmd=20, Cms=1000, Qms=4, Vab=30, BL=7,
                  Re=6, Le=0.5, r=1, f=np.array([20.0, 40.0]), fb=40, Dp=70, Qp=7, fp=20,
                  Mpr=100)
WOOFER_170 = dict(Xmax=5, Vrail=20, Vd=2.83, D=170, Mmd=30, Cms=1000, Qms=4, Vab=30, BL=8,
                  Re=6, Le=0.5, r=1, f=np.array([50.0]), fb=30, Dp=200, Qp=10, fp=20, Mpr=100)


def named(result):
    assert len(result) == 20
    return dict(zip(VENTED, result))


def port_area(Dp):
    return np.pi * (Dp / 1000) ** 2 / 4


def test_bass_reflex_reference_values(ls_impl, ls_shown):
    res = named(ls_impl.LSsimBL(**WOOFER_165).bass_reflex())
    ls_shown(res["last"], "198.16")                                  # Lp
    Z20, Z40 = res["Z"]
    ls_shown(Z40.real, "6.766")
    ls_shown(Z40.imag, "0.102")
    ls_shown(abs(res["Xd"][1]), "0.2577")
    ls_shown(abs(res["X2"][1]), "10.02")                             # Pv
    ls_shown(res["FR"][1], "84.71")
    ls_shown(Z20.real, "27.48")
    ls_shown(Z20.imag, "-11.31")
    ls_shown(abs(res["Xd"][0]), "3.718")


def test_bass_reflex_impedance_peaks_around_the_tuning(ls_impl):
    f = np.geomspace(5.0, 300.0, 2000)
    res = named(ls_impl.LSsimBL(**dict(WOOFER_165, f=f)).bass_reflex())
    Z, X = np.abs(res["Z"]), np.abs(res["Xd"])
    peaks = f[1:-1][(Z[1:-1] > Z[:-2]) & (Z[1:-1] > Z[2:])]
    dips = f[1:-1][(Z[1:-1] < Z[:-2]) & (Z[1:-1] < Z[2:])]
    x_dips = f[1:-1][(X[1:-1] < X[:-2]) & (X[1:-1] < X[2:])]
    assert len(peaks) == 2 and len(dips) == 1 and len(x_dips) == 1
    assert peaks[0] < dips[0] < peaks[1]
    assert dips[0] == pytest.approx(40, rel=0.1) and x_dips[0] == pytest.approx(40, rel=0.1)


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
@pytest.mark.parametrize("driver", ["ls_woofer", "WOOFER_165"])
@pytest.mark.parametrize("fb, Dp, shown", [(40, 100, "234.32"), (200, 200, "-69.68")])
def test_port_length_depends_on_the_box_only(ls_impl, ls_build, ls_shown, cls, driver, fb, Dp,
                                             shown):
    if driver == "ls_woofer":
        inst = ls_build(getattr(ls_impl, cls), Vab=50, fb=fb, Dp=Dp)
    else:
        params = dict(WOOFER_165, Vab=50, fb=fb, Dp=Dp)
        if cls == "LSsimQes":
            del params["BL"]
            params["Qes"] = 0.4
        inst = getattr(ls_impl, cls)(**params)
    Lp = named(inst.bass_reflex())["last"]
    ls_shown(Lp, shown)                                   # negative, not clamped


def test_passive_radiator_reference_values(ls_impl, ls_shown):
    res = named(ls_impl.LSsimBL(**WOOFER_170).passive_radiator())
    ls_shown(res["last"], "633.257")                                 # Cpr
    ls_shown(res["FR"][0], "88.445")
    ls_shown(abs(res["Xd"][0]), "2.721")
    ls_shown(abs(res["X2"][0]), "0.766")                             # Xpr
    ls_shown(res["Z"][0].real, "26.700")
    ls_shown(res["Z"][0].imag, "30.439")


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
def test_radiator_compliance_depends_on_the_radiator_only(ls_impl, ls_build, ls_shown, cls):
    motor = dict(BL=15.0) if cls == "LSsimBL" else dict(Qes=0.3)
    for changes in ({}, dict(D=300, Mmd=80, Vab=120, fb=45, Cms=200), motor):
        inst = ls_build(getattr(ls_impl, cls), Mpr=100, fp=20, **changes)
        ls_shown(named(inst.passive_radiator())["last"], "633.257")


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
def test_notch_at_the_radiator_resonance(ls_impl, ls_build, cls):
    fp = 23.7
    f = np.array([fp * 0.99, fp, fp * 1.01, 100.0])
    res = named(ls_build(getattr(ls_impl, cls), f=f, fp=fp, fb=31.0).passive_radiator())
    scale = np.abs(res["Ud"][3])
    assert abs(res["Ud"][1]) < 1e-13 * scale
    assert abs(res["p"][1]) < 1e-13 * np.abs(res["p"][3])
    assert res["FR"][1] < min(res["FR"][0], res["FR"][2]) - 150
    # the radiator displaces the cone's volume in the opposite sense
    Sp = port_area(200.0)
    np.testing.assert_allclose(res["X2"][1], -res["Xd"][1] * res["Sd"] / Sp, rtol=1e-10)


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
@pytest.mark.parametrize("method", VENTED_METHODS)
@pytest.mark.parametrize("Qp", [3.0, 10.0])
def test_cone_excursion_numerator_is_j_over_Qp_at_the_tuning(ls_impl, ls_build, cls, method, Qp):
    # N3 is read back through Xd / Ud = X0 N3 / (K N1 L), in which D1 cancels:
    # X0 is Xd at 0 Hz, K = BL Vd Sd / (Re Mms), L the inductance roll-off.
    fb, fp, Vd, Re, Le, Mmd, Vab = 31.0, 20.0, 2.83, 6.0, 0.5, 30.0, 30.0
    inst = ls_build(getattr(ls_impl, cls), f=np.array([0.0, fb]), fb=fb, fp=fp, Qp=Qp)
    res = named(getattr(inst, method)())
    BL = 6.0 if cls == "LSsimBL" else res["derived"]
    Ws, Wb, Wp = 2 * np.pi * res["fs"], 2 * np.pi * fb, 2 * np.pi * fp
    if method == "bass_reflex":
        N1 = (1j * Wb) ** 3 / (Wb * Ws) ** 2
    else:
        S = res["Vas"] / Vab + (fb / fp) ** 2
        N1 = 1j * Wb * (Wp**2 - Wb**2) / (Wp**2 * Ws**2 * S)
    K = BL * Vd * res["Sd"] / (Re * res["Mms"])
    L = 1 / (1 + 1j * Wb / ((res["Mms"] / (Mmd / 1000)) * (Re / (Le / 1000))))
    X0 = res["Xd"][0]
    N3 = res["Xd"][1] / res["Ud"][1] * K * N1 * L / X0
    np.testing.assert_allclose(N3, 1j / Qp, rtol=1e-9)


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
@pytest.mark.parametrize("method", VENTED_METHODS)
def test_zero_hertz_element(ls_impl, ls_build, cls, method):
    f = np.array([0.0, 20.0, 50.0, 200.0])
    inst = ls_build(getattr(ls_impl, cls), f=f)
    res = named(getattr(inst, method)())
    assert res["Ud"][0] == 0 and res["p"][0] == 0
    assert res["FR"][0] == -np.inf
    BL = 6.0 if cls == "LSsimBL" else res["derived"]
    Qes = res["derived"] if cls == "LSsimBL" else 0.973404
    Ws = 2 * np.pi * res["fs"]
    np.testing.assert_allclose(res["Xd"][0], 1000 * np.sqrt(2) * 2.83 / (BL * Ws * Qes), rtol=1e-13)
    assert res["Z"][0] == inst.Re
    assert not np.isfinite(res["X2"][0])                              # Pv or Xpr
    rest = getattr(ls_build(getattr(ls_impl, cls), f=f[1:]), method)()
    for x, y in zip(res.values(), rest):
        if isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x[1:], y)
            assert np.all(np.isfinite(x[1:]))


def _changed_items(a, b):
    return {name for name, x, y in zip(VENTED, a, b)
            if not np.array_equal(x, y, equal_nan=True)}


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
@pytest.mark.parametrize("method, change, items", [
    ("bass_reflex", dict(Dp=100.0), {"X2", "last"}),
    ("passive_radiator", dict(Dp=100.0), {"X2"}),
    ("passive_radiator", dict(Mpr=40.0), {"last"}),
])
def test_what_the_radiator_parameters_reach(ls_impl, ls_build, cls, method, change, items):
    build = lambda **kw: ls_build(getattr(ls_impl, cls), **kw)  # noqa: E731
    assert _changed_items(getattr(build(), method)(), getattr(build(**change), method)()) == items


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
@pytest.mark.parametrize("method", VENTED_METHODS)
def test_zero_port_diameter(ls_impl, ls_build, cls, method):
    build = lambda **kw: ls_build(getattr(ls_impl, cls), **kw)  # noqa: E731
    base, zero = named(getattr(build(), method)()), named(getattr(build(Dp=0.0), method)())
    assert not np.any(np.isfinite(zero["X2"]))                        # Pv or Xpr
    if method == "bass_reflex":
        assert np.isnan(zero["last"])                                 # Lp
        assert _changed_items(base.values(), zero.values()) == {"X2", "last"}
    else:
        assert _changed_items(base.values(), zero.values()) == {"X2"}


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
def test_radiator_tuned_to_its_free_air_resonance(ls_impl, ls_build, cls):
    res = ls_build(getattr(ls_impl, cls), fb=25.0, fp=25.0).passive_radiator()
    for x in res:
        assert np.all(np.isfinite(x))
