"""Responsive Bokeh plots for comparing two loudspeaker simulations.

The implementation mirrors the plotting API used by sweep-bench.  Every
request receives fresh Bokeh models, the original speaker grids are retained
for drawing, and only the second curve's hover values are interpolated when
the two frequency grids differ.
"""

import re as re
from typing import Any

import numpy as np
import numpy.typing as npt
from bokeh.embed import components as components
from bokeh.models import (
    ColumnDataSource as ColumnDataSource,
    HoverTool as HoverTool,
    NumeralTickFormatter as NumeralTickFormatter,
    Range1d as Range1d,
)
from bokeh.models.renderers import GlyphRenderer
from bokeh.palettes import Dark2_5 as palette
from bokeh.plotting import figure as figure

_Vector = np.ndarray[tuple[int], np.dtype[np.float64]]

def _split_label(label: object) -> tuple[str, str]:
    """Split an axis label such as ``Frequency [Hz]`` into name and unit."""

def line_figure(
    title: Any,
    x_label: Any,
    y_label: Any,
    width: Any,
    height: Any,
    x_type: Any = "linear",
) -> figure:
    """Create the responsive line-plot canvas shared with sweep-bench."""

class BokehPlotter:
    x1: _Vector
    y1: _Vector
    x2: _Vector
    y2: _Vector
    title: str
    x_label: str
    y_label: str
    width: int
    height: int
    x_type: str
    x_range: tuple[float, float]
    Xmax1: float | None
    Xmax2: float | None
    y_label_1: object
    y_label_2: object
    legend_label_1: str
    legend_label_2: str
    sizing_mode: str
    plot_name: str | None

    def __init__(
        self,
        x1: npt.ArrayLike,
        y1: npt.ArrayLike,
        x2: npt.ArrayLike,
        y2: npt.ArrayLike,
        title: object,
        x_label: object,
        y_label: object,
        width: Any = 700,
        height: Any = 400,
        x_type: object = "linear",
        x_range: npt.ArrayLike | None = None,
        Xmax1: Any = None,
        Xmax2: Any = None,
        y_label_1: object = None,
        y_label_2: object = None,
        legend_label_1: object = "Speaker 1",
        legend_label_2: object = "Speaker 2",
        sizing_mode: object = "stretch_both",
        plot_name: object = None,
    ) -> None: ...
    @staticmethod
    def _to_vector(values: npt.ArrayLike, name: object) -> _Vector: ...
    def _resolve_x_range(self, x_range: npt.ArrayLike | None) -> tuple[float, float]: ...
    def _validate_inputs(self) -> None: ...
    def _interpolate_y2_for_hover(self) -> _Vector: ...
    def _make_figure(self) -> figure: ...
    def _make_sources(self) -> tuple[ColumnDataSource, ColumnDataSource]: ...
    def _make_hover_tool(self, renderer: GlyphRenderer) -> HoverTool: ...
    def _add_speaker_lines(self, plot_figure: figure) -> figure: ...
    def _add_xmax_lines(self, plot_figure: figure) -> figure: ...
    @staticmethod
    def _finish_figure(plot_figure: figure) -> figure: ...
    def build_figure(self, include_xmax: object = False) -> figure: ...
    def plotter(self) -> tuple[str, str]: ...
    def plotter_x(self) -> tuple[str, str]: ...

plot = BokehPlotter
