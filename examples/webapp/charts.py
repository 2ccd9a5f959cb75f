"""The page's comparison charts (``app.calculations.duograph``) and its
table of scalar figures."""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cached_property

from bokeh.core.properties import value as fixed_text
from bokeh.embed import components

from app.calculations.duograph import BokehPlotter

from . import derived
from .form import CHARTS
from .simulation import Result, derived_curves

PORT_LIMIT_LABEL = f"Port noise limit, {derived.PORT_NOISE_LIMIT:g} m/s"


@dataclass
class Chart:
    """One comparison chart: its plotter holds the curves (what the live
    answer sends); the Bokeh figure and its (script, div) are built only
    when a page embeds it, which is most of a page's time."""

    key: str
    plotter: BokehPlotter
    include_xmax: bool  # the reference lines: Xmax, or the port-noise limit

    @cached_property
    def figure(self):
        plot_figure = self.plotter.build_figure(include_xmax=self.include_xmax)
        if self.key == "port":
            # The chart labels its first reference line "Xmax 1"; here it is
            # the air speed limit, so its legend entry says so.
            plot_figure.legend.items[2].label = fixed_text(PORT_LIMIT_LABEL)
        return plot_figure

    @cached_property
    def _embedded(self) -> tuple[str, str]:
        return components(self.figure)

    @property
    def script(self) -> str:
        return self._embedded[0]

    @property
    def div(self) -> str:
        return self._embedded[1]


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
        # plotter_x() and plotter() are components(build_figure(...)) with
        # and without the reference lines; Chart builds the same, when asked.
        charts.append(Chart(chart.key, plotter, include_xmax=chart.key in ("cone", "port")))
    return charts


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
)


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
