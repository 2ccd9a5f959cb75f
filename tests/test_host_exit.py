"""A host may exit while calls are in flight.

A host with daemon threads (a threaded web server with daemon_threads, a
thread pool) that exits while a thread is inside one of the modules' calls
must end like any Python program: exit status 0, nothing on stderr.
CPython 3.11 to 3.13 end a daemon thread that takes the GIL back during
finalisation with pthread_exit, a forced unwind through the modules' C++
frames; CPython 3.14 parks such a thread.  Each child process here
starts two daemon threads that loop one call and returns from its main
thread a random 0.15 to 0.6 s later, while a call is nearly certainly in
progress.  The children at the end of the file end the thread at one
chosen call every run instead (a collection armed on an allocation there).

Also here: a 0-d float64 f is read from the one buffer view requested.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from app.calculations.loudspeaker import LSsimBL

pytestmark = pytest.mark.host_exit

# Before the modules parked such threads, the children died of SIGABRT
# ("FATAL: exception not rethrown") or SIGSEGV: of those looping the
# loudspeaker pass, plotter() or plotter_x(), nearly every one (every one of
# 8 in most runs), so that 8 clean exits could come by luck with a chance
# near 0.1 ** 8; of those constructing plotters, which spend more of their
# time in the loop's own Python code, about two in three (44 of 64), so they
# run 12 children: a chance near 0.35 ** 12, below 1e-5.
CHILDREN = 8
CONSTRUCTING = 12

DRIVER = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
              Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=200.0, Qp=10.0, fp=20.0, Mpr=100.0)

PRELUDE = """
import random, threading, time
import numpy as np
"""

LOUDSPEAKER = PRELUDE + f"""
from app.calculations.loudspeaker import LSsimBL, LSsimQes
DRIVER = {DRIVER!r}
F = np.geomspace(10.0, 2e4, 200_000)
"""

DUOGRAPH = PRELUDE + """
from app.calculations.duograph import BokehPlotter
x1 = np.geomspace(10.0, 2e4, 400)
x2 = np.geomspace(12.0, 1.8e4, 300)
def plotter():
    return BokehPlotter(x1, np.sin(x1 / 50.0), x2, np.cos(x2 / 70.0), "Excursion",
                        "Frequency [Hz]", "Excursion [mm]", x_type="log", Xmax1=1.0, Xmax2=-1.0)
PLOTTER = plotter()
"""

# A plotter dropped with a finaliser in its __dict__: the finaliser's Python
# code runs inside the plotter's deallocator, which must park the thread
# there rather than let the unwind reach a frame that may not unwind.
FINALISED = DUOGRAPH + """
class Tag:
    def __del__(self):
        for _ in range(5000):
            pass
def tagged():
    p = BokehPlotter(x1, x1, x2, x2, "t", "x", "y")
    p.tag = Tag()
"""

LOOP = """
def loop():
    while True:
        CALL()

