"""The shared tooltip: curve 2's values on curve 1's grid, the two data
sources and the hover tool's rows."""

import html
import math
import re

import numpy as np
import pytest
from bokeh.models import ColumnDataSource, HoverTool
from bokeh.plotting import figure
from hypothesis import given, settings
from hypothesis import strategies as st

from app.calculations.duograph import BokehPlotter

NAN = math.nan
INF = math.inf


def plotter(x1, x2, y2, **options):
    """A plotter whose curve 1 has the x values x1 (y values irrelevant)."""
    x1 = np.asarray(x1, dtype=float)
    options.setdefault("x_range", (-1e300, 1e300))
    return BokehPlotter(x1, np.zeros(x1.size), x2, y2, "T", "Frequency [Hz]", "Level [dB]", **options)


def numpy_hover(x1, x2, y2):
    """Curve 2 on curve 1's grid, the NumPy way: finite mask, argsort,
    unique with first indices, interp with NaN outside."""
    x1, x2, y2 = (np.asarray(a, dtype=float) for a in (x1, x2, y2))
    if x1.shape == x2.shape and np.array_equal(x1, x2):
        return y2.copy()
    usable = np.isfinite(x2) & np.isfinite(y2)
    if np.count_nonzero(usable) < 2:
        return np.full(x1.shape, np.nan)
    xs, ys = x2[usable], y2[usable]
    order = np.argsort(xs, kind="stable")  # equal x values keep their order: the first wins
    xs, ys = xs[order], ys[order]
    grid, first = np.unique(xs, return_index=True)
    if grid.size < 2:
        return np.full(x1.shape, np.nan)
    return np.interp(x1, grid, ys[first], left=np.nan, right=np.nan)


# (x1, x2, y2, expected hover values)
CASES = {
    "between points, NaN outside": ([10, 20, 30], [15, 25], [1, 3], [NAN, 2, NAN]),
    "descending x2": ([10, 20, 30], [25, 15], [3, 1], [NAN, 2, NAN]),
    "unsorted x2": ([1, 2.5, 4], [3, 1, 4, 2], [30, 10, 40, 20], [10, 25, 40]),
    "end points exact": ([0.1, 0.7, 0.3], [0.1, 0.3, 0.7], [1e-3, 7.0, -2.0], [1e-3, -2.0, 7.0]),
    "NaN y skipped": ([0.5, 1.5, 2.5, 3.5], [0, 1, 2, 3, 4], [0, NAN, NAN, 3, NAN], [0.5, 1.5, 2.5, NAN]),
    "infinite y skipped": ([1, 2, 3], [0, 2, 4], [0, INF, 4], [1, 2, 3]),
    "one finite point": ([1, 2, 3], [1.5, 2.5, 3.5], [NAN, 7, -INF], [NAN, NAN, NAN]),
    "one distinct x": ([1, 2, 3, 4], [2, 2, 2], [1, 2, 3], [NAN, NAN, NAN, NAN]),
    "no finite point": ([1, 2], [1.5, 2.5], [NAN, NAN], [NAN, NAN]),
    "duplicates with equal y": ([0, 1, 2], [0, 2, 2, 0, 1], [5, 9, 9, 5, 7], [5, 7, 9]),
    "infinite slope": ([5e-301, 0.0, 1e-300], [0.0, 1e-300], [-1e308, 1e308], [INF, -1e308, 1e308]),
    "slope inf/inf is NaN": ([-1e308, 0.0, 1e308], [-1e308, 1e308], [-1e308, 1e308], [-1e308, NAN, 1e308]),
    "offset overflows, taken from the right": ([1e308, 0.0], [-1e308, 1.5e308], [1, 2], [2, 1]),
}


@pytest.mark.parametrize("x1, x2, y2, expected", CASES.values(), ids=CASES.keys())
def test_hover_values(x1, x2, y2, expected):
    result = plotter(x1, x2, y2)._interpolate_y2_for_hover()
    assert result.dtype == np.float64 and result.shape == (len(x1),)
    np.testing.assert_array_equal(result, expected)
    np.testing.assert_array_equal(result, numpy_hover(x1, x2, y2))


