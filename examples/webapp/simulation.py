"""One design through the module: ``app.calculations.loudspeaker`` run for
the design's box, and the curves and figures derived from its results."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from app.calculations.loudspeaker import LSsimBL, LSsimQes

from . import chain, datasheet, derived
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
    module: tuple = ()  # the module's own tuple
    circuit: derived.CircuitCurves | None = None  # the curves above, complex
    notes: dict[str, str] = field(default_factory=dict)  # figure key -> where it comes from
    # The responses the module's results are multiplied by (complex, per
    # frequency): the filters before the amplifier, and the radiation space
    # against the module's half space.  None where they are 1.
    chain: np.ndarray | None = None
    space: np.ndarray | None = None

    @property
    def port(self) -> bool:
        return self.design.box == "bass_reflex"


def run_module(design: Design, f: np.ndarray) -> tuple:
    """The module's tuple for the design's box over the frequencies `f`."""
    v = design.values
    # A datasheet gives Qes (or Qts, which gives it): the module takes it as
    # it is, and derives BL.
    simulator, motor = (LSsimQes, v["Qes"]) if design.entry == "datasheet" else (LSsimBL, v["BL"])
    params = simulator(
        v["Xmax"], v["Vrail"], v["Vd"], v["D"], v["Mmd"], v["Cms"], v["Qms"], v["Vab"],
        motor, v["Re"], v["Le"], v["r"], f,
        v["fb"], v["Dp"], v["Qp"], v["fp"], v["Mpr"],
    )
    # NaN and infinities are results here (Vmax below Qts 0.5, for one), so
    # NumPy's warnings about them would only clutter the server's log.
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        return getattr(params, "closed_back" if design.box == "closed" else design.box)()


def circuit(design: Design, f: np.ndarray) -> tuple[tuple, derived.CircuitCurves]:
    """The module's tuple over `f` and the circuit's curves the page draws
    from it (derived.circuit_curves)."""
    res = run_module(design, f)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        return res, derived.circuit_curves(design.box, f, res, design.values)


def simulate(design: Design) -> Result:
    v = design.values
    res, curves = circuit(design, design.freqs)
    if design.box == "closed":
        tail = {"Vas": res[5], "fs": res[6], "fc": res[7]}
    else:
        tail = {"Vas": res[6], "fs": res[7], "Lp" if design.box == "bass_reflex" else "Cpr": res[19]}
    figures = {k: float(x) for k, x in {
        **tail,
        "Vmax": res[8], "Pe_max": res[9], "eta": res[10], "Qts": res[12],
        "BLre": res[13], "EPB": res[14], "SEN": res[15],
    }.items()}
    # Both parameter sets, whichever was entered (item 11 is Qes or BL).
    figures.update(datasheet.both_sets(v, design.entry, float(res[11]), float(res[16]),
                                       float(res[18]), figures["Vas"]))
    h, a = chain_and_space(design, design.freqs)
    drive = derived.max_drive(curves.cone, v["Xmax"], v["Vd"], v["Vrail"], v["Pe"], v["Re"], h)
    result = Result(design, derived.level_of(curves.pressure), curves.impedance,
                    np.abs(curves.cone), curves.vent, figures, curves.pressure, drive,
                    module=res, circuit=curves)
    result.notes["Vas_rho"] = f"ρ = {v.get('rho', datasheet.MODEL_AIR):g} kg/m³"
    if design.entry == "datasheet":
        result.notes |= dict.fromkeys(("D", "Mmd", "Cms", "BL"), "from the datasheet set")
    apply_chain_and_space(result, curves.cone, h, a)
    figures.update(derived_figures(result, float(res[derived.MMS_INDEX]),
                                   float(res[derived.SD_INDEX])))
    figures.update(circuit_figures(result))
    return result


def circuit_figures(result: Result) -> dict[str, float]:
    """The figures read from the circuit's curves: the drive that first
    takes the cone to Xmax, the sensitivity at 1 W and 1 m, Qtc, the
    smallest quiet port's length, and a radiator's tuning and mass."""
    design, figures = result.design, result.figures
    v = design.values
    used = derived.drive_voltage(v["Vd"], v["Vrail"])
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        at_xmax = derived.xmax_drive(design.freqs, result.circuit.cone,
                                     lambda g: circuit(design, g)[1].cone, v["Xmax"], used, v["Re"])
    out = {"xmax_volts": at_xmax.volts, "xmax_power": at_xmax.power, "xmax_at": at_xmax.frequency,
           "sensitivity": derived.sensitivity(figures["asymptote"], used, v["Re"], v["r"])}
    if design.box == "closed":
        out["Qtc"] = derived.closed_box_q(figures["Qts"], figures["Vas"], v["Vab"])
    if result.port:
        out["port_min_length"] = derived.port_length(v["Vab"], v["fb"], figures["port_min_dp"])
    if design.box == "passive_radiator":
        out["fb_radiator"] = derived.radiator_tuning(v["Vab"], v["fp"], v["Dp"], v["Mpr"])
        out["mpr_for_fb"] = derived.radiator_mass_for(v["Vab"], v["fb"], v["fp"], v["Dp"], v["Mpr"])
    return out


def chain_and_space(design: Design, f: np.ndarray) -> tuple[np.ndarray | None, np.ndarray | None]:
    """The responses over `f` of a design's filters and of its radiation
    space, or None for each that is 1 (no filter, half space without room
    gain)."""
    # The form keeps the filters' settings in range, but not the axis: an
    # axis down at 1e-200 Hz makes the room gain infinite, as it would be.
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        h = design.chain.response(f) if design.chain.active else None
        a = None if design.space.is_half_space else design.space.response(f)
    return h, a


def apply_chain_and_space(result: Result, xd: np.ndarray, h: np.ndarray | None,
                          a: np.ndarray | None) -> None:
    """Multiply the module's curves by the filters' response `h` (the
    pressure, the level, the cone's and the port's or radiator's motion: all
    that the drive moves, not the impedance) and the pressure by the space's
    response `a`.  With both None the module's curves stay bit for bit."""
    result.chain, result.space = h, a
    if h is not None:
        result.cone = np.abs(np.asarray(xd) * h)
        if result.vent is not None:
            result.vent = result.vent * h
    gain = [x for x in (h, a) if x is not None]
    if gain:
        total = np.prod(gain, axis=0)
        result.pressure = result.pressure * total
        with np.errstate(divide="ignore"):
            result.level = result.level + 20.0 * np.log10(np.abs(total))


