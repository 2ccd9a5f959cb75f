"""The module's edge towards the interpreter: C++ failures become Python
exceptions."""

import os
import subprocess
import sys
import textwrap

import pytest

# ---------------------------------------------------------------------------
# C++ failures
# ---------------------------------------------------------------------------

# The child builds a plotter whose curve 2 has 20,000,000 points (NumPy's
# arrays of 160 MB each all fit), then caps its address space at what it
# uses plus 128 MB: enough for the small arrays and Bokeh models of a chart,
# but not for the 320 MB that carrying curve 2 over to curve 1's grid takes
# on the C++ side.  Before the module converted C++ exceptions, the
# std::bad_alloc there ended the process with "terminate called ...".
MEMORY_LIMIT_CHILD = """
    import resource
    import numpy as np
    from app.calculations.duograph import BokehPlotter

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmSize")

    x2 = np.linspace(1.0, 2.0, 20_000_000)
    large = BokehPlotter([1.0, 1.5, 2.0], [1.0, 2.0, 3.0], x2, x2, "T", "f [Hz]", "L [dB]")
    del x2
    small = BokehPlotter([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [1.5, 2.5], [1.0, 3.0], "T", "f [Hz]", "L [dB]")
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (128 << 20), hard))

    for name in ("_interpolate_y2_for_hover", "plotter", "plotter_x"):
        try:
            getattr(large, name)()
            print(name, "returned")
        except MemoryError:
            print(name, "MemoryError")
    script, div = small.plotter()
    print("small chart", "<script" in script and "<div" in div)
    print("hover", small._interpolate_y2_for_hover().tolist())
"""


@pytest.mark.skipif(bool(os.environ.get("APP_SANITIZED")),
                    reason="AddressSanitizer reserves more address space than any cap allows")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_memory_exhaustion_in_the_numerics_is_a_memory_error():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(MEMORY_LIMIT_CHILD)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "_interpolate_y2_for_hover MemoryError",
        "plotter MemoryError",
        "plotter_x MemoryError",
        "small chart True",
        "hover [nan, 2.0, nan]",
    ], done.stderr
