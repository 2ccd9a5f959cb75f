"""The box map: design A's driver simulated in every box of a grid of
volumes (and, for the vented boxes, tunings), drawn as a Bokeh map of the
chosen figure (f3, f10, the peak or the maximum SPL) with labelled contours
of the peak, the boxes whose port is too fast or does not fit shaded, the
driver's classic alignment and the best box of the search marked.  A closed
box is a line chart of the figure and Qtc against its volume."""

from __future__ import annotations

import hashlib
import json
import math
from dataclasses import dataclass, field
from functools import cached_property

import numpy as np
from bokeh.models import (BasicTicker, ColorBar, ColumnDataSource, HoverTool, LinearAxis,
                          LinearColorMapper, Range1d, TapTool)
from bokeh.palettes import Viridis256
from bokeh.plotting import figure
from bokeh.plotting.contour import contour_data

from app.calculations.loudspeaker import LSsimBL

from . import boxsearch, derived
from .embedding import Embedded
from .form import MAP_COLOURS, VENTED, Design


@dataclass
class MapView(Embedded):
    parts: MapParts  # what the map draws; the live answer sends it without the figure
    designs: int
    milliseconds: float
    box: str
    points: int
    asymptote: float  # dB, the pass-band asymptote f3 and the peak are measured against
    peaky: int  # cells whose peak is above PEAK_MARK
    colour: str = "f3"  # the figure the colour (or the closed box's line) shows
    search: boxsearch.Search | None = None
    shaded: dict[str, int] | None = None  # shaded region -> its cells
    alignment: str = ""  # the classic alignment's box, or why it is not marked
    spl_f: float = 0.0  # Hz, the frequency of the maximum SPL

    @cached_property
    def figure(self):
        """The Bokeh figure, drawn from the parts when a page embeds it."""
        return draw_map(self.parts)

    @property
    def key(self) -> str:
        return self.parts.key


# Cells whose level rises more than this above the pass-band asymptote have
# a hump a designer hears; the stats count them.
PEAK_MARK = 1.0  # dB
# The peak's contour lines, labelled on the map.
PEAK_CONTOURS = (0.0, 1.0, 2.0, 3.0)  # dB
# What each colour shows: source column, colour bar title, tooltip format.
COLOUR_TITLES = {"f3": "f3 [Hz]", "f10": "f10 [Hz]", "peak": "Peak [dB]",
                 "spl": "Maximum SPL [dB]"}
# The source column each colour maps (f3 and the peak have their own).
COLOUR_FIELDS = {"f3": "f3", "f10": "value", "peak": "peak", "spl": "value"}


# The cells' data source, by the name the page's own script finds it under
# (static/page.js loads a clicked cell into design A; no code string is
# evaluated, so the page's Content-Security-Policy needs no 'unsafe-eval').
CELLS_NAME = "map-cells-source"
# The image renderer that colours a vented map's cells.
IMAGE_NAME = "map-image"


def _field_text(value: float) -> str:
    """A grid value as it goes into a form field: three significant digits,
    trailing zeros kept and no exponent (80.5, 25.0, 100, 0.500)."""
    rounded = float(f"{value:.3g}")
    if rounded == 0 or not math.isfinite(rounded):
        return f"{rounded:g}"
    decimals = max(0, 2 - math.floor(math.log10(abs(rounded))))
    return f"{rounded:.{decimals}f}"


def _field_texts(values: np.ndarray) -> list[str]:
    """`_field_text` of each value; a grid repeats its axes' few values."""
    distinct, index = np.unique(values, return_inverse=True)
    texts = [_field_text(x) for x in distinct]
    return [texts[k] for k in index.ravel()]


def f3_text(f3: float, peak: float, bottom: float) -> str:
    """A cell's f3 for the tooltip, or why it has none."""
    if math.isfinite(f3):
        return f"{f3:,.1f} Hz"
    return "never within 3 dB" if peak < -3.0 else f"below {bottom:g} Hz"


def colour_values(figures: derived.BoxFigures, colour: str) -> np.ndarray:
    """The figure the map's colour shows, per box."""
    return {"f3": figures.f3, "f10": figures.f10, "peak": figures.peak,
            "spl": figures.spl}[colour]


