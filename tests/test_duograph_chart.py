"""Axis labels, the canvas, and the assembled chart with its embedding."""

import numpy as np
import pytest
from bokeh.io import curdoc
from bokeh.models import (
    BoxSelectTool,
    BoxZoomTool,
    ColumnDataSource,
    CrosshairTool,
    GlyphRenderer,
    HoverTool,
    Line,
    NumeralTickFormatter,
    PanTool,
    Range1d,
    ResetTool,
    SaveTool,
    WheelZoomTool,
)
from bokeh.palettes import Dark2_5
from bokeh.plotting import figure

from app.calculations.duograph import BokehPlotter, _split_label, line_figure, plot

LABELS = {
    "name and unit": ("Frequency [Hz]", ("Frequency", "Hz")),
    "unit only": ("[ Hz ]", ("", "Hz")),
    "blanks around": ("  Excursion   [ mm ]  ", ("Excursion", "mm")),
    "no brackets": ("  Level ", ("Level", "")),
    "empty brackets": ("Level []", ("Level []", "")),
    "unclosed bracket": (" Level [dB ", ("Level [dB", "")),
    "two groups split at the last": ("Level [dB] [SPL]", ("Level [dB]", "SPL")),
    "text after the brackets": ("Level [dB] peak", ("Level [dB] peak", "")),
    "final line break": ("Level [dB]\n", ("Level", "dB")),
    "line break in the name": ("Sound\nlevel [dB]", ("Sound\nlevel [dB]", "")),
    "line break in the unit": ("Level [d\nB]", ("Level", "d\nB")),
    "None": (None, ("", "")),
    "empty text": ("", ("", "")),
    "number": (5, ("5", "")),
    "zero": (0, ("", "")),
    "empty list": ([], ("", "")),
    "list": (["a"], ("", "'a'")),
}


@pytest.mark.parametrize("label, parts", LABELS.values(), ids=LABELS.keys())
def test_split_label(label, parts):
    assert _split_label(label) == parts
    assert _split_label(label=label) == parts


def test_split_label_propagates_text_conversion_errors():
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        _split_label(Broken())


TOOLS = [PanTool, WheelZoomTool, BoxZoomTool, ResetTool, BoxSelectTool, CrosshairTool, SaveTool]


def test_line_figure_canvas():
    canvas = line_figure("Title", "Frequency [Hz]", "Level [dB]", 640, 480)
    assert canvas.title.text == "Title"
    assert canvas.xaxis[0].axis_label == "Frequency [Hz]"
    assert canvas.yaxis[0].axis_label == "Level [dB]"
    assert [type(tool) for tool in canvas.tools] == TOOLS
    assert (canvas.sizing_mode, canvas.width, canvas.height) == ("stretch_width", 640, 480)
    assert [grid.grid_line_alpha for grid in canvas.grid] == [0.3, 0.3]
    assert canvas.renderers == [] and not canvas.legend


@pytest.mark.parametrize("x_type, numeral", [("log", True), ("linear", False), ("datetime", False)])
def test_line_figure_tick_labels(x_type, numeral):
    canvas = line_figure(title="T", x_label="x", y_label="y", width=300, height=200, x_type=x_type)
    formatter = canvas.xaxis[0].formatter
    assert isinstance(formatter, NumeralTickFormatter) == numeral
    if numeral:
        assert formatter.format == "0,0"


def test_line_figure_passes_values_to_bokeh_unchecked():
    # The case-sensitive "log" test never sees "LOG": Bokeh rejects it first.
    with pytest.raises(ValueError, match="x_axis_type"):
        line_figure("T", "x", "y", 300, 200, "LOG")
    with pytest.raises(ValueError, match="width"):
        line_figure("T", "x", "y", -3, 200)


@pytest.fixture
def curves():
    return dict(
        x1=np.geomspace(10, 1000, 30),
        y1=np.linspace(1.0, 4.0, 30),
        x2=np.geomspace(20, 2000, 12),
        y2=np.linspace(4.0, 1.0, 12),
        title="Excursion",
        x_label="Frequency [Hz]",
        y_label="Excursion [mm]",
    )


