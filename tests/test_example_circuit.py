"""The example page's curves and figures against the lumped circuit of
tests/circuit_model.py: a driver in a closed box, a bass-reflex box and a
box with a passive radiator solved per frequency, with the coil's
inductance in series and the radiator's suspension and the box air in the
circuit.  The page derives its curves from the module's tuple
(examples/webapp/derived.py: circuit_curves); the circuit knows nothing of
the module."""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

import circuit_model as cm  # noqa: E402
from webapp import charts, derived, exports, form, simulation  # noqa: E402

# The page's example designs.
A = {k: float(v) for k, v in form.DEFAULT_DESIGNS["a"].items() if k not in ("name", "box")}
B = {k: float(v) for k, v in form.DEFAULT_DESIGNS["b"].items() if k not in ("name", "box")}
# A sealed 10-inch subwoofer with a long coil (Le 1.5 mH) on a 3.5 ohm voice coil.
SUB = A | dict(D=210.0, Mmd=110.0, Cms=200.0, Qms=5.0, BL=15.0, Re=3.5, Le=1.5, Vab=25.0,
               Xmax=10.0, Vrail=40.0, Pe=300.0)
# A 12-inch woofer in 120 litres tuned to 22 Hz.
TWELVE = A | dict(D=250.0, Mmd=95.0, Cms=220.0, Qms=6.0, BL=14.0, Re=5.5, Le=1.2, Vab=120.0,
                  fb=22.0, Dp=100.0, Xmax=9.0, Vrail=40.0, Pe=300.0)
# A 6.5-inch woofer with an 8-inch passive radiator in 15 litres.  The
# module's Qp is one lumped loss spread over its quartic, which no single
# element of a circuit gives; the comparisons with the circuit make it
# negligible (Qp 10^4 against a lossless radiator).
RADIATOR = A | dict(D=130.0, Mmd=18.0, Cms=800.0, Qms=5.0, BL=6.5, Re=5.6, Le=0.6, Vab=15.0,
                    fb=38.0, fp=20.6, Dp=170.0, Mpr=58.5, Qp=1e4, Xmax=6.0)

DESIGNS = [
    pytest.param(A, "bass_reflex", id="A bass reflex"),
    pytest.param(B, "bass_reflex", id="B bass reflex"),
    pytest.param(A, "closed", id="A closed"),
    pytest.param(B, "closed", id="B closed"),
    pytest.param(A | dict(Dp=200.0, Qp=1e4), "passive_radiator", id="A radiator"),
    pytest.param(B | dict(Dp=200.0, Qp=1e4), "passive_radiator", id="B radiator"),
    pytest.param(SUB, "closed", id="sealed 10-inch, Le 1.5 mH"),
    pytest.param(TWELVE, "bass_reflex", id="12-inch, 120 l at 22 Hz"),
    pytest.param(RADIATOR, "passive_radiator", id="6.5-inch with 8-inch radiator"),
]


def design(values: dict, box: str, f_from=10.0, f_to=20000.0, points=300) -> form.Design:
    return form.Design("a", "test", box, values | dict(f_from=f_from, f_to=f_to, points=points))


def circuit(values: dict, box: str, f, **kwargs) -> cm.Circuit:
    """The circuit of the design; a radiator gets the mass that tunes it to fb."""
    return cm.solve(values, f, box, radiator_loss="none" if box == "passive_radiator" else "series",
                    **kwargs)


def below_ka(values: dict, f: np.ndarray, ka: float = derived.CIRCUIT_KA) -> np.ndarray:
    return 2 * np.pi * f * (values["D"] / 2000.0) / cm.C <= ka


def compared(values: dict, box: str, f: np.ndarray) -> np.ndarray:
    """Where the page's level is checked against the circuit's: below ka
    0.5, and for a passive radiator away from its notch at fp (both are
    zero there, and the level is rounding)."""
    keep = below_ka(values, f)
    if box == "passive_radiator":
        keep &= np.abs(np.log(f / values["fp"])) > 0.02
    return keep


