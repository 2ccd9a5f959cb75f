// Axis labels: a label's name and its unit.
#include "duograph/labels.hpp"

#include "duograph/python_calls.hpp"

namespace duograph {
namespace {

// The name and the unit of a label's text, each without white space around
// it, when the text ends in a unit in square brackets: 1 with `name` and
// `unit` set, 0 when there is no unit, -1 on error.
//
// The result is that of the regular expression ^\s*(.*?)\s*\[([^\]]+)\]\s*$
// (re.search; both groups stripped), found in time linear in the text's
// length.  A backtracking search for it is quadratic or worse on labels
// such as "[[[[..." or "    ...[", which a caller may pass.  The match is
// fixed by a few scans of the text:
//
// - `\]\s*$`: the closing bracket matched is the last character that is
//   not white space (at `close`).  Any other last character: no unit.
// - `\[([^\]]+)\]`: the unit lies between an opening bracket (at `open`)
//   and `close`, holds no "]" and is not empty, so the opening bracket
//   comes after the last "]" before `close` (at `inner_close`) and before
//   close - 1.
// - `^\s*(.*?)\s*`: of those brackets the lazy group takes the first, and
//   the name is the text before it without white space at either end.
// - `.` matches anything but a line break.  A name holding one cannot
//   match, and nothing else the search could try helps (a later opening
//   bracket or a shorter leading `\s*` only lengthens the name), so there
//   is no unit.
//
// White space is str.isspace() throughout: what `\s` matches in a str
// pattern and what str.strip() and str.rstrip() remove.
int find_unit(const Strings& s, PyObject* text, Ref& name, Ref& unit) {
    const Py_ssize_t length = api<PyUnicode_GetLength>(text);
    if (length < 0) {
        return -1;
    }
    // A plain str copy of a str subclass, whose own strip methods may do
    // anything; a plain str is used as it is.
    Ref plain = Ref::steal(api<PyUnicode_Substring>(text, 0, length));
    Ref trimmed = plain ? call_method(plain.get(), s.rstrip, {}) : Ref{};
    if (!trimmed) {
        return -1;
    }
    const Py_ssize_t kept = api<PyUnicode_GetLength>(trimmed.get());
    if (kept < 0) {
        return -1;
    }
    if (kept < 3) {  // shorter than "[u]"
        return 0;
    }
    const Py_ssize_t close = kept - 1;
    const Py_UCS4 last = api<PyUnicode_ReadChar>(plain.get(), close);
    if (last == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) {
        return -1;
    }
    if (last != ']') {
        return 0;
    }
    const Py_ssize_t inner_close = api<PyUnicode_FindChar>(plain.get(), Py_UCS4{']'}, 0, close, -1);
    if (inner_close == -2) {
        return -1;
    }
    const Py_ssize_t open = api<PyUnicode_FindChar>(plain.get(), Py_UCS4{'['}, inner_close + 1, close - 1, 1);
    if (open == -2) {
        return -1;
    }
    if (open == -1) {
        return 0;
    }
    Ref head = Ref::steal(api<PyUnicode_Substring>(plain.get(), 0, open));
    name = head ? call_method(head.get(), s.strip, {}) : Ref{};
    if (!name) {
        return -1;
    }
    const Py_ssize_t line_break = api<PyUnicode_FindChar>(name.get(), Py_UCS4{'\n'}, 0, api<PyUnicode_GetLength>(name.get()), 1);
    if (line_break == -2) {
        return -1;
    }
    if (line_break >= 0) {
        return 0;
    }
    Ref inside = Ref::steal(api<PyUnicode_Substring>(plain.get(), open + 1, close));
    unit = inside ? call_method(inside.get(), s.strip, {}) : Ref{};
    return unit ? 1 : -1;
}

}  // namespace

Ref split_label(State& st, PyObject* label) {
    const int truth = api<PyObject_IsTrue>(label);
    if (truth < 0) {
        return {};
    }
    if (truth == 0) {
        return Ref::steal(api<PyTuple_Pack>(Py_ssize_t{2}, st.str.empty_text, st.str.empty_text));
    }
    Ref text = Ref::steal(api<PyObject_Str>(label));
    if (!text) {
        return {};
    }
    Ref name, unit;
    const int found = find_unit(st.str, text.get(), name, unit);
    if (found < 0) {
        return {};
    }
    if (found == 0) {
        // All name: text.strip(), by the text's own method.
        name = call_method(text.get(), st.str.strip, {});
        if (!name) {
            return {};
        }
        unit = Ref::borrow(st.str.empty_text);
    }
    return Ref::steal(api<PyTuple_Pack>(Py_ssize_t{2}, name.get(), unit.get()));
}

}  // namespace duograph
