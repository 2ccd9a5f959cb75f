"""The drive before the amplifier and the space the box radiates into.

Plain NumPy: exact transfer functions over a frequency axis, each named for
the filter or model it is, and two small settings classes that the page's
simulation multiplies the module's results by.  The module itself always
computes a box driven straight by the amplifier into half space (a source in
an infinite baffle); what is here is linear and time-invariant, so it
multiplies:

* ``SignalChain``: a high-pass (Butterworth of order 1 to 4, or a
  second-order section of chosen f and Q) and a Linkwitz transform, before
  the amplifier.  Its response H multiplies every quantity the voltage
  drives: the pressure, the cone's and the port's or radiator's motion, the
  port's flow.  The impedance does not see it.
* ``RadiationSpace``: half space (the module's own, gain 1), full space
  (gain 1/2: the same volume velocity into twice the solid angle), or a
  finite baffle with Murphy's baffle step, and optionally a pressure-vessel
  room gain.  It multiplies only the pressure (level, phase, group delay,
  maximum SPL): the box's motion does not depend on where its sound goes,
  in this model.

Every response is the complex value at s = j 2 pi f, with its phase, so that
the group delay and the FRD export's phase follow it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

# Murphy's baffle step: the step is half done (3 dB of its 6 dB) at
# f = 4560 / W with the baffle's width W in inches (J. Murphy, "Introduction
# to Loudspeaker Design"), which is 115.8 Hz m / W in metres.  A rectangle
# enters with the mean of its width and height.
MURPHY_CONSTANT = 4560.0 * 0.0254  # Hz m

HIGH_PASSES = {
    "none": "None",
    "bw1": "Butterworth, 1st order",
    "bw2": "Butterworth, 2nd order",
    "bw3": "Butterworth, 3rd order",
    "bw4": "Butterworth, 4th order",
    "q2": "2nd order, chosen Q",
}
SPACES = {
    "half": "Half space (2π)",
    "full": "Full space (4π)",
    "baffle": "Baffle, Murphy's step",
}


def _s(f: np.ndarray) -> np.ndarray:
    return 2j * np.pi * np.asarray(f, dtype=float)


def butterworth_highpass(f: np.ndarray, fc: float, order: int) -> np.ndarray:
    """A Butterworth high-pass of `order` with its -3.01 dB corner at `fc`.

    The low-pass prototype's poles p_k = exp(j pi (2k + n - 1) / (2n)) lie on
    the left half of the unit circle; the high-pass is the prototype at
    wc / s, so each pole gives a factor -p_k s / (wc - p_k s) (the product of
    the -p_k is 1)."""
    s = _s(f)
    wc = 2.0 * math.pi * fc
    h = np.ones_like(s)
    for k in range(1, order + 1):
        pole = np.exp(1j * math.pi * (2 * k + order - 1) / (2 * order))
        h = h * (-pole * s) / (wc - pole * s)
    return h


def second_order_highpass(f: np.ndarray, f0: float, q: float) -> np.ndarray:
    """s^2 / (s^2 + s w0 / Q + w0^2): the closed box's own shape."""
    s = _s(f)
    w0 = 2.0 * math.pi * f0
    return s * s / (s * s + s * w0 / q + w0 * w0)


def linkwitz_transform(f: np.ndarray, f0: float, q0: float, fp: float, qp: float) -> np.ndarray:
    """The Linkwitz transform: (s^2 + s w0/Q0 + w0^2) / (s^2 + s wp/Qp + wp^2).

    Its zeros cancel the poles of a closed box with fc = f0 and Qtc = Q0 and
    put the poles of a second-order high-pass at (fp, Qp) in their place; it
    tends to 1 in the pass band and to (f0 / fp)^2 at the lowest
    frequencies, the boost the amplifier must deliver."""
    s = _s(f)
    w0, wp = 2.0 * math.pi * f0, 2.0 * math.pi * fp
    return (s * s + s * w0 / q0 + w0 * w0) / (s * s + s * wp / qp + wp * wp)


def full_space(f: np.ndarray) -> np.ndarray:
    """Full space against half space: the same volume velocity spread over
    twice the solid angle, 1/2 (-6.02 dB) at every frequency."""
    return np.full(np.shape(f), 0.5, dtype=complex)


def baffle_step_frequency(width_mm: float, height_mm: float) -> float:
    """Murphy's frequency, where the baffle step is half done (Hz), for a
    baffle of the mean of `width_mm` and `height_mm`."""
    return MURPHY_CONSTANT / ((width_mm + height_mm) / 2000.0)


def murphy_baffle_step(f: np.ndarray, width_mm: float, height_mm: float) -> np.ndarray:
    """Murphy's baffle step against half space: a first-order shelf from 1/2
    (full space, the wavelength much larger than the baffle) to 1 (half
    space, the baffle large against the wavelength),
    (1 + s / wa) / (2 + s / wa), whose corners wa and 2 wa sit an octave
    apart around the half-way frequency sqrt(2) wa, where it is -3.01 dB."""
    fa = baffle_step_frequency(width_mm, height_mm) / math.sqrt(2.0)
    x = _s(f) / (2.0 * math.pi * fa)
    return (1.0 + x) / (2.0 + x)