def db(x):
    return 20.0 * np.log10(np.abs(x))


@pytest.mark.parametrize("values, box", DESIGNS)
def test_the_pages_curves_are_the_circuits_in_the_bass_and_low_midrange(values, box):
    d = design(values, box)
    result = simulation.simulate(d)
    f = d.freqs
    c = circuit(values, box, f)
    band = compared(values, box, f)
    np.testing.assert_allclose(result.level[band], c.level[band], atol=0.05)
    # The pressure's phase (the page's FRD column) and the impedance.
    np.testing.assert_allclose(result.pressure[band], c.pressure[band], rtol=0.01)
    np.testing.assert_allclose(result.impedance[band], c.impedance[band], rtol=0.01)
    # Complex excursions to 1 % of their size, cone and port or radiator.
    np.testing.assert_allclose(result.circuit.cone[band], c.cone[band], rtol=0.01)
    if box == "bass_reflex":
        air = derived.port_excursion(f, result.vent, values["fb"])
        np.testing.assert_allclose(air[band], c.vent[band], rtol=0.01)
    elif box == "passive_radiator":
        np.testing.assert_allclose(result.vent[band], c.vent[band], rtol=0.01,
                                   atol=0.01 * np.abs(c.vent[band]).max())


@pytest.mark.parametrize("values, box", DESIGNS)
def test_high_up_the_page_keeps_the_modules_rise_without_a_step(values, box):
    d = design(values, box, points=2000)
    result = simulation.simulate(d)
    f = d.freqs
    module = result.module
    above = ~below_ka(values, f, derived.MODULE_KA)
    np.testing.assert_allclose(result.level[above], module[0][above], atol=1e-9)
    # From the circuit's level to the module's over an octave: no step on a fine grid.
    blend = ~below_ka(values, f) & ~above
    steps = np.abs(np.diff(result.level[blend.nonzero()[0].min() - 1:above.nonzero()[0].min() + 1]))
    assert steps.max() < 0.05


@pytest.mark.parametrize("values, box, low, high, module_off", [
    # The worked departures the page mends: the module's level is 0.20 to
    # 0.22 dB under the circuit's at 100-200 Hz for the example design,
    (A, "bass_reflex", 100.0, 200.0, (-0.221, -0.198)),
    # 1.3 to 1.8 dB for the sealed subwoofer with Le 1.5 mH, at 100-150 Hz.
    (SUB, "closed", 100.0, 150.0, (-1.80, -1.32)),
])
def test_the_modules_inductance_corner_is_what_the_page_mends(values, box, low, high, module_off):
    f = np.geomspace(low, high, 50)
    result = simulation.simulate(design(values, box, low, high, 50))
    c = circuit(values, box, f)
    off = result.module[0] - c.level
    assert off.min() == pytest.approx(module_off[0], abs=0.01)
    assert off.max() == pytest.approx(module_off[1], abs=0.01)
    np.testing.assert_allclose(result.level, c.level, atol=0.01)


def test_the_vented_cone_with_the_inductance_at_2_khz():
    # The module's vented cone excursion has no inductance: 1.42 times the
    # circuit's at 2 kHz for design A; the page's sits within the module's
    # air-load rise (at most Mms/Mmd, 1.14) of the circuit's.
    f = np.array([2000.0])
    result = simulation.simulate(design(A, "bass_reflex", 2000.0, 2001.0, 2))
    c = circuit(A, "bass_reflex", np.array([2000.0, 2001.0]))
    assert abs(result.module[3][0] / c.cone[0]) == pytest.approx(1.42, abs=0.01)
    mms = cm.driver(A)["mms"]
    assert 1.0 < abs(result.circuit.cone[0] / c.cone[0]) < mms / (A["Mmd"] / 1000.0)
    assert f.size == 1


