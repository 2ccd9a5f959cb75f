"""The pass over a frequency array works in blocks of frequencies, and
frequencies outside the vectorised functions' ranges are redone with the C
library.  Neither may change a single bit of any element: an element's
result is the same whatever array it stands in."""

import numpy as np
import pytest

import numpy_reference as reference
from app.calculations.loudspeaker import LSsimBL, LSsimQes

DRIVER = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0, Vab=30.0,
              Re=6.0, Le=0.5, r=1.0, fb=30.0, Dp=200.0, Qp=10.0, fp=20.0, Mpr=100.0)
METHODS = ("closed_back", "bass_reflex", "passive_radiator")


@pytest.fixture(scope="module")
def long_axis():
    # Many blocks long, cut where no block boundary is; with elements the
    # vector functions do not cover: 0 Hz, an infinite and a NaN frequency,
    # and one so high that the propagation phase W r / c leaves their range.
    f = np.logspace(0, 4.3, 300_001)
    f[[7, 150_000, 299_999]] = [0.0, np.inf, np.nan]
    f[200_000] = 1e9
    return f


@pytest.mark.parametrize("cls, ninth", [(LSsimBL, dict(BL=8.0)), (LSsimQes, dict(Qes=0.55))])
@pytest.mark.parametrize("method", METHODS)
def test_blocks_and_exact_fallback_change_no_element(long_axis, cls, ninth, method):
    whole = getattr(cls(**DRIVER, **ninth, f=long_axis), method)()
    for start, stop in ((0, 100_000), (100_000, 200_001), (200_001, 300_001)):
        piece = getattr(cls(**DRIVER, **ninth, f=long_axis[start:stop]), method)()
        for a, b in zip(whole, piece):
            if isinstance(a, np.ndarray):
                assert np.array_equal(a[start:stop], b, equal_nan=True)
            else:
                assert a == b or (np.isnan(a) and np.isnan(b))


@pytest.mark.parametrize("method", METHODS)
def test_out_of_range_elements_match_numpy(method):
    f = np.array([0.0, 1e9, 3e12, np.inf, 1e-300, 50.0])
    ours = getattr(LSsimBL(**DRIVER, BL=8.0, f=f), method)()
    with np.errstate(all="ignore"):
        ref = getattr(reference.LSsimBL(**DRIVER, BL=8.0, f=f), method)()
    for a, b in zip(ours, ref):
        if isinstance(a, np.ndarray):
            for part in (np.real, np.imag):
                x, y = part(a), part(b)
                assert np.array_equal(np.isnan(x), np.isnan(y))
                assert np.array_equal(np.where(np.isinf(x), np.sign(x), 0), np.where(np.isinf(y), np.sign(y), 0))
                finite = np.isfinite(x)
                np.testing.assert_allclose(x[finite], y[finite], rtol=1e-12, atol=0)


# Frequencies at the edges of the vectorised division by the purely imaginary
# (j W Sd) and (j W Sp): zeros of both signs, negative, subnormal and huge
# frequencies (W Sd underflows to zero or overflows), infinities and NaN.
EDGE_FREQUENCIES = np.array([50.0, 0.0, -0.0, -50.0, 5e-324, 1e-310, 1e-300, 1e300, 1e308,
                             -1e308, np.inf, -np.inf, np.nan, 1234.5])


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("driver", [dict(), dict(D=-170.0, Dp=-200.0), dict(Dp=0.0), dict(Dp=1e-160),
                                    dict(Vd=0.0), dict(Vd=-0.0)],
                         ids=["plain", "negative diameters", "no radiator area", "tiny areas",
                              "no drive", "no drive, negative zero"])
def test_array_pass_gives_the_scalar_results_bit_for_bit(method, driver):
    # Everything but the pressure and the level (whose sine, cosine and
    # logarithm may differ from the C library's in the last place) is the
    # same arithmetic in the array pass and at a single frequency: the same
    # bits, signs of zeros included.
    params = dict(DRIVER, BL=8.0, **driver)
    with np.errstate(all="ignore"):
        array = getattr(LSsimBL(**params, f=EDGE_FREQUENCIES), method)()
        for k, f in enumerate(EDGE_FREQUENCIES):
            single = getattr(LSsimBL(**params, f=np.float64(f)), method)()
            for item in (2, 3, 4, 5) if method != "closed_back" else (2, 3, 4):
                got, want = complex(array[item][k]), complex(single[item])
                for x, y in ((got.real, want.real), (got.imag, want.imag)):
                    assert (np.isnan(x) and np.isnan(y)) or (x == y and np.signbit(x) == np.signbit(y)), \
                        (method, item, f, got, want)
