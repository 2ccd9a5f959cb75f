"""The example page's derived curves (examples/webapp/derived.py and
exports.py)
against independent answers: the air in the port against a lumped circuit
of the driver and the vented box solved per frequency, f3 and the peak
against closed-form high-passes with and without an inductance corner, the
maximum drive against the module re-run at the limiting drive, the port's
length and pipe resonance against the Helmholtz resonator and the open
pipe, and the export files read back against the module's arrays."""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

from webapp import derived, exports  # noqa: E402
from app.calculations.loudspeaker import LSsimBL  # noqa: E402

RHO, C = 1.255, 343.0
PAGE_GRID = np.geomspace(10.0, 20000.0, 300)  # the example page's design A
DRIVER = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
              BL=8.0, Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=70.0, Qp=7.0, fp=20.0, Mpr=100.0)
# The page's design B: a weaker motor, tuned higher.
DESIGN_B = DRIVER | dict(BL=6.0, Xmax=6.0, fb=35.0)
# A 12-inch woofer on a 40 V rail, with a leaky box.
TWELVE_INCH = DRIVER | dict(D=250.0, Mmd=80.0, Cms=250.0, BL=16.0, Vab=60.0, fb=30.0, Dp=100.0,
                            Vrail=40.0, Xmax=8.0, Qp=3.0)
NO_THERMAL_LIMIT = 1e9  # W
METHODS = {"closed": "closed_back", "bass_reflex": "bass_reflex",
           "passive_radiator": "passive_radiator"}


def simulate(box, f=PAGE_GRID, **changes):
    sim = LSsimBL(**(DRIVER | changes), f=f)
    with np.errstate(invalid="ignore", divide="ignore"):
        return getattr(sim, METHODS[box])()


def drive_of(res, params, pe=NO_THERMAL_LIMIT):
    return derived.max_drive(res[3], params["Xmax"], params["Vd"], params["Vrail"], pe,
                             params["Re"])


# ---------------------------------------------------------------------------
# The lumped circuit of a driver in a vented box


def vented_box_circuit(p, f):
    """Solve the driver and the vented box as a lumped circuit per frequency.

    Unknowns: coil current i, cone velocity u (outwards), box pressure p_b,
    port flow Up and leak flow Ul (both out of the box).  The coil
    (Re + j w Le) drives the cone through the force factor BL; the cone
    (Mms with the air load of both faces, Rms, Cms) is pushed out by the box
    pressure on its back; the box air Cab takes what the cone, the port's
    air mass Map and the leak Ral let out.  The box's leakage Q is the
    module's Qp: Ral = Qp / (wb Cab), and Map Cab = 1 / wb^2.
    Returns the cone's, the port's and the total volume velocity (RMS m^3/s)."""
    a = p["D"] / 2000.0
    sd = math.pi * a**2
    mms = p["Mmd"] / 1000.0 + 16.0 / 3.0 * RHO * a**3
    cms = p["Cms"] * 1e-6
    rms = math.sqrt(mms / cms) / p["Qms"]
    cab = (p["Vab"] / 1000.0) / (RHO * C**2)
    wb = 2 * math.pi * p["fb"]
    map_, ral = 1.0 / (wb**2 * cab), p["Qp"] / (wb * cab)
    s = 2j * math.pi * np.asarray(f, dtype=float)
    one, zero = np.ones_like(s), np.zeros_like(s)
    m = np.stack([
        np.stack([p["Re"] + s * p["Le"] * 1e-3, p["BL"] * one, zero, zero, zero], -1),
        np.stack([-p["BL"] * one, s * mms + rms + 1 / (s * cms), -sd * one, zero, zero], -1),
        np.stack([zero, sd * one, s * cab, one, one], -1),
        np.stack([zero, zero, one, -s * map_, zero], -1),
        np.stack([zero, zero, one, zero, -ral * one], -1),
    ], -2)
    drive = min(p["Vd"], p["Vrail"] / math.sqrt(2))
    rhs = np.zeros((s.size, 5, 1), dtype=complex)
    rhs[:, 0, 0] = drive
    i, u, p_box, up, ul = np.moveaxis(np.linalg.solve(m, rhs)[..., 0], -1, 0)
    return sd * u, up, sd * u + up + ul


