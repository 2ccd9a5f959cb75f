// The driver's small-signal quantities (computed first by every alignment)
// and the summary figures (computed last).
//
// Every formula is evaluated in the order and with the grouping the equations
// are written in, on `Real`s that carry the host's kind of number, so a zero
// parameter raises ZeroDivision at exactly the quantity where the host would,
// and each parameter is first read where the host first reads it.  The
// alignments interleave their own quantities with the driver's (the closed
// box computes its suspension's acoustic resistance right after the
// mechanical one, the bass reflex its box compliance), so each quantity is a
// separate member function named for what it computes.
#pragma once

#include <array>
#include <numbers>
#include <optional>

#include "number.hpp"

namespace loudspeaker {

inline constexpr double pi = std::numbers::pi;  // NumPy's pi, a plain float

// Air: density in kg/m^3 and speed of sound in m/s (an integer in the host).
inline constexpr double rho_air = 1.255;
inline constexpr double c = 343.0;

// Which of BL and Qes the parameter set gives;
// electrical_q_and_force_factor() derives the other.
enum class Given { BL, Qes };

// The parameters of a set, in constructor order.  The ninth is BL or Qes.
enum class Param : int {
    Xmax, Vrail, Vd, D, Mmd, Cms, Qms, Vab, BL_or_Qes, Re, Le, r, f, fb, Dp, Qp, fp, Mpr
};
inline constexpr int n_params = 18;

// Reads each parameter from a source the first time a step uses it, and keeps
// it for the rest of the call.  A source provides
//   Real scalar(Param)    - the parameter as a real scalar with its kind;
//   Real frequency()      - f: the scalar with its kind, or a NumPy stand-in
//                           when f is an array (the source keeps the array);
// and may throw whatever its host's errors are, when the step reads it.
template <class Source>
class Inputs {
public:
    explicit Inputs(Source& source) : source_(source) {}

    Real operator[](Param p) {
        auto& slot = cache_[static_cast<std::size_t>(p)];
        if (!slot) slot = source_.scalar(p);
        return *slot;
    }
    Real f() {
        if (!f_) f_ = source_.frequency();
        return *f_;
    }

private:
    Source& source_;
    std::array<std::optional<Real>, n_params> cache_{};
    std::optional<Real> f_{};
};

// Whether the box has a second moving mass (a port or a passive radiator),
// which needs the vent's area, the acoustic moving mass and the electrical
// loss resistance besides the driver's own quantities.
enum class Enclosure { closed, vented };

// The driver's quantities, those only the vented boxes need and the
// rail-limited drive.
template <class In>
struct Driver {
    In& in;
    Given given;

    Real W;        // angular frequency, rad/s (one frequency, or a stand-in)
    Real a;        // radius of the equivalent piston, m
    Real Sd;       // diaphragm area, m^2
    Real Sp;       // area of the port or passive radiator, m^2
    Real Mms;      // moving mass including the air load, kg
    Real Mas;      // acoustic moving mass, kg/m^4
    Real Cms_mod;  // suspension compliance, m/N
    Real Rms;      // mechanical resistance of the suspension, N s/m
    Real Qes;      // electrical Q (given or derived)
    Real BL;       // force factor, T m (given or derived)
    Real Res;      // electrical equivalent of the mechanical losses, ohm
    Real Qts;      // total Q
    Real Vas;      // equivalent air volume of the compliance, litres
    Real Ws;       // driver resonance, rad/s
    Real fs;       // driver resonance, Hz
    Real alpha;    // compliance ratio Vas / Vab
    Real Wu1;      // upper corner set by the voice-coil inductance, rad/s
    Real Vd;       // drive voltage after the rail limit, V RMS

    Driver(In& inputs, Given g) : in(inputs), given(g) {}

    Real p(Param name) { return in[name]; }

