"""The page's comparison charts (``app.calculations.duograph``) and its
table of scalar figures."""

from __future__ import annotations

import math
from dataclasses import dataclass

from bokeh.core.properties import value as fixed_text
from bokeh.embed import components

from app.calculations.duograph import BokehPlotter

from . import derived
from .form import CHARTS
from .simulation import Result, derived_curves

PORT_LIMIT_LABEL = f"Port noise limit, {derived.PORT_NOISE_LIMIT:g} m/s"


@dataclass
class Chart:
    key: str
    script: str
    div: str
    note: str = ""  # where the curve departs from the module's tuple, and why


def make_charts(results: list[Result], texts: dict[str, str]) -> list[Chart]:
    one, two = results
    curves = {
        "level": (one.level, two.level),
        "impedance": (abs(one.impedance), abs(two.impedance)),
        "cone": (one.cone, two.cone),
    }
    extra = [derived_curves(result) for result in results]
    for key in ("phase", "vent", "spl", "delay", "port"):
        if key in extra[0] and key in extra[1]:
            curves[key] = (extra[0][key], extra[1][key])
    charts = []
    for chart in CHARTS:
        if chart.key not in curves:
            continue
        y1, y2 = curves[chart.key]
        if chart.key == "port":  # one reference line: the port-noise limit
            limits = (derived.PORT_NOISE_LIMIT, None)
        else:
            limits = (one.design.values["Xmax"], two.design.values["Xmax"])
        plotter = BokehPlotter(
            one.design.freqs, y1, two.design.freqs, y2,
            texts[f"title_{chart.key}"], texts["x_label"], texts[f"ylabel_{chart.key}"],
            width=620, height=360, x_type="log", Xmax1=limits[0], Xmax2=limits[1],
            legend_label_1=one.design.name, legend_label_2=two.design.name,
            sizing_mode="stretch_width", plot_name=f"chart-{chart.key}",
        )
        if chart.key == "port":
            # The chart labels its first reference line "Xmax 1"; here it is
            # the air speed limit, so its legend entry says so.
            plot_figure = plotter.build_figure(include_xmax=True)
            plot_figure.legend.items[2].label = fixed_text(PORT_LIMIT_LABEL)
            script, div = components(plot_figure)
        else:
            script, div = plotter.plotter_x() if chart.key == "cone" else plotter.plotter()
        charts.append(Chart(chart.key, script, div, chart_note(chart.key, results)))
    return charts


# Rows of the figures table: key, label, unit, how to show the value.
FIGURE_ROWS = (
    ("fs", "fs", "Hz", "{:.2f}"),
    ("Vas", "Vas", "litres", "{:.1f}"),
    ("Qts", "Qts", "", "{:.3f}"),
    ("Qes", "Qes", "", "{:.3f}"),
    ("fc", "fc (closed box)", "Hz", "{:.2f}"),
    ("Qtc", "Qtc (closed box, Qts·√(1 + Vas/Vab))", "", "{:.3f}"),
    ("f3", "f3 (3 dB under the pass-band asymptote)", "Hz", "{:.1f}"),
    ("peak", "Peak (above the pass-band asymptote)", "dB", "{:.2f}"),
    ("asymptote", "Pass-band asymptote (half space, at the drive simulated)", "dB", "{:.2f}"),
    ("Lp", "Lp (module: end correction divided by ρ)", "mm", "{:.1f}"),
    ("port_length", "Port length for fb, end correction 1.462 radii", "mm", "{:.1f}"),
    ("pipe_resonance", "Port pipe resonance c/(2·L_eff)", "Hz", "{:.0f}"),
    ("port_speed", "Port air speed, peak at maximum drive", "m/s", "{:.1f}"),
    ("port_speed_at", "… where it occurs", "Hz", "{:.1f}"),
    ("port_min_dp", f"Smallest port under {derived.PORT_NOISE_LIMIT:g} m/s", "mm", "{:.0f}"),
    ("port_min_length", "… its length for the same fb", "mm", "{:.1f}"),
    ("Cpr", "Cpr (radiator compliance)", "µm/N", "{:.1f}"),
    ("fb_radiator", "Tuning that Mpr, fp, Dp and Vab give", "Hz", "{:.1f}"),
    ("mpr_for_fb", "Radiator mass for the entered fb, same suspension", "g", "{:.1f}"),
    ("sensitivity", "Sensitivity from the level curve (1 W into Re, 1 m, half space)", "dB", "{:.2f}"),
    ("SEN", "SEN (module: 112.02 + 10·log10 eta)", "dB", "{:.2f}"),
    ("eta", "eta", "%", "{:.3f}"),
    ("EPB", "EPB", "Hz", "{:.1f}"),
    ("BLre", "BL²/Re", "N²/W", "{:.2f}"),
    ("xmax_volts", "Drive that first takes the cone to Xmax in this box, peak", "V", "{:.2f}"),
    ("xmax_power", "… its sine power into Re", "W", "{:.2f}"),
    ("xmax_at", "… at", "Hz", "{:.1f}"),
    ("Vmax", "Vmax (module: infinite baffle, Re·Xmax/(BL·Cms) over a low-pass's peak gain; "
             "Qts above 0.707)", "V", "{:.2f}"),
    ("Pe_max", "Pe_max (module: Vmax²/Re)", "W", "{:.2f}"),
)

