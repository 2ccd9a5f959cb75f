"""Example host application: compare two loudspeaker designs in a web page.

One page on 127.0.0.1: a form for two designs (driver, box, drive) and the
comparison charts and figures that ``app.calculations.loudspeaker`` and
``app.calculations.duograph`` compute for them.  Only the standard library's
HTTP server, Jinja2 (which Bokeh already depends on) and BokehJS from the
installed Bokeh package are used, so the page works without a network.

    python examples/host_app.py [--port 8000]
    python examples/host_app.py --write-page out.html
"""

from __future__ import annotations

import argparse
import math
import mimetypes
import signal
import sys
import threading
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import bokeh
import jinja2
import numpy as np
from bokeh.core.properties import value as fixed_text
from bokeh.embed import components
from bokeh.models import (BasicTicker, ColorBar, ColumnDataSource, CustomJS, HoverTool,
                          LinearColorMapper, TapTool)
from bokeh.palettes import Viridis256
from bokeh.plotting import figure
from bokeh.resources import Resources
from bokeh.util.paths import bokehjs_path
from markupsafe import Markup

from app.calculations.duograph import BokehPlotter
from app.calculations.loudspeaker import LSsimBL

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run as a script, or imported by the tests
    sys.path.insert(0, str(HERE))
import derived  # noqa: E402  (the curves derived from the simulations)

STATIC_DIR = HERE / "static"
BOKEH_DIR = Path(bokehjs_path()).resolve()
# BokehJS is served under this prefix from the installed Bokeh package, so
# the browser always runs the version the Python side generated for.
BOKEH_ROUTE = "/bokeh/"

DESIGNS = ("a", "b")

BOX_TYPES = {
    "closed": "Closed box",
    "bass_reflex": "Bass reflex",
    "passive_radiator": "Passive radiator",
}


@dataclass(frozen=True)
class NumberField:
    name: str  # constructor parameter of LSsimBL, or a frequency-axis setting
    label: str
    unit: str
    hint: str
    group: str  # "driver", "box", "drive", "axis"
    boxes: tuple[str, ...] = tuple(BOX_TYPES)  # box types that read it
    integer: bool = False
    most: int = 0  # the largest whole number accepted, for integer fields


MAX_POINTS = 5000

FIELDS: tuple[NumberField, ...] = (
    NumberField("D", "D", "mm", "effective diaphragm diameter", "driver"),
    NumberField("Mmd", "Mmd", "g", "moving mass without air load", "driver"),
    NumberField("Cms", "Cms", "µm/N", "suspension compliance", "driver"),
    NumberField("Qms", "Qms", "", "mechanical Q", "driver"),
    NumberField("BL", "BL", "T·m", "force factor", "driver"),
    NumberField("Re", "Re", "Ω", "voice-coil DC resistance", "driver"),
    NumberField("Le", "Le", "mH", "voice-coil inductance", "driver"),
    NumberField("Xmax", "Xmax", "mm", "linear excursion, one way, peak", "driver"),
    NumberField("Vab", "Vab", "litres", "net box volume", "box"),
    NumberField("fb", "fb", "Hz", "tuning frequency", "box", ("bass_reflex", "passive_radiator")),
    NumberField("Dp", "Dp", "mm", "port or radiator diameter", "box", ("bass_reflex", "passive_radiator")),
    NumberField("Qp", "Qp", "", "port / radiator loss Q", "box", ("bass_reflex", "passive_radiator")),
    NumberField("fp", "fp", "Hz", "radiator free-air resonance", "box", ("passive_radiator",)),
    NumberField("Mpr", "Mpr", "g", "radiator moving mass", "box", ("passive_radiator",)),
    NumberField("Vd", "Vd", "V RMS", "drive voltage", "drive"),
    NumberField("Vrail", "Vrail", "V", "amplifier rail, peak", "drive"),
    NumberField("r", "r", "m", "listening distance", "drive"),
    NumberField("f_from", "f from", "Hz", "lowest frequency", "axis"),
    NumberField("f_to", "f to", "Hz", "highest frequency", "axis"),
    NumberField("points", "Points", "", "frequencies, log-spaced", "axis", integer=True, most=MAX_POINTS),
)
GROUPS = (("driver", "Driver"), ("box", "Box"), ("drive", "Drive"), ("axis", "Frequency axis"))

