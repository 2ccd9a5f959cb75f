"""The example page's form: its fields, the example designs and validation.

Every value arrives as text from the query string; ``validate`` turns the
submitted form into two designs and the box map's grid, or into a message per
bad field (the page then shows them with status 400).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from . import chain_form, datasheet, derived
from .decimal_text import read_decimal
from .chain import RadiationSpace, SignalChain

DESIGNS = ("a", "b")

BOX_TYPES = {
    "closed": "Closed box",
    "bass_reflex": "Bass reflex",
    "passive_radiator": "Passive radiator",
}


@dataclass(frozen=True)
class NumberField:
    name: str  # constructor parameter of LSsimBL, or a frequency-axis setting
    label: str
    unit: str
    hint: str
    group: str  # "driver", "box", "drive", "axis"
    boxes: tuple[str, ...] = tuple(BOX_TYPES)  # box types that read it
    integer: bool = False
    most: int = 0  # the largest whole number accepted, for integer fields
    # The physical range accepted, both ends included (integer fields: 2 to
    # `most`).  Every field declares one: besides refusing nonsense, it keeps
    # every product and quotient of the model far from overflow and zero.
    low: float = 0.0
    high: float = 0.0

    @property
    def bounds(self) -> tuple[float, float]:
        return (2.0, float(self.most)) if self.integer else (self.low, self.high)

    @property
    def range_text(self) -> str:
        """The accepted range as the hint and the message say it."""
        low, high = self.bounds
        return f"{low:g} to {high:g}" + (f" {self.unit}" if self.unit else "")

    @property
    def help(self) -> str:
        """The hint beside the field, with its range."""
        return f"{self.hint}; {self.range_text}"

    def range_message(self) -> str:
        if self.integer:
            return f"Enter a whole number from 2 to {self.most}."
        low, high = self.bounds
        return f"{self.label} must be between {low:g} and {high:g}" + (
            f" {self.unit}." if self.unit else ".")


MAX_POINTS = 5000

FIELDS: tuple[NumberField, ...] = (
    NumberField("D", "D", "mm", "effective diaphragm diameter", "driver", low=5, high=2000),
    NumberField("Mmd", "Mmd", "g", "moving mass without air load", "driver", low=0.01, high=10000),
    NumberField("Cms", "Cms", "µm/N", "suspension compliance", "driver", low=0.01,
                high=10000),
    NumberField("Qms", "Qms", "", "mechanical Q", "driver", low=0.1, high=100),
    NumberField("BL", "BL", "T·m", "force factor", "driver", low=0.1, high=100),
    NumberField("Re", "Re", "Ω", "voice-coil DC resistance", "driver", low=0.1, high=100),
    NumberField("Le", "Le", "mH", "voice-coil inductance", "driver", low=0.001, high=1000),
    NumberField("Xmax", "Xmax", "mm", "linear excursion, one way, peak", "driver", low=0.01, high=100),
    NumberField("Pe", "Pe", "W", "rated power; input power taken as V²/Re", "driver", low=0.01, high=10000),
    NumberField("Vab", "Vab", "litres", "net box volume", "box", low=0.01, high=100000),
    NumberField("fb", "fb", "Hz", "tuning frequency", "box", ("bass_reflex", "passive_radiator"),
                low=1, high=1000),
    NumberField("Dp", "Dp", "mm", "port or radiator diameter", "box", ("bass_reflex", "passive_radiator"),
                low=1, high=2000),
    NumberField("Qp", "Qp", "", "bass reflex: the box's leakage Q (QL); passive radiator: one "
                "lumped loss of the alignment's model, neither a leak nor the radiator's own Q",
                "box", ("bass_reflex", "passive_radiator"), low=0.1, high=1000),
    NumberField("fp", "fp", "Hz", "radiator free-air resonance", "box", ("passive_radiator",),
                low=1, high=1000),
    NumberField("Mpr", "Mpr", "g", "radiator moving mass", "box", ("passive_radiator",),
                low=0.1, high=100000),
    NumberField("Vd", "Vd", "V RMS", "drive voltage of the curves; its power V²/Re beside it", "drive",
                low=0.001, high=1000),
    NumberField("Vrail", "Vrail", "V", "amplifier rail, peak", "drive", low=0.01, high=10000),
    NumberField("r", "r", "m", "listening distance", "drive", low=0.01, high=100),
    NumberField("f_from", "f from", "Hz", "lowest frequency", "axis", low=0.1, high=100000),
    NumberField("f_to", "f to", "Hz", "highest frequency", "axis", low=0.1, high=100000),
    NumberField("points", "Points", "", "frequencies, log-spaced", "axis", integer=True, most=MAX_POINTS),
)
GROUPS = (("driver", "Driver"), ("box", "Box"), ("drive", "Drive"), ("axis", "Frequency axis"))

# Two ways to enter a driver, per design: the module's own parameters (the
# fields above) or the small-signal set a datasheet leads with.  Qms, Re,
# Le, Xmax and Pe are shared; D and Cms are optional on a datasheet entry
# (checked against the rest when given); Mmd and BL are then converted.
ENTRIES = {
    "module": "Module (D, Mmd, Cms, BL)",
    "datasheet": "Datasheet (fs, Vas, Qts)",
}
DATASHEET_FIELDS: tuple[NumberField, ...] = (
    NumberField("fs", "fs", "Hz", "free-air resonance", "datasheet", low=1, high=20000),
    NumberField("Vas", "Vas", "litres", "compliance as air volume, at the density ρ below",
                "datasheet", low=0.0001, high=100000),
    NumberField("Qts", "Qts", "", "total Q; or give Qes", "datasheet", low=0.01, high=100),
    NumberField("Qes", "Qes", "", "electrical Q; or give Qts", "datasheet", low=0.01, high=100),
    NumberField("Sd", "Sd", "cm²", "effective cone area; or give D", "datasheet",
                low=0.1, high=32000),
    NumberField("Mms", "Mms", "g", "moving mass with air load; optional, checked against fs, Vas "
                "and Sd", "datasheet", low=0.01, high=20000),
    NumberField("rho", "ρ", "kg/m³", "air density of the datasheet's Vas (1.18 to 1.21 on most); "
                f"the model's air is {datasheet.MODEL_AIR:g}", "datasheet",
                low=datasheet.AIR_RANGE[0], high=datasheet.AIR_RANGE[1]),
)
# The rows one entry reads and the other does not; ρ serves both (the
# table's Vas at ρ).
ENTRY_ROWS = {"Mmd": "module", "BL": "module"} | {
    f.name: "datasheet" for f in DATASHEET_FIELDS if f.name != "rho"}
OPTIONAL_ON_DATASHEET = ("D", "Cms")

# The box map: design A's driver over a grid of its box's volume (and, for
# the vented boxes, tuning), every other parameter as design A has it.
VENTED = ("bass_reflex", "passive_radiator")
MAP_FIELDS: tuple[NumberField, ...] = (
    NumberField("map_vab_from", "Vab from", "litres", "smallest box", "map", low=0.01, high=10000),
    NumberField("map_vab_to", "Vab to", "litres", "largest box", "map", low=0.01, high=10000),
    NumberField("map_vab_steps", "Vab steps", "", "volumes, evenly spaced", "map",
                integer=True, most=200),
    NumberField("map_fb_from", "fb from", "Hz", "lowest tuning", "map", VENTED, low=1, high=1000),
    NumberField("map_fb_to", "fb to", "Hz", "highest tuning", "map", VENTED, low=1, high=1000),
    NumberField("map_fb_steps", "fb steps", "", "tunings, evenly spaced", "map", VENTED,
                integer=True, most=200),
)
DEFAULT_MAP = {"map_vab_from": "5", "map_vab_to": "100", "map_vab_steps": "40",
               "map_fb_from": "22", "map_fb_to": "80", "map_fb_steps": "40"}
# The map's colour and the search for the best box.  The number fields
# are optional (blank: no such constraint), except the SPL frequency.
MAP_COLOURS = {"f3": "f3", "f10": "f10", "peak": "Peak above the pass band",
               "spl": "Maximum SPL at the SPL frequency"}
MAP_GOALS = {"smallest": "Smallest box", "lowest_f3": "Lowest f3",
             "loudest": "Highest maximum SPL at the SPL frequency"}
SEARCH_FIELDS: tuple[NumberField, ...] = (
    NumberField("map_vab_max", "Vab at most", "litres", "largest box; blank: none", "search",
                low=0.01, high=100000),
    NumberField("map_f3_max", "f3 at most", "Hz", "highest f3; blank: none", "search",
                low=0.1, high=100000),
    NumberField("map_spl_min", "Max SPL at least", "dB", "at the SPL frequency; blank: none",
                "search", low=-100, high=300),
    NumberField("map_peak_max", "Peak at most", "dB", "above the pass band; blank: none",
                "search", low=-100, high=100),
    NumberField("map_speed_max", "Port speed at most", "m/s",
                "peak, at the maximum drive; blank: none", "search", ("bass_reflex",),
                low=0.1, high=343),
    NumberField("map_pr_xmax", "Radiator Xmax", "mm",
                "peak radiator excursion at the maximum drive; blank: none", "search",
                ("passive_radiator",), low=0.01, high=1000),
    NumberField("map_spl_f", "SPL frequency", "Hz",
                "of the maximum SPL (colour, constraint, goal)", "search",
                low=0.1, high=100000),
)
DEFAULT_SEARCH = {"map_colour": "f3", "map_goal": "lowest_f3", "map_vab_max": "50",
                  "map_f3_max": "", "map_spl_min": "", "map_peak_max": "2",
                  "map_speed_max": "17", "map_pr_xmax": "", "map_spl_f": "40"}
MAX_MAP_CELLS = 10_000
# Cells times design A's frequencies: the map's levels are held at once.
MAX_MAP_SAMPLES = 4_000_000

# Design A is the 170 mm woofer with BL 8 T·m in a 30-litre box; design B is
# the same cone with a weaker motor (BL 6 T·m), which raises its Qts above
# 0.5.  A's coil takes more power than its rail gives; B's 25 W limits its
# drive wherever the cone has room.  The two frequency grids differ on purpose: the charts then show
# curve 2 interpolated onto curve 1's grid in the tooltip.
DEFAULT_DESIGNS = {
    "a": {
        "name": "Woofer 170, BL 8",
        "box": "bass_reflex",
        "D": "170", "Mmd": "30", "Cms": "1000", "Qms": "4", "BL": "8", "Re": "6", "Le": "0.5",
        "Xmax": "5", "Pe": "40", "Vab": "30", "fb": "30", "Dp": "70", "Qp": "7", "fp": "20", "Mpr": "100",
        "Vd": "2.83", "Vrail": "20", "r": "1",
        "f_from": "10", "f_to": "20000", "points": "300",
    },
    "b": {
        "name": "Woofer 170, BL 6",
        "box": "bass_reflex",
        "D": "170", "Mmd": "30", "Cms": "1000", "Qms": "4", "BL": "6", "Re": "6", "Le": "0.5",
        "Xmax": "6", "Pe": "25", "Vab": "30", "fb": "35", "Dp": "70", "Qp": "7", "fp": "20", "Mpr": "100",
        "Vd": "2.83", "Vrail": "20", "r": "1",
        "f_from": "10", "f_to": "20000", "points": "120",
    },
}


# The example drivers as their datasheets would give them (the module's fs,
# Vas and Qts, four digits): the datasheet entry starts from the same woofer.
DEFAULT_ENTRY = {
    "a": {"entry": "module", "fs": "27.25", "Vas": "76.07", "Qts": "0.4816", "Qes": "",
          "Sd": "", "Mms": "", "rho": "1.255"},
    "b": {"entry": "module", "fs": "27.25", "Vas": "76.07", "Qts": "0.7829", "Qes": "",
          "Sd": "", "Mms": "", "rho": "1.255"},
}


@dataclass(frozen=True)
class ChartSpec:
    key: str
    title: str
    y_label: str


CHARTS: tuple[ChartSpec, ...] = (
    ChartSpec("level", "Sound pressure level (half space)", "Level [dB]"),
    ChartSpec("impedance", "Impedance magnitude", "|Z| [Ω]"),
    ChartSpec("phase", "Impedance phase", "Phase [°]"),
    ChartSpec("cone", "Cone excursion", "|Xd|, peak [mm]"),
    ChartSpec("vent", "Port air or radiator excursion at maximum drive", "Excursion, peak [mm]"),
    ChartSpec("spl", "Maximum SPL (half space)", "Level [dB]"),
    ChartSpec("delay", "Group delay", "Group delay [ms]"),
    ChartSpec("port", "Port air velocity at maximum drive", "Air velocity, peak [m/s]"),
    # Drawn only when a design has a filter before the amplifier.
    ChartSpec("chain", "Gain of the signal chain before the amplifier", "Gain [dB]"),
)
DEFAULT_TEXTS = {"x_label": "Frequency [Hz]"}
for _chart in CHARTS:
    DEFAULT_TEXTS[f"title_{_chart.key}"] = _chart.title
    DEFAULT_TEXTS[f"ylabel_{_chart.key}"] = _chart.y_label
TEXT_LIMIT = 200  # characters; longer texts are refused, not cut


def drive_power(submitted: dict[str, str], design: str) -> str:
    """The power Vd^2 / Re of a design's drive, as text beside Vd; empty
    while either field is not a valid value (its range keeps the power
    finite).  Where a sine of Vd would clip at the rail, the simulation
    drives the rail's RMS value instead, and the text says so."""
    by_name = {f.name: f for f in FIELDS}
    vd, vd_error = _parse_number(submitted.get(f"{design}_Vd", ""), by_name["Vd"])
    re_, re_error = _parse_number(submitted.get(f"{design}_Re", ""), by_name["Re"])
    if vd_error or re_error:
        return ""
    text = f"{vd**2 / re_:.3g} W into Re"
    rail, rail_error = _parse_number(submitted.get(f"{design}_Vrail", ""), by_name["Vrail"])
    if not rail_error:
        used = derived.drive_voltage(vd, rail)
        if used < vd:
            text += (f"; a sine of Vd clips at the rail, so the page drives {used:.3g} V RMS, "
                     f"{used**2 / re_:.3g} W")
    return text


