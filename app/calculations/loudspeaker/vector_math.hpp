// Branch-free sine/cosine and base-10 logarithm for the pass over a frequency
// array, so that the compiler can vectorise the whole per-frequency loop.
//
// They follow fdlibm's algorithms (the ones behind most C libraries' sin, cos
// and log10): Cody-Waite reduction by pi/2 in three parts with a tail, the
// minimax polynomials of __kernel_sin and __kernel_cos on [-pi/4, pi/4], and
// log10 as k log10(2) + log(m) / ln(10) with m in [sqrt(2)/2, sqrt(2)) and
// log(m) from the series in s = (m-1)/(m+1).  Their error is below about one
// unit in the last place, like the C library's.
//
// Each function covers the arguments where that holds (|x| below 2^19 pi/2
// for the trigonometric ones; positive, normal, finite x for the logarithm)
// and says through `in_range` whether x was one of them.  For any other
// argument the caller must use the C library instead; the value returned
// there is meaningless.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace loudspeaker::vmath {

// c ? a : b, without a branch: a bit mask picks the value, so a loop full of
// these stays one basic block and vectorises.
inline double select(bool c, double a, double b) {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) |
                                 (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// Rounds to the nearest integer (ties to even), exactly, for |x| < 2^51.
inline double round_nearest(double x) {
    constexpr double shifter = 6755399441055744.0;  // 1.5 * 2^52
    return (x + shifter) - shifter;
}

struct SinCos {
    double sin;
    double cos;
    bool in_range;
};

inline SinCos sincos(double x) {
    // pi/2 in three 33-bit parts and their tails (fdlibm's __ieee754_rem_pio2).
    constexpr double invpio2 = 6.36619772367581382433e-01;
    constexpr double pio2_1 = 1.57079632673412561417e+00;
    constexpr double pio2_2 = 6.07710050630396597660e-11;
    constexpr double pio2_2t = 2.02226624879595063154e-21;
    constexpr double pio2_3 = 2.02226624871116645580e-21;
    constexpr double pio2_3t = 8.47842766036889956997e-32;

    const double ax = std::fabs(x);
    const bool in_range = ax < 823549.6653753718;  // 2^19 pi/2: n fits in 20 bits

    // x = n pi/2 + (y0 + y1), |y0 + y1| <= pi/4.
    const double fn = round_nearest(x * invpio2);
    double r = x - fn * pio2_1;  // exact: fn has at most 20 bits, pio2_1 33
    double t = r;
    double w = fn * pio2_2;
    r = t - w;
    w = fn * pio2_2t - ((t - r) - w);
    t = r;
    w = fn * pio2_3;
    r = t - w;
    w = fn * pio2_3t - ((t - r) - w);
    const double y0 = r - w;
    const double y1 = (r - y0) - w;

    // __kernel_sin(y0, y1) and __kernel_cos(y0, y1).
    constexpr double S1 = -1.66666666666666324348e-01;
    constexpr double S2 = 8.33333333332248946124e-03;
    constexpr double S3 = -1.98412698298579493134e-04;
    constexpr double S4 = 2.75573137070700676789e-06;
    constexpr double S5 = -2.50507602534068634195e-08;
    constexpr double S6 = 1.58969099521155010221e-10;
    constexpr double C1 = 4.16666666666666019037e-02;
    constexpr double C2 = -1.38888888888741095749e-03;
    constexpr double C3 = 2.48015872894767294178e-05;
    constexpr double C4 = -2.75573143513906633035e-07;
    constexpr double C5 = 2.08757232129817482790e-09;
    constexpr double C6 = -1.13596475577881948265e-11;

    const double z = y0 * y0;
    const double v = z * y0;
    const double rs = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
    const double s = y0 - ((z * (0.5 * y1 - v * rs) - y1) - v * S1);

    const double zz = z * z;
    const double rc = z * (C1 + z * (C2 + z * C3)) + zz * zz * (C4 + z * (C5 + z * C6));
    const double hz = 0.5 * z;
    const double wc = 1.0 - hz;
    const double c = wc + (((1.0 - wc) - hz) + (z * rc - y0 * y1));

    // The quadrant n mod 4 picks the signs and the roles of s and c.  fn is
    // an integer below 2^51 in magnitude, so fn + 1.5 * 2^52 is exact and its
    // low mantissa bits are fn mod 4 (1.5 * 2^52 is a multiple of 4).  This
    // avoids a double-to-int64 conversion, which AVX2 has no vector form of
    // (and which would be undefined out of range).
    const std::uint64_t n = std::bit_cast<std::uint64_t>(fn + 6755399441055744.0) & 3;
    const double sin_x = select(n == 0, s, select(n == 1, c, select(n == 2, -s, -c)));
    const double cos_x = select(n == 0, c, select(n == 1, -s, select(n == 2, -c, s)));
    return {sin_x, cos_x, in_range};
}

struct Log10 {
    double value;
    bool in_range;
};

inline Log10 log10(double x) {
    constexpr double ivln10hi = 4.34294481878168880939e-01;
    constexpr double ivln10lo = 2.50829467116452752298e-11;
    constexpr double log10_2hi = 3.01029995663611771306e-01;
    constexpr double log10_2lo = 3.69423907715893078616e-13;
    constexpr double Lg1 = 6.666666666666735130e-01;
    constexpr double Lg2 = 3.999999999940941908e-01;
    constexpr double Lg3 = 2.857142874366239149e-01;
    constexpr double Lg4 = 2.222219843214978396e-01;
    constexpr double Lg5 = 1.818357216161805012e-01;
    constexpr double Lg6 = 1.531383769920937332e-01;
    constexpr double Lg7 = 1.479819860511658591e-01;

    // Positive normal numbers only: the exponent field is neither 0 nor 0x7ff.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t exponent = bits >> 52;
    const bool in_range = exponent >= 1 && exponent <= 0x7fe;

    // x = 2^k m with m in [sqrt(2)/2, sqrt(2)).
    constexpr std::uint64_t sqrt_half = 0x3fe6a09e00000000;  // high word of sqrt(2)/2
    const std::uint64_t shifted = bits + (0x3ff0000000000000 - sqrt_half);
    // k as a double without a 64-bit integer conversion: 2^52 + e - 2^52.
    const double k = std::bit_cast<double>(0x4330000000000000 | (shifted >> 52)) -
                     4503599627370496.0 - 1023.0;
    const double m = std::bit_cast<double>((shifted & 0x000fffffffffffff) + sqrt_half);

    // log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)), s = f / (2 + f).
    const double f = m - 1.0;
    const double hfsq = 0.5 * f * f;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    const double r = s * (hfsq + (t2 + t1));

    // Sum k log10(2) + log(m) / ln(10) in extra precision: hi carries the
    // top 32 bits of f - f^2/2, so that hi * ivln10hi is exact.
    const double hi = std::bit_cast<double>(std::bit_cast<std::uint64_t>(f - hfsq) &
                                            0xffffffff00000000);
    const double lo = (f - hi) - hfsq + r;
    double val_hi = hi * ivln10hi;
    const double y2 = k * log10_2hi;
    double val_lo = k * log10_2lo + (lo + hi) * ivln10lo + lo * ivln10hi;
    const double sum = y2 + val_hi;
    val_lo += (y2 - sum) + val_hi;
    val_hi = sum;
    return {val_lo + val_hi, in_range};
}

}  // namespace loudspeaker::vmath
