// The driver's small-signal quantities (the prelude shared by every
// alignment) and the summary figures (the epilogue).
//
// Every formula is evaluated in the order and with the grouping the equations
// are written in, on `Real`s that carry the host's kind of number, so a zero
// parameter raises ZeroDivision at exactly the step where the host would.
// The alignments call the steps in their own order (the closed box puts its
// `Ras` between P6 and P7, the bass reflex its `Cab`), so each step is a
// separate member function named after its label.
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

// Which of BL and Qes the parameter set gives; the prelude derives the other.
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

// The prelude, P1 to P13 and the vented boxes' V1 to V3, and step E1.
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

    // P1: W = (2 pi) f.
    void P1() { W = (Real(2) * Real(pi)) * in.f(); }
    // P2: the piston radius from the diameter in mm.
    void P2() { a = (Real(1e-3) * p(Param::D)) / Real(2); }
    // P3: diaphragm area.
    void P3() { Sd = Real(pi) * pow(a, 2); }
    // V1: port or radiator area from its diameter in mm.
    void V1() { Sp = (Real(pi) * pow(p(Param::Dp) / Real(1000), 2)) / Real(4); }
    // P4: moving mass.  The second term is (16/3) rho a^3, the air mass that
    // loads both faces of a rigid piston of radius a (20.08 = 16 rho_air).
    void P4() {
        const Real own = p(Param::Mmd) / Real(1000);
        Mms = own + (Real(20.08) / ((Real(3) * pow(Real(pi), 2)) * a)) * pow(Sd, 2);
    }
    // V2: acoustic moving mass.
    void V2() { Mas = Mms / pow(Sd, 2); }
    // P5: compliance from um/N to m/N.
    void P5() { Cms_mod = p(Param::Cms) / Real(1000000); }
    // P6: mechanical resistance from the mechanical Q.
    void P6() {
        const Real root = sqrt(Mms / Cms_mod);
        Rms = root / p(Param::Qms);
    }
    // P7: the one of Qes and BL that the set does not give.
    void P7() {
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
    // V3: the mechanical losses seen from the electrical side.
    void V3() { Res = (p(Param::Re) * p(Param::Qms)) / Qes; }
    // P8: total Q.
    void P8() {
        const Real Qms = p(Param::Qms);
        Qts = (Qms * Qes) / (Qms + Qes);
    }
    // P9: Vas in litres (1255.0 = 1000 rho_air).
    void P9() { Vas = ((Real(1255.0) * pow(Real(c), 2)) * pow(Sd, 2)) * Cms_mod; }
    // P10, P11: resonance.
    void P10() { Ws = Real(1) / sqrt(Mms * Cms_mod); }
    void P11() { fs = Ws / (Real(2) * Real(pi)); }
    // P12: compliance ratio.
    void P12() { alpha = Vas / p(Param::Vab); }
    // P13: the corner (Mms / Mmd) (Re / Le) in SI units.
    void P13() {
        Wu1 = ((Real(1000000) * Mms) * p(Param::Re)) / (p(Param::Mmd) * p(Param::Le));
    }
    // E1: the drive voltage, limited to the RMS value of a sine whose peak is
    // the rail.  The stored value is kept when the two are equal.
    void E1() {
        const Real limit = p(Param::Vrail) / sqrt(Real(2));
        const Real stored = p(Param::Vd);
        Vd = (limit < stored) ? limit : stored;
    }
};

// The summary figures of every alignment, E4 to E9.
struct Figures {
    Real eta;     // reference efficiency
    Real Vmax;    // drive voltage at which the excursion reaches Xmax, V
    Real Pe_max;  // electrical power at Vmax, W
    Real BLre;    // BL^2 / Re, N^2/W
    Real EPB;     // efficiency bandwidth product fs / Qes, Hz
    Real SEN;     // sensitivity for 1 W at 1 m, dB
};

template <class In>
Figures epilogue(Driver<In>& d) {
    Figures g;
    const Real Re = d.p(Param::Re);
    // E4: reference efficiency.
    g.eta = ((Real(4) * pow(Real(pi), 2)) * pow(d.fs, 3) * (d.Vas / Real(1000))) /
            (pow(Real(c), 3) * d.Qes);
    // E5: the first root is Re / (BL Cms), volts per metre of static
    // displacement; sqrt(Qts^2 - 1/4) / Qts^2 is the reciprocal of the peak
    // gain of a second-order low-pass with Q = Qts (NaN below Qts = 1/2).
    const Real volts_per_metre =
        sqrt(((((Real(rho_air) * pow(Real(c), 2)) * pow(d.Sd, 2)) * Re) * d.Ws) * d.Qes /
             (d.Vas / Real(1000)));
    const Real Xmax = d.p(Param::Xmax);
    const Real v = ((volts_per_metre * (Xmax / Real(1000))) * sqrt(pow(d.Qts, 2) - Real(0.25))) /
                   pow(d.Qts, 2);
    g.Vmax = Real(v.v < 0 ? -v.v : v.v, v.plain);
    // E6 to E9.
    g.Pe_max = pow(g.Vmax, 2) / Re;
    g.BLre = pow(d.BL, 2) / Re;
    g.EPB = d.fs / d.Qes;
    g.SEN = Real(112.02) + Real(10) * log10(g.eta);
    return g;
}

}  // namespace loudspeaker
