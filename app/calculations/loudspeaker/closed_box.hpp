// The closed (sealed) box.
//
// The air in the box adds its stiffness to the suspension's, so resonance and
// the mechanical and electrical Qs rise by sqrt(1 + alpha).  The diaphragm's
// volume velocity is a second-order band-pass centred on the box resonance Wc
// with Q = Qtc, rolled off above Wu1 by the voice-coil inductance.
#pragma once

#include "curves.hpp"
#include "driver.hpp"
#include "radiation.hpp"

namespace loudspeaker {

// The scalars the closed box's per-frequency steps use.
struct ClosedBoxScalars {
    Real Sd, Vd, BL, Rae, Ratc, Qtc, Wc, Wu1, Re, Le, Qmc, Qec, r;
};

template <class F>
struct ClosedBoxKernel {
    using R = typename F::R;
    using C = typename F::C;

    static constexpr bool has_second_displacement = false;

    R Sd, Vd, BL, Rae, Ratc, Qtc, Wc, Wu1, Re, Le, Qmc, Qec, r;

    explicit ClosedBoxKernel(const ClosedBoxScalars& s)
        : Sd(F::real(s.Sd)), Vd(F::real(s.Vd)), BL(F::real(s.BL)), Rae(F::real(s.Rae)),
          Ratc(F::real(s.Ratc)), Qtc(F::real(s.Qtc)), Wc(F::real(s.Wc)), Wu1(F::real(s.Wu1)),
          Re(F::real(s.Re)), Le(F::real(s.Le)), Qmc(F::real(s.Qmc)), Qec(F::real(s.Qec)),
          r(F::real(s.r)) {}

    // Volume velocity and displacement.  s is the frequency normalised to
    // the box resonance.  The first factor of Ud, (Sd Vd / BL) (Rae / Ratc),
    // is the pass-band volume velocity
    // Vd BL / (Sd Re Ratc); the quotient is the band-pass with Q = Qtc; the
    // last factor is the inductance roll-off.  Xd is Ud / (j W Sd), turned from
    // RMS into peak (sqrt 2) and from metres into millimetres.
    void motion(R W, Point<F>& pt) const {
        const C jW = F::j() * W;
        const C s = jW / Wc;
        pt.Ud = ((((Sd * Vd) / BL) * (Rae / Ratc)) * ((R(1) / Qtc) * s)) /
                ((squared(s) + (R(1) / Qtc) * s) + R(1)) * (R(1) / (R(1) + jW / Wu1));
        pt.Xd = F::over_imaginary((F::sqrt(R(2)) * R(1000)) * pt.Ud, (Sd * F::j()) * W);
    }

    // The pressure and level this Ud radiates.
    void radiation(R W, R distance, Point<F>& pt) const {
        pt.p = pressure<F>(W, pt.Ud, distance);
        pt.FR = level<F>(pt.p);
    }

    // Impedance: the motional term is damped by Qmc alone and peaks at
    // Re Qmc / Qec at the box resonance.
    void impedance(R W, Point<F>& pt) const {
        const C s = (F::j() * W) / Wc;
        pt.Z = blocked_impedance<F>(W, Re, Le) +
               ((Re * (Qmc / Qec)) * ((R(1) / Qmc) * s)) / ((squared(s) + (R(1) / Qmc) * s) + R(1));
    }

    Point<F> at(R W) const {
        Point<F> pt;
        motion(W, pt);
        radiation(W, r, pt);
        impedance(W, pt);
        return pt;
    }

    // Whether the Vector family's division held for the displacement at this
    // frequency: its divisor (Sd j) W purely imaginary.
    bool displacement_in_vector_range(double W) const { return is_imaginary((Sd * j_unit) * W); }
};

// Everything closed_back returns, and the kernel for the pass over an array.
struct ClosedBox {
    Real Vas, fs, fc, derived, Qts, Mms, Rms, Sd;  // `derived` is Qes or BL
    Figures figures;
    Point<Tracked> point;  // the curves at a scalar frequency
    ClosedBoxScalars scalars;

    // The per-frequency steps for a frequency array.
    template <class F>
    ClosedBoxKernel<F> kernel() const {
        return ClosedBoxKernel<F>(scalars);
    }
};

// Computes the scalars in their order and the per-frequency formulas once at
// the tracked frequency (which raises where the host would).
template <class In>
ClosedBox closed_box(In& in, Given given) {
    Driver<In> d(in, given);
    d.moving_system(Enclosure::closed);
    // Acoustic resistance of the suspension, computed right after its
    // mechanical resistance.
    const Real Ras = d.Rms / pow(d.Sd, 2);
    d.motor_and_resonance(Enclosure::closed);

    // The box stiffens the suspension by (1 + alpha).
    const Real Wc = d.Ws * sqrt(Real(1) + d.alpha);
    const Real fc = Wc / (Real(2) * Real(pi));
    const Real Qmc = d.p(Param::Qms) * sqrt(Real(1) + d.alpha);
    const Real Qec = d.Qes * sqrt(Real(1) + d.alpha);
    const Real Rae = pow(d.BL, 2) / (pow(d.Sd, 2) * d.p(Param::Re));
    const Real Ratc = Rae + Ras;
    const Real Qtc = (Qmc * Qec) / (Qmc + Qec);

    d.inductance_corner();
    d.rail_limited_drive();

    ClosedBoxScalars s{d.Sd, d.Vd, d.BL, Rae, Ratc, Qtc, Wc, d.Wu1,
                       d.p(Param::Re), d.p(Param::Le), Qmc, Qec, Real()};
    ClosedBoxKernel<Tracked> tracked(s);
    Point<Tracked> pt;
    tracked.motion(d.W, pt);
    s.r = d.p(Param::r);  // first read by the pressure
    tracked.radiation(d.W, s.r, pt);
    tracked.impedance(d.W, pt);

    const Figures g = summary_figures(d);
    const Real derived = given == Given::BL ? d.Qes : d.BL;
    return ClosedBox{d.Vas, d.fs, fc, derived, d.Qts, d.Mms, d.Rms, d.Sd, g, pt, s};
}

}  // namespace loudspeaker
