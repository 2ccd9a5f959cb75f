// The per-frequency quantities every alignment shares: the blocked electrical
// impedance that starts Z (Re + j W Le), and the on-axis pressure and level
// radiated by a volume velocity.
#pragma once

#include <cmath>
#include <limits>

#include "driver.hpp"

namespace loudspeaker {

// Re + ((j W) Le) 10^-3, with Le in mH.
template <class F>
typename F::C blocked_impedance(typename F::R W, typename F::R Re, typename F::R Le) {
    using R = typename F::R;
    return Re + ((F::j() * W) * Le) * R(1e-3);
}

// The pressure at distance r of a point source of volume velocity Ud on
// an infinite baffle's half-space, with its propagation delay r / c:
//   p = j W rho Ud exp(-j W r / c) / (2 pi r).
template <class F>
typename F::C pressure(typename F::R W, typename F::C Ud, typename F::R r) {
    using R = typename F::R;
    return ((((F::j() * W) * R(rho_air)) * Ud) * F::exp((F::neg_j() * (W / R(c))) * r)) *
           (R(1) / ((R(2) * R(pi)) * r));
}

// Sound pressure level re 20 uPa.
template <class F>
typename F::R level(typename F::C p) {
    using R = typename F::R;
    return R(20) * F::log10(F::abs(p) / (R(2) * R(1e-5)));
}

// Whether the Vector family's functions were inside their ranges for the
// pressure and level at this frequency: a phase W r / c with an exact zero
// real part and below 2^19 pi/2, and a squared modulus of p that neither
// overflows nor underflows (so sqrt of it is |p| to within one rounding, and
// |p| / 2e-5 is a positive normal number).
inline bool radiation_in_vector_range(double W, double r, Cx p) {
    const Cx phase = (minus_j * (W / c)) * r;
    const double y = std::fabs(phase.im);
    const double s = p.re * p.re + p.im * p.im;
    // The conditions are combined with a non-short-circuit & on integers
    // (&& would be a branch each), so that a loop over this stays
    // branch-free and vectorises.
    const int in_range = int{phase.re == 0.0} & int{y < 823549.6653753718} &
                         int{s >= std::numeric_limits<double>::min()} &
                         int{s <= std::numeric_limits<double>::max()};
    return in_range != 0;
}

}  // namespace loudspeaker
