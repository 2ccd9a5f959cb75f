"""A driver as its datasheet gives it, and the module's parameters for it.

Datasheets lead with the small-signal set fs, Qts (Qes, Qms), Vas, Sd and
Mms; ``app.calculations.loudspeaker`` takes D, Mmd (without the air load),
Cms in µm/N and BL or Qes.  The conversion inverts the module's own
relations, so a driver entered from its datasheet comes back from the
module with the fs, Qes, Qts and Vas that were typed:

    Sd  = pi a^2,  a = D / 2                      (D = 2 sqrt(Sd / pi))
    Vas = rho c^2 Sd^2 Cms                        -> Cms = Vas / (rho c^2 Sd^2)
    fs  = 1 / (2 pi sqrt(Mms Cms))                -> Mms = 1 / ((2 pi fs)^2 Cms)
    Mms = Mmd + 20.08 / (3 pi^2 a) Sd^2           -> Mmd = Mms - (16/3) rho_m a^3
    Qts = Qms Qes / (Qms + Qes)                   -> Qes = Qms Qts / (Qms - Qts)
    Qes = Re sqrt(Mms / Cms) / BL^2               -> BL  = sqrt(Re / Qes sqrt(Mms / Cms))

c is 343 m/s.  The air load (16/3) rho_m a^3 is the module's, with its own
air (rho_m = 1.255 kg/m^3, the 20.08 = 16 rho_m).  The rho of Vas is the
density the datasheet's Vas was measured with (1.18 to 1.21 kg/m^3 on most
datasheets); the module computes its Vas with 1.255, so its Vas is the
datasheet's times 1.255 / rho.

Nothing here imports Flask: ``form`` calls ``convert`` and ``plausibility``
while it validates, and ``simulation`` calls ``both_sets``.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

MODEL_AIR = 1.255  # kg/m^3, the module's air
SPEED_OF_SOUND = 343.0  # m/s, the module's
AIR_LOAD = 20.08  # 16 * MODEL_AIR: the module's air load is AIR_LOAD / (3 pi^2 a) * Sd^2
AGREEMENT = 0.01  # an over-determined entry may disagree by this much, relative
# Air at the surface, from a hot day at altitude to a cold one at sea level.
AIR_RANGE = (1.0, 1.4)
DATASHEET_AIR = (1.18, 1.21)  # what datasheets commonly take


def air_load(d_mm: float) -> float:
    """The module's air load [kg] on both faces of a piston of diameter
    `d_mm`: 20.08 / (3 pi^2 a) Sd^2 = (16/3) rho a^3."""
    a = 1e-3 * d_mm / 2
    return AIR_LOAD / (3 * math.pi**2 * a) * (math.pi * a * a) ** 2


def area_of(d_mm: float) -> float:
    """Sd [m^2] of a piston of diameter `d_mm`, as the module takes it."""
    a = 1e-3 * d_mm / 2
    return math.pi * a * a


def diameter_of(sd_cm2: float) -> float:
    """The diameter [mm] of a piston of area `sd_cm2`."""
    return 2000.0 * math.sqrt(sd_cm2 * 1e-4 / math.pi)


@dataclass(frozen=True)
class SmallSignal:
    """The datasheet's set of a driver given by the module's parameters,
    by the module's relations (Vas at the air density `rho`)."""
    fs: float  # Hz
    Vas: float  # litres, at rho
    Qes: float
    Qts: float
    Mms: float  # g, with the air load
    Sd: float  # cm^2


def small_signal(v: dict[str, float], rho: float = MODEL_AIR) -> SmallSignal:
    """fs, Vas, Qes, Qts, Mms and Sd of the module's set in `v` (D, Mmd,
    Cms, Qms, Re and BL or Qes)."""
    sd = area_of(v["D"])
    mms = v["Mmd"] / 1000 + air_load(v["D"])
    cms = v["Cms"] / 1e6
    qes = v["Qes"] if "Qes" in v else v["Re"] * math.sqrt(mms / cms) / v["BL"] ** 2
    qms = v["Qms"]
    return SmallSignal(fs=1 / (2 * math.pi * math.sqrt(mms * cms)),
                       Vas=1000 * rho * SPEED_OF_SOUND**2 * sd**2 * cms,
                       Qes=qes, Qts=qms * qes / (qms + qes), Mms=1000 * mms, Sd=1e4 * sd)


def _apart(typed: float, implied: float) -> float:
    return abs(typed - implied) / implied


