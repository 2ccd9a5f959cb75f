"""A host may exit while calls are in flight.

A host with daemon threads (a threaded web server with daemon_threads, a
thread pool) that exits while a thread is inside one of the modules' calls
must end like any Python program: exit status 0, nothing on stderr.
CPython 3.11 to 3.13 end a daemon thread that takes the GIL back during
finalisation with pthread_exit, a forced unwind through the modules' C++
frames; CPython 3.14 parks such a thread.  Each child process here
starts two daemon threads that loop one call and returns from its main
thread a random 0.15 to 0.6 s later, while a call is nearly certainly in
progress.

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
