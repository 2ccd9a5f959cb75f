"""The page's comparison charts (``app.calculations.duograph``) and its
table of scalar figures."""

from __future__ import annotations

import math
from dataclasses import dataclass

from bokeh.core.properties import value as fixed_text
from bokeh.embed import components

from app.calculations.duograph import BokehPlotter

from . import derived
from .form import CHARTS, DEFAULT_TEXTS
from .simulation import Result, derived_curves

PORT_LIMIT_LABEL = f"Port noise limit, {derived.PORT_NOISE_LIMIT:g} m/s"


@dataclass
class Chart:
    key: str
    script: str
    div: str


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
            space_title(chart.key, texts, results), texts["x_label"], texts[f"ylabel_{chart.key}"],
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
        charts.append(Chart(chart.key, script, div))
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
    ("Vas", "Vas", "litres", "{:.1f}"),
    ("Qts", "Qts", "", "{:.3f}"),
    ("Qes", "Qes", "", "{:.3f}"),
    ("fc", "fc (closed box)", "Hz", "{:.2f}"),
    ("f3", "f3 (3 dB under the pass-band asymptote)", "Hz", "{:.1f}"),
    ("peak", "Peak (above the pass-band asymptote)", "dB", "{:.2f}"),
    ("asymptote", "Pass-band asymptote (half space, at the drive simulated)", "dB", "{:.2f}"),
    ("Lp", "Lp (module: end correction divided by ρ)", "mm", "{:.1f}"),
    ("port_length", "Port length for fb, end correction 1.462 radii", "mm", "{:.1f}"),
    ("pipe_resonance", "Port pipe resonance c/(2·L_eff)", "Hz", "{:.0f}"),
    ("port_speed", "Port air speed, peak at maximum drive", "m/s", "{:.1f}"),
    ("port_speed_at", "… where it occurs", "Hz", "{:.1f}"),
    ("port_min_dp", f"Smallest port under {derived.PORT_NOISE_LIMIT:g} m/s", "mm", "{:.0f}"),
    ("Cpr", "Cpr (radiator compliance)", "µm/N", "{:.1f}"),
    ("SEN", "SEN (1 W, 1 m)", "dB", "{:.2f}"),
    ("eta", "eta", "%", "{:.3f}"),
    ("EPB", "EPB", "Hz", "{:.1f}"),
    ("BLre", "BL²/Re", "N²/W", "{:.2f}"),
    ("Vmax", "Vmax (drive at Xmax, peak volts)", "V", "{:.2f}"),
    ("Pe_max", "Pe_max (Vmax²/Re: twice the sine power)", "W", "{:.2f}"),
    ("chain_boost", "Largest gain of the filters before the amplifier", "dB", "{:.2f}"),
    ("chain_boost_at", "… where it is", "Hz", "{:.1f}"),
    ("drive_all", "Highest drive with the whole axis within the limits (RMS, at the filters' input)",
     "V", "{:.3g}"),
    ("drive_all_at", "… the frequency that sets it", "Hz", "{:.1f}"),
)
CHAIN_ROWS = ("chain_boost", "chain_boost_at", "drive_all", "drive_all_at")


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
        return Cell(fmt.format(value))
    if key in ("Vmax", "Pe_max") and figures["Qts"] < 0.5:
        return Cell("n/a", f"not defined for Qts below 0.5; Qts = {figures['Qts']:.3f}")
    if key == "f3":
        bottom = result.design.freqs[0]
        return Cell("n/a", "never within 3 dB of the asymptote" if figures["peak"] < -3.0
                    else f"below the axis's {bottom:g} Hz")
    return Cell("n/a", "the result is not a finite number")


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