# Qts from which a second-order low-pass has a peak: the module's Vmax holds there.
PEAKING_QTS = 1.0 / math.sqrt(2.0)

# What the chart's note says where the page's curve is not the module's own.
COIL_NOTE = ("with the coil's inductance in the circuit's current, (Z − jωLe)/Z of the module's "
             "Z, up to ka 0.5, where the module has its low-pass 1/(1 + jω/Wu1); from ka 1 "
             "the module's rise for the cone's falling air load is kept")
RADIATOR_NOTE = ("a passive radiator's cone excursion and motional impedance are the module's "
                 "times (1 + γ)/(1 + α + γ), the stiffness of the box air and the radiator's "
                 "suspension that the module leaves out")
CHART_NOTES = {
    "level": f"The level is the lumped circuit's, {COIL_NOTE}.",
    "impedance": f"The impedance is the module's Z, except that {RADIATOR_NOTE}.",
    "phase": f"The phase is that of the module's Z, except that {RADIATOR_NOTE}.",
    "cone": f"The excursion is the lumped circuit's, {COIL_NOTE}; {RADIATOR_NOTE}.",
    "vent": (f"The port's air and the radiator follow the lumped circuit, {COIL_NOTE}; "
             "the radiator's excursion is the net flow's less the circuit's cone."),
    "spl": "The maximum SPL follows from the circuit's level and cone excursion above.",
    "delay": ("The delay is −dφ/dω of the circuit's pressure, differenced on a local grid "
              "±0.01 % around each frequency."),
    "port": f"The port's air speed follows the lumped circuit, {COIL_NOTE}.",
}


def chart_note(key: str, results: list[Result]) -> str:
    """The chart's note: where and why its curves are not the module's."""
    radiator = any(r.design.box == "passive_radiator" for r in results)
    if key in ("impedance", "phase") and not radiator:
        return ""
    if key == "cone" and not radiator:
        return f"The excursion is the lumped circuit's, {COIL_NOTE}."
    if key == "vent" and not radiator:
        return f"The port's air follows the lumped circuit, {COIL_NOTE}."
    if key == "delay" and radiator:
        return (f"{CHART_NOTES[key][:-1]}; at a radiator's fp, where the response has a zero "
                "and its phase steps by 180°, the curve is broken.")
    return CHART_NOTES.get(key, "")


@dataclass
class Cell:
    text: str
    note: str = ""  # why a value is not available


def figure_cell(key: str, fmt: str, result: Result) -> Cell:
    figures = result.figures
    if key not in figures:
        return Cell("—", "not computed for this box type")
    value = figures[key] * (100.0 if key == "eta" else 1.0)
    if math.isfinite(value):
        return Cell(fmt.format(value), value_note(key, value, result))
    if key in ("Vmax", "Pe_max") and figures["Qts"] < 0.5:
        return Cell("n/a", f"the formula has no value for Qts below 0.5; Qts = {figures['Qts']:.3f}; "
                    "see the drive to Xmax")
    if key == "f3":
        bottom = result.design.freqs[0]
        return Cell("n/a", "never within 3 dB of the asymptote" if figures["peak"] < -3.0
                    else f"below the axis's {bottom:g} Hz")
    return Cell("n/a", "the result is not a finite number")


def value_note(key: str, value: float, result: Result) -> str:
    """A word beside a finite value where it needs one."""
    figures, v = result.figures, result.design.values
    if key in ("Vmax", "Pe_max") and figures["Qts"] < PEAKING_QTS:
        return f"Qts = {figures['Qts']:.3f}: no peak, the formula is not the drive at Xmax here"
    if key in ("port_length", "port_min_length") and value <= 0.0:
        return "the tuning is too high for that diameter"
    if key == "fb_radiator" and abs(value / v["fb"] - 1.0) > derived.RADIATOR_TUNING_TOLERANCE:
        return f"{100.0 * (value / v['fb'] - 1.0):+.0f} % from the entered fb"
    if key == "mpr_for_fb" and abs(value / v["Mpr"] - 1.0) > derived.RADIATOR_TUNING_TOLERANCE:
        return f"{100.0 * (value / v['Mpr'] - 1.0):+.0f} % from the entered Mpr"
    return ""


def figure_table(results: list[Result]) -> list[dict]:
    rows = []
    for key, label, unit, fmt in FIGURE_ROWS:
        if not any(key in r.figures for r in results):
            continue
        rows.append({"key": key, "label": label, "unit": unit,
                     "cells": [figure_cell(key, fmt, r) for r in results]})
    return rows
