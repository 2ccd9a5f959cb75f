"""Curves derived from a simulation for the example page, and the box map.

Everything here is plain NumPy over the module's results, so that the
tests can check it against independent computations.  The module's own
results stay what they are; what is derived from them here is named for
the physical quantity it is:

* ``max_drive`` and ``max_spl``: per frequency, the highest drive before
  the first limit (the cone at Xmax, the amplifier at its rail, the voice
  coil at its rated power) and the level there;
* ``group_delay``: -dphi/domega of the pressure, without the travel time to
  the listener;
* ``port_flow``, ``port_excursion`` and ``port_velocity``: the air in a
  bass-reflex port, which carries only the port's share of the box's total
  volume velocity;
* ``pass_band_level`` and ``f3_and_peak``: the level a design tends to above
  its bass roll-off without the voice-coil inductance, and f3 and the peak
  against it;
* ``port_helper``: the port's figures at the maximum drive (peak air speed,
  the smallest diameter under the noise limit, its length and first pipe
  resonance);
* ``box_figures`` and ``box_map``: one simulation per box, over a list of
  boxes or a grid of box volumes (and tunings), reduced to f3, f10, the
  peak, the maximum SPL at one frequency and the port's or radiator's
  figures at the maximum drive, from the circuit's level and excursions;
* ``circuit_curves`` and the figures after it: the lumped circuit's curves
  and figures, derived from the module's tuple where an exact relation
  exists (the passive radiator's stiffness, the coil's current), the group
  delay on a local grid, the drive to Xmax, the sensitivity at 1 W, Qtc, a
  port's length and a radiator's tuning.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass

import numpy as np

from app.calculations.loudspeaker import LSsimBL

SPEED_OF_SOUND = 343.0  # m/s, as the simulation uses
AIR_DENSITY = 1.255  # kg/m^3, as the simulation uses
REFERENCE_PRESSURE = 2e-5  # Pa, 0 dB SPL
# Peak air speed in a port above which its noise becomes audible: about 5 %
# of the speed of sound is the usual rule of thumb.
PORT_NOISE_LIMIT = 17.0  # m/s
# The end correction of a port with one flanged end (0.849 radii, in the
# baffle) and one free end (0.613 radii, inside the box), in port radii;
# two flanged ends would be about 1.7.
END_CORRECTION = 1.462

SIMULATIONS = {"closed": "closed_back", "bass_reflex": "bass_reflex",
               "passive_radiator": "passive_radiator"}
# Where every alignment's result tuple holds the moving mass (with its air
# load, kg) and the diaphragm area (m^2).
MMS_INDEX, SD_INDEX = 16, 18

# What limits the drive at a frequency, in the order of `max_drive`'s limit codes.
LIMITS = ("Xmax", "rail", "Pe")


def drive_voltage(vd: float, vrail: float) -> float:
    """The RMS voltage the simulation drives with: Vd, unless a sine of that
    RMS value would clip at the rail, in which case the rail's RMS value."""
    rail_rms = vrail / math.sqrt(2.0)
    return rail_rms if rail_rms < vd else vd


@dataclass
class MaxDrive:
    volts: np.ndarray  # RMS drive at which the first limit is reached, per frequency
    limit: np.ndarray  # index into LIMITS of that limit
    gain: np.ndarray  # volts over the drive the simulation used (the model is linear)


def max_drive(excursion: np.ndarray, xmax: float, vd: float, vrail: float, pe: float,
              re: float, chain: np.ndarray | None = None) -> MaxDrive:
    """Per frequency, the highest RMS drive before the first limit.

    `excursion` is the cone's peak excursion (mm) at the simulated drive
    `drive_voltage(vd, vrail)`.  The limits: the drive that takes the cone
    to Xmax, the rail's RMS value Vrail / sqrt(2), and the drive at which
    the input power V^2 / Re reaches the rated power Pe.  Where the cone
    does not move (|Xd| = 0) it sets no limit.

    `chain` is the response H of filters before the amplifier (None: no
    filter).  The drive is then the signal at the filters' input, and every
    limit sits after them: the rail is reached by |H| times the drive, the
    rated power by its square over Re, and the cone's excursion is |H| times
    the unfiltered one, so each limit's drive is divided by |H|."""
    used = drive_voltage(vd, vrail)
    x = np.abs(np.asarray(excursion))
    h = 1.0 if chain is None else np.abs(np.asarray(chain))
    with np.errstate(divide="ignore", invalid="ignore"):
        cone = np.where(x > 0.0, used * xmax / x, np.inf)
        candidates = np.stack(np.broadcast_arrays(cone / h, vrail / math.sqrt(2.0) / h,
                                                  math.sqrt(pe * re) / h))
    limit = np.argmin(candidates, axis=0)
    volts = np.take_along_axis(candidates, limit[None], axis=0)[0]
    return MaxDrive(volts, limit, volts / used)


def max_spl(level: np.ndarray, drive: MaxDrive) -> np.ndarray:
    """Level [dB] at the maximum drive: the simulated level raised by
    20 log10 of the factor by which the drive can still grow."""
    with np.errstate(divide="ignore"):
        return np.asarray(level, dtype=float) + 20.0 * np.log10(drive.gain)


def source_pressure(f: np.ndarray, pressure: np.ndarray, r: float) -> np.ndarray:
    """The pressure with the travel time r / c to the listener taken out of
    its phase (at a metre that time turns the phase by some 370 rad at
    20 kHz, far more than a log-spaced grid resolves)."""
    w = 2.0 * np.pi * np.asarray(f, dtype=float)
    return np.asarray(pressure) * np.exp(1j * w * (r / SPEED_OF_SOUND))


def group_delay(f: np.ndarray, pressure: np.ndarray, r: float) -> np.ndarray:
    """Group delay [ms] of the pressure at distance r, without r / c.

    The derivative is NumPy's second-order difference on the (uneven)
    angular-frequency grid, of the phase unwrapped after the travel time is
    taken out."""
    w = 2.0 * np.pi * np.asarray(f, dtype=float)
    phase = np.unwrap(np.angle(source_pressure(f, pressure, r)))
    return -np.gradient(phase, w) * 1000.0