@pytest.mark.parametrize("values", [A | dict(Dp=200.0), B | dict(Dp=200.0), RADIATOR])
def test_the_modules_radiator_cone_and_impedance_are_too_large_by_the_stiffness_ratio(values):
    # Lossless, the module's cone excursion and motional impedance are the
    # circuit's times (1 + alpha + gamma) / (1 + gamma) at every frequency.
    values = values | dict(Qp=1e6, Le=1e-9)
    f = np.geomspace(10.0, 300.0, 40)
    result = simulation.simulate(design(values, "passive_radiator", 10.0, 300.0, 40))
    c = circuit(values, "passive_radiator", f)
    d = cm.driver(values)
    ratio = 1.0 + (d["vas"] / values["Vab"]) * (values["fp"] / values["fb"]) ** 2
    np.testing.assert_allclose(result.module[3] / c.cone, ratio, rtol=1e-4)
    motional = (result.module[5] - values["Re"]) / (c.impedance - values["Re"])
    np.testing.assert_allclose(motional, ratio, rtol=1e-4)


def test_the_radiator_designs_worked_figures():
    # 1.41 = (1 + alpha + gamma) / (1 + gamma) for the 6.5-inch design; its
    # maximum SPL where Xmax limits is 20 log10 of it over the module's (the
    # coil's inductance, which adds its own share, set aside).
    values = RADIATOR | dict(Le=1e-9)
    d = design(values, "passive_radiator", 10.0, 300.0, 200)
    result = simulation.simulate(d)
    ratio = abs(result.module[3][0] / result.circuit.cone[0])
    assert ratio == pytest.approx(1.41, abs=0.005)
    module_drive = derived.max_drive(result.module[3], values["Xmax"], values["Vd"],
                                     values["Vrail"], 1e9, values["Re"])
    page_drive = derived.max_drive(result.circuit.cone, values["Xmax"], values["Vd"],
                                   values["Vrail"], 1e9, values["Re"])
    xmax = module_drive.limit == derived.LIMITS.index("Xmax")
    assert xmax[0]
    lift = derived.max_spl(result.level, page_drive) - derived.max_spl(result.level, module_drive)
    assert lift[0] == pytest.approx(20 * math.log10(ratio), abs=1e-9)
    assert f"{lift[0]:.2f}" == "2.97"
    # The radiator's excursion at 200 Hz: the module's is the net flow less
    # its own cone's share, far from the circuit's.
    f = d.freqs
    c = circuit(values, "passive_radiator", f)
    at = np.argmin(np.abs(f - 200.0))
    assert abs(result.module[4][at]) > 5 * abs(c.vent[at])
    assert abs(result.vent[at]) == pytest.approx(abs(c.vent[at]), rel=0.01)


@pytest.mark.parametrize("values, box", [(A, "bass_reflex"), (A | dict(Le=2.0), "bass_reflex"),
                                         (SUB, "closed"), (TWELVE, "bass_reflex")])
def test_f3_and_peak_are_the_circuits(values, box):
    result = simulation.simulate(design(values, box))
    # The circuit's level on a fine grid against the pass-band asymptote,
    # the mass-controlled level of the circuit without its coil.
    f = np.geomspace(10.0, 1000.0, 100001)
    level = circuit(values, box, f).level
    asymptote = circuit(values, box, np.array([1e6, 2e6]), le=0.0).level[0]
    top = np.argmax(level)
    under = np.nonzero(level[:top] < asymptote - 3.0)[0].max()
    assert result.figures["f3"] == pytest.approx(f[under], abs=0.05)
    assert result.figures["peak"] == pytest.approx(level[top] - asymptote, abs=0.02)


# ---------------------------------------------------------------------------
# Group delay


def circuit_delay(values, box, f, step=1e-6):
    """-d(phase)/dw of the circuit's pressure without r/c, in ms, by a
    difference over a step far below the page's."""
    def phase(g):
        c = circuit(values, box, g)
        return c.pressure * np.exp(2j * np.pi * g * values["r"] / cm.C)
    turn = np.angle(phase(f * (1 + step)) * np.conj(phase(f * (1 - step))))
    return -turn / (2 * np.pi * f * 2 * step) * 1000.0


