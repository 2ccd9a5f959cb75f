"""The best box for design A's driver under the designer's constraints.

The search starts from the box map's grid: every cell's figures are already
known (``derived.box_figures``), so the cells that meet the constraints and
the best of them cost nothing more.  The grid's spacing is not the answer's
resolution: around the best cell the search simulates a finer grid of
boxes, halving its spacing a few times, and keeps the best box that meets
the constraints.  It also says which constraints bind (relaxing one would
give a better box) or, when no cell meets them all, how many cells meet
each alone and what dropping each would leave.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field
from urllib.parse import urlencode

import numpy as np

from . import derived

GOALS = {
    "smallest": "the smallest volume",
    "lowest_f3": "the lowest f3",
    "loudest": "the highest maximum SPL at the SPL frequency",
}
# Refinement, a pattern search: each round simulates the boxes at these
# offsets (in steps, the grid's spacing at first) on each axis around the
# best box so far: 7 x 7 boxes, 7 for a closed box.  The small offsets let
# it follow a constraint's edge that runs steeply across the grid (the
# best box often lies on one, some cells away).  It moves while a round
# finds a better box and halves the step when none does; after
# REFINE_ROUNDS halvings the finest offset is 1/64 of a grid cell.  At
# most MAX_ROUNDS rounds in all.
REFINE_OFFSETS = np.array([-1.0, -0.5, -0.125, 0.0, 0.125, 0.5, 1.0])
REFINE_ROUNDS = 3
MAX_ROUNDS = 12
LISTED = 5  # boxes in the table: the refined best and the next best cells


@dataclass(frozen=True)
class Constraints:
    vab_max: float | None = None  # litres
    f3_max: float | None = None  # Hz
    spl_min: float | None = None  # dB SPL at the maximum drive at the SPL frequency
    peak_max: float | None = None  # dB above the pass-band asymptote
    speed_max: float | None = None  # m/s, peak port air speed (bass reflex)
    radiator_xmax: float | None = None  # mm, peak radiator excursion (passive radiator)


def constraint_masks(figures: derived.BoxFigures, box: str, limits: Constraints,
                     dp: float) -> dict[str, np.ndarray]:
    """Per constraint in force, which boxes meet it (NaN meets nothing).  A
    bass-reflex box must also hold its port: a positive length no longer
    than the inside of a cube of its volume."""
    masks: dict[str, np.ndarray] = {}
    with np.errstate(invalid="ignore"):
        if limits.vab_max is not None:
            masks[f"Vab ≤ {limits.vab_max:g} litres"] = figures.vab <= limits.vab_max
        if limits.f3_max is not None:
            masks[f"f3 ≤ {limits.f3_max:g} Hz"] = figures.f3 <= limits.f3_max
        if limits.spl_min is not None:
            masks[f"maximum SPL ≥ {limits.spl_min:g} dB"] = figures.spl >= limits.spl_min
        if limits.peak_max is not None:
            masks[f"peak ≤ {limits.peak_max:g} dB"] = figures.peak <= limits.peak_max
        if box == "bass_reflex":
            if limits.speed_max is not None:
                masks[f"port air speed ≤ {limits.speed_max:g} m/s"] = \
                    figures.speed <= limits.speed_max
            masks[f"a {dp:g} mm port that fits the box"] = \
                (figures.length > 0.0) & (figures.length <= derived.cube_edge(figures.vab))
        if box == "passive_radiator" and limits.radiator_xmax is not None:
            masks[f"radiator excursion ≤ {limits.radiator_xmax:g} mm"] = \
                figures.radiator <= limits.radiator_xmax
    return masks


def ranking(figures: derived.BoxFigures, goal: str) -> np.ndarray:
    """The boxes' indices from best to worst for `goal`, ties broken by the
    lower f3 (for the smallest box) or the smaller box.  A box without the
    goal's figure (f3 or the SPL NaN) comes last."""
    vab = figures.vab
    f3 = np.where(np.isfinite(figures.f3), figures.f3, np.inf)
    if goal == "smallest":
        keys = (f3, vab)
    elif goal == "lowest_f3":
        keys = (vab, f3)
    else:
        keys = (vab, np.where(np.isfinite(figures.spl), -figures.spl, np.inf))
    return np.lexsort(keys)


