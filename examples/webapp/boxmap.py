"""The box map: design A's driver simulated in every box of a grid of
volumes (and, for the vented boxes, tunings), drawn as a Bokeh map of f3
with the boxes whose response has a hump hatched."""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cached_property

import numpy as np
from bokeh.embed import components
from bokeh.models import (BasicTicker, ColorBar, ColumnDataSource, CustomJS, HoverTool,
                          LinearColorMapper, TapTool)
from bokeh.palettes import Viridis256
from bokeh.plotting import figure

from . import derived
from .form import VENTED, Design


@dataclass
class MapView:
    figure: object  # the Bokeh figure; a page embeds it, the live answer sends it whole
    designs: int
    milliseconds: float
    box: str
    points: int
    asymptote: float  # dB, the pass-band asymptote f3 and the peak are measured against
    peaky: int  # cells whose peak is above PEAK_MARK

    @cached_property
    def _embedded(self) -> tuple[str, str]:
        return components(self.figure)

    @property
    def script(self) -> str:
        return self._embedded[0]

    @property
    def div(self) -> str:
        return self._embedded[1]


# Cells whose level rises more than this above the pass-band asymptote are
# hatched: a hump a designer hears.
PEAK_MARK = 1.0  # dB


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


def f3_text(f3: float, peak: float, bottom: float) -> str:
    """A cell's f3 for the tooltip, or why it has none."""
    if math.isfinite(f3):
        return f"{f3:,.1f} Hz"
    return "never within 3 dB" if peak < -3.0 else f"below {bottom:g} Hz"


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
        "f3_text": [f3_text(x, p, bottom) for x, p in zip(grid.f3, grid.peak)],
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
    # The hatch over the cells with a hump, drawn from their own rows so that
    # the hover and the click stay with the coloured cells.
    peaky = grid.peak > PEAK_MARK
    plot_figure.rect(x="vab", y="y", width=dx, height=dy, name="map-peaks",
                     source=ColumnDataSource({"vab": grid.vab[peaky], "y": y[peaky]}),
                     fill_alpha=0.0, line_alpha=0.0, hatch_pattern="/", hatch_color="white",
                     hatch_alpha=0.7, hatch_scale=8.0, legend_label=f"Peak above {PEAK_MARK:g} dB")
    plot_figure.legend.location = "top_right"
    plot_figure.legend.background_fill_alpha = 0.8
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
    return MapView(plot_figure, grid.designs, grid.seconds * 1000.0, design.box,
                   int(design.freqs.size), grid.asymptote, int(peaky.sum()))
