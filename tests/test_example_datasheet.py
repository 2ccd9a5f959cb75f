"""The example page's datasheet entry (examples/webapp/datasheet.py, read by
form.validate): a driver typed as its datasheet gives it comes back from the
module, through LSsimQes and LSsimBL, with the fs, Qes, Qts and Vas typed;
an over-determined entry that disagrees is refused with a message naming
the values; values no driver has are warned about and still simulated."""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

from webapp import form, simulation  # noqa: E402
from app.calculations.loudspeaker import LSsimBL, LSsimQes  # noqa: E402

C = 343.0
MODEL_AIR = 1.255
ROUND_TRIP = 1e-9

# Real-looking datasheets, tweeter to 18-inch: fs Hz, Vas litres, Sd cm²,
# Re ohm, Le mH; Vab is a box the driver would go in.
DRIVERS = {
    "tweeter 25 mm": dict(fs=800, Vas=0.0044, Qms=2.0, Qts=0.6, Sd=4.9, Re=4.8, Le=0.05, Vab=0.5),
    "midrange 4 in": dict(fs=80, Vas=4.0, Qms=3.0, Qts=0.45, Sd=55, Re=5.8, Le=0.3, Vab=3),
    "woofer 6.5 in": dict(fs=38, Vas=23.3, Qms=4.0, Qts=0.36, Sd=133, Re=5.6, Le=0.45, Vab=20),
    "woofer 10 in": dict(fs=28, Vas=60, Qms=5.0, Qts=0.38, Sd=330, Re=6.2, Le=1.1, Vab=50),
    "woofer 12 in": dict(fs=25, Vas=100, Qms=6.0, Qts=0.4, Sd=500, Re=3.4, Le=1.5, Vab=80),
    "pro 15 in": dict(fs=38, Vas=150, Qms=8.0, Qts=0.3, Sd=855, Re=5.3, Le=1.4, Vab=120),
    "subwoofer 18 in": dict(fs=30, Vas=200, Qms=7.0, Qts=0.35, Sd=1150, Re=5.0, Le=2.2, Vab=200),
}
WOOFER = DRIVERS["woofer 6.5 in"]


def datasheet_form(driver: dict, rho: float = 1.18, **changes: str) -> dict[str, str]:
    """The example form with design A entered from `driver`'s datasheet."""
    fields = {"entry": "datasheet", "rho": repr(rho), "D": "", "Cms": "", "Qes": "", "Mms": ""}
    fields |= {k: repr(float(x)) for k, x in driver.items()}
    return form.default_form() | {f"a_{k}": x for k, x in (fields | changes).items()}


def module_args(v: dict[str, float]) -> dict[str, float]:
    return {k: v[k] for k in ("Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "Re", "Le",
                              "r", "fb", "Dp", "Qp", "fp", "Mpr")}


def implied(driver: dict, rho: float) -> tuple[float, float]:
    """Cms [µm/N] and Mms [g] of a datasheet's fs, Vas and Sd: Vas is the
    air volume of the suspension's stiffness, rho c² Sd² Cms, and fs the
    resonance of Mms on it."""
    sd = driver["Sd"] * 1e-4
    cms = driver["Vas"] / 1000 / (rho * C**2 * sd**2)
    return 1e6 * cms, 1000 / ((2 * math.pi * driver["fs"]) ** 2 * cms)


def rel(a: float, b: float) -> float:
    return abs(a - b) / abs(b)


# ---------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("rho", [1.18, MODEL_AIR])
@pytest.mark.parametrize("q, cone", [("Qts", "Sd"), ("Qes", "D")])
@pytest.mark.parametrize("name", DRIVERS)
def test_a_datasheet_comes_back_from_the_module_through_both_classes(name, q, cone, rho):
    driver = dict(DRIVERS[name])
    qms, qts = driver["Qms"], driver["Qts"]
    qes = qms * qts / (qms - qts)  # 1/Qts = 1/Qes + 1/Qms
    changes = {}
    if q == "Qes":
        changes |= {"Qts": "", "Qes": repr(qes)}
    if cone == "D":
        changes |= {"Sd": "", "D": repr(2000 * math.sqrt(driver["Sd"] * 1e-4 / math.pi))}
    checked = form.validate(datasheet_form(driver, rho, **changes))
    assert checked.errors == {} and checked.warnings == {}
    design = checked.designs[0]
    v = design.values
    f = np.array([20.0, 200.0])
    results = {
        "LSsimQes": LSsimQes(**module_args(v), Qes=v["Qes"], f=f).closed_back(),
        "LSsimBL": LSsimBL(**module_args(v), BL=v["BL"], f=f).closed_back(),
    }
    for cls, res in results.items():
        got = {"fs": res[6], "Vas": res[5] * rho / MODEL_AIR, "Qts": res[12], "Sd": res[18] * 1e4,
               "Qes": res[11] if cls == "LSsimBL" else v["Qes"],
               "BL": res[11] if cls == "LSsimQes" else v["BL"]}
        want = {k: driver[k] for k in ("fs", "Vas", "Qts", "Sd")} | {"Qes": qes, "BL": v["BL"]}
        for key in want:
            assert rel(got[key], want[key]) < ROUND_TRIP, (cls, key, got[key], want[key])
    # The page's own path: LSsimQes, and both sets among the figures.
    figures = simulation.simulate(design).figures
    for key, want in {"fs": driver["fs"], "Qts": qts, "Qes": qes, "Vas_rho": driver["Vas"],
                      "Sd": driver["Sd"], "BL": float(results["LSsimQes"][11]),
                      "Mms": implied(driver, rho)[1]}.items():
        assert rel(figures[key], want) < ROUND_TRIP, (key, figures[key], want)


