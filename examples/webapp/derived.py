"""Curves derived from a simulation for the example page, and the box map.

Everything here is plain NumPy over the module's results, so that the
tests can check it against independent computations:

* ``max_spl``: the level at the highest drive before the cone reaches Xmax
  or the amplifier its rail;
* ``group_delay``: -dphi/domega of the pressure, without the travel time to
  the listener;
* ``port_velocity``: the peak air speed in a bass-reflex port;
* ``box_map``: one simulation per box over a grid of box volumes (and
  tunings), reduced to the -3 dB frequency f3 and the pass-band peak.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass

import numpy as np

from app.calculations.loudspeaker import LSsimBL

SPEED_OF_SOUND = 343.0  # m/s, as the simulation uses
# Peak air speed in a port above which its noise becomes audible: about 5 %
# of the speed of sound is the usual rule of thumb.
PORT_NOISE_LIMIT = 17.0  # m/s

# The pass band that f3 and the peak are measured against: above the bass
# roll-off of a woofer in any box the map offers and below the roll-off of
# its voice-coil inductance.
PASS_BAND = (200.0, 1000.0)  # Hz

SIMULATIONS = {"closed": "closed_back", "bass_reflex": "bass_reflex",
               "passive_radiator": "passive_radiator"}


def drive_voltage(vd: float, vrail: float) -> float:
    """The RMS voltage the simulation drives with: Vd, unless a sine of that
    RMS value would clip at the rail, in which case the rail's RMS value."""
    rail_rms = vrail / math.sqrt(2.0)
    return rail_rms if rail_rms < vd else vd


def max_spl(level: np.ndarray, excursion: np.ndarray, xmax: float, vd: float,
            vrail: float) -> tuple[np.ndarray, np.ndarray]:
    """Level [dB] at the highest drive the cone or the amplifier allows.

    `level` and `excursion` (peak, mm) are the simulation's at the drive
    `drive_voltage(vd, vrail)`; the model is linear, so the level rises by
    20 log10 of the factor by which the drive can still grow.  Returns the
    level and, per frequency, True where Xmax (not the rail) sets it."""
    used = drive_voltage(vd, vrail)
    with np.errstate(divide="ignore", invalid="ignore"):
        cone_factor = xmax / np.abs(excursion)
        rail_factor = (vrail / math.sqrt(2.0)) / used
        factor = np.minimum(cone_factor, rail_factor)
        return np.asarray(level, dtype=float) + 20.0 * np.log10(factor), cone_factor < rail_factor


def group_delay(f: np.ndarray, pressure: np.ndarray, r: float) -> np.ndarray:
    """Group delay [ms] of the pressure at distance r, without r / c.

    The travel time is taken out of the phase before it is unwrapped: at a
    metre it turns the phase by some 370 rad at 20 kHz, far more than a
    log-spaced grid resolves.  The derivative is NumPy's second-order
    difference on the (uneven) angular-frequency grid."""
    w = 2.0 * np.pi * np.asarray(f, dtype=float)
    source = np.asarray(pressure) * np.exp(1j * w * (r / SPEED_OF_SOUND))
    phase = np.unwrap(np.angle(source))
    return -np.gradient(phase, w) * 1000.0


def port_velocity(f: np.ndarray, port_excursion: np.ndarray) -> np.ndarray:
    """Peak air speed [m/s] in the port from its peak excursion [mm]."""
    return 2.0 * np.pi * np.asarray(f, dtype=float) * np.abs(port_excursion) / 1000.0


def f3_and_peak(f: np.ndarray, levels: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Pass-band level, f3 and peak of each row of `levels` (dB over `f`).

    The pass-band level is the median level over PASS_BAND.  f3 is the
    frequency below the pass band where the level, followed down from the
    pass band, first falls 3 dB under it (interpolated on a log-frequency
    axis); NaN when it stays within 3 dB down to the bottom of the grid.  The
    peak is the highest level up to the top of the pass band, in dB above
    the pass-band level."""
    f = np.asarray(f, dtype=float)
    levels = np.atleast_2d(np.asarray(levels, dtype=float))
    band = (f >= PASS_BAND[0]) & (f <= PASS_BAND[1])
    below_band = f < PASS_BAND[0]
    if not band.any() or not below_band.any():
        raise ValueError("the frequency grid must reach below and into "
                         f"{PASS_BAND[0]:g} Hz to {PASS_BAND[1]:g} Hz")
    passband = np.median(levels[:, band], axis=1)
    peak = levels[:, f <= PASS_BAND[1]].max(axis=1) - passband
    threshold = passband - 3.0
    n_low = int(below_band.sum())  # f is ascending: the grid's first n_low points
    under = levels[:, :n_low] < threshold[:, None]
    found = under.any(axis=1)
    last = n_low - 1 - np.argmax(under[:, ::-1], axis=1)  # last point under, per row
    rows = np.arange(levels.shape[0])
    nxt = np.minimum(last + 1, f.size - 1)
    lo, hi = levels[rows, last], levels[rows, nxt]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.clip((threshold - lo) / (hi - lo), 0.0, 1.0)
    log_f = np.log(f)
    f3 = np.exp(log_f[last] + t * (log_f[nxt] - log_f[last]))
    return passband, np.where(found, f3, np.nan), peak


@dataclass
class BoxMap:
    box: str
    vab: np.ndarray  # litres, one per cell
    fb: np.ndarray | None  # Hz, one per cell; None for the closed box
    f3: np.ndarray  # Hz; NaN where the response holds down to the grid's bottom
    peak: np.ndarray  # dB above the pass-band level
    passband: np.ndarray  # dB
    designs: int
    seconds: float  # the simulations and their reduction


def box_map(values: dict[str, float], box: str, f: np.ndarray,
            vab_axis: np.ndarray, fb_axis: np.ndarray | None, simulator: type = LSsimBL) -> BoxMap:
    """Simulate the driver of `values` in every box of the grid.

    One call per box over the frequency grid `f`; the other parameters are
    those of `values`.  For the closed box `fb_axis` is None.  Cells are
    ordered with Vab varying fastest.  `simulator` is the module's LSsimBL,
    or a class with its signature and methods (the benchmark passes the
    NumPy transcription)."""
    method = SIMULATIONS[box]
    v = values
    if fb_axis is None:
        vab, fb = np.asarray(vab_axis, dtype=float), None
        tunings = [v["fb"]]
    else:
        grid_fb, grid_vab = np.meshgrid(fb_axis, vab_axis, indexing="ij")
        vab, fb = grid_vab.ravel(), grid_fb.ravel()
        tunings = list(map(float, fb_axis))
    start = time.perf_counter()
    levels = np.empty((vab.size, f.size))
    row = 0
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        for tuning in tunings:
            for volume in map(float, vab_axis):
                sim = simulator(v["Xmax"], v["Vrail"], v["Vd"], v["D"], v["Mmd"], v["Cms"],
                              v["Qms"], volume, v["BL"], v["Re"], v["Le"], v["r"], f,
                              tuning, v["Dp"], v["Qp"], v["fp"], v["Mpr"])
                levels[row] = getattr(sim, method)()[0]
                row += 1
        passband, f3, peak = f3_and_peak(f, levels)
    seconds = time.perf_counter() - start
    return BoxMap(box, vab, fb, f3, peak, passband, int(vab.size), seconds)