# The box map: design A's driver over a grid of its box's volume (and, for
# the vented boxes, tuning), every other parameter as design A has it.
VENTED = ("bass_reflex", "passive_radiator")
MAP_FIELDS: tuple[NumberField, ...] = (
    NumberField("map_vab_from", "Vab from", "litres", "smallest box", "map"),
    NumberField("map_vab_to", "Vab to", "litres", "largest box", "map"),
    NumberField("map_vab_steps", "Vab steps", "", "volumes, evenly spaced", "map",
                integer=True, most=200),
    NumberField("map_fb_from", "fb from", "Hz", "lowest tuning", "map", VENTED),
    NumberField("map_fb_to", "fb to", "Hz", "highest tuning", "map", VENTED),
    NumberField("map_fb_steps", "fb steps", "", "tunings, evenly spaced", "map", VENTED,
                integer=True, most=200),
)
DEFAULT_MAP = {"map_vab_from": "5", "map_vab_to": "100", "map_vab_steps": "40",
               "map_fb_from": "22", "map_fb_to": "80", "map_fb_steps": "40"}
MAX_MAP_CELLS = 10_000
# Cells times design A's frequencies: the map's levels are held at once.
MAX_MAP_SAMPLES = 4_000_000

# Design A is the 170 mm woofer with BL 8 T·m in a 30-litre box; design B is
# the same cone with a weaker motor (BL 6 T·m), which raises its Qts above
# 0.5.  The two frequency grids differ on purpose: the charts then show
# curve 2 interpolated onto curve 1's grid in the tooltip.
DEFAULT_DESIGNS = {
    "a": {
        "name": "Woofer 170, BL 8",
        "box": "bass_reflex",
        "D": "170", "Mmd": "30", "Cms": "1000", "Qms": "4", "BL": "8", "Re": "6", "Le": "0.5",
        "Xmax": "5", "Vab": "30", "fb": "30", "Dp": "70", "Qp": "7", "fp": "20", "Mpr": "100",
        "Vd": "2.83", "Vrail": "20", "r": "1",
        "f_from": "10", "f_to": "20000", "points": "300",
    },
    "b": {
        "name": "Woofer 170, BL 6",
        "box": "bass_reflex",
        "D": "170", "Mmd": "30", "Cms": "1000", "Qms": "4", "BL": "6", "Re": "6", "Le": "0.5",
        "Xmax": "6", "Vab": "30", "fb": "35", "Dp": "70", "Qp": "7", "fp": "20", "Mpr": "100",
        "Vd": "2.83", "Vrail": "20", "r": "1",
        "f_from": "10", "f_to": "20000", "points": "120",
    },
}


@dataclass(frozen=True)
class ChartSpec:
    key: str
    title: str
    y_label: str


CHARTS: tuple[ChartSpec, ...] = (
    ChartSpec("level", "Sound pressure level", "Level [dB]"),
    ChartSpec("impedance", "Impedance magnitude", "|Z| [Ω]"),
    ChartSpec("cone", "Cone excursion", "|Xd| [mm]"),
    ChartSpec("vent", "Port or radiator excursion", "|Xp| [mm]"),
    ChartSpec("spl", "Maximum SPL", "Level [dB]"),
    ChartSpec("delay", "Group delay", "Group delay [ms]"),
    ChartSpec("port", "Port air velocity", "Air velocity [m/s]"),
)
DEFAULT_TEXTS = {"x_label": "Frequency [Hz]"}
for _chart in CHARTS:
    DEFAULT_TEXTS[f"title_{_chart.key}"] = _chart.title
    DEFAULT_TEXTS[f"ylabel_{_chart.key}"] = _chart.y_label
