"""tools/ci/same_bits.py, the cross-architecture comparison: it must say
"bit-identical" only when every bit is, count the units in the last place
right (across zero too), and fail where the differential tests would."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

_path = Path(__file__).resolve().parents[1] / "tools" / "ci" / "same_bits.py"
_spec = importlib.util.spec_from_file_location("same_bits", _path)
same_bits = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(same_bits)

F = np.array([0.0, 20.0, 1000.0])
FR = np.array([-3.0, 80.5, 91.25])
P = np.array([1e-3 + 2e-4j, -0.5 + 0.0j, 0.25 - 0.125j])


def run(FR=FR, p=P, f=F, raises=None):
    dump = {"f": f.tobytes().hex()}
    if raises:
        dump["woofer closed_back"] = {"raises": raises}
    else:
        items = [{"dtype": a.dtype.str, "shape": list(a.shape), "hex": a.tobytes().hex()}
                 for a in (np.asarray(FR), np.asarray(p))]
        dump["woofer closed_back"] = {"items": items}
    return dump


def steps(x, n):
    for _ in range(abs(n)):
        x = np.nextafter(x, np.inf if n > 0 else -np.inf)
    return x


def with_value(a, i, v):
    a = a.copy()
    a.reshape(-1).view(np.float64)[i] = v
    return a


@pytest.mark.parametrize("other, expected", [
    pytest.param(run(), "bit-identical: all 9 values", id="same"),
    pytest.param(run(FR=with_value(FR, 1, steps(80.5, 1))),
                 "1 of 9 values differ, within the differential tests' tolerances; "
                 "the largest difference is 1 ulp", id="1 ulp"),
    pytest.param(run(p=with_value(P, 4, steps(0.25, -3))),
                 "the largest difference is 3 ulp, at woofer closed_back item 1 value 4",
                 id="3 ulp in a real part"),
    # The imaginary part of -0.5 + 0j: +0.0 against -0.0 are other bits.
    pytest.param(run(p=with_value(P, 3, -0.0)),
                 "1 of 9 values differ, within the differential tests' tolerances; "
                 "the largest difference is 1 ulp", id="-0.0"),
])
def test_reports_identity_or_the_largest_ulp_difference(capsys, other, expected):
    same_bits.compare(run(), other)
    assert expected in capsys.readouterr().out


def test_nan_payloads_count_as_the_same_nan(capsys):
    quiet = np.float64("nan")
    other = np.array([0x7FF8000000000123], dtype=np.int64).view(np.float64)[0]
    same_bits.compare(run(FR=with_value(FR, 0, quiet)), run(FR=with_value(FR, 0, other)))
    assert capsys.readouterr().out.strip().endswith(
        "bit-identical but for NaN: of 9 values, 1 NaN (NaN on both sides) have another sign or "
        "payload")


@pytest.mark.parametrize("other, error", [
    pytest.param(run(FR=FR * (1 + 1e-9)), AssertionError, id="beyond rtol 1e-12"),
    pytest.param(run(FR=with_value(FR, 2, np.nan)), AssertionError, id="NaN on one side"),
    pytest.param(run(p=with_value(P, 0, np.inf)), AssertionError, id="inf on one side"),
    pytest.param(run(FR=FR[:2]), AssertionError, id="another shape"),
    pytest.param(run(f=F + 1.0), SystemExit, id="other inputs"),
    pytest.param(run(raises="ZeroDivisionError"), SystemExit, id="raises on one side"),
])
def test_fails_where_the_results_disagree(other, error):
    with pytest.raises(error):
        same_bits.compare(run(), other)