# ---------------------------------------------------------------------------
# The air in a bass-reflex port
#
# In the vented-box model the box air (compliance Cab) is shunted by the
# leak (QL, the module's Qp) and by the port's air mass Map, with
# Map Cab = 1 / wb^2.  The box's total volume velocity, cone, port and leak
# together, is the module's Ud = -s Cab p_box; the port carries
# p_box / (s Map) of it.  Their ratio is -1 / (s^2 Map Cab) = (fb / f)^2:
# real and positive, so the port's flow is in phase with the total, larger
# below the tuning and falling as 1/f^2 above it.


def port_share(f: np.ndarray, fb: float) -> np.ndarray:
    """The port's share of the box's total volume velocity, (fb / f)^2."""
    return (fb / np.asarray(f, dtype=float)) ** 2


def port_flow(f: np.ndarray, ud: np.ndarray, fb: float) -> np.ndarray:
    """The port's own volume velocity (complex, RMS m^3/s) from the module's
    total `Ud`."""
    return np.asarray(ud) * port_share(f, fb)


def port_excursion(f: np.ndarray, pv: np.ndarray, fb: float) -> np.ndarray:
    """The peak excursion [mm, complex] of the port's air from the module's
    `Pv`, which is the excursion the total volume velocity would give in the
    port area."""
    return np.asarray(pv) * port_share(f, fb)


def port_velocity(f: np.ndarray, excursion: np.ndarray) -> np.ndarray:
    """Peak air speed [m/s] in the port from the air's peak excursion [mm]."""
    return 2.0 * np.pi * np.asarray(f, dtype=float) * np.abs(excursion) / 1000.0


def effective_port_length(vab: float, fb: float, dp: float) -> float:
    """The acoustic length [m] of a port of diameter `dp` (mm) whose air mass
    tunes the box of `vab` litres to `fb`: c^2 Sp / (wb^2 Vab)."""
    sp = math.pi * (dp / 2000.0) ** 2
    wb = 2.0 * math.pi * fb
    return SPEED_OF_SOUND**2 * sp / (wb**2 * (vab / 1000.0))


@dataclass
class PortHelper:
    peak_velocity: float  # m/s, peak air speed at the maximum drive
    peak_frequency: float  # Hz, where it occurs on the grid
    min_diameter: float  # mm, the smallest port that keeps it at the noise limit
    length: float  # mm, the port's length with the end correction 1.462 radii
    pipe_resonance: float  # Hz, the first half-wave resonance of the port's air


def port_helper(f: np.ndarray, pv: np.ndarray, drive: MaxDrive, vab: float, fb: float,
                dp: float) -> PortHelper:
    """The port's figures at the maximum drive.

    The port's speed scales as 1/Sp at a given flow, and the flow does not
    depend on the port's diameter (only the tuning sets it), so the port
    that keeps the peak speed at the limit has the area Sp v_peak / limit."""
    speed = port_velocity(f, port_excursion(f, pv, fb)) * drive.gain
    top = int(np.nanargmax(speed))
    peak = float(speed[top])
    l_eff = effective_port_length(vab, fb, dp)
    return PortHelper(
        peak_velocity=peak,
        peak_frequency=float(np.asarray(f, dtype=float)[top]),
        min_diameter=dp * math.sqrt(peak / PORT_NOISE_LIMIT),
        length=1000.0 * (l_eff - END_CORRECTION * dp / 2000.0),
        pipe_resonance=SPEED_OF_SOUND / (2.0 * l_eff),
    )


# ---------------------------------------------------------------------------
# f3 and the peak


def pass_band_level(bl: float, vd: float, sd: float, re: float, mms: float, r: float) -> float:
    """The level [dB SPL, half space] a design tends to above its bass
    roll-off when the voice-coil inductance is left out: the mass-controlled
    cone's volume velocity BL Vd / (Re Mms w) Sd radiated into half space,
    |p| = rho BL Vd Sd / (2 pi r Re Mms).  `vd` is the RMS drive the module
    simulated, `mms` and `sd` its moving mass (kg) and diaphragm area (m^2)."""
    pressure = AIR_DENSITY * bl * vd * sd / (2.0 * math.pi * r * re * mms)
    return 20.0 * math.log10(pressure / REFERENCE_PRESSURE)


def f3_and_peak(f: np.ndarray, levels: np.ndarray,
                asymptote: np.ndarray | float) -> tuple[np.ndarray, np.ndarray]:
    """f3 and peak of each row of `levels` (dB over the ascending `f`)
    against its pass-band asymptote (dB, one per row or one for all).

    The peak is the highest level on the grid above the asymptote (negative
    where the response never reaches it).  f3 is where the level, followed
    down from that highest point, first falls 3 dB under the asymptote,
    interpolated on a log-frequency axis; NaN when it stays within 3 dB down
    to the bottom of the grid, or never comes within 3 dB."""
    f = np.asarray(f, dtype=float)
    levels = np.atleast_2d(np.asarray(levels, dtype=float))
    asymptote = np.asarray(asymptote, dtype=float)
    relative = levels - (asymptote if asymptote.ndim == 0 else asymptote[:, None])
    top = np.argmax(relative, axis=1)
    rows = np.arange(levels.shape[0])
    peak = relative[rows, top]
    columns = np.arange(f.size)
    under = relative < -3.0
    under &= columns[None, :] < top[:, None]
    found = under.any(axis=1) & (peak >= -3.0)
    last = f.size - 1 - np.argmax(under[:, ::-1], axis=1)  # last point under, per row
    nxt = np.minimum(last + 1, f.size - 1)
    lo, hi = relative[rows, last], relative[rows, nxt]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.minimum(np.maximum((-3.0 - lo) / (hi - lo), 0.0), 1.0)
    log_f = np.log(f)
    f3 = np.exp(log_f[last] + t * (log_f[nxt] - log_f[last]))
    return np.where(found, f3, np.nan), peak


