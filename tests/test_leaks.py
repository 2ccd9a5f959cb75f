"""Leaks: every entry point of both modules, and each of its error paths,
called many times in one process.

The host is a long-lived web process, so a reference or a buffer that a call
forgets to release grows until the host is restarted.  Each case runs a
warm-up and then its calls, and asserts that

  * the memory traced by tracemalloc (every Python object, and NumPy's array
    data) is flat within TRACED_BOUND,
  * the number of blocks CPython's small-object allocator has handed out
    (sys.getallocatedblocks) is flat within BLOCKS_SLACK,
  * the bytes the C library's malloc has handed out and not had back
    (glibc's mallinfo2, over all its arenas), which is where the C++ code's
    new and malloc go, are flat within HEAP_BOUND (or a bound of the case's
    own),
  * the process's resident size (from /proc/self/statm, which sees memory
    from anywhere, mmap included) is flat within RSS_BOUND (or a bound of
    the case's own),
  * the reference counts of every object the call touches (its arguments,
    the instance, its class, the NumPy objects the module keeps) are as
    before, which catches a forgotten reference to an object that is kept
    alive anyway and so shows up in no memory figure.

How many calls prove a leak
---------------------------
The smallest leak a case must catch is one 16-byte block per call, and it
must fail the case by a clear margin: at least four times a bound.  Which
figures see the block depends on where it comes from (glibc hands out a
16-byte request as a 32-byte chunk, and mallinfo2 counts chunks):

    the block comes from                          traced  blocks  C heap
    Python's allocator (an object, PyMem_Malloc)   16 B     1       -
    the C heap through Python (PyMem_RawMalloc,    16 B     -      32 B
      NumPy's array data)
    the C heap directly (C++ new, malloc)            -      -      32 B

The resident size sees all three, but it moves in pages and by up to 250 kB
over a case with no leak at all (glibc trimming its heap, the cycle
collector), so it is there for large losses, not for this one.  Over n calls
the block is four times a bound when

    blocks:   1 n >= 4 x BLOCKS_SLACK (100)        ->  n >= 400
    traced:  16 n >= 4 x TRACED_BOUND (64 KiB)     ->  n >= 16,384
    C heap:  32 n >= 4 x heap bound               ->  n >= heap bound / 8
    references: one per call, 1 n >= 4 x REFCOUNT_SLACK (10)  ->  n >= 40

so n must be at least 400 and the case's heap bound / 8; the middle row is
also traced, but the C heap already sees it four times over.  The cases:

  * Cheap calls (every loudspeaker call, every duograph call that builds
    no Bokeh model): CALLS = 16,384 calls under tracemalloc.  The traced
    bound alone then catches the first two rows four times over (16 B x
    16,384 = 256 KiB against 64 KiB); HEAP_BOUND = 120 KiB makes the C
    heap's 32 B x 16,384 = 512 KiB 4.3 times its bound (with 128 KiB it
    would be 4 exactly, less the few chunks glibc's per-thread cache holds
    already).  Without a leak these cases moved by at most 6 kB traced,
    97 blocks and 13 kB of C heap (the largest of each over all of them, on
    CPython 3.11 with NumPy 2.4): 97 blocks is too close to BLOCKS_SLACK
    for a test that must not fail by chance, so they get
    CHEAP_BLOCKS_SLACK = 400, which the 16,384 blocks of a leak still
    exceed 41 times.  The warm-up is WARMUP = 2,000 calls, what the
    process needs to settle rather than a share of the calls: after 327, the instances collected only as
    reference cycles still grew the resident size by 1.2 MB over the calls
    that followed (0.14 MB after 2,000).
  * Calls that build Bokeh models (a chart takes about 50 ms, and five times
    as long under tracemalloc): CHART_CALLS = 400 calls untraced, so the
    blocks are four times the slack, and CHART_HEAP_BOUND = 3 KiB makes
    32 B x 400 = 12.8 kB four times the bound; then 20 calls under
    tracemalloc, whose traced memory must stay within TRACED_BOUND (a chart
    left behind is some 100 kB).  Without a leak these moved by at most
    9 blocks and 96 bytes of C heap.
  * plotter() and plotter_x(), which also serialise the chart: Bokeh's
    serialisation moves the blocks by up to 100 and the C heap by up to
    13 kB with no leak (as much when the same chart is drawn and embedded
    from plain Python, and not in step with the number of calls), so they
    get SERIALISED_BLOCKS_SLACK = 200 and SERIALISED_HEAP_BOUND = 32 KiB,
    and make SERIALISED_CALLS = 800 calls: 800 blocks are four times the
    slack, and four times the heap bound is 131 kB, 164 bytes a call.  A
    16-byte block of C heap per call (25.6 kB) is under it: on this path
    only C heap losses of some 160 bytes a call and more are caught, and the
    steps that make up the chart (build_figure and the rest, above) are
    each checked for 16 bytes.
  * All the chart cases run after CHART_SETTLE charts drawn once (Bokeh's
    own caches and the C allocator take a few hundred charts to settle: the
    allocated blocks and the resident size grow by about 200 blocks and
    2.5 MB over the first 200 charts, whether the chart is built by this
    module or by the same calls in plain Python, and stay flat after that).
  * Large sweeps of changing size (outputs of up to 6.4 MB): LARGE_ROUNDS =
    44 rounds of the 12 sweeps, 528 calls, untraced: the blocks are 5.3
    times the slack, and LARGE_HEAP_BOUND = 4 KiB makes 32 B x 528 = 16.9 kB
    4.1 times it.  Without a leak the C heap moved by nothing here, and the
    resident size by up to 18 MB (its own bound is 16 MiB).

test_a_lost_block_per_call_fails_each_kind_of_case plants each row of the
table, and a kept reference, into a call and runs it with each kind of
case's sizes: it checks this arithmetic against the figures themselves.

APP_LEAK_CALLS sets CALLS for a longer run; a smaller one fails that check.
The cases are marked `leak`: ./test leaves them out (./test --all runs them)
and CI runs them once, in their own step (tools/ci/leaks).
"""

