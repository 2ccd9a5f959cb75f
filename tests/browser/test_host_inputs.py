"""Every input the example host can be sent answers 200 or 400, never 5xx,
and a 400 names the field with one of the form's own sentences, never a
raw exception text.  Hypothesis drives every field with extreme finite
values, the corners of each field's range, non-ASCII digits and text,
through every route, in Flask's test client (no network)."""

from __future__ import annotations

import html
import json
import math
import os
import re
from urllib.parse import urlencode

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

# Derandomized, so that CI sees the same inputs on every run; the page
# route renders eight charts and a map per valid example (about 0.5 s), the
# others are cheap.  APP_FUZZ_EXAMPLES scales both for a longer exploration.
SCALE = int(os.environ.get("APP_FUZZ_EXAMPLES", "300")) / 300
PROPERTY = settings(deadline=None, derandomize=not os.environ.get("APP_FUZZ_RANDOM"),
                    database=None, suppress_health_check=[HealthCheck.too_slow,
                                                          HealthCheck.function_scoped_fixture])

# Every route of the application that reads the form, and the others.
FORM_ROUTES = ("/", "/page.json", "/export/a.frd", "/export/a.zma", "/export/b.frd",
               "/export/b.zma")
OTHER_ROUTES = ("/healthz", "/bokeh/static/js/bokeh.min.js", "/bokeh/static/js/bokeh.js",
                "/bokeh/static/../../__init__.py", "/export/c.frd", "/nothing")


@pytest.fixture(scope="module")
def client(example):
    from webapp.factory import create_app

    return create_app().test_client()


@pytest.fixture(scope="module")
def fields(example):
    """Every number field by its input name: both designs' (the module's
    parameters, the datasheet's, the filters' and the space's) and the
    map's and its search's."""
    form = example.form
    named = {f"{d}_{f.name}": f for d in form.DESIGNS
             for f in (*form.FIELDS, *form.DATASHEET_FIELDS, *form.chain_form.NUMBERS)}
    return named | {f.name: f for f in (*form.MAP_FIELDS, *form.SEARCH_FIELDS)}


def bounds(number_field) -> tuple[float, float]:
    """A field's accepted range (the filters' fields keep theirs as low and high)."""
    return getattr(number_field, "bounds", (number_field.low, number_field.high))


# Other digits and spellings, numbers far outside every range, and the edges.
ODD_VALUES = ["1_0", "١٠", "۱۰", "１０", "१०", "0x10", "1e", "--1", "nan", "-inf", "Infinity",
              "5e-324", "1e-300", "1e300", "1e308", "-1e308", "1e999", "-0", "0", " 2 ", "",
              "2.5", "1,5"]


def valid_text(number_field) -> st.SearchStrategy[str]:
    """A value inside the field's range: an end, or anywhere on a log scale."""
    low, high = bounds(number_field)
    if getattr(number_field, "integer", False):
        return st.integers(int(low), int(high)).map(str)
    if low <= 0:  # a limit in dB
        inside = st.floats(low, high).map(lambda x: f"{x:.6g}")
    else:
        inside = st.floats(math.log(low), math.log(high)).map(lambda x: f"{math.exp(x):.6g}")
    return st.one_of(st.sampled_from([repr(low), repr(high), f"{low:g}", f"{high:g}"]), inside)


def any_text(number_field) -> st.SearchStrategy[str]:
    """What a client may send: the range, extreme finite floats, other digits, text."""
    valid = valid_text(number_field)
    return st.one_of(
        valid, valid, valid, valid,  # most likely: the deep paths need valid values
        st.floats(allow_nan=False, allow_infinity=False).map(repr),
        st.sampled_from(ODD_VALUES),
        st.text(max_size=12),
    )


@st.composite
def queries(draw, fields, form):
    """The example form with some fields changed, each to any text."""
    query = form.default_form()
    query["a_box"] = draw(st.sampled_from([*form.BOX_TYPES, "horn"]))
    query["b_box"] = draw(st.sampled_from([*form.BOX_TYPES]))
    for d in form.DESIGNS:
        query[f"{d}_entry"] = draw(st.sampled_from([*form.ENTRIES]))
        if draw(st.booleans()):
            query[f"{d}_hp"] = draw(st.sampled_from(["bw2", "q2"]))
            query[f"{d}_lt"] = draw(st.sampled_from(["off", "on"]))
            query[f"{d}_space"] = draw(st.sampled_from(["full", "baffle"]))
    query["map_colour"] = draw(st.sampled_from([*form.MAP_COLOURS]))
    query["map_goal"] = draw(st.sampled_from([*form.MAP_GOALS]))
    names = draw(st.lists(st.sampled_from(sorted(fields)), min_size=1, max_size=12, unique=True))
    for name in names:
        query[name] = draw(any_text(fields[name]))
    if draw(st.booleans()):
        query[draw(st.sampled_from(["a_name", "x_label", "title_level"]))] = draw(st.text(max_size=30))
    return query


# A message is one of the form's own sentences: it starts with a capital, a
# quotation mark or a field's label and ends with a full stop.  Python's own
# texts do not ("float division by zero", "(34, 'Numerical result out of
# range')", "math domain error").
def own_sentence(message: str, labels: set[str]) -> bool:
    starts = message[:1].isupper() or message.startswith("“") or any(
        message.startswith(label + " ") for label in labels)
    return starts and message.endswith(".") and "Traceback" not in message


