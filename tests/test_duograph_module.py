"""The module's surface: what it imports and defines, docstrings and
signatures, and BokehPlotter behaving as a plain Python class, including
its memory: garbage collection and no leaked references."""

import gc
import inspect
import subprocess
import sys
import textwrap
import weakref

import bokeh.embed
import bokeh.models
import bokeh.palettes
import bokeh.plotting
import numpy
import pytest

from app.calculations import duograph
from app.calculations.duograph import BokehPlotter

MODULE_DOC = (
    "Responsive Bokeh plots for comparing two loudspeaker simulations.\n"
    "\n"
    "The implementation mirrors the plotting API used by sweep-bench.  Every\n"
    "request receives fresh Bokeh models, the original speaker grids are retained\n"
    "for drawing, and only the second curve's hover values are interpolated when\n"
    "the two frequency grids differ.\n"
)


def run_python(code):
    """Runs code in a fresh interpreter; returns its standard output."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_imports_in_order():
    # Every import statement of the module goes through builtins.__import__
    # with the module's globals, as in a module body.
    output = run_python(
        """
        import builtins
        original = builtins.__import__
        calls = []
        def recording(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "app.calculations.duograph":
                calls.append((name, tuple(fromlist) if fromlist else None, level))
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = recording
        import app.calculations.duograph
        builtins.__import__ = original
        print(calls)
        """
    )
    assert eval(output) == [
        ("re", None, 0),
        ("numpy", None, 0),
        ("bokeh.embed", ("components",), 0),
        ("bokeh.models", ("ColumnDataSource", "HoverTool", "NumeralTickFormatter", "Range1d"), 0),
        ("bokeh.palettes", ("Dark2_5",), 0),
        ("bokeh.plotting", ("figure",), 0),
    ]


def test_failed_import_fails_the_load():
    output = run_python(
        """
        import sys
        sys.modules["bokeh.palettes"] = None
        try:
            import app.calculations.duograph
        except ImportError as error:
            print(type(error).__name__, "app.calculations.duograph" in sys.modules)
        """
    )
    assert output.split() == ["ModuleNotFoundError", "False"]


def test_namespace():
    names = [name for name in vars(duograph) if not name.startswith("__")]
    assert names == [
        "re", "np", "components", "ColumnDataSource", "HoverTool", "NumeralTickFormatter", "Range1d", "palette",
        "figure", "_split_label", "line_figure", "BokehPlotter", "plot",
    ]
    import re

    assert duograph.re is re and duograph.np is numpy
    assert duograph.components is bokeh.embed.components
    assert duograph.ColumnDataSource is bokeh.models.ColumnDataSource
    assert duograph.HoverTool is bokeh.models.HoverTool
    assert duograph.NumeralTickFormatter is bokeh.models.NumeralTickFormatter
    assert duograph.Range1d is bokeh.models.Range1d
    assert duograph.palette is bokeh.palettes.Dark2_5
    assert duograph.figure is bokeh.plotting.figure
    assert duograph.plot is BokehPlotter


def test_docstrings():
    assert duograph.__doc__ == MODULE_DOC
    assert duograph._split_label.__doc__ == "Split an axis label such as ``Frequency [Hz]`` into name and unit."
    assert duograph.line_figure.__doc__ == "Create the responsive line-plot canvas shared with sweep-bench."
    assert BokehPlotter.__doc__ is None
    for name in METHODS:
        assert getattr(BokehPlotter, name).__doc__ is None, name


def test_function_signatures():
    assert str(inspect.signature(duograph._split_label)) == "(label)"
    assert str(inspect.signature(duograph.line_figure)) == "(title, x_label, y_label, width, height, x_type='linear')"
    assert duograph.line_figure.__module__ == "app.calculations.duograph"


def test_class_signature():
    assert str(inspect.signature(BokehPlotter)) == (
        "(x1, y1, x2, y2, title, x_label, y_label, width=700, height=400, x_type='linear', x_range=None, "
        "Xmax1=None, Xmax2=None, y_label_1=None, y_label_2=None, legend_label_1='Speaker 1', "
        "legend_label_2='Speaker 2', sizing_mode='stretch_both', plot_name=None)"
    )


# name: signature on the class
METHODS = {
    "_to_vector": "(values, name)",
    "_resolve_x_range": "(self, /, x_range)",
    "_validate_inputs": "(self, /)",
    "_interpolate_y2_for_hover": "(self, /)",
    "_make_figure": "(self, /)",
    "_make_sources": "(self, /)",
    "_make_hover_tool": "(self, /, renderer)",
    "_add_speaker_lines": "(self, /, plot_figure)",
    "_add_xmax_lines": "(self, /, plot_figure)",
    "_finish_figure": "(plot_figure)",
    "build_figure": "(self, /, include_xmax=False)",
    "plotter": "(self, /)",
    "plotter_x": "(self, /)",
}


def test_methods_in_order_with_signatures():
    assert [name for name in vars(BokehPlotter) if name in METHODS or name == "__init__"] == ["__init__", *METHODS]
    for name, signature in METHODS.items():
        assert str(inspect.signature(getattr(BokehPlotter, name))) == signature, name
        static = isinstance(inspect.getattr_static(BokehPlotter, name), staticmethod)
        assert static == (name in ("_to_vector", "_finish_figure")), name


@pytest.fixture
def plotter():
    return BokehPlotter([10, 20, 30], [1, 2, 3], [15, 25], [1, 3], "T", "Frequency [Hz]", "Level [dB]")


def test_a_plain_class(plotter):
    assert BokehPlotter.__mro__ == (BokehPlotter, object)
    assert BokehPlotter.__module__ == "app.calculations.duograph"
    assert BokehPlotter.__qualname__ == BokehPlotter.__name__ == "BokehPlotter"
    assert plotter.__dict__ is vars(plotter) and "x1" in plotter.__dict__
    plotter.note = "kept"
    assert vars(plotter)["note"] == "kept"
    assert weakref.ref(plotter)() is plotter


def test_subclasses_use_their_overrides(plotter):
    class Tagged(BokehPlotter):
        def __init__(self, *args, tag, **kwargs):
            self.tag = tag
            super().__init__(*args, **kwargs)

        def _make_figure(self):
            canvas = super()._make_figure()
            canvas.tags = [self.tag]
            return canvas

    tagged = Tagged(plotter.x1, plotter.y1, plotter.x2, plotter.y2, "T", "x", "y", tag="mine")
    assert tagged.build_figure().tags == ["mine"]
    assert list(vars(tagged))[:2] == ["tag", "x1"]


def test_instances_in_cycles_are_collected(plotter):
    cyclic = BokehPlotter(plotter.x1, plotter.y1, plotter.x2, plotter.y2, "T", "x", "y")
    cyclic.itself = cyclic
    cyclic.chart = cyclic.build_figure()
    alive = weakref.ref(cyclic)
    del cyclic
    gc.collect()
    assert alive() is None


def test_no_references_leak_on_success_or_failure():
    x1 = numpy.array([10.0, 20.0, 30.0])
    label = "Level [dB]"
    good = dict(x1=x1, y1=[1, 2, 3], x2=[15.0, 25.0], y2=[1.0, 3.0], title="T", x_label="f [Hz]", y_label=label)
    failing = [
        dict(good, y1=[1.0]),
        dict(good, x_range=(3, 1)),
        dict(good, Xmax2=float("inf")),
        dict(good, width="wide"),
        dict(good, x_type="log", x_range=(-1, 1)),
    ]

    def exercise():
        for _ in range(50):
            BokehPlotter(**good)._interpolate_y2_for_hover()
            for arguments in failing:
                with pytest.raises((ValueError, TypeError)):
                    BokehPlotter(**arguments)

    exercise()
    gc.collect()
    before = sys.getrefcount(x1), sys.getrefcount(label), len(gc.get_objects())
    exercise()
    gc.collect()
    after = sys.getrefcount(x1), sys.getrefcount(label), len(gc.get_objects())
    assert after[:2] == before[:2]
    assert after[2] - before[2] < 50