@pytest.mark.parametrize("rho", [1.2, MODEL_AIR])
@pytest.mark.parametrize("module_set", [
    dict(D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, BL=8.0, Re=6.0),  # the example's design A
    dict(D=25.0, Mmd=0.25, Cms=150.0, Qms=1.5, BL=3.0, Re=6.0),
    dict(D=390.0, Mmd=250.0, Cms=120.0, Qms=6.0, BL=28.0, Re=5.2),
], ids=["woofer 170 mm", "tweeter 25 mm", "subwoofer 390 mm"])
def test_the_module_set_comes_back_from_its_datasheet_set(module_set, rho):
    base = form.validate(form.default_form()).designs[0].values
    res = LSsimBL(**(module_args(base) | module_set), f=np.array([100.0])).closed_back()
    typed = {"fs": res[6], "Vas": res[5] * rho / MODEL_AIR, "Qts": res[12], "Sd": res[18] * 1e4,
             "Qms": module_set["Qms"], "Re": module_set["Re"]}
    checked = form.validate(datasheet_form(typed, rho))
    assert checked.errors == {}
    v = checked.designs[0].values
    for key in ("D", "Mmd", "Cms", "BL"):
        assert rel(v[key], module_set[key]) < ROUND_TRIP, (key, v[key], module_set[key])


# ---------------------------------------------------------------------------
# Over-determined and incomplete entries


def test_the_issue_woofer_with_all_its_figures_is_accepted_at_its_air_density():
    cms, mms = implied(WOOFER, 1.18)  # 949 µm/N and 18.49 g: the datasheet's 0.95 mm/N, 18.5 g
    checked = form.validate(datasheet_form(WOOFER, 1.18, Mms="18.5", Cms="950"))
    assert checked.errors == {} and rel(cms, 950) < 0.01 and rel(mms, 18.5) < 0.01
    # What was typed wins over the cross-checked values: the round trip holds.
    figures = simulation.simulate(checked.designs[0]).figures
    assert rel(figures["fs"], 38) < ROUND_TRIP and rel(figures["Vas_rho"], 23.3) < ROUND_TRIP


CMS_AT_MODEL_AIR, MMS_AT_MODEL_AIR = implied(WOOFER, MODEL_AIR)


@pytest.mark.parametrize("rho, changes, field, parts", [
    # The datasheet's Vas is for air of 1.18 kg/m³; taken at the model's
    # 1.255 it implies a stiffer suspension and a heavier cone.
    (MODEL_AIR, {"Mms": "18.5", "Cms": "950"}, "a_Mms",
     ["Mms 18.5 g disagrees", f"imply Mms {MMS_AT_MODEL_AIR:.4g} g", "air of 1.18 kg/m³"]),
    (MODEL_AIR, {"Mms": "18.5", "Cms": "950"}, "a_Cms",
     ["Cms 950 µm/N disagrees", f"imply Cms {CMS_AT_MODEL_AIR:.4g} µm/N", "air of 1.18 kg/m³"]),
    (1.18, {"Cms": "0.95"}, "a_Cms", ["0.95 mm/N is 950 µm/N"]),
    (1.18, {"D": "170"}, "a_Sd", ["Sd 133 cm² and D 170 mm disagree",
                                  f"a cone of {1e4 * math.pi * 0.085**2:.4g} cm²"]),
    (1.18, {"Qes": "0.5"}, "a_Qts", ["Qts 0.36 disagrees", f"give Qts {4 * 0.5 / 4.5:.4g}"]),
    (1.18, {"Qts": "4.5"}, "a_Qts", ["Qts must be below Qms (4)"]),
    (1.18, {"Qts": ""}, "a_Qts", ["Enter Qts or Qes."]),
    (1.18, {"Sd": ""}, "a_Sd", ["Enter Sd or D."]),
    (1.18, {"fs": ""}, "a_fs", ["Enter a value"]),
    # Ten times fs: a cone lighter than the air it moves.
    (1.18, {"fs": "380"}, "a_fs", ["imply Mms 0.1849 g", "of air the model adds"]),
    (0.5, {}, "a_rho", ["Air is 1 to 1.4 kg/m³"]),
    (1.18, {"entry": "horn"}, "a_entry", ["Choose the module's parameters or a datasheet."]),
    (1.18, {"Vas": "x"}, "a_Vas", ["“x” is not a number."]),
    # Out of any scale: refused by the field's range before any arithmetic.
    (1.18, {"fs": "1e-300"}, "a_fs", ["fs must be between 1 and 20000 Hz."]),
], ids=["Mms and air", "Cms and air", "Cms in mm/N", "Sd and D", "Qts and Qes", "Qts above Qms",
        "no Q", "no cone", "no fs", "lighter than air", "air density", "entry", "not a number",
        "overflow"])