def messages(route: str, body: str) -> dict[str, str]:
    if route == "/":
        return {name: html.unescape(text) for name, text in
                re.findall(r'<span class="error" id="([\w-]+)-error">(.*?)</span>', body, re.S)}
    if route == "/page.json":
        return json.loads(body)["errors"]
    return dict(line.split(": ", 1) for line in body.splitlines())


def check(client, fields, route: str, query: dict[str, str]) -> None:
    response = client.get(route + "?" + urlencode(query))
    assert response.status_code in (200, 400), (route, query)
    body = response.get_data(as_text=True)
    assert "Traceback" not in body
    if response.status_code == 400:
        shown = messages(route, body)
        assert shown, body[-2000:]
        labels = {f.label for f in fields.values()}
        for name, message in shown.items():
            assert own_sentence(message, labels), (name, message)


# The inputs that gave 500s or raw exception texts before every field had a
# range and ASCII decimals were required.
REGRESSIONS = [
    {"a_Vd": "1e300"},
    {"a_Vd": "1e300", "a_D": "abc"},
    {"map_fb_from": "1e-300"},
    {"map_fb_from": "5e-324"},
    {"map_vab_from": "5e-324"},
    {"map_fb_to": "1e308"},
    {"a_Vd": "1e300", "a_Vrail": "1e300"},
    {"a_D": "1e-170", "a_box": "closed"},
    {"a_D": "1_0"},
    {"b_BL": "١٠"},
    {"a_Vab": "１０"},
]


@pytest.mark.parametrize("route", FORM_ROUTES)
@pytest.mark.parametrize("changes", REGRESSIONS)
def test_the_inputs_that_gave_500_get_400_with_the_fields_message(client, fields, example,
                                                                 route, changes):
    query = example.form.default_form() | changes
    response = client.get(route + "?" + urlencode(query))
    assert response.status_code == 400
    shown = messages(route, response.get_data(as_text=True))
    for name, value in changes.items():
        if name != "a_box":
            assert shown[name] in (fields[name].range_message(), f"“{value}” is not a number.")


def test_each_range_is_in_the_hint_and_the_message(example, fields):
    # Every number field declares a finite range, positive but for the
    # search's limits in dB (a new field without one would let the model
    # overflow).
    for name, number_field in fields.items():
        low, high = bounds(number_field)
        assert -math.inf < low < high < math.inf, name
        assert low > 0 or number_field.unit == "dB", name
        if hasattr(number_field, "help"):
            assert number_field.range_text in number_field.help
    vd = fields["a_Vd"]
    assert vd.range_message() == "Vd must be between 0.001 and 1000 V RMS."
    assert example.form._parse_number("1000", vd) == (1000.0, None)
    assert example.form._parse_number("1000.0001", vd) == (None, vd.range_message())
    assert example.form._parse_number("0.001", vd) == (0.001, None)


@pytest.mark.parametrize("route", FORM_ROUTES)
def test_no_input_gets_a_5xx_on_any_form_route(client, fields, example, route):
    examples = max(1, round((40 if route in ("/", "/page.json") else 60) * SCALE))

    @settings(PROPERTY, max_examples=examples)
    @given(query=queries(fields, example.form))
    def property_(query):
        check(client, fields, route, query)

    property_()


@pytest.mark.parametrize("route", OTHER_ROUTES)
@settings(PROPERTY, max_examples=10)
@given(query=st.dictionaries(st.text(max_size=10), st.text(max_size=20), max_size=4))
def test_no_input_gets_a_5xx_on_the_other_routes(client, route, query):
    response = client.get(route + "?" + urlencode(query))
    assert response.status_code in (200, 404)


@pytest.mark.parametrize("step, route, fields_", [
    ("simulation.simulate", "/", ["a_box", "b_box"]),
    ("charts.make_charts", "/", ["x_label"]),
    ("boxmap.make_map", "/", ["map_vab_from"]),
    ("boxmap.map_view", "/page.json", ["map_vab_from"]),
    ("boxmap.draw_map", "/page.json", ["map_vab_from"]),
    ("simulation.simulate", "/export/b.zma", ["b_box"]),
    ("exports.frd_text", "/export/a.frd", ["a_box"]),
])
@pytest.mark.parametrize("error", [ZeroDivisionError("float division by zero"),
                                   OverflowError(34, "Numerical result out of range"),
                                   ValueError("math domain error")])
def test_a_step_that_fails_on_accepted_values_gets_a_fixed_message(client, example, monkeypatch,
                                                                   step, route, fields_, error):
    # Should a combination inside every range still overflow or divide by
    # zero, the request gets 400 and the form's sentence, not the exception's.
    from webapp import guard

    module, name = step.split(".")

    def fails(*args, **kwargs):
        raise error

    monkeypatch.setattr(f"webapp.{module}.{name}", fails)
    response = client.get(route)
    assert response.status_code == 400
    body = response.get_data(as_text=True)
    shown = messages(route, body)
    assert list(shown) == fields_
    for message in shown.values():
        assert message in (guard.SIMULATION_FAILED, guard.CHARTS_FAILED, guard.MAP_FAILED)
    assert str(error) not in body
