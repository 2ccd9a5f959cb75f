// The per-frequency quantities every alignment shares: the blocked electrical
// impedance that starts Z (Re + j W Le), and the on-axis pressure and level
// radiated by a volume velocity (steps E2 and E3).
#pragma once

#include "driver.hpp"

namespace loudspeaker {

// Re + ((j W) Le) 10^-3, with Le in mH.
template <class F>
typename F::C blocked_impedance(typename F::R W, typename F::R Re, typename F::R Le) {
    using R = typename F::R;
    return Re + ((F::j() * W) * Le) * R(1e-3);
}

// E2: the pressure at distance r of a point source of volume velocity Ud on
// an infinite baffle's half-space, with its propagation delay r / c:
//   p = j W rho Ud exp(-j W r / c) / (2 pi r).
template <class F>
typename F::C pressure(typename F::R W, typename F::C Ud, typename F::R r) {
    using R = typename F::R;
    return ((((F::j() * W) * R(rho_air)) * Ud) * exp((F::neg_j() * (W / R(c))) * r)) *
           (R(1) / ((R(2) * R(pi)) * r));
}

// E3: sound pressure level re 20 uPa.
template <class F>
typename F::R level(typename F::C p) {
    using R = typename F::R;
    return R(20) * F::log10(abs(p) / (R(2) * R(1e-5)));
}

}  // namespace loudspeaker