def radiator_tuning_note(submitted: dict[str, str], design: str) -> str:
    """Beside a passive radiator's fb: the tuning its Mpr, fp, Dp and the
    box give, and the mass that would give the entered fb with the same
    suspension; flagged when they differ by more than the tolerance.  Empty
    for other boxes and while a field is not a valid value."""
    if submitted.get(f"{design}_box") != "passive_radiator":
        return ""
    by_name = {f.name: f for f in FIELDS}
    parsed = [_parse_number(submitted.get(f"{design}_{name}", ""), by_name[name])
              for name in ("Vab", "fb", "fp", "Dp", "Mpr")]
    if any(message for _, message in parsed):
        return ""
    vab, fb, fp, dp, mpr = (value for value, _ in parsed)
    tuned = derived.radiator_tuning(vab, fp, dp, mpr)
    text = f"Mpr, fp, Dp and Vab tune to {tuned:.1f} Hz"
    if fb > fp:
        text += f"; this fb needs Mpr {derived.radiator_mass_for(vab, fb, fp, dp, mpr):.1f} g"
    if abs(tuned / fb - 1.0) > derived.RADIATOR_TUNING_TOLERANCE:
        text += f" (the tuning is {100.0 * (tuned / fb - 1.0):+.0f} % off the entered fb)"
    return text


