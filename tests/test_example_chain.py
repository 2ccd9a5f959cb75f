"""The example page's filters before the amplifier and radiation space
(examples/webapp/chain.py, through the page's form and simulation) against
closed forms: the Butterworth magnitude 1 / (1 + (fc/f)^(2n)), a closed box
under a Linkwitz transform against the second-order high-pass of its target,
full space 6.02 dB under half space, the baffle step's limits and Murphy's
frequency 4560 / W (inches), the room gain's 1 + (f_room/f)^4, and the
excursions and the limits against the design re-run without its filters at
the amplifier's voltage."""

from __future__ import annotations

import dataclasses
import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

from webapp import chain, derived, exports, form, simulation  # noqa: E402

HALF = 20.0 * math.log10(0.5)  # -6.02 dB
CORNER = 10.0 * math.log10(0.5)  # -3.01 dB


def db(x):
    return 20.0 * np.log10(np.abs(x))


def design(**changes: str) -> form.Design:
    """Design A of the page's form with some fields changed."""
    checked = form.validate(form.default_form() | {f"a_{k}": v for k, v in changes.items()})
    assert not checked.errors, checked.errors
    return checked.designs[0]


# ---------------------------------------------------------------------------
# The filters


@pytest.mark.parametrize("order", [1, 2, 3, 4])
def test_butterworth_high_pass_is_3_db_down_at_its_corner_and_falls_6n_db_per_octave(order):
    fc = 31.5
    f = np.geomspace(0.01, 100.0, 500) * fc
    h = chain.butterworth_highpass(f, fc, order)
    np.testing.assert_allclose(db(h), -10.0 * np.log10(1.0 + (fc / f) ** (2 * order)), atol=1e-9)
    assert db(chain.butterworth_highpass(np.array([fc]), fc, order))[0] == pytest.approx(CORNER,
                                                                                          abs=1e-9)
    octave = db(chain.butterworth_highpass(np.array([fc / 200.0, fc / 100.0]), fc, order))
    assert octave[1] - octave[0] == pytest.approx(6.0206 * order, abs=1e-3)
    # A minimum-phase high-pass leads by n quarter turns far below its corner.
    assert np.angle(chain.butterworth_highpass(np.array([fc / 1e4]), fc, order))[0] == \
        pytest.approx(math.remainder(order * math.pi / 2, 2 * math.pi), abs=1e-3)


@pytest.mark.parametrize("fp, qp", [(25.0, math.sqrt(0.5)), (30.0, 0.5), (20.0, 1.0)])
def test_closed_box_under_a_linkwitz_transform_is_its_targets_second_order_high_pass(fp, qp):
    # A closed box without the coil's inductance is exactly a second-order
    # high-pass at fc and Qtc = Qts fc / fs (both scale with sqrt(1 + alpha)).
    plain = design(box="closed", Le="0.001")
    res = simulation.simulate(plain)
    fig = res.figures
    fc, qtc = fig["fc"], fig["Qts"] * fig["fc"] / fig["fs"]
    d = design(box="closed", Le="0.001", lt="on", lt_f0=repr(fc), lt_q0=repr(qtc),
               lt_fp=repr(fp), lt_qp=repr(qp))
    result = simulation.simulate(d)
    s = 2j * np.pi * d.freqs
    wp = 2.0 * math.pi * fp
    target = fig["asymptote"] + db(s * s / (s * s + s * wp / qp + wp * wp))
    np.testing.assert_allclose(result.level, target, atol=0.01)
    # The table's largest boost is the most the level rose, and where.
    rise = result.level - res.level
    assert result.figures["chain_boost"] == pytest.approx(rise.max(), abs=1e-9)
    assert result.figures["chain_boost_at"] == d.freqs[np.argmax(rise)]
    # f3 is the target's: |H|^2 = 1/2 at (f/fp)^2 = sqrt(a^2 + 1) - a, a = 1 - 1/(2 Qp^2).
    a = 1.0 - 1.0 / (2.0 * qp * qp)
    assert result.figures["f3"] == pytest.approx(fp * math.sqrt(math.sqrt(a * a + 1.0) - a),
                                                 rel=0.01)


def test_second_order_section_has_its_q_at_its_frequency():
    h = chain.second_order_highpass(np.array([40.0]), 40.0, 1.3)
    assert abs(h[0]) == pytest.approx(1.3, rel=1e-12)
    assert np.angle(h[0]) == pytest.approx(math.pi / 2, abs=1e-12)


# ---------------------------------------------------------------------------
# The radiation space


