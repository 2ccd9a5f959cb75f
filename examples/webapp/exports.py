"""Text files of a design's curves for crossover tools.

Both are whitespace-separated columns, one frequency per line, under a
header of comment lines that start with ``*``, which crossover and
measurement tools skip:

* FRD, the response: frequency [Hz], SPL [dB], phase [degrees];
* ZMA, the impedance: frequency [Hz], |Z| [ohm], phase [degrees].
"""

from __future__ import annotations

import re
from collections.abc import Iterable

import numpy as np

from .derived import source_pressure

_LINE_BREAKS = re.compile(r"[\x00-\x1f\x7f\u2028\u2029\x85]+")


def _header(lines: Iterable[str]) -> str:
    # A line break in a design's name would end the comment and make the rest
    # of the name a row of data.
    return "".join(f"* {_LINE_BREAKS.sub(' ', line)}\n" for line in lines)


def _columns(f: np.ndarray, magnitude: np.ndarray, phase: np.ndarray) -> str:
    rows = np.column_stack([np.asarray(f, dtype=float), magnitude, phase])
    return "".join(f"{a:.9g} {b:.9g} {c:.9g}\n" for a, b, c in rows)


def frd_text(f: np.ndarray, level: np.ndarray, pressure: np.ndarray, r: float,
             notes: Iterable[str]) -> str:
    """The response: the level in dB and the phase in degrees of the pressure
    with the travel time r / c to the listener taken out."""
    phase = np.degrees(np.angle(source_pressure(f, pressure, r)))
    return (_header([*notes, "Frequency [Hz]  SPL [dB]  Phase [deg]"])
            + _columns(f, np.asarray(level, dtype=float), phase))


def zma_text(f: np.ndarray, impedance: np.ndarray, notes: Iterable[str]) -> str:
    """The impedance: its magnitude in ohms and its phase in degrees."""
    z = np.asarray(impedance)
    return (_header([*notes, "Frequency [Hz]  |Z| [ohm]  Phase [deg]"])
            + _columns(f, np.abs(z), np.degrees(np.angle(z))))