# ---------------------------------------------------------------------------
# The box map


@dataclass
class BoxFigures:
    """What the map and the search read of each box, one entry per box."""
    vab: np.ndarray  # litres
    fb: np.ndarray | None  # Hz; None for the closed box
    f3: np.ndarray  # Hz; NaN as f3_and_peak gives it
    f10: np.ndarray  # Hz, where the level falls 10 dB under the asymptote; NaN likewise
    # (and everywhere when box_figures was not asked for it)
    peak: np.ndarray  # dB above the pass-band asymptote
    spl: np.ndarray  # dB SPL (half space) at the maximum drive at the SPL frequency
    speed: np.ndarray | None  # m/s, peak port air speed at the maximum drive (bass reflex)
    radiator: np.ndarray | None  # mm, peak radiator excursion at the maximum drive
    length: np.ndarray | None  # mm, the port's physical length (bass reflex)
    qtc: np.ndarray | None  # the closed box's total Q at its resonance
    asymptote: float  # dB, the pass-band asymptote (the same for every box)
    again: int = 0  # boxes simulated a second time, over the whole axis

    def put(self, boxes: np.ndarray, other: BoxFigures) -> None:
        """Take `other`'s figures for the boxes `boxes` (a mask or indices)."""
        for name in ("f3", "f10", "peak", "spl", "speed", "radiator", "qtc"):
            mine = getattr(self, name)
            if mine is not None:
                mine[boxes] = getattr(other, name)


def port_length(vab: np.ndarray | float, fb: np.ndarray | float, dp: float) -> np.ndarray:
    """The physical length [mm] of a port of diameter `dp` (mm) that tunes
    `vab` litres to `fb`: the acoustic length less the end correction.
    Negative where the end correction alone tunes lower than `fb` needs."""
    return 1000.0 * (effective_port_length(np.asarray(vab, dtype=float),
                                           np.asarray(fb, dtype=float), dp)
                     - END_CORRECTION * dp / 2000.0)


def cube_edge(vab: np.ndarray | float) -> np.ndarray:
    """The inside edge [mm] of a cube of `vab` litres: the longest straight
    port such a box holds, wall to wall."""
    return 100.0 * np.cbrt(np.asarray(vab, dtype=float))


# How many boxes box_figures simulates before it reduces their rows to
# figures.  A block's rows (some 56 bytes a frequency and box) are written
# into memory the block before it has already touched, and stay in the
# processor's cache until they are reduced; rows for every box of a large
# map would be fresh pages from the kernel on every call, which cost more
# than the simulations' own arithmetic.  64 boxes of the page's 165
# frequencies (about 0.6 MB of rows) were the fastest of 48 to 160.
BLOCK = 64


def bass_band(f: np.ndarray, d: float) -> int:
    """How many of the ascending frequencies `f` a box's figures are first
    read over: those below ka = MODULE_KA for a cone of `d` mm, and the
    first two at or above it (where the level is the module's alone, and
    whether it still rises there shows)."""
    return min(circuit_reach(f, d) + 2, np.asarray(f).size)


def box_figures(values: dict[str, float], box: str, f: np.ndarray, vab: np.ndarray,
                fb: np.ndarray | None, spl_f: float | None = None,
                simulator: type = LSsimBL, f10: bool = True) -> BoxFigures:
    """Simulate the driver of `values` in each box (`vab[k]`, `fb[k]`) and
    reduce every result to the figures of `BoxFigures`, as the page reads
    them over the whole of `f`.

    One call of the module per box, first over the bass band of `f` (up to
    ka 1, `bass_band`): a box's alignment peaks well below that, and above
    ka 1 its level and its port's air only fall once they fall.  A box
    whose level, port air or radiator excursion peaks above ka 0.5 in the
    band (a box so small for the cone that its resonance nears ka 1), or
    whose level still rises at the band's top (an overdamped driver, whose
    level dips where the circuit's low-pass blends into the module's), is
    simulated again over the whole of `f`.  The SPL frequency `spl_f` is appended to the
    axis (the module computes each frequency on its own, so the other
    frequencies' results are unchanged).  The maximum drive is per
    frequency, as on the charts: the cone at Xmax, the rail, or the rated
    power `values["Pe"]`, whichever comes first.  f10 costs as much as f3
    and the peak: without `f10` it is left NaN."""
    return BoxSimulator(values, box, f, spl_f, simulator, f10)(vab, fb)


class BoxSimulator:
    """`box_figures` of one driver over one axis, for call after call (the
    best-box search simulates round after round of boxes): the module's
    parameter set, a block's rows and what the reduction works out once are
    made on the first call and kept for the next."""

    def __init__(self, values: dict[str, float], box: str, f: np.ndarray,
                 spl_f: float | None = None, simulator: type = LSsimBL, f10: bool = True):
        self.values, self.box, self.spl_f, self.simulator, self.f10 = (
            values, box, spl_f, simulator, f10)
        self.f = np.asarray(f, dtype=float)
        band = bass_band(self.f, values["D"])
        # ka 0.5, an octave under the band's top: the boxes peaking above it
        # are simulated again (none when the band is the whole axis).
        self.late_above = (None if band == self.f.size
                           else CIRCUIT_KA * SPEED_OF_SOUND / (2.0 * np.pi * values["D"] / 2000.0))
        self.band = _BandSimulator(values, box, self.f[:band], spl_f, simulator, f10)
        self.whole: _BandSimulator | None = None

    def __call__(self, vab: np.ndarray, fb: np.ndarray | None) -> BoxFigures:
        """The figures of the boxes `vab[k]`, `fb[k]` (None: the driver's fb)."""
        vab = np.asarray(vab, dtype=float)
        tunings = (np.full(vab.size, float(self.values["fb"])) if fb is None
                   else np.asarray(fb, dtype=float))
        figures, late = self.band(vab, tunings, self.late_above)
        if late is not None and late.any():
            if self.whole is None:
                self.whole = _BandSimulator(self.values, self.box, self.f, self.spl_f,
                                            self.simulator, self.f10)
            whole, _ = self.whole(vab[late], tunings[late], None)
            figures.put(late, whole)
            figures.again = int(np.count_nonzero(late))
        if fb is None:
            figures.fb = None
        return figures


