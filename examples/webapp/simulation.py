"""One design through the module: ``app.calculations.loudspeaker`` run for
the design's box, and the curves and figures derived from its results."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from app.calculations.loudspeaker import LSsimBL, LSsimQes

from . import datasheet, derived
from .form import BOX_TYPES, Design


@dataclass
class Result:
    design: Design
    level: np.ndarray
    impedance: np.ndarray  # complex, ohm
    cone: np.ndarray
    vent: np.ndarray | None  # complex Pv or Xpr, peak mm; None for the closed box
    figures: dict[str, float]
    pressure: np.ndarray  # complex, Pa at the distance r
    drive: derived.MaxDrive  # the maximum drive per frequency
    notes: dict[str, str] = field(default_factory=dict)  # figure key -> where it comes from

    @property
    def port(self) -> bool:
        return self.design.box == "bass_reflex"


def simulate(design: Design) -> Result:
    v = design.values
    # A datasheet gives Qes (or Qts, which gives it): the module takes it as
    # it is, and derives BL.
    simulator, motor = (LSsimQes, v["Qes"]) if design.entry == "datasheet" else (LSsimBL, v["BL"])
    params = simulator(
        v["Xmax"], v["Vrail"], v["Vd"], v["D"], v["Mmd"], v["Cms"], v["Qms"], v["Vab"],
        motor, v["Re"], v["Le"], v["r"], design.freqs,
        v["fb"], v["Dp"], v["Qp"], v["fp"], v["Mpr"],
    )
    # NaN and infinities are results here (Vmax below Qts 0.5, for one), so
    # NumPy's warnings about them would only clutter the server's log.
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        res = getattr(params, "closed_back" if design.box == "closed" else design.box)()
    if design.box == "closed":
        z, vent, tail = res[4], None, {"Vas": res[5], "fs": res[6], "fc": res[7]}
    else:
        z, vent = res[5], np.asarray(res[4])
        tail = {"Vas": res[6], "fs": res[7], "Lp" if design.box == "bass_reflex" else "Cpr": res[19]}
    figures = {k: float(x) for k, x in {
        **tail,
        "Vmax": res[8], "Pe_max": res[9], "eta": res[10], "Qts": res[12],
        "BLre": res[13], "EPB": res[14], "SEN": res[15],
    }.items()}
    # Both parameter sets, whichever was entered (item 11 is Qes or BL).
    figures.update(datasheet.both_sets(v, design.entry, float(res[11]), float(res[16]),
                                       float(res[18]), figures["Vas"]))
    drive = derived.max_drive(res[3], v["Xmax"], v["Vd"], v["Vrail"], v["Pe"], v["Re"])
    result = Result(design, np.asarray(res[0], dtype=float), np.asarray(z), np.abs(res[3]), vent,
                    figures, np.asarray(res[1]), drive)
    result.notes["Vas_rho"] = f"ρ = {v.get('rho', datasheet.MODEL_AIR):g} kg/m³"
    if design.entry == "datasheet":
        result.notes |= dict.fromkeys(("D", "Mmd", "Cms", "BL"), "from the datasheet set")
    figures.update(derived_figures(result, float(res[derived.MMS_INDEX]),
                                   float(res[derived.SD_INDEX])))
    return result


def derived_figures(result: Result, mms: float, sd: float) -> dict[str, float]:
    """f3 and the peak against the pass-band asymptote, and for a port its
    figures at the maximum drive."""
    v, f = result.design.values, result.design.freqs
    asymptote = derived.pass_band_level(v["BL"], derived.drive_voltage(v["Vd"], v["Vrail"]),
                                        sd, v["Re"], mms, v["r"])
    with np.errstate(invalid="ignore"):
        f3, peak = derived.f3_and_peak(f, result.level, asymptote)
    figures = {"f3": float(f3[0]), "peak": float(peak[0]), "asymptote": asymptote}
    if result.port:
        helper = derived.port_helper(f, result.vent, result.drive, v["Vab"], v["fb"], v["Dp"])
        figures |= {"port_speed": helper.peak_velocity, "port_speed_at": helper.peak_frequency,
                    "port_min_dp": helper.min_diameter, "port_length": helper.length,
                    "pipe_resonance": helper.pipe_resonance}
    return figures


def derived_curves(result: Result) -> dict[str, np.ndarray]:
    """Impedance phase, maximum SPL, group delay, and at the maximum drive
    the port's air or the radiator's excursion and the port's air speed."""
    v, f = result.design.values, result.design.freqs
    curves = {
        "phase": np.angle(result.impedance, deg=True),
        "spl": derived.max_spl(result.level, result.drive),
        "delay": derived.group_delay(f, result.pressure, v["r"]),
    }
    if result.port:
        air = derived.port_excursion(f, result.vent, v["fb"])
        curves["vent"] = np.abs(air) * result.drive.gain
        curves["port"] = derived.port_velocity(f, air) * result.drive.gain
    elif result.vent is not None:
        curves["vent"] = np.abs(result.vent) * result.drive.gain
    return curves


def export_notes(result: Result) -> list[str]:
    """The header lines of a design's export files: what the columns are."""
    d, v = result.design, result.design.values
    drive = derived.drive_voltage(v["Vd"], v["Vrail"])
    return [f"{d.name}: design {d.key.upper()}, {BOX_TYPES[d.box].lower()}",
            f"Computed by app.calculations.loudspeaker at {drive:g} V RMS "
            f"({drive**2 / v['Re']:.3g} W into Re), {v['r']:g} m, half space",
            "Phase without the travel time r/c to the listener"]