def test_full_space_is_6_db_under_half_space_in_the_pressure_only():
    half, full = (simulation.simulate(design(space=space)) for space in ("half", "full"))
    np.testing.assert_allclose(full.level - half.level, HALF, atol=1e-9)
    np.testing.assert_allclose(full.pressure, 0.5 * half.pressure, rtol=1e-12)
    np.testing.assert_allclose(simulation.derived_curves(full)["spl"]
                               - simulation.derived_curves(half)["spl"], HALF, atol=1e-9)
    assert full.cone.tobytes() == half.cone.tobytes()
    assert full.drive.volts.tobytes() == half.drive.volts.tobytes()
    assert full.figures["f3"] == half.figures["f3"]


@pytest.mark.parametrize("width, height", [(250.0, 400.0), (600.0, 600.0)])
def test_murphy_baffle_step_runs_from_full_space_to_half_space(width, height):
    w_inches = (width + height) / 2.0 / 25.4
    f_half = 4560.0 / w_inches
    assert chain.baffle_step_frequency(width, height) == pytest.approx(f_half, rel=1e-12)
    edges = db(chain.murphy_baffle_step(np.array([f_half / 1000.0, f_half, f_half * 1000.0]),
                                        width, height))
    np.testing.assert_allclose(edges, [HALF, CORNER, 0.0], atol=2e-3)


def test_pressure_vessel_room_gain_rises_12_db_per_octave_below_its_frequency():
    fr = 40.0
    f = np.geomspace(1.0, 4000.0, 300)
    gain = db(chain.pressure_vessel_gain(f, fr))
    np.testing.assert_allclose(gain, 10.0 * np.log10(1.0 + (fr / f) ** 4), atol=1e-9)
    octave = db(chain.pressure_vessel_gain(np.array([0.2, 0.4]), fr))
    assert octave[0] - octave[1] == pytest.approx(12.041, abs=1e-3)


# ---------------------------------------------------------------------------
# The curves and the limits through the page's simulation


@pytest.mark.parametrize("box", ["closed", "bass_reflex", "passive_radiator"])
def test_excursions_with_a_high_pass_are_the_unfiltered_ones_times_its_magnitude(box):
    fc, order = 25.0, 2
    d = design(box=box, hp="bw2", hp_f="25", space="baffle", room_f="40")
    result = simulation.simulate(d)
    plain = simulation.simulate(design(box=box))
    magnitude = 1.0 / np.sqrt(1.0 + (fc / d.freqs) ** (2 * order))
    np.testing.assert_allclose(result.cone, plain.cone * magnitude, rtol=1e-12)
    if box != "closed":
        np.testing.assert_allclose(np.abs(result.vent), np.abs(plain.vent) * magnitude, rtol=1e-12)
    # The impedance does not see the filter, nor the baffle and the room.
    assert result.impedance.tobytes() == plain.impedance.tobytes()


@pytest.mark.parametrize("changes", [
    dict(box="closed", lt="on", lt_f0="51.24", lt_q0="0.906", Pe="10000"),  # the boost: Xmax, rail
    dict(box="bass_reflex", hp="bw4", hp_f="22", Pe="5"),  # the subsonic filter and a small coil
    dict(box="passive_radiator", hp="q2", hp_f="18", hp_q="1.2", Vrail="1000", Pe="10000"),
])
def test_each_limit_is_reached_by_the_filtered_drive_at_the_amplifier(changes):
    d = design(**changes)
    v = d.values
    result = simulation.simulate(d)
    h = np.abs(d.chain.response(d.freqs))
    amplifier = result.drive.volts * h  # RMS volts after the filters
    spl = simulation.derived_curves(result)["spl"]
    limits = [derived.LIMITS[k] for k in result.drive.limit]
    seen = set()
    for k in np.linspace(0, d.freqs.size - 1, 25).astype(int):
        # The same design without its filters, driven at the amplifier's voltage.
        again = simulation.simulate(dataclasses.replace(
            d, chain=chain.SignalChain(),
            values=v | {"Vd": float(amplifier[k]), "Vrail": max(v["Vrail"], 1.5 * amplifier[k])}))
        # At the maximum drive the design at the amplifier's voltage gives the
        # maximum SPL and keeps the cone, rail and coil within their limits,
        # one of them exactly at it.
        assert spl[k] == pytest.approx(again.level[k], abs=1e-9)
        cone = again.cone[k]
        assert cone <= v["Xmax"] * (1 + 1e-9)
        assert amplifier[k] <= v["Vrail"] / math.sqrt(2) * (1 + 1e-12)
        assert amplifier[k] ** 2 / v["Re"] <= v["Pe"] * (1 + 1e-12)
        reached = {"Xmax": cone / v["Xmax"], "rail": amplifier[k] * math.sqrt(2) / v["Vrail"],
                   "Pe": amplifier[k] ** 2 / v["Re"] / v["Pe"]}[limits[k]]
        assert reached == pytest.approx(1.0, rel=1e-9)
        seen.add(limits[k])
    assert len(seen) >= 2
    # The highest drive with the whole axis within the limits is the least.
    assert result.figures["drive_all"] == result.drive.volts.min()