def pressure_vessel_gain(f: np.ndarray, f_room: float) -> np.ndarray:
    """Room gain, the pressure-vessel model: below the frequency where the
    room's longest dimension is half a wavelength, the room's air is
    compressed as a whole, so the pressure follows the cone's displacement
    instead of its acceleration and rises 12 dB per octave towards the bass.
    Modelled as the inverse of a second-order Butterworth high-pass at
    `f_room`, (s^2 + sqrt(2) wr s + wr^2) / s^2: |G|^2 = 1 + (f_room / f)^4,
    +3.01 dB at f_room and 1 well above it."""
    s = _s(f)
    wr = 2.0 * math.pi * f_room
    return (s * s + math.sqrt(2.0) * wr * s + wr * wr) / (s * s)


@dataclass(frozen=True)
class SignalChain:
    """The filters before the amplifier.  The defaults are no filter."""

    high_pass: str = "none"  # a key of HIGH_PASSES
    hp_f: float = 20.0  # Hz
    hp_q: float = math.sqrt(0.5)
    linkwitz: bool = False
    lt_f0: float = 50.0  # Hz, the closed box's fc
    lt_q0: float = 0.9  # the closed box's Qtc
    lt_fp: float = 25.0  # Hz, the target's f
    lt_qp: float = math.sqrt(0.5)  # the target's Q

    @property
    def active(self) -> bool:
        return self.high_pass != "none" or self.linkwitz

    def response(self, f: np.ndarray) -> np.ndarray:
        """H at the frequencies `f`: the product of the chosen filters."""
        h = np.ones(np.shape(f), dtype=complex)
        if self.high_pass == "q2":
            h = h * second_order_highpass(f, self.hp_f, self.hp_q)
        elif self.high_pass != "none":
            h = h * butterworth_highpass(f, self.hp_f, int(self.high_pass[2:]))
        if self.linkwitz:
            h = h * linkwitz_transform(f, self.lt_f0, self.lt_q0, self.lt_fp, self.lt_qp)
        return h

    def describe(self) -> str:
        parts = []
        if self.high_pass == "q2":
            parts.append(f"2nd-order high-pass at {self.hp_f:g} Hz, Q {self.hp_q:g}")
        elif self.high_pass != "none":
            order = int(self.high_pass[2:])
            parts.append(f"Butterworth high-pass, order {order} "
                         f"({6 * order} dB/octave), at {self.hp_f:g} Hz")
        if self.linkwitz:
            parts.append(f"Linkwitz transform {self.lt_f0:g} Hz, Q {self.lt_q0:g} "
                         f"→ {self.lt_fp:g} Hz, Q {self.lt_qp:g}")
        return "; ".join(parts) if parts else "no filter"


@dataclass(frozen=True)
class RadiationSpace:
    """Where the sound goes.  The defaults are the module's half space."""

    space: str = "half"  # a key of SPACES
    baffle_w: float = 250.0  # mm
    baffle_h: float = 400.0  # mm
    room_f: float | None = None  # Hz; None for no room gain

    @property
    def is_half_space(self) -> bool:
        return self.space == "half" and self.room_f is None

    @property
    def changes_shape(self) -> bool:
        """Whether the space changes the response's shape (and so its phase
        and group delay), not only its level."""
        return self.space == "baffle" or self.room_f is not None

    def response(self, f: np.ndarray) -> np.ndarray:
        """The pressure against the module's half space at `f`."""
        if self.space == "full":
            a = full_space(f)
        elif self.space == "baffle":
            a = murphy_baffle_step(f, self.baffle_w, self.baffle_h)
        else:
            a = np.ones(np.shape(f), dtype=complex)
        if self.room_f is not None:
            a = a * pressure_vessel_gain(f, self.room_f)
        return a

    def label(self) -> str:
        """A short name for chart titles and file headers."""
        if self.space == "baffle":
            text = f"baffle {self.baffle_w:g} × {self.baffle_h:g} mm"
        else:
            text = f"{self.space} space"
        if self.room_f is not None:
            text += f", room gain below {self.room_f:g} Hz"
        return text

    def describe(self) -> str:
        """The model in a sentence, for the page's notes."""
        if self.space == "full":
            text = "full space (4π): 6.02 dB under half space at every frequency"
        elif self.space == "baffle":
            f_half = baffle_step_frequency(self.baffle_w, self.baffle_h)
            text = (f"a {self.baffle_w:g} × {self.baffle_h:g} mm baffle with Murphy's baffle step "
                    f"(a first-order shelf from full space below to half space above, "
                    f"half done at 4560/W Hz with W in inches, the mean of width and height: "
                    f"{f_half:.0f} Hz)")
        else:
            text = "half space (2π, an infinite baffle)"
        if self.room_f is not None:
            text += (f", with pressure-vessel room gain below {self.room_f:g} Hz "
                     f"(+3 dB there, rising 12 dB per octave below it)")
        return text


def largest_boost(f: np.ndarray, h: np.ndarray) -> tuple[float, float]:
    """The chain's largest gain on the grid (dB) and where it is (Hz)."""
    gain = 20.0 * np.log10(np.abs(h))
    top = int(np.argmax(gain))
    return float(gain[top]), float(np.asarray(f, dtype=float)[top])
