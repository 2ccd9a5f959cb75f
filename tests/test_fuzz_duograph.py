"""Property-based fuzzing of app.calculations.duograph.

Every entry point (the constructor of BokehPlotter with its nineteen
arguments, its static and underscore methods, the chart methods, and the
module functions _split_label and line_figure) is called with random
arguments, on instances whose attributes may have been deleted or replaced
since construction, and on subclasses that override the building steps.
Each call must return a complete result or raise a Python exception; a
constructed instance must hold what construction promises; a validation
message must name a rule that the input really breaks; and the hover values
and label splitting must equal the NumPy and `re` computations they stand
for.
"""

from __future__ import annotations

import math
import re

import numpy as np
import pytest
from bokeh.models import NumeralTickFormatter
from bokeh.plotting import figure as bokeh_figure
from hypothesis import given
from hypothesis import strategies as st

from app.calculations.duograph import BokehPlotter, _split_label, line_figure
from test_duograph_hover import numpy_hover
from test_fuzz_inputs import (
    FUZZ,
    Boom,
    RaisingBool,
    RaisingStr,
    anything,
    arrays,
    isolated,
    numbers,
    quiet,
)

# What validation and conversion may raise: the host's conversion errors,
# the fixed sentences (ValueError), and whatever a hostile argument raised.
CONVERSION_ERRORS = (ValueError, TypeError, OverflowError, Boom)
SIZING_MODES = ["stretch_both", "stretch_width", "stretch_height", "fixed", "scale_width",
                "scale_height", "scale_both", "inherit"]
X_TYPES = ["linear", "log", "datetime", "LOG", "Linear", "log ", "polar", ""]


def finite_floats(lo=-1e6, hi=1e6):
    return st.floats(lo, hi, allow_nan=False, allow_infinity=False)


def curve_values(positive=False):
    """Mostly a plausible x or y array; sometimes something odd."""
    lo = 1e-3 if positive else -1e6
    plausible = st.lists(finite_floats(lo), min_size=2, max_size=12)
    with_gaps = st.lists(st.one_of(finite_floats(lo), st.sampled_from([math.nan, math.inf])),
                         min_size=0, max_size=12)
    return st.one_of(
        plausible, plausible, plausible.map(np.array), plausible.map(tuple), with_gaps,
        arrays(max_dims=2, elements=None), st.lists(finite_floats(), max_size=2),
        anything())


def texts():
    return st.one_of(st.text(max_size=12), labels(), anything())


def labels():
    """Axis labels: names, units in brackets, odd brackets and blanks."""
    pieces = st.sampled_from(["Frequency", "SPL", " ", "  ", "\t", "\n", "\u00a0", "[", "]",
                              "[Hz]", "[ mm ]", "[]", "[[x]]", "µ", "x", "0"])
    return st.lists(pieces, max_size=6).map("".join) | st.text(max_size=8)


def sizes():
    return st.one_of(st.integers(1, 2000), st.integers(-5, 5), st.sampled_from(["700", "7e2", " 64 "]),
                     st.floats(-1.0, 3000.0), numbers(), anything())


def x_ranges():
    pair = st.tuples(finite_floats(), finite_floats())
    return st.one_of(st.none(), st.none(), pair, pair.map(list), pair.map(np.array),
                     st.lists(st.floats(), max_size=3), anything())


def levels():
    return st.one_of(st.none(), finite_floats(), st.sampled_from(["3.5", "inf", "nan", "x"]),
                     numbers(), anything())


