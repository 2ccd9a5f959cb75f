// The bass-reflex box: a closed box of volume Vab vented by one circular port
// of diameter Dp, tuned to fb, with the port and box losses lumped into Qp.
// This is Thiele and Small's fourth-order vented-box model; its response is
// a fourth-order high-pass normalised to Wo, the geometric mean of the tuning
// and the driver resonance.
#pragma once

#include "vented.hpp"

namespace loudspeaker {

// The port: the volume velocity's numerator (j W)^3 / Wo^4, and the air's
// excursion in the port, as if all of Ud passed through the port area.
template <class F>
struct Port {
    using R = typename F::R;
    using C = typename F::C;
    R Wo4, Sp;  // Wo^4, and the port area

    static Port from(const Port<Tracked>& t) { return {F::real(t.Wo4), F::real(t.Sp)}; }

    C N1(C jW, C /*so*/) const { return cubed(jW) / Wo4; }

    // Ud / (j W Sp), as peak mm.  Formed from Ud alone: no share of the cone
    // is removed.
    C X2(R W, C Ud, C /*Xd*/) const {
        return F::over_imaginary((F::sqrt(R(2)) * R(1000)) * Ud, (Sp * F::j()) * W);
    }
};

struct BassReflex : Vented<Port> {
    Real Lp;  // port length for the tuning fb, mm (negative where the end correction is longer)
};

template <class In>
BassReflex bass_reflex(In& in, Given given) {
    Driver<In> d(in, given);
    d.moving_system(Enclosure::vented);
    // Acoustic compliance of the box air, Vab in litres.
    const Real Cab = (d.p(Param::Vab) / Real(1000)) / (Real(rho_air) * pow(Real(c), 2));
    d.motor_and_resonance(Enclosure::vented);
    // Tuning ratio of the port resonance to the driver's.
    const Real fb = d.p(Param::fb);
    const Real h = fb / d.fs;
    d.inductance_corner();
    // The port length whose air mass resonates with Cab at Wb, less the end
    // correction 1.462 / sqrt(Sp pi) of the two port ends.
    const Real Wb = (Real(2) * Real(pi)) * fb;
    const Real Lp = Real(1000) * ((d.Sp / Real(rho_air)) *
                                  (Real(1) / (Cab * pow(Wb, 2)) - Real(1.462) / sqrt(d.Sp * Real(pi))));
    // The quartics' coefficients, with Qp as the box-loss Q.
    const Real Qp = d.p(Param::Qp);
    const Real Qms = d.p(Param::Qms);
    const Real a1 = Real(1) / (Qp * sqrt(h)) + sqrt(h) / d.Qts;
    const Real a2 = ((d.alpha + Real(1)) / h + h) + Real(1) / (Qp * d.Qts);
    const Real a3 = Real(1) / (d.Qts * sqrt(h)) + sqrt(h) / Qp;
    const Real b1 = Real(1) / (Qp * sqrt(h)) + sqrt(h) / Qms;
    const Real b2 = ((d.alpha + Real(1)) / h + h) + Real(1) / (Qp * Qms);
    const Real b3 = Real(1) / (Qms * sqrt(h)) + sqrt(h) / Qp;
    // The geometric mean of the box and driver resonances, which normalises
    // the quartics' frequency.
    const Real Wo = sqrt(Wb * d.Ws);
    d.rail_limited_drive();

    const VentedScalars s{a1,    a2,   a3,   b1,    b2,   b3,   Wo,
                          Wb,    d.Ws, Qms,  Qp,    d.Qes, d.Res, d.BL,
                          d.Vd,  d.Sd, d.Sp, d.p(Param::Re), d.p(Param::Le), d.Mas, d.Wu1,
                          Real()};
    BassReflex result{vented_result<Port>(d, s, Port<Tracked>{pow(Wo, 4), d.Sp}, given),
                      Lp};
    return result;
}

}  // namespace loudspeaker