def test_same_grid_gives_curve_2_unchanged():
    x = [10.0, 20.0, 30.0, 40.0]
    y2 = [1.0, NAN, INF, 2.0]
    p = plotter(x, x, y2)
    result = p._interpolate_y2_for_hover()
    np.testing.assert_array_equal(result, y2)
    assert result is not p.y2 and not np.shares_memory(result, p.y2)


def test_duplicate_x_with_different_y_uses_one_of_them():
    # x = 2 appears twice with y 10 and 30; the line through it runs from
    # (0, 0) and on to (4, 0), using the one value kept at x = 2.
    result = plotter([1, 2, 3], [0, 2, 4, 2], [0, 10, 0, 30])._interpolate_y2_for_hover()
    assert result[1] in (10.0, 30.0)
    np.testing.assert_array_equal(result[[0, 2]], [result[1] / 2, result[1] / 2])


def scenario(seed):
    """Random curves with every feature at once: unsorted x2 with repeated
    points, NaN and infinities in y2, and a curve 1 grid that overhangs both
    ends of curve 2 and hits some of its points exactly."""
    rng = np.random.default_rng(seed)
    size = int(rng.integers(2, 400))
    grid = np.unique(rng.uniform(-50, 50, size) * 10.0 ** rng.integers(-3, 4))
    values = rng.standard_normal(grid.size) * 10.0 ** rng.integers(-5, 5)
    # Repeats take their point's y along, so any of them is the right one.
    repeat = rng.integers(0, grid.size, size // 4)
    x2 = np.concatenate([grid, grid[repeat]])
    y2 = np.concatenate([values, values[repeat]])
    y2[rng.random(y2.size) < 0.1] = NAN
    y2[rng.random(y2.size) < 0.02] = rng.choice([INF, -INF])
    order = rng.permutation(x2.size)
    x2, y2 = x2[order], y2[order]
    span = grid[-1] - grid[0] if grid.size > 1 else 1.0
    x1 = np.concatenate([
        rng.uniform(grid[0] - span / 4, grid[-1] + span / 4, int(rng.integers(1, 300))),
        rng.choice(grid, int(rng.integers(0, 20))),
    ])
    if rng.random() < 0.5:
        x1.sort()
    return x1, x2, y2


@pytest.mark.parametrize("seed", range(40))
def test_hover_values_equal_numpy_on_random_curves(seed):
    x1, x2, y2 = scenario(seed)
    result = plotter(x1, x2, y2)._interpolate_y2_for_hover()
    np.testing.assert_array_equal(result, numpy_hover(x1, x2, y2))


finite = st.floats(allow_nan=False, allow_infinity=False)


@st.composite
def curve_pairs(draw):
    points = draw(st.dictionaries(finite, st.floats(), min_size=1, max_size=12))
    xs = list(points)
    x2 = draw(st.lists(st.sampled_from(xs), min_size=2, max_size=20))
    y2 = [points[x] for x in x2]  # equal x, equal y (0.0 and -0.0 count as equal)
    x1 = draw(st.lists(st.one_of(finite, st.sampled_from(xs)), min_size=2, max_size=20))
    return x1, x2, y2


@settings(max_examples=300, deadline=None)
@given(curve_pairs())
def test_hover_values_equal_numpy_for_any_floats(pair):
    x1, x2, y2 = pair
    result = plotter(x1, x2, y2)._interpolate_y2_for_hover()
    np.testing.assert_array_equal(result, numpy_hover(x1, x2, y2))


def test_sources_hold_the_curves_and_the_hover_column():
    p = plotter([10, 20, 30], [15, 25], [1, 3])
    first, second = p._make_sources()
    assert type(first) is ColumnDataSource and type(second) is ColumnDataSource
    assert list(first.data) == ["x", "y1", "y2_hover"]
    assert list(second.data) == ["x", "y2"]
    assert first.data["x"] is p.x1 and first.data["y1"] is p.y1
    assert second.data["x"] is p.x2 and second.data["y2"] is p.y2
    np.testing.assert_array_equal(first.data["y2_hover"], [NAN, 2.0, NAN])
    again, _ = p._make_sources()
    assert again is not first and again.data["y2_hover"] is not first.data["y2_hover"]


def tooltip_rows(**labels):
    labels = {"x_label": "Frequency [Hz]", "y_label": "Level [dB]", **labels}
    p = BokehPlotter([10, 20], [1, 2], [10, 20], [3, 4], "T", **labels)
    return p._make_hover_tool(figure().line([1, 2], [1, 2])).tooltips


# (labels, expected rows)
ROWS = {
    "units from x and y labels": (
        {},
        [("Frequency", "@x{0,0.[00]} Hz"), ("Speaker 1", "@y1{0,0.[00]} dB"), ("Speaker 2", "@y2_hover{0,0.[00]} dB")],
    ),
    "x label without name": (dict(x_label="[Hz]"), ("x", "@x{0,0.[00]} Hz")),
    "x label without unit": (dict(x_label="  Time  "), ("Time", "@x{0,0.[00]}")),
    "no x label": (dict(x_label=""), ("x", "@x{0,0.[00]}")),
    "curve labels": (
        dict(y_label_1="Speaker A [mm]", y_label_2="Speaker B [ Pa ]", legend_label_1="A", legend_label_2="B"),
        [("Frequency", "@x{0,0.[00]} Hz"), ("A", "@y1{0,0.[00]} mm"), ("B", "@y2_hover{0,0.[00]} Pa")],
    ),
    "curve label without brackets": (dict(y_label_1="Level"), ("Speaker 1", "@y1{0,0.[00]}")),
    "curve label not text": (dict(y_label_2=0), ("Speaker 2", "@y2_hover{0,0.[00]}")),
}


@pytest.mark.parametrize("labels, expected", ROWS.values(), ids=ROWS.keys())
def test_tooltip_rows(labels, expected):
    rows = tooltip_rows(**labels)
    if isinstance(expected, tuple):
        assert expected in rows
    else:
        assert rows == expected


def test_hover_tool_follows_curve_1_only():
    renderer = figure().line([1, 2], [1, 2])
    p = plotter([10, 20, 30], [15, 25], [1, 3])
    tool = p._make_hover_tool(renderer)
    assert type(tool) is HoverTool
    assert tool.mode == "vline"
    assert tool.renderers == [renderer]
    assert tool is not p._make_hover_tool(renderer=renderer)


# Units a host could pass on from its users.  BokehJS parses a template as
# HTML after replacing its @/$ placeholders, so each must arrive as inert
# character references.
HOSTILE_UNITS = [
    "<img src=x onerror=alert(1)>",
    "<script>alert('x')</script>",
    "$USD",
    "@y1",
    "@{y2_hover}{0.000}",
    "${index}",
    "$swatch:color",
    "$color:x",
    "$~x",
    "&lt;b&gt; &amp; &#64;",
    "{0,0}",
    'dB "re" 1 µPa',
    "m/s² · Ω",
    "a\tb\nc",
    "`backtick` ' =",
]
SAFE_TEXT = re.compile(r"(?:[A-Za-z0-9 ]|&#[0-9]+;|[^\x00-\x7f])*")


@pytest.mark.parametrize("unit", HOSTILE_UNITS)
def test_units_reach_the_tooltip_as_inert_text(unit):
    rows = tooltip_rows(x_label=f"Frequency [{unit}]", y_label=f"Level [{unit}]")
    for (_, template), prefix in zip(rows, ["@x{0,0.[00]} ", "@y1{0,0.[00]} ", "@y2_hover{0,0.[00]} "]):
        assert template.startswith(prefix)
        shown = template[len(prefix):]
        # No markup, no placeholder, no character the HTML parser would
        # rewrite: only letters, digits, blanks, references and non-ASCII.
        assert SAFE_TEXT.fullmatch(shown), shown
        assert html.unescape(shown) == unit.strip()


def test_escaped_unit_text():
    rows = tooltip_rows(y_label_1="Price [$USD]", y_label_2="Level [<b>dB</b>]")
    assert rows[1] == ("Speaker 1", "@y1{0,0.[00]} &#36;USD")
    assert rows[2] == ("Speaker 2", "@y2_hover{0,0.[00]} &#60;b&#62;dB&#60;&#47;b&#62;")


def test_row_titles_are_left_as_given():
    # BokehJS puts titles into the page as text nodes, never as markup.
    rows = tooltip_rows(x_label="<i>f</i> [Hz]", legend_label_1="<b>A</b> & $B")
    assert rows[0][0] == "<i>f</i>"
    assert rows[1][0] == "<b>A</b> & $B"