def score(figures: derived.BoxFigures, goal: str) -> np.ndarray:
    """The goal's figure, lower is better: litres, Hz, or minus dB."""
    if goal == "smallest":
        return figures.vab.copy()
    value = figures.f3 if goal == "lowest_f3" else -figures.spl
    return np.where(np.isfinite(value), value, np.inf)


def _best(figures: derived.BoxFigures, goal: str, meets: np.ndarray,
          order: np.ndarray | None = None) -> int | None:
    """The best box that meets the constraints; `order` is `ranking`'s, of
    boxes with the goal's figure, when the caller has it already."""
    if order is None:
        order = _scored(figures, goal)
    order = order[meets[order]]
    return int(order[0]) if order.size else None


def _scored(figures: derived.BoxFigures, goal: str) -> np.ndarray:
    """`ranking` without the boxes that have no figure for the goal."""
    order = ranking(figures, goal)
    return order[np.isfinite(score(figures, goal)[order])]


@dataclass
class Candidate:
    vab: float  # litres
    fb: float | None  # Hz; None for the closed box
    f3: float
    f10: float
    peak: float
    spl: float
    speed: float | None
    radiator: float | None
    length: float | None
    refined: bool  # found by the refinement, not a cell of the grid


def _candidate(figures: derived.BoxFigures, k: int, refined: bool) -> Candidate:
    def item(values: np.ndarray | None) -> float | None:
        return None if values is None else float(values[k])

    return Candidate(float(figures.vab[k]), item(figures.fb), float(figures.f3[k]),
                     float(figures.f10[k]), float(figures.peak[k]), float(figures.spl[k]),
                     item(figures.speed), item(figures.radiator), item(figures.length), refined)


@dataclass
class Search:
    goal: str
    box: str
    spl_f: float
    rows: list[Candidate] = field(default_factory=list)  # best first; empty: no box
    binding: list[str] = field(default_factory=list)  # what a better box would break
    counts: dict[str, int] = field(default_factory=dict)  # cells meeting each constraint alone
    dropped: dict[str, int] = field(default_factory=dict)  # cells meeting all but that one
    cells: int = 0  # cells of the grid
    meeting: int = 0  # cells meeting every constraint
    simulated: int = 0  # boxes the refinement simulated
    unscored: bool = False  # boxes meet the constraints, but none has the goal's figure
    milliseconds: float = 0.0  # the search's own time: masks, ranking and refinement

    @property
    def best(self) -> Candidate | None:
        return self.rows[0] if self.rows else None

    @property
    def message(self) -> str:
        """What the search found, in one or two sentences."""
        if not self.rows and self.unscored:
            figure = "an f3" if self.goal == "lowest_f3" else "a maximum SPL"
            return (f"{self.meeting:,} boxes of the map meet the constraints, but none has "
                    f"{figure} on the frequency axis to rank them by.")
        if not self.rows:
            none_alone = [name for name, count in self.counts.items() if count == 0]
            if none_alone:
                return (f"No box of the map meets the constraints: none of the "
                        f"{self.cells:,} meets {_join(none_alone)}.")
            relief = max(self.dropped, key=self.dropped.get, default=None)
            text = ("No box of the map meets the constraints together, though each alone is "
                    "met by some.")
            if relief is not None and self.dropped[relief]:
                text += (f" Without {relief}, {self.dropped[relief]:,} of the "
                         f"{self.cells:,} boxes would.")
            return text
        text = (f"Of the {self.meeting:,} boxes of the map that meet the constraints, the best "
                f"for {GOALS[self.goal]} is limited by")
        if self.binding:
            return f"{text} {_join(self.binding)}."
        return f"{text} no constraint."


