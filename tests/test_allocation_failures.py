"""Allocation failures inside the modules' C++ code.

A host under an address-space limit (uWSGI's --limit-as, a container's
memory cap) sees operator new fail.  Every entry point must then raise
MemoryError and leave the process as it was: no abort, no crash, no damaged
state for the next call.

The child processes preload tests/failing_new.cpp, built here, whose k-th
operator new called from the modules throws std::bad_alloc.  For each k in
turn the child arms it, makes the call, and checks that the call either
raised MemoryError or returned the right result, and that the same call
right after, unarmed, is right again.  It stops at the first k the call gets
through without reaching (it then allocated fewer than k times), and reports
how many calls failed: a run in which none did would have proved nothing.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = [
    pytest.mark.skipif(sys.platform != "linux", reason="LD_PRELOAD and dladdr: Linux"),
    # AddressSanitizer has its own operator new, which must come first.
    pytest.mark.skipif(bool(os.environ.get("APP_SANITIZED")), reason="sanitizer build"),
]

SOURCE = Path(__file__).with_name("failing_new.cpp")


@pytest.fixture(scope="module")
def failing_new(tmp_path_factory):
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    library = tmp_path_factory.mktemp("failing_new") / "libfailing_new.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(SOURCE), "-ldl"],
                   check=True)
    return library


CHILD = textwrap.dedent("""
    import ctypes, json, sys
    import numpy as np

    lib = ctypes.CDLL(None)
    lib.failing_new_arm.argtypes = [ctypes.c_char_p, ctypes.c_long]
    lib.failing_new_disarm.restype = ctypes.c_long
    SCOPE = b"/app/calculations/"       # the two extension modules

    def same(a, b):
        if isinstance(a, tuple):
            return isinstance(b, tuple) and len(a) == len(b) and all(map(same, a, b))
        if isinstance(a, np.ndarray):
            return isinstance(b, np.ndarray) and np.array_equal(a, b, equal_nan=True)
        if isinstance(a, str):
            return a == b
        return a == b or (a != a and b != b)

    def attempts(call, compare=True):
        expected = call()
        failed = 0
        for k in range(1, 10_000):
            lib.failing_new_arm(SCOPE, k)
            try:
                got = call()
            except MemoryError:
                failed += 1
                lib.failing_new_disarm()
            else:
                counted = lib.failing_new_disarm()
                assert not compare or same(got, expected), k
                if counted < k:
                    break
            assert not compare or same(call(), expected), k
        return failed

    report = {}
    CASE
    print(json.dumps(report))
""")

LOUDSPEAKER_CASE = """
from app.calculations.loudspeaker import LSsimBL, LSsimQes
driver = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
              Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=200.0, Qp=10.0, fp=20.0, Mpr=100.0)
for n in (64, 100_000):
    f = np.geomspace(5.0, 20000.0, n)
    for cls, ninth in ((LSsimBL, dict(BL=8.0)), (LSsimQes, dict(Qes=0.5))):
        inst = cls(**driver, **ninth, f=f)
        for method in ("closed_back", "bass_reflex", "passive_radiator"):
            report[f"{cls.__name__}.{method} N={n}"] = attempts(getattr(inst, method))
    # f strided and of another dtype take other paths in.
    inst = LSsimBL(**driver, BL=8.0, f=f[::3].astype(np.float32))
    report[f"strided float32 N={n}"] = attempts(inst.bass_reflex)
"""

DUOGRAPH_CASE = """
from app.calculations.duograph import BokehPlotter
x1 = np.geomspace(10.0, 20000.0, 500)
x2 = np.concatenate([np.geomspace(20.0, 10000.0, 400), [50.0, 50.0]])   # unsorted, repeated
y2 = np.sin(x2)
p = BokehPlotter(x1, np.cos(x1), x2, y2, "T", "Frequency [Hz]", "Level [dB]", x_type="log")
report["_interpolate_y2_for_hover"] = attempts(p._interpolate_y2_for_hover)
# A whole chart: the Bokeh models differ in their ids from call to call, so
# only that it completes is compared.
report["plotter()"] = attempts(p.plotter, compare=False)
"""


def run_child(library, case):
    env = dict(os.environ, LD_PRELOAD=str(library), PYTHONFAULTHANDLER="1")
    script = CHILD.replace("CASE", textwrap.dedent(case).strip())
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case, must_fail", [
    (LOUDSPEAKER_CASE, ["LSsimBL.closed_back N=64", "LSsimQes.passive_radiator N=100000",
                        "strided float32 N=100000"]),
    (DUOGRAPH_CASE, ["_interpolate_y2_for_hover", "plotter()"]),
], ids=["loudspeaker", "duograph"])
def test_every_failed_allocation_is_a_memory_error(failing_new, case, must_fail):
    report = run_child(failing_new, case)
    for name in must_fail:
        assert report[name] > 0, report
