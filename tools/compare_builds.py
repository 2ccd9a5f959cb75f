"""Compares builds of the loudspeaker module bit for bit.

    python tools/compare_builds.py NAME=PATH/loudspeaker.abi3.so ...

Each build is loaded in a process of its own and runs the same cases: both
parameter sets, all three alignments, a few drivers, on frequency arrays
whose lengths leave a remainder after every vector width and block, with
zeros, subnormal, huge, infinite and NaN frequencies among them (so the
exact fallback after the vectorised pass runs too).  Every output must have
the same bits in every build, NaN payloads and signs of zeros included.
Exits with 1 at the first difference, naming the build, case and element.
"""

import importlib.util
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

EDGES = [0.0, -0.0, -50.0, 5e-324, 1e-310, 1e300, 1e308, -1e308, np.inf, -np.inf, np.nan]
DRIVERS = [
    dict(Xmax=5, Vrail=20, Vd=2.83, D=170, Mmd=30, Cms=1000, Qms=4, Vab=30, Re=6, Le=0.5, r=1,
         fb=30, Dp=200, Qp=10, fp=20, Mpr=100),
    dict(Xmax=12, Vrail=90, Vd=20, D=380, Mmd=150, Cms=180, Qms=7, Vab=120, Re=3.2, Le=1.8,
         r=2.5, fb=22, Dp=300, Qp=25, fp=18, Mpr=400),
    dict(Xmax=2.5, Vrail=5, Vd=0.7, D=60, Mmd=3, Cms=2500, Qms=2, Vab=1.5, Re=7.5, Le=0.05,
         r=0.5, fb=80, Dp=45, Qp=3, fp=70, Mpr=12),
]


def frequencies():
    yield "geomspace 1003", np.geomspace(1.0, 20000.0, 1003)
    yield "edges in 517", np.concatenate([np.geomspace(5.0, 30000.0, 506), EDGES])
    yield "7 scattered", np.array([20.0, 1e-3, 33.3, 1e5, 2.5e4, 440.0, 19.0])


def cases():
    for d, driver in enumerate(DRIVERS):
        for label, f in frequencies():
            for cls, extra in (("LSsimBL", dict(BL=8.0 + 3 * d)), ("LSsimQes", dict(Qes=0.35 + 0.2 * d))):
                for method in ("closed_back", "bass_reflex", "passive_radiator"):
                    yield f"driver {d}, {label}, {cls}.{method}", cls, dict(driver, f=f, **extra), method


def bits(x):
    a = np.ascontiguousarray(np.asarray(x))
    return a.view(np.uint8).copy() if a.dtype != object else np.frombuffer(repr(a).encode(), np.uint8)


def run(path, out):
    found = importlib.util.spec_from_file_location("loudspeaker", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    results = {}
    with np.errstate(all="ignore"):
        for name, cls, params, method in cases():
            try:
                outcome = getattr(getattr(module, cls)(**params), method)()
            except Exception as exc:  # the same error in every build is a result too
                results[f"{name} raises"] = np.frombuffer(type(exc).__name__.encode(), np.uint8)
                continue
            for i, item in enumerate(outcome):
                results[f"{name} item {i}"] = bits(item)
    np.savez(out, **results)


def compare(builds):
    with tempfile.TemporaryDirectory() as tmp:
        outputs = {}
        for name, path in builds:
            out = Path(tmp) / f"{len(outputs)}.npz"
            subprocess.run([sys.executable, __file__, "--run", path, str(out)], check=True)
            outputs[name] = np.load(out)
        (first, expected), *rest = outputs.items()
        print(f"compare_builds: {len(expected.files)} outputs of {first} against {len(rest)} other builds")
        failed = False
        for name, got in rest:
            if sorted(got.files) != sorted(expected.files):
                print(f"  {name}: other outputs than {first}: "
                      f"{sorted(set(got.files) ^ set(expected.files))[:5]}")
                failed = True
                continue
            differing = [k for k in expected.files if not np.array_equal(got[k], expected[k])]
            if differing:
                key = differing[0]
                a, b = got[key], expected[key]
                at = int(np.flatnonzero(a != b)[0]) // 8 if a.size == b.size else "length"
                print(f"  {name}: {len(differing)} outputs differ from {first}, first: {key}, "
                      f"at the 8-byte word {at}")
                failed = True
            else:
                print(f"  {name}: bit for bit {first}'s")
        return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1] == "--run":
        run(sys.argv[2], sys.argv[3])
    else:
        sys.exit(compare([arg.split("=", 1) for arg in sys.argv[1:]]))
