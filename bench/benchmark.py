"""Speed of the extension modules, measured side by side with their baselines.

Prints one table:

* every alignment of app.calculations.loudspeaker against the literal NumPy
  transcription of the same formulas (tests/numpy_reference.py) at 64, 1,000,
  100,000 and 1,000,000 log-spaced frequencies;
* the floor at 1,000,000 frequencies: allocating and filling arrays of the
  number and types an alignment returns, and the module's time over it;
* throughput of 2 threads (one instance each) against 1 thread at 100,000;
* BokehPlotter.plotter() against the same Bokeh calls made from plain Python
  (bench/plain_plotter.py) at 1,000 and 100,000 points;
* the example page's box map (examples/webapp/derived.py): its 40 x 40 bass-reflex
  boxes over the page's 300 frequencies, simulated by the module against
  the NumPy transcription, with and without the reduction to every figure,
  and with the module's level or the circuit's (the coil's current) as the
  page;
* the map's parts side by side: the map as it was (a new parameter set per
  box over all the frequencies, f3 and the peak alone), the map as the page
  computes it now (every figure the map and the search read), the best-box
  search (examples/webapp/boxsearch.py), the two together, and the drawing.

Times are medians over repeated calls; ratios are of times measured in the
same run.  Run it with `bench/run` (which also sets everything up).
"""

from __future__ import annotations

import argparse
import hashlib
import os
import platform
import statistics
import sys
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))

import numpy_reference as reference  # noqa: E402
from app.calculations import loudspeaker  # noqa: E402

ALIGNMENTS = ("closed_back", "bass_reflex", "passive_radiator")
# Per-frequency outputs: FR (float64) and p, Ud, Xd, [Pv or Xpr,] Z (complex128).
COMPLEX_OUTPUTS = {"closed_back": 4, "bass_reflex": 5, "passive_radiator": 5}

# A 170 mm woofer in 30 litres; the vented boxes tuned to 30 Hz.
DRIVER = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0,
              Vab=30.0, BL=8.0, Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=200.0, Qp=10.0,
              fp=20.0, Mpr=100.0)


def frequencies(n: int) -> np.ndarray:
    return np.logspace(np.log10(10.0), np.log10(20000.0), n)


