"""The example page's derived curves (examples/webapp/derived.py) against
independent computations whose answers are known: the closed box's group
delay against the analytic delay of a second-order high-pass, the maximum
SPL against a simulation re-run at the limiting drive, the port's air speed
against the volume velocity through the port area, and f3 and the peak
against curves with known corners."""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

from webapp import derived  # noqa: E402
from app.calculations.loudspeaker import LSsimBL  # noqa: E402

RHO, C = 1.255, 343.0
PAGE_GRID = np.geomspace(10.0, 20000.0, 300)  # the example page's design A
DRIVER = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
              BL=8.0, Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=70.0, Qp=7.0, fp=20.0, Mpr=100.0)
METHODS = {"closed": "closed_back", "bass_reflex": "bass_reflex",
           "passive_radiator": "passive_radiator"}


def simulate(box, f=PAGE_GRID, **changes):
    sim = LSsimBL(**(DRIVER | changes), f=f)
    with np.errstate(invalid="ignore", divide="ignore"):
        return getattr(sim, METHODS[box])()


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
# Maximum SPL


@pytest.mark.parametrize("box", list(METHODS))
def test_max_spl_is_the_rail_headroom_where_excursion_is_far_from_xmax(box):
    res = simulate(box)
    spl, cone_limited = derived.max_spl(res[0], res[3], DRIVER["Xmax"], DRIVER["Vd"],
                                        DRIVER["Vrail"])
    far = PAGE_GRID > 300.0  # |Xd| well under a tenth of Xmax up here
    assert np.abs(res[3][far]).max() < 0.05 * DRIVER["Xmax"]
    headroom = 20 * math.log10(DRIVER["Vrail"] / math.sqrt(2) / DRIVER["Vd"])  # 13.97 dB
    np.testing.assert_allclose(spl[far], res[0][far] + headroom, atol=1e-9)
    assert not cone_limited[far].any()
    # The same as simulating at the full rail.
    at_rail = simulate(box, Vd=DRIVER["Vrail"] / math.sqrt(2))
    np.testing.assert_allclose(spl[far], at_rail[0][far], atol=1e-9)


def test_max_spl_when_the_rail_already_limits_the_drive():
    # Vrail / sqrt(2) = 2.12 V is below Vd: the simulation already runs at
    # the rail, so where the cone has room there is no headroom left.
    res = simulate("bass_reflex", Vrail=3.0)
    spl, cone_limited = derived.max_spl(res[0], res[3], DRIVER["Xmax"], DRIVER["Vd"], 3.0)
    far = PAGE_GRID > 300.0
    np.testing.assert_allclose(spl[far], res[0][far], atol=1e-9)
    assert not cone_limited[far].any()


@pytest.mark.parametrize("box, f0", [
    ("closed", 20.0),
    ("bass_reflex", 15.0),  # below the tuning, where the cone unloads
    ("passive_radiator", 12.0),
])
def test_max_spl_where_xmax_limits_is_the_level_at_xmax(box, f0):
    f = np.array([f0, 1000.0])
    res = simulate(box, f=f, Vrail=1000.0)
    spl, cone_limited = derived.max_spl(res[0], res[3], DRIVER["Xmax"], DRIVER["Vd"], 1000.0)
    assert cone_limited[0]
    # Re-simulate at the drive that takes the cone exactly to Xmax at f0.
    drive = DRIVER["Vd"] * DRIVER["Xmax"] / abs(res[3][0])
    at_xmax = simulate(box, f=f, Vrail=1000.0, Vd=drive)
    assert abs(at_xmax[3][0]) == pytest.approx(DRIVER["Xmax"], rel=1e-12)
    assert spl[0] == pytest.approx(at_xmax[0][0], abs=1e-9)


# ---------------------------------------------------------------------------
# Port air velocity


@pytest.mark.parametrize("dp", [50.0, 70.0, 120.0])
def test_port_velocity_is_the_volume_velocity_through_the_port(dp):
    res = simulate("bass_reflex", Dp=dp)
    port_area = math.pi * (dp / 2000.0) ** 2
    # Ud is RMS: the peak speed is sqrt(2) |Ud| / area.
    expected = math.sqrt(2) * np.abs(res[2]) / port_area
    np.testing.assert_allclose(derived.port_velocity(PAGE_GRID, res[4]), expected, rtol=1e-12)