def _disagreement(typed: float, implied: float) -> str:
    percent = 100 * _apart(typed, implied)
    shown = f"{percent:.1f}" if percent < 1000 else _n(percent)
    return f"{shown} % apart; at most {100 * AGREEMENT:g} %"


def _n(x: float) -> str:
    """A value in a message: four significant digits, no exponent for the
    sizes a driver has."""
    if 1000 <= abs(x) < 1e9:
        return f"{x:,.0f}"
    return f"{x:.4g}"


def convert(typed: dict[str, float], v: dict[str, float], rho: float) -> dict[str, str]:
    """Turn a datasheet entry into the module's parameters (see _convert);
    values so far out of scale that the arithmetic fails are refused."""
    try:
        return _convert(typed, v, rho)
    except (ArithmeticError, ValueError):
        return {"fs": "These values give no finite, positive D, Mmd, Cms and BL: "
                      "check their sizes and units."}


def _convert(typed: dict[str, float], v: dict[str, float], rho: float) -> dict[str, str]:
    """Turn a datasheet entry into the module's parameters.

    `typed` holds the datasheet fields given: fs, Vas (litres at `rho`),
    Qes and/or Qts, Sd (cm^2) and/or D (mm), optionally Mms (g) and/or Cms
    (µm/N).  `v` holds Qms and Re and receives D, Mmd, Cms, BL and Qes.
    Returns the messages of a refused entry, by field name (no prefix);
    nothing is added to `v` then."""
    errors: dict[str, str] = {}
    for name in ("fs", "Vas"):
        if name not in typed:
            errors[name] = "Enter a value: the datasheet set needs fs, Vas, Qms, Qts or Qes, and Sd or D."
    if "Qes" not in typed and "Qts" not in typed:
        errors["Qts"] = "Enter Qts or Qes."
    if "Sd" not in typed and "D" not in typed:
        errors["Sd"] = "Enter Sd or D."
    if errors:
        return errors
    fs, vas, qms = typed["fs"], typed["Vas"], v["Qms"]

    # The cone: D as typed, else from Sd; both given must agree.
    d = typed["D"] if "D" in typed else diameter_of(typed["Sd"])
    if "D" in typed and "Sd" in typed:
        sd_of_d = 1e4 * area_of(typed["D"])
        if _apart(typed["Sd"], sd_of_d) > AGREEMENT:
            errors["Sd"] = (f"Sd {_n(typed['Sd'])} cm² and D {_n(typed['D'])} mm disagree: "
                            f"D {_n(typed['D'])} mm is a cone of {_n(sd_of_d)} cm² "
                            f"({_disagreement(typed['Sd'], sd_of_d)}). "
                            "Clear one of them.")
    sd = area_of(d)

    # Compliance from Vas, moving mass from fs.
    cms = vas / 1000 / (rho * SPEED_OF_SOUND**2 * sd**2)
    mms = 1 / ((2 * math.pi * fs) ** 2 * cms)
    implied = (f"fs {_n(fs)} Hz, Vas {_n(vas)} litres (at {rho:g} kg/m³) and "
               f"Sd {_n(1e4 * sd)} cm²")
    if "Cms" in typed and _apart(typed["Cms"], 1e6 * cms) > AGREEMENT:
        errors["Cms"] = (f"Cms {_n(typed['Cms'])} µm/N disagrees with {implied}, which imply "
                         f"Cms {_n(1e6 * cms)} µm/N ({_disagreement(typed['Cms'], 1e6 * cms)})."
                         f"{_cms_hint(typed['Cms'], 1e6 * cms, rho)}")
    if "Mms" in typed and _apart(typed["Mms"], 1000 * mms) > AGREEMENT:
        errors["Mms"] = (f"Mms {_n(typed['Mms'])} g disagrees with {implied}, which imply "
                         f"Mms {_n(1000 * mms)} g ({_disagreement(typed['Mms'], 1000 * mms)})."
                         f"{_mms_hint(typed['Mms'], 1000 * mms, rho)}")
    air = air_load(d)
    if mms <= air:
        errors["fs"] = (f"{implied} imply Mms {_n(1000 * mms)} g, no more than the "
                        f"{_n(1000 * air)} g of air the model adds to a cone of this size: "
                        "check fs, Vas and Sd (Vas in litres, Sd in cm²).")

    # The electrical Q, given or from Qts.
    if "Qes" in typed:
        qes = typed["Qes"]
        if "Qts" in typed:
            qts = qms * qes / (qms + qes)
            if _apart(typed["Qts"], qts) > AGREEMENT:
                errors["Qts"] = (f"Qts {_n(typed['Qts'])} disagrees with Qms {_n(qms)} and "
                                 f"Qes {_n(qes)}, which give Qts {_n(qts)} "
                                 f"({_disagreement(typed['Qts'], qts)}). "
                                 "Clear one of Qts and Qes.")
    elif typed["Qts"] >= qms:
        errors["Qts"] = (f"Qts must be below Qms ({_n(qms)}): Qts = Qms·Qes/(Qms + Qes), "
                         "so no Qes gives this one.")
        qes = math.nan
    else:
        qes = qms * typed["Qts"] / (qms - typed["Qts"])
    if errors:
        return errors
    converted = dict(D=d, Mmd=1000 * (mms - air), Cms=1e6 * cms, Qes=qes,
                     BL=math.sqrt(v["Re"] / qes * math.sqrt(mms / cms)))
    if not all(math.isfinite(x) and x > 0 for x in converted.values()):
        return {"fs": "These values give no finite, positive D, Mmd, Cms and BL: "
                      "check their sizes and units."}
    v.update(converted)
    return errors


