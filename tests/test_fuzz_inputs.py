"""Hostile objects and hypothesis strategies shared by the fuzz, leak and
thread tests.  This file holds no tests of its own.

Every value here is something a host application could hand to the two
modules by mistake: numbers of every kind, NumPy arrays of odd dtypes,
shapes, strides and byte orders, and objects whose conversions raise.  The
modules must turn each of them into a result or a Python exception.
"""

from __future__ import annotations

import faulthandler
import math
import os
import select
import signal
import time
import traceback
import warnings
from contextlib import contextmanager

import numpy as np
from hypothesis import HealthCheck, Phase, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

# ---------------------------------------------------------------------------
# Settings
# ---------------------------------------------------------------------------

# A few hundred derandomized examples per entry point: the same inputs on
# every run, so that CI is reproducible and the suite stays short.  For a
# longer, random exploration run e.g.
#     APP_FUZZ_EXAMPLES=20000 APP_FUZZ_RANDOM=1 .venv/bin/python -m pytest tests/test_fuzz_*.py
FUZZ_EXAMPLES = int(os.environ.get("APP_FUZZ_EXAMPLES", "300"))
FUZZ = settings(
    max_examples=FUZZ_EXAMPLES,
    deadline=None,
    derandomize=not os.environ.get("APP_FUZZ_RANDOM"),
    database=None,
    print_blob=True,
    # The explain phase traces every line, the forked children included,
    # which makes a crashing example take minutes; its report adds nothing
    # to the child's own traceback.
    phases=[p for p in Phase if p is not Phase.explain],
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
)

# A fuzz example that has not finished after this many seconds is a hang.
HANG_SECONDS = float(os.environ.get("APP_FUZZ_HANG_SECONDS", "30"))


def isolated(body, timeout=HANG_SECONDS):
    """Run body() in a forked child process and fail here if it failed there.

    A crash (a signal such as SIGSEGV or an abort) or a hang in the child
    becomes one failing example with the child's own report, instead of
    ending the whole test run; an assertion or an unexpected exception in
    the child fails with the child's traceback.  Hypothesis draws every
    input in this process before calling, so it can shrink a crash like any
    other failure.
    """
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        pid = os.fork()
    if pid == 0:
        os.close(read_end)
        # a fatal signal's Python stack goes into the report, not the console
        faulthandler.enable(file=write_end, all_threads=True)
        status = 0
        try:
            body()
        except BaseException:  # noqa: BLE001 - everything goes back to the parent
            status = 1
            try:
                os.write(write_end, traceback.format_exc().encode(errors="replace"))
            except BaseException:  # noqa: BLE001
                pass
        os._exit(status)
    os.close(write_end)
    report = bytearray()
    deadline = time.monotonic() + timeout
    hung = False
    try:
        while True:
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([read_end], [], [], max(remaining, 0))
            if not ready:
                hung = True
                os.kill(pid, signal.SIGABRT)   # faulthandler prints its stack
                break
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            report += chunk
    finally:
        os.close(read_end)
        _, status = os.waitpid(pid, 0)
    text = report.decode(errors="replace")
    if hung:
        raise AssertionError(f"hang: no result after {timeout} s\n{text}")
    if os.WIFSIGNALED(status):
        name = signal.Signals(os.WTERMSIG(status)).name
        raise AssertionError(f"the call crashed the process with {name}\n{text}")
    if os.WEXITSTATUS(status) != 0:
        raise AssertionError(f"failed in the child process:\n{text}")