class _BandSimulator:
    """The boxes' figures over the frequencies `band` (and `spl_f`)."""

    def __init__(self, v: dict[str, float], box: str, band: np.ndarray, spl_f: float | None,
                 simulator: type, f10: bool):
        self.v, self.box, self.band, self.simulator, self.f10 = v, box, band, simulator, f10
        self.axis = band if spl_f is None else np.append(band, float(spl_f))
        self.sim = None
        self.rows: _Rows | None = None
        self.reduction: _Reduction | None = None

    def __call__(self, vab: np.ndarray, tunings: np.ndarray,
                 late_above: float | None) -> tuple[BoxFigures, np.ndarray | None]:
        """The figures of the boxes, and, unless `late_above` is None, which
        of them peak above that frequency."""
        v, box, band, axis = self.v, self.box, self.band, self.axis
        n = vab.size
        figures = BoxFigures(vab, tunings, np.empty(n), np.full(n, np.nan), np.empty(n),
                             np.full(n, np.nan),
                             np.empty(n) if box == "bass_reflex" else None,
                             np.empty(n) if box == "passive_radiator" else None,
                             port_length(vab, tunings, v["Dp"]) if box == "bass_reflex" else None,
                             np.empty(n) if box == "closed" else None,
                             math.nan if self.reduction is None else self.reduction.asymptote)
        late = None if late_above is None else np.zeros(n, dtype=bool)
        if n == 0:
            return figures, late
        volumes, tuned = vab.tolist(), tunings.tolist()
        if self.sim is None:
            # One parameter set for every box: the module reads its
            # attributes afresh on every call, so only the box's own two
            # change.
            self.sim = self.simulator(v["Xmax"], v["Vrail"], v["Vd"], v["D"], v["Mmd"], v["Cms"],
                                      v["Qms"], volumes[0], v["BL"], v["Re"], v["Le"], v["r"],
                                      axis, tuned[0], v["Dp"], v["Qp"], v["fp"], v["Mpr"])
        sim = self.sim
        simulate = getattr(sim, SIMULATIONS[box])
        if self.rows is None or self.rows.size < min(BLOCK, n):
            self.rows = _Rows(min(BLOCK, n), axis.size, box)
        rows = self.rows
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            for first in range(0, n, BLOCK):
                boxes = slice(first, min(first + BLOCK, n))
                if box == "passive_radiator":
                    # A radiator's excursion is a complex difference: its
                    # rows are the circuit's already, box by box.
                    for i, (volume, tuning) in enumerate(zip(volumes[boxes], tuned[boxes])):
                        sim.Vab, sim.fb = volume, tuning
                        res = simulate()
                        curves = circuit_curves(box, axis, res, v | {"Vab": volume, "fb": tuning})
                        rows.level[i] = level_of(curves.pressure)
                        rows.cone[i] = curves.cone
                        rows.vent[i] = curves.vent
                elif box == "bass_reflex":
                    for volume, tuning, level, cone, vent, impedance in zip(
                            volumes[boxes], tuned[boxes], *rows.views):
                        sim.Vab, sim.fb = volume, tuning
                        res = simulate()
                        level[...] = res[0]
                        cone[...] = res[3]
                        vent[...] = res[4]
                        impedance[...] = res[5]
                else:
                    for k, (volume, level, cone, impedance) in enumerate(
                            zip(volumes[boxes], *rows.views), first):
                        sim.Vab = volume
                        res = simulate()
                        level[...] = res[0]
                        cone[...] = res[3]
                        impedance[...] = res[4]
                        # Both Q's of the driver rise with its resonance in
                        # the box: Qtc = Qts fc / fs.
                        figures.qtc[k] = float(res[12]) * float(res[7]) / float(res[6])
                if self.reduction is None:
                    # The moving mass and the cone area do not depend on the box.
                    self.reduction = _Reduction(box, band, axis, v, float(res[MMS_INDEX]),
                                                float(res[SD_INDEX]), self.f10)
                    figures.asymptote = self.reduction.asymptote
                peaks = self.reduction.reduce(rows, boxes, vab[boxes], tunings[boxes], figures)
                if late is not None:
                    # Above ka 1 the level is the module's, a high-pass
                    # times a low-pass: once it falls it keeps falling.  A
                    # box whose level still rises over the band's last two
                    # frequencies may peak above the band.
                    count = boxes.stop - boxes.start
                    rising = rows.level[:count, band.size - 1] > rows.level[:count, band.size - 2]
                    late[boxes] = np.any(band[peaks] > late_above, axis=0) | rising
        return figures, late


class _Rows:
    """What a block of boxes leaves for the reduction, one row a box over the
    axis: the level, and the complex cone excursion, port (or radiator)
    excursion and impedance; and the reduction's own arrays of that shape.
    Every block's moduli and logs go into the same arrays: memory a block
    has touched is in the cache for the next, where a new array each time
    would be fresh pages from the kernel."""

    def __init__(self, size: int, columns: int, box: str):
        self.size = size
        shape = (size, columns)
        self.level = np.empty(shape)
        self.cone = np.empty(shape, dtype=complex)
        self.vent = np.empty(shape, dtype=complex) if box != "closed" else None
        self.impedance = np.empty(shape, dtype=complex)
        # Each box's rows, as views made once: the level, the cone, the port
        # (not for a closed box) and the impedance.
        self.views = [list(rows) for rows in (self.level, self.cone, self.vent, self.impedance)
                      if rows is not None]
        self.cone_modulus = np.empty(shape)
        self.vent_modulus = np.empty(shape) if box != "closed" else None
        self.log_flow, self.work = np.empty(shape), np.empty(shape)