@pytest.mark.parametrize("values, box, points", [
    (B, "bass_reflex", 120),  # design B's own grid: the worst ends
    (A, "bass_reflex", 300),
    (SUB, "closed", 120),
])
def test_group_delay_is_the_circuits_to_1_percent_also_at_the_ends_of_the_grid(values, box, points):
    d = design(values, box, 10.0, 20000.0, points)
    delay = simulation.derived_curves(simulation.simulate(d))["delay"]
    f = d.freqs
    band = below_ka(values, f)
    expected = circuit_delay(values, box, f)
    np.testing.assert_allclose(delay[band], expected[band], rtol=0.01)
    assert delay[0] == pytest.approx(expected[0], rel=0.01)  # the bottom of the grid


def test_the_radiators_notch_breaks_the_delay_instead_of_a_spike():
    values = A | dict(Dp=200.0)
    d = design(values, "passive_radiator", 10.0, 20000.0, 300)
    delay = simulation.derived_curves(simulation.simulate(d))["delay"]
    f = d.freqs
    notch = np.argmin(np.abs(np.log(f / values["fp"])))
    assert np.isnan(delay[notch])
    assert np.isfinite(np.delete(delay, notch)).all()
    # No spike elsewhere: the delay stays within that of the box's resonances.
    assert np.abs(np.delete(delay, notch)).max() < 60.0
    # A grid point exactly at fp: the local difference straddles the zero.
    exact = derived.local_group_delay(np.array([values["fp"], 40.0]),
                                      lambda g: simulation.circuit(d, g)[1].pressure, values["r"])
    assert np.isnan(exact[0]) and np.isfinite(exact[1])


# ---------------------------------------------------------------------------
# Figures


@pytest.mark.parametrize("values, box, shown", [
    (B, "bass_reflex", "4.40"),  # design B: the drive that takes its cone to Xmax
    (A, "closed", None),
    (SUB, "closed", None),
    (RADIATOR, "passive_radiator", None),
])
def test_the_drive_to_xmax_takes_the_circuits_cone_to_xmax(values, box, shown):
    d = design(values, box, 10.0, 20000.0, 120)
    result = simulation.simulate(d)
    fig = result.figures
    # Driven at that peak voltage, the circuit's cone reaches Xmax at that
    # frequency and nowhere goes beyond it on a fine grid.
    rms = fig["xmax_volts"] / math.sqrt(2)
    fine = np.geomspace(10.0, 2000.0, 4000)
    c = circuit(values | dict(Vd=rms, Vrail=1e6), box, np.array([fig["xmax_at"], 20.0]))
    assert abs(c.cone[0]) == pytest.approx(values["Xmax"], rel=1e-3)
    c = circuit(values | dict(Vd=rms, Vrail=1e6), box, fine)
    assert np.abs(c.cone).max() < values["Xmax"] * 1.003
    assert fig["xmax_power"] == pytest.approx(rms**2 / values["Re"], rel=1e-12)
    if shown:
        assert f"{fig['xmax_volts']:.2f}" == shown


@pytest.mark.parametrize("values, box", [(A, "bass_reflex"), (B, "closed"), (SUB, "closed"),
                                         (RADIATOR, "passive_radiator")])
def test_sensitivity_is_the_circuits_pass_band_at_1_w_and_1_m(values, box):
    result = simulation.simulate(design(values | dict(r=2.5), box))
    # The circuit without the coil, far above every resonance: its level at
    # 1 W into Re and 1 m there is the pass band's.
    one_watt = values | dict(Vd=math.sqrt(values["Re"]), Vrail=1e6, r=1.0)
    c = circuit(one_watt, box, np.array([1e5, 2e5]), le=0.0)
    assert f"{result.figures['sensitivity']:.2f}" == f"{c.level[0]:.2f}"
    # The module's SEN: 0.32 dB under, its constant of another air density.
    assert result.figures["sensitivity"] - result.figures["SEN"] == pytest.approx(0.32, abs=0.005)