def derived_figures(result: Result, mms: float, sd: float) -> dict[str, float]:
    """f3 and the peak against the pass-band asymptote, and for a port its
    figures at the maximum drive."""
    v, f = result.design.values, result.design.freqs
    asymptote = derived.pass_band_level(v["BL"], derived.drive_voltage(v["Vd"], v["Vrail"]),
                                        sd, v["Re"], mms, v["r"])
    # f3 and the peak are the box's with its filters, in half space: the
    # room and the baffle would move them by what the listener's room does.
    level = result.level
    if result.space is not None:
        with np.errstate(divide="ignore"):
            level = level - 20.0 * np.log10(np.abs(result.space))
    with np.errstate(invalid="ignore"):
        f3, peak = derived.f3_and_peak(f, level, asymptote)
    figures = {"f3": float(f3[0]), "peak": float(peak[0]), "asymptote": asymptote}
    figures |= chain_figures(result)
    if result.port:
        helper = derived.port_helper(f, result.vent, result.drive, v["Vab"], v["fb"], v["Dp"])
        figures |= {"port_speed": helper.peak_velocity, "port_speed_at": helper.peak_frequency,
                    "port_min_dp": helper.min_diameter, "port_length": helper.length,
                    "pipe_resonance": helper.pipe_resonance}
    return figures


def chain_figures(result: Result) -> dict[str, float]:
    """The filters' largest boost and where it is, and the highest drive at
    the filters' input that keeps every frequency of the axis within every
    limit, where that drive is set.  None of them without a filter."""
    if result.chain is None:
        return {}
    f = result.design.freqs
    boost, boost_at = chain.largest_boost(f, result.chain)
    first = int(np.argmin(result.drive.volts))
    return {"chain_boost": boost, "chain_boost_at": boost_at,
            "drive_all": float(result.drive.volts[first]), "drive_all_at": float(f[first]),
            "drive_all_limit": float(result.drive.limit[first])}


def derived_curves(result: Result) -> dict[str, np.ndarray]:
    """Impedance phase, maximum SPL, group delay, and at the maximum drive
    the port's air or the radiator's excursion and the port's air speed."""
    v, f = result.design.values, result.design.freqs
    curves = {
        "phase": np.angle(result.impedance, deg=True),
        "spl": derived.max_spl(result.level, result.drive),
        "delay": delay_curve(result),
        # The filters' own gain, 0 dB without them.
        "chain": (np.zeros(f.shape) if result.chain is None
                  else 20.0 * np.log10(np.abs(result.chain))),
    }
    if result.port:
        air = derived.port_excursion(f, result.vent, v["fb"])
        curves["vent"] = np.abs(air) * result.drive.gain
        curves["port"] = derived.port_velocity(f, air) * result.drive.gain
    elif result.vent is not None:
        curves["vent"] = np.abs(result.vent) * result.drive.gain
    return curves


def chained_pressure(design: Design, f: np.ndarray) -> np.ndarray:
    """The page's pressure over `f`: the circuit's, through the design's
    filters and in its radiation space."""
    pressure = circuit(design, f)[1].pressure
    for response in chain_and_space(design, f):
        if response is not None:
            pressure = pressure * response
    return pressure


def delay_curve(result: Result) -> np.ndarray:
    """The group delay [ms] of the page's pressure, differentiated on a
    local grid around every frequency; broken at a radiator's fp."""
    design, v = result.design, result.design.values
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        delay = derived.local_group_delay(design.freqs, lambda g: chained_pressure(design, g),
                                          v["r"])
    if design.box == "passive_radiator":
        delay = derived.break_at(design.freqs, delay, v["fp"])
    return delay


def export_notes(result: Result) -> list[str]:
    """The header lines of a design's export files: what the columns are."""
    d, v = result.design, result.design.values
    drive = derived.drive_voltage(v["Vd"], v["Vrail"])
    notes = [f"{d.name}: design {d.key.upper()}, {BOX_TYPES[d.box].lower()}",
             f"Computed by app.calculations.loudspeaker at {drive:g} V RMS "
             f"({drive**2 / v['Re']:.3g} W into Re), {v['r']:g} m, {d.space.label()}",
             "Phase without the travel time r/c to the listener",
             "The lumped circuit's curves: the coil current with Le up to ka 0.5 "
             "(the module's high-frequency rise from ka 1), and a passive radiator's "
             "cone and impedance with the box air's stiffness"]
    if not d.space.is_half_space:
        notes.insert(2, f"Radiation space: {d.space.describe()}")
    if d.chain.active:
        notes.insert(2, f"Before the amplifier: {d.chain.describe()} (the drive is at its input; "
                        "the response includes it, the impedance does not)")
    return notes