CIRCUIT_GRID = np.geomspace(5.0, 2000.0, 60)
CIRCUIT_DESIGNS = [pytest.param(DRIVER, id="A"), pytest.param(DESIGN_B, id="B"),
                   pytest.param(TWELVE_INCH, id="12-inch, leaky box")]


@pytest.mark.parametrize("params", CIRCUIT_DESIGNS)
def test_port_flow_and_excursion_are_those_of_the_solved_circuit(params):
    # The module's inductance is a first-order corner, the circuit's a series
    # Le: with a negligible Le both are the same model.
    params = params | dict(Le=1e-9)
    res = LSsimBL(**params, f=CIRCUIT_GRID).bass_reflex()
    cone, port, total = vented_box_circuit(params, CIRCUIT_GRID)
    # The circuit's total flow is the module's Ud: the circuit is the module's box.
    np.testing.assert_allclose(res[2], total, rtol=1e-9)
    np.testing.assert_allclose(derived.port_flow(CIRCUIT_GRID, res[2], params["fb"]), port,
                               rtol=1e-9)
    sp = math.pi * (params["Dp"] / 2000.0) ** 2
    w = 2 * math.pi * CIRCUIT_GRID
    air = math.sqrt(2) * 1000.0 * port / (1j * w * sp)  # peak mm
    xp = derived.port_excursion(CIRCUIT_GRID, res[4], params["fb"])
    np.testing.assert_allclose(xp, air, rtol=1e-9)
    np.testing.assert_allclose(derived.port_velocity(CIRCUIT_GRID, xp),
                               math.sqrt(2) * np.abs(port) / sp, rtol=1e-9)
    # At the tuning the port carries more than the cone, which nearly stops.
    near = np.argmin(np.abs(CIRCUIT_GRID - params["fb"]))
    assert abs(port[near]) > abs(cone[near])


def test_port_velocity_of_design_a_at_the_tuning_octaves():
    fb = DRIVER["fb"]
    f = np.array([fb / 2, fb, 2 * fb, 5 * fb])
    res = simulate("bass_reflex", f=f)
    xp = derived.port_excursion(f, res[4], fb)
    # The worked figures at 2.83 V: the speed peaks below the tuning and
    # falls fast above it; the excursion grows towards low frequencies.
    np.testing.assert_allclose(derived.port_velocity(f, xp), [3.2, 2.07, 0.80, 0.0424], rtol=0.01)
    np.testing.assert_allclose(np.abs(xp[:3]), [33.9, 11.0, 2.12], rtol=0.01)


# ---------------------------------------------------------------------------
# The maximum drive: Xmax, the rail and the rated power


@pytest.mark.parametrize("vd, vrail, re_, clipped", [
    ("2.83", "20", "6", False),  # the page's default: 1.33 W
    ("20", "20", "4", True),  # 20 V RMS is 28.3 V peak: the rail's 14.1 V RMS, 50 W
    ("14.1", "20", "8", False),  # just under 20 / sqrt 2
    ("2.83", "", "6", False),  # no rail yet: Vd's power alone
])
def test_the_power_beside_vd_is_that_of_the_drive_simulated(vd, vrail, re_, clipped):
    from webapp import form

    text = form.drive_power({"a_Vd": vd, "a_Vrail": vrail, "a_Re": re_}, "a")
    power = float(vd) ** 2 / float(re_)
    assert text.startswith(f"{power:.3g} W into Re")
    if clipped:
        rms = float(vrail) / math.sqrt(2.0)  # a sine's RMS at the rail's peak
        assert text.endswith(f"drives {rms:.3g} V RMS, {rms**2 / float(re_):.3g} W")
    else:
        assert text == f"{power:.3g} W into Re"