@pytest.mark.parametrize("values", [A, B, SUB])
def test_qtc_is_the_circuits_level_at_fc_over_the_pass_band(values):
    result = simulation.simulate(design(values, "closed"))
    fc = result.figures["fc"]
    # Without the coil the closed box is a second-order high-pass, whose
    # level at its corner is Qtc over the pass band.
    c = circuit(values, "closed", np.array([fc, 1e5]), le=0.0)
    assert 10 ** ((c.level[0] - c.level[1]) / 20) == pytest.approx(result.figures["Qtc"], abs=5e-4)


def test_the_quiet_ports_length_is_the_helmholtz_resonators():
    values = B
    result = simulation.simulate(design(values, "bass_reflex"))
    fig = result.figures
    radius = fig["port_min_dp"] / 2000.0
    l_eff = fig["port_min_length"] / 1000.0 + 1.462 * radius
    tuned = cm.C / (2 * math.pi) * math.sqrt(math.pi * radius**2 / (values["Vab"] / 1000 * l_eff))
    assert tuned == pytest.approx(values["fb"], rel=1e-9)


@pytest.mark.parametrize("fb, dp, length, note", [
    (200.0, 70.0, -41.6, True),  # too high for a 70 mm port
    (30.0, 70.0, 373.6, False),
])
def test_a_port_length_at_or_below_zero_says_the_tuning_is_too_high(fb, dp, length, note):
    result = simulation.simulate(design(A | dict(fb=fb, Dp=dp), "bass_reflex"))
    cell = charts.figure_cell("port_length", "{:.1f}", result)
    assert cell.text == f"{length:.1f}"
    assert ("too high" in cell.note) is note


def test_a_radiators_tuning_and_mass_are_the_circuits():
    values = RADIATOR | dict(Qp=1e6)
    result = simulation.simulate(design(values, "passive_radiator"))
    fig = result.figures
    # The physical tuning: where the circuit's cone stands still (the
    # radiator, on its suspension and the box air, takes all the flow).
    f = np.geomspace(30.0, 80.0, 20001)
    c = cm.solve(values, f, "passive_radiator", radiator_mass=values["Mpr"] / 1000.0,
                 radiator_loss="none")
    assert fig["fb_radiator"] == pytest.approx(f[np.argmin(np.abs(c.cone))], rel=1e-4)
    # Entered fb 38 Hz: Mpr 58.5 g, fp 20.6 Hz, Dp 170 mm and 15 litres tune to 51.2 Hz.
    assert f"{fig['fb_radiator']:.1f}" == "51.2"
    assert "+35 %" in charts.figure_cell("fb_radiator", "{:.1f}", result).note
    # The mass on the same suspension that tunes to the entered fb: there the
    # circuit's cone stands still.
    suspension = 1.0 / (values["Mpr"] / 1000.0 * (2 * math.pi * values["fp"]) ** 2)
    c = cm.solve(values, f, "passive_radiator", radiator_mass=fig["mpr_for_fb"] / 1000.0,
                 radiator_compliance=suspension, radiator_loss="none")
    assert f[np.argmin(np.abs(c.cone))] == pytest.approx(values["fb"], rel=1e-4)
    assert "%" in charts.figure_cell("mpr_for_fb", "{:.1f}", result).note
    # A radiator whose mass and suspension tune to the entered fb: nothing flagged.
    agreeing = values | dict(Mpr=cm.radiator_mass_for_tuning(values) * 1000.0)
    agreeing = simulation.simulate(design(agreeing, "passive_radiator"))
    assert agreeing.figures["fb_radiator"] == pytest.approx(values["fb"], rel=1e-9)
    assert charts.figure_cell("fb_radiator", "{:.1f}", agreeing).note == ""
    assert charts.figure_cell("mpr_for_fb", "{:.1f}", agreeing).note == ""