class _Reduction:
    """The figures of blocks of boxes, from their rows; what does not depend
    on the box is worked out once."""

    def __init__(self, box: str, band: np.ndarray, axis: np.ndarray, v: dict[str, float],
                 mms: float, sd: float, f10: bool):
        self.box, self.band, self.axis, self.v, self.mms = box, band, axis, v, mms
        self.f10 = f10
        used = drive_voltage(v["Vd"], v["Vrail"])
        self.asymptote = pass_band_level(v["BL"], used, sd, v["Re"], mms, v["r"])
        # The maximum drive as max_drive gives it, as a gain over the drive
        # simulated: the cone's limit per frequency against the rail's and
        # the coil's, which are the same at every frequency.
        self.used = used
        self.flat = min(v["Vrail"] / math.sqrt(2.0), math.sqrt(v["Pe"] * v["Re"]))
        # The circuit's flow over the module's is |K/M|^w (circuit_log_flow):
        # half the log of the power ratio, weighted.
        self.half_weight = 0.5 * circuit_weight(axis, v["D"])
        # The vented cone, which the module leaves without the coil's
        # inductance, takes the circuit's current through |M|, the module's
        # low-pass.
        corner = inductance_corner(mms, v["Mmd"], v["Re"], v["Le"])
        self.lowpass = 1.0 / np.sqrt(1.0 + (2.0 * np.pi * axis / corner) ** 2)
        # A port's air speed, 2 pi f |Pv| (fb/f)^2 / 1000, without fb^2.
        self.speed_per_excursion = (2.0 * np.pi / 1000.0) / band

    def reduce(self, rows: _Rows, boxes: slice, vab: np.ndarray, tunings: np.ndarray,
               figures: BoxFigures) -> np.ndarray:
        """The figures of `rows`' first boxes, written to `figures` at
        `boxes`; returns where in the band their level peaks and, for a
        vented box, their port's air or radiator (one row each)."""
        box, v, m = self.box, self.v, self.band.size
        count = vab.size
        levels = rows.level[:count]
        cone = np.abs(rows.cone[:count], out=rows.cone_modulus[:count])
        # (The whole rows, contiguous, then the band's columns.)
        vent = (None if rows.vent is None
                else np.abs(rows.vent[:count], out=rows.vent_modulus[:count])[:, :m])
        if box != "passive_radiator":
            # The circuit's level is the module's times |flow|^2; the
            # radiated flow and a port's air scale by |flow|, and the vented
            # cone by |flow| |M|.
            log_flow = circuit_log_flow(self.axis, rows.impedance[:count], self.mms, v,
                                        self.half_weight, rows.log_flow[:count],
                                        rows.work[:count])
            levels += np.multiply(log_flow, 20.0 / math.log(10.0), out=rows.work[:count])
            flow = np.exp(log_flow, out=log_flow)
            cone *= flow
            if box == "bass_reflex":
                cone *= self.lowpass
                vent *= flow[:, :m]
        relative = levels[:, :m]
        figures.f3[boxes], figures.peak[boxes] = f3_and_peak(self.band, relative, self.asymptote)
        # Where in the band each box's level and its port's air or its
        # radiator peak.
        peaks = [np.argmax(relative, axis=1)]
        if self.f10:
            # f10 is f3 against an asymptote 7 dB lower: 3 dB under that is
            # 10 dB under the true one, followed down from the same highest
            # point.
            figures.f10[boxes] = f3_and_peak(self.band, relative, self.asymptote - 7.0)[0]
        # Where the cone does not move (|Xd| = 0) the division gives inf:
        # the cone sets no limit there.
        gain = np.divide(self.used * v["Xmax"], cone, out=cone)
        np.minimum(gain, self.flat, out=gain)
        gain /= self.used
        if self.axis.size > m:
            figures.spl[boxes] = max_spl(levels[:, m], MaxDrive(gain[:, m] * self.used,
                                                                np.zeros(count, int), gain[:, m]))
        if vent is not None:
            air = vent
            air *= gain[:, :m]
            if box == "bass_reflex":
                air *= self.speed_per_excursion
            top = np.argmax(air, axis=1)
            peaks.append(top)
            highest = air[np.arange(count), top]
            if box == "bass_reflex":
                figures.speed[boxes] = highest * tunings**2
            else:
                figures.radiator[boxes] = highest
        return np.array(peaks)


@dataclass
class BoxMap:
    box: str
    vab: np.ndarray  # litres, one per cell
    fb: np.ndarray | None  # Hz, one per cell; None for the closed box
    f3: np.ndarray  # Hz; NaN where the response holds down to the grid's bottom
    peak: np.ndarray  # dB above the pass-band asymptote
    asymptote: float  # dB, the pass-band asymptote (the same for every box)
    designs: int
    seconds: float  # the simulations and their reduction
    figures: BoxFigures | None = None  # every figure of every cell


def box_map(values: dict[str, float], box: str, f: np.ndarray,
            vab_axis: np.ndarray, fb_axis: np.ndarray | None, simulator: type = LSsimBL,
            spl_f: float | None = None, f10: bool = True) -> BoxMap:
    """Simulate the driver of `values` in every box of the grid.

    One call per box over the frequency grid `f`; the other parameters are
    those of `values`.  For the closed box `fb_axis` is None.  Cells are
    ordered with Vab varying fastest.  `simulator` is the module's LSsimBL,
    or a class with its signature and methods (the benchmark passes the
    NumPy transcription).  `spl_f` is the frequency of the maximum SPL of
    `BoxFigures`; `f10` says whether to find f10."""
    if fb_axis is None:
        vab, fb = np.asarray(vab_axis, dtype=float), None
    else:
        grid_fb, grid_vab = np.meshgrid(fb_axis, vab_axis, indexing="ij")
        vab, fb = grid_vab.ravel(), grid_fb.ravel()
    start = time.perf_counter()
    figures = box_figures(values, box, f, vab, fb, spl_f, simulator, f10)
    seconds = time.perf_counter() - start
    return BoxMap(box, vab, fb, figures.f3, figures.peak, figures.asymptote, int(vab.size),
                  seconds, figures)


