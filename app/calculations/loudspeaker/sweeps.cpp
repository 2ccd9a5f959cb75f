// The passes over a frequency array.  The vectorised loop of each alignment
// is compiled for the baseline x86-64 (where it stays scalar: SSE2 has no
// 64-bit integer compare) and for the SSE4.2, AVX2 and AVX-512 levels;
// the loader picks the best one the CPU has at run time, so one binary runs
// on any x86-64 machine.  Floating-point contraction is off (see
// CMakeLists.txt), so every version gives the same bits.  Everything is
// inlined into each loop (flatten): it must be one straight block of
// arithmetic to vectorise.
#include "sweeps.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace loudspeaker {
namespace {

// Below this many frequencies one thread does the whole pass; above it the
// pass is split into contiguous blocks, one per core (at most four), which
// the caller's thread and helper threads fill side by side.  Every element is
// computed on its own, so the split changes no result.
constexpr std::size_t parallel_threshold = 1u << 18;

// Runs fill_block(begin, count) over [0, n) in blocks; returns the sum of
// what the blocks return (the frequencies left for the exact pass).
template <class FillBlock>
std::size_t in_blocks(std::size_t n, FillBlock fill_block) {
    if (n < parallel_threshold) return fill_block(std::size_t{0}, n);
    // Asked once: the C library reads it from a file each time.
    static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t blocks = std::min<std::size_t>(cores, 4);
    if (blocks == 1) return fill_block(std::size_t{0}, n);
    const std::size_t size = (n + blocks - 1) / blocks;
    std::vector<std::size_t> outside(blocks, 0);
    std::vector<std::thread> helpers;
    try {
        for (std::size_t b = 1; b < blocks; ++b) {
            const std::size_t begin = std::min(n, b * size);
            const std::size_t count = std::min(size, n - begin);
            helpers.emplace_back([&, b, begin, count] { outside[b] = fill_block(begin, count); });
        }
    } catch (const std::system_error&) {
        // No thread to be had: the caller's thread fills the rest below.
    }
    const std::size_t done = helpers.size() + 1;
    std::size_t total = fill_block(std::size_t{0}, std::min(size, n));
    for (std::size_t b = done; b < blocks; ++b) {
        const std::size_t begin = std::min(n, b * size);
        total += fill_block(begin, std::min(size, n - begin));
    }
    for (auto& t : helpers) t.join();
    for (std::size_t b = 1; b < done; ++b) total += outside[b];
    return total;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(APP_SANITIZE)
#define LS_CLONES __attribute__((target_clones("default", "arch=x86-64-v2", "arch=x86-64-v3", "arch=x86-64-v4"), flatten, noinline))
#else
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

double* doubles(Cx* p, std::size_t offset) {
    return p == nullptr ? nullptr : reinterpret_cast<double*>(p + offset);
}

// The vectorised pass in blocks, then the exact one where it is needed.
template <class Result, class Fill>
void sweep_with(const Result& box, Fill fill_vector, const double* f, std::size_t n,
                const CurveBuffers& o) {
    const auto k = box.template kernel<Vector>();
    const auto fill_block = [&](std::size_t i, std::size_t m) {
        return fill_vector(k, f + i, m, o.FR + i, doubles(o.p, i), doubles(o.Ud, i),
                           doubles(o.Xd, i), doubles(o.X2, i), doubles(o.Z, i));
    };
    if (in_blocks(n, fill_block) != 0) refine(box.template kernel<Fast>(), f, n, o);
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