@st.composite
def plotter_arguments(draw):
    """The nineteen constructor arguments, each left out (its default) or
    drawn; x_type log comes with positive x values more often than not."""
    log = draw(st.booleans())
    args = dict(
        x1=draw(curve_values(positive=log)), y1=draw(curve_values()),
        x2=draw(curve_values(positive=log)), y2=draw(curve_values()),
        title=draw(texts()), x_label=draw(texts()), y_label=draw(texts()),
    )
    optional = dict(
        width=sizes(), height=sizes(),
        x_type=st.sampled_from(["log", "LOG"]) if log else st.one_of(st.sampled_from(X_TYPES), anything()),
        x_range=x_ranges(), Xmax1=levels(), Xmax2=levels(),
        y_label_1=st.one_of(st.none(), texts()), y_label_2=st.one_of(st.none(), texts()),
        legend_label_1=texts(), legend_label_2=texts(),
        sizing_mode=st.one_of(st.sampled_from(SIZING_MODES), texts()),
        plot_name=st.one_of(st.none(), texts()),
    )
    for name, strategy in optional.items():
        if draw(st.booleans()):
            args[name] = draw(strategy)
    return args


DEFAULTS = dict(width=700, height=400, x_type="linear", x_range=None, Xmax1=None, Xmax2=None,
                y_label_1=None, y_label_2=None, legend_label_1="Speaker 1",
                legend_label_2="Speaker 2", sizing_mode="stretch_both", plot_name=None)


# ---------------------------------------------------------------------------
# What a constructed instance promises, and what each message claims
# ---------------------------------------------------------------------------

def vector(value):
    with quiet():
        return np.asarray(value, dtype=float)


def check_instance(p, given):
    """Every attribute as construction promises it."""
    a = dict(DEFAULTS, **given)
    for name in ("x1", "y1", "x2", "y2"):
        v = getattr(p, name)
        assert type(v) is np.ndarray and v.dtype == np.float64 and v.ndim == 1, name
        assert v.size >= 2, name
        assert v.flags.owndata and v is not a[name], f"{name} is not an owned copy"
        if isinstance(a[name], np.ndarray):
            assert not np.shares_memory(v, a[name]), name
        assert np.array_equal(v, vector(a[name]), equal_nan=True), name
    assert p.x1.size == p.y1.size and p.x2.size == p.y2.size
    assert np.isfinite(p.x1).all() and np.isfinite(p.x2).all()
    for name in ("title", "x_label", "y_label", "legend_label_1", "legend_label_2", "sizing_mode"):
        assert type(getattr(p, name)) is str, name
    assert p.plot_name is None or type(p.plot_name) is str
    assert type(p.width) is int and type(p.height) is int and p.width > 0 and p.height > 0
    assert p.x_type in ("linear", "log", "datetime")
    assert type(p.x_range) is tuple and len(p.x_range) == 2
    start, end = p.x_range
    assert type(start) is float and type(end) is float
    assert math.isfinite(start) and math.isfinite(end) and start < end
    if p.x_type == "log":
        assert start > 0 and (p.x1 > 0).all() and (p.x2 > 0).all()
    for name in ("Xmax1", "Xmax2"):
        level = getattr(p, name)
        assert level is None or (type(level) is float and math.isfinite(level)), name
    for name in ("y_label_1", "y_label_2"):
        expected = a["y_label"] if a[name] is None else a[name]
        assert getattr(p, name) is expected, name


def resolved_range(a):
    if a["x_range"] is None:
        both = np.concatenate([vector(a["x1"]), vector(a["x2"])])
        finite = both[np.isfinite(both)]
        return (finite.min(), finite.max()) if finite.size else None
    r = vector(a["x_range"])
    return (r[0], r[1]) if r.ndim == 1 and r.size == 2 else None


RULE_MESSAGES = {
    "The x-axis arrays contain no finite values.",
    "x_range must contain exactly two values.",
    "x_range values must be finite.",
    "x_range minimum must be less than its maximum.",
    "x1 and y1 must contain the same number of values.",
    "x2 and y2 must contain the same number of values.",
    "x1 must contain only finite values.",
    "x2 must contain only finite values.",
    "width and height must be positive integers.",
    "x_type must be 'linear', 'log', or 'datetime'.",
    "A logarithmic x-axis requires a positive x_range.",
    "A logarithmic x-axis requires positive x values.",
    "Xmax1 must be finite when provided.",
    "Xmax2 must be finite when provided.",
}


