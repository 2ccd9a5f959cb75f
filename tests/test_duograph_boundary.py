"""The module's edge towards the interpreter: C++ failures become Python
exceptions, a caller's own exception comes out unchanged, and splitting an
axis label costs time linear in its length while giving exactly what the
label's regular expression gives."""

import os
import re
import subprocess
import sys
import textwrap
import timeit

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from app.calculations.duograph import BokehPlotter, _split_label
from test_fuzz_duograph import split_oracle
from test_fuzz_inputs import FUZZ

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

    for name in ("_interpolate_y2_for_hover", "plotter"):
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
        "small chart True",
        "hover [nan, 2.0, nan]",
    ], done.stderr


# numpy.empty is looked up on every call, so a host (or a test double) that
# replaces it can hand back an array of another length; the hover values
# must then be refused, not written past its end.  Run in a child process:
# the unchecked write crashed the process.
SHORT_EMPTY_CHILD = """
    import numpy as np
    from app.calculations.duograph import BokehPlotter

    x1 = np.linspace(1.0, 2.0, 300_000)
    p = BokehPlotter(x1, x1, [1.0, 2.0], [1.0, 3.0], "T", "f [Hz]", "L [dB]")
    real_empty = np.empty
    for length in (2, 299_999, 300_001):
        np.empty = lambda *args, n=length, **kwargs: real_empty(n, **kwargs)
        try:
            p._interpolate_y2_for_hover()
            print(length, "returned")
        except SystemError:
            print(length, "refused")
    np.empty = real_empty
    print("after", p._interpolate_y2_for_hover().shape)
"""


def test_an_output_of_another_length_is_refused_before_it_is_written():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SHORT_EMPTY_CHILD)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "2 refused", "299999 refused", "300001 refused", "after (300000,)"], done.stderr


@pytest.mark.parametrize("name", ["x1", "x2", "y2"])
def test_unaligned_native_float64_is_read_as_float64(name):
    """An array viewed at an odd byte offset is native float64 that the
    buffer protocol spells "=d"; it is read through an aligned copy."""
    p = new_plotter()
    expected = p._interpolate_y2_for_hover()
    raw = np.zeros(8 * len(getattr(p, name)) + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64)
    unaligned[:] = getattr(p, name)
    assert not unaligned.flags.aligned
    setattr(p, name, unaligned)
    np.testing.assert_array_equal(p._interpolate_y2_for_hover(), expected)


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


# ---------------------------------------------------------------------------
# Label split
# ---------------------------------------------------------------------------

def test_white_space_is_the_same_for_the_pattern_and_strip():
    # The split finds the pattern's white space (\s) with str.strip() and
    # friends: both must mean str.isspace(), for every code point.
    everything = "".join(map(chr, range(sys.maxunicode + 1)))
    by_pattern = re.findall(r"\s", everything)
    assert by_pattern == [c for c in everything if c.isspace()]
    assert by_pattern == [c for c in everything if not c.strip()]
    assert by_pattern == [c for c in everything if not c.rstrip() and not c.lstrip()]


class Text:
    """An object whose text is given."""

    def __init__(self, text, truth=True):
        self.text, self.truth = text, truth

    def __str__(self):
        return self.text

    def __bool__(self):
        return self.truth

    def __repr__(self):
        return f"Text({self.text!r}, {self.truth})"


class OddStr(str):
    """Text whose strip methods do something else."""

    def strip(self, chars=None):
        return "stripped by OddStr"

    lstrip = rstrip = strip


LABELS = [
    # line breaks in every position
    "\nLevel [dB]", "Level\n[dB]", "Level \n [dB]", "Le\nvel [dB]", "Level [d\nB]", "Level [dB\n]",
    "Level [\ndB]", "Level [dB]\n", "Level [dB]\n\n", "Level [dB] \n ", "Level [\n]", "\n[dB]",
    "a\n\nb [c]", "Level\n[dB]\nx", "\n", "]\n", "[\n]", "[x]\n]",
    # carriage returns and other white space, which `.` does match
    "Le\rvel [dB]", "Level\r[dB]\r", "Le\x85vel [dB]", "\x85Level\x85[dB]\x85", "Le\u2028vel [dB]",
    "\x1cLevel\x1c[dB]\x1c", "\u2003Level\u2003[\u2003dB\u2003]\u2003", "Level\x1d[dB]\x1f",
    "\u00a0Level [dB]\u00a0", "Level\t[dB]\t", "Level [dB]\x0b\x0c",
    # brackets
    "[]", "[x]", "[[x]]", "[[x]", "[x]]", "a]b[c]", "[a][b]", "[a[b]", "x [[]", "x [ ]", "x []]",
    "Level [dB] [SPL]", "Level [dB] peak", "Level [dB", "Level dB]", "]", "[", "][", "[]]", "[[]]",
    "a [b] [] ", "a [b]c]", "a [b]]c]", " [ [ ] ",
    # no brackets, only white space, nothing
    "Level", "  Level  ", "", " ", "\t\n \x85\u2003",
    # not text, or text of another kind
    None, 0, 5, 3.5, [], ["a"], ("a", "[b]"), Text("Name [u]"), Text("Name [u]", truth=False),
    Text(OddStr("Level [dB]")), Text(OddStr("Level")), OddStr("Level"), OddStr(" Level [dB] "),
]


@pytest.mark.parametrize("label", LABELS, ids=map(repr, LABELS))
def test_split_label_gives_what_the_pattern_gives(label):
    parts = _split_label(label)
    assert parts == split_oracle(label)
    assert type(parts) is tuple and [type(part) for part in parts] == [str, str]


@FUZZ
@given(st.text(alphabet="[] \n\t\r\x85\u2003\x1cab", max_size=40))
def test_split_label_gives_what_the_pattern_gives_for_any_text(label):
    assert _split_label(label) == split_oracle(label)


def fastest(call, repeat=7):
    """The shortest of several timed calls: the cost without the noise of a
    busy machine."""
    return min(timeit.repeat(call, number=1, repeat=repeat))


N = 20_000

# Long labels with their parts.  On the first four the pattern's
# backtracking search takes a third of a second to over a second (time
# quadratic in their length; cubic for leading blanks, hence the shorter
# label); the last two take the other branches of the split at length.
HOSTILE = {
    "opening brackets": ("[" * N, ("[" * N, "")),
    "name then opening brackets": ("a" * N + "[" * N, ("a" * N + "[" * N, "")),
    "bracket then blanks": ("[" + " " * N, ("[", "")),
    "blanks then bracket": (" " * 1000 + "[", ("[", "")),
    "name, line break, opening brackets, unit": ("a\nb" + "[" * N + "x]", ("a\nb" + "[" * N + "x]", "")),
    "opening brackets in the unit": ("x [" + "[" * N + "]", ("x", "[" * N)),
}


def plain_label(length):
    """An ordinary label of the given length: a name, blanks, a unit.  The
    split scans its blanks one character at a time, as it does the long
    labels' blanks (brackets and letters it finds by faster means), so the
    two costs compare like with like."""
    return "Level" + " " * (length - len("Level[Hz]")) + "[Hz]"


@pytest.mark.parametrize("label, parts", HOSTILE.values(), ids=HOSTILE.keys())
def test_split_label_cost_is_linear(label, parts):
    assert _split_label(label) == parts
    # The plain label sets the scale; a generous factor leaves room for a
    # noisy machine and still fails the backtracking search by orders of
    # magnitude.
    plain = plain_label(len(label))
    assert _split_label(plain) == ("Level", "Hz")
    assert fastest(lambda: _split_label(label)) < 20 * fastest(lambda: _split_label(plain))
