"""Threads: the host serves requests on several threads at once.

Eight threads call the three alignments and the chart, each on instances of
its own and all on one shared instance, many times over, with the
interpreter switching threads as often as it can.  Every result must be
identical to the one the same call gives in a single thread, and every
failing call must raise its own error in its own thread.  The loudspeaker
passes release the GIL, so several of them run at once, a long one among
them.
"""

from __future__ import annotations

import re
import sys
import threading
from contextlib import contextmanager

import numpy as np
import pytest

from app.calculations.duograph import BokehPlotter
from app.calculations.loudspeaker import LSsimBL, LSsimQes
from test_fuzz_inputs import quiet

THREADS = 8
METHODS = ("closed_back", "bass_reflex", "passive_radiator")


@contextmanager
def switching_often():
    """Let the interpreter hand the GIL to another thread every few
    microseconds instead of every 5 ms."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(before)


def run_threads(work):
    """work(index) in THREADS threads that start together; the errors of
    every thread are raised here."""
    barrier = threading.Barrier(THREADS)
    errors = []

    def main(index):
        try:
            barrier.wait()
            work(index)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append((index, exc))

    threads = [threading.Thread(target=main, args=(i,)) for i in range(THREADS)]
    with switching_often(), quiet():
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if errors:
        index, exc = errors[0]
        raise AssertionError(f"{len(errors)} thread(s) failed; thread {index}: {exc!r}") from exc


def same(result, expected):
    """Element for element the same values, NaN where NaN, same types."""
    if isinstance(expected, tuple):
        return (type(result) is tuple and len(result) == len(expected)
                and all(same(r, e) for r, e in zip(result, expected)))
    if isinstance(expected, np.ndarray):
        return (type(result) is np.ndarray and result.dtype == expected.dtype
                and np.array_equal(result, expected, equal_nan=True))
    return type(result) is type(expected) and (
        result == expected or (result != result and expected != expected))


# ---------------------------------------------------------------------------
# loudspeaker
# ---------------------------------------------------------------------------

# Long enough that the pass runs for milliseconds without the GIL while the
# other threads call in.
LONG = 1 << 18


def parameter_set(i):
    """The i-th thread's own driver: BL or Qes given, box and frequency
    axis of its own (one thread has a long frequency axis, one a scalar
    frequency)."""
    cls = LSsimBL if i % 2 == 0 else LSsimQes
    if i == 3:
        f = np.geomspace(5.0, 20000.0, LONG)
    elif i == 5:
        f = 63.0
    else:
        f = np.geomspace(10.0, 2000.0, 50 + 37 * i)
    values = dict(Xmax=4.0 + i, Vrail=30.0 + 5 * i, Vd=2.83, D=120.0 + 10 * i, Mmd=20.0 + 3 * i,
                  Cms=800.0 + 50 * i, Qms=3.0 + 0.5 * i, Vab=20.0 + 7 * i, Re=6.0, Le=0.3 + 0.1 * i,
                  r=1.0, f=f, fb=25.0 + 2 * i, Dp=150.0 + 10 * i, Qp=7.0 + i, fp=18.0 + i,
                  Mpr=60.0 + 10 * i)
    values["BL" if cls is LSsimBL else "Qes"] = 5.0 + i if cls is LSsimBL else 0.4 + 0.1 * i
    return cls(**values)


def test_alignments_on_own_and_shared_instances_match_serial_calls():
    own = [parameter_set(i) for i in range(THREADS)]
    shared = parameter_set(2)
    failing = LSsimBL(**{**{n: getattr(shared, n) for n in (
        "Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "BL", "Re", "Le", "r", "f", "fb",
        "Dp", "Qp", "fp", "Mpr")}, "Mmd": 0})
    with quiet():
        expected_own = [{m: getattr(inst, m)() for m in METHODS} for inst in own]
        expected_shared = {m: getattr(shared, m)() for m in METHODS}

    def work(i):
        rounds = 2 if i == 3 else 40      # the long axis takes longer per call
        for r in range(rounds):
            for k, m in enumerate(METHODS):
                method = METHODS[(k + i + r) % 3]     # threads interleave differently
                assert same(getattr(own[i], method)(), expected_own[i][method]), (i, method)
                assert same(getattr(shared, method)(), expected_shared[method]), (i, method)
                with pytest.raises(ZeroDivisionError):
                    getattr(failing, method)()

    run_threads(work)


def test_attribute_swapped_by_another_thread_gives_one_of_the_two_results():
    """One thread keeps replacing Vab and f of a shared instance while seven
    compute: each result is that of the old or of the new values of each
    attribute, never garbage."""
    inst = parameter_set(0)
    f_a, f_b = inst.f, np.geomspace(20.0, 5000.0, inst.f.size)
    vab_a, vab_b = inst.Vab, inst.Vab * 3
    expected = []
    with quiet():
        for f in (f_a, f_b):
            for vab in (vab_a, vab_b):
                inst.f, inst.Vab = f, vab
                expected.append({m: getattr(inst, m)() for m in METHODS})
    stop = threading.Event()

    def work(i):
        if i == 0:
            n = 0
            while not stop.is_set():
                inst.f = f_b if n % 2 else f_a
                inst.Vab = vab_b if n % 3 else vab_a
                n += 1
            return
        try:
            for r in range(60):
                method = METHODS[(r + i) % 3]
                result = getattr(inst, method)()
                assert any(same(result, e[method]) for e in expected), (i, method)
        finally:
            if i == 1:
                stop.set()

    run_threads(work)


# ---------------------------------------------------------------------------
# duograph
# ---------------------------------------------------------------------------

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
MODEL_ID = r"\bp\d+\b"


def canonical(pair):
    """The (script, div) pair with Bokeh's model ids and element ids (a
    process-wide counter and random UUIDs) renamed by first appearance, so
    two embeddings of the same chart compare equal."""
    names = {}

    def rename(match):
        return names.setdefault(match.group(0), f"<id{len(names)}>")

    text = "\x00".join(pair)
    return re.sub(f"{UUID}|{MODEL_ID}", rename, text)


def chart(i):
    x1 = np.geomspace(10.0, 1000.0, 40 + i)
    x2 = np.geomspace(15.0, 3000.0, 31 + 2 * i)
    return BokehPlotter(x1, np.sin(x1 / 50.0) + i, x2, np.cos(x2 / 70.0) - i,
                        f"Chart {i}", "Frequency [Hz]", "Excursion [mm]", x_type="log",
                        Xmax1=1.0 + i, Xmax2=None if i % 2 else -1.0 - i,
                        legend_label_1=f"Driver {i}", plot_name=f"chart-{i}")


def test_charts_on_own_and_shared_instances_match_serial_calls():
    own = [chart(i) for i in range(THREADS)]
    shared = chart(THREADS)
    expected_own = [(canonical(p.plotter()), canonical(p.plotter_x())) for p in own]
    expected_shared = (canonical(shared.plotter()), canonical(shared.plotter_x()))
    hover_own = [p._interpolate_y2_for_hover() for p in own]

    def work(i):
        for r in range(4):
            pair = (own[i].plotter, own[i].plotter_x)[r % 2]()
            assert canonical(pair) == expected_own[i][r % 2], (i, r)
            pair = (shared.plotter, shared.plotter_x)[(r + i) % 2]()
            assert canonical(pair) == expected_shared[(r + i) % 2], (i, r)
            assert same(own[i]._interpolate_y2_for_hover(), hover_own[i])
            with pytest.raises(ValueError, match="x1 and y1 must contain the same number"):
                BokehPlotter([1.0, 2.0, 3.0], [1.0, 2.0], [1.0, 2.0], [1.0, 2.0], "t", "x", "y")

    run_threads(work)


def test_alignments_and_charts_side_by_side():
    """Half the threads simulate and half draw, as a host serving two kinds
    of request at once."""
    inst = parameter_set(4)
    plot = chart(1)
    with quiet():
        expected = {m: getattr(inst, m)() for m in METHODS}
    expected_chart = canonical(plot.plotter_x())

    def work(i):
        for r in range(6):
            if i % 2:
                assert canonical(plot.plotter_x()) == expected_chart, (i, r)
            else:
                for m in METHODS:
                    assert same(getattr(inst, m)(), expected[m]), (i, m)

    run_threads(work)
