"""Are two builds' results the same bits?  Runs a fixed set of drivers, boxes
and frequencies through the loudspeaker module and writes every output as
hex bytes, then compares two such dumps (from two machines or two
architectures).

    python tools/ci/same_bits.py dump OUT.json
    python tools/ci/same_bits.py compare A.json B.json

`compare` prints whether the dumps are bit-identical and, if not, how many
values differ and the largest difference in units in the last place, with
where it is.  A NaN on both sides counts as the same value, and the NaN
whose sign or payload differ are counted apart.  It fails when the dumps do not describe the same runs (other
inputs, another exception, another shape), when NaN or an infinity comes
out in one and not the other, or when the values differ by more than the
tolerances of tests/test_loudspeaker_differential.py; it does not fail on
a difference of a few ulps, which it reports.

The inputs are built without the C library (decimal literals and Python's
decimal module), so both sides feed the module the same bits; the dump
carries them, and `compare` checks that they are.
"""

import json
import sys
import warnings
from decimal import Decimal, localcontext
from pathlib import Path

import numpy as np

METHODS = ("closed_back", "bass_reflex", "passive_radiator")


def frequencies():
    """600 frequencies spread evenly on a log scale from 1 Hz to 20 kHz
    (more than two of the vector pass's 256-frequency blocks, with a
    partial one at the end), computed in decimal arithmetic so that they do
    not depend on the platform's libm; then the ones the vector pass hands
    to the C library: 0 Hz, a subnormal, and frequencies whose phase is
    past the range of the vector sine and cosine."""
    n = 600
    with localcontext() as ctx:
        ctx.prec = 40
        ratio = Decimal(20000) ** (Decimal(1) / Decimal(n - 1))
        values, x = [], Decimal(1)
        for _ in range(n):
            values.append(float(x))
            x *= ratio
    return np.array(values + [0.0, 5e-324, 1.5e5, 3.0e7, 1.0e12], dtype=np.float64)


F = frequencies()
BASE = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
            Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=200.0, Qp=10.0, fp=20.0, Mpr=100.0)
DRIVERS = {
    # A 6.5-inch woofer: by force factor and by electrical Q.
    "woofer BL": ("LSsimBL", dict(BASE, BL=6.0)),
    "woofer Qes": ("LSsimQes", dict(BASE, Qes=0.973404)),
    # A 15-inch woofer in a large box, at 2 m, driven hard by the rail.
    "15-inch BL": ("LSsimBL", dict(BASE, Xmax=12.5, Vrail=80.0, Vd=20.0, D=330.0, Mmd=110.0,
                                   Cms=180.0, Qms=6.5, Vab=150.0, BL=18.0, Re=5.2, Le=1.6, r=2.0,
                                   fb=28.0, Dp=100.0, Qp=7.0, fp=22.0, Mpr=250.0)),
    # A small full-range driver with a low Q, at 0.5 m.
    "3-inch Qes": ("LSsimQes", dict(BASE, Xmax=2.5, Vrail=10.0, Vd=1.0, D=75.0, Mmd=2.6,
                                    Cms=900.0, Qms=2.2, Vab=1.5, Qes=0.35, Re=3.3, Le=0.05,
                                    r=0.5, fb=90.0, Dp=35.0, Qp=15.0, fp=70.0, Mpr=12.0)),
    # No electrical resistance: the module raises, and must raise the same
    # error on both sides.
    "woofer Re=0": ("LSsimBL", dict(BASE, BL=6.0, Re=0.0)),
}


def _hex(a):
    return np.ascontiguousarray(a).tobytes().hex()


def dump():
    from app.calculations import loudspeaker

    runs = {"f": _hex(F)}
    for name, (cls_name, params) in DRIVERS.items():
        model = getattr(loudspeaker, cls_name)(**params, f=F)
        for method in METHODS:
            key = f"{name} {method}"
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    out = getattr(model, method)()
            except (ZeroDivisionError, ValueError) as exc:
                runs[key] = {"raises": type(exc).__name__}
                continue
            items = []
            for x in out:
                a = np.asarray(x)
                items.append({"dtype": a.dtype.str, "shape": list(a.shape), "hex": _hex(a)})
            runs[key] = {"items": items}
    return runs


def _array(item):
    return np.frombuffer(bytes.fromhex(item["hex"]), dtype=np.dtype(item["dtype"])).reshape(
        item["shape"])


def _ordered(x):
    """float64 bits as integers in the order of the values, so that the
    difference of two is the number of steps between them (-0.0 and +0.0
    are one step apart: they are other bits)."""
    i = x.view(np.int64)
    return np.where(i < 0, -(i & np.int64(2**63 - 1)) - 1, i)


def compare(a, b):
    tests = Path(__file__).resolve().parents[2] / "tests"
    sys.path.insert(0, str(tests))
    from test_loudspeaker_differential import assert_same_results  # the same tolerances

    if a.keys() != b.keys():
        raise SystemExit(f"the dumps hold other runs: {sorted(a.keys() ^ b.keys())}")
    if a["f"] != b["f"]:
        raise SystemExit("the dumps were made from other frequencies")
    values = differing = nan_bits = 0
    worst = (0, "")
    for key in a:
        if key == "f":
            continue
        ra, rb = a[key], b[key]
        if "raises" in ra or "raises" in rb:
            if ra != rb:
                raise SystemExit(f"{key}: {ra} against {rb}")
            continue
        xa = [_array(item) for item in ra["items"]]
        xb = [_array(item) for item in rb["items"]]
        if [x.dtype for x in xa] != [x.dtype for x in xb]:
            raise SystemExit(f"{key}: other dtypes")
        assert_same_results(tuple(xa), tuple(xb), key.rsplit(" ", 1)[1])
        for i, (p, q) in enumerate(zip(xa, xb)):
            p = p.reshape(-1).view(np.float64)  # complex as its two parts
            q = q.reshape(-1).view(np.float64)
            bits = p.view(np.int64) == q.view(np.int64)
            both_nan = np.isnan(p) & np.isnan(q)
            same = bits | both_nan
            values += p.size
            nan_bits += int(np.count_nonzero(both_nan & ~bits))
            differing += int(np.count_nonzero(~same))
            if not same.all():
                ulps = np.abs(_ordered(p) - _ordered(q))
                ulps[same] = 0
                j = int(np.argmax(ulps))
                if ulps[j] > worst[0]:
                    worst = (int(ulps[j]), f"{key} item {i} value {j}: {p[j]!r} against {q[j]!r}")
    # NaN's sign and payload are not part of any result (x86-64 makes its
    # default NaN negative, ARM positive), but they are bits: say so.
    nans = f"{nan_bits} NaN (NaN on both sides) have another sign or payload"
    if differing == 0 and nan_bits == 0:
        print(f"same_bits: bit-identical: all {values} values")
    elif differing == 0:
        print(f"same_bits: bit-identical but for NaN: of {values} values, {nans}")
    else:
        print(f"same_bits: NOT bit-identical: {differing} of {values} values differ, "
              f"within the differential tests' tolerances; the largest difference is "
              f"{worst[0]} ulp, at {worst[1]}; {nans}")


def main(argv):
    if len(argv) == 3 and argv[1] == "dump":
        Path(argv[2]).write_text(json.dumps(dump()))
    elif len(argv) == 4 and argv[1] == "compare":
        compare(json.loads(Path(argv[2]).read_text()), json.loads(Path(argv[3]).read_text()))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
