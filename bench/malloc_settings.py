"""Large sweeps with and without glibc told to keep freed memory.

Above about 10^4 frequencies most of an alignment's time is the kernel
faulting in and zeroing the fresh pages of its output arrays: glibc hands
blocks of that size out with mmap (or trims them from the top of its heap)
and gives them back to the kernel when they are freed, so the next call
gets new pages again.  Three of glibc's tunables, set in the host's
environment before it starts, make it keep that memory instead:

  MALLOC_MMAP_THRESHOLD_=33554432  blocks under 32 MiB (glibc's largest
                                   allowed threshold on 64-bit) come from the
                                   heap rather than from their own mmap;
  MALLOC_TRIM_THRESHOLD_=268435456 up to 256 MiB of free memory at the top
                                   of the heap is kept rather than returned;
  MALLOC_TOP_PAD_=67108864         each growth of the heap asks for 64 MiB
                                   more than needed, so growth is rare.

Setting any of them also turns off glibc's own adjustment of the first two.
The module sets none of them: they are the host's choice, and their price
is resident memory that stays with the process after the arrays are freed.

For each case (bass reflex at 16,000 frequencies, closed box at 100,000)
and each side (the module, and the NumPy transcription in
tests/numpy_reference.py) a child process is started with and without the
settings; it times repeated calls whose results are dropped at once, as a
host that serves one request after another does, and reports the median
time per call, its peak resident size (VmHWM) and its resident size after
the last result is freed (VmRSS).  The children take turns in rounds, so a
change in the machine's load hits every one alike; the figures are the
medians over the rounds.

    .venv/bin/python bench/malloc_settings.py [--rounds 5] [--budget 0.5]
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

KEEP = {
    "MALLOC_MMAP_THRESHOLD_": str(32 << 20),
    "MALLOC_TRIM_THRESHOLD_": str(256 << 20),
    "MALLOC_TOP_PAD_": str(64 << 20),
}
CASES = (("bass_reflex", 16_000), ("closed_back", 100_000))
SIDES = ("module", "numpy")


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def child(side: str, alignment: str, n: int, budget: float) -> None:
    import numpy as np

    sys.path.insert(0, str(HERE))
    sys.path.insert(0, str(HERE.parent / "tests"))
    from benchmark import DRIVER, frequencies

    if side == "module":
        from app.calculations.loudspeaker import LSsimBL
    else:
        from numpy_reference import LSsimBL
    call = getattr(LSsimBL(**DRIVER, f=frequencies(n)), alignment)
    times = []
    with np.errstate(all="ignore"):
        call()
        start = time.perf_counter()
        while len(times) < 20 or (time.perf_counter() - start < budget and len(times) < 2000):
            t0 = time.perf_counter()
            call()  # the result tuple is dropped at once
            times.append(time.perf_counter() - t0)
    print(json.dumps({"seconds": statistics.median(times), "calls": len(times),
                      "hwm_kib": status_kib("VmHWM"), "rss_kib": status_kib("VmRSS")}))


def run_child(side, alignment, n, keep, budget) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in KEEP}
    if keep:
        env.update(KEEP)
    out = subprocess.run([sys.executable, __file__, "--child", side, alignment, str(n),
                          "--budget", str(budget)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--budget", type=float, default=0.5, help="seconds of calls per child")
    parser.add_argument("--child", nargs=3, metavar=("SIDE", "ALIGNMENT", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        side, alignment, n = args.child
        child(side, alignment, int(n), args.budget)
        return

    import numpy as np

    libc = " ".join(platform.libc_ver())
    print(f"# Keeping freed memory: {platform.machine()}, {os.cpu_count()} cores, "
          f"Python {platform.python_version()}, NumPy {np.__version__}, {libc}, "
          f"{time.strftime('%Y-%m-%d', time.gmtime())}")
    print()
    print("kept: " + " ".join(f"{k}={v}" for k, v in KEEP.items()))
    print()
    results = {}
    for _ in range(args.rounds):
        for alignment, n in CASES:
            for side in SIDES:
                for keep in (False, True):
                    record = run_child(side, alignment, n, keep, args.budget)
                    results.setdefault((alignment, n, side, keep), []).append(record)

    def med(key, field):
        return statistics.median(r[field] for r in results[key])

    print("| case                   | side   | default ns/f | kept ns/f | default / kept |"
          " peak RSS default | peak RSS kept | RSS after, default | RSS after, kept |")
    print("|------------------------|--------|-------------:|----------:|---------------:|"
          "-----------------:|--------------:|-------------------:|----------------:|")
    for alignment, n in CASES:
        for side in SIDES:
            d, k = (alignment, n, side, False), (alignment, n, side, True)
            t_d, t_k = med(d, "seconds") / n * 1e9, med(k, "seconds") / n * 1e9
            print(f"| {alignment + ' at ' + format(n, ','):<22} | {side:<6} | {t_d:>12.1f} | "
                  f"{t_k:>9.1f} | {t_d / t_k:>13.2f}x | {med(d, 'hwm_kib') / 1024:>12.1f} MiB | "
                  f"{med(k, 'hwm_kib') / 1024:>9.1f} MiB | {med(d, 'rss_kib') / 1024:>14.1f} MiB | "
                  f"{med(k, 'rss_kib') / 1024:>11.1f} MiB |")
    print()
    print("| case                   | setting | NumPy / module |")
    print("|------------------------|---------|---------------:|")
    for alignment, n in CASES:
        for keep in (False, True):
            ratio = (med((alignment, n, "numpy", keep), "seconds")
                     / med((alignment, n, "module", keep), "seconds"))
            print(f"| {alignment + ' at ' + format(n, ','):<22} | "
                  f"{'kept' if keep else 'default':<7} | {ratio:>13.1f}x |")
    print()
    print(f"Medians over {args.rounds} rounds; in each, every child ran about "
          f"{args.budget} s of back-to-back calls.")


if __name__ == "__main__":
    main()