def claim_holds(message, given):
    """Whether the input really breaks the rule that `message` states."""
    a = dict(DEFAULTS, **given)
    for name in ("x1", "y1", "x2", "y2"):
        if message == f"{name} must be a one-dimensional array.":
            return vector(a[name]).ndim != 1
        if message == f"{name} must contain at least two values.":
            return vector(a[name]).ndim == 1 and vector(a[name]).size < 2
    if message not in RULE_MESSAGES:
        return None        # not one of the fixed sentences: a conversion error
    # every conversion succeeded when validation speaks
    x1, y1, x2, y2 = (vector(a[n]) for n in ("x1", "y1", "x2", "y2"))
    start_end = resolved_range(a)
    rules = {
        "The x-axis arrays contain no finite values.":
            lambda: a["x_range"] is None and start_end is None,
        "x_range must contain exactly two values.":
            lambda: a["x_range"] is not None and start_end is None,
        "x_range values must be finite.":
            lambda: not (math.isfinite(start_end[0]) and math.isfinite(start_end[1])),
        "x_range minimum must be less than its maximum.": lambda: start_end[0] >= start_end[1],
        "x1 and y1 must contain the same number of values.": lambda: x1.size != y1.size,
        "x2 and y2 must contain the same number of values.": lambda: x2.size != y2.size,
        "x1 must contain only finite values.": lambda: not np.isfinite(x1).all(),
        "x2 must contain only finite values.": lambda: not np.isfinite(x2).all(),
        "width and height must be positive integers.":
            lambda: int(a["width"]) <= 0 or int(a["height"]) <= 0,
        "x_type must be 'linear', 'log', or 'datetime'.":
            lambda: str(a["x_type"]).lower() not in ("linear", "log", "datetime"),
        "A logarithmic x-axis requires a positive x_range.":
            lambda: str(a["x_type"]).lower() == "log" and start_end[0] <= 0,
        "A logarithmic x-axis requires positive x values.":
            lambda: str(a["x_type"]).lower() == "log" and ((x1 <= 0).any() or (x2 <= 0).any()),
        "Xmax1 must be finite when provided.":
            lambda: a["Xmax1"] is not None and not math.isfinite(float(a["Xmax1"])),
        "Xmax2 must be finite when provided.":
            lambda: a["Xmax2"] is not None and not math.isfinite(float(a["Xmax2"])),
    }
    assert rules.keys() == RULE_MESSAGES
    return rules[message]()


def construct(args, split):
    """BokehPlotter(...) with the first `split` arguments by position."""
    order = ["x1", "y1", "x2", "y2", "title", "x_label", "y_label", *DEFAULTS]
    positional = []
    for name in order[:split]:
        if name not in args:
            break
        positional.append(args[name])
    keywords = {n: v for n, v in args.items() if n not in order[:len(positional)]}
    return BokehPlotter(*positional, **keywords)


# ---------------------------------------------------------------------------
# Oracles: the NumPy and `re` computations the module stands for
# ---------------------------------------------------------------------------

LABEL = re.compile(r"^\s*(.*?)\s*\[([^\]]+)\]\s*$")


def split_oracle(label):
    if not label:
        return ("", "")
    text = str(label)
    match = LABEL.search(text)
    if match:
        return (match.group(1).strip(), match.group(2).strip())
    return (text.strip(), "")


def check_pair(result):
    assert type(result) is tuple and len(result) == 2, result
    script, div = result
    assert type(script) is str and type(div) is str
    assert "<script" in script and "<div" in div


# ---------------------------------------------------------------------------
# The fuzz tests
# ---------------------------------------------------------------------------

@FUZZ
@given(args=plotter_arguments(), split=st.integers(0, 19),
       draw_chart=st.sampled_from([None, "plotter", "plotter_x", "build_figure"]))
