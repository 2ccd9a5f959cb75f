// Binds the C library's maths functions to their oldest symbol versions.
//
// glibc gave exp, exp2, log, log2 and pow new symbol versions in 2.29 and
// hypot one in 2.35: the same computation without the old System V error
// handling wrapper.  A module linked on a newer glibc binds the newest
// version and will not load on an older one (RHEL 8 and 9 have 2.28 and
// 2.34), so a wheel built here could not be tagged manylinux_2_28.  The old
// versions are still in every later glibc; they call the same
// implementation and only add the wrapper, which sets errno and picks the
// value for a pole, overflow or domain error (the infinities, zeros and NaN
// that IEEE arithmetic gives there).  NumPy's own wheels bind these same
// old versions, so the modules' libm calls are NumPy's on every host.
//
// Every translation unit gets this header first (CMakeLists.txt passes it
// with -include), since a .symver directive applies only to references in
// its own object file.  A function that is not referenced is not bound.
#pragma once

#include <math.h>

#if defined(__GLIBC__)
#if defined(__x86_64__)
#define APP_LIBM_OLDEST "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define APP_LIBM_OLDEST "GLIBC_2.17"
#endif
#endif

#ifdef APP_LIBM_OLDEST
__asm__(".symver exp,exp@" APP_LIBM_OLDEST);
__asm__(".symver exp2,exp2@" APP_LIBM_OLDEST);
__asm__(".symver log,log@" APP_LIBM_OLDEST);
__asm__(".symver log2,log2@" APP_LIBM_OLDEST);
__asm__(".symver pow,pow@" APP_LIBM_OLDEST);
__asm__(".symver hypot,hypot@" APP_LIBM_OLDEST);
#endif
