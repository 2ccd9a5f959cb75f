"""The form's fields for the signal chain and the radiation space.

Per design (prefix ``a_`` or ``b_``): ``hp`` (``none``, ``bw1`` to ``bw4``,
``q2``), ``hp_f``, ``hp_q``; ``lt`` (``off``, ``on``), ``lt_f0``,
``lt_q0``, ``lt_fp``, ``lt_qp``; ``space`` (``half``, ``full``,
``baffle``), ``baffle_w`` and ``baffle_h`` (mm); ``room_f`` (Hz, empty for
no room gain).  The defaults are no filter and half space, the page as it is
without them.  A number is read only where the chosen setting uses it, as
the box's fields are.
"""

from __future__ import annotations

from dataclasses import dataclass

from .chain import HIGH_PASSES, SPACES, RadiationSpace, SignalChain
from .decimal_text import read_decimal

LINKWITZ = {"off": "Off", "on": "On"}

DEFAULTS = {
    "hp": "none", "hp_f": "20", "hp_q": "0.707",
    "lt": "off", "lt_f0": "50", "lt_q0": "0.9", "lt_fp": "25", "lt_qp": "0.707",
    "space": "half", "baffle_w": "250", "baffle_h": "400", "room_f": "",
}


@dataclass(frozen=True)
class ChainField:
    name: str
    label: str
    unit: str
    hint: str
    uses: str  # which setting reads it: "hp", "q2", "lt", "baffle", "room"
    low: float  # the range accepted: a filter far outside the audio band, a Q
    high: float  # of 1e-300 or a baffle of a micrometre would only overflow

    @property
    def range_text(self) -> str:
        return f"{self.low:g} to {self.high:g}" + (f" {self.unit}" if self.unit else "")

    @property
    def help(self) -> str:
        """The hint beside the field, with its range, as the other fields'."""
        return f"{self.hint}; {self.range_text}"

    def range_message(self) -> str:
        return f"{self.label} must be between {self.low:g} and {self.high:g}" + (
            f" {self.unit}." if self.unit else ".")


FREQUENCY, Q, SIZE = (0.1, 100_000.0), (0.05, 50.0), (10.0, 10_000.0)
NUMBERS = (
    ChainField("hp_f", "High-pass f", "Hz", "corner (−3 dB for Butterworth)", "hp", *FREQUENCY),
    ChainField("hp_q", "High-pass Q", "", "of the 2nd-order section", "q2", *Q),
    ChainField("lt_f0", "LT f0", "Hz", "the closed box's fc", "lt", *FREQUENCY),
    ChainField("lt_q0", "LT Q0", "", "the closed box's Qtc", "lt", *Q),
    ChainField("lt_fp", "LT fp", "Hz", "target f", "lt", *FREQUENCY),
    ChainField("lt_qp", "LT Qp", "", "target Q", "lt", *Q),
    ChainField("baffle_w", "Baffle width", "mm", "for the baffle step", "baffle", *SIZE),
    ChainField("baffle_h", "Baffle height", "mm", "for the baffle step", "baffle", *SIZE),
    ChainField("room_f", "Room gain below", "Hz", "empty for none; about c/(2 × longest dimension)",
               "room", *FREQUENCY),
)
CHOICES = (
    ("hp", "High-pass", "before the amplifier", HIGH_PASSES),
    ("lt", "Linkwitz transform", "before the amplifier", LINKWITZ),
    ("space", "Radiation space", "of every level", SPACES),
)


def default_fields(designs: tuple[str, ...]) -> dict[str, str]:
    return {f"{d}_{key}": value for d in designs for key, value in DEFAULTS.items()}


# Per kind of field (`ChainField.uses`), the setting whose choice decides
# whether it is read, and that choice's test; a kind not listed ("room") is
# always read.
READ_WHEN = {
    "hp": ("hp", lambda choice: choice != "none"),
    "q2": ("hp", lambda choice: choice == "q2"),
    "lt": ("lt", lambda choice: choice == "on"),
    "baffle": ("space", lambda choice: choice == "baffle"),
}


def _used(uses: str, picked: dict[str, str]) -> bool:
    """Whether the chosen settings read a field of `uses`."""
    if uses not in READ_WHEN:
        return True
    key, reads = READ_WHEN[uses]
    return reads(picked[key])


def read_with(field: ChainField) -> tuple[str, list[str]] | None:
    """The setting that decides whether `field` is read and those of its
    choices that read it, for the page's script to dim the field as the
    choice changes; None for a field always read."""
    if field.uses not in READ_WHEN:
        return None
    key, reads = READ_WHEN[field.uses]
    options = next(options for name, _, _, options in CHOICES if name == key)
    return key, [choice for choice in options if reads(choice)]


def unused_fields(form: dict[str, str], designs: tuple[str, ...]) -> set[str]:
    """The chain fields (with their prefix) that the submitted settings do
    not read, which the page dims as it dims the box's."""
    unused = set()
    for d in designs:
        picked = {key: form.get(f"{d}_{key}", DEFAULTS[key]) for key, *_ in CHOICES}
        unused |= {f"{d}_{n.name}" for n in NUMBERS if not _used(n.uses, picked)}
    return unused


def validate_design(form: dict[str, str],
                    d: str) -> tuple[SignalChain, RadiationSpace, dict[str, str]]:
    """The chain and the space of design `d`, and a message per bad field."""
    errors: dict[str, str] = {}
    picked = {}
    for key, _, _, options in CHOICES:
        value = form.get(f"{d}_{key}", DEFAULTS[key])
        if value not in options:
            errors[f"{d}_{key}"] = "Choose one of the options."
            value = DEFAULTS[key]
        picked[key] = value
    numbers: dict[str, float | None] = {}
    for number in NUMBERS:
        name = f"{d}_{number.name}"
        text = form.get(name, DEFAULTS[number.name]).strip()
        used = _used(number.uses, picked)
        if number.name == "room_f" and not text:
            numbers["room_f"] = None
            continue
        value, message = read_decimal(text)
        # Outside its range (an infinity included) a filter would only
        # overflow the curves.
        if value is not None and not number.low <= value <= number.high:
            value, message = None, number.range_message()
        if value is None:
            if used:
                errors[name] = message or "Invalid value."
            default = DEFAULTS[number.name]
            value = float(default) if default else None
        numbers[number.name] = value
    chain = SignalChain(picked["hp"], numbers["hp_f"], numbers["hp_q"], picked["lt"] == "on",
                        numbers["lt_f0"], numbers["lt_q0"], numbers["lt_fp"], numbers["lt_qp"])
    space = RadiationSpace(picked["space"], numbers["baffle_w"], numbers["baffle_h"],
                           numbers["room_f"])
    return chain, space, errors