def test_construction_gives_a_valid_instance_or_the_right_error(args, split, draw_chart):
    def body():
        try:
            with quiet():
                p = construct(args, split)
        except CONVERSION_ERRORS as exc:
            holds = claim_holds(str(exc), args) if type(exc) is ValueError else None
            assert holds is not False, f"{exc!r} for an input that keeps that rule"
            return
        check_instance(p, args)
        if draw_chart == "plotter":
            try:
                check_pair(p.plotter())
            except ValueError as exc:     # Bokeh refuses the sizing mode
                assert p.sizing_mode not in SIZING_MODES, exc
        elif draw_chart == "plotter_x":
            try:
                check_pair(p.plotter_x())
            except ValueError as exc:
                assert p.sizing_mode not in SIZING_MODES, exc
        elif draw_chart == "build_figure":
            try:
                fig = p.build_figure(include_xmax=True)
            except ValueError as exc:
                assert p.sizing_mode not in SIZING_MODES, exc
            else:
                assert isinstance(fig, bokeh_figure)
                lines = 2 + (p.Xmax1 is not None) + (p.Xmax2 is not None)
                assert len(fig.renderers) == lines

    isolated(body)


@st.composite
def valid_plotter_arguments(draw):
    """Arguments that construct: positive finite x values on two grids, y
    values with NaN and infinities, labels with and without units."""
    xs = st.lists(finite_floats(1e-3, 1e5), min_size=2, max_size=10)
    x1, x2 = draw(xs), draw(xs)
    if len(set(x1 + x2)) < 2:
        x2 = [x + 1.0 for x in x2]
    y1 = draw(st.lists(st.one_of(finite_floats(), st.just(math.nan)),
                       min_size=len(x1), max_size=len(x1)))
    y2 = draw(st.lists(st.one_of(finite_floats(), st.sampled_from([math.nan, math.inf])),
                       min_size=len(x2), max_size=len(x2)))
    return dict(x1=x1, y1=y1, x2=x2, y2=y2, title="t", x_label=draw(labels()),
                y_label=draw(labels()), x_type=draw(st.sampled_from(["linear", "log", "datetime"])),
                Xmax1=draw(st.one_of(st.none(), finite_floats())),
                Xmax2=draw(st.one_of(st.none(), finite_floats())))


ATTRIBUTES = ["x1", "y1", "x2", "y2", "title", "x_label", "y_label", "width", "height", "x_type",
              "x_range", "Xmax1", "Xmax2", "y_label_1", "y_label_2", "legend_label_1",
              "legend_label_2", "sizing_mode", "plot_name"]
STEPS = ["_validate_inputs", "_interpolate_y2_for_hover", "_make_sources", "_resolve_x_range",
         "_to_vector", "_make_figure", "_make_hover_tool", "_add_speaker_lines",
         "_add_xmax_lines", "_finish_figure", "build_figure", "plotter", "plotter_x"]


def step_arguments(p, step, arg):
    """The arguments a step takes: a fresh figure, a renderer, or the drawn one."""
    if step in ("_add_speaker_lines", "_add_xmax_lines", "_finish_figure"):
        return (bokeh_figure(),) if arg is None else (arg,)
    if step == "_make_hover_tool":
        return (bokeh_figure().line([1, 2], [1, 2]),) if arg is None else (arg,)
    if step == "_resolve_x_range":
        return (arg,)
    if step == "_to_vector":
        return (arg, "v")
    if step == "build_figure":
        return () if arg is None else (arg,)
    return ()


@FUZZ
@given(args=valid_plotter_arguments(),
       changes=st.lists(st.tuples(st.sampled_from(ATTRIBUTES),
                                  st.one_of(st.just("delete"), anything(), curve_values())),
                        max_size=3),
       steps=st.lists(st.tuples(st.sampled_from(STEPS), st.one_of(st.none(), anything())),
                      min_size=1, max_size=3))