# ---------------------------------------------------------------------------
# The circuit's curves
#
# The module's tuples are its documented model, and two of its departures
# from the lumped circuit of driver, box and radiator have exact mends that
# use only the tuple's own values:
#
# * The passive radiator.  In the circuit the cone sees, besides its own
#   suspension, the box air in series with the radiator's suspension; the
#   module's cone excursion and motional impedance leave that stiffness out.
#   With alpha = Vas/Vab and gamma = (fb/fp)^2 - 1 (the radiator's
#   suspension against the box air, Cap/Cab), the circuit's are the module's
#   times (1 + gamma) / (1 + alpha + gamma) at every frequency: the same
#   quartic, a different constant.  The net volume velocity is the
#   circuit's already.
# * The coil's inductance.  The module's Z holds Le in series, as the
#   circuit does, but its Ud multiplies the inductance-free response by the
#   low-pass 1 / (1 + j w / Wu1), Wu1 = (Mms/Mmd) (Re/Le), and its vented
#   cone excursion leaves Le out.  In the circuit the cone's force is BL
#   times the coil current, and the current with Le is the current without
#   it times (Z - j w Le) / Z.  At high frequency the module's low-pass sits
#   Mms/Mmd above the circuit's: a rise that stands for the cone's air load
#   falling away once the cone is no longer small against the wavelength.
#   The page follows the circuit up to ka = 0.5 and returns to the module's
#   rise by ka = 1, blending in log frequency, so the curve has no step.

CIRCUIT_KA = 0.5  # up to this ka the page's curves are the circuit's
MODULE_KA = 1.0  # from this ka on they keep the module's high-frequency rise


def radiator_factor(alpha: float, fb: float, fp: float) -> float:
    """(1 + gamma) / (1 + alpha + gamma): the circuit's cone excursion and
    motional impedance of a passive-radiator box over the module's."""
    gamma = (fb / fp) ** 2 - 1.0
    return (1.0 + gamma) / (1.0 + alpha + gamma)


def blocked_impedance(f: np.ndarray, re: float, le: float) -> np.ndarray:
    """Re + j w Le [ohm], `le` in mH: the coil held still."""
    return re + 2j * np.pi * np.asarray(f, dtype=float) * le * 1e-3


def radiator_impedance(f: np.ndarray, z: np.ndarray, re: float, le: float,
                       factor: float) -> np.ndarray:
    """The circuit's impedance [ohm] of a passive-radiator box: the module's
    motional part scaled by `radiator_factor`."""
    zb = blocked_impedance(f, re, le)
    return zb + (np.asarray(z) - zb) * factor


def inductance_corner(mms: float, mmd: float, re: float, le: float) -> float:
    """The module's Wu1 [rad/s]: (Mms/Mmd) (Re/Le), `mms` in kg, `mmd` in g,
    `le` in mH."""
    return ((1000000 * mms) * re) / (mmd * le)


def coil_current_ratio(f: np.ndarray, z: np.ndarray, le: float) -> np.ndarray:
    """(Z - j w Le) / Z: the coil current with the inductance over the
    current without it, for the same drive."""
    z = np.asarray(z)
    return (z - 2j * np.pi * np.asarray(f, dtype=float) * le * 1e-3) / z


def circuit_weight(f: np.ndarray, d: float) -> np.ndarray:
    """1 up to ka = CIRCUIT_KA, 0 from ka = MODULE_KA, a raised cosine in
    log frequency between; `d` is the cone's diameter in mm."""
    ka = 2.0 * np.pi * np.asarray(f, dtype=float) * (d / 2000.0) / SPEED_OF_SOUND
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.log(ka / CIRCUIT_KA) / math.log(MODULE_KA / CIRCUIT_KA)
    # fmax and fmin drop a NaN for the other operand: NaN and -inf (f = 0)
    # give 0, +inf gives 1.
    t = np.fmin(np.fmax(t, 0.0), 1.0)
    return 0.5 + 0.5 * np.cos(np.pi * t)


@dataclass
class CircuitCurves:
    """A design's curves as the page draws them (complex, the module's units)."""
    pressure: np.ndarray  # Pa at r, with the travel time
    volume_velocity: np.ndarray  # radiated, m^3/s RMS
    cone: np.ndarray  # mm peak
    vent: np.ndarray | None  # the module's Pv scaled alike, or the radiator's excursion, mm peak
    impedance: np.ndarray  # ohm
    radiator_factor: float  # 1 unless a passive radiator
    current_ratio: np.ndarray  # (Z - j w Le) / Z


def circuit_curves(box: str, f: np.ndarray, res: tuple, v: dict[str, float]) -> CircuitCurves:
    """The circuit's curves from the module's tuple `res` of alignment `box`
    over `f`, for the page's parameters `v` (the form's units)."""
    f = np.asarray(f, dtype=float)
    w = 2.0 * np.pi * f
    closed = box == "closed"
    z = np.asarray(res[4] if closed else res[5])
    vas = float(res[5] if closed else res[6])
    mms, sd = float(res[MMS_INDEX]), float(res[SD_INDEX])
    k = 1.0
    if box == "passive_radiator":
        k = radiator_factor(vas / v["Vab"], v["fb"], v["fp"])
        z = radiator_impedance(f, z, v["Re"], v["Le"], k)
    current = coil_current_ratio(f, z, v["Le"])
    lowpass = 1.0 / (1.0 + 1j * w / inductance_corner(mms, v["Mmd"], v["Re"], v["Le"]))
    weight = circuit_weight(f, v["D"])
    # The circuit's, times (module's low-pass / circuit's current)^(1 - weight).
    keep_rise = np.exp((1.0 - weight) * np.log(lowpass / current))
    flow = current / lowpass * keep_rise  # on what carries the module's low-pass
    motion = current * keep_rise  # on what the module leaves the inductance out of
    ud = np.asarray(res[2]) * flow
    cone = np.asarray(res[3]) * (flow if closed else motion * k)
    vent = None
    if box == "bass_reflex":
        vent = np.asarray(res[4]) * flow
    elif box == "passive_radiator":
        sp = math.pi * (v["Dp"] / 1000.0) ** 2 / 4.0
        with np.errstate(divide="ignore", invalid="ignore"):
            vent = (math.sqrt(2.0) * 1000.0) * ud / (1j * w * sp) - cone * sd / sp
    return CircuitCurves(np.asarray(res[1]) * flow, ud, cone, vent, z, k, current)


