"""The page's comparison charts (``app.calculations.duograph``) and its
table of scalar figures."""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cached_property

from bokeh.core.properties import value as fixed_text

from app.calculations.duograph import BokehPlotter

from . import derived
from .embedding import Embedded
from .form import CHARTS, DEFAULT_TEXTS
from .simulation import Result, derived_curves

PORT_LIMIT_LABEL = f"Port noise limit, {derived.PORT_NOISE_LIMIT:g} m/s"


@dataclass
class Chart(Embedded):
    """One comparison chart: its plotter holds the curves (what the live
    answer sends); the Bokeh figure and its (script, div) are built only
    when a page embeds it, which is most of a page's time."""

    key: str
    plotter: BokehPlotter
    include_xmax: bool  # the reference lines: Xmax, or the port-noise limit
    note: str = ""  # where the curve departs from the module's tuple, and why

    @cached_property
    def figure(self):
        plot_figure = self.plotter.build_figure(include_xmax=self.include_xmax)
        if self.key == "port":
            # The chart labels its first reference line "Xmax 1"; here it is
            # the air speed limit, so its legend entry says so.
            plot_figure.legend.items[2].label = fixed_text(PORT_LIMIT_LABEL)
        return plot_figure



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
    if any(result.chain is not None for result in results):
        curves["chain"] = (extra[0]["chain"], extra[1]["chain"])
    charts = []
    grid_1, grid_2 = one.design.freqs, two.design.freqs  # built afresh on each access
    for chart in CHARTS:
        if chart.key not in curves:
            continue
        y1, y2 = curves[chart.key]
        if chart.key == "port":  # one reference line: the port-noise limit
            limits = (derived.PORT_NOISE_LIMIT, None)
        else:
            limits = (one.design.values["Xmax"], two.design.values["Xmax"])
        plotter = BokehPlotter(
            grid_1, y1, grid_2, y2,
            space_title(chart.key, texts, results), texts["x_label"], texts[f"ylabel_{chart.key}"],
            width=620, height=360, x_type="log", Xmax1=limits[0], Xmax2=limits[1],
            legend_label_1=one.design.name, legend_label_2=two.design.name,
            sizing_mode="stretch_width", plot_name=f"chart-{chart.key}",
        )
        # plotter_x() and plotter() are components(build_figure(...)) with
        # and without the reference lines; Chart builds the same, when asked.
        charts.append(Chart(chart.key, plotter, include_xmax=chart.key in ("cone", "port"),
                            note=chart_note(chart.key, results)))
    return charts


def spaces_text(results: list[Result]) -> str:
    """The designs' radiation spaces: one, or each design's."""
    labels = [r.design.space.label() for r in results]
    if len(set(labels)) == 1:
        return labels[0]
    return "; ".join(f"{r.design.key.upper()}: {label}" for r, label in zip(results, labels))


def space_title(key: str, texts: dict[str, str], results: list[Result]) -> str:
    """A chart's title as the form gives it, except that an unedited title
    of a chart of the pressure names the designs' radiation space on a line
    of its own (a title does not wrap): the level and the maximum SPL
    always, the group delay where a baffle or a room changes its shape."""
    title = texts[f"title_{key}"]
    default = DEFAULT_TEXTS.get(f"title_{key}")
    if title != default or all(r.design.space.is_half_space for r in results):
        return title
    if key in ("level", "spl"):
        return title.replace(" (half space)", f"\n{spaces_text(results)}")
    if key == "delay" and any(r.design.space.changes_shape for r in results):
        return f"{title}\n{spaces_text(results)}"
    return title


# Rows of the figures table: key, label, unit, how to show the value.
FIGURE_ROWS = (
    ("fs", "fs", "Hz", "{:.2f}"),
    ("Vas", "Vas (the model's air, 1.255 kg/m³)", "litres", "{:.1f}"),
    ("Qts", "Qts", "", "{:.3f}"),
    ("Qes", "Qes", "", "{:.3f}"),
    # Both parameter sets of the driver: the datasheet's and the module's.
    ("Vas_rho", "Vas at the design's air density ρ", "litres", "{:.2f}"),
    ("Mms", "Mms (moving mass with air load)", "g", "{:.2f}"),
    ("Sd", "Sd", "cm²", "{:.1f}"),
    ("D", "D", "mm", "{:.2f}"),
    ("Mmd", "Mmd (moving mass without air load)", "g", "{:.3f}"),
    ("Cms", "Cms (1 mm/N is 1,000 µm/N)", "µm/N", "{:.1f}"),
    ("BL", "BL", "T·m", "{:.3f}"),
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
    ("chain_boost", "Largest gain of the filters before the amplifier", "dB", "{:.2f}"),
    ("chain_boost_at", "… where it is", "Hz", "{:.1f}"),
    ("drive_all", "Highest drive with the whole axis within the limits (RMS, at the filters' input)",
     "V", "{:.3g}"),
    ("drive_all_at", "… the frequency that sets it", "Hz", "{:.1f}"),
)
CHAIN_ROWS = ("chain_boost", "chain_boost_at", "drive_all", "drive_all_at")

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
    if key in CHAIN_ROWS and key not in figures:
        return Cell("—", "no filter before the amplifier")
    if key not in figures:
        return Cell("—", "not computed for this box type")
    if key == "drive_all_at":
        limit = derived.LIMITS[int(figures["drive_all_limit"])]
        return Cell(fmt.format(figures[key]), f"limited by {limit}")
    value = figures[key] * (100.0 if key == "eta" else 1.0)
    if math.isfinite(value):
        note = "; ".join(x for x in (result.notes.get(key, ""), value_note(key, value, result)) if x)
        return Cell(fmt.format(value), note)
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


def chain_notes(results: list[Result]) -> list[str]:
    """What each design's filters and radiation space are, and once what
    they do to the curves; none for the page's defaults."""
    notes = []
    for r in results:
        d = r.design
        if d.chain.active:
            boost, at = r.figures["chain_boost"], r.figures["chain_boost_at"]
            gain = (f"its largest gain {boost:.2f} dB at {at:.1f} Hz" if boost > 0.005
                    else "it never boosts")
            notes.append(f"{d.name}: before the amplifier, {d.chain.describe()}; {gain}.")
        if not d.space.is_half_space:
            notes.append(f"{d.name}: {d.space.describe()}.")
    if any(r.design.chain.active for r in results):
        notes.append(
            "Filters before the amplifier: Vd is the drive at their input. The level, the "
            "pressure's phase and group delay, the cone's and the port's or radiator's excursion "
            "and the FRD export include them, the impedance does not. The rail, the rated power "
            "and Xmax all come after them, so at each frequency the maximum drive (at their "
            "input) is divided by their gain, and the maximum SPL of a sine there is what it "
            "would be without them; what they change is how hard the whole axis can be driven "
            "at once (the table's highest drive within the limits).")
    if not all(r.design.space.is_half_space for r in results):
        notes.append(
            "The radiation space multiplies the pressure: the level, its phase and group delay, "
            "the maximum SPL and the FRD export. The excursions, the port's air and the "
            "impedance do not see it; f3, the peak and the pass-band asymptote stay in half "
            "space (with the filters).")
    a = results[0].design
    if a.chain.active or not a.space.is_half_space:
        notes.append("The box map is of design A's driver in its boxes alone: without its "
                     "filters, in half space.")
    return notes
