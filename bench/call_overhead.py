"""The cost of a call through the binding: two builds of the loudspeaker
module side by side, in one process.

    .venv/bin/python bench/call_overhead.py OTHER_BUILD_DIR [THIS_BUILD_DIR]

Each directory holds a built `loudspeaker*.so` (for instance a copy of
`.venv/lib/python3.11/site-packages/app/calculations` made before a change);
the second defaults to the installed package.  Both are loaded under names
of their own and called in turns, so a busy machine slows both alike.  It
prints the best time per call of bass_reflex() for a scalar f (nearly all
binding: 18 attribute reads, some 20 new floats and a tuple) and for 64
frequencies, and the ratio of this build's time to the other's.
"""

from __future__ import annotations

import argparse
import importlib.util
import time
from pathlib import Path

import numpy as np

DRIVER = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
              BL=8.0, Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=200.0, Qp=10.0, fp=20.0, Mpr=100.0)
CASES = {"scalar f": 1000.0, "64 frequencies": np.geomspace(10.0, 2e4, 64)}


def load(tag: str, directory: Path):
    (path,) = directory.glob("loudspeaker*.so")
    # The module's init function is PyInit_loudspeaker: the last part of the
    # name must stay "loudspeaker".
    found = importlib.util.spec_from_file_location(f"{tag}.loudspeaker", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("other", type=Path)
    parser.add_argument("this", type=Path, nargs="?")
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    if args.this is None:
        from app.calculations import loudspeaker
        args.this = Path(loudspeaker.__file__).parent
    builds = {"other": load("other", args.other), "this": load("this", args.this)}
    for case, f in CASES.items():
        sets = {name: module.LSsimBL(**DRIVER, f=f) for name, module in builds.items()}
        assert repr(sets["other"].bass_reflex()) == repr(sets["this"].bass_reflex())
        best = dict.fromkeys(sets, float("inf"))
        for _ in range(args.rounds):
            for name, instance in sets.items():
                start = time.perf_counter()
                for _ in range(args.calls):
                    instance.bass_reflex()
                best[name] = min(best[name], (time.perf_counter() - start) / args.calls)
        print(f"{case:>15}: other {best['other'] * 1e6:6.2f} us, this {best['this'] * 1e6:6.2f} us,"
              f" this/other {best['this'] / best['other']:.2f}")


if __name__ == "__main__":
    main()