def test_max_drive_takes_each_limit_where_it_comes_first():
    # Pe = 10 W on 6 ohm: 7.75 V RMS, under the rail's 14.1 V, so in the pass
    # band the coil's power limits; below the tuning the unloaded cone does.
    pe = 10.0
    f = np.array([12.0, 1000.0])
    res = simulate("bass_reflex", f=f)
    drive = drive_of(res, DRIVER, pe)
    assert [derived.LIMITS[k] for k in drive.limit] == ["Xmax", "Pe"]
    assert drive.volts[1] ** 2 / DRIVER["Re"] == pytest.approx(pe, rel=1e-12)
    spl = derived.max_spl(res[0], drive)
    # The module re-run at each limiting drive: the cone is at Xmax at 12 Hz,
    # and the level at 1 kHz is the one at the rated power.
    for k in range(2):
        again = simulate("bass_reflex", f=f, Vd=float(drive.volts[k]))
        assert spl[k] == pytest.approx(again[0][k], abs=1e-9)
    assert abs(simulate("bass_reflex", f=f, Vd=float(drive.volts[0]))[3][0]) == pytest.approx(
        DRIVER["Xmax"], rel=1e-12)


@pytest.mark.parametrize("box", list(METHODS))
@pytest.mark.parametrize("vrail", [20.0, 3.0])  # the rail above, and below, the drive Vd
def test_max_spl_is_the_rail_level_where_excursion_is_far_from_xmax(box, vrail):
    res = simulate(box, Vrail=vrail)
    drive = drive_of(res, DRIVER | dict(Vrail=vrail))
    far = PAGE_GRID > 300.0  # |Xd| well under a tenth of Xmax up here
    assert np.abs(res[3][far]).max() < 0.05 * DRIVER["Xmax"]
    assert (drive.limit[far] == derived.LIMITS.index("rail")).all()
    at_rail = simulate(box, Vd=vrail / math.sqrt(2), Vrail=vrail)
    np.testing.assert_allclose(derived.max_spl(res[0], drive)[far], at_rail[0][far], atol=1e-9)


@pytest.mark.parametrize("box, f0", [
    ("closed", 20.0),
    ("bass_reflex", 15.0),  # below the tuning, where the cone unloads
    ("passive_radiator", 12.0),
])
def test_max_spl_where_xmax_limits_is_the_level_at_xmax(box, f0):
    f = np.array([f0, 1000.0])
    res = simulate(box, f=f, Vrail=1000.0)
    drive = drive_of(res, DRIVER | dict(Vrail=1000.0))
    assert derived.LIMITS[drive.limit[0]] == "Xmax"
    at_xmax = simulate(box, f=f, Vrail=1000.0, Vd=float(drive.volts[0]))
    assert abs(at_xmax[3][0]) == pytest.approx(DRIVER["Xmax"], rel=1e-12)
    assert derived.max_spl(res[0], drive)[0] == pytest.approx(at_xmax[0][0], abs=1e-9)


def port_speed_at_max_drive(params, pe, f):
    res = LSsimBL(**params, f=f).bass_reflex()
    drive = drive_of(res, params, pe)
    speed = derived.port_velocity(f, derived.port_excursion(f, res[4], params["fb"])) * drive.gain
    return res, drive, speed


@pytest.mark.parametrize("params, pe", [(DESIGN_B, NO_THERMAL_LIMIT), (TWELVE_INCH, NO_THERMAL_LIMIT),
                                        (DRIVER, 10.0)])
def test_port_speed_at_the_maximum_drive_is_the_circuits(params, pe):
    # The module's inductance corner and the circuit's series Le differ by
    # up to 2.5 % in the bass; a negligible Le makes both the same model.
    params = params | dict(Le=1e-9)
    f = np.geomspace(10.0, 200.0, 200)
    _, drive, speed = port_speed_at_max_drive(params, pe, f)
    # The circuit driven at each frequency's maximum drive.
    _, port, _ = vented_box_circuit(params | dict(Vd=1.0, Vrail=1e9), f)
    sp = math.pi * (params["Dp"] / 2000.0) ** 2
    np.testing.assert_allclose(speed, math.sqrt(2) * np.abs(port) * drive.volts / sp, rtol=1e-9)