from __future__ import annotations

import ctypes
import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

from app.calculations.loudspeaker import LSsimBL, LSsimQes
from test_fuzz_inputs import Boom, OddArray, RaisingBool, RaisingFloat, RaisingIndex, RaisingStr, quiet

pytestmark = pytest.mark.leak

KIB = 1024
CALLS = int(os.environ.get("APP_LEAK_CALLS", "16384"))
WARMUP = 2000                       # calls before the figures are first taken
CHART_CALLS = 400
CHART_WARMUP = 20
CHART_SETTLE = 250                  # charts drawn once before the first chart case
CHART_TRACED_CALLS = 20
SERIALISED_CALLS = 800
LARGE_ROUNDS = 44
TRACED_BOUND = 64 * KIB             # bytes more traced after the calls than before
BLOCKS_SLACK = 100                  # allocator blocks; a leak per call adds one per call
HEAP_BOUND = 120 * KIB              # bytes more of the C heap in use after the calls
CHART_HEAP_BOUND = 3 * KIB
SERIALISED_BLOCKS_SLACK = 200
CHEAP_BLOCKS_SLACK = 400
SERIALISED_HEAP_BOUND = 32 * KIB
LARGE_HEAP_BOUND = 4 * KIB
RSS_BOUND = 1024 * KIB              # bytes of resident growth over the calls
# A chart step makes thousands of Bokeh objects a call, and one 1 MiB arena
# of CPython's small-object allocator kept by a single live object is a
# page-rounded 1 MiB of resident growth with no leak at all (seen once:
# 1,052,672 bytes over 400 build_figure calls, with the traced memory,
# the allocator blocks and the C heap flat).  Those three figures are what
# catch a small leak in a chart step; the resident size is for large ones.
CHART_RSS_BOUND = 2 * 1024 * KIB
REFCOUNT_SLACK = 10                 # references; a leak per call would move one by the calls
# Under AddressSanitizer freed memory sits in a quarantine before it is
# reused, so the resident size grows by design, the C heap is ASan's own,
# and with PYTHONMALLOC=malloc there are no allocator blocks to count; under
# it APP_SANITIZED=1 is set and the traced memory and the reference counts
# remain.
CHECK_PROCESS_MEMORY = not os.environ.get("APP_SANITIZED")

PAGE = os.sysconf("SC_PAGE_SIZE")
LIBC = ctypes.CDLL(None)


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


try:
    _mallinfo2 = LIBC.mallinfo2          # glibc 2.33 and later
    _mallinfo2.restype = _Mallinfo2
    _mallinfo2.argtypes = []
except AttributeError:                   # another C library: no C heap figure
    _mallinfo2 = None
