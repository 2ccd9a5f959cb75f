"""The chart of BokehPlotter.plotter(), built with the same Bokeh calls from
plain Python: the baseline the benchmark measures the extension against.

Only the drawing path is here (the inputs are taken as valid); it makes the
same figure, data sources, hover tool, lines and legend, and embeds the
chart with bokeh.embed.components.
"""

from __future__ import annotations

import re

import numpy as np
from bokeh.embed import components
from bokeh.models import ColumnDataSource, HoverTool, NumeralTickFormatter, Range1d
from bokeh.palettes import Dark2_5 as palette
from bokeh.plotting import figure

_LABEL = re.compile(r"^\s*(.*?)\s*\[([^\]]+)\]\s*$")


def split_label(label):
    if not label:
        return "", ""
    text = str(label)
    match = _LABEL.search(text)
    if match:
        return match.group(1).strip(), match.group(2).strip()
    return text.strip(), ""


class PlainPlotter:
    def __init__(self, x1, y1, x2, y2, title, x_label, y_label, width=700, height=400,
                 x_type="linear", x_range=None, Xmax1=None, Xmax2=None, y_label_1=None,
                 y_label_2=None, legend_label_1="Speaker 1", legend_label_2="Speaker 2",
                 sizing_mode="stretch_both", plot_name=None):
        self.x1 = np.asarray(x1, dtype=float).copy()
        self.y1 = np.asarray(y1, dtype=float).copy()
        self.x2 = np.asarray(x2, dtype=float).copy()
        self.y2 = np.asarray(y2, dtype=float).copy()
        self.title, self.x_label, self.y_label = str(title), str(x_label), str(y_label)
        self.width, self.height = int(width), int(height)
        self.x_type = str(x_type).lower()
        both = np.concatenate([self.x1, self.x2])
        both = both[np.isfinite(both)]
        self.x_range = (float(both.min()), float(both.max())) if x_range is None else (
            float(x_range[0]), float(x_range[1]))
        self.Xmax1 = None if Xmax1 is None else float(Xmax1)
        self.Xmax2 = None if Xmax2 is None else float(Xmax2)
        self.y_label_1 = y_label if y_label_1 is None else y_label_1
        self.y_label_2 = y_label if y_label_2 is None else y_label_2
        self.legend_label_1, self.legend_label_2 = str(legend_label_1), str(legend_label_2)
        self.sizing_mode = str(sizing_mode)
        self.plot_name = None if plot_name is None else str(plot_name)

    def _interpolate_y2_for_hover(self):
        if self.x1.shape == self.x2.shape and np.array_equal(self.x1, self.x2):
            return self.y2.copy()
        mask = np.isfinite(self.x2) & np.isfinite(self.y2)
        if np.count_nonzero(mask) < 2:
            return np.full(self.x1.shape, np.nan)
        x, y = self.x2[mask], self.y2[mask]
        order = np.argsort(x)
        x, y = x[order], y[order]
        xu, first = np.unique(x, return_index=True)
        if xu.size < 2:
            return np.full(self.x1.shape, np.nan)
        return np.interp(self.x1, xu, y[first], left=np.nan, right=np.nan)

    def _make_figure(self):
        fig = figure(title=self.title, x_axis_label=self.x_label, y_axis_label=self.y_label,
                     tools="pan,wheel_zoom,box_zoom,reset,box_select,crosshair,save",
                     sizing_mode="stretch_width", width=self.width, height=self.height,
                     x_axis_type=self.x_type)
        fig.grid.grid_line_alpha = 0.3
        if self.x_type == "log":
            fig.xaxis.formatter = NumeralTickFormatter(format="0,0")
        fig.name = self.plot_name
        fig.sizing_mode = self.sizing_mode
        fig.x_range = Range1d(self.x_range[0], self.x_range[1])
        return fig

    def _hover(self, renderer):
        x_name, x_unit = split_label(self.x_label)
        rows = [
            (x_name or "x", f"@x{{0,0.[00]}} {x_unit}".rstrip()),
            (self.legend_label_1, f"@y1{{0,0.[00]}} {split_label(self.y_label_1)[1]}".rstrip()),
            (self.legend_label_2, f"@y2_hover{{0,0.[00]}} {split_label(self.y_label_2)[1]}".rstrip()),
        ]
        return HoverTool(tooltips=rows, mode="vline", renderers=[renderer])

    def build_figure(self, include_xmax=False):
        fig = self._make_figure()
        s1 = ColumnDataSource(data={"x": self.x1, "y1": self.y1,
                                    "y2_hover": self._interpolate_y2_for_hover()})
        s2 = ColumnDataSource(data={"x": self.x2, "y2": self.y2})
        r1 = fig.line(x="x", y="y1", source=s1, legend_label=self.legend_label_1, line_width=2,
                      color=palette[0], alpha=0.8, muted_color=palette[0], muted_alpha=0.1)
        fig.line(x="x", y="y2", source=s2, legend_label=self.legend_label_2, line_width=2,
                 color=palette[1], alpha=0.8, muted_color=palette[1], muted_alpha=0.1)
        fig.add_tools(self._hover(r1))
        if include_xmax:
            xs = np.array(self.x_range, dtype=float)
            for value, label, colour in ((self.Xmax1, "Xmax 1", palette[2]),
                                         (self.Xmax2, "Xmax 2", palette[3])):
                if value is not None:
                    fig.line(x=xs, y=np.full(2, value), legend_label=label, line_width=2,
                             line_dash="dashed", color=colour, alpha=0.8, muted_color=colour,
                             muted_alpha=0.1)
        if fig.legend:
            fig.legend.location = "bottom_right"
            fig.legend.click_policy = "mute"
        return fig

    def plotter(self):
        return components(self.build_figure())

    def plotter_x(self):
        return components(self.build_figure(include_xmax=True))