    // W = (2 pi) f.
    void angular_frequency() { W = (Real(2) * Real(pi)) * in.f(); }
    // The piston radius from the diameter in mm.
    void piston_radius() { a = (Real(1e-3) * p(Param::D)) / Real(2); }
    // Diaphragm area.
    void diaphragm_area() { Sd = Real(pi) * pow(a, 2); }
    // Port or radiator area from its diameter in mm.
    void vent_area() { Sp = (Real(pi) * pow(p(Param::Dp) / Real(1000), 2)) / Real(4); }
    // Moving mass.  The second term is (16/3) rho a^3, the air mass that
    // loads both faces of a rigid piston of radius a (20.08 = 16 rho_air).
    void moving_mass() {
        const Real own = p(Param::Mmd) / Real(1000);
        Mms = own + (Real(20.08) / ((Real(3) * pow(Real(pi), 2)) * a)) * pow(Sd, 2);
    }
    // Acoustic moving mass.
    void acoustic_moving_mass() { Mas = Mms / pow(Sd, 2); }
    // Suspension compliance from um/N to m/N.
    void suspension_compliance() { Cms_mod = p(Param::Cms) / Real(1000000); }
    // Mechanical resistance of the suspension from the mechanical Q.
    void mechanical_resistance() {
        const Real root = sqrt(Mms / Cms_mod);
        Rms = root / p(Param::Qms);
    }
    // The one of Qes and BL that the set does not give, from the other:
    // Qes = Re sqrt(Mms / Cms) / BL^2.
    void electrical_q_and_force_factor() {
        if (given == Given::BL) {
            const Real Re = p(Param::Re);
            const Real root = sqrt(Mms / Cms_mod);
            BL = p(Param::BL_or_Qes);
            Qes = (Re * root) * (Real(1) / pow(BL, 2));
        } else {
            const Real Re = p(Param::Re);
            Qes = p(Param::BL_or_Qes);
            BL = sqrt((Re / Qes) * sqrt(Mms / Cms_mod));
        }
    }
    // The suspension's mechanical losses seen from the electrical side, the
    // motional resistance at resonance (Re Qms / Qes = BL^2 / Rms).
    void electrical_loss_resistance() { Res = (p(Param::Re) * p(Param::Qms)) / Qes; }
    // Total Q: Qms and Qes in parallel.
    void total_q() {
        const Real Qms = p(Param::Qms);
        Qts = (Qms * Qes) / (Qms + Qes);
    }
    // Vas, the air volume as stiff as the suspension, in litres
    // (1255.0 = 1000 rho_air).
    void equivalent_volume() { Vas = ((Real(1255.0) * pow(Real(c), 2)) * pow(Sd, 2)) * Cms_mod; }
    // The driver's free-air resonance, in rad/s and in Hz.
    void angular_resonance() { Ws = Real(1) / sqrt(Mms * Cms_mod); }
    void resonance_frequency() { fs = Ws / (Real(2) * Real(pi)); }
    // Compliance ratio: how much stiffer the box air is than the suspension.
    void compliance_ratio() { alpha = Vas / p(Param::Vab); }
    // The corner above which the voice-coil inductance rolls the response
    // off, (Mms / Mmd) (Re / Le) in SI units.
    void inductance_corner() {
        Wu1 = ((Real(1000000) * Mms) * p(Param::Re)) / (p(Param::Mmd) * p(Param::Le));
    }
    // The moving system, in the order the equations read the parameters:
    // frequency, piston, (vent,) moving mass, (its acoustic equivalent,)
    // suspension compliance and resistance.
    void moving_system(Enclosure box) {
        angular_frequency();
        piston_radius();
        diaphragm_area();
        if (box == Enclosure::vented) vent_area();
        moving_mass();
        if (box == Enclosure::vented) acoustic_moving_mass();
        suspension_compliance();
        mechanical_resistance();
    }
    // The motor and the free-air resonance: Qes or BL, (the electrical loss
    // resistance,) total Q, Vas, resonance and the compliance ratio.
    void motor_and_resonance(Enclosure box) {
        electrical_q_and_force_factor();
        if (box == Enclosure::vented) electrical_loss_resistance();
        total_q();
        equivalent_volume();
        angular_resonance();
        resonance_frequency();
        compliance_ratio();
    }
    // The drive voltage, limited to the RMS value of a sine whose peak is
    // the rail.  The stored value is kept when the two are equal.
    void rail_limited_drive() {
        const Real limit = p(Param::Vrail) / sqrt(Real(2));
        const Real stored = p(Param::Vd);
        Vd = (limit < stored) ? limit : stored;
    }
};

// The summary figures of every alignment, computed after the curves.
struct Figures {
    Real eta;     // reference efficiency
    Real Vmax;    // drive voltage at which the excursion reaches Xmax, V
    Real Pe_max;  // electrical power at Vmax, W
    Real BLre;    // BL^2 / Re, N^2/W
    Real EPB;     // efficiency bandwidth product fs / Qes, Hz
    Real SEN;     // sensitivity for 1 W at 1 m, dB
};

template <class In>
Figures summary_figures(Driver<In>& d) {
    Figures g;
    const Real Re = d.p(Param::Re);
    // Reference efficiency.
    g.eta = ((Real(4) * pow(Real(pi), 2)) * pow(d.fs, 3) * (d.Vas / Real(1000))) /
            (pow(Real(c), 3) * d.Qes);
    // The drive voltage at which the excursion reaches Xmax.  The first root
    // is Re / (BL Cms), volts per metre of static displacement;
    // sqrt(Qts^2 - 1/4) / Qts^2 is the reciprocal of the peak gain of a
    // second-order low-pass with Q = Qts (NaN below Qts = 1/2).
    const Real volts_per_metre =
        sqrt(((((Real(rho_air) * pow(Real(c), 2)) * pow(d.Sd, 2)) * Re) * d.Ws) * d.Qes /
             (d.Vas / Real(1000)));
    const Real Xmax = d.p(Param::Xmax);
    const Real v = ((volts_per_metre * (Xmax / Real(1000))) * sqrt(pow(d.Qts, 2) - Real(0.25))) /
                   pow(d.Qts, 2);
    g.Vmax = Real(v.v < 0 ? -v.v : v.v, v.plain);
    // Power at that voltage, motor strength, efficiency bandwidth product
    // and sensitivity.
    g.Pe_max = pow(g.Vmax, 2) / Re;
    g.BLre = pow(d.BL, 2) / Re;
    g.EPB = d.fs / d.Qes;
    g.SEN = Real(112.02) + Real(10) * log10(g.eta);
    return g;
}

}  // namespace loudspeaker