@contextmanager
def quiet():
    """NumPy's floating-point warnings off: infinities and NaN are results."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


# ---------------------------------------------------------------------------
# Hostile objects
# ---------------------------------------------------------------------------

class Boom(Exception):
    """Raised by the hostile objects below.  It must reach the caller as it
    is: a module that swallows it, or replaces it with another error, has
    lost an exception."""


def _boom(*_args, **_kwargs):
    raise Boom("hostile object")


class RaisingFloat:
    """A number whose __float__ raises."""
    __float__ = _boom

    def __repr__(self):
        return "RaisingFloat()"


class RaisingIndex:
    """An integer-like whose __index__ raises (float() falls back to it)."""
    __index__ = _boom

    def __repr__(self):
        return "RaisingIndex()"


class RaisingArithmetic:
    """A number whose arithmetic raises, in either operand position, but
    whose float conversion works."""
    __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _boom
    __add__ = __radd__ = __sub__ = __rsub__ = __pow__ = __rpow__ = _boom

    def __float__(self):
        return 3.0

    def __repr__(self):
        return "RaisingArithmetic()"


class RaisingStr:
    """An object whose text conversions raise (its repr works, so that a
    failing example can still be printed)."""
    __str__ = __format__ = _boom

    def __repr__(self):
        return "RaisingStr()"


class RaisingBool:
    """An object whose truth test raises."""
    __bool__ = _boom

    def __repr__(self):
        return "RaisingBool()"


class RaisingSequence:
    """A sequence whose length and items raise, and that has no __array__."""
    __len__ = __getitem__ = __iter__ = _boom

    def __repr__(self):
        return "RaisingSequence()"


class RaisingArray:
    """An array-like whose __array__ raises."""
    __array__ = _boom

    def __repr__(self):
        return "RaisingArray()"


class WrongFloat:
    """__float__ returns something that is not a float."""

    def __float__(self):
        return "3.0"

    def __repr__(self):
        return "WrongFloat()"


class HugeIndex:
    """__index__ returns an int far outside the range of a double."""

    def __index__(self):
        return 10**400

    def __repr__(self):
        return "HugeIndex()"


class FloatLike:
    """A well-behaved number that is neither int, float nor NumPy."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)

    def __repr__(self):
        return f"FloatLike({self.value!r})"


class ArrayLiar:
    """Claims by __class__ to be a NumPy array or scalar, which fools
    isinstance(), but has none of their attributes."""

    def __init__(self, claimed):
        self._claimed = claimed

    @property
    def __class__(self):
        return self._claimed

    def __float__(self):
        return 50.0

    def __repr__(self):
        return f"ArrayLiar({self._claimed.__name__})"


class OddArray(np.ndarray):
    """An ndarray subclass whose ndim and dtype attributes lie or raise."""

    mode = "raise"

    @property
    def ndim(self):
        if self.mode == "raise":
            raise Boom("ndim")
        return "one"

    @property
    def dtype(self):
        if self.mode == "raise":
            raise Boom("dtype")
        return np.ndarray.dtype.__get__(self)

    def __repr__(self):
        return f"OddArray({self.mode!r}, {self.view(np.ndarray)!r})"

    __str__ = __repr__


def hostile_objects():
    return st.sampled_from([
        RaisingFloat(), RaisingIndex(), RaisingArithmetic(), RaisingStr(), RaisingBool(),
        RaisingSequence(), RaisingArray(), WrongFloat(), HugeIndex(), FloatLike(42.0),
        FloatLike(float("nan")), ArrayLiar(np.ndarray), ArrayLiar(np.generic),
        ArrayLiar(np.float64), ArrayLiar(np.complexfloating),
    ]) | st.sampled_from(["raise", "lie"]).map(_odd_array)


def _odd_array(mode):
    a = np.linspace(10.0, 100.0, 4).view(OddArray)
    a.mode = mode
    return a


# ---------------------------------------------------------------------------
# Numbers
# ---------------------------------------------------------------------------

SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 5e-324, 1e-300,
                  1e300, 1.7976931348623157e308, 0.5]

NUMPY_SCALAR_TYPES = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                      np.int64, np.uint64, np.float16, np.float32, np.float64, np.longdouble,
                      np.complex64, np.complex128]


def numpy_scalars():
    return st.sampled_from(NUMPY_SCALAR_TYPES).flatmap(
        lambda t: hnp.from_dtype(np.dtype(t)).map(t))


