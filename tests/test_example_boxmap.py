"""The box map's marks and the best-box search (examples/webapp/boxmap.py,
boxsearch.py and derived.py): the peak's contours and the shaded regions
against single runs of the module, as the page draws them, at the boxes on
both sides of each line,
the classic alignments against closed-form fourth-order high-passes, Qtc
against the sealed box's physics, and the search against a brute-force
search of a fine grid."""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

from webapp import boxmap, boxsearch, derived  # noqa: E402
from app.calculations.loudspeaker import LSsimBL  # noqa: E402

RHO, C = 1.255, 343.0
# The example page's design A, on a shorter frequency axis (the bass is
# what the map reads; the axis still reaches where the inductance rolls off).
DRIVER = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
              BL=8.0, Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=70.0, Qp=7.0, fp=20.0, Mpr=100.0,
              Pe=40.0)
F = np.geomspace(10.0, 4000.0, 160)
PAGE_GRID = np.geomspace(10.0, 20000.0, 300)  # the page's own axis
VAB_AXIS, FB_AXIS = np.linspace(5.0, 100.0, 20), np.linspace(22.0, 80.0, 20)
SPL_F = 40.0
METHODS = derived.SIMULATIONS
ARGS = ("Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "BL", "Re", "Le", "r", "fb", "Dp",
        "Qp", "fp", "Mpr")


def run(box, f=F, **changes):
    """The module's tuple for one box, with the curves the page draws in
    place of the module's: the level, pressure, volume velocity, cone and
    port (or radiator) excursion of the lumped circuit, box by box (the map
    scales all its boxes at once)."""
    p = DRIVER | changes
    with np.errstate(all="ignore"):
        res = list(getattr(LSsimBL(**{k: p[k] for k in ARGS}, f=f), METHODS[box])())
        page = derived.circuit_curves(box, f, tuple(res), p)
        res[0:4] = derived.level_of(page.pressure), page.pressure, page.volume_velocity, page.cone
    if box != "closed":
        res[4] = page.vent
    return res


def asymptote_of(p=DRIVER):
    """The pass-band level of the mass-controlled piston in half space,
    from the driver's own parameters (not the module's figures)."""
    a = p["D"] / 2000.0
    sd = math.pi * a**2
    mms = p["Mmd"] / 1000.0 + 16.0 / 3.0 * RHO * a**3
    drive = min(p["Vd"], p["Vrail"] / math.sqrt(2.0))
    return 20 * math.log10(RHO * p["BL"] * drive * sd / (2 * math.pi * p["r"] * p["Re"] * mms) / 2e-5)


def peak_of(box, **changes):
    """The highest level above the pass band, from the module's level."""
    return float(np.max(run(box, **changes)[0]) - asymptote_of(DRIVER | changes))


def max_drive_gain(res, p=DRIVER):
    """Per frequency, the drive at the first limit over the drive simulated."""
    used = min(p["Vd"], p["Vrail"] / math.sqrt(2.0))
    limits = [np.full(F.size, p["Vrail"] / math.sqrt(2.0)), np.full(F.size, math.sqrt(p["Pe"] * p["Re"]))]
    with np.errstate(divide="ignore"):
        limits.append(used * p["Xmax"] / np.abs(res[3]))
    return np.min(limits, axis=0) / used


def port_speed_of(vab, fb):
    """Peak air speed in the port at the maximum drive: the port's share of
    the box's volume velocity Ud, (fb/f)^2, over the port's area, peak."""
    res = run("bass_reflex", Vab=vab, fb=fb)
    sp = math.pi * (DRIVER["Dp"] / 2000.0) ** 2
    return float(np.max(math.sqrt(2.0) * np.abs(res[2]) * (fb / F) ** 2 / sp * max_drive_gain(res)))


def port_fits(vab, fb):
    """A Helmholtz resonator's port, end correction 1.462 radii, inside a
    cube of the box's volume (the module's own Lp uses another end
    correction, so the resonator is solved here)."""
    a = DRIVER["Dp"] / 2000.0
    length = C**2 * math.pi * a**2 / ((2 * math.pi * fb) ** 2 * vab / 1000.0) - 1.462 * a
    return 0.0 < length <= (vab / 1000.0) ** (1.0 / 3.0)


