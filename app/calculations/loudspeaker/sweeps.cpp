// The passes over a frequency array.  The vectorised loop of each alignment
// is compiled for the baseline x86-64 (where it stays scalar: SSE2 has no
// 64-bit integer compare) and for the SSE4.2, AVX2 and AVX-512 levels;
// the loader picks the best one the CPU has at run time, so one binary runs
// on any x86-64 machine.  Floating-point contraction is off (see
// CMakeLists.txt), so every version gives the same bits.  Everything is
// inlined into each loop (flatten): it must be one straight block of
// arithmetic to vectorise.
#include "sweeps.hpp"

namespace loudspeaker {
namespace {

// GCC names the levels (x86-64-v2 to v4).  Clang 14 accepts only single
// features in target_clones (an "arch=" clone is dispatched on the CPU model
// and drops the levels it cannot name), so there each level is its defining
// vector extension: SSE4.2, AVX2, AVX-512F.  Clang's dispatcher picks the
// highest of them the CPU has, and it refuses noinline next to
// target_clones (the clones are reached through the resolver and are never
// inlined anyway).  APP_X86_LEVEL (a CMake option) builds one version only,
// for the check that the versions agree bit for bit.
#if defined(__x86_64__) && !defined(APP_SANITIZE) && !defined(APP_X86_LEVEL)
#if defined(__clang__)
#define LS_CLONES __attribute__((target_clones("default", "sse4.2", "avx2", "avx512f")))
#elif defined(__GNUC__)
#define LS_CLONES __attribute__((target_clones("default", "arch=x86-64-v2", "arch=x86-64-v3", "arch=x86-64-v4"), flatten, noinline))
#endif
#endif
#ifndef LS_CLONES
#define LS_CLONES __attribute__((flatten, noinline))
#endif

using Restrict = double* __restrict;

LS_CLONES std::size_t fill_closed_box(const ClosedBoxKernel<Vector>& k, const double* __restrict f,
                                      std::size_t n, Restrict FR, Restrict p, Restrict Ud,
                                      Restrict Xd, Restrict /*no second displacement*/,
                                      Restrict Z) {
    return fill(k, f, n, FR, p, Ud, Xd, nullptr, Z);
}

LS_CLONES std::size_t fill_bass_reflex(const VentedKernel<Vector, Port>& k, const double* __restrict f,
                                       std::size_t n, Restrict FR, Restrict p, Restrict Ud,
                                       Restrict Xd, Restrict Pv, Restrict Z) {
    return fill(k, f, n, FR, p, Ud, Xd, Pv, Z);
}

LS_CLONES std::size_t fill_passive_radiator(const VentedKernel<Vector, Radiator>& k,
                                            const double* __restrict f, std::size_t n,
                                            Restrict FR, Restrict p, Restrict Ud, Restrict Xd,
                                            Restrict Xpr, Restrict Z) {
    return fill(k, f, n, FR, p, Ud, Xd, Xpr, Z);
}

double* doubles(Cx* p) { return reinterpret_cast<double*>(p); }

// The vectorised pass over the whole array on the caller's thread, then the
// exact one where it is needed.
template <class Result, class Fill>
void sweep_with(const Result& box, Fill fill_vector, const double* f, std::size_t n,
                const CurveBuffers& o) {
    const auto k = box.template kernel<Vector>();
    const std::size_t outside = fill_vector(k, f, n, o.FR, doubles(o.p), doubles(o.Ud),
                                            doubles(o.Xd), doubles(o.X2), doubles(o.Z));
    if (outside != 0) refine(box.template kernel<Fast>(), f, n, o);
}

}  // namespace

void sweep(const ClosedBox& box, const double* f, std::size_t n, const CurveBuffers& o) {
    sweep_with(box, fill_closed_box, f, n, o);
}

void sweep(const BassReflex& box, const double* f, std::size_t n, const CurveBuffers& o) {
    sweep_with(box, fill_bass_reflex, f, n, o);
}

void sweep(const PassiveRadiator& box, const double* f, std::size_t n, const CurveBuffers& o) {
    sweep_with(box, fill_passive_radiator, f, n, o);
}

}  // namespace loudspeaker