def _cms_hint(typed: float, implied: float, rho: float) -> str:
    """What a Cms that disagrees with Vas probably means."""
    if 0.5 < typed * 1000 / implied < 2:
        return (f" Datasheets give Cms in mm/N: {_n(typed)} mm/N is {_n(typed * 1000)} µm/N, "
                "this field's unit.")
    return _air_hint(implied / typed, rho)


def _mms_hint(typed: float, implied: float, rho: float) -> str:
    # Mms = 1 / (w^2 Cms) and Cms goes as 1 / rho: the implied Mms goes as rho.
    return _air_hint(typed / implied, rho)


def _air_hint(ratio: float, rho: float) -> str:
    """A hint when another air density reconciles the datasheet: the
    implied compliance goes as 1 / rho, so `ratio` times rho would do."""
    other = rho * ratio
    low, high = DATASHEET_AIR
    if abs(other - rho) > 0.005 and low - 0.02 <= other <= high + 0.02:
        return (f" The datasheet's Vas may be for air of {other:.3g} kg/m³ (datasheets take "
                f"{low:g} to {high:g}); with that ρ they agree.")
    return ""


def both_sets(v: dict[str, float], entry: str, derived_motor: float, mms: float,
              sd: float, vas: float) -> dict[str, float]:
    """The table's rows of both parameter sets from a simulation: the
    module's D, Mmd, Cms and BL, and the datasheet's Qes, Mms [g], Sd [cm^2]
    and Vas at the design's air density.  `derived_motor` is the module's
    result item 11 (Qes from LSsimBL, BL from LSsimQes); `mms`, `sd` and
    `vas` its Mms [kg], Sd [m^2] and Vas [litres at 1.255 kg/m^3]."""
    if entry == "datasheet":
        qes, bl = v["Qes"], derived_motor
    else:
        qes, bl = derived_motor, v["BL"]
    return {"Qes": qes, "BL": bl, "D": v["D"], "Mmd": v["Mmd"], "Cms": v["Cms"],
            "Mms": 1000 * mms, "Sd": 1e4 * sd,
            "Vas_rho": vas * v.get("rho", MODEL_AIR) / MODEL_AIR}


# ---------------------------------------------------------------------------
# Plausibility: values no loudspeaker driver has, warned about, not refused

WIDE_CONE = 100.0  # mm
HIGHEST_FS = 1000.0  # Hz, for a cone wider than WIDE_CONE
HIGHEST_QTS = 2.0
VAS_RATIO = 1000.0  # Vas against the box, either way
HIGHEST_LE = 10.0  # mH
LIGHTEST = 0.5  # g per 100 cm^2 of cone


def plausibility(v: dict[str, float], entry: str, typed: dict[str, float]) -> dict[str, str]:
    """Warnings by field name (no prefix) for a design whose module set `v`
    is complete (D, Mmd, Cms, Qms, Re, BL or Qes, Le, Vab): each says what
    was probably meant.  `typed` holds the datasheet fields given, for a
    datasheet entry.  Values so far out of scale that the arithmetic fails
    (a cone of 1e-170 mm) get the warnings found so far; the simulation
    reports what it makes of them."""
    out: dict[str, str] = {}
    try:
        _plausibility(v, entry, typed, out)
    except (ArithmeticError, ValueError):
        pass
    return out