def circuit_reach(f: np.ndarray, d: float) -> int:
    """How many of the ascending frequencies `f` lie below ka = MODULE_KA,
    where the page's level departs from the module's FR."""
    return int(np.searchsorted(np.asarray(f, dtype=float),
                               MODULE_KA * SPEED_OF_SOUND / (2.0 * np.pi * d / 2000.0)))


def circuit_log_flow(f: np.ndarray, z: np.ndarray, mms: float, v: dict[str, float],
                     half_weight: np.ndarray, out: np.ndarray | None = None,
                     work: np.ndarray | None = None) -> np.ndarray:
    """ln |flow|, the lumped circuit's radiated flow over the module's, as
    `circuit_curves` gives it for a closed or bass-reflex box, for many
    boxes at once: `z` holds the module's impedance of one box per row over
    the ascending `f`; `v` gives the driver and `half_weight` is half
    `circuit_weight` over `f`.  Only the modulus, in real arithmetic: the
    box map's cheap path.  The page's level is the module's FR plus
    20 log10 |flow|.  `out` and `work`, real arrays of `z`'s shape, take the
    result and the squared modulus of Z where given."""
    f = np.asarray(f, dtype=float)
    z = np.asarray(z)
    w = 2.0 * np.pi * f
    x = w * (v["Le"] * 1e-3)  # the coil's reactance
    # |K|^2 = |Z - j X|^2 / |Z|^2 = 1 + X (X - 2 Im Z) / |Z|^2, whose log
    # log1p takes without the loss of digits near 1; |1/M|^2 = 1 + (w/Wu1)^2.
    # The real and imaginary parts as strided views of the complex rows.
    parts = z.view(float)
    re, im = parts[..., 0::2], parts[..., 1::2]
    power = np.multiply(re, re, out=work)
    log_flow = np.multiply(im, im, out=out)
    power += log_flow
    np.multiply(im, -2.0 * x, out=log_flow)
    log_flow += x * x
    log_flow /= power
    np.log1p(log_flow, out=log_flow)
    log_flow += np.log1p((w / inductance_corner(mms, v["Mmd"], v["Re"], v["Le"])) ** 2)
    # ln |(K/M)^w|: the circuit's below ka 0.5, the module's above ka 1.
    log_flow *= half_weight
    return log_flow


def level_of(pressure: np.ndarray) -> np.ndarray:
    """SPL [dB re 20 uPa] of a pressure [Pa]."""
    with np.errstate(divide="ignore"):
        return 20.0 * np.log10(np.abs(pressure) / REFERENCE_PRESSURE)


# Relative half-step of the local grid on which `local_group_delay` differentiates.
DELAY_STEP = 1e-4


def local_group_delay(f: np.ndarray, pressure_at, r: float) -> np.ndarray:
    """Group delay [ms] of the pressure, without r / c, by a central
    difference on a local grid f (1 -+ DELAY_STEP) around every frequency:
    `pressure_at(g)` gives the pressure over any frequencies g.

    The error of the difference is of order DELAY_STEP^2, whatever the
    grid's spacing.  Where the two local points straddle a zero of the
    response on the frequency axis (a passive radiator's notch at fp) the
    phase steps by pi, a delay without width: NaN there, a break in the curve."""
    f = np.asarray(f, dtype=float)
    up = source_pressure(f * (1 + DELAY_STEP), pressure_at(f * (1 + DELAY_STEP)), r)
    down = source_pressure(f * (1 - DELAY_STEP), pressure_at(f * (1 - DELAY_STEP)), r)
    turn = np.angle(up * np.conj(down))
    delay = -turn / (2.0 * np.pi * f * 2 * DELAY_STEP) * 1000.0
    return np.where(np.abs(turn) < np.pi / 2, delay, np.nan)


def break_at(f: np.ndarray, curve: np.ndarray, frequency: float) -> np.ndarray:
    """`curve` with NaN at the grid point nearest `frequency` when it lies
    inside the grid: the chart's line breaks there."""
    f = np.asarray(f, dtype=float)
    out = np.array(curve, dtype=float)
    if f[0] <= frequency <= f[-1]:
        out[int(np.argmin(np.abs(np.log(f / frequency))))] = np.nan
    return out


# ---------------------------------------------------------------------------
# Figures of the circuit


@dataclass
class XmaxDrive:
    volts: float  # peak volts at which the cone first reaches Xmax
    power: float  # W into Re of a sine with that peak
    frequency: float  # Hz, where it does


def xmax_drive(f: np.ndarray, cone: np.ndarray, cone_at, xmax: float, used: float,
               re: float) -> XmaxDrive:
    """The lowest drive at which the cone reaches Xmax over the grid `f`.

    `cone` is the cone's peak excursion [mm] over `f` at the RMS drive
    `used`, and `cone_at(g)` gives it over any frequencies g.  The grid's
    smallest drive is refined on a fine grid between its neighbours."""
    f = np.asarray(f, dtype=float)
    volts = used * xmax / np.abs(cone)
    k = int(np.nanargmin(volts))
    fine = np.geomspace(f[max(k - 1, 0)], f[min(k + 1, f.size - 1)], 201)
    fine_volts = used * xmax / np.abs(cone_at(fine))
    j = int(np.nanargmin(fine_volts))
    rms = float(fine_volts[j])
    return XmaxDrive(math.sqrt(2.0) * rms, rms**2 / re, float(fine[j]))


def sensitivity(asymptote: float, used: float, re: float, r: float) -> float:
    """The pass-band level [dB, half space] at 1 W into Re and 1 m: the
    asymptote at the drive `used` and distance `r`, scaled."""
    return asymptote - 20.0 * math.log10(used / math.sqrt(re)) + 20.0 * math.log10(r)