def colour_limits(low: float, high: float) -> tuple[float, float]:
    """The colour bar's ends for figures from `low` to `high`: that range
    widened to whole steps of a round size (1, 2 or 5 times a power of ten,
    at least a tenth of the range, at least 1 in all).  A small edit of the
    driver or the grid then mostly keeps the scale, so that a colour stands
    for the same figure before and after it.  The ends are round figures
    but not always labelled: Bokeh's ticker spaces the labels on its own."""
    span = max(high - low, 1.0)
    raw = span / 10.0
    power = 10.0 ** math.floor(math.log10(raw))
    step = next(k * power for k in (1.0, 2.0, 5.0, 10.0) if k * power >= raw * (1.0 - 1e-12))
    # Whole steps, written back through a short decimal so that 0.1 steps
    # give 0.3, not 0.30000000000000004.
    below = float(f"{math.floor(low / step + 1e-9) * step:.12g}")
    above = float(f"{math.ceil((low + span) / step - 1e-9) * step:.12g}")
    if below > low or above < low + span:
        return low, low + span  # figures too large for 12 digits: as they are
    return below, above


def search_limits(settings: dict) -> boxsearch.Constraints:
    """The search's constraints from the validated map settings."""
    return boxsearch.Constraints(
        vab_max=settings.get("map_vab_max"), f3_max=settings.get("map_f3_max"),
        spl_min=settings.get("map_spl_min"), peak_max=settings.get("map_peak_max"),
        speed_max=settings.get("map_speed_max"), radiator_xmax=settings.get("map_pr_xmax"))


def shaded_regions(figures: derived.BoxFigures, box: str,
                   settings: dict) -> dict[str, np.ndarray]:
    """The map's shaded regions, each a mask over the boxes: a port whose
    air is faster than the speed limit (17 m/s where none is given) at the
    maximum drive, a port that has no positive length or is longer than the
    inside of a cube of the box's volume, and a radiator beyond its Xmax."""
    regions: dict[str, np.ndarray] = {}
    if box == "bass_reflex":
        limit = settings.get("map_speed_max") or derived.PORT_NOISE_LIMIT
        regions[f"Port air above {limit:g} m/s"] = figures.speed > limit
        regions["Port does not fit"] = ((figures.length <= 0.0)
                                         | (figures.length > derived.cube_edge(figures.vab)))
    elif box == "passive_radiator" and settings.get("map_pr_xmax") is not None:
        limit = settings["map_pr_xmax"]
        regions[f"Radiator beyond {limit:g} mm"] = figures.radiator > limit
    return regions


# Each region's renderer name (for the page's tests), by its label's start.
REGION_NAMES = {"Port air": "map-fast-port", "Port does": "map-port-length",
                "Radiator": "map-radiator"}
REGION_HATCHES = {"map-fast-port": "x", "map-port-length": "-", "map-radiator": "x"}


def region_rects(mask: np.ndarray, vab_axis: np.ndarray,
                 fb_axis: np.ndarray) -> dict[str, np.ndarray]:
    """A shaded region's cells as rectangles, each row's runs of adjacent
    cells joined into one: centre x (litres), y (Hz) and width (litres), a
    cell high.  The hatch is then one pattern fill per run, not one per
    cell, and looks the same (the pattern is anchored to the canvas, not to
    each rectangle).  `mask` has Vab varying fastest."""
    grid = mask.reshape(fb_axis.size, vab_axis.size)
    padded = np.zeros((grid.shape[0], grid.shape[1] + 2), dtype=np.int8)
    padded[:, 1:-1] = grid
    steps = np.diff(padded, axis=1)
    # Both in row-major order, so the k-th start and the k-th stop bound one run.
    rows, starts = np.nonzero(steps == 1)
    _, stops = np.nonzero(steps == -1)
    half = (vab_axis[1] - vab_axis[0]) / 2  # the form asks for two steps at least
    left, right = vab_axis[starts] - half, vab_axis[stops - 1] + half
    return {"x": (left + right) / 2, "y": fb_axis[rows], "width": right - left}