CHECK_HEAP = CHECK_PROCESS_MEMORY and _mallinfo2 is not None


def heap_bytes():
    """Bytes of glibc's heap in use: chunks of its arenas and mmapped ones."""
    if not CHECK_HEAP:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def repeat(call, n, error):
    """n calls; each must raise `error` (None: must return)."""
    if error is None:
        for _ in range(n):
            call()
        return
    for _ in range(n):
        try:
            call()
        except error:
            pass
        else:
            raise AssertionError(f"{call} did not raise {error.__name__}")


class Figures:
    """What the process looks like between two runs of calls."""

    def __init__(self, watch):
        gc.collect()
        self.refs = [sys.getrefcount(o) for o in watch]
        self.blocks = sys.getallocatedblocks()
        self.rss = rss_bytes()
        self.heap = heap_bytes()
        self.traced = tracemalloc.get_traced_memory()[0]


class Growth:
    """How much each figure grew over a case's calls (None: not measured
    here), and the reference counts of the watched objects before and
    after."""

    def __init__(self, before, after, traced, watch, calls):
        self.calls = calls
        self.refs = [(repr(o)[:60], b, a) for o, b, a in zip(watch, before.refs, after.refs)]
        self.traced = traced
        # 0 blocks when CPython's allocator is off (PYTHONMALLOC=malloc)
        self.blocks = after.blocks - before.blocks if before.blocks else None
        self.heap = after.heap - before.heap if CHECK_HEAP else None
        self.rss = after.rss - before.rss if CHECK_PROCESS_MEMORY else None

    def refs_moved(self):
        """The largest move of a watched reference count.  Immortal objects
        (small ints, None, ... on 3.12 and later) have a reference count
        that means nothing and may drift: they are left out."""
        return max((abs(a - b) for _, b, a in self.refs if b < 2**30), default=0)


def measure(call, error=None, watch=(), calls=CALLS, warmup=WARMUP, traced_calls=None):
    """Run `call` warmup times, then `calls` times, and return how far
    memory and the reference counts of `watch` moved from where they were
    after the warm-up.  Warm-up and calls run under tracemalloc (so that its
    own tables have grown to their size before the resident size is taken);
    with `traced_calls`, they run untraced and a short traced warm-up and
    `traced_calls` more calls follow under tracemalloc."""
    watch = list(watch)
    with quiet():
        if traced_calls is None:
            tracemalloc.start()
        try:
            repeat(call, warmup, error)
            before = Figures(watch)
            repeat(call, calls, error)
            after = Figures(watch)
            if traced_calls is None:
                traced = after.traced - before.traced
            else:
                tracemalloc.start()
                repeat(call, 3, error)
                start = Figures(())
                repeat(call, traced_calls, error)
                traced = Figures(()).traced - start.traced
        finally:
            tracemalloc.stop()
    return Growth(before, after, traced, watch, calls)


def assert_flat(call, error=None, watch=(), calls=CALLS, warmup=WARMUP, traced_calls=None,
                rss_bound=RSS_BOUND, heap_bound=HEAP_BOUND, blocks_slack=CHEAP_BLOCKS_SLACK):
    """Assert that `calls` calls (after `warmup` calls) left memory and the
    reference counts of `watch` where they were; see measure()."""
    grew = measure(call, error, watch, calls, warmup, traced_calls)
    # A reference kept (or dropped twice) on every call moves a count by
    # `calls`; shared objects such as interned names move by a few as the
    # rest of the process runs.
    moved = [(o, b, a) for o, b, a in grew.refs if abs(a - b) > REFCOUNT_SLACK and b < 2**30]
    assert not moved, f"reference counts moved (object, before, after): {moved}"
    assert grew.traced <= TRACED_BOUND, f"{grew.traced} more bytes traced after the calls"
    if grew.blocks is not None:
        assert grew.blocks <= blocks_slack, \
            f"{grew.blocks} more allocated blocks after {calls} calls"
    if grew.heap is not None:
        assert grew.heap <= heap_bound, \
            f"{grew.heap} more bytes of C heap in use after {calls} calls"
    if grew.rss is not None:
        assert grew.rss <= rss_bound, f"resident size grew by {grew.rss} bytes in {calls} calls"