TEXT_LIMIT = 200  # characters; longer texts are refused, not cut


def default_form() -> dict[str, str]:
    form = dict(DEFAULT_TEXTS) | DEFAULT_MAP
    for d in DESIGNS:
        for key, value in DEFAULT_DESIGNS[d].items():
            form[f"{d}_{key}"] = value
    return form


# ---------------------------------------------------------------------------
# Form parsing and validation


@dataclass
class Design:
    key: str  # "a" or "b"
    name: str
    box: str
    values: dict[str, float]

    @property
    def freqs(self) -> np.ndarray:
        return np.geomspace(self.values["f_from"], self.values["f_to"], int(self.values["points"]))


@dataclass
class Validated:
    designs: list[Design] = field(default_factory=list)
    texts: dict[str, str] = field(default_factory=dict)
    errors: dict[str, str] = field(default_factory=dict)  # input name -> message
    map: dict[str, float] = field(default_factory=dict)  # the box map's grid


def _parse_number(raw: str, number_field: NumberField) -> tuple[float | None, str | None]:
    text = raw.strip()
    if not text:
        return None, "Enter a value."
    try:
        value = float(text)
    except ValueError:
        return None, f"“{text}” is not a number."
    if not math.isfinite(value):
        return None, "Enter a finite number."
    if number_field.integer:
        if value != int(value) or not 2 <= value <= number_field.most:
            return None, f"Enter a whole number from 2 to {number_field.most}."
    elif value <= 0:
        return None, "Must be greater than zero."
    return value, None


def validate(form: dict[str, str]) -> Validated:
    """Turn the submitted form into two designs, or collect the messages."""
    out = Validated()
    for key, default in DEFAULT_TEXTS.items():
        text = form.get(key, default)
        if len(text) > TEXT_LIMIT:
            out.errors[key] = f"At most {TEXT_LIMIT} characters."
        out.texts[key] = text
    for d in DESIGNS:
        name = form.get(f"{d}_name", "").strip() or f"Design {d.upper()}"
        if len(name) > TEXT_LIMIT:
            out.errors[f"{d}_name"] = f"At most {TEXT_LIMIT} characters."
        box = form.get(f"{d}_box", "closed")
        if box not in BOX_TYPES:
            out.errors[f"{d}_box"] = "Choose one of the box types."
            box = "closed"
        values: dict[str, float] = {}
        for number_field in FIELDS:
            input_name = f"{d}_{number_field.name}"
            value, message = _parse_number(form.get(input_name, ""), number_field)
            if value is None:
                if box in number_field.boxes:
                    out.errors[input_name] = message or "Invalid value."
                    continue
                # The chosen box does not read this parameter, but the
                # simulation still needs a value for it: use the example's.
                value = float(DEFAULT_DESIGNS[d][number_field.name])
            values[number_field.name] = value
        if ("f_from" in values and "f_to" in values
                and f"{d}_f_to" not in out.errors and values["f_to"] <= values["f_from"]):
            out.errors[f"{d}_f_to"] = "Must be above “f from”."
        out.designs.append(Design(d, name, box, values))
    one, two = (design.name for design in out.designs)
    if one == two and "b_name" not in out.errors:
        # Bokeh joins legend entries of equal text into one, and the figures
        # table could not tell the designs apart.
        out.errors["b_name"] = "Give the two designs different names."
    _validate_map(form, out)
    return out


