// The per-frequency results of an alignment and the fused pass that fills
// them over a frequency array.
//
// Each alignment writes its per-frequency formulas once, as a kernel
// templated on the number family (number.hpp):
//   * Tracked, at one frequency, with the host's kinds of number: this is the
//     result for a scalar f, and, for an array f, the check that the scalar
//     parts of the formulas raise where the host would (evaluated in the
//     equations' order, with a NumPy stand-in for the frequency);
//   * Fast, on bare doubles: the pass over the array.  Every value there is a
//     NumPy value, so nothing can raise, and the pass needs no Python.
#pragma once

#include <cstddef>

#include "driver.hpp"
#include "number.hpp"

namespace loudspeaker {

// One frequency's results.  X2 is the alignment's second displacement (the
// port's or the passive radiator's excursion); the closed box has none.
template <class F>
struct Point {
    typename F::R FR{};
    typename F::C p{};
    typename F::C Ud{};
    typename F::C Xd{};
    typename F::C X2{};
    typename F::C Z{};
};

// Where the pass over an array writes: one element per frequency in each.
// X2 is null for the closed box.  Cx has the layout of a complex128.
struct CurveBuffers {
    double* FR = nullptr;
    Cx* p = nullptr;
    Cx* Ud = nullptr;
    Cx* Xd = nullptr;
    Cx* X2 = nullptr;
    Cx* Z = nullptr;
};

// The fused pass: every output of every frequency in one loop, with no
// intermediate array.  `kernel.at(W)` gives the Point<Fast> at angular
// frequency W.
template <class Kernel>
void sweep(const Kernel& kernel, const double* f, std::size_t n, const CurveBuffers& out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double W = (2.0 * pi) * f[i];
        const Point<Fast> pt = kernel.at(W);
        out.FR[i] = pt.FR;
        out.p[i] = pt.p;
        out.Ud[i] = pt.Ud;
        out.Xd[i] = pt.Xd;
        if (out.X2 != nullptr) out.X2[i] = pt.X2;
        out.Z[i] = pt.Z;
    }
}

}  // namespace loudspeaker