# The sizes of the kinds of case (see the top): what measure() runs, and
# the bounds assert_flat() holds the figures to.
CHEAP = dict(calls=CALLS, warmup=WARMUP, blocks_slack=CHEAP_BLOCKS_SLACK)
CHART = dict(calls=CHART_CALLS, warmup=CHART_WARMUP, traced_calls=CHART_TRACED_CALLS,
             heap_bound=CHART_HEAP_BOUND, blocks_slack=BLOCKS_SLACK, rss_bound=CHART_RSS_BOUND)
SERIALISED = dict(CHART, calls=SERIALISED_CALLS, heap_bound=SERIALISED_HEAP_BOUND,
                  blocks_slack=SERIALISED_BLOCKS_SLACK)
LARGE_SIZES = (20_000, 70_000, 150_000, 400_000)
LARGE_CALLS = LARGE_ROUNDS * len(LARGE_SIZES) * len(("closed_back", "bass_reflex",
                                                     "passive_radiator"))
LARGE = dict(calls=LARGE_CALLS, warmup=LARGE_CALLS * 30 // LARGE_ROUNDS,
             traced_calls=LARGE_CALLS * 2 // LARGE_ROUNDS, rss_bound=16 << 20,
             heap_bound=LARGE_HEAP_BOUND, blocks_slack=BLOCKS_SLACK)
SIZES = {"cheap": CHEAP, "chart": CHART, "serialised chart": SERIALISED, "large sweeps": LARGE}
RUN = ("calls", "warmup", "traced_calls")


def assert_flat_chart(call, error=None, watch=(), sizes=CHART):
    assert_flat(call, error, watch, **sizes)


# ---------------------------------------------------------------------------
# The check itself
# ---------------------------------------------------------------------------

_PyMem_Malloc = ctypes.pythonapi.PyMem_Malloc
_PyMem_Malloc.restype, _PyMem_Malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
_PyMem_RawMalloc = ctypes.pythonapi.PyMem_RawMalloc
_PyMem_RawMalloc.restype, _PyMem_RawMalloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
_malloc = LIBC.malloc
_malloc.restype, _malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
_Py_IncRef = ctypes.pythonapi.Py_IncRef
_Py_IncRef.restype, _Py_IncRef.argtypes = None, [ctypes.py_object]

KEPT = object()         # what the planted reference leak holds on to


def over_bounds(grew, sizes, *figures):
    """The largest of the named figures over its bound: 4 is four times."""
    bounds = {"traced": TRACED_BOUND,
              "blocks": sizes.get("blocks_slack", BLOCKS_SLACK),
              "heap": sizes.get("heap_bound", HEAP_BOUND)}
    ratios = [(grew.refs_moved() if f == "refs" else getattr(grew, f))
              / (REFCOUNT_SLACK if f == "refs" else bounds[f]) for f in figures]
    return max(ratios)


# Each row of the table at the top, and a kept reference: the call that
# loses it, given the size of a C heap block, and the figures that see it.
PLANTED = {
    "16 bytes of Python's allocator": (lambda size: _PyMem_Malloc(16), ("blocks", "traced")),
    "C heap through Python": (lambda size: _PyMem_RawMalloc(size), ("heap", "traced")),
    "C heap": (lambda size: _malloc(size), ("heap",)),
    "a reference": (lambda size: _Py_IncRef(KEPT), ("refs",)),
}
# Each kind of case, and the smallest C heap block per call it catches four
# times over (see the top).
PLANTED_SIZE = {"cheap": 16, "chart": 16, "serialised chart": 160, "large sweeps": 16}


@pytest.mark.parametrize("kind", list(SIZES))
@pytest.mark.parametrize("lost", list(PLANTED))
def test_a_lost_block_per_call_fails_each_kind_of_case(lost, kind):
    """What the sizes promise at the top: with each kind of case's calls
    and bounds, a call that loses one block, or keeps one reference, moves
    a figure that sees it to four times its bound or more.  The planted
    call is cheap, so nothing else moves the figures; whether the real
    calls stay within the bounds is what the cases themselves check."""
    leak, figures = PLANTED[lost]
    sizes = SIZES[kind]
    run = {k: v for k, v in sizes.items() if k in RUN}
    grew = measure(lambda: leak(PLANTED_SIZE[kind]), watch=[KEPT], **run)
    if any(f != "refs" and getattr(grew, f) is None for f in figures):
        pytest.skip(f"{' and '.join(figures)} not all measured here "
                    "(PYTHONMALLOC=malloc, AddressSanitizer, or not glibc)")
    assert over_bounds(grew, sizes, *figures) >= 4, vars(grew)
    with pytest.raises(AssertionError):
        assert_flat(lambda: leak(PLANTED_SIZE[kind]), watch=[KEPT], **sizes)


