// The passive-radiator box: a closed box of volume Vab that carries, besides
// the driver, an undriven diaphragm of diameter Dp and moving mass Mpr on a
// suspension of its own.  The radiator resonates in free air at fp and,
// loaded by the box air, at the tuning fb; Qp lumps its losses.
//
// The quartic's coefficients depend on the driver's Q, the compliance ratio
// alpha, the tuning ratio gamma = (fb/fp)^2 - 1 and y = fp / fs.  The volume
// velocity's numerator vanishes at the radiator's free-air resonance, where
// the radiator cancels the cone's output: the response has a notch at fp.
#pragma once

#include "vented.hpp"

namespace loudspeaker {

// The radiator: the numerator of the net volume velocity,
// (j W / Wo^2) (so^2 + y / sqrt(1 + alpha + gamma)), which is zero at
// W = Wp; and the radiator's excursion.
template <class F>
struct Radiator {
    using R = typename F::R;
    using C = typename F::C;
    R Wo2;     // Wo^2
    R notch;   // y / sqrt((1 + alpha) + gamma) = (Wp / Wo)^2
    R Sp, Sd;  // radiator and cone areas

    static Radiator from(const Radiator<Tracked>& t) {
        return {F::real(t.Wo2), F::real(t.notch), F::real(t.Sp), F::real(t.Sd)};
    }

    C N1(C jW, C so) const { return (jW / Wo2) * (squared(so) + notch); }

    // The net volume displacement Ud / (j W) over the radiator area, as peak
    // mm, less the cone's share: the cone's displaced volume over that area.
    C X2(R W, C Ud, C Xd) const {
        return F::over_imaginary((F::sqrt(R(2)) * R(1000)) * Ud, (Sp * F::j()) * W) -
               (Xd * Sd) / Sp;
    }
};

struct PassiveRadiator : Vented<Radiator> {
    Real Cpr;  // compliance of the radiator's suspension, um/N
};

template <class In>
PassiveRadiator passive_radiator(In& in, Given given) {
    Driver<In> d(in, given);
    d.moving_system(Enclosure::vented);
    d.motor_and_resonance(Enclosure::vented);
    // gamma = (fb/fp)^2 - 1 is the radiator suspension's compliance over the
    // box's (Cap / Cab), and y the radiator's free-air resonance over the
    // driver's.
    const Real fb = d.p(Param::fb);
    const Real fp = d.p(Param::fp);
    const Real gamma = pow(fb / fp, 2) - Real(1);
    const Real y = fp / d.fs;
    d.inductance_corner();
    // The suspension compliance that resonates with Mpr at fp, in um/N (Mpr
    // in grams).
    const Real Wb = (Real(2) * Real(pi)) * fb;
    const Real Wp = (Real(2) * Real(pi)) * fp;
    const Real Cpr = Real(1000000000) / (d.p(Param::Mpr) * pow(Wp, 2));
    // The quartics' coefficients.  The sum (1 + alpha) + gamma =
    // alpha + (fb/fp)^2 is positive for physical parameters; the terms with
    // Qp carry no power of it.
    const Real Qp = d.p(Param::Qp);
    const Real Qms = d.p(Param::Qms);
    const Real Qts = d.Qts;
    const Real one_alpha = Real(1) + d.alpha;
    const Real a1 = ((Real(1) + gamma) * sqrt(y)) / (Qts * pow(one_alpha + gamma, 0.75)) +
                    Real(1) / (Qp * sqrt(y));
    const Real a2 = (Real(1) / sqrt(one_alpha + gamma)) * ((Real(1) + gamma) * y + one_alpha / y) +
                    Real(1) / (Qts * Qp);
    const Real a3 = Real(1) / ((Qts * sqrt(y)) * pow(one_alpha + gamma, 0.25)) + sqrt(y) / Qp;
    const Real b1 = ((Real(1) + gamma) * sqrt(y)) / (Qms * pow(one_alpha + gamma, 0.75)) +
                    Real(1) / (Qp * sqrt(y));
    const Real b2 = (Real(1) / sqrt(one_alpha + gamma)) * ((Real(1) + gamma) * y + one_alpha / y) +
                    Real(1) / (Qms * Qp);
    const Real b3 = Real(1) / ((Qms * sqrt(y)) * pow(one_alpha + gamma, 0.25)) + sqrt(y) / Qp;
    // The frequency that normalises the quartics.
    const Real Wo = (d.Ws * sqrt(y)) * pow(one_alpha + gamma, 0.25);
    d.rail_limited_drive();

    const VentedScalars s{a1,    a2,   a3,   b1,    b2,    b3,    Wo,
                          Wb,    d.Ws, Qms,  Qp,    d.Qes, d.Res, d.BL,
                          d.Vd,  d.Sd, d.Sp, d.p(Param::Re), d.p(Param::Le), d.Mas, d.Wu1,
                          Real()};
    const Real Wo2 = pow(Wo, 2);
    const Real notch = y / sqrt(one_alpha + gamma);
    return PassiveRadiator{
        vented_result<Radiator>(d, s, Radiator<Tracked>{Wo2, notch, d.Sp, d.Sd}, given),
        Cpr};
}

}  // namespace loudspeaker
