"""One design through the module: ``app.calculations.loudspeaker`` run for
the design's box, and the curves derived from its results."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from app.calculations.loudspeaker import LSsimBL

from . import derived
from .form import Design


@dataclass
class Result:
    design: Design
    level: np.ndarray
    impedance: np.ndarray
    cone: np.ndarray
    vent: np.ndarray | None  # port or radiator excursion; None for the closed box
    figures: dict[str, float]
    pressure: np.ndarray  # complex, Pa at the distance r
    port: np.ndarray | None  # complex port excursion, mm; bass reflex only


def simulate(design: Design) -> Result:
    v = design.values
    params = LSsimBL(
        v["Xmax"], v["Vrail"], v["Vd"], v["D"], v["Mmd"], v["Cms"], v["Qms"], v["Vab"],
        v["BL"], v["Re"], v["Le"], v["r"], design.freqs,
        v["fb"], v["Dp"], v["Qp"], v["fp"], v["Mpr"],
    )
    # NaN and infinities are results here (Vmax below Qts 0.5, for one), so
    # NumPy's warnings about them would only clutter the server's log.
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        res = getattr(params, "closed_back" if design.box == "closed" else design.box)()
    if design.box == "closed":
        z, vent, tail = res[4], None, {"Vas": res[5], "fs": res[6], "fc": res[7]}
    else:
        z, vent = res[5], np.abs(res[4])
        tail = {"Vas": res[6], "fs": res[7], "Lp" if design.box == "bass_reflex" else "Cpr": res[19]}
    figures = {
        **tail,
        "Vmax": res[8], "Pe_max": res[9], "eta": res[10], "Qes": res[11], "Qts": res[12],
        "BLre": res[13], "EPB": res[14], "SEN": res[15],
    }
    return Result(design, np.asarray(res[0], dtype=float), np.abs(z), np.abs(res[3]), vent,
                  {k: float(x) for k, x in figures.items()}, np.asarray(res[1]),
                  np.asarray(res[4]) if design.box == "bass_reflex" else None)


def derived_curves(result: Result) -> dict[str, np.ndarray]:
    """Maximum SPL, group delay and (with a port) port air velocity."""
    v, f = result.design.values, result.design.freqs
    curves = {
        "spl": derived.max_spl(result.level, result.cone, v["Xmax"], v["Vd"], v["Vrail"])[0],
        "delay": derived.group_delay(f, result.pressure, v["r"]),
    }
    if result.port is not None:
        curves["port"] = derived.port_velocity(f, result.port)
    return curves