def test_methods_on_changed_attributes_give_a_result_or_an_exception(args, changes, steps):
    """Attributes deleted or replaced after construction, then any step of
    the chart: each returns or raises, and never leaves a SystemError."""
    def body():
        p = BokehPlotter(**args)
        for name, value in changes:
            if isinstance(value, str) and value == "delete":
                if hasattr(p, name):
                    delattr(p, name)
            else:
                setattr(p, name, value)
        for step, arg in steps:
            try:
                with quiet():
                    result = getattr(p, step)(*step_arguments(p, step, arg))
            except SystemError:
                raise
            except Exception:  # noqa: BLE001 - NumPy and Bokeh raise what they raise
                continue
            if step in ("plotter", "plotter_x"):
                check_pair(result)
            elif step == "_make_sources":
                assert type(result) is tuple and len(result) == 2
            elif step == "_interpolate_y2_for_hover":
                assert type(result) is np.ndarray and result.dtype == np.float64
                assert result.shape == (np.asarray(p.x1).size,)
            elif step == "_resolve_x_range":
                assert type(result) is tuple and len(result) == 2
            elif step == "_validate_inputs":
                assert result is None

    isolated(body)


class Overriding(BokehPlotter):
    """A subclass whose building steps return what the test draws."""

    overrides: dict = {}

    def __getattribute__(self, name):
        overrides = object.__getattribute__(self, "overrides")
        if name in overrides:
            value = overrides[name]

            def step(*_args, **_kwargs):
                if value == "raise":
                    raise Boom(name)
                return value
            return step
        return object.__getattribute__(self, name)


@FUZZ
@given(args=valid_plotter_arguments(),
       overrides=st.dictionaries(
           st.sampled_from(["_make_figure", "_make_sources", "_interpolate_y2_for_hover",
                            "_make_hover_tool", "_add_speaker_lines", "_add_xmax_lines",
                            "_finish_figure", "build_figure", "_validate_inputs",
                            "_resolve_x_range", "_to_vector"]),
           st.one_of(st.just("raise"), anything(), st.just((1, 2)), st.just(None)),
           max_size=3),
       chart=st.sampled_from(["plotter", "plotter_x", "build_figure"]))
def test_subclass_steps_that_misbehave(args, overrides, chart):
    def body():
        try:
            p = Overriding(**args)
        except CONVERSION_ERRORS:
            return
        object.__setattr__(p, "overrides", overrides)
        try:
            with quiet():
                result = getattr(type(p), chart)(p)
        except SystemError:
            raise
        except Exception:  # noqa: BLE001
            return
        if chart != "build_figure":
            check_pair(result)

    isolated(body)


@FUZZ
@given(x1=st.lists(st.one_of(finite_floats(), st.sampled_from([math.nan, math.inf])),
                   min_size=0, max_size=12),
       points=st.lists(st.tuples(st.one_of(finite_floats(), st.sampled_from([math.nan, -math.inf])),
                                 st.one_of(finite_floats(), st.sampled_from([math.nan, math.inf]))),
                       min_size=0, max_size=12, unique_by=lambda t: t[0]),
       same_grid=st.booleans())
def test_hover_values_equal_numpys(x1, points, same_grid):
    """Curve 2's values on curve 1's grid, for x values that may hold NaN
    and infinities (set after construction), against NumPy's interp."""
    x2 = [x for x, _ in points]
    y2 = [y for _, y in points]
    if same_grid:
        x1 = list(x2)

    def body():
        p = BokehPlotter([1.0, 2.0], [1.0, 2.0], [1.0, 2.0], [1.0, 2.0], "t", "x", "y")
        p.x1, p.x2, p.y2 = np.array(x1, dtype=float), np.array(x2, dtype=float), np.array(y2, dtype=float)
        got = p._interpolate_y2_for_hover()
        want = numpy_hover(p.x1, p.x2, p.y2)
        assert got.dtype == np.float64 and got.shape == want.shape
        assert np.array_equal(got, want, equal_nan=True), (got, want)

    isolated(body)


@FUZZ
@given(label=st.one_of(labels(), labels(), st.text(), numbers(), st.none(), st.lists(st.text(), max_size=2),
                       st.sampled_from([RaisingStr(), RaisingBool()])))