# ---------------------------------------------------------------------------
# loudspeaker
# ---------------------------------------------------------------------------

NAMES_BL = ("Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "BL", "Re", "Le", "r",
            "f", "fb", "Dp", "Qp", "fp", "Mpr")
NAMES_QES = NAMES_BL[:8] + ("Qes",) + NAMES_BL[9:]
METHODS = ("closed_back", "bass_reflex", "passive_radiator")

# What the module keeps from NumPy and uses on every call.
NUMPY_OBJECTS = [np, np.ndarray, np.generic, np.complexfloating, np.empty,
                 np.ascontiguousarray, np.dtype("float64"), np.dtype("complex128")]


def woofer(cls, **changes):
    names = NAMES_BL if cls is LSsimBL else NAMES_QES
    values = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0,
                  Vab=30.0, BL=6.0, Qes=0.973404, Re=6.0, Le=0.5, r=1.0,
                  f=np.geomspace(10.0, 2000.0, 8), fb=30.0, Dp=200.0, Qp=10.0, fp=20.0,
                  Mpr=100.0)
    values.update(changes)
    return {n: values[n] for n in names}


def watched(cls, values, inst=None):
    objs = [cls, *values.values(), *NUMPY_OBJECTS, *(sys.intern(n) for n in values)]
    return objs if inst is None else [inst, *objs]


CLASSES = pytest.mark.parametrize("cls", [LSsimBL, LSsimQes], ids=lambda c: c.__name__)


@CLASSES
@pytest.mark.parametrize("by", ["position", "keyword"])
def test_construction(cls, by):
    values = woofer(cls)
    args = list(values.values())
    if by == "position":
        assert_flat(lambda: cls(*args), watch=watched(cls, values))
    else:
        assert_flat(lambda: cls(**values), watch=watched(cls, values))


@CLASSES
def test_reinitialising_releases_the_old_attributes(cls):
    first, second = woofer(cls), woofer(cls, D=150.0, f=np.linspace(20.0, 200.0, 5))
    inst = cls(**first)
    toggle = [list(first.values()), list(second.values())]
    state = {"i": 0}

    def reinit():
        state["i"] ^= 1
        inst.__init__(*toggle[state["i"]])

    assert_flat(reinit, watch=[inst, *watched(cls, first), *second.values()])


@CLASSES
def test_instances_in_reference_cycles_are_collected(cls):
    values = woofer(cls)

    def cycle():
        inst = cls(**values)
        inst.Xmax = inst          # only the cycle collector frees it

    assert_flat(cycle, watch=watched(cls, values))


@CLASSES
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("f", ["array", "scalar"])
def test_alignment(cls, method, f):
    values = woofer(cls, **({"f": 50.0} if f == "scalar" else {}))
    inst = cls(**values)
    assert_flat(getattr(inst, method), watch=watched(cls, values, inst))


def test_large_sweeps_of_changing_size():
    """Large outputs, which glibc maps or takes from the top of its heap,
    of sizes that come and go: nothing of them stays behind once dropped.
    The resident size may move by a few of the largest blocks, as glibc
    trims its heap or not (a block lost per call would add at least 80 MB)."""
    calls = [getattr(LSsimBL(**woofer(LSsimBL, f=np.geomspace(10.0, 20000.0, n))), method)
             for n in LARGE_SIZES for method in METHODS]
    state = {"i": 0}

    def call():
        calls[state["i"] % len(calls)]()
        state["i"] += 1

    # tracemalloc's own records, taken among these blocks, keep glibc from
    # trimming its heap as it otherwise would (the resident size then moves
    # by up to 18 MB between calls): the calls run untraced, a few traced.
    assert_flat(call, **LARGE)


