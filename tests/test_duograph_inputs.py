"""BokehPlotter construction: conversions, the x-range and the validation
messages, in their order of precedence."""

import math

import numpy as np
import pytest

from app.calculations.duograph import BokehPlotter

INF = math.inf
NAN = math.nan


@pytest.fixture
def curves():
    """Two valid curves on their own grids, with the required texts."""
    return dict(
        x1=[10.0, 100.0, 1000.0],
        y1=[1.0, 2.0, 3.0],
        x2=[20.0, 200.0],
        y2=[4.0, 5.0],
        title="Excursion",
        x_label="Frequency [Hz]",
        y_label="Excursion [mm]",
    )


# (changes to the valid curves, message).  Where a case breaks two rules,
# the message is the one that must win.
INVALID = {
    "x1 scalar": (dict(x1=5.0), "x1 must be a one-dimensional array."),
    "x1 two-dimensional": (dict(x1=[[1.0, 2.0], [3.0, 4.0]]), "x1 must be a one-dimensional array."),
    "x1 one value": (dict(x1=[1.0]), "x1 must contain at least two values."),
    "y2 two-dimensional": (dict(y2=[[4.0, 5.0]]), "y2 must be a one-dimensional array."),
    "y2 empty": (dict(y2=[]), "y2 must contain at least two values."),
    "x1 converted before y1": (dict(x1=[1.0], y1=5.0), "x1 must contain at least two values."),
    "x1/y1 sizes": (dict(y1=[1.0, 2.0]), "x1 and y1 must contain the same number of values."),
    "x2/y2 sizes": (dict(y2=[1.0, 2.0, 3.0]), "x2 and y2 must contain the same number of values."),
    "conversion before sizes": (dict(y1=[1.0, 2.0], y2=[1.0]), "y2 must contain at least two values."),
    "both size rules": (dict(y1=[1.0, 2.0], y2=[1.0, 2.0, 3.0]), "x1 and y1 must contain the same number of values."),
    "no finite x": (dict(x1=[NAN, NAN], y1=[1.0, 2.0], x2=[NAN, INF]), "The x-axis arrays contain no finite values."),
    "x1 NaN, range from the rest": (dict(x1=[10.0, NAN, 1000.0]), "x1 must contain only finite values."),
    "x2 infinite": (dict(x2=[20.0, INF]), "x2 must contain only finite values."),
    "x1 before x2 finite": (dict(x1=[10.0, NAN, 30.0], x2=[20.0, NAN]), "x1 must contain only finite values."),
    "range of equal values": (
        dict(x1=[5.0, 5.0], y1=[1.0, 2.0], x2=[5.0, 5.0]),
        "x_range minimum must be less than its maximum.",
    ),
    "reversed range": (dict(x_range=(20000, 20)), "x_range minimum must be less than its maximum."),
    "empty range": (dict(x_range=(20, 20)), "x_range minimum must be less than its maximum."),
    "three range values": (dict(x_range=[20, 200, 2000]), "x_range must contain exactly two values."),
    "nested range": (dict(x_range=[[20, 200]]), "x_range must contain exactly two values."),
    "scalar range": (dict(x_range=20.0), "x_range must contain exactly two values."),
    "infinite range": (dict(x_range=[20, INF]), "x_range values must be finite."),
    "NaN range": (dict(x_range=[NAN, 20]), "x_range values must be finite."),
    "range before sizes": (dict(y1=[1.0], x_range=(5, 1)), "y1 must contain at least two values."),
    "range error before validation": (
        dict(y1=[1.0, 2.0], x_range=(5, 1)),
        "x_range minimum must be less than its maximum.",
    ),
    "zero width": (dict(width=0), "width and height must be positive integers."),
    "negative height": (dict(height=-400), "width and height must be positive integers."),
    "width 0.9 truncates to 0": (dict(width=0.9), "width and height must be positive integers."),
    "x_type with blank": (dict(x_type="log "), "x_type must be 'linear', 'log', or 'datetime'."),
    "x_type unknown": (dict(x_type="mercator"), "x_type must be 'linear', 'log', or 'datetime'."),
    "size before x_type": (dict(width=0, x_type="polar"), "width and height must be positive integers."),
    "log from a range starting at 0": (
        dict(x_type="log", x1=[0.0, 10.0, 100.0]),
        "A logarithmic x-axis requires a positive x_range.",
    ),
    "log with negative given range": (
        dict(x_type="log", x_range=(-1, 1000)),
        "A logarithmic x-axis requires a positive x_range.",
    ),
    "log with x2 negative": (
        dict(x_type="log", x_range=(10, 1000), x2=[-1.0, 200.0]),
        "A logarithmic x-axis requires positive x values.",
    ),
    "log with x1 zero": (
        dict(x_type="LOG", x_range=(10, 1000), x1=[0.0, 10.0, 100.0]),
        "A logarithmic x-axis requires positive x values.",
    ),
    "x_type before log rules": (dict(x_type="lg", x_range=(-1, 10)), "x_type must be 'linear', 'log', or 'datetime'."),
    "Xmax1 infinite": (dict(Xmax1=INF), "Xmax1 must be finite when provided."),
    "Xmax1 infinite text": (dict(Xmax1="inf"), "Xmax1 must be finite when provided."),
    "Xmax2 NaN": (dict(Xmax2=NAN), "Xmax2 must be finite when provided."),
    "Xmax1 before Xmax2": (dict(Xmax1=-INF, Xmax2=NAN), "Xmax1 must be finite when provided."),
    "log rules before Xmax": (
        dict(x_type="log", x_range=(10, 1000), x2=[-1.0, 2.0], Xmax1=INF),
        "A logarithmic x-axis requires positive x values.",
    ),
}