def test_split_label_equals_the_regular_expression(label):
    def body():
        try:
            want = split_oracle(label)
        except Boom:
            with pytest.raises(Boom):
                _split_label(label)
            return
        got = _split_label(label)
        assert type(got) is tuple and all(type(part) is str for part in got)
        assert got == want

    isolated(body)


@FUZZ
@given(title=texts(), x_label=texts(), y_label=texts(), width=sizes(), height=sizes(),
       x_type=st.one_of(st.sampled_from(X_TYPES), anything()), keyword=st.booleans())
def test_line_figure_gives_a_figure_or_bokehs_error(title, x_label, y_label, width, height, x_type,
                                                    keyword):
    def body():
        args = (title, x_label, y_label, width, height, x_type)
        names = ("title", "x_label", "y_label", "width", "height", "x_type")
        try:
            with quiet():
                fig = line_figure(**dict(zip(names, args))) if keyword else line_figure(*args)
        except SystemError:
            raise
        except Exception:  # noqa: BLE001 - Bokeh validates its own properties
            return
        assert isinstance(fig, bokeh_figure)
        log_format = isinstance(x_type, str) and x_type == "log"
        formatters = [axis.formatter for axis in fig.xaxis]
        assert all(isinstance(f, NumeralTickFormatter) and f.format == "0,0"
                   for f in formatters) == log_format or not formatters

    isolated(body)


@FUZZ
@given(values=st.one_of(curve_values(), arrays(max_dims=3)), name=texts(),
       on=st.sampled_from(["class", "instance"]))
def test_to_vector_gives_an_owned_float64_vector_or_an_error(values, name, on):
    def body():
        owner = BokehPlotter if on == "class" else BokehPlotter(
            [1.0, 2.0], [1.0, 2.0], [1.0, 2.0], [1.0, 2.0], "t", "x", "y")
        try:
            with quiet():
                v = owner._to_vector(values, name)
        except CONVERSION_ERRORS as exc:
            if type(exc) is ValueError and str(exc).startswith(str(name)) and " must " in str(exc):
                n = vector(values)
                assert n.ndim != 1 or n.size < 2, exc
            return
        assert type(v) is np.ndarray and v.dtype == np.float64 and v.ndim == 1 and v.size >= 2
        assert v is not values and v.flags.owndata
        assert np.array_equal(v, vector(values), equal_nan=True)

    isolated(body)


# ---- a deleted attribute, deterministically ------------------------------------------

def chart_steps():
    return {
        "_make_figure": lambda p: p._make_figure(),
        "_make_sources": lambda p: p._make_sources(),
        "_interpolate_y2_for_hover": lambda p: p._interpolate_y2_for_hover(),
        "_make_hover_tool": lambda p: p._make_hover_tool(bokeh_figure().line([1, 2], [1, 2])),
        "_add_speaker_lines": lambda p: p._add_speaker_lines(bokeh_figure()),
        "_add_xmax_lines": lambda p: p._add_xmax_lines(bokeh_figure()),
        "_validate_inputs": lambda p: p._validate_inputs(),
        "plotter_x": lambda p: p.plotter_x(),
    }


@pytest.mark.parametrize("step", list(chart_steps()))
@pytest.mark.parametrize("name", ATTRIBUTES)
def test_a_deleted_attribute_is_an_attribute_error(name, step):
    """A step that reads an attribute the host has deleted raises the
    host's AttributeError for it; the error must not be lost on the way
    (CPython turns a lost one into SystemError)."""
    def body():
        run = chart_steps()[step]
        p = BokehPlotter([1.0, 2.0], [0.0, 1.0], [1.5, 3.0], [0.0, 1.0], "t", "f [Hz]", "y [mm]",
                         Xmax1=1.0, Xmax2=2.0)
        run(p)                # once with every attribute: caches warm
        delattr(p, name)
        try:
            run(p)
        except AttributeError as exc:
            assert name in str(exc), exc
    isolated(body)