def test_make_figure(curves):
    canvas = BokehPlotter(**curves, x_type="LOG", x_range=(15, 1500), plot_name="cmp", width=500)._make_figure()
    assert canvas.name == "cmp"
    assert canvas.sizing_mode == "stretch_both"
    assert type(canvas.x_range) is Range1d
    assert (canvas.x_range.start, canvas.x_range.end) == (15.0, 1500.0)
    assert isinstance(canvas.xaxis[0].formatter, NumeralTickFormatter)
    assert (canvas.title.text, canvas.width, canvas.height) == ("Excursion", 500, 400)


def test_make_figure_defaults(curves):
    canvas = BokehPlotter(**curves, sizing_mode="stretch_width")._make_figure()
    assert canvas.name is None
    assert canvas.sizing_mode == "stretch_width"
    assert not isinstance(canvas.xaxis[0].formatter, NumeralTickFormatter)


def test_invalid_sizing_mode_fails_when_drawn(curves):
    p = BokehPlotter(**curves, sizing_mode="sideways")
    with pytest.raises(ValueError, match="sizing_mode"):
        p.plotter()


def test_finish_figure_without_legend_changes_nothing():
    canvas = figure()
    canvas.line([1, 2], [1, 2])
    assert BokehPlotter._finish_figure(canvas) is canvas
    assert not canvas.legend


def test_finish_figure_sets_the_legend():
    canvas = figure()
    canvas.line([1, 2], [1, 2], legend_label="a")
    assert BokehPlotter._finish_figure(plot_figure=canvas) is canvas
    assert (canvas.legend[0].location, canvas.legend[0].click_policy) == ("bottom_right", "mute")


def line_style(renderer):
    glyph, muted = renderer.glyph, renderer.muted_glyph
    assert type(glyph) is Line
    return dict(
        width=glyph.line_width,
        color=glyph.line_color,
        alpha=glyph.line_alpha,
        dash=glyph.line_dash,
        muted_color=muted.line_color,
        muted_alpha=muted.line_alpha,
    )


def legend_labels(chart):
    return [item.label.value for item in chart.legend[0].items]


def test_chart_of_two_curves(curves):
    p = BokehPlotter(**curves, legend_label_1="Woofer A", legend_label_2="Woofer B", Xmax1=3.0, Xmax2=4.0)
    chart = p.build_figure()
    curve_1, curve_2 = chart.renderers
    assert all(type(r) is GlyphRenderer for r in chart.renderers)

    for renderer, y, color in ((curve_1, "y1", Dark2_5[0]), (curve_2, "y2", Dark2_5[1])):
        assert (renderer.glyph.x, renderer.glyph.y) == ("x", y)
        assert line_style(renderer) == dict(
            width=2, color=color, alpha=0.8, dash=[], muted_color=color, muted_alpha=0.1
        )

    source_1, source_2 = curve_1.data_source, curve_2.data_source
    assert type(source_1) is ColumnDataSource and source_1 is not source_2
    assert list(source_1.data) == ["x", "y1", "y2_hover"] and source_1.data["x"] is p.x1
    assert list(source_2.data) == ["x", "y2"] and source_2.data["y2"] is p.y2

    assert legend_labels(chart) == ["Woofer A", "Woofer B"]
    assert (chart.legend[0].location, chart.legend[0].click_policy) == ("bottom_right", "mute")

    assert [type(tool) for tool in chart.tools] == [*TOOLS, HoverTool]
    hover = chart.tools[-1]
    assert hover.renderers == [curve_1]
    assert hover.mode == "vline"
    assert [title for title, _ in hover.tooltips] == ["Frequency", "Woofer A", "Woofer B"]

    assert (chart.x_range.start, chart.x_range.end) == (10.0, 2000.0)
    assert chart.sizing_mode == "stretch_both"