def default_form() -> dict[str, str]:
    form = dict(DEFAULT_TEXTS) | DEFAULT_MAP | DEFAULT_SEARCH
    for d in DESIGNS:
        for key, value in DEFAULT_DESIGNS[d].items():
            form[f"{d}_{key}"] = value
        for key, value in DEFAULT_ENTRY[d].items():
            form[f"{d}_{key}"] = value
    form |= chain_form.default_fields(DESIGNS)
    return form


# ---------------------------------------------------------------------------
# Form parsing and validation


@dataclass
class Design:
    key: str  # "a" or "b"
    name: str
    box: str
    values: dict[str, float]
    entry: str = "module"  # or "datasheet": how the driver was entered
    chain: SignalChain = field(default_factory=SignalChain)  # before the amplifier
    space: RadiationSpace = field(default_factory=RadiationSpace)

    @property
    def freqs(self) -> np.ndarray:
        return np.geomspace(self.values["f_from"], self.values["f_to"], int(self.values["points"]))


@dataclass
class Validated:
    designs: list[Design] = field(default_factory=list)
    texts: dict[str, str] = field(default_factory=dict)
    errors: dict[str, str] = field(default_factory=dict)  # input name -> message
    map: dict[str, float] = field(default_factory=dict)  # the box map's grid
    # input name -> what a value no driver has probably meant; not refused
    warnings: dict[str, str] = field(default_factory=dict)
    # The map's colour, the search's goal and its limits (None: no limit).
    search: dict[str, str | float | None] = field(default_factory=dict)


