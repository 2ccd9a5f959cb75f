"""A driver in a closed box, a bass-reflex box or a box with a passive
radiator, solved as a lumped electro-mechano-acoustic circuit per frequency.

This is the tests' own model, written from the physics, to check the
example page's curves against: it shares nothing with the page's code.  It
uses the air the simulation uses (density 1.255 kg/m^3, speed of sound
343 m/s) and its moving mass, Mmd plus the air load of both faces of a
rigid piston, (16/3) rho a^3.

Unknowns, per frequency (s = j w):

    i     coil current [A]
    u     cone velocity, outwards [m/s]
    pb    box pressure [Pa]
    v     radiator velocity, outwards [m/s] (passive radiator)
    up    port volume velocity, out of the box [m^3/s] (bass reflex)
    ul    leak volume velocity, out of the box [m^3/s] (bass reflex)

Equations:

    (Re + s Le) i + BL u = V                        the coil and its back EMF
    (s Mms + Rms + 1/(s Cms)) u - BL i - Sd pb = 0  the cone, pushed out by the box air
    Sd u + Sp v + up + ul + s Cab pb = 0            the box air takes what leaves it
    (s Mpr + Rpr + 1/(s Cpr)) v - Sp pb = 0         the radiator, pushed out by the box air
    pb - s Map up = 0                               the port's air mass
    pb - Ral ul = 0                                 the leak

The radiated volume velocity is everything that leaves the box's outside:
Sd u + Sp v + up + ul (the leak is taken to radiate from the box).  The
pressure at r on the axis of a small source in an infinite baffle is
j w rho U / (2 pi r) exp(-j w r / c).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

RHO = 1.255  # kg/m^3
C = 343.0  # m/s


@dataclass
class Circuit:
    f: np.ndarray
    current: np.ndarray  # A, RMS
    volume_velocity: np.ndarray  # radiated, m^3/s RMS
    cone: np.ndarray  # cone excursion, mm peak (complex)
    vent: np.ndarray | None  # port air or radiator excursion, mm peak (complex)
    impedance: np.ndarray  # ohm
    pressure: np.ndarray  # Pa at r, half space, with the travel time
    drive: float  # V RMS

    @property
    def level(self) -> np.ndarray:
        return 20.0 * np.log10(np.abs(self.pressure) / 2e-5)


def driver(p: dict) -> dict:
    """The driver's SI quantities from the page's parameters."""
    a = p["D"] / 2000.0
    sd = math.pi * a * a
    mms = p["Mmd"] / 1000.0 + 16.0 / 3.0 * RHO * a**3
    cms = p["Cms"] * 1e-6
    rms = math.sqrt(mms / cms) / p["Qms"]
    return dict(a=a, sd=sd, mms=mms, cms=cms, rms=rms, fs=1 / (2 * math.pi * math.sqrt(mms * cms)),
                vas=RHO * C**2 * sd**2 * cms * 1000.0)


def radiator_mass_for_tuning(p: dict) -> float:
    """The radiator's moving mass [kg] whose free-air resonance is fp and
    whose resonance against its suspension and the box air together is fb."""
    cab = (p["Vab"] / 1000.0) / (RHO * C**2)
    sp = math.pi * (p["Dp"] / 2000.0) ** 2
    wp, wb = 2 * math.pi * p["fp"], 2 * math.pi * p["fb"]
    # k_susp = M wp^2, k_air = Sp^2 / Cab, M wb^2 = k_susp + k_air
    return sp**2 / cab / (wb**2 - wp**2)


def solve(p: dict, f, box: str, le: float | None = None, radiator_mass: float | None = None,
          radiator_compliance: float | None = None, radiator_loss: str = "series") -> Circuit:
    """Solve the circuit of design `p` (the page's units) in `box` over `f`.

    `le` overrides the coil inductance in mH (0 leaves it out).  For the
    passive radiator, `radiator_mass` [kg] is the radiator's moving mass;
    by default the one that tunes the box to the design's fb.  Its
    suspension's compliance [m/N] is `radiator_compliance`, by default the
    one that resonates with that mass at fp in free air.  The loss Qp
    sits, by `radiator_loss`, in series with the radiator ("series": its Q
    at fb, wb Mpr / Rpr), or in a leak across the box air ("leak": QL at fb,
    Ral wb Cab), or nowhere ("none")."""
    f = np.asarray(f, dtype=float)
    d = driver(p)
    s = 2j * math.pi * f
    le_h = (p["Le"] if le is None else le) * 1e-3
    cab = (p["Vab"] / 1000.0) / (RHO * C**2)
    sp = math.pi * (p["Dp"] / 2000.0) ** 2
    wb = 2 * math.pi * p["fb"]
    n = f.size
    one, zero = np.ones(n, complex), np.zeros(n, complex)
    # Unknowns: i, u, pb, v, up, ul
    if box == "closed":
        rad = (one, zero, zero)  # v = 0
        port_row = (zero, zero, zero, zero, one, zero)  # up = 0
        leak_row = (zero, zero, zero, zero, zero, one)  # ul = 0
    elif box == "bass_reflex":
        rad = (one, zero, zero)
        map_ = 1.0 / (wb**2 * cab)
        ral = p["Qp"] / (wb * cab)
        port_row = (zero, zero, one, zero, -s * map_, zero)
        leak_row = (zero, zero, one, zero, zero, -ral * one)
    elif box == "passive_radiator":
        mpr = radiator_mass_for_tuning(p) if radiator_mass is None else radiator_mass
        wp = 2 * math.pi * p["fp"]
        cpr = 1.0 / (mpr * wp**2) if radiator_compliance is None else radiator_compliance
        rpr = wb * mpr / p["Qp"] if radiator_loss == "series" else 0.0
        zr = s * mpr + rpr + 1 / (s * cpr)
        rad = (zr, -sp * one, None)
        port_row = (zero, zero, zero, zero, one, zero)
        if radiator_loss == "leak":
            ral = p["Qp"] / (wb * cab)
            leak_row = (zero, zero, one, zero, zero, -ral * one)
        else:
            leak_row = (zero, zero, zero, zero, zero, one)
    else:
        raise ValueError(box)
    zm = s * d["mms"] + d["rms"] + 1 / (s * d["cms"])
    rows = [
        (p["Re"] + s * le_h, p["BL"] * one, zero, zero, zero, zero),
        (-p["BL"] * one, zm, -d["sd"] * one, zero, zero, zero),
        (zero, d["sd"] * one, s * cab, sp * one if box == "passive_radiator" else zero, one, one),
        (zero, zero, rad[1] if box == "passive_radiator" else zero, rad[0], zero, zero),
        port_row,
        leak_row,
    ]
    m = np.stack([np.stack(row, -1) for row in rows], -2)
    drive = min(p["Vd"], p["Vrail"] / math.sqrt(2.0))
    rhs = np.zeros((n, 6), complex)
    rhs[:, 0] = drive
    i, u, pb, v, up, ul = np.moveaxis(np.linalg.solve(m, rhs[..., None])[..., 0], -1, 0)
    radiated = d["sd"] * u + sp * v + up + ul
    peak_mm = math.sqrt(2.0) * 1000.0
    cone = peak_mm * u / s
    if box == "bass_reflex":
        vent = peak_mm * up / (sp * s)
    elif box == "passive_radiator":
        vent = peak_mm * v / s
    else:
        vent = None
    w = 2 * math.pi * f
    pressure = 1j * w * RHO * radiated / (2 * math.pi * p["r"]) * np.exp(-1j * w * p["r"] / C)
    return Circuit(f, i, radiated, cone, vent, drive / i, pressure, drive)
