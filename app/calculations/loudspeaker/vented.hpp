// What the two vented boxes share: the fourth-order model of a driver, a box
// compliance and a second moving mass (the air in a port, or a passive
// radiator).
//
// Both responses have the same shape.  Normalised to Wo, the complex
// frequency so = j W / Wo enters the quartic
//     D(so) = so^4 + c3 so^3 + c2 so^2 + c1 so + 1,
// whose coefficients a1..a3 (with the driver's total Q) give the denominator
// D1 of the volume velocity and cone excursion, and b1..b3 (with Qms in place
// of Qts) the denominator D2 of the motional impedance.  The second mass
// resonates with the box at Wb: with sb = j W / Wb, N3 = sb^2 + sb / Qp + 1
// is the numerator of the cone excursion (its minimum at the tuning) and
// shapes the motional impedance's numerator N2.  What differs between the
// boxes is the numerator N1 of the volume velocity and the excursion of the
// second mass; each box supplies those (bass_reflex.hpp, passive_radiator.hpp).
#pragma once

#include "curves.hpp"
#include "driver.hpp"
#include "radiation.hpp"

namespace loudspeaker {

// The quartic so^4 + c3 so^3 + c2 so^2 + c1 so + 1, summed left to right.
template <class F>
typename F::C quartic(typename F::C so, typename F::R c3, typename F::R c2, typename F::R c1) {
    using R = typename F::R;
    return fourth(so) + c3 * cubed(so) + c2 * squared(so) + c1 * so + R(1);
}

// The resonance of the second mass against the box: sb^2 + (1/Qp) sb + 1.
template <class F>
typename F::C tuning_resonance(typename F::C sb, typename F::R Qp) {
    using R = typename F::R;
    return squared(sb) + (R(1) / Qp) * sb + R(1);
}

// The scalars the per-frequency steps of both vented boxes use.
struct VentedScalars {
    Real a1, a2, a3, b1, b2, b3;  // quartic coefficients of D1 and D2
    Real Wo, Wb, Ws;              // normalising, tuning and driver resonance, rad/s
    Real Qms, Qp, Qes, Res;
    Real BL, Vd, Sd, Sp, Re, Le, Mas, Wu1;
    Real r;
};

// The per-frequency steps of a vented box.  `Box<F>` gives the box's own
// numerator N1 of the volume velocity and the excursion X2 of its second mass.
template <class F, template <class> class Box>
struct VentedKernel {
    using R = typename F::R;
    using C = typename F::C;

    static constexpr bool has_second_displacement = true;

    R a1, a2, a3, b1, b2, b3, Wo, Wb, Ws, Qms, Qp, Qes, Res, BL, Vd, Sd, Sp, Re, Le, Mas, Wu1, r;
    Box<F> box;

    VentedKernel(const VentedScalars& s, const Box<F>& b)
        : a1(F::real(s.a1)), a2(F::real(s.a2)), a3(F::real(s.a3)), b1(F::real(s.b1)),
          b2(F::real(s.b2)), b3(F::real(s.b3)), Wo(F::real(s.Wo)), Wb(F::real(s.Wb)),
          Ws(F::real(s.Ws)), Qms(F::real(s.Qms)), Qp(F::real(s.Qp)), Qes(F::real(s.Qes)),
          Res(F::real(s.Res)), BL(F::real(s.BL)), Vd(F::real(s.Vd)), Sd(F::real(s.Sd)),
          Sp(F::real(s.Sp)), Re(F::real(s.Re)), Le(F::real(s.Le)), Mas(F::real(s.Mas)),
          Wu1(F::real(s.Wu1)), r(F::real(s.r)), box(b) {}

    // The impedance's numerator and denominator, kept from motion() for Z.
    struct Motional {
        C N2, D2;
    };

    // N1, D1, N2, D2, N3, then Ud, Xd and the second mass's excursion, in
    // this order (a plain scalar frequency can raise in N2 and in Ud).
    Motional motion(R W, Point<F>& pt) const {
        const C jW = F::j() * W;
        const C so = jW / Wo;
        const C N1 = box.N1(jW, so);
        const C D1 = quartic<F>(so, a3, a2, a1);
        const C sb = jW / Wb;
        const C N2 = ((R(1) / Qms) * (jW / Ws)) * tuning_resonance<F>(sb, Qp);
        const C D2 = quartic<F>(so, b3, b2, b1);
        const C N3 = tuning_resonance<F>(jW / Wb, Qp);
        // Pass-band volume velocity BL Vd / (Sd Re Mas), shaped by N1 / D1 and
        // rolled off by the voice-coil inductance above Wu1.
        const R pass_band = (BL * Vd) / ((Sd * Re) * Mas);
        pt.Ud = pass_band * (N1 / D1) * (R(1) / (R(1) + jW / Wu1));
        // Static displacement Vd / (BL Ws Qes) shaped by N3 / D1, as peak mm.
        pt.Xd = (((R(1000) * F::sqrt(R(2))) * (Vd / ((BL * Ws) * Qes))) * N3) / D1;
        pt.X2 = box.X2(W, pt.Ud, pt.Xd);
        return {N2, D2};
    }

    void radiation(R W, R distance, Point<F>& pt) const {
        pt.p = pressure<F>(W, pt.Ud, distance);
        pt.FR = level<F>(pt.p);
    }

    void impedance(R W, const Motional& m, Point<F>& pt) const {
        pt.Z = blocked_impedance<F>(W, Re, Le) + (Res * m.N2) / m.D2;
    }

    Point<F> at(R W) const {
        Point<F> pt;
        const Motional m = motion(W, pt);
        radiation(W, r, pt);
        impedance(W, m, pt);
        return pt;
    }

    // Whether the Vector family's division held for the second mass's
    // excursion at this frequency: its divisor (Sp j) W purely imaginary.
    bool displacement_in_vector_range(double W) const {
        return is_imaginary((box.Sp * j_unit) * W);
    }
};

// Everything a vented alignment returns besides its own item 19.
template <template <class> class Box>
struct Vented {
    Real Vas, fs, derived, Qts, Mms, Rms, Sd;  // `derived` is Qes or BL
    Figures figures;
    Point<Tracked> point;  // the curves at a scalar frequency
    VentedScalars scalars;
    Box<Tracked> box;

    // The per-frequency steps for a frequency array.
    template <class F>
    VentedKernel<F, Box> kernel() const {
        return VentedKernel<F, Box>(scalars, Box<F>::from(box));
    }
};

// The per-frequency formulas at the tracked frequency, in their order, with
// the first read of r where the pressure needs it; then the summary figures.
template <template <class> class Box, class In>
Vented<Box> vented_result(Driver<In>& d, VentedScalars s, const Box<Tracked>& tracked_box,
                          Given given) {
    const VentedKernel<Tracked, Box> tracked(s, tracked_box);
    Point<Tracked> pt;
    const auto m = tracked.motion(d.W, pt);
    s.r = d.p(Param::r);
    tracked.radiation(d.W, s.r, pt);
    tracked.impedance(d.W, m, pt);
    const Figures g = summary_figures(d);
    const Real derived = given == Given::BL ? d.Qes : d.BL;
    return Vented<Box>{d.Vas, d.fs, derived, d.Qts, d.Mms, d.Rms, d.Sd, g, pt, s, tracked_box};
}

}  // namespace loudspeaker