def test_chart_with_one_excursion_limit(curves):
    p = BokehPlotter(**curves, Xmax1=3.5, x_range=(10, 1000))
    chart = p.build_figure(include_xmax=True)
    assert len(chart.renderers) == 3
    limit = chart.renderers[2]
    assert list(limit.data_source.data["x"]) == [10.0, 1000.0]
    assert list(limit.data_source.data["y"]) == [3.5, 3.5]
    assert limit.data_source.data["y"].dtype == np.float64
    assert line_style(limit) == dict(
        width=2, color=Dark2_5[2], alpha=0.8, dash=[6], muted_color=Dark2_5[2], muted_alpha=0.1
    )
    assert legend_labels(chart) == ["Speaker 1", "Speaker 2", "Xmax 1"]
    assert chart.tools[-1].renderers == [chart.renderers[0]]


def test_chart_with_both_excursion_limits(curves):
    chart = BokehPlotter(**curves, Xmax1=3.5, Xmax2=-1)._add_xmax_lines(figure())
    first, second = chart.renderers
    assert list(second.data_source.data["y"]) == [-1.0, -1.0]
    assert list(second.data_source.data["x"]) == [10.0, 2000.0]
    assert line_style(second)["color"] == Dark2_5[3] and line_style(second)["dash"] == [6]
    assert legend_labels(chart) == ["Xmax 1", "Xmax 2"]


@pytest.mark.parametrize(
    "build, lines",
    [
        (lambda p: p.build_figure(), 2),
        (lambda p: p.build_figure(0), 2),
        (lambda p: p.build_figure(include_xmax=""), 2),
        (lambda p: p.build_figure(True), 4),
        (lambda p: p.build_figure(include_xmax=1), 4),
        (lambda p: p.build_figure([0]), 4),
    ],
    ids=["default", "0", "empty text", "True", "1", "non-empty list"],
)
def test_include_xmax_by_truth(curves, build, lines):
    assert len(build(BokehPlotter(**curves, Xmax1=1.0, Xmax2=2.0)).renderers) == lines


def test_plotter_and_plotter_x_return_script_and_div(curves):
    calls = []

    class Recorded(BokehPlotter):
        def build_figure(self, *args, **kwargs):
            chart = super().build_figure(*args, **kwargs)
            calls.append((args, kwargs, len(chart.renderers)))
            return chart

    p = Recorded(**curves, Xmax1=3.0, Xmax2=4.0)
    for method in (p.plotter, p.plotter_x):
        result = method()
        assert type(result) is tuple and len(result) == 2
        script, div = result
        assert type(script) is str and type(div) is str
        assert script.lstrip().startswith("<script") and div.startswith("<div")
    assert calls == [((), {}, 2), ((), {"include_xmax": True}, 4)]


def test_plotter_x_without_limits_draws_the_same_chart(curves):
    p = BokehPlotter(**curves)
    with_x = p.build_figure(include_xmax=True)
    without = p.build_figure()
    assert len(with_x.renderers) == len(without.renderers) == 2
    assert legend_labels(with_x) == legend_labels(without)


def test_every_chart_is_new_and_the_plotter_unchanged(curves):
    p = BokehPlotter(**curves, Xmax1=2.0)
    before = {name: (value.copy() if isinstance(value, np.ndarray) else value) for name, value in vars(p).items()}
    roots = list(curdoc().roots)

    first = p.build_figure(True)
    second = p.build_figure(True)
    assert not {m.id for m in first.references()} & {m.id for m in second.references()}
    script_1, div_1 = p.plotter()
    script_2, div_2 = p.plotter_x()
    assert div_1 != div_2

    assert list(curdoc().roots) == roots
    assert list(vars(p)) == list(before)
    for name, value in before.items():
        np.testing.assert_array_equal(getattr(p, name), value)


def test_plot_is_the_class(curves):
    assert plot is BokehPlotter
    assert isinstance(plot(**curves), BokehPlotter)
