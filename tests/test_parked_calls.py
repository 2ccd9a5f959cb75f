"""Every call of the C API in the modules' C++ sources is parked.

A thread that the interpreter ends at exit inside a call of the C API
(CPython 3.11 to 3.13 end it with a forced unwind) must be parked there,
before the unwind reaches a frame of ours that releases Python objects
without the GIL (common/thread_exit.hpp).  On CPython 3.11 nearly every
call can end the thread: a tracked allocation (a tuple, an exception) may
start a collection whose finalisers hand the GIL to the main thread.  No
test run can hit every site, so the rule is checked in the sources: a call
is parked when it is made through api<> or inside the work of
parked_on_exit(...); the only raw calls allowed are those in ALLOWED, which
can neither allocate, raise nor run Python code.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parent.parent / "app" / "calculations"

# Raw calls that cannot end the thread: none allocates, raises, releases a
# reference or runs Python code.
ALLOWED = {
    # a new reference to an object already held
    "Py_INCREF", "Py_XINCREF", "Py_NewRef", "Py_XNewRef",
    # fields of an object
    "Py_TYPE", "Py_IS_TYPE", "Py_REFCNT",
    # type checks: a flag of the type or a walk of its MRO
    "PyFloat_Check", "PyFloat_CheckExact", "PyLong_Check", "PyLong_CheckExact",
    "PyComplex_Check", "PyUnicode_Check", "PyBytes_Check",
    # the thread's pending error, read only
    "PyErr_Occurred",
    # a Py_buffer's strides and shape, read only
    "PyBuffer_IsContiguous",
    # unlinks the object from the collector's list
    "PyObject_GC_UnTrack",
    # the collector's own visit function, in a traverse slot
    "Py_VISIT",
    # releases the GIL; only taking it back may end the thread
    "PyEval_SaveThread",
}

# C API names: Py or _Py, then a capital or an underscore (PyTuple_New,
# Py_BuildValue, _PyObject_GC_TRACK).  PyInit_<module> is ours.
API_NAME = re.compile(r"\b_?Py(?:[A-Z]|_)\w*")
OWN = re.compile(r"PyInit_\w+")


def strip_comments_and_literals(text: str) -> str:
    """The code without comments and string or character literals, each
    replaced by blanks so that line numbers stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
        elif c in "\"'":
            end = i + 1
            while end < n and text[end] != c:
                end += 2 if text[end] == "\\" else 1
            end += 1
        else:
            out.append(c)
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:end]))
        i = end
    return "".join(out)


def parked_regions(code: str) -> list[tuple[int, int]]:
    """The spans of the argument lists of parked_on_exit(...)."""
    regions = []
    for match in re.finditer(r"\bparked_on_exit\s*\(", code):
        depth, j = 1, match.end()
        while depth and j < len(code):
            depth += {"(": 1, ")": -1}.get(code[j], 0)
            j += 1
        regions.append((match.end(), j))
    return regions


def raw_calls(text: str) -> list[tuple[int, str]]:
    """(line, name) of every call of the C API in `text` that is neither
    made through api<> nor inside parked_on_exit(...) nor in ALLOWED."""
    code = strip_comments_and_literals(text)
    regions = parked_regions(code)
    found = []
    for match in API_NAME.finditer(code):
        name = match.group()
        is_call = re.match(r"\s*\(", code[match.end():])
        if not is_call or name in ALLOWED or OWN.fullmatch(name):
            continue
        if any(start <= match.start() < end for start, end in regions):
            continue
        found.append((code.count("\n", 0, match.start()) + 1, name))
    return found


@pytest.mark.parametrize("snippet, expected", [
    ("Ref t = Ref::steal(PyTuple_New(2));", ["PyTuple_New"]),
    ("Ref t = Ref::steal(api<PyTuple_New>(Py_ssize_t{2}));", []),
    ("Ref t = Ref::steal(pyexit::api<PyTuple_New>(2));", []),
    ("PyErr_Format\n    (PyExc_TypeError, \"%S\", o);", ["PyErr_Format"]),
    ("return Py_BuildValue(\"(dd)\", a, b);", ["Py_BuildValue"]),
    ("#define INTERN(s) \\\n    st.s = PyUnicode_InternFromString(#s);", ["PyUnicode_InternFromString"]),
    ("pyexit::parked_on_exit([self] { Py_CLEAR(as_plotter(self)->dict); });", []),
    ("parked_on_exit([&] { f(g(x)); }); Py_DECREF(type);", ["Py_DECREF"]),
    ("// PyErr_Clear() here\n/* and PyErr_Clear()\n there */ x = 1;", []),
    ("const char* s = \"PyErr_Clear()\"; char q = '\"'; PyErr_Clear();", ["PyErr_Clear"]),
    ("if (PyFloat_CheckExact(o) || Py_TYPE(o) == t) Py_INCREF(o);", []),
    ("static_cast<Py_ssize_t>(n); PyObject* o = nullptr; Py_RETURN_NONE;", []),
    ("PyMODINIT_FUNC PyInit_loudspeaker(void) { return PyModuleDef_Init(&def); }", ["PyModuleDef_Init"]),
])
def test_the_check_finds_raw_calls(snippet, expected):
    assert [name for _, name in raw_calls(snippet)] == expected


def test_every_call_of_the_c_api_is_parked():
    files = sorted(p for p in SOURCES.rglob("*") if p.suffix in {".cpp", ".hpp"})
    names = {p.relative_to(SOURCES).as_posix() for p in files}
    # The bindings are where the calls are: an empty scan would pass.
    assert {"loudspeaker/module.cpp", "loudspeaker/parameters.cpp", "duograph/module.cpp",
            "common/thread_exit.hpp", "common/boundary.hpp"} <= names
    raw = [f"{p.relative_to(SOURCES)}:{line}: {name}"
           for p in files for line, name in raw_calls(p.read_text(encoding="utf-8"))]
    assert not raw, "calls of the C API outside api<> or parked_on_exit:\n" + "\n".join(raw)
