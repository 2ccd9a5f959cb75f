"""The pass over the frequencies runs without the GIL, so a host's other
threads go on while one request computes a long sweep."""

import bisect
import sys
import threading
import time

import numpy as np

from app.calculations.loudspeaker import LSsimBL

DRIVER = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
              BL=8.0, Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=200.0, Qp=10.0, fp=20.0, Mpr=100.0)


def test_other_python_threads_run_during_the_pass():
    # Four million frequencies take tens of milliseconds.  A Python thread
    # notes the time over and over; it can note the time while the call is in
    # progress only if the module has let go of the GIL.  Were the GIL held,
    # it could do so only in the moment between the call's return and the
    # next reading of the clock, one switch interval (set to 0.1 ms here) at
    # the most: a few thousand notes, against hundreds of thousands.
    inst = LSsimBL(**DRIVER, f=np.logspace(0, 4.3, 4_000_000))
    stamps = []
    running = threading.Event()
    stop = threading.Event()

    def note_the_time():
        running.set()
        while not stop.is_set():
            stamps.append(time.perf_counter())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    t = threading.Thread(target=note_the_time)
    t.start()
    running.wait()
    try:
        windows = []
        for method in ("closed_back", "bass_reflex", "passive_radiator"):
            start = time.perf_counter()
            getattr(inst, method)()
            windows.append((start, time.perf_counter()))
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(interval)
    inside = [bisect.bisect_left(stamps, end) - bisect.bisect_right(stamps, start)
              for start, end in windows]
    assert min(inside) > 20_000, inside