@pytest.mark.parametrize("params, peak, at, over", [
    # Design B: its peak, under the noise limit (the drawn |Pv| speed put it
    # over the limit from 49 to 68 Hz).
    (DESIGN_B, 12.2, 26.0, None),
    # The 12-inch woofer: over the limit from 23 to 31 Hz (the drawn speed: 29 to 64 Hz).
    (TWELVE_INCH | dict(Qp=7.0), 20.7, 24.3, (23.1, 30.6)),
])
def test_port_speed_at_the_maximum_drive_of_the_worked_designs(params, peak, at, over):
    f = np.geomspace(10.0, 200.0, 400)
    res, drive, speed = port_speed_at_max_drive(params, NO_THERMAL_LIMIT, f)
    helper = derived.port_helper(f, res[4], drive, params["Vab"], params["fb"], params["Dp"])
    assert helper.peak_velocity == pytest.approx(peak, abs=0.1)
    assert helper.peak_frequency == pytest.approx(at, rel=0.02)
    loud = f[speed > derived.PORT_NOISE_LIMIT]
    if over is None:
        assert loud.size == 0
    else:
        np.testing.assert_allclose([loud.min(), loud.max()], over, rtol=0.01)


# ---------------------------------------------------------------------------
# The port's size


@pytest.mark.parametrize("params", CIRCUIT_DESIGNS)
def test_port_length_and_pipe_resonance_against_the_resonator_and_the_pipe(params):
    res = LSsimBL(**params, f=PAGE_GRID).bass_reflex()
    drive = drive_of(res, params)
    helper = derived.port_helper(PAGE_GRID, res[4], drive, params["Vab"], params["fb"],
                                 params["Dp"])
    radius = params["Dp"] / 2000.0
    sp = math.pi * radius**2
    # A Helmholtz resonator of the box and the port's air, with the end
    # correction 1.462 radii of one flanged and one free end, resonates at
    # the tuning.
    l_eff = helper.length / 1000.0 + 1.462 * radius
    assert C / (2 * math.pi) * math.sqrt(sp / (params["Vab"] / 1000.0 * l_eff)) == pytest.approx(
        params["fb"], rel=1e-12)
    # An open pipe of that acoustic length first resonates where it is half a wavelength.
    assert helper.pipe_resonance == pytest.approx(C / (2 * l_eff), rel=1e-12)
    # The smallest port under the noise limit, re-simulated: its peak speed is the limit.
    smaller = LSsimBL(**(params | dict(Dp=helper.min_diameter)), f=PAGE_GRID).bass_reflex()
    again = derived.port_helper(PAGE_GRID, smaller[4], drive, params["Vab"], params["fb"],
                                helper.min_diameter)
    assert again.peak_velocity == pytest.approx(derived.PORT_NOISE_LIMIT, rel=1e-9)


def test_port_length_of_design_a_and_the_module_lp():
    res = simulate("bass_reflex")
    helper = derived.port_helper(PAGE_GRID, res[4], drive_of(res, DRIVER), 30.0, 30.0, 70.0)
    assert helper.length == pytest.approx(373.6, abs=0.05)
    assert helper.pipe_resonance == pytest.approx(403.8, abs=0.1)
    # The module's Lp divides the end correction by the air density.
    assert res[19] == pytest.approx(384.0, abs=0.05)


# ---------------------------------------------------------------------------
# The pass-band asymptote, f3 and the peak


