"""Turning a computation that fails on accepted values into a form message.

The form's ranges keep every product and quotient of the model finite, so
none of this should happen; if a combination of values still overflows or
divides by zero (in the module, the derived curves, the charts or the map),
the request gets status 400 and a fixed sentence at the field named here,
never a raw exception text, and the server's log gets the traceback.
"""

from __future__ import annotations

import logging
from collections.abc import Iterator
from contextlib import contextmanager

log = logging.getLogger(__name__)

# What a failed step says, by the field the message is shown at.
SIMULATION_FAILED = ("These values give the model no finite result; "
                     "bring the driver's or the box's values nearer to a real design.")
CHARTS_FAILED = "The charts could not be drawn from these values."
MAP_FAILED = "The box map has no finite result over this grid; narrow it."
EXPORT_FAILED = SIMULATION_FAILED

# Errors of arithmetic (ZeroDivisionError, OverflowError, FloatingPointError)
# and of a value a step refuses (math's domain errors, the chart's own checks).
FAILURES = (ArithmeticError, ValueError)


@contextmanager
def reported(errors: dict[str, str], name: str, message: str) -> Iterator[None]:
    """Run the block; if it fails with one of FAILURES, record `message` at
    the field `name` of `errors` instead.  The caller checks `errors` after
    the block, as it does after validation."""
    try:
        yield
    except FAILURES:
        log.warning("computation failed; reported at %s", name, exc_info=True)
        errors[name] = message