def _join(names: list[str]) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def _meets_all(masks: dict[str, np.ndarray], size: int, skip: str | None = None) -> np.ndarray:
    meets = np.ones(size, dtype=bool)
    for name, mask in masks.items():
        if name != skip:
            meets &= mask
    return meets


def search(grid: derived.BoxMap, values: dict[str, float], f: np.ndarray,
           limits: Constraints, goal: str, spl_f: float, bounds: dict[str, float],
           simulator: type | None = None) -> Search:
    """The best boxes of the map `grid` (made with `spl_f`) for `goal`.

    `bounds` holds the map's range (``map_vab_from``, ``map_vab_to`` and,
    for the vented boxes, ``map_fb_from``, ``map_fb_to``): the refinement
    stays inside it, and a best box on its edge says that the edge binds."""
    start = time.perf_counter()
    figures = grid.figures
    box = grid.box
    masks = constraint_masks(figures, box, limits, values["Dp"])
    meets = _meets_all(masks, grid.designs)
    scored = _scored(figures, goal)
    out = Search(goal, box, spl_f, cells=grid.designs, meeting=int(meets.sum()),
                 counts={name: int(mask.sum()) for name, mask in masks.items()})
    best = _best(figures, goal, meets, scored)
    if best is None:
        out.unscored = out.meeting > 0
        out.dropped = {name: int(_meets_all(masks, grid.designs, name).sum()) for name in masks}
        out.milliseconds = (time.perf_counter() - start) * 1000.0
        return out
    # Binding: a constraint binds if the grid holds a better box without it.
    scores = score(figures, goal)
    for name in masks:
        other = _best(figures, goal, _meets_all(masks, grid.designs, name), scored)
        if other is not None and scores[other] < scores[best]:
            out.binding.append(name)
    refined = _refine(grid, values, f, limits, goal, spl_f, bounds, best, out, simulator)
    vented = grid.fb is not None
    edge = []
    if refined.vab <= bounds["map_vab_from"] or refined.vab >= bounds["map_vab_to"]:
        edge.append("the map's range of Vab")
    if vented and (refined.fb <= bounds["map_fb_from"] or refined.fb >= bounds["map_fb_to"]):
        edge.append("the map's range of fb")
    if edge and not out.binding:
        out.binding += edge
    order = scored[meets[scored] & (scored != best)]
    listed = [int(k) for k in order[:LISTED - 1]]
    out.rows = [refined] + [_candidate(figures, k, False) for k in listed]
    if not all(math.isfinite(row.f10) for row in out.rows):
        # Neither the map nor the refinement found f10 (it costs as much as
        # f3): the listed boxes' own.
        extra = {} if simulator is None else {"simulator": simulator}
        again = derived.box_figures(values, box, f, np.array([row.vab for row in out.rows]),
                                    None if figures.fb is None
                                    else np.array([row.fb for row in out.rows]), spl_f, **extra)
        for row, f10 in zip(out.rows, again.f10):
            row.f10 = float(f10)
    out.milliseconds = (time.perf_counter() - start) * 1000.0
    return out