def _plausibility(v: dict[str, float], entry: str, typed: dict[str, float],
                  out: dict[str, str]) -> None:
    s = small_signal(v, v.get("rho", MODEL_AIR))
    datasheet = entry == "datasheet"
    if v["D"] > WIDE_CONE and s.fs > HIGHEST_FS:
        where = "Cms" if not datasheet or "Cms" in typed else "fs"
        if where == "Cms":
            out["Cms"] = (f"With this Cms, fs is {_n(s.fs)} Hz; no cone wider than "
                          f"{WIDE_CONE:g} mm resonates above {HIGHEST_FS:,.0f} Hz. Cms is in µm/N: "
                          f"a datasheet's {_n(v['Cms'])} mm/N is {_n(v['Cms'] * 1000)} µm/N.")
        else:
            out["fs"] = (f"fs {_n(s.fs)} Hz: no cone wider than {WIDE_CONE:g} mm resonates "
                         f"above {HIGHEST_FS:,.0f} Hz. Is this the driver's fs, in Hz?")
    if s.Qts > HIGHEST_QTS:
        if not datasheet:
            out["BL"] = (f"With this BL, Qts is {_n(s.Qts)}; no driver's is above {HIGHEST_QTS:g} "
                         f"(most have 0.2 to 1). BL is in T·m, Re in Ω.")
        elif "Qts" in typed:
            out["Qts"] = (f"Qts {_n(s.Qts)}: no driver's is above {HIGHEST_QTS:g} (most have "
                          "0.2 to 1). Was Qms typed here?")
        else:
            out["Qes"] = (f"Qes {_n(s.Qes)} gives Qts {_n(s.Qts)}, and no driver's is above "
                          f"{HIGHEST_QTS:g}. Are Qes and Qms swapped?")
    ratio = s.Vas / v["Vab"]
    # In the module's set a Cms in the wrong unit also puts Vas out of
    # scale; its own warning says so.
    if not 1 / VAS_RATIO <= ratio <= VAS_RATIO and (datasheet or "Cms" not in out):
        compared = f"Vas ({_n(s.Vas)} litres) is " + (
            f"{_n(ratio)} times" if ratio > 1 else f"1/{_n(1 / ratio)} of")
        compared += f" the box ({_n(v['Vab'])} litres)."
        # The suspect is the value typed: Vas on a datasheet entry, the box
        # otherwise (the module's Vas follows from D and Cms).
        if datasheet:
            name, x, big = "Vas", typed["Vas"], ratio > 1
        else:
            name, x, big = "Vab", v["Vab"], ratio < 1
        if big:
            out[name] = (f"{compared} {name} is in litres: was it typed in ml or cm³ "
                         f"({_n(x)} cm³ is {_n(x / 1000)} litres)?")
        else:
            out[name] = (f"{compared} {name} is in litres: was it typed in m³ "
                         f"({_n(x)} m³ is {_n(x * 1000)} litres)?")
    if v["Le"] > HIGHEST_LE:
        out["Le"] = (f"Le {_n(v['Le'])} mH is more than any driver's coil ({HIGHEST_LE:g} mH). "
                     f"Le is in mH: {_n(v['Le'])} µH is {_n(v['Le'] / 1000)} mH.")
    # The moving mass per area: Mmd without the air load in the module's
    # set (the air load alone would hide a mass typed in kg on a big cone),
    # Mms with it where a datasheet gives Mms.
    if datasheet:
        name, mass = ("Mms", typed["Mms"]) if "Mms" in typed else ("fs", s.Mms)
    else:
        name, mass = "Mmd", v["Mmd"]
    per_area = mass / (s.Sd / 100)
    if per_area < LIGHTEST:
        if name == "fs":
            out.setdefault("fs", f"fs, Vas and Sd imply Mms {_n(mass)} g, {_n(per_area)} g per "
                                 f"100 cm² of cone; no driver's is under {LIGHTEST:g} g. Check "
                                 "their units (fs in Hz, Vas in litres, Sd in cm²).")
        else:
            out[name] = (f"{name} {_n(mass)} g is {_n(per_area)} g per 100 cm² of cone; no "
                         f"driver's is under {LIGHTEST:g} g. {name} is in grams: "
                         f"{_n(mass)} kg is {_n(mass * 1000)} g.")