# The error paths: a change to the woofer, the method to call, the error.
# Each is a different early return inside the binding or the core; the later
# a parameter is read, the more references the failing call holds when it
# unwinds.
ERROR_PATHS = {
    "D zero (first division)": (dict(D=0), "closed_back", ZeroDivisionError),
    "Mpr zero (last division)": (dict(Mpr=0), "passive_radiator", ZeroDivisionError),
    "plain power overflows": (dict(D=1e200), "closed_back", OverflowError),
    "int too large": (dict(Mpr=10**400), "passive_radiator", OverflowError),
    "text parameter": (dict(Qp="10"), "bass_reflex", TypeError),
    "complex parameter": (dict(Le=0.5 + 0j), "closed_back", TypeError),
    "array parameter": (dict(Re=np.array([6.0, 8.0])), "closed_back", TypeError),
    "array drive voltage": (dict(Vd=np.array([2.0, 3.0])), "bass_reflex", ValueError),
    "float() raises": (dict(Mpr=RaisingFloat()), "passive_radiator", Boom),
    "index() raises": (dict(Qms=RaisingIndex()), "closed_back", Boom),
    "f a list": (dict(f=[10.0, 20.0]), "closed_back", TypeError),
    "f multiplies but is no number": (dict(f=type("Mul", (), {"__rmul__": lambda s, o: s})()),
                                      "bass_reflex", TypeError),
    "f complex": (dict(f=np.array([10.0 + 1j, 20.0])), "closed_back", TypeError),
    "f 0-d complex": (dict(f=np.array(10.0 + 1j)), "closed_back", TypeError),
    "f object dtype": (dict(f=np.array([10.0, 20.0], dtype=object)), "closed_back",
                       TypeError),
    "f attribute raises": (dict(f=np.arange(1.0, 5.0, dtype=np.float32).view(OddArray)),
                           "passive_radiator", Boom),
}


@CLASSES
@pytest.mark.parametrize("path", list(ERROR_PATHS))
def test_alignment_error_path(cls, path):
    changes, method, error = ERROR_PATHS[path]
    values = woofer(cls, **changes)
    inst = cls(**values)
    assert_flat(getattr(inst, method), error, watch=watched(cls, values, inst))


@CLASSES
@pytest.mark.parametrize("missing", ["f", "Mpr"])
def test_missing_attribute(cls, missing):
    values = woofer(cls)
    inst = cls(**values)
    delattr(inst, missing)
    assert_flat(inst.passive_radiator, AttributeError, watch=watched(cls, values, inst))


@CLASSES
def test_method_with_an_argument(cls):
    values = woofer(cls)
    inst = cls(**values)
    extra = object()
    assert_flat(lambda: inst.closed_back(extra), TypeError,
                watch=[extra, *watched(cls, values, inst)])


@CLASSES
@pytest.mark.parametrize("call", ["17 arguments", "19 arguments", "unknown keyword",
                                  "given twice", "missing keyword"])
def test_constructor_argument_errors(cls, call):
    values = woofer(cls)
    args = list(values.values())
    extra = object()
    calls = {
        "17 arguments": lambda: cls(*args[:-1]),
        "19 arguments": lambda: cls(*args, extra),
        "unknown keyword": lambda: cls(*args, Vmax=extra),
        "given twice": lambda: cls(*args[:-1], Mpr=extra, f=extra),
        "missing keyword": lambda: cls(**{n: v for n, v in values.items() if n != "r"}),
    }
    assert_flat(calls[call], TypeError, watch=[extra, *watched(cls, values)])


# ---------------------------------------------------------------------------
# duograph
# ---------------------------------------------------------------------------

from bokeh.plotting import figure as bokeh_figure  # noqa: E402

from app.calculations import duograph  # noqa: E402
from app.calculations.duograph import BokehPlotter, _split_label, line_figure  # noqa: E402

# What the module keeps from its imports and uses on every call.
DUOGRAPH_OBJECTS = [duograph.np, duograph.re, duograph.components, duograph.ColumnDataSource,
                    duograph.HoverTool, duograph.NumeralTickFormatter, duograph.Range1d,
                    duograph.palette, duograph.figure, BokehPlotter, float]


def curves(**changes):
    x1 = np.geomspace(10.0, 1000.0, 9)
    x2 = np.geomspace(20.0, 2000.0, 7)
    args = dict(x1=x1, y1=np.sin(x1), x2=x2, y2=np.cos(x2), title="Excursion",
                x_label="Frequency [Hz]", y_label="Excursion [mm]", x_type="log",
                Xmax1=3.5, Xmax2=1.0, legend_label_1="Driver A", plot_name="chart")
    args.update(changes)
    return args


def duograph_watch(args, *more):
    return [*args.values(), *more, *DUOGRAPH_OBJECTS]