for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(random.uniform(0.15, 0.6))
"""

# The setup, the call the threads loop, and the number of children.
CASES = {
    "LSsimBL.bass_reflex": (LOUDSPEAKER, "LSsimBL(**DRIVER, BL=8.0, f=F).bass_reflex", CHILDREN),
    "LSsimQes.closed_back": (LOUDSPEAKER, "LSsimQes(**DRIVER, Qes=0.4, f=F).closed_back", CHILDREN),
    "BokehPlotter()": (DUOGRAPH, "plotter", CONSTRUCTING),
    "plotter()": (DUOGRAPH, "PLOTTER.plotter", CHILDREN),
    "plotter_x()": (DUOGRAPH, "PLOTTER.plotter_x", CHILDREN),
    "BokehPlotter with a finaliser dropped": (FINALISED, "tagged", CHILDREN),
}


@pytest.mark.parametrize("case", CASES)
def test_host_exits_cleanly_with_calls_in_flight(case, tmp_path):
    setup, call, count = CASES[case]
    script = tmp_path / "host.py"
    script.write_text(textwrap.dedent(setup) + f"\nCALL = {call}\n" + LOOP)
    # Started together, they share the cores for a second or two.
    children = [subprocess.Popen([sys.executable, str(script)], cwd=tmp_path,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(count)]
    outcomes = []
    try:
        for child in children:
            _, err = child.communicate(timeout=120)  # a hung exit fails here
            outcomes.append((child.returncode, err.decode(errors="replace")))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    failed = [(status, err) for status, err in outcomes if status != 0 or err]
    assert not failed, f"{len(failed)} of {count} children failed; first: {failed[0]}"


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ in Python needs CPython 3.12")
def test_zero_dimensional_f_is_read_from_the_view_it_requested():
    class Lying(np.ndarray):
        # The buffer says 1000 Hz while the array itself holds 100 Hz.
        def __buffer__(self, flags):
            return memoryview(np.array(1000.0))

    lying = np.array(100.0).view(Lying)
    assert float(lying) == 100.0
    got = LSsimBL(**DRIVER, BL=8.0, f=lying).bass_reflex()
    expected = LSsimBL(**DRIVER, BL=8.0, f=np.array(1000.0)).bass_reflex()
    hundred = LSsimBL(**DRIVER, BL=8.0, f=np.array(100.0)).bass_reflex()
    assert got[0] != hundred[0]
    assert repr(got) == repr(expected)  # every figure, NaN where NaN


# ---------------------------------------------------------------------------
# A collection armed on one allocation inside a call
# ---------------------------------------------------------------------------
#
# On CPython 3.11 allocating a tracked object (a tuple, a list, an exception
# instance) may start a collection there and then, and a finaliser run by it
# may let the main thread exit and then take the GIL back, where the
# interpreter ends the thread: a forced unwind that starts inside whatever C
# API call made the allocation.  Each child below arms that collection on
# one chosen allocation, so the thread is ended at one known call, every
# run.  The call is made inside an `except` block: there, CPython 3.11 makes
# the instance of a new exception at once (to chain it), which is the
# tracked allocation inside PyErr_SetString and PyErr_Format.
#
# Later CPythons run the collection at the next check of the eval loop
# instead, and 3.14 parks the ended thread itself; there the children whose
# call runs Python code after the arming (__rmul__, Bokeh's) check that a
# host whose finaliser lets it exit mid-call still ends cleanly.

ARMED = """
import gc, os, sys, threading, time
import numpy as np

gc.disable()  # no collection until arm() asks for one
exiting = threading.Event()
released = threading.Event()  # set by a finaliser run on the ended thread

class Grace:
    # Dropped with the module `grace` while the interpreter finalises, after
    # the thread was ended: the process waits a moment for the ended thread
    # to release an object on its way out, which it would otherwise often
    # outrun.  A parked thread releases nothing, and the wait times out.
    # (Not a global of __main__: the ended thread's frames keep __main__'s
    # globals alive.)
    def __del__(self, released=released):
        released.wait(0.25)

sys.modules["grace"] = type(sys)("grace")
sys.modules["grace"].GRACE = Grace()

class Ender:
    # Cyclic garbage: only a collection finalises it.  Its finaliser lets
    # the main thread exit, then keeps taking the GIL back (AT_EXIT), which
    # is where the interpreter ends this thread once it is finalising.
    def __init__(self):
        self.cycle = self
    def __del__(self):
        if threading.current_thread() is threading.main_thread():
            return  # collected by the exiting interpreter: the arming missed
        exiting.set()
        while True:
            AT_EXIT()

KEEP = []

def arm(after=1):
    # The after-th tracked allocation from here on starts a collection that
    # finalises an Ender.  The free lists of lists and of pairs are emptied
    # first, so that making one of them is an allocation the collector
    # counts; one-element tuples are left on theirs.
    ones = [tuple([i]) for i in range(8)]
    del ones
    KEEP.append([[] for _ in range(100)])
    KEEP.append([(i, i) for i in range(2100)])
    Ender()
    gc.set_threshold(gc.get_count()[0] + after - 1)
    gc.enable()

def in_except_block(call):
    try:
        raise LookupError("the call below is made while this one is handled")
    except LookupError:
        try:
            call()
        except Exception:
            pass
    os.write(2, b"the call returned: the collection did not end the thread inside it\\n")
    exiting.set()