@pytest.mark.parametrize("changes, message", INVALID.values(), ids=INVALID.keys())
def test_invalid_inputs_raise_the_first_rule_broken(curves, changes, message):
    with pytest.raises(ValueError) as info:
        BokehPlotter(**{**curves, **changes})
    assert str(info.value) == message
    assert type(info.value) is ValueError


class Unprintable:
    def __str__(self):
        raise LookupError("no text for this one")


def raised_by(function, *args, **kwargs):
    with pytest.raises(Exception) as info:
        function(*args, **kwargs)
    return type(info.value), str(info.value)


# (changes, the standard conversion whose error must come out unchanged)
CONVERSION_FAILURES = {
    "x1 text": (dict(x1=["a", "b"]), lambda: np.asarray(["a", "b"], dtype=float)),
    "y2 ragged": (dict(y2=[[1.0], [2.0, 3.0]]), lambda: np.asarray([[1.0], [2.0, 3.0]], dtype=float)),
    "title": (dict(title=Unprintable()), lambda: str(Unprintable())),
    "width text": (dict(width="wide"), lambda: int("wide")),
    "height None": (dict(height=None), lambda: int(None)),
    "width infinite": (dict(width=INF), lambda: int(INF)),
    "x_range text": (dict(x_range=["a", "b"]), lambda: np.asarray(["a", "b"], dtype=float)),
    "Xmax1 text": (dict(Xmax1="3,5"), lambda: float("3,5")),
    "Xmax2 list": (dict(Xmax2=[3.5]), lambda: float([3.5])),
    "legend label": (dict(legend_label_2=Unprintable()), lambda: str(Unprintable())),
    "plot name": (dict(plot_name=Unprintable()), lambda: str(Unprintable())),
}


@pytest.mark.parametrize("changes, conversion", CONVERSION_FAILURES.values(), ids=CONVERSION_FAILURES.keys())
def test_conversion_errors_propagate_unchanged(curves, changes, conversion):
    expected = raised_by(conversion)
    assert raised_by(BokehPlotter, **{**curves, **changes}) == expected


def test_defaults(curves):
    plotter = BokehPlotter(**curves)
    assert {name: value for name, value in vars(plotter).items() if name not in ("x1", "y1", "x2", "y2")} == dict(
        title="Excursion",
        x_label="Frequency [Hz]",
        y_label="Excursion [mm]",
        width=700,
        height=400,
        x_type="linear",
        x_range=(10.0, 1000.0),
        Xmax1=None,
        Xmax2=None,
        y_label_1="Excursion [mm]",
        y_label_2="Excursion [mm]",
        legend_label_1="Speaker 1",
        legend_label_2="Speaker 2",
        sizing_mode="stretch_both",
        plot_name=None,
    )


# (argument changes, attribute, expected value, expected type)
CONVERSIONS = {
    "width truncated": (dict(width=700.6), "width", 700, int),
    "width from text": (dict(width="640"), "width", 640, int),
    "height from float": (dict(height=300.9), "height", 300, int),
    "bool width": (dict(width=True), "width", 1, int),
    "x_type lower-cased": (dict(x_type="LOG"), "x_type", "log", str),
    "x_type datetime": (dict(x_type="DateTime"), "x_type", "datetime", str),
    "title to text": (dict(title=12), "title", "12", str),
    "x_label to text": (dict(x_label=None), "x_label", "None", str),
    "Xmax1 from text": (dict(Xmax1="3.5"), "Xmax1", 3.5, float),
    "Xmax2 from int": (dict(Xmax2=4), "Xmax2", 4.0, float),
    "Xmax1 from NumPy": (dict(Xmax1=np.float32(2.5)), "Xmax1", 2.5, float),
    "legend label to text": (dict(legend_label_1=1), "legend_label_1", "1", str),
    "sizing mode not validated": (dict(sizing_mode="anything"), "sizing_mode", "anything", str),
    "plot name to text": (dict(plot_name=7), "plot_name", "7", str),
    "given range": (dict(x_range=(20, 20000)), "x_range", (20.0, 20000.0), tuple),
    "range from NumPy": (dict(x_range=np.array([1, 5000], dtype=np.int32)), "x_range", (1.0, 5000.0), tuple),
    "range narrower than data": (dict(x_range=[50, 60]), "x_range", (50.0, 60.0), tuple),
}


