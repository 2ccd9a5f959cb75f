"""Memory of the output arrays.

Every output is a new NumPy array made by NumPy's own allocator: it belongs
to the caller, shares memory with nothing else, and the module keeps nothing
of it once the caller drops it.
"""

from __future__ import annotations

import numpy as np
import pytest

from app.calculations.loudspeaker import LSsimBL

try:
    from numpy._core.multiarray import get_handler_name
except ImportError:                         # NumPy 1.x
    from numpy.core.multiarray import get_handler_name

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

METHODS = ("closed_back", "bass_reflex", "passive_radiator")


def curves(result):
    """The per-frequency arrays of an alignment's result."""
    return [x for x in result if isinstance(x, np.ndarray)]


def woofer(ls_build, n, **changes):
    return ls_build(LSsimBL, f=np.geomspace(5.0, 20000.0, n), **changes)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n", [1_000, 50_000])
def test_outputs_are_ordinary_arrays(ls_build, method, n):
    arrays = curves(getattr(woofer(ls_build, n), method)())
    assert len(arrays) == (5 if method == "closed_back" else 6)
    for a in arrays:
        assert a.shape == (n,)
        assert a.flags.owndata and a.base is None
        assert a.flags.c_contiguous and a.flags.aligned and a.flags.writeable
        assert get_handler_name(a) == "default_allocator"
    assert get_handler_name() == "default_allocator"


def test_results_never_share_memory(ls_build):
    """Results kept from earlier calls keep their values while later calls,
    of every alignment and of changing sizes, make new ones."""
    kept = []
    for i, method in enumerate(METHODS * 3):
        n = 50_000 if i < 6 else 150_000
        result = curves(getattr(woofer(ls_build, n, BL=5.0 + i), method)())
        # Keep all of one result, one array of another, drop the rest.
        if i % 3 == 0:
            kept.extend((a, a.copy()) for a in result)
        elif i % 3 == 1:
            kept.append((result[2], result[2].copy()))
        del result
    for a, values in kept:
        np.testing.assert_array_equal(a, values)
    for i, (a, _) in enumerate(kept):
        for b, _ in kept[i + 1:]:
            assert not np.shares_memory(a, b)