def _validate_map(form: dict[str, str], out: Validated) -> None:
    """The box map's grid, for design A's box type: refused where it would
    make no sense (an empty range, a tuning at 0 Hz or below the radiator's
    own resonance, more cells than a page should wait for)."""
    design = out.designs[0]
    values = out.map
    for number_field in MAP_FIELDS:
        value, message = _parse_number(form.get(number_field.name, ""), number_field)
        if value is None:
            if design.box in number_field.boxes:
                out.errors[number_field.name] = message or "Invalid value."
                continue
            value = float(DEFAULT_MAP[number_field.name])
        values[number_field.name] = value
    axes = ("vab", "fb") if design.box in VENTED else ("vab",)
    for axis, label in (("vab", "Vab from"), ("fb", "fb from")):
        low, high = f"map_{axis}_from", f"map_{axis}_to"
        if axis in axes and low in values and high in values and values[high] <= values[low]:
            out.errors[high] = f"Must be above “{label}”."
    fp = design.values.get("fp")
    if (design.box == "passive_radiator" and "map_fb_from" in values and fp is not None
            and values["map_fb_from"] <= fp):
        out.errors["map_fb_from"] = (f"Must be above design A's fp ({fp:g} Hz): the box air "
                                     "stiffens the radiator, so it tunes above its free-air resonance.")
    steps = [f"map_{axis}_steps" for axis in axes]
    if all(name in values for name in steps):
        cells = math.prod(int(values[name]) for name in steps)
        points = int(design.values.get("points", 0))
        if cells > MAX_MAP_CELLS:
            out.errors[steps[-1]] = f"The map would have {cells:,} boxes; at most {MAX_MAP_CELLS:,}."
        elif cells * points > MAX_MAP_SAMPLES:
            out.errors[steps[-1]] = (
                f"{cells:,} boxes at design A's {points:,} frequencies are too many; "
                f"at most {MAX_MAP_SAMPLES:,} levels in all.")


# ---------------------------------------------------------------------------
# Simulation and charts


@dataclass
class Result:
    design: Design
    level: np.ndarray
    impedance: np.ndarray
    cone: np.ndarray
    vent: np.ndarray | None  # port or radiator excursion; None for the closed box
    figures: dict[str, float]
    pressure: np.ndarray  # complex, Pa at the distance r
    port: np.ndarray | None  # complex port excursion, mm; bass reflex only


def simulate(design: Design) -> Result:
    v = design.values
    params = LSsimBL(
        v["Xmax"], v["Vrail"], v["Vd"], v["D"], v["Mmd"], v["Cms"], v["Qms"], v["Vab"],
        v["BL"], v["Re"], v["Le"], v["r"], design.freqs,
        v["fb"], v["Dp"], v["Qp"], v["fp"], v["Mpr"],
    )
    # NaN and infinities are results here (Vmax below Qts 0.5, for one), so
    # NumPy's warnings about them would only clutter the server's log.
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        res = getattr(params, "closed_back" if design.box == "closed" else design.box)()
    if design.box == "closed":
        z, vent, tail = res[4], None, {"Vas": res[5], "fs": res[6], "fc": res[7]}
    else:
        z, vent = res[5], np.abs(res[4])
        tail = {"Vas": res[6], "fs": res[7], "Lp" if design.box == "bass_reflex" else "Cpr": res[19]}
    figures = {
        **tail,
        "Vmax": res[8], "Pe_max": res[9], "eta": res[10], "Qes": res[11], "Qts": res[12],
        "BLre": res[13], "EPB": res[14], "SEN": res[15],
    }
    return Result(design, np.asarray(res[0], dtype=float), np.abs(z), np.abs(res[3]), vent,
                  {k: float(x) for k, x in figures.items()}, np.asarray(res[1]),
                  np.asarray(res[4]) if design.box == "bass_reflex" else None)


def derived_curves(result: Result) -> dict[str, np.ndarray]:
    """Maximum SPL, group delay and (with a port) port air velocity."""
    v, f = result.design.values, result.design.freqs
    drive = derived.max_drive(result.cone, v["Xmax"], v["Vd"], v["Vrail"], math.inf, v["Re"])
    curves = {
        "spl": derived.max_spl(result.level, drive),
        "delay": derived.group_delay(f, result.pressure, v["r"]),
    }
    if result.port is not None:
        air = derived.port_excursion(f, result.port, v["fb"])
        curves["port"] = derived.port_velocity(f, air) * drive.gain
    return curves


@dataclass
class Chart:
    key: str
    script: str
    div: str


