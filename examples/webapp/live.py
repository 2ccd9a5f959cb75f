"""The live answer: what the page's script needs to redraw the page in
place for a new form, as a JSON-ready dict.

It is computed by ``pagedata.compute`` like the page itself, so a live
redraw shows what a fresh load of the same address shows.  It holds:

- ``charts``: per comparison chart, its figure's name, title, x-range and the
  columns of each line's data source, in the order the figure's renderers
  have them: curve 1 with curve 2's hover values on curve 1's grid (the
  columns duograph's own ``_make_sources`` gives), curve 2, then the
  reference lines.  Numeric columns are indices into ``arrays``;
- ``arrays``: each distinct numeric column once, as base64 of little-endian
  float64 (what a Float64Array reads); the frequency grids, shared by every
  chart, are sent once;
- ``fragments``: HTML of the page's parts that state figures (the figures
  table, the notes under the charts, the box map's caption), rendered from
  the same partials as the page, keyed by their element's id;
- ``texts``: plain text of small elements by id (the drive's power);
- ``warnings``: the plausibility warnings by field (what the page prints
  beside the field), so a value typed live gets or loses its warning;
- ``map``: the box map, or nothing when it was not asked for: its
  structure's ``key`` and either ``data``, what changed against a map of
  that key (when the page said it has one: ``boxmap.map_data``, its numeric
  columns indices into ``arrays`` like the curves'), or ``item``, the whole
  figure as ``bokeh.embed.json_item`` gives it.

A form with errors gives ``{"errors": {field: message}, "warnings": {...}}``
instead.
"""

from __future__ import annotations

import base64
from collections.abc import Callable, Mapping

import numpy as np
from bokeh.embed import json_item

from . import boxmap, form, guard
from .charts import Chart
from .pagedata import PageData, context as page_context

# The partials that state figures, by the id of the element each renders.
FRAGMENTS = (
    ("figures", "_figures_table.html"),
    ("chart-notes", "_chart_notes.html"),
)
# The partials that need the box map, sent with it.
MAP_FRAGMENTS = (
    ("box-map-notes", "_box_map_notes.html"),
    ("best-search", "best_boxes.html"),
)
MAP_TARGET = "chart-map"  # the element the map is embedded into


class ArrayPool:
    """Numeric columns as base64 of little-endian float64, each distinct
    array once."""

    def __init__(self) -> None:
        self.arrays: list[str] = []
        self._index: dict[bytes, int] = {}

    def add(self, values) -> int | list:
        """The index of `values` in the pool; a column that is not numeric
        (text) is returned as a list, to go into the JSON as it is."""
        array = np.asarray(values)
        if array.dtype.kind not in "fiu":
            return array.tolist()
        raw = array.astype("<f8", copy=False).tobytes()
        index = self._index.get(raw)
        if index is None:
            index = self._index[raw] = len(self.arrays)
            self.arrays.append(base64.b64encode(raw).decode("ascii"))
        return index


def line_columns(plotter) -> list[dict]:
    """The columns of the plotter's two line sources, as its `_make_sources`
    fills them (fixed names: curve 1 with curve 2's hover values on curve
    1's grid, then curve 2), without building the Bokeh sources."""
    return [{"x": plotter.x1, "y1": plotter.y1, "y2_hover": plotter._interpolate_y2_for_hover()},
            {"x": plotter.x2, "y2": plotter.y2}]


def chart_answer(chart: Chart, pool: ArrayPool) -> dict:
    """A chart's name, x-range and line sources, without building its figure."""
    plotter = chart.plotter
    sources = [{column: pool.add(values) for column, values in source.items()}
               for source in line_columns(plotter)]
    if chart.include_xmax:
        # The dashed reference lines span the x-range at their level.
        xs = np.asarray(plotter.x_range, dtype=float)
        for level in (plotter.Xmax1, plotter.Xmax2):
            if level is not None:
                sources.append({"x": pool.add(xs), "y": pool.add(np.full(2, level, dtype=float))})
    return {"name": plotter.plot_name, "title": plotter.title,
            "x_range": [float(x) for x in plotter.x_range], "sources": sources}


def encode_columns(columns: Mapping, pool: ArrayPool) -> dict:
    """A data source's columns for the answer: a numeric column as its index
    in the pool, a column of arrays (a multi-line's) as ``{"ragged": [indices]}``,
    a column of images (2-D arrays, by rows) as ``{"images": [{"array": index,
    "shape": [rows, columns]}]}``, text as a list."""
    out = {}
    for column, values in columns.items():
        if isinstance(values, list) and values and isinstance(values[0], np.ndarray):
            if values[0].ndim == 2:
                out[column] = {"images": [{"array": pool.add(v.ravel()), "shape": list(v.shape)}
                                          for v in values]}
            else:
                out[column] = {"ragged": [pool.add(v) for v in values]}
        else:
            out[column] = pool.add(values)
    return out


def map_answer(view: boxmap.MapView, have: str | None, pool: ArrayPool) -> dict:
    """The box map's part of the answer: its data when the page has a map
    of the same key (`have`), else the whole figure."""
    if view.key != have:
        return {"key": view.key, "item": json_item(view.figure, MAP_TARGET)}
    changed = boxmap.map_data(view.parts)
    changed["sources"] = {name: encode_columns(columns, pool)
                          for name, columns in changed["sources"].items()}
    return {"key": view.key, "data": changed}


def answer(data: PageData, render: Callable[[str, Mapping], str], *,
           have_map: str | None = None) -> dict:
    """The live answer for computed page data; `render(template, context)`
    renders a partial (the app's Jinja environment).  `have_map` is the key
    of the map the page has, if any: a map of the same key is sent as data."""
    warnings = dict(data.checked.warnings)
    if data.box_map is not None and data.box_map.key != have_map:
        # The figure is drawn for this answer: a failure is the map's.
        with guard.reported(data.checked.errors, "map_vab_from", guard.MAP_FAILED):
            data.box_map.figure  # noqa: B018
    if data.errors:
        return {"errors": dict(data.errors), "warnings": warnings}
    context = page_context(data)
    pool = ArrayPool()
    out: dict = {"charts": [chart_answer(chart, pool) for chart in data.charts]}
    out["arrays"] = pool.arrays  # the map's columns join the pool below
    fragments = FRAGMENTS + (MAP_FRAGMENTS if data.box_map is not None else ())
    out["fragments"] = {element: render(template, context) for element, template in fragments}
    out["texts"] = {f"{d}_Vd-power": context["drive_powers"][d] for d in form.DESIGNS}
    out["texts"] |= {f"{d}_fb-radiator": context["radiator_notes"][d] for d in form.DESIGNS}
    out["warnings"] = warnings
    out["map"] = (map_answer(data.box_map, have_map, pool)
                  if data.box_map is not None else None)
    return out