def test_an_entry_that_disagrees_or_lacks_a_value_is_refused(rho, changes, field, parts):
    checked = form.validate(datasheet_form(WOOFER, rho, **changes))
    assert field in checked.errors, checked.errors
    for part in parts:
        assert part in checked.errors[field]


@pytest.mark.parametrize("name", ["Mms", "Cms"])
@pytest.mark.parametrize("factor, refused", [(1.0099, False), (0.9901, False),
                                             (1.0101, True), (0.9899, True)])
def test_mms_or_cms_may_disagree_by_one_percent(name, factor, refused):
    cms, mms = implied(WOOFER, 1.18)
    value = {"Mms": mms, "Cms": cms}[name] * factor
    checked = form.validate(datasheet_form(WOOFER, 1.18, **{name: repr(value)}))
    assert (f"a_{name}" in checked.errors) is refused
    assert len(checked.errors) == refused


# ---------------------------------------------------------------------------
# Plausibility warnings: at the field, never a refusal


ISSUE_CMS_IN_MM = {"a_D": "130.1", "a_Mmd": "16.66", "a_Cms": "0.95"}  # fs 1,200 Hz


TWEETER = DRIVERS["tweeter 25 mm"]


@pytest.mark.parametrize("entry, changes, field, part", [
    ("module", ISSUE_CMS_IN_MM, "a_Cms", "0.95 mm/N is 950 µm/N"),
    ("module", {"a_BL": "1"}, "a_BL", "Qts is 3.59"),
    ("module", {"a_Vab": "0.03"}, "a_Vab", "0.03 m³ is 30 litres"),
    ("module", {"a_Vab": "100000"}, "a_Vab", "100,000 cm³ is 100 litres"),
    ("module", {"a_Le": "450"}, "a_Le", "450 µH is 0.45 mH"),
    ("module", {"a_Mmd": "0.03"}, "a_Mmd", "0.03 kg is 30 g"),
    ("datasheet", {"a_Qts": "2.5", "a_Qms": "10"}, "a_Qts", "Was Qms typed here?"),
    ("datasheet", {"a_Qts": "", "a_Qes": "5"}, "a_Qes", "gives Qts 2.222"),
    ("datasheet", {"a_Vas": "0.0233", "a_Vab": "30"}, "a_Vas", "0.0233 m³ is 23.3 litres"),
    ("datasheet", {"a_Le": "450"}, "a_Le", "450 µH is 0.45 mH"),
    # A 25 mm dome of 0.02 g, 0.41 g per 100 cm² (the air load, 0.013 g,
    # is less): Vas 15 times the datasheet's.  A wider cone's air load
    # alone is more than 0.5 g per 100 cm², and less than the air load is
    # refused.
    ("tweeter", {"a_Vas": repr(TWEETER["Vas"] * 15)}, "a_fs", "no driver's is under 0.5 g"),
], ids=["Cms in mm/N", "weak BL", "Vab in m³", "Vab in cm³", "Le in µH", "Mmd in kg",
        "Qts", "Qes", "Vas in m³", "Le in µH, datasheet", "light cone"])
def test_values_no_driver_has_are_warned_about_and_still_simulated(entry, changes, field, part):
    submitted = {"module": form.default_form(), "datasheet": datasheet_form(WOOFER),
                 "tweeter": datasheet_form(TWEETER)}[entry] | changes
    checked = form.validate(submitted)
    assert checked.errors == {}
    assert field in checked.warnings and part in checked.warnings[field], checked.warnings
    result = simulation.simulate(checked.designs[0])
    assert np.isfinite(result.figures["fs"]) and np.isfinite(result.level).all()
    # The module's own figures are those warned about.
    if changes is ISSUE_CMS_IN_MM:
        assert result.figures["fs"] > 1000
    if field in ("a_BL", "a_Qts", "a_Qes"):
        assert result.figures["Qts"] > 2


def test_the_example_designs_get_no_warning():
    assert form.validate(form.default_form()).warnings == {}
