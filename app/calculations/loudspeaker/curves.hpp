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
#include "radiation.hpp"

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
// X2 is null for the closed box (no second displacement).  Cx has the layout of a complex128.
struct CurveBuffers {
    double* FR = nullptr;
    Cx* p = nullptr;
    Cx* Ud = nullptr;
    Cx* Xd = nullptr;
    Cx* X2 = nullptr;
    Cx* Z = nullptr;
};

// Stores a complex value as the two doubles of a complex128 element.
inline void put(double* __restrict dst, std::size_t i, Cx v) {
    dst[2 * i] = v.re;
    dst[2 * i + 1] = v.im;
}

// The fused pass: every output of every frequency in one pass, with no
// intermediate array.  It runs the vectorisable Vector kernel (`fill`,
// compiled per CPU level in sweeps.cpp, where its restrict-qualified
// arguments tell the compiler that no output overlaps the frequencies or
// another output); it counts the frequencies where the Vector functions were
// out of range (a zero, non-finite or huge frequency, or a pressure whose
// square overflows or underflows), and `refine` recomputes those with the C
// library.  It is inlined whole into each per-CPU version in sweeps.cpp, so
// that each compiles all of it for its own instruction set (Clang cannot
// flatten a target_clones function, so the attributes are here).
template <class Kernel>
__attribute__((always_inline, flatten)) inline std::size_t fill(const Kernel kernel, const double* __restrict f, std::size_t n,
                        double* __restrict FR, double* __restrict p, double* __restrict Ud,
                        double* __restrict Xd, double* __restrict X2, double* __restrict Z) {
    // Two loops per block of frequencies small enough to stay in the L1
    // cache: the curves, then the level from the stored pressure.  The level
    // ends in a long chain of dependent operations (square root, division,
    // logarithm); in a loop of its own, the processor overlaps the chains of
    // successive frequencies instead of waiting at the end of each one.
    constexpr std::size_t block = 256;
    std::size_t outside = 0;
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t end = start + block < n ? start + block : n;
        for (std::size_t i = start; i < end; ++i) {
            const double W = (2.0 * pi) * f[i];
            const auto pt = kernel.at(W);
            put(p, i, pt.p);
            put(Ud, i, pt.Ud);
            put(Xd, i, pt.Xd);
            if constexpr (Kernel::has_second_displacement) put(X2, i, pt.X2);
            put(Z, i, pt.Z);
        }
        for (std::size_t i = start; i < end; ++i) {
            const double W = (2.0 * pi) * f[i];
            const Cx pressure_i{p[2 * i], p[2 * i + 1]};
            FR[i] = level<Vector>(pressure_i);
            // Both checks, without a branch between them (see
            // radiation_in_vector_range).
            const std::size_t in_range =
                std::size_t{radiation_in_vector_range(W, kernel.r, pressure_i)} &
                std::size_t{kernel.displacement_in_vector_range(W)};
            outside += in_range ^ std::size_t{1};
        }
    }
    return outside;
}

template <class Kernel>
void refine(const Kernel& exact, const double* f, std::size_t n, const CurveBuffers& out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double W = (2.0 * pi) * f[i];
        const bool radiation_in_range = radiation_in_vector_range(W, exact.r, out.p[i]);
        if (radiation_in_range && exact.displacement_in_vector_range(W)) continue;
        // Only the pressure and level depend on the Vector functions' ranges
        // (the rest is the same arithmetic in both families, bar the one
        // division): where those were in range, they are kept, so that a
        // frequency's pressure does not depend on whether its displacement
        // needed the exact division.
        const Point<Fast> pt = exact.at(W);
        if (!radiation_in_range) {
            out.FR[i] = pt.FR;
            out.p[i] = pt.p;
        }
        out.Ud[i] = pt.Ud;
        out.Xd[i] = pt.Xd;
        if constexpr (Kernel::has_second_displacement) out.X2[i] = pt.X2;
        out.Z[i] = pt.Z;
    }
}

}  // namespace loudspeaker