def test_vmax_is_labelled_for_what_it_is():
    # Qts 0.515: the module's formula gives 0.464 of the drive that takes an
    # infinite-baffle cone to Xmax (which, without a peak, is the static one).
    values = A | dict(BL=7.70, Xmax=5.0)
    result = simulation.simulate(design(values, "closed"))
    assert result.figures["Qts"] == pytest.approx(0.515, abs=0.001)
    baffle = circuit(values | dict(Vab=1e9, Vd=1.0, Vrail=1e6), "closed", np.geomspace(0.5, 200, 400),
                     le=0.0)
    at_xmax = math.sqrt(2) * values["Xmax"] / np.abs(baffle.cone).max()
    assert result.figures["Vmax"] / at_xmax == pytest.approx(0.464, abs=0.001)
    cell = charts.figure_cell("Vmax", "{:.2f}", result)
    assert "not the drive at Xmax" in cell.note
    # Above Qts 0.707 it holds, and says nothing more.
    assert charts.figure_cell("Vmax", "{:.2f}", simulation.simulate(design(B, "closed"))).note == ""


# ---------------------------------------------------------------------------
# The form and the exports


@pytest.mark.parametrize("fb, message", [(20.0, True), (19.0, True), (20.5, False)])
def test_a_radiator_tuned_at_or_below_its_free_air_resonance_is_refused(fb, message):
    submitted = form.default_form() | {"a_box": "passive_radiator", "a_fb": str(fb), "a_fp": "20"}
    errors = form.validate(submitted).errors
    assert ("Must be above fp" in errors.get("a_fb", "")) is message
    # A bass reflex does not read fp.
    assert "a_fb" not in form.validate(submitted | {"a_box": "bass_reflex"}).errors


def test_beside_a_radiators_fb_its_tuning_and_the_mass_for_fb():
    submitted = form.default_form() | {f"a_{k}": f"{RADIATOR[k]:g}" for k in ("Vab", "fb", "fp",
                                                                           "Dp", "Mpr")}
    submitted["a_box"] = "passive_radiator"
    note = form.radiator_tuning_note(submitted, "a")
    fig = simulation.simulate(design(RADIATOR, "passive_radiator")).figures
    assert "tune to 51.2 Hz" in note and f"Mpr {fig['mpr_for_fb']:.1f} g" in note
    assert "+35 % off" in note
    # Within 2 %: no flag.
    mass = cm.radiator_mass_for_tuning(RADIATOR | dict(fb=RADIATOR["fb"] * 1.015)) * 1000
    assert "off" not in form.radiator_tuning_note(submitted | {"a_Mpr": f"{mass:.4f}"}, "a")
    assert form.radiator_tuning_note(submitted | {"a_box": "closed"}, "a") == ""


@pytest.mark.parametrize("values, box", [(SUB, "closed"), (RADIATOR, "passive_radiator")])
def test_the_exports_carry_the_circuits_curves(values, box):
    d = design(values, box, 10.0, 300.0, 80)
    result = simulation.simulate(d)
    notes = simulation.export_notes(result)
    f = d.freqs
    c = circuit(values, box, f)
    keep = compared(values, box, f)
    _, level, phase = np.loadtxt(exports.frd_text(f, result.level, result.pressure, values["r"],
                                                  notes).splitlines(), comments="*", unpack=True)
    np.testing.assert_allclose(level[keep], c.level[keep], atol=0.05)
    source = c.pressure * np.exp(2j * np.pi * f * values["r"] / cm.C)
    np.testing.assert_allclose(np.exp(1j * np.radians(phase[keep])),
                               source[keep] / np.abs(source[keep]), atol=0.01)
    _, magnitude, z_phase = np.loadtxt(exports.zma_text(f, result.impedance, notes).splitlines(),
                                       comments="*", unpack=True)
    np.testing.assert_allclose(magnitude, np.abs(c.impedance), rtol=0.01)
    np.testing.assert_allclose(z_phase, np.angle(c.impedance, deg=True), atol=0.6)
    assert any("lumped circuit" in line for line in notes)
