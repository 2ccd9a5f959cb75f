"""A number as the page's forms take it: ASCII digits with an optional sign,
decimal point and exponent.  Python's float() also reads "1_0", Arabic-Indic
and full-width digits, which a designer never means and a cache would key
apart; every field of the page reads its text through `read_decimal`."""

from __future__ import annotations

import re

_DECIMAL = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_NOT_FINITE = {"nan", "inf", "infinity"}
_CONTROLS = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]+")
QUOTE_LIMIT = 40  # characters of a bad value repeated in its message


def quoted(text: str) -> str:
    """A bad value as its message repeats it: on one line (the export's
    messages are one per line), and short."""
    text = _CONTROLS.sub(" ", text)
    return text if len(text) <= QUOTE_LIMIT else text[:QUOTE_LIMIT - 1] + "…"


def read_decimal(raw: str) -> tuple[float | None, str | None]:
    """(value, None) for a decimal number, else (None, the message).  A
    number too large for a float reads as an infinity, which every field's
    range refuses."""
    text = raw.strip()
    if not text:
        return None, "Enter a value."
    if not _DECIMAL.fullmatch(text):
        if text.lower().lstrip("+-") in _NOT_FINITE:
            return None, "Enter a finite number."
        return None, f"“{quoted(text)}” is not a number."
    return float(text), None