"""

ARMED_MAIN = """
threading.Thread(target=in_except_block, args=(CALL,), daemon=True).start()
if not exiting.wait(60):
    sys.exit("no collection ran the finaliser")
# The main thread returns: the interpreter exits with the thread in the call.
"""

# An f whose __rmul__ succeeds, so that f's TypeError is raised after the
# product.  The collection starts inside PyErr_Format; a thread ended there
# must not release the product on its way out: its finaliser would run
# without the GIL while the main thread finalises.  Such a release crashes
# the process only now and then (Python code run without the GIL often gets
# through), so the finaliser also says so on stderr.
RMUL_F = ARMED + f"""
from app.calculations.loudspeaker import LSsimBL
DRIVER = {DRIVER!r}
AT_EXIT = lambda: time.sleep(0.001)

class Product:
    def __del__(self, write=os.write, released=released):
        write(2, b"the product was released on the ended thread\\n")
        released.set()

class Frequency:
    def __rmul__(self, other):
        product = Product()
        arm()
        return product

CALL = LSsimBL(**DRIVER, BL=8.0, f=Frequency()).bass_reflex
"""

# Label properties: the hover tool's read of legend_label_2 arms the
# collection on the allocations of the tooltip list that Py_BuildValue
# builds.  Between the read and that list the three row templates make and
# drop up to two tracked objects at a time, and the list and its three
# pairs are four more: the fourth allocation from the read is the list's
# second pair (the third to the fifth all reproduce).  The label the hover
# tool holds must not be released by a thread ended there.
LABEL_PROPERTIES = ARMED + """
from app.calculations.duograph import BokehPlotter
AT_EXIT = lambda: time.sleep(0.001)

class Label(str):
    def __del__(self, write=os.write, released=released):
        write(2, b"a label was released on the ended thread\\n")
        released.set()

class Labelled(BokehPlotter):
    reads = 0
    @property
    def legend_label_2(self):
        label = Label("Vented")
        Labelled.reads += 1
        if Labelled.reads == 2:  # the hover tool's read; the lines' came first
            arm(after=4)
        return label
    @legend_label_2.setter
    def legend_label_2(self, value):
        pass

x = np.geomspace(10.0, 2e4, 50)
CALL = Labelled(x, np.sin(x), x, np.cos(x), "Excursion", "Frequency [Hz]",
                "Excursion [mm]", x_type="log").plotter
"""

# Re = 0 given as a plain number: the core throws ZeroDivision, and raising
# the Python error inside the C++ handler starts the collection, whose
# finaliser calls the module again; the thread is ended in that call, while
# the ZeroDivision is still being handled.
ZERO_RE = ARMED + f"""
from app.calculations.loudspeaker import LSsimBL
DRIVER = {DRIVER!r}
AGAIN = LSsimBL(**DRIVER, BL=8.0, f=np.geomspace(10.0, 2e4, 100))
AT_EXIT = AGAIN.closed_back

class Zero:
    def __float__(self):
        arm()
        return 0.0

CALL = LSsimBL(**{{**DRIVER, "Re": Zero()}}, BL=8.0, f=np.geomspace(10.0, 2e4, 100)).closed_back
"""

# On CPython 3.12 and later the collection waits for Python code to run,
# and none runs in this call after the arming: it would start after the
# call returned, which is no reproduction.
COLLECTS_AT_ALLOCATION = pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="only CPython 3.11 collects at the allocation itself")

ARMED_CASES = {
    "f's TypeError after __rmul__ (PyErr_Format)": RMUL_F,
    "plotter() with label properties (Py_BuildValue)": LABEL_PROPERTIES,
    "Re = 0: the module called again from the C++ handler": pytest.param(
        ZERO_RE, marks=COLLECTS_AT_ALLOCATION),
}


@pytest.mark.parametrize("child", ARMED_CASES.values(), ids=ARMED_CASES.keys())
def test_thread_ended_at_an_armed_allocation_exits_cleanly(child, tmp_path):
    script = tmp_path / "host.py"
    script.write_text(child + ARMED_MAIN)
    child = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                           timeout=120)
    err = child.stderr.decode(errors="replace")
    assert (child.returncode, err) == (0, ""), f"status {child.returncode}: {err[-2000:]}"