def _parse_number(raw: str, number_field: NumberField) -> tuple[float | None, str | None]:
    value, message = read_decimal(raw)
    if value is None:
        return None, message
    low, high = number_field.bounds
    if not low <= value <= high or (number_field.integer and value != int(value)):
        return None, number_field.range_message()
    return value, None


def validate(form: dict[str, str]) -> Validated:
    """Turn the submitted form into two designs, or collect the messages."""
    out = Validated()
    for key, default in DEFAULT_TEXTS.items():
        text = form.get(key, default)
        if len(text) > TEXT_LIMIT:
            out.errors[key] = f"At most {TEXT_LIMIT} characters."
        out.texts[key] = text
    for d in DESIGNS:
        name = form.get(f"{d}_name", "").strip() or f"Design {d.upper()}"
        if len(name) > TEXT_LIMIT:
            out.errors[f"{d}_name"] = f"At most {TEXT_LIMIT} characters."
        box = form.get(f"{d}_box", "closed")
        if box not in BOX_TYPES:
            out.errors[f"{d}_box"] = "Choose one of the box types."
            box = "closed"
        values: dict[str, float] = {}
        entry = form.get(f"{d}_entry", "module")
        for number_field in FIELDS:
            input_name = f"{d}_{number_field.name}"
            value, message = _parse_number(form.get(input_name, ""), number_field)
            if value is None and entry == "datasheet" and (
                    ENTRY_ROWS.get(number_field.name) == "module"
                    or (number_field.name in OPTIONAL_ON_DATASHEET
                        and not form.get(input_name, "").strip())):
                continue  # converted from the datasheet set
            if value is None:
                if box in number_field.boxes:
                    out.errors[input_name] = message or "Invalid value."
                    continue
                # The chosen box does not read this parameter, but the
                # simulation still needs a value for it: use the example's.
                value = float(DEFAULT_DESIGNS[d][number_field.name])
            values[number_field.name] = value
        if ("f_from" in values and "f_to" in values
                and f"{d}_f_to" not in out.errors and values["f_to"] <= values["f_from"]):
            out.errors[f"{d}_f_to"] = "Must be above “f from”."
        if (box == "passive_radiator" and "fb" in values and "fp" in values
                and values["fb"] <= values["fp"]):
            out.errors[f"{d}_fb"] = (f"Must be above fp ({values['fp']:g} Hz): the box air "
                                     "stiffens the radiator, so it tunes above its free-air "
                                     "resonance.")
        entry = _read_entry(form, d, values, out)
        chain, space, chain_errors = chain_form.validate_design(form, d)
        out.errors |= chain_errors
        out.designs.append(Design(d, name, box, values, entry, chain, space))
    one, two = (design.name for design in out.designs)
    if one == two and "b_name" not in out.errors:
        # Bokeh joins legend entries of equal text into one, and the figures
        # table could not tell the designs apart.
        out.errors["b_name"] = "Give the two designs different names."
    _validate_map(form, out)
    _validate_search(form, out)
    return out