def numbers():
    """Plain ints and floats, huge ints, bools, NumPy scalars of several
    dtypes, complex numbers, NaN, infinities, zero and negatives."""
    return st.one_of(
        st.integers(-1000, 1000),
        st.integers(),
        st.sampled_from([10**308, 10**400, -(10**400), 2**63, 2**64]),
        st.floats(),
        st.sampled_from(SPECIAL_FLOATS),
        st.booleans(),
        numpy_scalars(),
        st.complex_numbers(max_magnitude=1e6),
    )


# ---------------------------------------------------------------------------
# Arrays
# ---------------------------------------------------------------------------

REAL_DTYPES = st.one_of(
    hnp.boolean_dtypes(),
    hnp.integer_dtypes(endianness="?"),
    hnp.unsigned_integer_dtypes(endianness="?"),
    hnp.floating_dtypes(endianness="?", sizes=(16, 32, 64, 128)),
)

ODD_DTYPES = st.one_of(
    hnp.complex_number_dtypes(endianness="?"),
    hnp.datetime64_dtypes(endianness="?"),
    hnp.timedelta64_dtypes(endianness="?"),
    hnp.byte_string_dtypes(endianness="?", max_len=4),
    hnp.unicode_string_dtypes(endianness="?", max_len=4),
    st.just(np.dtype(object)),
    st.just(np.dtype([("a", "<f8"), ("b", ">i4")])),
)


class PlainSubclass(np.ndarray):
    """An ndarray subclass that changes nothing."""


def _layouts(arr):
    """Views of `arr` with the same values in other memory layouts."""
    out = [("as is", arr), ("read-only", _readonly(arr)), ("subclass", arr.view(PlainSubclass))]
    if arr.ndim >= 1:
        out.append(("strided", np.repeat(arr, 2, axis=0)[::2]))
        out.append(("reversed", arr[::-1][::-1]))
        out.append(("byte-swapped", _swapped(arr)))
        out.append(("unaligned", _unaligned(arr)))
    if arr.ndim >= 2:
        out.append(("Fortran", np.asfortranarray(arr)))
        out.append(("transposed", np.ascontiguousarray(arr.T).T))
    return out


def _readonly(arr):
    view = arr.view()
    view.flags.writeable = False
    return view


def _swapped(arr):
    if arr.dtype.hasobject or arr.dtype.fields is not None:
        return arr
    return arr.byteswap().view(arr.dtype.newbyteorder())


def _unaligned(arr):
    if arr.dtype.hasobject or arr.dtype.itemsize < 2:
        return arr
    raw = np.zeros(arr.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(arr.dtype).reshape(arr.shape)
    view[...] = arr
    return view


@st.composite
def arrays(draw, dtypes=REAL_DTYPES, min_dims=0, max_dims=3, min_side=0, max_side=6,
           elements=None):
    """Arrays of the given dtypes with any shape (0-d, empty, 2-D, ...) and
    any layout: strided, transposed, Fortran order, byte-swapped, unaligned,
    read-only, or an ndarray subclass."""
    dtype = draw(dtypes)
    shape = draw(hnp.array_shapes(min_dims=min_dims, max_dims=max_dims, min_side=min_side,
                                  max_side=max_side)) if max_dims > 0 else ()
    kwargs = {} if elements is None else {"elements": elements}
    arr = draw(hnp.arrays(dtype, shape, **kwargs))
    _, view = draw(st.sampled_from(_layouts(arr)))
    return view


def odd_arrays():
    return st.one_of(arrays(REAL_DTYPES), arrays(ODD_DTYPES, max_side=3))


def anything():
    """Any value a host might pass by mistake."""
    return st.one_of(
        numbers(),
        st.none(),
        st.text(max_size=6),
        st.binary(max_size=4),
        st.lists(st.floats(), max_size=4),
        st.tuples(st.floats(), st.floats()),
        st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
        odd_arrays(),
        hostile_objects(),
    )