# ---------------------------------------------------------------------------
# f3 and the pass-band peak


def high_pass_level(f, f0, q):
    """Level [dB] of a second-order high-pass, 90 dB in the pass band."""
    x = f / f0
    return 90.0 + 10 * np.log10(x**4 / ((1 - x**2) ** 2 + (x / q) ** 2))


def high_pass_f3(f0, q):
    """Where the high-pass is 3 dB down, |H|^2 = g = 10^-0.3: with
    u = (f/f0)^2, (1 - g) u^2 + g (2 - 1/q^2) u - g = 0."""
    g, b = 10**-0.3, 2 - 1 / q**2
    u = (-g * b + math.sqrt((g * b) ** 2 + 4 * (1 - g) * g)) / (2 * (1 - g))
    return f0 * math.sqrt(u)


# A corner far under the pass band, so that the band is flat to a thousandth
# of a dB, on a grid of 0.3 % steps (an error of one step is six times the
# tolerance on f3).
CORNER = 5.0
FINE_GRID = np.geomspace(0.5, 5000.0, 3000)


@pytest.mark.parametrize("q", [0.5, 1 / math.sqrt(2), 1.0, 2.0])
def test_f3_and_peak_of_a_second_order_high_pass(q):
    level = high_pass_level(FINE_GRID, CORNER, q)
    passband, f3, peak = derived.f3_and_peak(FINE_GRID, level)
    # The high-pass peaks at q^2 / sqrt(q^2 - 1/4) for q above 1/sqrt(2).
    expected_peak = 20 * math.log10(q**2 / math.sqrt(q**2 - 0.25)) if q > 0.75 else 0.0
    assert passband[0] == pytest.approx(90.0, abs=0.002)
    assert f3[0] == pytest.approx(high_pass_f3(CORNER, q), rel=5e-4)
    assert peak[0] == pytest.approx(expected_peak, abs=0.002)


def test_f3_rows_are_independent_and_a_dip_counts():
    level = high_pass_level(FINE_GRID, CORNER, 1 / math.sqrt(2))
    flat = np.full_like(FINE_GRID, 85.0)  # holds to the bottom of the grid
    dipped = level.copy()
    dipped[(FINE_GRID > 100) & (FINE_GRID < 120)] -= 6.0  # a notch far above the corner
    passband, f3, peak = derived.f3_and_peak(FINE_GRID, np.vstack([level, flat, dipped]))
    np.testing.assert_allclose(passband, [90.0, 85.0, 90.0], atol=0.002)
    assert f3[0] == pytest.approx(high_pass_f3(CORNER, 1 / math.sqrt(2)), rel=5e-4)
    assert np.isnan(f3[1])
    # Followed down from the pass band, the level first falls 3 dB under at the notch.
    assert 119.0 < f3[2] < 120.0
    np.testing.assert_allclose(peak, 0.0, atol=0.002)


@pytest.mark.parametrize("f", [np.geomspace(300.0, 5000.0, 50), np.geomspace(10.0, 150.0, 50)])
def test_f3_needs_a_grid_below_and_into_the_pass_band(f):
    with pytest.raises(ValueError, match="must reach below and into"):
        derived.f3_and_peak(f, np.zeros((1, f.size)))


def test_box_map_simulates_every_cell_like_a_single_design():
    vab_axis, fb_axis = np.linspace(10.0, 60.0, 6), np.linspace(25.0, 45.0, 5)
    grid = derived.box_map(DRIVER, "bass_reflex", PAGE_GRID, vab_axis, fb_axis)
    assert grid.designs == 30 and grid.vab.size == 30
    # Vab varies fastest; each cell is the design simulated on its own.
    k = 13
    vab, fb = grid.vab[k], grid.fb[k]
    assert (vab, fb) == (vab_axis[k % 6], fb_axis[k // 6])
    alone = derived.f3_and_peak(PAGE_GRID, simulate("bass_reflex", Vab=vab, fb=fb)[0])
    assert (grid.passband[k], grid.f3[k], grid.peak[k]) == (alone[0][0], alone[1][0], alone[2][0])
    closed = derived.box_map(DRIVER, "closed", PAGE_GRID, vab_axis, None)
    assert closed.fb is None and closed.designs == 6
    # A larger closed box reaches lower.
    assert np.all(np.diff(closed.f3) < 0)