@pytest.mark.parametrize("changes, name, value, kind", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_conversions(curves, changes, name, value, kind):
    stored = getattr(BokehPlotter(**{**curves, **changes}), name)
    assert type(stored) is kind
    assert stored == value
    if kind is tuple:
        assert all(type(v) is float for v in stored)


def test_range_from_finite_x_values_of_both_curves(curves):
    curves.update(x1=[50.0, 7.5, 300.0], x2=[5.0, 40.0, 30.0, 9e3], y2=[1.0, 2.0, 3.0, 4.0])
    assert BokehPlotter(**curves).x_range == (5.0, 9000.0)


def test_y_values_may_hold_nan_and_infinity(curves):
    plotter = BokehPlotter(**{**curves, "y1": [NAN, INF, -INF], "y2": [NAN, NAN]})
    assert np.isnan(plotter.y2).all()
    assert plotter.y1[1] == INF


def test_curves_of_different_lengths(curves):
    x1 = np.geomspace(10, 1000, 200)
    x2 = np.geomspace(20, 2000, 50)
    plotter = BokehPlotter(**{**curves, "x1": x1, "y1": np.sqrt(x1), "x2": x2, "y2": np.log(x2), "x_type": "log"})
    assert (plotter.x1.size, plotter.x2.size) == (200, 50)
    assert plotter.x_range == (10.0, 2000.0)


def test_arrays_are_float64_copies(curves):
    x1 = np.array([10.0, 100.0, 1000.0])
    y1 = np.array([1, 2, 3], dtype=np.int16)
    plotter = BokehPlotter(**{**curves, "x1": x1, "y1": y1})
    for name in ("x1", "y1", "x2", "y2"):
        array = getattr(plotter, name)
        assert type(array) is np.ndarray
        assert array.dtype == np.float64 and array.ndim == 1
    assert plotter.x1 is not x1 and not np.shares_memory(plotter.x1, x1)
    x1[0] = -5.0
    y1[0] = 99
    assert plotter.x1[0] == 10.0 and plotter.y1[0] == 1.0


def test_omitted_curve_labels_are_the_y_label_as_passed(curves):
    label = Unit("Excursion [mm]")
    plotter = BokehPlotter(**{**curves, "y_label": label})
    assert plotter.y_label == "Excursion [mm]"
    assert plotter.y_label_1 is label and plotter.y_label_2 is label


def test_given_curve_labels_are_stored_unchanged(curves):
    label = Unit("Level [dB]")
    plotter = BokehPlotter(**curves, y_label_1=label, y_label_2=3)
    assert plotter.y_label_1 is label
    assert plotter.y_label_2 == 3


class Unit:
    """A label object that is not a str."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_every_argument_by_position_and_by_keyword(curves):
    values = [
        *curves.values(), 640, 480, "log", (15, 1500), 3.5, 4.5, "A [mm]", "B [mm]", "one", "two", "fixed", "chart",
    ]
    by_position = BokehPlotter(*values)
    names = [
        "x1", "y1", "x2", "y2", "title", "x_label", "y_label", "width", "height", "x_type", "x_range", "Xmax1",
        "Xmax2", "y_label_1", "y_label_2", "legend_label_1", "legend_label_2", "sizing_mode", "plot_name",
    ]
    by_keyword = BokehPlotter(**dict(zip(names, values)))
    assert list(vars(by_position)) == names
    for name in names:
        np.testing.assert_equal(getattr(by_position, name), getattr(by_keyword, name))
    assert by_position.x_range == (15.0, 1500.0) and by_position.plot_name == "chart"


@pytest.mark.parametrize(
    "call",
    [
        lambda c: BokehPlotter(c["x1"], c["y1"], c["x2"]),
        lambda c: BokehPlotter(**c, colour="red"),
        lambda c: BokehPlotter(*c.values(), *range(13)),
        lambda c: BokehPlotter(*c.values(), title="again"),
    ],
    ids=["missing", "unexpected keyword", "too many", "given twice"],
)
def test_argument_errors_are_type_errors(curves, call):
    with pytest.raises(TypeError):
        call(curves)


def test_to_vector_is_static_and_copies():
    given = np.array([1.0, 2.0])
    for owner in (BokehPlotter, BokehPlotter.__new__(BokehPlotter)):
        result = owner._to_vector(given, "curve")
        assert result is not given and result.dtype == np.float64
        np.testing.assert_array_equal(result, given)
    with pytest.raises(ValueError, match=r"^curve must contain at least two values\.$"):
        BokehPlotter._to_vector([1.0], "curve")
    with pytest.raises(ValueError, match=r"^3 must be a one-dimensional array\.$"):
        BokehPlotter._to_vector(np.zeros((2, 2)), 3)


def test_resolve_x_range_reads_the_converted_curves(curves):
    plotter = BokehPlotter(**curves)
    assert plotter._resolve_x_range(None) == (10.0, 1000.0)
    assert plotter._resolve_x_range(x_range=[1, 2]) == (1.0, 2.0)
    assert plotter._validate_inputs() is None
