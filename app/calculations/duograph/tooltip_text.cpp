// The text of the hover tooltip's rows: caller-supplied units made safe for
// BokehJS's templates.
#include "duograph/tooltip_text.hpp"

#include "duograph/python_calls.hpp"

namespace duograph {
namespace {

// Caller-supplied text (a unit) made safe for a tooltip row's value template.
//
// BokehJS (3.8 and 3.9) does not show a template as text: it first replaces
// its placeholders ("@name", "$name", "@{...}", each with an optional
// "{format}"; a "$swatch:" or "$color:" anywhere turns the whole row into a
// colour swatch), and then parses the result as HTML.  A unit such as
// "<img src=x onerror=...>" would run script in the host's page, and
// "$USD" would show as "???".  So every ASCII character other than a letter,
// a digit or the blank is written as a decimal character reference: the
// references hold no "@", "$" or brace for the placeholder pass to act on,
// and the HTML parser turns them back into exactly the characters typed, as
// text.  Characters beyond ASCII are left alone; they start neither a
// placeholder nor markup (and references to U+0080..U+009F would be read as
// Windows-1252).
Ref tooltip_text(State& st, PyObject* text) { return call_method(text, st.str.translate, {st.tooltip_escapes}); }

}  // namespace

// The str.translate table of tooltip_text(): every ASCII character other
// than a letter, a digit or the blank maps to its decimal character
// reference ("<" to "&#60;").
Ref make_tooltip_escapes() {
    Ref table = Ref::steal(api<PyDict_New>());
    if (!table) {
        return {};
    }
    for (long c = 0; c < 128; ++c) {
        const bool kept = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ';
        if (kept) {
            continue;
        }
        Ref key = new_int(c);
        Ref reference = key ? Ref::steal(api<PyUnicode_FromFormat>("&#%ld;", c)) : Ref{};
        if (!reference || api<PyDict_SetItem>(table.get(), key.get(), reference.get()) < 0) {
            return {};
        }
    }
    return table;
}

Ref row_template(State& st, PyObject* prefix, PyObject* unit) {
    Ref text = Ref::steal(api<PyObject_Str>(unit));
    if (!text) {
        return {};
    }
    Ref shown = tooltip_text(st, text.get());
    if (!shown) {
        return {};
    }
    Ref joined = Ref::steal(api<PyUnicode_Concat>(prefix, shown.get()));
    if (!joined) {
        return {};
    }
    return call_method(joined.get(), st.str.rstrip, {});
}

}  // namespace duograph