def _read_entry(form: dict[str, str], d: str, values: dict[str, float], out: Validated) -> str:
    """The driver's entry: for a datasheet, its set converted into the
    module's parameters in `values` (or the messages of a refused entry);
    for both, the air density and the plausibility warnings."""
    entry = form.get(f"{d}_entry", "module")
    if entry not in ENTRIES:
        out.errors[f"{d}_entry"] = "Choose the module's parameters or a datasheet."
        entry = "module"
    rho_field = DATASHEET_FIELDS[-1]
    rho, message = _parse_number(form.get(f"{d}_rho", ""), rho_field)
    low, high = datasheet.AIR_RANGE
    if message == rho_field.range_message():
        message = (f"Air is {low:g} to {high:g} kg/m³ (datasheets take "
                   f"{datasheet.DATASHEET_AIR[0]:g} to {datasheet.DATASHEET_AIR[1]:g}).")
    if rho is None:
        out.errors[f"{d}_rho"] = message or "Invalid value."
        return entry
    values["rho"] = rho
    typed: dict[str, float] = {}
    if entry == "datasheet":
        failed = False
        for number_field in DATASHEET_FIELDS[:-1]:
            raw = form.get(f"{d}_{number_field.name}", "")
            if not raw.strip():
                continue  # which of them are needed is the conversion's to say
            value, message = _parse_number(raw, number_field)
            if value is None:
                out.errors[f"{d}_{number_field.name}"] = message or "Invalid value."
                failed = True
            else:
                typed[number_field.name] = value
        typed |= {name: values[name] for name in OPTIONAL_ON_DATASHEET if name in values}
        needed = ("Qms", "Re", *OPTIONAL_ON_DATASHEET)
        if failed or any(f"{d}_{name}" in out.errors for name in needed):
            return entry
        for name, message in datasheet.convert(typed, values, rho).items():
            out.errors[f"{d}_{name}"] = message
    if all(name in values for name in ("D", "Mmd", "Cms", "Qms", "Re", "BL", "Le", "Vab")):
        for name, message in datasheet.plausibility(values, entry, typed).items():
            out.warnings[f"{d}_{name}"] = message
    return entry