def make_charts(results: list[Result], texts: dict[str, str]) -> list[Chart]:
    one, two = results
    curves = {
        "level": (one.level, two.level),
        "impedance": (one.impedance, two.impedance),
        "cone": (one.cone, two.cone),
    }
    if one.vent is not None and two.vent is not None:
        curves["vent"] = (one.vent, two.vent)
    extra = [derived_curves(result) for result in results]
    for key in ("spl", "delay", "port"):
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
        charts.append(Chart(chart.key, script, div))
    return charts


PORT_LIMIT_LABEL = f"Port noise limit, {derived.PORT_NOISE_LIMIT:g} m/s"


# ---------------------------------------------------------------------------
# The box map


@dataclass
class MapView:
    script: str
    div: str
    designs: int
    milliseconds: float
    box: str
    points: int
    asymptote: float  # dB, what f3 and the peak are measured against


MAP_TAP_JS = """
const i = source.selected.indices[0];
if (i === undefined) return;
document.getElementById("a_Vab").value = source.data.vab_text[i];
if (source.data.fb_text[i] !== "") document.getElementById("a_fb").value = source.data.fb_text[i];
document.getElementById("designs-form").requestSubmit();
"""


def _field_text(value: float) -> str:
    """A grid value as it goes into a form field: short, and exact enough."""
    return f"{value:.6g}"