@pytest.fixture(scope="module")
def grid():
    return derived.box_map(DRIVER, "bass_reflex", F, VAB_AXIS, FB_AXIS, spl_f=SPL_F)


def edge_of(x, y):
    """The two grid nodes whose edge holds the contour point (x, y)."""
    i = int(np.argmin(np.abs(VAB_AXIS - x)))
    j = int(np.argmin(np.abs(FB_AXIS - y)))
    if math.isclose(VAB_AXIS[i], x, abs_tol=1e-9):  # on a line of constant Vab
        j = int(np.searchsorted(FB_AXIS, y)) - 1
        return (VAB_AXIS[i], FB_AXIS[j]), (VAB_AXIS[i], FB_AXIS[j + 1])
    i = int(np.searchsorted(VAB_AXIS, x)) - 1
    return (VAB_AXIS[i], FB_AXIS[j]), (VAB_AXIS[i + 1], FB_AXIS[j])


# Design A peaks at least 0.3 dB in every box of the map (the coil's
# inductance lifts the circuit's level a little above the pass band near
# 100 Hz); a much stronger motor (BL 18 T·m, Qts 0.14) has boxes under it.
@pytest.mark.parametrize("changes, level", [({}, 1.0), ({}, 2.0), ({}, 3.0), ({"BL": 18.0}, 0.0)])
def test_each_peak_contour_runs_between_boxes_on_either_side_of_its_level(changes, level):
    grid = derived.box_map(DRIVER | changes, "bass_reflex", F, VAB_AXIS, FB_AXIS)
    xs, ys = boxmap.contour_lines(VAB_AXIS, FB_AXIS, grid.peak)[level]
    points = [(x, y) for x, y in zip(xs, ys) if math.isfinite(x)]
    assert len(points) > 3
    assert boxmap.label_point(xs, ys) in points
    for x, y in points[:: max(1, len(points) // 6)]:
        (v1, b1), (v2, b2) = edge_of(x, y)
        p1 = peak_of("bass_reflex", Vab=v1, fb=b1, **changes)
        p2 = peak_of("bass_reflex", Vab=v2, fb=b2, **changes)
        assert min(p1, p2) <= level + 1e-9 and max(p1, p2) >= level - 1e-9
        # Where along the edge: the level interpolated between the two boxes.
        t = (level - p1) / (p2 - p1)
        assert (x, y) == pytest.approx((v1 + t * (v2 - v1), b1 + t * (b2 - b1)), abs=1e-6)


def boundary_pairs(mask, count=6):
    """Pairs of neighbouring cells (Vab fastest) on either side of a
    region's edge, spread over the edge."""
    shape = (FB_AXIS.size, VAB_AXIS.size)
    m = mask.reshape(shape)
    pairs = [((j, i), (j, i + 1)) for j in range(shape[0]) for i in range(shape[1] - 1)
             if m[j, i] != m[j, i + 1]]
    pairs += [((j, i), (j + 1, i)) for j in range(shape[0] - 1) for i in range(shape[1])
              if m[j, i] != m[j + 1, i]]
    assert len(pairs) >= 2
    return pairs[:: max(1, len(pairs) // count)]


@pytest.mark.parametrize("settings, name, inside", [
    pytest.param({}, "Port air above 17 m/s", lambda v, b: port_speed_of(v, b) > 17.0, id="17 m/s"),
    pytest.param({"map_speed_max": 10.0}, "Port air above 10 m/s",
                 lambda v, b: port_speed_of(v, b) > 10.0, id="10 m/s"),
    pytest.param({}, "Port does not fit", lambda v, b: not port_fits(v, b), id="port length"),
])
def test_shaded_regions_against_the_boxes_on_both_sides_of_their_edge(grid, settings, name,
                                                                      inside):
    mask = boxmap.shaded_regions(grid.figures, "bass_reflex", settings)[name]
    shaded = mask.reshape(FB_AXIS.size, VAB_AXIS.size)
    for pair in boundary_pairs(mask):
        for j, i in pair:
            assert inside(VAB_AXIS[i], FB_AXIS[j]) == shaded[j, i]


@pytest.mark.parametrize("rows", [
    pytest.param(["...", "..."], id="empty"),
    pytest.param(["###", "###"], id="full"),
    pytest.param(["#.#", ".#."], id="single cells at both edges"),
    pytest.param(["##.##", ".###.", "....#"], id="two runs in a row"),
    pytest.param(["#."], id="one row"),
])
def test_region_rectangles_cover_its_cells_one_per_run(rows):
    # Drawn as "#" per shaded cell, a row per fb; Vab varies fastest.
    dx = 2.5
    vab_axis = 10.0 + dx * np.arange(len(rows[0]))
    fb_axis = 20.0 + 4.0 * np.arange(len(rows))
    mask = np.array([c == "#" for row in rows for c in row])
    rects = boxmap.region_rects(mask, vab_axis, fb_axis)
    covered = set()
    for x, y, width in zip(rects["x"], rects["y"], rects["width"]):
        # Whole cells: the rectangle's edges are the cells' edges.
        cells = width / dx
        assert cells == pytest.approx(round(cells)) and cells >= 1
        first = (x - width / 2 - vab_axis[0]) / dx + 0.5
        assert first == pytest.approx(round(first))
        covered |= {(round(first) + i, int(np.flatnonzero(fb_axis == y)[0]))
                    for i in range(round(cells))}
    assert covered == {(i, j) for j, row in enumerate(rows) for i, c in enumerate(row) if c == "#"}
    assert len(rects["x"]) == sum(len(row.replace(".", " ").split()) for row in rows)


@pytest.mark.parametrize(("low", "high", "ends"), [
    (25.3, 76.0, (20.0, 80.0)),     # a span of 50.7: steps of 10
    (25.31, 76.02, (20.0, 80.0)),   # a small edit keeps the scale
    (101.4, 118.3, (100.0, 120.0)),  # steps of 2
    (30.0, 80.0, (30.0, 80.0)),     # ends already on steps stay
    (-3.2, 7.9, (-4.0, 8.0)),       # a peak in dB, steps of 2 across zero
    (-12.5, -2.25, (-14.0, -2.0)),
    (0.2, 0.9, (0.2, 1.2)),         # at least 1 wide, in steps of 0.1
    (50.0, 50.0, (50.0, 51.0)),     # every box the same
    (1e15, 1e15 + 3.0, (1e15, 1e15 + 3.0)),  # beyond 12 digits: as they are
])
def test_colour_limits_widen_to_round_steps(low, high, ends):
    assert boxmap.colour_limits(low, high) == ends


def test_colour_limits_hold_every_figure_and_widen_little():
    rng = np.random.default_rng(7)
    for low, span in zip(rng.uniform(-50, 200, 500), 10.0 ** rng.uniform(-2, 3, 500)):
        below, above = boxmap.colour_limits(low, low + span)
        wide = max(span, 1.0)
        assert below <= low and above >= low + span
        assert above - below <= 1.5 * wide + 1e-9


def test_radiator_region_is_shaded_only_with_its_xmax():
    pr = derived.box_map(DRIVER, "passive_radiator", F, VAB_AXIS, FB_AXIS, spl_f=SPL_F)
    assert boxmap.shaded_regions(pr.figures, "passive_radiator", {}) == {}
    mask = boxmap.shaded_regions(pr.figures, "passive_radiator",
                                 {"map_pr_xmax": 40.0})["Radiator beyond 40 mm"]
    shaded = mask.reshape(FB_AXIS.size, VAB_AXIS.size)
    for pair in boundary_pairs(mask, 3):
        for j, i in pair:
            res = run("passive_radiator", Vab=VAB_AXIS[i], fb=FB_AXIS[j])
            assert (np.max(np.abs(res[4]) * max_drive_gain(res)) > 40.0) == shaded[j, i]


def test_maximum_spl_and_f10_of_a_box_are_the_modules_at_that_frequency(grid):
    k = 20 * 7 + 9
    vab, fb = grid.vab[k], grid.fb[k]
    res = run("bass_reflex", f=np.array([SPL_F]), Vab=vab, fb=fb)
    used = min(DRIVER["Vd"], DRIVER["Vrail"] / math.sqrt(2.0))
    drive = min(DRIVER["Vrail"] / math.sqrt(2.0), math.sqrt(DRIVER["Pe"] * DRIVER["Re"]),
                used * DRIVER["Xmax"] / abs(res[3][0]))
    assert grid.figures.spl[k] == pytest.approx(res[0][0] + 20 * math.log10(drive / used), abs=1e-9)
    # f10: the level 10 dB under the pass band, between two grid points.
    level = run("bass_reflex", Vab=vab, fb=fb)[0] - asymptote_of()
    f10 = grid.figures.f10[k]
    i = np.searchsorted(F, f10)
    assert level[i - 1] <= -10.0 <= level[i]


# ---------------------------------------------------------------------------
# Classic alignments and the closed box's Q


def lossless(bl):
    """A driver of force factor `bl`: its Qts, fs, Vas from the module."""
    res = run("bass_reflex", BL=bl)
    return float(res[12]), float(res[7]), float(res[6])


@pytest.mark.parametrize("bl, name", [(11.0, "QB3"), (8.0, "C4"), (6.5, "C4")])
def test_alignment_box_gives_its_closed_form_response(bl, name):
    qts, fs, vas = lossless(bl)
    found = derived.vented_alignment(qts)
    assert found.name == name
    vab, fb = vas / found.alpha, found.h * fs
    # The module in that box, without leak or inductance: a pure fourth-order high-pass.
    f = np.geomspace(0.2 * fb, 20 * fb, 4000)
    level = run("bass_reflex", f=f, BL=bl, Vab=vab, fb=fb, Qp=1e9, Le=1e-9)[0] \
        - asymptote_of(DRIVER | {"BL": bl})
    x = f / math.sqrt(fs * fb)
    if name == "QB3":
        # |G|^2 = x^8 / (x^8 + B x^2 + 1), B >= 0: monotonic, no peak.
        a3, a2 = math.sqrt(found.h) / qts, (found.alpha + 1 + found.h**2) / found.h
        b = a3**2 - 2 * a2
        assert b > 0
        np.testing.assert_allclose(level, 10 * np.log10(x**8 / (x**8 + b * x**2 + 1)), atol=1e-6)
    else:
        # Equal ripple: the two maxima at the ripple, the dip between at 0 dB.
        inner = np.flatnonzero((np.diff(np.sign(np.diff(level))) != 0)) + 1
        extremes = level[inner]
        assert extremes.size == 3
        np.testing.assert_allclose(extremes, [found.ripple, 0.0, found.ripple], atol=2e-4)


def test_b4_needs_its_own_q_and_no_alignment_past_3_db_of_ripple():
    b4 = derived.vented_alignment(derived.B4_Q)
    assert (b4.name, b4.alpha, b4.h) == ("B4", pytest.approx(math.sqrt(2)), pytest.approx(1.0))
    assert derived.vented_alignment(1.5) is None


def test_closed_box_qtc_is_the_sealed_box_q():
    closed = derived.box_map(DRIVER, "closed", F, VAB_AXIS, None, spl_f=SPL_F)
    a = DRIVER["D"] / 2000.0
    sd, mms, cms = math.pi * a**2, DRIVER["Mmd"] / 1000.0 + 16 / 3 * RHO * a**3, DRIVER["Cms"] * 1e-6
    qes = DRIVER["Re"] * math.sqrt(mms / cms) / DRIVER["BL"] ** 2
    qts = 1 / (1 / qes + 1 / DRIVER["Qms"])
    k = np.sqrt(1 + RHO * C**2 * sd**2 * cms / (VAB_AXIS / 1000.0))
    np.testing.assert_allclose(closed.figures.qtc, qts * k, rtol=1e-9)


# The map simulates each box up to ka 1 first, and over the whole axis only
# the boxes that peak above ka 0.5 or still rise at ka 1: a 380 mm cone in
# a few litres resonates above ka 1 (290 Hz), where the level is the
# module's alone.
BIG_LIGHT_CONE = {"D": 380.0, "Mmd": 20.0}
# An overdamped small driver (Qts about 0.2): its level dips where the page
# blends from the circuit's low-pass to the module's, and rises again above
# ka 1 to its highest point there.
OVERDAMPED = {"D": 80.0, "Mmd": 10.0, "Cms": 400.0, "BL": 20.0, "Le": 0.05}


@pytest.mark.parametrize("box", list(METHODS))
@pytest.mark.parametrize("changes", [{}, BIG_LIGHT_CONE, OVERDAMPED],
                         ids=["design A", "big light cone", "overdamped"])
def test_each_cell_shows_the_figures_the_page_shows_once_its_box_is_loaded(box, changes):
    from webapp import form, simulation

    vab, fb = np.array([2.0, 6.0, 25.0, 90.0]), np.array([30.0, 70.0, 150.0])
    grid = derived.box_map(DRIVER | changes, box, PAGE_GRID, vab, None if box == "closed" else fb,
                           spl_f=SPL_F, f10=True).figures
    above_ka_1 = []
    for k in range(grid.vab.size):
        cell = {"box": box, "Vab": float(grid.vab[k]), **changes}
        if grid.fb is not None:
            cell["fb"] = float(grid.fb[k])
        query = {f"a_{name}": str(value) for name, value in cell.items()}
        checked = form.validate(form.default_form() | query)
        assert not checked.errors, checked.errors
        result = simulation.simulate(checked.designs[0])
        page, curves = result.figures, simulation.derived_curves(result)
        assert result.design.freqs.tolist() == PAGE_GRID.tolist()
        level = result.level - page["asymptote"]
        above_ka_1.append(PAGE_GRID[np.argmax(level)] > C / (2 * np.pi * changes.get("D", 170.0) / 2000))
        assert grid.peak[k] == pytest.approx(page["peak"], abs=1e-9)
        np.testing.assert_allclose(grid.f3[k], page["f3"], rtol=1e-12)
        # f10: 10 dB under the asymptote, followed down from the highest level.
        below = np.nonzero((level < -10.0) & (np.arange(level.size) < np.argmax(level)))[0]
        if below.size:
            lo = below[-1]
            assert PAGE_GRID[lo] <= grid.f10[k] <= PAGE_GRID[lo + 1]
        if box == "bass_reflex":
            assert grid.speed[k] == pytest.approx(page["port_speed"], rel=1e-12)
        if box == "passive_radiator":
            assert grid.radiator[k] == pytest.approx(np.max(curves["vent"]), rel=1e-12)
    # The big cone's smallest boxes peak above ka 1, design A's never.
    assert any(above_ka_1) == bool(changes)


# ---------------------------------------------------------------------------
# The best box


BOUNDS = {"map_vab_from": 5.0, "map_vab_to": 100.0, "map_fb_from": 22.0, "map_fb_to": 80.0}


def brute_force(box, limits, goal, n=90):
    """The best box of a fine grid, every box simulated."""
    vab = np.linspace(5.0, 100.0, n)
    fb = np.linspace(22.0, 80.0, n) if box != "closed" else None
    fine = derived.box_map(DRIVER, box, F, vab, fb, spl_f=SPL_F).figures
    masks = boxsearch.constraint_masks(fine, box, limits, DRIVER["Dp"])
    meets = np.logical_and.reduce(list(masks.values())) if masks else np.ones(fine.vab.size, bool)
    scores = np.where(meets, boxsearch.score(fine, goal), np.inf)
    return float(scores.min())


SEARCHES = [
    pytest.param("bass_reflex", "smallest", boxsearch.Constraints(f3_max=38.0, peak_max=2.0,
                                                                  speed_max=17.0), id="BR smallest"),
    pytest.param("bass_reflex", "lowest_f3", boxsearch.Constraints(vab_max=50.0, peak_max=2.0,
                                                                   speed_max=17.0), id="BR lowest f3"),
    pytest.param("bass_reflex", "loudest", boxsearch.Constraints(vab_max=40.0, peak_max=2.0),
                 id="BR loudest"),
    pytest.param("closed", "smallest", boxsearch.Constraints(f3_max=45.0), id="closed smallest"),
    pytest.param("passive_radiator", "lowest_f3",
                 boxsearch.Constraints(vab_max=60.0, peak_max=1.0, radiator_xmax=50.0),
                 id="PR lowest f3"),
]


@pytest.mark.parametrize("box, goal, limits", SEARCHES)
def test_best_box_meets_the_constraints_and_matches_a_brute_force_search(box, goal, limits):
    coarse = derived.box_map(DRIVER, box, F, VAB_AXIS, FB_AXIS if box != "closed" else None,
                             spl_f=SPL_F)
    found = boxsearch.search(coarse, DRIVER, F, limits, goal, SPL_F, BOUNDS)
    best = found.best
    assert best is not None and best.refined
    # Its figures as the module gives them for that box alone.
    fb = best.fb if best.fb is not None else DRIVER["fb"]
    res = run(box, Vab=best.vab, fb=fb)
    alone = derived.box_figures(DRIVER, box, F, np.array([best.vab]),
                                None if best.fb is None else np.array([best.fb]), SPL_F)
    peak = float(np.max(res[0]) - asymptote_of())
    assert alone.peak[0] == pytest.approx(peak, abs=1e-9) and best.peak == alone.peak[0]
    masks = boxsearch.constraint_masks(alone, box, limits, DRIVER["Dp"])
    assert all(mask[0] for mask in masks.values())
    if limits.speed_max is not None:
        assert port_speed_of(best.vab, best.fb) <= limits.speed_max * (1 + 1e-9)
    if limits.peak_max is not None:
        assert peak <= limits.peak_max + 1e-9
    # The refined best is at least as good as the fine grid's, within 0.5 %.
    ours = float(boxsearch.score(alone, goal)[0])
    brute = brute_force(box, limits, goal)
    assert ours <= brute + 0.005 * abs(brute)
    # The table: the best first, then grid cells in order, all meeting the limits.
    assert len(found.rows) == min(boxsearch.LISTED, found.meeting)
    scores = [float(boxsearch.score(derived.box_figures(
        DRIVER, box, F, np.array([r.vab]), None if r.fb is None else np.array([r.fb]), SPL_F),
        goal)[0]) for r in found.rows]
    assert scores == sorted(scores)


def test_no_box_message_names_the_constraint_no_box_meets(grid):
    found = boxsearch.search(grid, DRIVER, F, boxsearch.Constraints(f3_max=12.0, vab_max=50.0),
                             "smallest", SPL_F, BOUNDS)
    assert found.rows == [] and found.best is None
    assert found.message == "No box of the map meets the constraints: none of the 400 meets f3 ≤ 12 Hz."


def test_no_box_together_says_what_dropping_a_constraint_leaves(grid):
    limits = boxsearch.Constraints(vab_max=30.0, peak_max=0.5, speed_max=17.0)
    found = boxsearch.search(grid, DRIVER, F, limits, "lowest_f3", SPL_F, BOUNDS)
    assert found.rows == [] and all(found.counts.values())
    relief = max(found.dropped, key=found.dropped.get)
    assert found.dropped[relief] > 0
    assert found.message.endswith(f"Without {relief}, {found.dropped[relief]:,} of the 400 boxes would.")
    # Dropping it does give boxes.
    fields = {"Vab": "vab_max", "peak": "peak_max", "port air": "speed_max"}
    field = next(f for key, f in fields.items() if relief.startswith(key))
    relaxed = boxsearch.Constraints(**{k: getattr(limits, k) for k in ("vab_max", "peak_max", "speed_max")
                                       if k != field})
    assert boxsearch.search(grid, DRIVER, F, relaxed, "lowest_f3", SPL_F, BOUNDS).best is not None


@pytest.mark.parametrize("goal", ["lowest_f3", "smallest"])
def test_binding_constraints_are_those_whose_relaxing_gives_a_better_box(grid, goal):
    limits = boxsearch.Constraints(vab_max=50.0, f3_max=40.0, peak_max=2.0, speed_max=17.0)
    found = boxsearch.search(grid, DRIVER, F, limits, goal, SPL_F, BOUNDS)
    assert found.best is not None and found.binding
    assert found.message.startswith(f"Of the {found.meeting:,} boxes of the map that meet the "
                                    f"constraints, the best for {boxsearch.GOALS[goal]} is limited by ")
    names = {"vab_max": "Vab", "f3_max": "f3", "peak_max": "peak", "speed_max": "port air"}
    mine = boxsearch.score(grid.figures, goal)
    meets = np.logical_and.reduce(list(boxsearch.constraint_masks(
        grid.figures, "bass_reflex", limits, DRIVER["Dp"]).values()))
    best_cell = np.min(np.where(meets, mine, np.inf))
    for field, prefix in names.items():
        loose = boxsearch.Constraints(**{k: (None if k == field else getattr(limits, k))
                                         for k in names})
        masks = boxsearch.constraint_masks(grid.figures, "bass_reflex", loose, DRIVER["Dp"])
        better = np.min(np.where(np.logical_and.reduce(list(masks.values())), mine, np.inf)) < best_cell
        assert better == any(name.startswith(prefix) for name in found.binding)