def contour_lines(vab_axis: np.ndarray, fb_axis: np.ndarray, peak: np.ndarray,
                  levels=PEAK_CONTOURS) -> dict[float, tuple[np.ndarray, np.ndarray]]:
    """The peak's contour lines over the grid, per level: x (litres) and y
    (Hz), pieces separated by NaN.  `peak` has Vab varying fastest."""
    z = peak.reshape(fb_axis.size, vab_axis.size)
    lines = contour_data(vab_axis, fb_axis, z, list(levels), want_fill=False,
                         want_line=True).line_data
    return {float(level): (np.asarray(xs, dtype=float), np.asarray(ys, dtype=float))
            for level, xs, ys in zip(lines.levels, lines.xs, lines.ys)}


def label_point(xs: np.ndarray, ys: np.ndarray) -> tuple[float, float] | None:
    """Where a contour's label goes: the middle of its longest piece."""
    if xs.size == 0:
        return None
    breaks = np.flatnonzero(~np.isfinite(xs))
    pieces = np.split(np.arange(xs.size), breaks)
    longest = max((piece[np.isfinite(xs[piece])] for piece in pieces), key=len)
    if longest.size == 0:
        return None
    k = longest[longest.size // 2]
    return float(xs[k]), float(ys[k])


def alignment_text(qts: float, fs: float, vas: float,
                   settings: dict) -> tuple[str, tuple[float, float] | None]:
    """The driver's classic alignment and whether it lies on the map."""
    found = derived.vented_alignment(qts)
    if found is None:
        return f"No classic alignment (QB3, B4, C4) fits a Qts of {qts:.3g}.", None
    vab, fb = vas / found.alpha, found.h * fs
    text = (f"{found.name} for this driver's Qts {qts:.3g} (lossless box, no Le"
            + (f", {found.ripple:.2g} dB ripple" if found.name == "C4" else "")
            + f"): {vab:.1f} litres at {fb:.1f} Hz")
    inside = (settings["map_vab_from"] <= vab <= settings["map_vab_to"]
              and settings["map_fb_from"] <= fb <= settings["map_fb_to"])
    return text + ("." if inside else ", outside the map."), ((vab, fb) if inside else None)


@dataclass
class MapParts:
    """Everything the map draws, computed once from design A and the map's
    settings: `draw_map` draws the figure from it, and the live answer sends
    its data to a page whose map has the same structure (`key`), which sets
    it into the models of the map it has."""

    box: str
    colour: str
    spl_f: float
    columns: dict  # the cells' data source (CELLS_NAME)
    tooltips: list[tuple[str, str]]
    y_label: str
    y_range: tuple[float, float]
    x_range: tuple[float, float] | None = None  # None: Bokeh's automatic range (closed box)
    cell_size: tuple[float, float] | None = None  # a cell's width (litres) and height (Hz)
    cell_rows: tuple[int, int] | None = None  # the grid's fb steps and Vab steps (vented)
    colour_range: tuple[float, float] | None = None  # the colour mapper's low and high
    regions: dict[str, np.ndarray] = field(default_factory=dict)  # label -> mask over the cells
    shades: dict[str, dict] = field(default_factory=dict)  # label -> its rectangles (region_rects)
    contours: dict | None = None  # the peak's contour lines: xs, ys (NaN-separated), level
    labels: dict | None = None  # their labels: x, y, text
    alignment: str = ""
    alignment_point: tuple[float, float] | None = None
    ring: tuple[float, float] | None = None  # design A's box
    best: tuple[float, float] | None = None  # the search's best box
    qtc_range: tuple[float, float] | None = None  # the closed box's Qtc axis

    @property
    def vented(self) -> bool:
        return self.box in VENTED

    def region_names(self) -> list[tuple[str, str]]:
        """(renderer name, legend label) of each shaded region, in order."""
        return [(next(n for key, n in REGION_NAMES.items() if label.startswith(key)), label)
                for label in self.regions]

    @property
    def key(self) -> str:
        """What sets the map's models apart from another map's: its box,
        colour, tooltips, axis label, legend entries and which marks it has.
        Two maps of one key differ only in data, ranges, the cells' size and
        the colour's range."""
        structure = [self.box, self.colour, self.tooltips, self.y_label, sorted(self.columns),
                     self.region_names(), self.contours is not None,
                     self.alignment.split(" ", 1)[0] if self.alignment_point else None,
                     self.ring is not None, self.best is not None]
        return hashlib.sha256(json.dumps(structure).encode()).hexdigest()[:16]


def map_view(design: Design, settings: dict) -> MapView:
    """Simulate design A's driver in every box of the grid and search it
    for the best box: the map's parts and figures, without its figure (built
    when a page embeds it)."""
    vented = design.box in VENTED
    vab_axis = np.linspace(settings["map_vab_from"], settings["map_vab_to"],
                           int(settings["map_vab_steps"]))
    fb_axis = (np.linspace(settings["map_fb_from"], settings["map_fb_to"],
                           int(settings["map_fb_steps"])) if vented else None)
    colour = settings.get("map_colour", "f3")
    spl_f = float(settings.get("map_spl_f") or 40.0)
    grid = derived.box_map(design.values, design.box, design.freqs, vab_axis, fb_axis,
                           spl_f=spl_f, f10=colour == "f10")
    found = boxsearch.search(grid, design.values, design.freqs, search_limits(settings),
                             settings.get("map_goal", "lowest_f3"), spl_f, settings)
    figures = grid.figures
    shown = colour_values(figures, colour)
    y = grid.fb if vented else np.zeros(grid.designs)
    bottom = design.freqs[0]
    columns = {
        "vab": grid.vab, "y": y, "f3": grid.f3, "peak": grid.peak,
        "vab_text": _field_texts(grid.vab),
        "fb_text": _field_texts(grid.fb) if vented else [""] * grid.designs,
        "f3_text": [f3_text(x, p, bottom) for x, p in zip(grid.f3, grid.peak)],
    }
    if COLOUR_FIELDS[colour] == "value":
        columns["value"] = shown
    if colour == "f10":
        columns["f10_text"] = [f3_text(x, p, bottom).replace("3 dB", "10 dB")
                               for x, p in zip(figures.f10, grid.peak + 7.0)]
    if figures.speed is not None:
        columns["speed"] = figures.speed
        columns["length"] = figures.length
    if figures.radiator is not None:
        columns["radiator"] = figures.radiator
    if figures.qtc is not None:
        columns["qtc"] = figures.qtc
    tooltips = [("Vab", "@vab{0,0.0} litres")]
    if vented:
        tooltips.append(("fb", "@y{0,0.0} Hz"))
    tooltips += [("f3", "@f3_text"), ("Peak", "@peak{0,0.0} dB")]
    if colour == "f10":
        tooltips.append(("f10", "@f10_text"))
    if colour == "spl":
        tooltips.append((f"Max SPL at {spl_f:g} Hz", "@value{0,0.0} dB"))
    if figures.speed is not None:
        tooltips += [("Port air", "@speed{0,0.0} m/s"), ("Port length", "@length{0,0} mm")]
    if figures.radiator is not None:
        tooltips.append(("Radiator", "@radiator{0,0.0} mm"))
    if figures.qtc is not None:
        tooltips.append(("Qtc", "@qtc{0.00}"))
    if vented:
        parts = _vented_parts(design, settings, grid, columns, tooltips, shown, colour, spl_f,
                              vab_axis, fb_axis)
    else:
        parts = _closed_parts(design, grid, columns, tooltips, shown, colour, spl_f)
    best = found.best
    if best is not None:
        best_y = best.fb if vented else float(colour_values(
            derived.box_figures(design.values, design.box, design.freqs, np.array([best.vab]),
                                None, spl_f), colour)[0])
        parts.best = (best.vab, best_y)
    return MapView(parts, grid.designs, grid.seconds * 1000.0, design.box,
                   int(design.freqs.size), grid.asymptote, int((grid.peak > PEAK_MARK).sum()),
                   colour, found, {name: int(mask.sum()) for name, mask in parts.regions.items()},
                   parts.alignment, spl_f)


def make_map(design: Design, settings: dict) -> MapView:
    """Simulate design A's driver in every box of the grid, search it for
    the best box and draw the map."""
    view = map_view(design, settings)
    view.figure  # noqa: B018  (drawn now, as the page embeds it)
    return view


def _vented_parts(design: Design, settings: dict, grid: derived.BoxMap, columns: dict,
                  tooltips: list, shown: np.ndarray, colour: str, spl_f: float,
                  vab_axis: np.ndarray, fb_axis: np.ndarray) -> MapParts:
    """The parts of a vented box's map: cells, contours, shaded regions, marks."""
    dx = vab_axis[1] - vab_axis[0]
    dy = fb_axis[1] - fb_axis[0]
    finite = shown[np.isfinite(shown)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    parts = MapParts(
        design.box, colour, spl_f, columns, tooltips, "fb [Hz]",
        y_range=(fb_axis[0] - dy / 2, fb_axis[-1] + dy / 2),
        x_range=(vab_axis[0] - dx / 2, vab_axis[-1] + dx / 2), cell_size=(dx, dy),
        cell_rows=(fb_axis.size, vab_axis.size),
        colour_range=colour_limits(low, high),
        regions=shaded_regions(grid.figures, design.box, settings))
    parts.shades = {label: region_rects(mask, vab_axis, fb_axis)
                    for label, mask in parts.regions.items()}
    # The peak's contours, each labelled with its level.
    labels = {"x": [], "y": [], "text": []}
    lines = contour_lines(vab_axis, fb_axis, grid.peak)
    xs, ys, levels = [], [], []
    for level, (lx, ly) in lines.items():
        if lx.size == 0:
            continue
        xs.append(lx)
        ys.append(ly)
        levels.append(level)
        point = label_point(lx, ly)
        if point is not None:
            labels["x"].append(point[0])
            labels["y"].append(point[1])
            labels["text"].append(f"{level:g} dB")
    if xs:
        parts.contours = {"xs": xs, "ys": ys, "level": levels}
        parts.labels = labels
    # The driver's classic alignment (lossless), from the module's figures;
    # the classic tables are of ported boxes, not of radiators.
    v = design.values
    if design.box == "bass_reflex":
        with np.errstate(all="ignore"):
            res = LSsimBL(v["Xmax"], v["Vrail"], v["Vd"], v["D"], v["Mmd"], v["Cms"], v["Qms"],
                          v["Vab"], v["BL"], v["Re"], v["Le"], v["r"], design.freqs[:1], v["fb"],
                          v["Dp"], v["Qp"], v["fp"], v["Mpr"]).bass_reflex()
        parts.alignment, parts.alignment_point = alignment_text(
            float(res[12]), float(res[7]), float(res[6]), settings)
    parts.ring = (v["Vab"], v["fb"])
    return parts


def _closed_parts(design: Design, grid: derived.BoxMap, columns: dict, tooltips: list,
                  shown: np.ndarray, colour: str, spl_f: float) -> MapParts:
    """The parts of the closed box's chart: the chosen figure and Qtc
    against the volume."""
    title = COLOUR_TITLES[colour]
    if colour == "spl":
        title = f"Maximum SPL at {spl_f:g} Hz [dB]"
    finite = shown[np.isfinite(shown)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    pad = max(0.05 * (high - low), 0.5)
    columns["y"] = shown
    qtc = grid.figures.qtc
    top = float(np.nanmax(qtc)) if np.isfinite(qtc).any() else 1.0
    v = design.values
    mine = float(colour_values(derived.box_figures(v, "closed", design.freqs,
                                                   np.array([v["Vab"]]), None, spl_f),
                               colour)[0])
    return MapParts(design.box, colour, spl_f, columns, tooltips, title,
                    y_range=(low - pad, high + pad), qtc_range=(0.0, 1.1 * top),
                    ring=(v["Vab"], mine) if np.isfinite(mine) else None)


def draw_map(parts: MapParts):
    """The map's Bokeh figure from its parts."""
    source = ColumnDataSource(name=CELLS_NAME, data=parts.columns)
    if parts.vented:
        plot_figure, cells = _vented_map(parts, source)
    else:
        plot_figure, cells = _closed_chart(parts, source)
    if parts.best is not None:
        plot_figure.scatter([parts.best[0]], [parts.best[1]], marker="star", size=20,
                            name="map-best", fill_color="#ff2d55", line_color="white",
                            line_width=1.5, legend_label="Best box")
    plot_figure.legend.location = "top_right"
    plot_figure.legend.background_fill_alpha = 0.8
    plot_figure.legend.click_policy = "hide"
    plot_figure.add_tools(HoverTool(tooltips=parts.tooltips, renderers=[cells]),
                          TapTool(renderers=[cells]))
    return plot_figure


def _vented_map(parts: MapParts, source):
    """The map of a vented box: cells, contours, shaded regions, marks."""
    dx, dy = parts.cell_size
    low, high = parts.colour_range
    # The cells and the colour bar each have a mapper of their own, of the
    # same palette and range: BokehJS signals that a mapper's metrics changed
    # whenever it maps colours, which it does for the cells' image at every
    # change of its data, and the colour bar redraws its own image at each
    # signal.  The bar's own mapper changes only with the range.
    mapper = LinearColorMapper(palette=Viridis256, low=low, high=high, nan_color="#bdbdbd",
                               name="map-colours")
    bar_mapper = LinearColorMapper(palette=Viridis256, low=low, high=high, nan_color="#bdbdbd")
    plot_figure = figure(
        title="Box map", name="chart-map", sizing_mode="stretch_width", height=520,
        tools="pan,wheel_zoom,reset,save", x_range=parts.x_range, y_range=parts.y_range,
        x_axis_label="Vab [litres]", y_axis_label=parts.y_label,
    )
    # The cells' colours are one image, a pixel per cell, which the browser
    # scales to the cells' size in one step: no seam shows between cells
    # whose edges fall between pixels, and a new map is one image to colour
    # and draw, where 1,600 rectangles took a fifth of a live redraw.
    plot_figure.image(image="image", x="x", y="y", dw="dw", dh="dh", color_mapper=mapper,
                      source=ColumnDataSource(cell_image(parts)), name=IMAGE_NAME)
    # The cells themselves are drawn clear, over the image: they carry what
    # the hover shows and what a click loads, and a clicked cell is outlined.
    cells = plot_figure.rect(x="vab", y="y", width=dx, height=dy, source=source, name="map-cells",
                             fill_alpha=0.0, line_alpha=0.0, selection_fill_alpha=0.0,
                             selection_line_color="white", selection_line_alpha=1.0,
                             nonselection_fill_alpha=0.0, nonselection_line_alpha=0.0)
    # Shaded regions: a sparse hatch over the cells, so that their colour
    # still shows, over each row's runs of the region's cells.
    for (name, label), rects in zip(parts.region_names(), parts.shades.values()):
        plot_figure.rect(x="x", y="y", width="width", height=dy, name=name,
                         source=ColumnDataSource(rects),
                         fill_alpha=0.0, line_alpha=0.0, hatch_pattern=REGION_HATCHES[name],
                         hatch_color="white" if name != "map-port-length" else "#202020",
                         hatch_alpha=0.55, hatch_scale=10.0, hatch_weight=1.0,
                         legend_label=label)
    if parts.contours is not None:
        plot_figure.multi_line(xs="xs", ys="ys", name="map-peak-contours",
                               source=ColumnDataSource(parts.contours),
                               line_color="white", line_width=1.5, line_alpha=0.9,
                               legend_label="Peak above the pass band, dB")
        plot_figure.text(x="x", y="y", text="text", source=ColumnDataSource(parts.labels),
                         name="map-peak-labels", text_font_size="11px", text_color="#202020",
                         text_align="center", text_baseline="middle",
                         background_fill_color="white", background_fill_alpha=0.8)
    if parts.alignment_point is not None:
        point = parts.alignment_point
        plot_figure.scatter([point[0]], [point[1]], marker="diamond", size=16,
                            name="map-alignments", fill_color="#ffb000", line_color="#202020",
                            legend_label=parts.alignment.split(" ", 1)[0])
    plot_figure.scatter([parts.ring[0]], [parts.ring[1]], marker="circle_x", size=16,
                        name="map-ring", fill_color=None, line_color="white", line_width=2)
    plot_figure.add_layout(ColorBar(color_mapper=bar_mapper, ticker=BasicTicker(),
                                    title=COLOUR_TITLES[parts.colour], name="map-colorbar"),
                           "right")
    plot_figure.grid.visible = False
    return plot_figure, cells


def _closed_chart(parts: MapParts, source):
    """The closed box: the chosen figure and Qtc against the volume."""
    plot_figure = figure(
        title="Box map: closed boxes", name="chart-map", sizing_mode="stretch_width", height=320,
        tools="pan,wheel_zoom,reset,save", x_axis_label="Vab [litres]", y_axis_label=parts.y_label,
        y_range=Range1d(*parts.y_range),
    )
    plot_figure.line(x="vab", y="y", source=source, line_width=2, color="#1b9e77",
                     legend_label=MAP_COLOURS[parts.colour])
    cells = plot_figure.scatter(x="vab", y="y", source=source, size=7, color="#1b9e77",
                                name="map-cells", nonselection_fill_alpha=1.0)
    plot_figure.extra_y_ranges = {"qtc": Range1d(*parts.qtc_range)}
    plot_figure.add_layout(LinearAxis(y_range_name="qtc", axis_label="Qtc"), "right")
    plot_figure.line(x="vab", y="qtc", source=source, y_range_name="qtc", line_width=2,
                     line_dash="dashed", color="#7570b3", legend_label="Qtc", name="map-qtc")
    if parts.ring is not None:
        plot_figure.scatter([parts.ring[0]], [parts.ring[1]], marker="circle_x", size=16,
                            name="map-ring", fill_color=None, line_color="#202020", line_width=2)
    return plot_figure, cells


def cell_image(parts: MapParts) -> dict:
    """The columns of the image that colours a vented map's cells: one
    image of the colour's figures, a row per fb step from the lowest up and
    a pixel per cell (the cells run with Vab fastest), spanning the cells'
    outer edges."""
    rows, columns = parts.cell_rows
    dx, dy = parts.cell_size
    shown = np.asarray(parts.columns[COLOUR_FIELDS[parts.colour]], dtype=float)
    return {"image": [shown.reshape(rows, columns)],
            "x": [float(parts.x_range[0])], "y": [float(parts.y_range[0])],
            "dw": [float(columns * dx)], "dh": [float(rows * dy)]}


def map_data(parts: MapParts) -> dict:
    """What changes between two maps of one `key`, by the name of the model
    it goes into, as `draw_map` puts it there: each named renderer's source
    columns (the shaded regions' rectangles among them), the cells' size, the ranges (the
    map's x and y, the closed box's Qtc axis) and the colour's low and high.
    A page sets these into the map it has instead of embedding a new one."""
    sources: dict[str, dict] = {"map-cells": parts.columns}
    if parts.vented:
        sources[IMAGE_NAME] = cell_image(parts)
    if parts.contours is not None:
        sources["map-peak-contours"] = parts.contours
        sources["map-peak-labels"] = parts.labels
    marks = {"map-alignments": parts.alignment_point, "map-ring": parts.ring,
             "map-best": parts.best}
    sources |= {name: {"x": [point[0]], "y": [point[1]]}
                for name, point in marks.items() if point is not None}
    sources |= {name: rects for (name, _), rects in zip(parts.region_names(), parts.shades.values())}
    ranges = {"y_range": parts.y_range}
    if parts.x_range is not None:
        ranges["x_range"] = parts.x_range
    if parts.qtc_range is not None:
        ranges["qtc"] = parts.qtc_range
    glyphs = {}
    if parts.cell_size is not None:
        # The cells' width and height; a region's rectangles have their own widths.
        glyphs["map-cells"] = {"width": parts.cell_size[0], "height": parts.cell_size[1]}
        glyphs |= {name: {"height": parts.cell_size[1]} for name, _ in parts.region_names()}
    return {
        "sources": sources,
        "glyphs": glyphs,
        "ranges": {name: [float(x) for x in span] for name, span in ranges.items()},
        "colour": (None if parts.colour_range is None
                   else {"low": parts.colour_range[0], "high": parts.colour_range[1]}),
    }