def make_map(design: Design, settings: dict[str, float]) -> MapView:
    """Simulate design A's driver in every box of the grid and draw the map."""
    vented = design.box in VENTED
    vab_axis = np.linspace(settings["map_vab_from"], settings["map_vab_to"],
                           int(settings["map_vab_steps"]))
    fb_axis = (np.linspace(settings["map_fb_from"], settings["map_fb_to"],
                           int(settings["map_fb_steps"])) if vented else None)
    grid = derived.box_map(design.values, design.box, design.freqs, vab_axis, fb_axis)
    dx = vab_axis[1] - vab_axis[0]
    dy = fb_axis[1] - fb_axis[0] if vented else 1.0
    y = grid.fb if vented else np.zeros(grid.designs)
    bottom = design.freqs[0]
    source = ColumnDataSource({
        "vab": grid.vab, "y": y, "f3": grid.f3, "peak": grid.peak,
        "vab_text": [_field_text(x) for x in grid.vab],
        "fb_text": [_field_text(x) for x in grid.fb] if vented else [""] * grid.designs,
        "f3_text": [f"{x:,.1f} Hz" if math.isfinite(x) else f"below {bottom:g} Hz" for x in grid.f3],
    })
    finite = grid.f3[np.isfinite(grid.f3)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    mapper = LinearColorMapper(palette=Viridis256, low=low, high=max(high, low + 1.0),
                               nan_color="#bdbdbd")
    plot_figure = figure(
        title="Box map", name="chart-map", sizing_mode="stretch_width",
        height=480 if vented else 220, tools="pan,wheel_zoom,reset,save",
        x_range=(vab_axis[0] - dx / 2, vab_axis[-1] + dx / 2),
        y_range=(fb_axis[0] - dy / 2, fb_axis[-1] + dy / 2) if vented else (-0.5, 0.5),
        x_axis_label="Vab [litres]", y_axis_label="fb [Hz]" if vented else "",
    )
    cells = plot_figure.rect(x="vab", y="y", width=dx, height=dy, source=source,
                             fill_color={"field": "f3", "transform": mapper},
                             line_color={"field": "f3", "transform": mapper},  # no seams
                             nonselection_fill_alpha=1.0, selection_line_color="white")
    v = design.values
    if vented:  # design A's own box, where it lies on the grid
        plot_figure.scatter([v["Vab"]], [v["fb"]], marker="circle_x", size=16,
                            fill_color=None, line_color="white", line_width=2)
    else:
        plot_figure.yaxis.visible = False
        plot_figure.scatter([v["Vab"]], [0.0], marker="circle_x", size=16,
                            fill_color=None, line_color="white", line_width=2)
    tooltips = [("Vab", "@vab{0,0.0} litres")]
    if vented:
        tooltips.append(("fb", "@y{0,0.0} Hz"))
    tooltips += [("f3", "@f3_text"), ("Peak", "@peak{0,0.0} dB")]
    plot_figure.add_tools(HoverTool(tooltips=tooltips, renderers=[cells]),
                          TapTool(renderers=[cells]))
    source.selected.js_on_change("indices", CustomJS(args={"source": source}, code=MAP_TAP_JS))
    plot_figure.add_layout(ColorBar(color_mapper=mapper, ticker=BasicTicker(), title="f3 [Hz]",
                                    name="map-colorbar"), "right")
    plot_figure.grid.visible = False
    script, div = components(plot_figure)
    return MapView(script, div, grid.designs, grid.seconds * 1000.0, design.box,
                   int(design.freqs.size), grid.asymptote)


# Rows of the figures table: key, label, unit, how to show the value.
FIGURE_ROWS = (
    ("fs", "fs", "Hz", "{:.2f}"),
    ("Vas", "Vas", "litres", "{:.1f}"),
    ("Qts", "Qts", "", "{:.3f}"),
    ("Qes", "Qes", "", "{:.3f}"),
    ("fc", "fc (closed box)", "Hz", "{:.2f}"),
    ("Lp", "Lp (port length)", "mm", "{:.1f}"),
    ("Cpr", "Cpr (radiator compliance)", "µm/N", "{:.1f}"),
    ("SEN", "SEN (1 W, 1 m)", "dB", "{:.2f}"),
    ("eta", "eta", "%", "{:.3f}"),
    ("EPB", "EPB", "Hz", "{:.1f}"),
    ("BLre", "BL²/Re", "N²/W", "{:.2f}"),
    ("Vmax", "Vmax (at Xmax)", "V", "{:.2f}"),
    ("Pe_max", "Pe_max (at Vmax)", "W", "{:.2f}"),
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
    return Cell("n/a", "the result is not a finite number")


def figure_table(results: list[Result]) -> list[dict]:
    rows = []
    for key, label, unit, fmt in FIGURE_ROWS:
        if not any(key in r.figures for r in results):
            continue
        rows.append({"key": key, "label": label, "unit": unit,
                     "cells": [figure_cell(key, fmt, r) for r in results]})
    return rows


# ---------------------------------------------------------------------------
# Page


_env = jinja2.Environment(
    loader=jinja2.FileSystemLoader(HERE / "templates"),
    autoescape=True,  # everything the page prints from user input is escaped
    undefined=jinja2.StrictUndefined,
    trim_blocks=True,
    lstrip_blocks=True,
)


def bokeh_resources(inline: bool) -> str:
    if inline:
        res = Resources(mode="inline", components=["bokeh"])
    else:
        res = Resources(mode="server", root_url=BOKEH_ROUTE, components=["bokeh"])
    return res.render_js()


def render_page(form: dict[str, str] | None = None, *, inline: bool = False) -> tuple[int, str]:
    """Return (HTTP status, page) for a submitted form, or the defaults."""
    # Fields missing from a query (a hand-written URL such as /?a_box=closed)
    # keep the example's values; fields sent empty are errors.
    submitted = default_form() | (form or {})
    checked = validate(submitted)
    charts: list[Chart] = []
    table: list[dict] = []
    results: list[Result] = []
    box_map: MapView | None = None
    if not checked.errors:
        for design in checked.designs:
            try:
                results.append(simulate(design))
            except (ArithmeticError, ValueError, TypeError) as exc:
                # The parameter set passed the form's checks but the
                # simulation still failed: report it at the box choice.
                checked.errors[f"{design.key}_box"] = f"The simulation failed: {exc}"
    if not checked.errors:
        try:
            charts = make_charts(results, checked.texts)
            table = figure_table(results)
        except ValueError as exc:  # the chart's own validation
            checked.errors["x_label"] = f"The charts could not be drawn: {exc}"
    if not checked.errors:
        box_map = make_map(checked.designs[0], checked.map)
    status = HTTPStatus.BAD_REQUEST if checked.errors else HTTPStatus.OK
    page = _env.get_template("page.html").render(
        form=submitted,
        errors=checked.errors,
        designs=DESIGNS,
        design_names={d.key: d.name for d in checked.designs},
        fields=FIELDS,
        groups=GROUPS,
        box_types=BOX_TYPES,
        chart_kinds=CHARTS,
        charts=charts,
        table=table,
        vent_omitted=bool(results) and any(r.vent is None for r in results),
        port_omitted=bool(results) and any(r.port is None for r in results),
        map_fields=MAP_FIELDS,
        box_map=box_map,
        design_a_box=submitted.get("a_box", "closed"),
        bokeh_js=Markup(bokeh_resources(inline)),
        bokeh_version=bokeh.__version__,
        # The page's own style and script are small: inline, so that a
        # written page is one self-contained file.
        css=Markup((STATIC_DIR / "page.css").read_text(encoding="utf-8")),
        js=Markup((STATIC_DIR / "page.js").read_text(encoding="utf-8")),
        Markup=Markup,
    )
    return int(status), page


# ---------------------------------------------------------------------------
# HTTP server


class Handler(BaseHTTPRequestHandler):
    server_version = "LoudspeakerCompare/1.0"
    quiet = False

    def do_GET(self) -> None:  # noqa: N802 (the http.server name)
        url = urlsplit(self.path)
        if url.path == "/":
            query = parse_qs(url.query, keep_blank_values=True)
            form = {k: v[-1] for k, v in query.items()} if query else None
            status, page = render_page(form)
            self._send(status, page.encode("utf-8"), "text/html; charset=utf-8")
        elif url.path.startswith(BOKEH_ROUTE + "static/"):
            self._send_file(BOKEH_DIR, url.path[len(BOKEH_ROUTE + "static/"):])
        else:
            self._send(HTTPStatus.NOT_FOUND, b"Not found\n", "text/plain; charset=utf-8")

    def _send_file(self, root: Path, relative: str) -> None:
        target = (root / relative).resolve()
        if not target.is_file() or not target.is_relative_to(root):
            self._send(HTTPStatus.NOT_FOUND, b"Not found\n", "text/plain; charset=utf-8")
            return
        ctype = mimetypes.guess_type(target.name)[0] or "application/octet-stream"
        if ctype.startswith("text/") or ctype.endswith("javascript"):
            ctype += "; charset=utf-8"
        self._send(HTTPStatus.OK, target.read_bytes(), ctype)

    def _send(self, status: int, body: bytes, ctype: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args) -> None:  # noqa: A002
        if not self.quiet:
            super().log_message(format, *args)


def make_server(port: int = 8000, *, quiet: bool = False) -> ThreadingHTTPServer:
    handler = type("QuietHandler" if quiet else "Handler", (Handler,), {"quiet": quiet})
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    return server


def serve_in_thread(port: int = 0) -> tuple[ThreadingHTTPServer, threading.Thread]:
    """Start a quiet server on 127.0.0.1 (an ephemeral port by default)."""
    server = make_server(port, quiet=True)
    thread = threading.Thread(target=server.serve_forever, name="host-app", daemon=True)
    thread.start()
    return server, thread


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Compare two loudspeaker designs in a web page.")
    parser.add_argument("--port", type=int, default=8000, help="port on 127.0.0.1 (default 8000)")
    parser.add_argument("--write-page", metavar="FILE",
                        help="write the page for the example designs to FILE and exit")
    args = parser.parse_args(argv)
    if args.write_page:
        status, page = render_page(inline=True)
        Path(args.write_page).write_text(page, encoding="utf-8")
        print(f"Wrote {args.write_page}")
        return 0 if status == HTTPStatus.OK else 1
    try:
        server = make_server(args.port)
    except OSError as exc:
        print(f"Cannot listen on 127.0.0.1:{args.port}: {exc.strerror}", file=sys.stderr)
        return 1
    print(f"Serving the example at http://127.0.0.1:{server.server_port}/ (Ctrl+C stops it)", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
