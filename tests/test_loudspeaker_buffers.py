"""The frequency array is read through one buffer request.

Since CPython 3.12 a class may define __buffer__, and an ndarray subclass
that does can hand out a different buffer on every request.  Whatever it
hands out, the module reads f once: the element count, the shape of the
outputs and the values all come from that one view (or, for a view that is
not native float64, from NumPy's conversion of the array), so no output is
longer than what was computed and nothing is written past an output.  An
exception raised by the request is the caller's and comes out unchanged.
"""

from __future__ import annotations

import sys

import numpy as np
import pytest

from app.calculations.loudspeaker import LSsimBL

pytestmark = [
    pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ needs CPython 3.12"),
    pytest.mark.filterwarnings("ignore::RuntimeWarning"),
]

METHODS = ("closed_back", "bass_reflex", "passive_radiator")
F = np.geomspace(10.0, 2000.0, 40)
OTHER = np.geomspace(30.0, 300.0, 120)      # a longer axis, of other values


class Shifting(np.ndarray):
    """An array whose k-th buffer request gives VIEWS[k % len(VIEWS)]."""

    def __buffer__(self, flags):
        self.requests = getattr(self, "requests", 0) + 1
        return memoryview(self.views[(self.requests - 1) % len(self.views)])


def shifting(views):
    f = F.copy().view(Shifting)
    f.views = views
    return f


def curves(result):
    return [x for x in result if isinstance(x, np.ndarray)]


@pytest.mark.parametrize("views, same_as", [
    # The one view the module asks for is the array's own; a later request
    # would give bytes (8 times as many items) or complex numbers.
    ([F, F.view(np.uint8)], F),
    ([F, F.view(np.complex128), F.view(np.uint8)], F),
    # Bytes or complex first: not float64, so NumPy converts the array itself.
    ([F.view(np.uint8), F], F),
    ([F.view(np.complex128)], F),
    # Another, longer float64 axis: that is what was read, and the outputs
    # have its length.
    ([OTHER, F.view(np.uint8)], OTHER),
    ([OTHER[::-3], F], OTHER[::-3]),
], ids=["own, then bytes", "own, then complex", "bytes, then own", "complex", "longer axis",
        "strided axis"])
@pytest.mark.parametrize("method", METHODS)
def test_f_is_read_from_one_view(ls_build, views, same_as, method):
    f = shifting(views)
    got = getattr(ls_build(LSsimBL, f=f), method)()
    want = getattr(ls_build(LSsimBL, f=np.array(same_as)), method)()
    assert f.requests == 1
    for a, b in zip(curves(got), curves(want)):
        assert a.shape == b.shape == (len(same_as),)
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("error", [MemoryError, ValueError, KeyError])
def test_an_error_of_the_buffer_request_comes_out(ls_build, error):
    class Refusing(np.ndarray):
        def __buffer__(self, flags):
            raise error("no buffer today")

    inst = ls_build(LSsimBL, f=F.copy().view(Refusing))
    for method in METHODS:
        with pytest.raises(error, match="no buffer today"):
            getattr(inst, method)()