@pytest.mark.parametrize("box, changes", [
    ("closed", {}),
    ("bass_reflex", dict(r=2.0)),
    ("passive_radiator", dict(Vrail=3.0)),  # the rail cuts the drive to 2.12 V
    ("bass_reflex", dict(BL=5.0, D=250.0, Mmd=60.0)),
])
def test_pass_band_level_is_the_modules_level_far_above_the_bass(box, changes):
    params = DRIVER | changes | dict(Le=1e-9)
    # Far above the box's corners, without the inductance, the high-pass is 1.
    f = np.array([1e6, 1e7])
    res = simulate(box, f=f, **(changes | dict(Le=1e-9)))
    a = params["D"] / 2000.0
    mms = params["Mmd"] / 1000.0 + 16.0 / 3.0 * RHO * a**3
    drive = min(params["Vd"], params["Vrail"] / math.sqrt(2))
    level = derived.pass_band_level(params["BL"], drive, math.pi * a**2, params["Re"], mms,
                                    params["r"])
    np.testing.assert_allclose(res[0], level, atol=1e-3)
    # The same with the moving mass and area the module returns.
    assert derived.pass_band_level(params["BL"], drive, float(res[18]), params["Re"],
                                   float(res[16]), params["r"]) == pytest.approx(level, abs=1e-9)


def squared_magnitude(sections):
    """|H|^2 of a cascade as polynomials in u = f^2: ("hp2", f0, q) is a
    second-order high-pass, ("lp1", fu) a first-order low-pass."""
    P = np.polynomial.Polynomial
    num, den = P([1.0]), P([1.0])
    for kind, *args in sections:
        if kind == "hp2":
            f0, q = args
            num *= P([0, 0, 1 / f0**4])
            den *= P([1, -2 / f0**2 + 1 / (q * f0) ** 2, 1 / f0**4])
        else:
            den *= P([1, 1 / args[0] ** 2])
    return num, den


def closed_form_f3_and_peak(sections, f_top):
    """f3: the lowest positive root of |H|^2 = 10^-0.3; the peak: the
    highest |H|^2 at a stationary point or at the grid's top."""
    num, den = squared_magnitude(sections)

    def positive_real(poly):
        roots = poly.roots()
        return np.sort(roots[(np.abs(roots.imag) < 1e-9 * np.abs(roots)) & (roots.real > 0)].real)

    u3 = positive_real(num - 10**-0.3 * den)[0]
    stationary = positive_real(num.deriv() * den - num * den.deriv())
    candidates = [u for u in stationary if u < f_top**2] + [f_top**2]
    peak = max(10 * math.log10(num(u) / den(u)) for u in candidates)
    return math.sqrt(u3), peak


# 0.3 % steps: an error of one step on f3 would be six times the tolerance.
FINE_GRID = np.geomspace(0.5, 5000.0, 3000)
BUTTERWORTH_4 = [("hp2", 5.0, 1 / (2 * math.cos(math.pi / 8))),
                 ("hp2", 5.0, 1 / (2 * math.cos(3 * math.pi / 8)))]


@pytest.mark.parametrize("sections", [
    pytest.param([("hp2", 5.0, 0.5)], id="2nd order, Q 0.5"),
    pytest.param([("hp2", 5.0, 2.0)], id="2nd order, Q 2"),
    pytest.param([("hp2", 5.0, 2.0), ("lp1", 25.0)], id="2nd order, Q 2, inductance corner"),
    pytest.param([("hp2", 5.0, 1 / math.sqrt(2)), ("lp1", 20.0)], id="2nd order, Q 0.71, corner"),
    pytest.param(BUTTERWORTH_4, id="4th-order Butterworth"),
    pytest.param(BUTTERWORTH_4 + [("lp1", 30.0)], id="4th-order Butterworth, corner"),
    pytest.param([("hp2", 4.0, 0.6), ("hp2", 6.0, 1.8), ("lp1", 40.0)], id="4th order, peaky"),
])
def test_f3_and_peak_against_closed_form_high_passes(sections):
    num, den = squared_magnitude(sections)
    asymptote = 90.0
    level = asymptote + 10 * np.log10(num(FINE_GRID**2) / den(FINE_GRID**2))
    f3, peak = derived.f3_and_peak(FINE_GRID, level, asymptote)
    expected_f3, expected_peak = closed_form_f3_and_peak(sections, FINE_GRID[-1])
    assert f3[0] == pytest.approx(expected_f3, rel=5e-4)
    assert peak[0] == pytest.approx(expected_peak, abs=0.002)


