"""Memory of the output arrays.

Sweeps whose complex outputs are 128 KiB or more take their array memory
from a cache of blocks that earlier, freed outputs gave back, through a
NumPy memory handler set only while the module creates its arrays.  The
arrays must still be ordinary NumPy arrays that belong to the caller: never
sharing memory with an array that is still alive, resizable, and without
changing how NumPy allocates the host's own arrays.
"""

from __future__ import annotations

import threading

import numpy as np
import pytest

from app.calculations.loudspeaker import LSsimBL

try:
    from numpy._core.multiarray import get_handler_name
except ImportError:                         # NumPy 1.x
    from numpy.core.multiarray import get_handler_name

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

METHODS = ("closed_back", "bass_reflex", "passive_radiator")
LARGE = 50_000          # 800 kB per complex output: from the cache
SMALL = 1_000           # 16 kB: NumPy's own allocation


def curves(result):
    """The per-frequency arrays of an alignment's result."""
    return [x for x in result if isinstance(x, np.ndarray)]


def woofer(ls_build, n, **changes):
    return ls_build(LSsimBL, f=np.geomspace(5.0, 20000.0, n), **changes)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n", [SMALL, LARGE])
def test_outputs_are_ordinary_arrays(ls_build, method, n):
    arrays = curves(getattr(woofer(ls_build, n), method)())
    assert len(arrays) == (5 if method == "closed_back" else 6)
    for a in arrays:
        assert a.shape == (n,)
        assert a.flags.owndata and a.base is None
        assert a.flags.c_contiguous and a.flags.aligned and a.flags.writeable
    # Only the large outputs come from the cache; the host's own arrays,
    # made after the call, from NumPy's allocator as before.
    cached = {get_handler_name(a) != get_handler_name(np.empty(n)) for a in arrays}
    assert cached == {n == LARGE}
    assert get_handler_name() == get_handler_name(np.empty(LARGE)) == "default_allocator"


def test_live_arrays_are_never_reused(ls_build):
    """Results kept from earlier calls keep their values while later calls
    (in all three alignments, and in one that needs larger blocks) recycle
    the memory of the results that were dropped."""
    kept = []
    for i, method in enumerate(METHODS * 4):
        n = LARGE if i < 9 else 3 * LARGE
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


@pytest.mark.parametrize("factor", [2.0, 1.1, 0.9, 0.1])
def test_resize_keeps_values(ls_build, factor):
    """ndarray.resize reallocates through the cache: the leading values stay
    and the new tail is zero."""
    Xd = woofer(ls_build, LARGE).closed_back()[3]
    values = Xd.copy()
    size = int(LARGE * factor)
    Xd.resize(size, refcheck=False)
    kept = min(size, LARGE)
    np.testing.assert_array_equal(Xd[:kept], values[:kept])
    assert not Xd[kept:].any()


def test_threads_share_the_cache(ls_build):
    """Four threads sweep at once, each with its own driver and size, and
    drop most outputs; every result equals the one computed alone."""
    jobs = [(woofer(ls_build, LARGE + 1000 * i, BL=4.0 + i), METHODS[i % 3]) for i in range(4)]
    expected = [curves(getattr(inst, method)()) for inst, method in jobs]
    failures = []

    def work(i):
        inst, method = jobs[i]
        for _ in range(30):
            got = curves(getattr(inst, method)())
            if not all(np.array_equal(a, b, equal_nan=True) for a, b in zip(got, expected[i])):
                failures.append(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
