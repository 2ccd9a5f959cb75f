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
  figures at the maximum drive.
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
              re: float) -> MaxDrive:
    """Per frequency, the highest RMS drive before the first limit.

    `excursion` is the cone's peak excursion (mm) at the simulated drive
    `drive_voltage(vd, vrail)`.  The limits: the drive that takes the cone
    to Xmax, the rail's RMS value Vrail / sqrt(2), and the drive at which
    the input power V^2 / Re reaches the rated power Pe.  Where the cone
    does not move (|Xd| = 0) it sets no limit."""
    used = drive_voltage(vd, vrail)
    x = np.abs(np.asarray(excursion))
    with np.errstate(divide="ignore", invalid="ignore"):
        cone = np.where(x > 0.0, used * xmax / x, np.inf)
    candidates = np.stack(np.broadcast_arrays(cone, vrail / math.sqrt(2.0), math.sqrt(pe * re)))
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
    relative = levels - np.broadcast_to(np.asarray(asymptote, dtype=float),
                                        levels.shape[:1])[:, None]
    top = np.argmax(relative, axis=1)
    rows = np.arange(levels.shape[0])
    peak = relative[rows, top]
    columns = np.arange(f.size)
    under = (relative < -3.0) & (columns[None, :] < top[:, None])
    found = under.any(axis=1) & (peak >= -3.0)
    last = f.size - 1 - np.argmax(under[:, ::-1], axis=1)  # last point under, per row
    nxt = np.minimum(last + 1, f.size - 1)
    lo, hi = relative[rows, last], relative[rows, nxt]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.clip((-3.0 - lo) / (hi - lo), 0.0, 1.0)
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


def box_figures(values: dict[str, float], box: str, f: np.ndarray, vab: np.ndarray,
                fb: np.ndarray | None, spl_f: float | None = None,
                simulator: type = LSsimBL, f10: bool = True) -> BoxFigures:
    """Simulate the driver of `values` in each box (`vab[k]`, `fb[k]`) and
    reduce every result to the figures of `BoxFigures`.

    One call of the module per box over `f`, with the SPL frequency `spl_f`
    appended to the axis (the module computes each frequency on its own, so
    the other frequencies' results are unchanged).  The maximum drive is
    per frequency, as on the charts: the cone at Xmax, the rail, or the
    rated power `values["Pe"]`, whichever comes first.  f10 costs as much
    as f3 and the peak: without `f10` it is left NaN."""
    method = SIMULATIONS[box]
    v = values
    vab = np.asarray(vab, dtype=float)
    n, m = vab.size, f.size
    axis = np.asarray(f, dtype=float) if spl_f is None else np.append(f, float(spl_f))
    tunings = np.full(n, float(v["fb"])) if fb is None else np.asarray(fb, dtype=float)
    levels = np.empty((n, axis.size))
    # |Xd| and |Pv| or |Xpr|, peak mm: their moduli are taken per row, which
    # costs less than holding the complex rows.
    cone = np.empty((n, axis.size))
    vent = np.empty((n, m)) if box != "closed" else None
    qtc = np.empty(n) if box == "closed" else None
    res = None
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        for k, (volume, tuning) in enumerate(zip(vab.tolist(), tunings.tolist())):
            sim = simulator(v["Xmax"], v["Vrail"], v["Vd"], v["D"], v["Mmd"], v["Cms"],
                            v["Qms"], volume, v["BL"], v["Re"], v["Le"], v["r"], axis,
                            tuning, v["Dp"], v["Qp"], v["fp"], v["Mpr"])
            res = getattr(sim, method)()
            levels[k] = res[0]
            np.abs(res[3], out=cone[k])
            if vent is not None:
                np.abs(res[4][:m], out=vent[k])
            else:
                # Both Q's of the driver rise with its resonance in the box:
                # Qtc = Qts fc / fs.
                qtc[k] = float(res[12]) * float(res[7]) / float(res[6])
        # The moving mass and the cone area do not depend on the box.
        asymptote = pass_band_level(v["BL"], drive_voltage(v["Vd"], v["Vrail"]),
                                    float(res[SD_INDEX]), v["Re"], float(res[MMS_INDEX]), v["r"])
        f3, peak = f3_and_peak(f, levels[:, :m], asymptote)
        # f10 is f3 against an asymptote 7 dB lower: 3 dB under that is 10 dB
        # under the true one, followed down from the same highest point.
        f10_hz = (f3_and_peak(f, levels[:, :m], asymptote - 7.0)[0] if f10
                  else np.full(n, np.nan))
        # The maximum drive as max_drive gives it, as a gain over the drive
        # simulated: the cone's limit per frequency against the rail's and
        # the coil's, which are the same at every frequency.
        used = drive_voltage(v["Vd"], v["Vrail"])
        flat = min(v["Vrail"] / math.sqrt(2.0), math.sqrt(v["Pe"] * v["Re"]))
        # Where the cone does not move (|Xd| = 0) the division gives inf:
        # the cone sets no limit there.
        gain = np.divide(used * v["Xmax"], cone, out=cone)
        np.minimum(gain, flat, out=gain)
        gain /= used
        spl = (max_spl(levels[:, m], MaxDrive(gain[:, m] * used, np.zeros(n, int), gain[:, m]))
               if spl_f is not None else np.full(n, np.nan))
        speed = radiator = length = None
        if box == "bass_reflex":
            # Peak speed of the port's own air: 2 pi f |Pv| (fb/f)^2 / 1000,
            # at the maximum drive.
            air = vent
            air *= gain[:, :m]
            air *= (2.0 * np.pi / 1000.0) / np.asarray(f, dtype=float)
            speed = air.max(axis=1) * tunings**2
            length = port_length(vab, tunings, v["Dp"])
        elif box == "passive_radiator":
            air = vent
            air *= gain[:, :m]
            radiator = air.max(axis=1)
    return BoxFigures(vab, None if fb is None else tunings, f3, f10_hz, peak, spl, speed,
                      radiator, length, qtc, asymptote)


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
    theta = (2.0 * np.arange(1, 5) - 1.0) * math.pi / 8.0
    poles = -math.sinh(v) * np.sin(theta) + 1j * math.cosh(v) * np.cos(theta)
    _, b3, b2, b1, b0 = np.poly(poles).real  # the low-pass prototype's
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