def test_f3_and_peak_rows_their_own_asymptotes_and_the_edge_cases():
    num, den = squared_magnitude([("hp2", 5.0, 1 / math.sqrt(2))])
    level = 10 * np.log10(num(FINE_GRID**2) / den(FINE_GRID**2))
    dipped = level.copy()
    dipped[(FINE_GRID > 100) & (FINE_GRID < 120)] -= 6.0  # a notch far above the corner
    rows = np.vstack([level + 90.0, np.full_like(FINE_GRID, 85.0), dipped + 80.0,
                      level + 70.0])
    f3, peak = derived.f3_and_peak(FINE_GRID, rows, np.array([90.0, 85.0, 80.0, 75.0]))
    butterworth_f3 = closed_form_f3_and_peak([("hp2", 5.0, 1 / math.sqrt(2))], 5000.0)[0]
    assert f3[0] == pytest.approx(butterworth_f3, rel=5e-4)
    assert np.isnan(f3[1])  # holds to the bottom of the grid
    assert 119.0 < f3[2] < 120.0  # followed down from the top, the notch comes first
    assert np.isnan(f3[3])  # never within 3 dB of its asymptote
    np.testing.assert_allclose(peak, [0.0, 0.0, 0.0, -5.0], atol=0.002)


def test_f3_of_design_a_with_a_large_inductance_is_the_high_pass_f3():
    # At Le = 2 mH the inductance corner lies near 560 Hz; f3 against the
    # asymptote is still that of the box's high-pass alone.
    f = np.geomspace(10.0, 20000.0, 3000)
    levels = np.vstack([simulate("bass_reflex", f=f, Le=le)[0] for le in (2.0, 1e-9)])
    res = simulate("bass_reflex", f=f, Le=2.0)
    asymptote = derived.pass_band_level(8.0, 2.83, float(res[18]), 6.0, float(res[16]), 1.0)
    f3, peak = derived.f3_and_peak(f, levels, asymptote)
    assert f3[0] == pytest.approx(38.2, abs=0.1)
    assert f3[0] == pytest.approx(f3[1], abs=0.1)
    assert peak[0] == pytest.approx(peak[1], abs=0.1)