def closed_box_q(qts: float, vas: float, vab: float) -> float:
    """Qtc: the driver's Q raised by the box air's stiffness, Qts sqrt(1 + Vas/Vab)."""
    return qts * math.sqrt(1.0 + vas / vab)


# A radiator's entered and physical tuning that differ by more than this are flagged.
RADIATOR_TUNING_TOLERANCE = 0.02


def radiator_stiffness_of_air(vab: float, dp: float) -> float:
    """Sp^2 / Cab [N/m]: the box air's stiffness on a radiator of `dp` mm."""
    sp = math.pi * (dp / 2000.0) ** 2
    return sp**2 * AIR_DENSITY * SPEED_OF_SOUND**2 / (vab / 1000.0)


def radiator_tuning(vab: float, fp: float, dp: float, mpr: float) -> float:
    """The tuning [Hz] a radiator of mass `mpr` (g) and free-air resonance
    `fp` gives in `vab` litres: its mass against its suspension (Mpr wp^2)
    and the box air together."""
    m = mpr / 1000.0
    wp = 2.0 * math.pi * fp
    return math.sqrt((m * wp**2 + radiator_stiffness_of_air(vab, dp)) / m) / (2.0 * math.pi)


def radiator_mass_for(vab: float, fb: float, fp: float, dp: float, mpr: float) -> float:
    """The radiator mass [g] that tunes `vab` litres to `fb` with the
    suspension of a radiator of `mpr` g resonating at `fp` in free air."""
    k = mpr / 1000.0 * (2.0 * math.pi * fp) ** 2
    return 1000.0 * (k + radiator_stiffness_of_air(vab, dp)) / (2.0 * math.pi * fb) ** 2


# ---------------------------------------------------------------------------
# Classic vented-box alignments
#
# A driver of total Q `Qt` in a lossless vented box (no leak, no Le) is a
# fourth-order high-pass s^4 / (s^4 + a1 s^3 + a2 s^2 + a3 s + 1) in
# s T0, T0 = 1 / sqrt(ws wb), with h = fb / fs and alpha = Vas / Vab:
#     a1 = 1 / (Qt sqrt(h)),  a2 = (alpha + 1 + h^2) / h,  a3 = sqrt(h) / Qt.
# Its squared magnitude's denominator is
#     w^8 + (a1^2 - 2 a2) w^6 + (a2^2 + 2 - 2 a1 a3) w^4 + (a3^2 - 2 a2) w^2 + 1.
# B4 (Butterworth) zeroes the w^6, w^4 and w^2 terms, which needs
# Qt = 1 / sqrt(4 + 2 sqrt(2)) = 0.383; QB3 zeroes the first two for a lower
# Qt and leaves B w^2 (B > 0); C4 (Chebyshev, equal ripple) takes a higher Qt
# and peaks above the pass band by its ripple.

B4_Q = 1.0 / math.sqrt(4.0 + 2.0 * math.sqrt(2.0))


@dataclass
class Alignment:
    name: str  # "B4", "QB3" or "C4"
    alpha: float  # Vas / Vab
    h: float  # fb / fs
    ripple: float  # dB, C4's peak above the pass band; 0 for B4 and QB3


def _chebyshev(ripple_db: float) -> tuple[float, float, float]:
    """a1, a2, a3 of the fourth-order Chebyshev high-pass of `ripple_db`,
    scaled so that its polynomial's first and last coefficients are 1."""
    eps = math.sqrt(10.0 ** (ripple_db / 10.0) - 1.0)
    v = math.asinh(1.0 / eps) / 4.0
    # The low-pass prototype's poles -sinh(v) sin(t) + j cosh(v) cos(t), for
    # t = pi/8, 3pi/8, 5pi/8, 7pi/8, are two conjugate pairs (t and pi - t):
    # its polynomial s^4 + b3 s^3 + b2 s^2 + b1 s + b0 is the product of the
    # pairs' quadratics s^2 + p s + q.
    (p1, q1), (p2, q2) = (
        (2.0 * math.sinh(v) * math.sin(t),
         (math.sinh(v) * math.sin(t)) ** 2 + (math.cosh(v) * math.cos(t)) ** 2)
        for t in (math.pi / 8.0, 3.0 * math.pi / 8.0))
    b3, b2, b1, b0 = p1 + p2, q1 + q2 + p1 * p2, p1 * q2 + p2 * q1, q1 * q2
    return b1 / b0**0.75, b2 / math.sqrt(b0), b3 / b0**0.25


def vented_alignment(qt: float) -> Alignment | None:
    """The classic lossless alignment of a driver of total Q `qt`: QB3 below
    0.383, B4 at it, C4 above (ripple up to 3 dB); None where none fits."""
    if not (math.isfinite(qt) and qt > 0.0):
        return None
    if qt <= B4_Q:
        a2 = math.sqrt(2.0 / qt**2 - 2.0)
        h = 1.0 / (2.0 * qt**2 * a2)
        alpha = 1.0 / (2.0 * qt**2) - 1.0 - h**2
        name = "B4" if math.isclose(qt, B4_Q, rel_tol=1e-4) else "QB3"
        return Alignment(name, alpha, h, 0.0) if alpha > 0.0 else None

    def q_of(ripple: float) -> float:
        a1, _, a3 = _chebyshev(ripple)
        return 1.0 / math.sqrt(a1 * a3)

    low, high = 1e-9, 3.0
    if q_of(high) < qt:
        return None
    for _ in range(60):  # Q rises with the ripple: bisect
        mid = 0.5 * (low + high)
        low, high = (mid, high) if q_of(mid) < qt else (low, mid)
    ripple = 0.5 * (low + high)
    a1, a2, a3 = _chebyshev(ripple)
    h = float(a3 / a1)
    alpha = float(h * a2 - 1.0 - h**2)
    name = "B4" if math.isclose(qt, B4_Q, rel_tol=1e-4) else "C4"
    return Alignment(name, alpha, h, ripple) if alpha > 0.0 else None