def median_times(*fns, min_repeats: int = 5, budget: float = 0.5, rounds: int = 5) -> list[float]:
    """Median seconds per call of each of fns, after one warm-up call each.

    The functions take turns in `rounds` rounds; in each, every function is
    called repeatedly, each call timed, for its share of about `budget`
    seconds in all (and at least min_repeats times over the rounds).  A
    change in the machine's load or clock during the measurement thus hits
    every function alike, while each is still timed over back-to-back calls,
    as a host making many calls runs it."""
    for fn in fns:
        fn()
    share = budget / (rounds * len(fns))
    per_round = max(1, -(-min_repeats // rounds))
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, record in zip(fns, times):
            start = time.perf_counter()
            calls = 0
            while calls < per_round or (time.perf_counter() - start < share and calls < 400):
                t0 = time.perf_counter()
                fn()
                record.append(time.perf_counter() - t0)
                calls += 1
    return [statistics.median(record) for record in times]


def floor(n: int, n_complex: int) -> tuple:
    """What any implementation must do at least: allocate and write its
    outputs, and hand them back together, as the alignment's result tuple
    holds them (so all of them are in memory at once, as fresh pages)."""
    outputs = [np.empty(n)] + [np.empty(n, dtype=np.complex128) for _ in range(n_complex)]
    for array in outputs:
        array.fill(1.0)
    return tuple(outputs)


def fmt_time(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    return f"{seconds * 1e3:8.2f} ms"


def bench_alignments(sizes, budget) -> None:
    print("## Alignments: module against the NumPy transcription")
    print()
    print(f"| {'alignment':<16} | {'N':>9} | {'module':>11} | {'NumPy':>11} | {'NumPy / module':>14} |")
    print(f"|{'-' * 18}|{'-' * 11}:|{'-' * 12}:|{'-' * 12}:|{'-' * 15}:|")
    for n in sizes:
        f = frequencies(n)
        module_set = loudspeaker.LSsimBL(**DRIVER, f=f)
        reference_set = reference.LSsimBL(**DRIVER, f=f)
        for name in ALIGNMENTS:
            with np.errstate(all="ignore"):
                t_mod, t_ref = median_times(getattr(module_set, name),
                                            getattr(reference_set, name), budget=2 * budget)
            print(f"| {name:<16} | {n:>9,} | {fmt_time(t_mod):>11} | {fmt_time(t_ref):>11} | "
                  f"{t_ref / t_mod:>13.1f}x |")
    print()


def bench_floor(n, budget) -> None:
    print(f"## Floor at N = {n:,}: allocating and filling the outputs")
    print()
    print(f"| {'alignment':<16} | {'module':>11} | {'floor':>11} | {'module / floor':>14} |")
    print(f"|{'-' * 18}|{'-' * 12}:|{'-' * 12}:|{'-' * 15}:|")
    f = frequencies(n)
    module_set = loudspeaker.LSsimBL(**DRIVER, f=f)
    for name in ALIGNMENTS:
        t_mod, t_floor = median_times(getattr(module_set, name),
                                      lambda: floor(n, COMPLEX_OUTPUTS[name]), budget=2 * budget)
        print(f"| {name:<16} | {fmt_time(t_mod):>11} | {fmt_time(t_floor):>11} | "
              f"{t_mod / t_floor:>13.2f}x |")
    print()


def throughput(n_threads: int, calls: int, make_call) -> float:
    """Calls per second on n_threads threads, each calling its own make_call()."""
    fns = [make_call() for _ in range(n_threads)]
    for fn in fns:
        fn()
    barrier = threading.Barrier(n_threads + 1)

    def work(fn):
        barrier.wait()
        for _ in range(calls):
            fn()

    threads = [threading.Thread(target=work, args=(fn,)) for fn in fns]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return n_threads * calls / (time.perf_counter() - t0)


def bench_threads(n, calls, rounds=5) -> None:
    print(f"## Threads at N = {n:,}: throughput of 2 threads against 1 (median of {rounds} rounds)")
    print()
    print("The control row is what this machine gives two threads for pure CPU work")
    print("that runs without the GIL (SHA-256 of 1 MiB): the ceiling for the rows above.")
    print()
    print(f"| {'workload':<27} | {'1 thread':>13} | {'2 threads':>13} | {'2 / 1':>6} |")
    print(f"|{'-' * 29}|{'-' * 14}:|{'-' * 14}:|{'-' * 7}:|")
    payload = bytes(1 << 20)
    workloads = [(name, lambda name=name: getattr(
        loudspeaker.LSsimBL(**DRIVER, f=frequencies(n)), name)) for name in ALIGNMENTS]
    workloads.append(("control: hashlib.sha256", lambda: lambda: hashlib.sha256(payload)))
    for label, make_call in workloads:
        one, two = [], []
        for _ in range(rounds):  # interleaved, so both see the same machine
            one.append(throughput(1, calls, make_call))
            two.append(throughput(2, calls, make_call))
        t1, t2 = statistics.median(one), statistics.median(two)
        print(f"| {label:<27} | {t1:>9.0f} /s | {t2:>9.0f} /s | {t2 / t1:>5.2f}x |")
    print()


def bench_chart(sizes, budget) -> None:
    try:
        from app.calculations.duograph import BokehPlotter
    except ImportError as exc:  # pragma: no cover - printed, not hidden
        print(f"## Chart: skipped ({exc})")
        return
    import plain_plotter

    print("## Chart: BokehPlotter.plotter() against the same Bokeh calls from plain Python")
    print()
    print(f"| {'points':>9} | {'module':>11} | {'plain Python':>12} | {'plain / module':>14} |")
    print(f"|{'-' * 10}:|{'-' * 12}:|{'-' * 13}:|{'-' * 15}:|")
    for n in sizes:
        x1 = frequencies(n)
        x2 = frequencies(n // 2 + 1)
        y1 = 80 + 10 * np.sin(np.log(x1))
        y2 = 82 + 10 * np.cos(np.log(x2))
        args = (x1, y1, x2, y2, "Level", "Frequency [Hz]", "Level [dB]")
        kwargs = dict(x_type="log", Xmax1=3.5)
        module_plot = BokehPlotter(*args, **kwargs)
        plain_plot = plain_plotter.PlainPlotter(*args, **kwargs)
        t_mod, t_plain = median_times(module_plot.plotter, plain_plot.plotter, min_repeats=3,
                                      budget=2 * budget)
        print(f"| {n:>9,} | {fmt_time(t_mod):>11} | {fmt_time(t_plain):>12} | "
              f"{t_plain / t_mod:>13.2f}x |")
    print()


def bench_map(budget) -> None:
    from webapp import derived

    print("## Box map of the example page: 40 x 40 bass-reflex boxes, 300 frequencies each")
    print()
    print(f"| {'work':<38} | {'module':>11} | {'NumPy':>11} | {'NumPy / module':>14} |")
    print(f"|{'-' * 40}|{'-' * 12}:|{'-' * 12}:|{'-' * 15}:|")
    f = np.geomspace(10.0, 20000.0, 300)  # design A's grid on the page
    vab_axis, fb_axis = np.linspace(5.0, 100.0, 40), np.linspace(22.0, 80.0, 40)
    values = DRIVER | {"Dp": 70.0, "Qp": 7.0, "Pe": 40.0}  # the page's design A

    def simulations(simulator):
        def run():
            for tuning in fb_axis:
                for volume in vab_axis:
                    params = values | {"Vab": float(volume), "fb": float(tuning)}
                    del params["Pe"]  # the page's, not the module's
                    simulator(**params, f=f).bass_reflex()
        return run

    def whole_map(simulator):
        return lambda: derived.box_map(values, "bass_reflex", f, vab_axis, fb_axis, simulator,
                                       spl_f=40.0, f10=False)

    def module_level_map(simulator):
        # The map of the module's own level: box_map without the circuit's
        # coil current, for the share that correction takes.
        def run():
            log_flow = derived.circuit_log_flow
            derived.circuit_log_flow = lambda f, z, *a, **k: np.zeros(z.shape)
            try:
                derived.box_map(values, "bass_reflex", f, vab_axis, fb_axis, simulator,
                                spl_f=40.0, f10=False)
            finally:
                derived.circuit_log_flow = log_flow
        return run

    rows = (("1,600 simulations", simulations),
            ("simulations and figures of FR", module_level_map),
            ("simulations and figures, as the page", whole_map))
    for label, make in rows:
        with np.errstate(all="ignore"):
            t_mod, t_ref = median_times(make(loudspeaker.LSsimBL), make(reference.LSsimBL),
                                        min_repeats=3, budget=4 * budget)
        print(f"| {label:<38} | {fmt_time(t_mod):>11} | {fmt_time(t_ref):>11} | "
              f"{t_ref / t_mod:>13.1f}x |")
    print()


def bench_map_parts(budget) -> None:
    from webapp import boxmap, boxsearch, derived, form

    checked = form.validate(form.default_form())
    design, settings = checked.designs[0], checked.map | checked.search
    values, f = design.values, design.freqs
    vab_axis = np.linspace(settings["map_vab_from"], settings["map_vab_to"],
                           int(settings["map_vab_steps"]))
    fb_axis = np.linspace(settings["map_fb_from"], settings["map_fb_to"],
                          int(settings["map_fb_steps"]))
    spl_f = settings["map_spl_f"]

    def f3_only():
        # The map's former reduction: one call per box, its level kept, f3
        # and the peak.
        levels = np.empty((vab_axis.size * fb_axis.size, f.size))
        row = 0
        res = None
        with np.errstate(all="ignore"):
            for tuning in map(float, fb_axis):
                for volume in map(float, vab_axis):
                    res = loudspeaker.LSsimBL(
                        values["Xmax"], values["Vrail"], values["Vd"], values["D"],
                        values["Mmd"], values["Cms"], values["Qms"], volume, values["BL"],
                        values["Re"], values["Le"], values["r"], f, tuning, values["Dp"],
                        values["Qp"], values["fp"], values["Mpr"]).bass_reflex()
                    levels[row] = res[0]
                    row += 1
            asymptote = derived.pass_band_level(
                values["BL"], derived.drive_voltage(values["Vd"], values["Vrail"]),
                float(res[derived.SD_INDEX]), values["Re"], float(res[derived.MMS_INDEX]),
                values["r"])
            derived.f3_and_peak(f, levels, asymptote)

    def figures():
        return derived.box_map(values, design.box, f, vab_axis, fb_axis, spl_f=spl_f,
                               f10=settings["map_colour"] == "f10")

    grid = figures()
    limits = boxmap.search_limits(settings)

    def search():
        return boxsearch.search(grid, values, f, limits, settings["map_goal"], spl_f, settings)

    found = search()

    def map_and_search():
        return boxsearch.search(figures(), values, f, limits, settings["map_goal"], spl_f,
                                settings)

    def drawn():
        return boxmap.make_map(design, settings)

    print("## The box map's parts: the example page's defaults (40 x 40 bass-reflex boxes, "
          "300 frequencies)")
    print()
    print(f"Map: {grid.designs:,} boxes over {derived.bass_band(f, values['D'])} of the "
          f"{f.size} frequencies (up to ka 1), {grid.figures.again} of them again over all.")
    print(f"Search: goal {settings['map_goal']}, {found.meeting:,} cells meet the constraints, "
          f"{found.simulated:,} boxes simulated in the refinement.")
    print()
    print(f"| {'work':<52} | {'time':>11} | {'over f3 only':>12} |")
    print(f"|{'-' * 54}|{'-' * 12}:|{'-' * 13}:|")
    rows = (("simulations, f3 and the peak (the map before)", f3_only),
            ("simulations and every figure (the map now)", figures),
            ("the search: masks, ranking, refinement", search),
            ("the map and the search: the page's physics", map_and_search),
            ("the map, the search and the Bokeh drawing (make_map)", drawn))
    with np.errstate(all="ignore"):
        times = median_times(*(fn for _, fn in rows), min_repeats=3, budget=6 * budget)
    for (label, _), t in zip(rows, times):
        print(f"| {label:<52} | {fmt_time(t):>11} | {t / times[0]:>11.2f}x |")
    print()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timing budgets")
    parser.add_argument("--map", action="store_true", help="only the box map's tables")
    args = parser.parse_args()
    budget = 0.2 if args.quick else 1.0
    if args.map:
        bench_map(budget)
        bench_map_parts(budget)
        return

    import bokeh

    print(f"# Benchmark: {platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
          f"Python {platform.python_version()}, NumPy {np.__version__}, Bokeh {bokeh.__version__}")
    print()
    bench_alignments([64, 1_000, 100_000, 1_000_000], budget)
    bench_floor(1_000_000, budget)
    bench_threads(100_000, calls=20 if args.quick else 50)
    bench_chart([1_000, 100_000], budget)
    bench_map(budget)
    bench_map_parts(budget)


if __name__ == "__main__":
    main()