def test_box_map_simulates_every_cell_like_a_single_design():
    vab_axis, fb_axis = np.linspace(10.0, 60.0, 6), np.linspace(25.0, 45.0, 5)
    grid = derived.box_map(DRIVER | {"Pe": 40.0}, "bass_reflex", PAGE_GRID, vab_axis, fb_axis)
    assert grid.designs == 30 and grid.vab.size == 30
    # Vab varies fastest; each cell is the design simulated on its own, its
    # level the circuit's as the page draws it.
    k = 13
    vab, fb = grid.vab[k], grid.fb[k]
    assert (vab, fb) == (vab_axis[k % 6], fb_axis[k // 6])
    alone = simulate("bass_reflex", Vab=vab, fb=fb)
    level = derived.level_of(derived.circuit_curves("bass_reflex", PAGE_GRID, alone,
                                                    DRIVER | dict(Vab=vab, fb=fb)).pressure)
    f3, peak = derived.f3_and_peak(PAGE_GRID, level, grid.asymptote)
    assert grid.f3[k] == pytest.approx(f3[0], rel=1e-12)
    assert grid.peak[k] == pytest.approx(peak[0], abs=1e-9)
    closed = derived.box_map(DRIVER | {"Pe": 40.0}, "closed", PAGE_GRID, vab_axis, None)
    assert closed.fb is None and closed.designs == 6
    # A larger closed box reaches lower, with less of a hump.
    assert np.all(np.diff(closed.f3) < 0) and np.all(np.diff(closed.peak) < 0)


# ---------------------------------------------------------------------------
# Group delay


def closed_box_corner(p):
    """Box resonance and total Q of the closed box, from the driver's
    parameters and the physics of a piston in a sealed box."""
    a = p["D"] / 2000.0
    sd = math.pi * a**2
    mms = p["Mmd"] / 1000.0 + 16.0 / 3.0 * RHO * a**3  # air load on both faces
    cms = p["Cms"] * 1e-6
    ws = 1.0 / math.sqrt(mms * cms)
    qes = p["Re"] * math.sqrt(mms / cms) / p["BL"] ** 2
    vas = RHO * C**2 * sd**2 * cms  # m^3
    k = math.sqrt(1.0 + vas / (p["Vab"] / 1000.0))  # the box air stiffens the suspension
    qmc, qec = p["Qms"] * k, qes * k
    inductance_corner = (mms / (p["Mmd"] / 1000.0)) * p["Re"] / (p["Le"] / 1000.0)
    return ws * k, qmc * qec / (qmc + qec), inductance_corner


@pytest.mark.parametrize("le, r", [
    (1e-6, 1.0),  # inductance negligible: the high-pass alone
    (1e-6, 3.0),  # a longer travel time, which must not show
    (0.5, 1.0),  # with the first-order roll-off of the voice-coil inductance
])
def test_group_delay_of_a_low_q_closed_box_is_the_high_pass_delay(le, r):
    # A strong motor in a large box: Qtc about 0.49.
    params = DRIVER | dict(BL=10.0, Vab=60.0, Le=le, r=r)
    wc, qtc, wu = closed_box_corner(params)
    assert 0.45 < qtc < 0.55
    res = simulate("closed", **{k: params[k] for k in ("BL", "Vab", "Le", "r")})
    w = 2 * np.pi * PAGE_GRID
    x = w / wc
    # Pressure ~ s^2 / (s^2 + s/Q + 1) / (1 + jw/wu): the numerator's phase
    # is constant, the two denominators give the delay.
    high_pass = (1 / wc) * (1 / qtc) * (1 + x**2) / ((1 - x**2) ** 2 + (x / qtc) ** 2)
    roll_off = (1 / wu) / (1 + (w / wu) ** 2)
    expected_ms = (high_pass + roll_off) * 1000.0
    got = derived.group_delay(PAGE_GRID, res[1], r)
    np.testing.assert_allclose(got, expected_ms, rtol=2e-3, atol=0.02)
    assert 7.0 < got[0] < 8.0  # ~1/(Q wc) at the bottom: the travel time of 2.9 ms and more is out


# ---------------------------------------------------------------------------
# The export files


def test_frd_and_zma_read_back_as_the_modules_arrays():
    r = 2.0
    res = simulate("bass_reflex", r=r)
    notes = ["Woofer A\nwith a line break", "Bass reflex, half space"]
    frd = exports.frd_text(PAGE_GRID, res[0], res[1], r, notes)
    zma = exports.zma_text(PAGE_GRID, res[5], notes)
    for text in (frd, zma):
        header = [line for line in text.splitlines() if line.startswith("*")]
        assert len(header) == 3 and "Woofer A with a line break" in header[0]
        assert len(text.splitlines()) == 3 + PAGE_GRID.size
    f, level, phase = np.loadtxt(frd.splitlines(), comments="*", unpack=True)
    np.testing.assert_allclose(f, PAGE_GRID, rtol=1e-8)
    np.testing.assert_allclose(level, res[0], rtol=1e-8)
    # The phase is the pressure's without the travel time r / c: in the pass
    # band of the closed-form fourth-order high-pass times the inductance's
    # low-pass, it is near 0, while r / c alone would turn it 2 pi 7.3 times at 1.25 kHz.
    expected = np.angle(res[1] * np.exp(2j * np.pi * PAGE_GRID * r / C), deg=True)
    np.testing.assert_allclose(np.exp(1j * np.radians(phase)), np.exp(1j * np.radians(expected)),
                               atol=1e-7)
    band = (PAGE_GRID > 150) & (PAGE_GRID < 300)
    assert np.abs(phase[band]).max() < 30.0
    f, magnitude, z_phase = np.loadtxt(zma.splitlines(), comments="*", unpack=True)
    np.testing.assert_allclose(magnitude, np.abs(res[5]), rtol=1e-8)
    np.testing.assert_allclose(z_phase, np.angle(res[5], deg=True), atol=1e-6)