@pytest.mark.parametrize("by", ["position", "keyword"])
def test_plotter_construction(by):
    args = curves()
    order = list(args)
    if by == "position":
        values = [args[n] for n in ("x1", "y1", "x2", "y2", "title", "x_label", "y_label")]
        rest = {n: args[n] for n in order[7:]}
        assert_flat(lambda: BokehPlotter(*values, **rest), watch=duograph_watch(args))
    else:
        assert_flat(lambda: BokehPlotter(**args), watch=duograph_watch(args))


def test_plotters_in_reference_cycles_are_collected():
    args = curves()

    def cycle():
        p = BokehPlotter(**args)
        p.plot_name = p

    assert_flat(cycle, watch=duograph_watch(args))


# (changes to the valid curves, the error): every validation rule, the
# conversions that fail, and the argument errors.
CONSTRUCTION_ERRORS = {
    "x1 scalar": (dict(x1=5.0), ValueError),
    "y2 one value": (dict(y2=[1.0]), ValueError),
    "x1 text": (dict(x1=["a", "b"]), ValueError),
    "x1/y1 sizes": (dict(y1=[1.0, 2.0]), ValueError),
    "x2/y2 sizes": (dict(y2=[1.0, 2.0, 3.0]), ValueError),
    "x1 not finite": (dict(x1=np.r_[10.0, np.nan, np.geomspace(20.0, 1000.0, 7)]), ValueError),
    "x2 not finite": (dict(x2=np.r_[np.geomspace(20.0, 2000.0, 6), np.inf]), ValueError),
    "no finite x": (dict(x1=[np.nan, np.nan], y1=[1.0, 2.0], x2=[np.nan, np.nan], y2=[1.0, 2.0]),
                    ValueError),
    "x_range three values": (dict(x_range=[1, 2, 3]), ValueError),
    "x_range infinite": (dict(x_range=[20.0, np.inf]), ValueError),
    "x_range reversed": (dict(x_range=(2000.0, 20.0)), ValueError),
    "x_range text": (dict(x_range=["a", "b"]), ValueError),
    "width zero": (dict(width=0), ValueError),
    "width text": (dict(width="wide"), ValueError),
    "height int() raises": (dict(height=RaisingIndex()), Boom),
    "x_type unknown": (dict(x_type="polar"), ValueError),
    "log range from zero": (dict(x_range=(0.0, 100.0)), ValueError),
    "log x not positive": (dict(x_range=(10.0, 100.0), x2=-np.geomspace(20.0, 2000.0, 7)),
                           ValueError),
    "Xmax1 infinite": (dict(Xmax1=np.inf), ValueError),
    "Xmax2 text": (dict(Xmax2="x"), ValueError),
    "title str() raises": (dict(title=RaisingStr()), Boom),
    "legend str() raises": (dict(legend_label_2=RaisingStr()), Boom),
    "plot_name str() raises": (dict(plot_name=RaisingStr()), Boom),
    "unknown keyword": (dict(colour="red"), TypeError),
}


@pytest.mark.parametrize("case", list(CONSTRUCTION_ERRORS))
def test_plotter_construction_error_path(case):
    changes, error = CONSTRUCTION_ERRORS[case]
    args = curves(**changes)
    assert_flat(lambda: BokehPlotter(**args), error, watch=duograph_watch(args))


@pytest.mark.parametrize("call", ["6 arguments", "20 arguments", "given twice"])
def test_plotter_argument_errors(call):
    args = curves()
    values = list(args.values())[:7]
    extra = object()
    calls = {
        "6 arguments": lambda: BokehPlotter(*values[:6]),
        "20 arguments": lambda: BokehPlotter(*values, *([None] * 12), extra),
        "given twice": lambda: BokehPlotter(*values, title=extra),
    }
    assert_flat(calls[call], TypeError, watch=duograph_watch(args, extra))


@pytest.fixture(scope="module")
def plotter():
    return BokehPlotter(**curves())


def plotter_watch(p):
    return [p, p.x1, p.y1, p.x2, p.y2, p.x_range, p.title, p.x_label, *DUOGRAPH_OBJECTS]