def _validate_map(form: dict[str, str], out: Validated) -> None:
    """The box map's grid, for design A's box type: refused where it would
    make no sense (an empty range, a tuning at 0 Hz or below the radiator's
    own resonance, more cells than a page should wait for)."""
    design = out.designs[0]
    values = out.map
    for number_field in MAP_FIELDS:
        value, message = _parse_number(form.get(number_field.name, ""), number_field)
        if value is None:
            if design.box in number_field.boxes:
                out.errors[number_field.name] = message or "Invalid value."
                continue
            value = float(DEFAULT_MAP[number_field.name])
        values[number_field.name] = value
    axes = ("vab", "fb") if design.box in VENTED else ("vab",)
    for axis, label in (("vab", "Vab from"), ("fb", "fb from")):
        low, high = f"map_{axis}_from", f"map_{axis}_to"
        if axis in axes and low in values and high in values and values[high] <= values[low]:
            out.errors[high] = f"Must be above “{label}”."
    fp = design.values.get("fp")
    if (design.box == "passive_radiator" and "map_fb_from" in values and fp is not None
            and values["map_fb_from"] <= fp):
        out.errors["map_fb_from"] = (f"Must be above design A's fp ({fp:g} Hz): the box air "
                                     "stiffens the radiator, so it tunes above its free-air resonance.")
    steps = [f"map_{axis}_steps" for axis in axes]
    if all(name in values for name in steps):
        cells = math.prod(int(values[name]) for name in steps)
        points = int(design.values.get("points", 0))
        if cells > MAX_MAP_CELLS:
            out.errors[steps[-1]] = f"The map would have {cells:,} boxes; at most {MAX_MAP_CELLS:,}."
        elif cells * points > MAX_MAP_SAMPLES:
            out.errors[steps[-1]] = (
                f"{cells:,} boxes at design A's {points:,} frequencies are too many; "
                f"at most {MAX_MAP_SAMPLES:,} levels in all.")


def _validate_search(form: dict[str, str], out: Validated) -> None:
    """The map's colour, the search's goal and its constraints.  A blank
    limit is no limit; the peak and the SPL may be negative (a box that
    stays under its pass band), every other limit is above zero."""
    values = out.search
    for name, choices in (("map_colour", MAP_COLOURS), ("map_goal", MAP_GOALS)):
        choice = form.get(name, DEFAULT_SEARCH[name])
        if choice not in choices:
            out.errors[name] = "Choose one of the options."
        values[name] = choice
    box = out.designs[0].box
    for number_field in SEARCH_FIELDS:
        name = number_field.name
        text = form.get(name, "").strip()
        if box not in number_field.boxes:
            values[name] = None
            continue
        if not text and name != "map_spl_f":
            values[name] = None
            continue
        value, message = _parse_number(text, number_field)
        if value is None:
            out.errors[name] = message or "Invalid value."
            continue
        values[name] = value
