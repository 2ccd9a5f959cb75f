"""The module's edge towards the interpreter: C++ failures become Python
exceptions, and a caller's own exception comes out unchanged."""

import os
import subprocess
import sys
import textwrap

import pytest

from app.calculations.duograph import BokehPlotter

# ---------------------------------------------------------------------------
# C++ failures
# ---------------------------------------------------------------------------

# The child builds a plotter whose curve 2 has 20,000,000 points (NumPy's
# arrays of 160 MB each all fit), then caps its address space at what it
# uses plus 128 MB: enough for the small arrays and Bokeh models of a chart,
# but not for the 320 MB that carrying curve 2 over to curve 1's grid takes
# on the C++ side.  Before the module converted C++ exceptions, the
# std::bad_alloc there ended the process with "terminate called ...".
MEMORY_LIMIT_CHILD = """
    import resource
    import numpy as np
    from app.calculations.duograph import BokehPlotter

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmSize")

    x2 = np.linspace(1.0, 2.0, 20_000_000)
    large = BokehPlotter([1.0, 1.5, 2.0], [1.0, 2.0, 3.0], x2, x2, "T", "f [Hz]", "L [dB]")
    del x2
    small = BokehPlotter([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [1.5, 2.5], [1.0, 3.0], "T", "f [Hz]", "L [dB]")
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (128 << 20), hard))

    for name in ("_interpolate_y2_for_hover", "plotter", "plotter_x"):
        try:
            getattr(large, name)()
            print(name, "returned")
        except MemoryError:
            print(name, "MemoryError")
    script, div = small.plotter()
    print("small chart", "<script" in script and "<div" in div)
    print("hover", small._interpolate_y2_for_hover().tolist())
"""


@pytest.mark.skipif(bool(os.environ.get("APP_SANITIZED")),
                    reason="AddressSanitizer reserves more address space than any cap allows")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_memory_exhaustion_in_the_numerics_is_a_memory_error():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(MEMORY_LIMIT_CHILD)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "_interpolate_y2_for_hover MemoryError",
        "plotter MemoryError",
        "plotter_x MemoryError",
        "small chart True",
        "hover [nan, 2.0, nan]",
    ], done.stderr


# ---------------------------------------------------------------------------
# The caller's own exceptions
# ---------------------------------------------------------------------------

class Refused(Exception):
    """An exception of the caller's own."""


class RaisingPair:
    """A pair of numbers whose item `bad` raises `error`."""

    def __init__(self, bad, error):
        self.bad, self.error = bad, error

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index == self.bad:
            raise self.error(f"item {index} refused")
        return (10.0, 30.0)[index]


class OwnSources(BokehPlotter):
    """Draws from whatever `sources` holds instead of the two data sources."""

    def _make_sources(self):
        return self.sources


def new_plotter(cls=BokehPlotter):
    return cls([10.0, 20.0, 30.0], [1.0, 2.0, 3.0], [15.0, 25.0], [1.0, 3.0], "T", "f [Hz]", "L [dB]")


def draw_with_range(pair):
    p = new_plotter()
    p.x_range = pair
    p.build_figure()


def validate_log_range(pair):
    p = new_plotter()
    p.x_type, p.x_range = "log", pair
    p._validate_inputs()


def draw_from_sources(pair):
    p = new_plotter(OwnSources)
    p.sources = pair
    p.build_figure()


# Every place that reads an item of a pair given by the caller, with the
# item that raises there.
PAIR_READS = {
    "x_range start of the figure": (draw_with_range, 0),
    "x_range end of the figure": (draw_with_range, 1),
    "x_range start of a log axis": (validate_log_range, 0),
    "first data source": (draw_from_sources, 0),
    "second data source": (draw_from_sources, 1),
}


@pytest.mark.parametrize("error", [LookupError, Refused, MemoryError])
@pytest.mark.parametrize("read, bad", PAIR_READS.values(), ids=PAIR_READS.keys())
def test_an_item_error_comes_out_unchanged(read, bad, error):
    with pytest.raises(error, match=f"item {bad} refused") as raised:
        read(RaisingPair(bad, error))
    assert type(raised.value) is error