# Steps that build no Bokeh model: (call on the plotter, the error or None).
STEPS = {
    "_to_vector": (lambda p: BokehPlotter._to_vector([1.0, 2.0, 3.0], "v"), None),
    "_to_vector 2-D": (lambda p: BokehPlotter._to_vector([[1.0, 2.0]], "v"), ValueError),
    "_to_vector one value": (lambda p: p._to_vector([1.0], "v"), ValueError),
    "_to_vector no name": (lambda p: BokehPlotter._to_vector([1.0, 2.0]), TypeError),
    "_resolve_x_range None": (lambda p: p._resolve_x_range(None), None),
    "_resolve_x_range pair": (lambda p: p._resolve_x_range((20.0, 200.0)), None),
    "_resolve_x_range reversed": (lambda p: p._resolve_x_range((200.0, 20.0)), ValueError),
    "_resolve_x_range text": (lambda p: p._resolve_x_range("ab"), ValueError),
    "_validate_inputs": (lambda p: p._validate_inputs(), None),
    "_interpolate_y2_for_hover": (lambda p: p._interpolate_y2_for_hover(), None),
    "_finish_figure not a figure": (lambda p: BokehPlotter._finish_figure(object()),
                                    AttributeError),
    "_make_hover_tool no renderer": (lambda p: p._make_hover_tool(), TypeError),
    "build_figure two arguments": (lambda p: p.build_figure(True, True), TypeError),
    "plotter an argument": (lambda p: p.plotter(1), TypeError),
    "_split_label": (lambda p: _split_label("Frequency [Hz]"), None),
    "_split_label no unit": (lambda p: _split_label(" Frequency "), None),
    "_split_label false": (lambda p: _split_label(0), None),
    "_split_label str() raises": (lambda p: _split_label(RaisingStr()), Boom),
    "_split_label bool() raises": (lambda p: _split_label(RaisingBool()), Boom),
    "line_figure 5 missing": (lambda p: line_figure("t", "x", "y", 700), TypeError),
}


@pytest.mark.parametrize("step", list(STEPS))
def test_plotter_step(plotter, step):
    call, error = STEPS[step]
    assert_flat(lambda: call(plotter), error, watch=plotter_watch(plotter))


@pytest.mark.parametrize("name, value, step", [
    ("width", 0, "_validate_inputs"),
    ("x2", np.arange(3.0), "_interpolate_y2_for_hover"),
    ("x1", [[1.0, 2.0]], "_interpolate_y2_for_hover"),
])
def test_plotter_step_after_an_attribute_changed(name, value, step):
    p = BokehPlotter(**curves())
    setattr(p, name, value)
    assert_flat(getattr(p, step), ValueError, watch=[value, *plotter_watch(p)])


# The steps that build Bokeh models, with fewer calls (see the top).
BOKEH_STEPS = {
    "plotter": (lambda p: p.plotter(), None),
    "plotter_x": (lambda p: p.plotter_x(), None),
    "build_figure": (lambda p: p.build_figure(include_xmax=True), None),
    "_make_figure": (lambda p: p._make_figure(), None),
    "_make_sources": (lambda p: p._make_sources(), None),
    "_make_hover_tool": (lambda p: p._make_hover_tool(RENDERER), None),
    "_add_speaker_lines": (lambda p: p._add_speaker_lines(bokeh_figure()), None),
    "_add_xmax_lines": (lambda p: p._add_xmax_lines(bokeh_figure()), None),
    "line_figure": (lambda p: line_figure("t", "f [Hz]", "y", 640, 480, "log"), None),
    "line_figure bad width": (lambda p: line_figure("t", "x", "y", "wide", 480), ValueError),
    "build_figure bool() raises": (lambda p: p.build_figure(RaisingBool()), Boom),
    "_add_speaker_lines not a figure": (lambda p: p._add_speaker_lines(object()),
                                        AttributeError),
}
RENDERER = bokeh_figure().line([1.0, 2.0], [1.0, 2.0])


@pytest.fixture(scope="module")
def bokeh_settled(plotter):
    # Both charts: plotter() draws the Xmax lines as well, whose models
    # settle Bokeh's caches of their own.
    for _ in range(CHART_SETTLE // 2):
        plotter.plotter()
        plotter.plotter_x()


@pytest.mark.parametrize("step", list(BOKEH_STEPS))
def test_plotter_bokeh_step(plotter, step, bokeh_settled):
    call, error = BOKEH_STEPS[step]
    sizes = SERIALISED if step in ("plotter", "plotter_x") else CHART
    assert_flat_chart(lambda: call(plotter), error, watch=plotter_watch(plotter), sizes=sizes)


def test_chart_with_a_sizing_mode_bokeh_refuses(bokeh_settled):
    p = BokehPlotter(**curves(sizing_mode="sideways"))
    assert_flat_chart(p.plotter, ValueError, watch=plotter_watch(p))
