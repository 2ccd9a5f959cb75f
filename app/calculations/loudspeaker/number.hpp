// Number types of the enclosure simulation.
//
// The host language distinguishes two kinds of number, and the results depend
// on the kind:
//
//  * plain scalars (Python ints and floats, and everything formed from them
//    by + - * / and integer powers) raise ZeroDivisionError when divided by
//    zero, and OverflowError when an integer power overflows;
//  * NumPy values (anything a NumPy function returned, NumPy scalars, arrays,
//    and everything formed from one) give +-inf or NaN instead.
//
// `Real` and `Complex` carry that kind beside the value, so that every formula
// is written once, as the equations read, and raises exactly where the host
// would.  `Cx` is the bare complex number of the per-frequency pass, with
// NumPy's own multiplication and division, so that NaN and infinities come out
// where NumPy's element-wise arithmetic puts them (0/0 at 0 Hz, for example).
#pragma once

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "vector_math.hpp"

namespace loudspeaker {

// Raised where the host raises ZeroDivisionError.
struct ZeroDivision : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raised where the host raises OverflowError (a plain power out of range).
struct Overflow : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Cx: complex double with NumPy's element-wise arithmetic.
//
// A real operand meets a complex one the way NumPy casts it: as x + 0j, so
// (x + 0j) * (a + bj) = (x*a - 0*b, x*b + 0*a).  The zero products are kept on
// purpose: they turn an infinite component into NaN exactly as NumPy does.
// ---------------------------------------------------------------------------
struct Cx {
    double re = 0.0;
    double im = 0.0;
};

inline constexpr Cx operator-(Cx a) { return {-a.re, -a.im}; }

inline constexpr Cx operator+(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline constexpr Cx operator+(Cx a, double b) { return {a.re + b, a.im + 0.0}; }
inline constexpr Cx operator+(double a, Cx b) { return {a + b.re, 0.0 + b.im}; }

inline constexpr Cx operator-(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline constexpr Cx operator-(Cx a, double b) { return {a.re - b, a.im - 0.0}; }
inline constexpr Cx operator-(double a, Cx b) { return {a - b.re, 0.0 - b.im}; }

inline constexpr Cx operator*(Cx a, Cx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline constexpr Cx operator*(Cx a, double b) { return a * Cx{b, 0.0}; }
inline constexpr Cx operator*(double a, Cx b) { return Cx{a, 0.0} * b; }

// NumPy's complex division (Smith's method, scaled by the larger component
// of the divisor).  A zero divisor divides each component of the dividend by
// +0, giving the signed infinities, or NaN for a zero component.  Written
// without branches, every candidate computed and the right one selected, so
// that a loop over it vectorises; the selected values are NumPy's.
inline Cx operator/(Cx a, Cx b) {
    using vmath::select;
    const double br_abs = std::fabs(b.re);
    const double bi_abs = std::fabs(b.im);
    const bool re_major = br_abs >= bi_abs;
    const double major = select(re_major, b.re, b.im);
    const double minor = select(re_major, b.im, b.re);
    const double rat = minor / major;
    const double scl = 1.0 / (major + minor * rat);
    const double re_rat = a.re * rat;
    const double im_rat = a.im * rat;
    // re_major: ((a.re + a.im rat) scl, (a.im - a.re rat) scl)
    // otherwise: ((a.re rat + a.im) scl, (a.im rat - a.re) scl)
    const double re = select(re_major, a.re + im_rat, re_rat + a.im) * scl;
    const double im = select(re_major, a.im - re_rat, im_rat - a.re) * scl;
    // Dividing by +0 is multiplying by +inf: the same signed infinity, and
    // NaN for a zero or NaN part, without two more divisions per quotient.
    const bool zero = (br_abs == 0.0) & (bi_abs == 0.0);
    constexpr double inv_zero = std::numeric_limits<double>::infinity();
    return {select(zero, a.re * inv_zero, re), select(zero, a.im * inv_zero, im)};
}
// Division by a real b, which NumPy divides as b + 0j: the real part is the
// larger, so the quotient is ((a.re + a.im rat) scl, (a.im - a.re rat) scl)
// with rat = 0 / b and scl = 1 / (b + 0 rat), both fixed for a fixed b and
// hoisted out of a loop; a zero b divides each part by +0, which equals
// multiplying it by 1 / +0 = +inf (NaN for a zero part, as 0/0).  A NaN b
// gives NaN either way.
inline Cx operator/(Cx a, double b) {
    const double rat = 0.0 / b;
    const double scl = 1.0 / (b + 0.0 * rat);
    const double inv_zero = 1.0 / std::fabs(b);
    const bool zero = b == 0.0;
    return {vmath::select(zero, a.re * inv_zero, (a.re + a.im * rat) * scl),
            vmath::select(zero, a.im * inv_zero, (a.im - a.re * rat) * scl)};
}
inline Cx operator/(double a, Cx b) { return Cx{a, 0.0} / b; }

// Division by a purely imaginary divisor, such as the (Sd j) W that turns a
// volume velocity into a displacement: a divisor whose real part is a zero
// and whose imaginary part is finite and nonzero.  Smith's method then takes
// the imaginary part as the larger, and its ratio re / im is a zero signed as
// the product re * im is, so one of the two divisions is spared and the
// quotient is the one operator/ gives, bit for bit.  For any other divisor
// the value is meaningless: the caller checks `is_imaginary` first.
inline Cx divide_by_imaginary(Cx a, Cx b) {
    const double rat = b.re * b.im;
    const double scl = 1.0 / (b.im + b.re * rat);
    return {(a.re * rat + a.im) * scl, (a.im * rat - a.re) * scl};
}
inline bool is_imaginary(Cx b) {
    // Non-short-circuit &, so that a loop over this stays branch-free.
    return (b.re == 0.0) & (b.im != 0.0) & (std::fabs(b.im) <= std::numeric_limits<double>::max());
}

inline constexpr bool is_zero(Cx a) { return a.re == 0.0 && a.im == 0.0; }

// exp of a complex number, as NumPy computes it (the C library's cexp).
inline Cx exp(Cx a) {
    const std::complex<double> z = std::exp(std::complex<double>(a.re, a.im));
    return {z.real(), z.imag()};
}

// The modulus |a|, as NumPy's absolute value of a complex number.
inline double abs(Cx a) { return std::hypot(a.re, a.im); }

// Integer powers of a complex array, multiplied out as NumPy does for small
// integer exponents: a*a, a*(a*a), (a*a)*(a*a).
inline constexpr Cx squared(Cx a) { return a * a; }
inline constexpr Cx cubed(Cx a) { return a * (a * a); }
inline constexpr Cx fourth(Cx a) {
    const Cx a2 = a * a;
    return a2 * a2;
}

// The imaginary unit j and the literal -j (which is -0.0 - 1j in the host).
inline constexpr Cx j_unit{0.0, 1.0};
inline constexpr Cx minus_j{-0.0, -1.0};

// ---------------------------------------------------------------------------
// Real: a real scalar and its kind.
// ---------------------------------------------------------------------------
struct Real {
    double v = 0.0;
    bool plain = true;

    constexpr Real() = default;
    // A literal of the formulas (1, 2, 1000, 1.255, ...) is a plain scalar.
    constexpr Real(double value) : v(value), plain(true) {}  // NOLINT: literals convert implicitly
    constexpr Real(double value, bool is_plain) : v(value), plain(is_plain) {}

    static constexpr Real numpy(double value) { return {value, false}; }
};

inline constexpr Real operator-(Real a) { return {-a.v, a.plain}; }
inline constexpr Real operator+(Real a, Real b) { return {a.v + b.v, a.plain && b.plain}; }
inline constexpr Real operator-(Real a, Real b) { return {a.v - b.v, a.plain && b.plain}; }
inline constexpr Real operator*(Real a, Real b) { return {a.v * b.v, a.plain && b.plain}; }
inline Real operator/(Real a, Real b) {
    if (a.plain && b.plain && b.v == 0.0) throw ZeroDivision("float division by zero");
    return {a.v / b.v, a.plain && b.plain};
}

// x ** n for an integer n.  A plain result that overflows raises, as the
// host's float power does; a NumPy one becomes inf.
inline Real pow(Real x, int n) {
    const double r = std::pow(x.v, n);
    if (x.plain && std::isinf(r) && std::isfinite(x.v)) {
        throw Overflow("(34, 'Numerical result out of range')");
    }
    return {r, x.plain};
}

// x ** e for a fractional exponent (0.75, 0.25).  The base is positive for
// physical parameters; a negative one gives NaN.
inline Real pow(Real x, double e) {
    const double r = std::pow(x.v, e);
    if (x.plain && std::isinf(r) && std::isfinite(x.v)) {
        throw Overflow("(34, 'Numerical result out of range')");
    }
    return {r, x.plain};
}

// NumPy functions: their results are NumPy values, whatever went in.
inline Real sqrt(Real x) { return Real::numpy(std::sqrt(x.v)); }
inline Real log10(Real x) { return Real::numpy(std::log10(x.v)); }

inline constexpr bool operator<(Real a, Real b) { return a.v < b.v; }

// ---------------------------------------------------------------------------
// Complex: a complex scalar and its kind, for a single frequency given as a
// plain or NumPy scalar.  The arithmetic is Cx's; only the kind is added.
// ---------------------------------------------------------------------------
struct Complex {
    Cx v;
    bool plain = true;
};

inline constexpr Complex cplx(Cx v) { return {v, true}; }  // a literal such as 1j

inline constexpr Complex operator-(Complex a) { return {-a.v, a.plain}; }

inline constexpr Complex operator+(Complex a, Complex b) { return {a.v + b.v, a.plain && b.plain}; }
inline constexpr Complex operator+(Complex a, Real b) { return {a.v + b.v, a.plain && b.plain}; }
inline constexpr Complex operator+(Real a, Complex b) { return {a.v + b.v, a.plain && b.plain}; }
inline constexpr Complex operator-(Complex a, Complex b) { return {a.v - b.v, a.plain && b.plain}; }
inline constexpr Complex operator-(Complex a, Real b) { return {a.v - b.v, a.plain && b.plain}; }
inline constexpr Complex operator-(Real a, Complex b) { return {a.v - b.v, a.plain && b.plain}; }
inline constexpr Complex operator*(Complex a, Complex b) { return {a.v * b.v, a.plain && b.plain}; }
inline constexpr Complex operator*(Complex a, Real b) { return {a.v * b.v, a.plain && b.plain}; }
inline constexpr Complex operator*(Real a, Complex b) { return {a.v * b.v, a.plain && b.plain}; }

inline Complex operator/(Complex a, Complex b) {
    if (a.plain && b.plain && is_zero(b.v)) throw ZeroDivision("complex division by zero");
    return {a.v / b.v, a.plain && b.plain};
}
inline Complex operator/(Complex a, Real b) {
    if (a.plain && b.plain && b.v == 0.0) throw ZeroDivision("complex division by zero");
    return {a.v / b.v, a.plain && b.plain};
}
inline Complex operator/(Real a, Complex b) {
    if (a.plain && b.plain && is_zero(b.v)) throw ZeroDivision("complex division by zero");
    return {a.v / b.v, a.plain && b.plain};
}

inline Complex exp(Complex a) { return {exp(a.v), false}; }
inline Real abs(Complex a) { return Real::numpy(abs(a.v)); }
inline constexpr Complex squared(Complex a) { return {squared(a.v), a.plain}; }
inline constexpr Complex cubed(Complex a) { return {cubed(a.v), a.plain}; }
inline constexpr Complex fourth(Complex a) { return {fourth(a.v), a.plain}; }

// ---------------------------------------------------------------------------
// The families the per-frequency formulas are written for:
//   Tracked  - one frequency, with kinds (a scalar f, and the check that the
//              scalar parts of the formulas raise where the host would);
//   Fast     - bare doubles for the pass over a frequency array, where every
//              value is a NumPy value and nothing can raise; the C library's
//              exp, hypot and log10, as NumPy uses them;
//   Vector   - the same with the branch-free functions of vector_math.hpp,
//              and division by a purely imaginary divisor with one division
//              less, so the whole pass vectorises.  They hold only inside
//              their ranges (radiation_in_vector_range and each kernel's
//              displacement_in_vector_range); the pass recomputes any other
//              frequency with Fast.
// ---------------------------------------------------------------------------
struct Tracked {
    using R = Real;
    using C = Complex;
    static constexpr C j() { return cplx(j_unit); }
    static constexpr C neg_j() { return cplx(minus_j); }
    static R real(Real x) { return x; }
    static R sqrt(R x) { return loudspeaker::sqrt(x); }
    static R log10(R x) { return loudspeaker::log10(x); }
    static R powi(R x, int n) { return loudspeaker::pow(x, n); }
    static C exp(C z) { return loudspeaker::exp(z); }
    static R abs(C z) { return loudspeaker::abs(z); }
    static C over_imaginary(C a, C b) { return a / b; }
};

struct Fast {
    using R = double;
    using C = Cx;
    static constexpr C j() { return j_unit; }
    static constexpr C neg_j() { return minus_j; }
    static R real(Real x) { return x.v; }
    static R sqrt(R x) { return std::sqrt(x); }
    static R log10(R x) { return std::log10(x); }
    static R powi(R x, int n) { return std::pow(x, static_cast<double>(n)); }
    static C exp(C z) { return loudspeaker::exp(z); }
    static R abs(C z) { return loudspeaker::abs(z); }
    static C over_imaginary(C a, C b) { return a / b; }
};

struct Vector : Fast {
    // exp(0 + j y) = cos y + j sin y: the pressure's travel delay is the only
    // argument, its real part an exact zero for a finite frequency and distance.
    static C exp(C z) {
        const vmath::SinCos sc = vmath::sincos(z.im);
        return {sc.cos, sc.sin};
    }
    static R abs(C z) { return std::sqrt(z.re * z.re + z.im * z.im); }
    static R log10(R x) { return vmath::log10(x).value; }
    // a / b for a purely imaginary b (see divide_by_imaginary).
    static C over_imaginary(C a, C b) { return divide_by_imaginary(a, b); }
};

}  // namespace loudspeaker