def test_a_subsonic_filter_lets_a_vented_box_be_driven_harder_over_the_whole_axis():
    # Design A unloads its cone below the tuning: without a filter 10 Hz
    # sets how hard the whole axis can be driven.
    plain = simulation.simulate(design())
    filtered = simulation.simulate(design(hp="bw4", hp_f="25"))
    first = int(np.argmin(plain.drive.volts))
    assert plain.design.freqs[first] == 10.0 and derived.LIMITS[plain.drive.limit[first]] == "Xmax"
    assert filtered.figures["drive_all"] > 2.0 * plain.drive.volts[first]
    assert filtered.figures["drive_all_at"] > 20.0


# ---------------------------------------------------------------------------
# The form and the export


def test_the_default_fields_leave_the_circuits_curves_bit_for_bit():
    d = design()
    assert not d.chain.active and d.space.is_half_space
    result = simulation.simulate(d)
    assert result.level.tobytes() == derived.level_of(result.circuit.pressure).tobytes()
    assert result.pressure.tobytes() == result.circuit.pressure.tobytes()
    assert result.cone.tobytes() == np.abs(result.circuit.cone).tobytes()
    assert not {"chain_boost", "drive_all"} & result.figures.keys()


@pytest.mark.parametrize("changes, bad", [
    (dict(hp="bw5"), {"a_hp": "Choose one of the options."}),
    (dict(space="4pi"), {"a_space": "Choose one of the options."}),
    (dict(hp="bw2", hp_f="0"), {"a_hp_f": "High-pass f must be between 0.1 and 100000 Hz."}),
    (dict(hp="q2", hp_q="x"), {"a_hp_q": "“x” is not a number."}),
    (dict(lt="on", lt_fp=""), {"a_lt_fp": "Enter a value."}),
    (dict(space="baffle", baffle_w="inf"), {"a_baffle_w": "Enter a finite number."}),
    (dict(room_f="-40"), {"a_room_f": "Room gain below must be between 0.1 and 100000 Hz."}),
    # Outside its range a filter would only overflow the curves.
    (dict(room_f="1e200"), {"a_room_f": "Room gain below must be between 0.1 and 100000 Hz."}),
    (dict(lt="on", lt_q0="1e-300"), {"a_lt_q0": "LT Q0 must be between 0.05 and 50."}),
    (dict(space="baffle", baffle_h="5"), {"a_baffle_h": "Baffle height must be between 10 and 10000 mm."}),
    # A number its setting does not read is not checked.
    (dict(hp="none", hp_f="x", hp_q="0", lt="off", lt_q0="", space="full", baffle_h="x"), {}),
    (dict(hp="bw3", hp_q="0"), {}),
])
def test_chain_fields_are_checked_where_their_setting_reads_them(changes, bad):
    checked = form.validate(form.default_form() | {f"a_{k}": v for k, v in changes.items()})
    assert checked.errors == bad


def test_room_gain_is_off_while_its_field_is_empty():
    assert design(room_f=" ").space.room_f is None
    assert design(room_f="35").space == chain.RadiationSpace(room_f=35.0)


def test_frd_export_says_its_space_and_filters_and_carries_them():
    d = design(space="full", hp="bw1", hp_f="30")
    result = simulation.simulate(d)
    text = exports.frd_text(d.freqs, result.level, result.pressure, d.values["r"],
                            simulation.export_notes(result))
    header = [line for line in text.splitlines() if line.startswith("*")]
    assert any("full space" in line for line in header)
    assert any("Butterworth high-pass, order 1" in line for line in header)
    _, level, _ = np.loadtxt(text.splitlines(), comments="*", unpack=True)
    expected = (simulation.simulate(design()).level + HALF
                - 10.0 * np.log10(1.0 + (30.0 / d.freqs) ** 2))
    np.testing.assert_allclose(level, expected, atol=1e-6)