def _refine(grid: derived.BoxMap, values: dict[str, float], f: np.ndarray,
            limits: Constraints, goal: str, spl_f: float, bounds: dict[str, float],
            best: int, out: Search, simulator: type | None) -> Candidate:
    """Around the best cell, finer and finer grids of boxes; the best box
    that meets the constraints (the cell itself if none beats it)."""
    figures = grid.figures
    vented = grid.fb is not None
    # The cells run with Vab fastest: the grid's steps are the first cell's
    # neighbours along each axis.
    columns = grid.designs if not vented else int(np.count_nonzero(grid.fb == grid.fb[0]))
    step_vab = float(grid.vab[1] - grid.vab[0])
    step_fb = float(grid.fb[columns] - grid.fb[0]) if vented else 0.0
    current = _candidate(figures, best, False)
    current_score = float(score(figures, goal)[best])
    current_rank = _tie(current, goal)
    extra = {} if simulator is None else {"simulator": simulator}
    offsets = REFINE_OFFSETS
    # The largest volume allowed is an edge the best box often lies on.
    vab_top = bounds["map_vab_to"] if limits.vab_max is None else min(bounds["map_vab_to"],
                                                                      limits.vab_max)
    simulate = derived.BoxSimulator(values, grid.box, f, spl_f, f10=False, **extra)
    halvings = 0
    for _ in range(MAX_ROUNDS):
        if halvings == REFINE_ROUNDS:
            break
        vab = np.clip(current.vab + step_vab * offsets, bounds["map_vab_from"], vab_top)
        if vented:
            fb = np.clip(current.fb + step_fb * offsets, bounds["map_fb_from"], bounds["map_fb_to"])
            grid_fb, grid_vab = np.meshgrid(fb, vab, indexing="ij")
            vab, fb = grid_vab.ravel(), grid_fb.ravel()
        else:
            fb = None
        local = simulate(vab, fb)
        out.simulated += int(vab.size)
        masks = constraint_masks(local, grid.box, limits, values["Dp"])
        k = _best(local, goal, _meets_all(masks, vab.size))
        moved = False
        if k is not None:
            found = _candidate(local, k, True)
            found_score = float(score(local, goal)[k])
            if (found_score, _tie(found, goal)) < (current_score, current_rank):
                current, current_score, current_rank = found, found_score, _tie(found, goal)
                moved = True
        if not moved:
            step_vab /= 2.0
            step_fb /= 2.0
            halvings += 1
    return current


def _tie(candidate: Candidate, goal: str) -> float:
    """The tie-breaker of `ranking` for one box."""
    if goal == "smallest":
        return candidate.f3 if math.isfinite(candidate.f3) else math.inf
    return candidate.vab


def load_links(submitted: dict[str, str], candidates: list[Candidate], text) -> list[str]:
    """Per candidate, the page's query with design A's box replaced by the
    candidate's: following it loads the box into design A and keeps
    everything else.  `text` turns a value into a form field's text.  Each
    field is encoded once for all the links (the form has hundreds)."""
    pairs = {name: urlencode({name: value}) for name, value in submitted.items()}
    links = []
    for candidate in candidates:
        box = {"a_Vab": text(candidate.vab)}
        if candidate.fb is not None:
            box["a_fb"] = text(candidate.fb)
        query = pairs | {name: urlencode({name: value}) for name, value in box.items()}
        links.append("?" + "&".join(query.values()))
    return links


@dataclass
class TableRow:
    cells: list[str]  # as the header's columns
    href: str  # the page with this box loaded into design A
    refined: bool


def _number(value: float | None, digits: int = 1) -> str:
    if value is None:
        return "—"
    return f"{value:,.{digits}f}" if math.isfinite(value) else "n/a"


def table(found: Search, submitted: dict[str, str], text) -> tuple[list[str], list[TableRow]]:
    """The best boxes as the page's table: the header and a row per box,
    best first.  The first two columns are Vab (litres) and fb (Hz; a dash
    for the closed box); `text` turns a value into a form field's text for
    the link that loads the box."""
    header = ["Vab [litres]", "fb [Hz]", "f3 [Hz]", "f10 [Hz]", "Peak [dB]",
              f"Max SPL at {found.spl_f:g} Hz [dB]"]
    if found.box == "bass_reflex":
        header += ["Port air, peak [m/s]", "Port length [mm]"]
    elif found.box == "passive_radiator":
        header += ["Radiator, peak [mm]"]
    rows = []
    for row, link in zip(found.rows, load_links(submitted, found.rows, text)):
        cells = [_number(row.vab, 2), _number(row.fb, 2), _number(row.f3), _number(row.f10),
                 _number(row.peak, 2), _number(row.spl)]
        if found.box == "bass_reflex":
            cells += [_number(row.speed), _number(row.length, 0)]
        elif found.box == "passive_radiator":
            cells += [_number(row.radiator, 2)]
        rows.append(TableRow(cells, link, row.refined))
    return header, rows
