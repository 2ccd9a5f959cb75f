"""Live redraws of the example page: the JSON route over HTTP, and the page
in Chromium redrawing in place as fields are typed into."""

from __future__ import annotations

import base64
import gzip
import json
import re
from urllib.parse import parse_qs, urlencode, urlsplit

import numpy as np
import pytest

from raw_http import get

ROUTE = "/page.json"


def query(example, **changes: str) -> str:
    form = example.form.default_form()
    form.update(changes)
    return urlencode(form)


def curves(answer: dict) -> dict[str, list[dict[str, np.ndarray]]]:
    """Each chart's line sources with their numeric columns decoded."""
    arrays = [np.frombuffer(base64.b64decode(text), dtype="<f8") for text in answer["arrays"]]
    return {chart["name"]: [{column: arrays[ref] if isinstance(ref, int) else ref
                             for column, ref in source.items()} for source in chart["sources"]]
            for chart in answer["charts"]}


def element(page: str, tag: str, element_id: str) -> str:
    """The HTML of the element with `element_id` (which holds no nested `tag`)."""
    found = re.search(rf'<{tag}\b[^>]*\bid="{element_id}".*?</{tag}>', page, re.S)
    assert found, element_id
    return found.group(0)


def simulate(example, submitted: dict[str, str]):
    """Each design of a form through the page's own simulation, run here:
    its grid and the level the page draws (the lumped circuit's, which
    tests/test_example_circuit.py checks against a circuit solved there)."""
    from webapp import simulation

    checked = example.form.validate(submitted)
    assert not checked.errors, checked.errors
    return [(d.freqs, simulation.simulate(d).level) for d in checked.designs]


# ---------------------------------------------------------------------------
# The JSON route over HTTP


# Example designs, a closed box against a radiator, and grids that share no
# frequency (the hover values are then interpolated).
FORMS = [
    {},
    {"a_box": "closed", "b_box": "passive_radiator", "b_fb": "40", "a_Vab": "20"},
    {"a_points": "77", "b_f_from": "15", "b_f_to": "900", "b_points": "41", "a_BL": "11"},
]


@pytest.mark.parametrize("changes", FORMS)
def test_answer_holds_the_page_figures_and_curves(base_url, example, changes):
    q = query(example, **changes)
    status, headers, body = get(base_url, f"{ROUTE}?{q}")
    assert status == 200 and headers["Content-Type"] == "application/json"
    answer = json.loads(body)
    page_status, _, page = get(base_url, "/?" + q)
    page = page.decode()
    assert page_status == 200
    # The same charts as the page, the same table, notes and map caption
    # (but the map's time), the same power beside Vd.
    assert [c["name"] for c in answer["charts"]] == re.findall(r'<div class="chart" id="(chart-\w+)"', page)
    fragments = {key: html.strip() for key, html in answer["fragments"].items()}
    assert fragments["figures"] == element(page, "table", "figures")
    assert fragments["chart-notes"] == element(page, "div", "chart-notes")
    timed = re.compile(r" in \d+ ms\.")
    assert (timed.sub("", fragments["box-map-notes"])
            == timed.sub("", element(page, "div", "box-map-notes")))
    for d in "ab":
        power = re.search(rf'id="{d}_Vd-power">([^<]*)<', page).group(1)
        assert answer["texts"][f"{d}_Vd-power"] == power
    assert answer["map"]["item"]["target_id"] == "chart-map"
    # The level chart against the designs simulated here: curve 1 is design
    # A's level on A's grid, curve 2 design B's, and the hover column is B's
    # level on A's grid as NumPy interpolates it (the same values where the
    # grids agree).
    (fa, ra), (fb, rb) = simulate(example, example.form.default_form() | changes)
    first, second = curves(answer)["chart-level"][:2]
    np.testing.assert_array_equal(first["x"], fa)
    np.testing.assert_array_equal(first["y1"], ra)
    np.testing.assert_array_equal(second["x"], fb)
    np.testing.assert_array_equal(second["y2"], rb)
    expected = np.interp(fa, fb, rb, left=np.nan, right=np.nan)
    np.testing.assert_allclose(first["y2_hover"], expected, rtol=1e-12, equal_nan=True)
    chart = next(c for c in answer["charts"] if c["name"] == "chart-level")
    assert chart["x_range"] == [min(fa[0], fb[0]), max(fa[-1], fb[-1])]


def test_reference_lines_span_the_axis_at_their_level(base_url, example):
    answer = json.loads(get(base_url, f"{ROUTE}?{query(example, a_Xmax='4.5')}")[2])
    found = curves(answer)
    x_range = next(c["x_range"] for c in answer["charts"] if c["name"] == "chart-cone")
    cone_lines = found["chart-cone"][2:]
    assert [list(line["y"]) for line in cone_lines] == [[4.5, 4.5], [6.0, 6.0]]
    assert all(list(line["x"]) == x_range for line in cone_lines)
    port_lines = found["chart-port"][2:]  # only the 17 m/s line
    assert [list(line["y"]) for line in port_lines] == [[17.0, 17.0]]
    assert len(found["chart-level"]) == 2  # no reference lines


def test_answer_is_compact_and_leaves_the_map_out_when_asked(base_url, example):
    q = query(example)
    with_map = get(base_url, f"{ROUTE}?{q}")[2]
    without = json.loads(get(base_url, f"{ROUTE}?{q}&map=0")[2])
    page = get(base_url, "/?" + q)[2]
    assert without["map"] is None and "box-map-notes" not in without["fragments"]
    assert len(with_map) < 0.7 * len(page)
    # The frequency grids, shared by every chart, are sent once each.
    answer = json.loads(with_map)
    refs = [ref for c in answer["charts"] for s in c["sources"] for ref in s.values()]
    assert len(answer["arrays"]) == len(set(refs)) < len(refs)


def bokeh_models(item: dict) -> dict[str, dict]:
    """The named models of a serialised Bokeh document (``json_item``), each
    as its attributes with references resolved on demand by `resolve`."""
    by_id, named = {}, {}

    def walk(node):
        if isinstance(node, dict):
            if node.get("type") == "object" and "attributes" in node:
                by_id[node["id"]] = node["attributes"]
                if "name" in node["attributes"]:
                    named.setdefault(node["attributes"]["name"], node["id"])
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    walk(item["doc"])
    return {name: by_id[ref] for name, ref in named.items()} | {"_ids": by_id}


def bokeh_value(node, ids: dict):
    """A serialised Bokeh value as Python: an ndarray as NumPy, a map as a
    dict, a reference as its model's attributes."""
    if isinstance(node, list):
        return [bokeh_value(v, ids) for v in node]
    if not isinstance(node, dict):
        return node
    kind = node.get("type")
    if kind == "ndarray":
        raw = base64.b64decode(node["array"]["data"])
        if raw[:2] == b"\x1f\x8b":
            raw = gzip.decompress(raw)
        return np.frombuffer(raw, dtype=np.dtype(node["dtype"]).newbyteorder("<")).reshape(node["shape"])
    if kind == "map":
        return {key: bokeh_value(v, ids) for key, v in node.get("entries", [])}
    if kind == "value":
        return node["value"]
    if kind == "object":
        return node.get("attributes", {})
    if set(node) == {"id"}:
        return ids[node["id"]]
    return node


def map_columns(columns: dict, arrays: list[np.ndarray]) -> dict:
    """A source's columns of the live answer, decoded (an image to its 2-D
    array)."""
    def column(ref):
        if isinstance(ref, int):
            return arrays[ref]
        if isinstance(ref, dict) and "images" in ref:
            return [arrays[image["array"]].reshape(image["shape"]) for image in ref["images"]]
        if isinstance(ref, dict):
            return [arrays[k] for k in ref["ragged"]]
        return ref
    return {name: column(ref) for name, ref in columns.items()}


# Maps of each box type and of each kind of mark: shaded regions (the
# port's and the radiator's), contours, the alignment, the closed box's Qtc
# axis and a colour with its own column.
MAP_FORMS = [
    {},
    {"a_box": "closed", "map_colour": "spl"},
    {"a_box": "passive_radiator", "map_pr_xmax": "2", "map_colour": "f10"},
]


@pytest.mark.parametrize("changes", MAP_FORMS)
def test_map_as_data_is_what_its_figure_holds(base_url, example, changes):
    # The map's data for a page that has a map of the same key is what the
    # figure of the same form holds, model by model.
    q = query(example, **changes)
    item_answer = json.loads(get(base_url, f"{ROUTE}?{q}")[2])
    key = item_answer["map"]["key"]
    assert f'id="chart-map" data-key="{key}"' in get(base_url, "/?" + q)[2].decode()
    answer = json.loads(get(base_url, f"{ROUTE}?{q}&map={key}")[2])
    assert set(answer["map"]) == {"key", "data"} and answer["map"]["key"] == key
    changed = answer["map"]["data"]
    arrays = [np.frombuffer(base64.b64decode(text), dtype="<f8") for text in answer["arrays"]]
    models = bokeh_models(item_answer["map"]["item"])
    ids = models["_ids"]
    for name, columns in changed["sources"].items():
        source = bokeh_value(models[name]["data_source"], ids)
        drawn = bokeh_value(source["data"], ids)
        sent = map_columns(columns, arrays)
        assert set(sent) == set(drawn), name
        for column, values in sent.items():
            if isinstance(values, list) and values and isinstance(values[0], np.ndarray):
                assert len(values) == len(drawn[column])
                for a, b in zip(values, drawn[column]):
                    np.testing.assert_array_equal(a, b)
            elif isinstance(values, list) and values and isinstance(values[0], str):
                assert values == list(drawn[column]), (name, column)
            else:
                np.testing.assert_array_equal(np.asarray(values, dtype=float),
                                              np.asarray(drawn[column], dtype=float))
    for name, size in changed["glyphs"].items():
        glyph = bokeh_value(models[name]["glyph"], ids)
        assert size == {k: bokeh_value(glyph[k], ids) for k in size}
    plot = models["chart-map"]
    for name, span in changed["ranges"].items():
        ranges = {"x_range": plot.get("x_range"), "y_range": plot.get("y_range")}
        ranges |= bokeh_value(plot.get("extra_y_ranges", {"type": "map"}), ids)
        model = bokeh_value(ranges[name], ids)
        # (an attribute at Range1d's default, 0 to 1, is left out of the document)
        assert span == [model.get("start", 0.0), model.get("end", 1.0)], name
    if changed["colour"] is not None:
        # The cells' mapper and the colour bar's, each its own model.
        for mapper in (models["map-colours"], bokeh_value(models["map-colorbar"]["color_mapper"], ids)):
            assert changed["colour"] == {"low": mapper["low"], "high": mapper["high"]}
    # A page whose map is of another structure gets the whole figure.
    other = json.loads(get(base_url, f"{ROUTE}?{q}&map={'0' * 16}")[2])["map"]
    assert set(other) == {"key", "item"} and other["key"] == key


@pytest.mark.parametrize(("changes", "messages"), [
    ({"a_Vab": "-3", "b_Qms": "1e"}, {"a_Vab": "Vab must be between 0.01 and 100000 litres.",
                                      "b_Qms": "“1e” is not a number."}),
    ({"b_f_to": "5"}, {"b_f_to": "Must be above “f from”."}),
    ({"map_vab_steps": "200", "map_fb_steps": "200"},
     {"map_fb_steps": "The map would have 40,000 boxes; at most 10,000."}),
])
def test_a_bad_form_gives_400_and_each_fields_message(base_url, example, changes, messages):
    status, headers, body = get(base_url, f"{ROUTE}?{query(example, **changes)}")
    assert status == 400 and headers["Cache-Control"] == "no-store" and "ETag" not in headers
    assert json.loads(body) == {"errors": messages, "warnings": {}}


def test_etag_and_304(base_url, example):
    q = query(example, b_Vab="41")
    status, headers, _ = get(base_url, f"{ROUTE}?{q}")
    assert status == 200 and headers["Cache-Control"] == "public, max-age=3600"
    etag = headers["ETag"]
    assert etag.startswith('W/"')
    status, repeat, body = get(base_url, f"{ROUTE}?{q}", {"If-None-Match": etag})
    assert status == 304 and body == b"" and repeat["ETag"] == etag
    # The answer without the map, and the page, are other resources.
    assert get(base_url, f"{ROUTE}?{q}&map=0")[1]["ETag"] != etag
    assert get(base_url, f"/?{q}")[1]["ETag"] != etag


def test_304_computes_nothing(example, monkeypatch):
    from webapp import boxmap, charts, factory, simulation

    client = factory.create_app().test_client()
    first = client.get(ROUTE + "?b_BL=7")
    assert first.status_code == 200

    def computed(*args, **kwargs):
        raise AssertionError("computed for a request answered from the cache")

    for module, name in ((simulation, "simulate"), (charts, "make_charts"), (boxmap, "make_map"),
                         (boxmap, "map_view")):
        monkeypatch.setattr(module, name, computed)
    repeat = client.get(ROUTE + "?b_BL=7", headers={"If-None-Match": first.headers["ETag"]})
    assert repeat.status_code == 304


# ---------------------------------------------------------------------------
# The page in Chromium

# What a test compares between the live page and a fresh load: every Bokeh
# figure's ranges and line data (non-finite numbers as text), the form, the
# table, the notes, the map's caption (without its time) and the power texts.
SNAPSHOT_JS = r"""() => {
    // (an image, an n-dimensional array, as its shape and values)
    const plain = v => Array.from(v, e => typeof e === "number" && !Number.isFinite(e) ? String(e)
        : ArrayBuffer.isView(e) ? {shape: Array.from(e.shape ?? [e.length]), values: plain(e)} : e);
    const figures = {};
    for (const doc of Bokeh.documents) for (const root of doc.roots()) {
        if (!root.name || !root.name.startsWith("chart-")) continue;
        figures[root.name] = {
            x: [root.x_range.start, root.x_range.end], y: [root.y_range.start, root.y_range.end],
            title: root.title ? root.title.text : null,
            lines: root.renderers.map(r => Object.fromEntries(
                Object.entries(r.data_source.data).map(([k, v]) => [k, plain(v)]))),
        };
    }
    const text = id => { const el = document.getElementById(id); return el ? el.innerText : null; };
    // The box map's models that its data does not show: the colours' range,
    // the cells' size, the shaded regions' height, the Qtc axis, its key.
    const mapDoc = Bokeh.documents.find(doc => doc.get_model_by_name("chart-map"));
    const named = name => mapDoc ? mapDoc.get_model_by_name(name) : null;
    const extra = mapDoc ? named("chart-map").extra_y_ranges : {};
    const mapModels = mapDoc && {
        colour: named("map-colorbar") && [named("map-colorbar").color_mapper, named("map-colours")].map(
            mapper => [mapper.low, mapper.high]),
        cells: ["width", "height"].map(k => named("map-cells").glyph[k]?.value ?? null),
        regions: ["map-fast-port", "map-port-length", "map-radiator"].map(
            name => named(name) && named(name).glyph.height.value),
        extra: (extra instanceof Map ? [...extra] : Object.entries(extra)).map(([k, r]) => [k, r.start, r.end]),
        key: document.getElementById("chart-map").dataset.key,
    };
    return {
        figures, mapModels, best: (text("best-search") || "").replace(/ in \d+ ms\./, ""),
        form: new URLSearchParams(new FormData(document.getElementById("designs-form"))).toString(),
        table: text("figures"), notes: text("chart-notes"),
        map: (text("box-map-notes") || "").replace(/ in \d+ ms\./, ""),
        power: [text("a_Vd-power"), text("b_Vd-power")],
        warnings: Array.from(document.querySelectorAll(".warning"), el => [el.id, el.textContent]),
        documents: Bokeh.documents.length,
    };
}"""

def is_live(url: str) -> bool:
    return urlsplit(url).path == ROUTE


DRAWN = """() => { const f = document.getElementById("designs-form");
    return f.dataset.asked !== undefined && f.dataset.drawn === f.dataset.asked; }"""

MARK = """() => { window.__same_page = true; window.__drawn = [];
    document.addEventListener("live:drawn", e => window.__drawn.push(e.detail.seq)); }"""


@pytest.fixture
def live_page(open_page, base_url, page_documents):
    """A fresh page of the example designs, marked so that a navigation shows."""
    watched = open_page(base_url, charts=page_documents)
    watched.page.evaluate(MARK)
    yield watched
    assert watched.errors == []
    watched.page.close()


def equals_fresh_load(open_page, watched, page_documents) -> dict:
    """The live page's snapshot, checked against a fresh load of its address."""
    page = watched.page
    assert page.evaluate("window.__same_page === true"), "the page was loaded anew"
    live = page.evaluate(SNAPSHOT_JS)
    fresh = open_page(page.url, charts=page_documents)
    assert fresh.page.evaluate(SNAPSHOT_JS) == live
    assert fresh.errors == []
    fresh.page.close()
    return live


# Edits typed into the page, key by key where it says so: each sequence is
# drawn in place, and the page then equals a fresh load of its address.
# The last item says which figures change: "all", "charts" (not the map) or
# "map" (the map alone).
EDITS = {
    "design A's driver and drive": ([("a_BL", "12", True), ("a_Vd", "4", False)], "all"),
    "design B's box and axis": ([("b_Vab", "45", False), ("b_f_to", "2000", True),
                                 ("b_points", "80", False)], "charts"),
    "the map's grid": ([("map_vab_steps", "20", True), ("map_fb_to", "60", False)], "map"),
}


@pytest.mark.parametrize(("edits", "redrawn"), EDITS.values(), ids=EDITS.keys())
def test_typing_redraws_in_place_as_a_fresh_load_shows(live_page, open_page, page_documents,
                                                       edits, redrawn):
    page = live_page.page
    before = page.evaluate(SNAPSHOT_JS)
    for name, value, by_key in edits:
        if by_key:
            page.fill(f"#{name}", "")
            page.locator(f"#{name}").press_sequentially(value)
        else:
            page.fill(f"#{name}", value)
    page.wait_for_function(DRAWN)
    fields = parse_qs(urlsplit(page.url).query)
    assert all(fields[name] == [value] for name, value, _ in edits)
    live = equals_fresh_load(open_page, live_page, page_documents)
    changed = {name for name in before["figures"] if before["figures"][name] != live["figures"][name]}
    charts = set(before["figures"]) - {"chart-map"}
    assert changed == {"all": charts | {"chart-map"}, "charts": charts, "map": {"chart-map"}}[redrawn]
    assert live["documents"] == page_documents


def test_a_browser_without_a_base64_decoder_draws_alike(open_page, base_url, page_documents):
    # The answer's arrays are decoded by the browser's own decoder where it
    # has one, else byte by byte: that path draws what a fresh load shows too.
    watched = open_page(base_url, charts=page_documents,
                        init_script="delete Uint8Array.fromBase64;")
    page = watched.page
    page.evaluate(MARK)
    assert page.evaluate("Uint8Array.fromBase64 === undefined")
    page.fill("#a_BL", "9")
    page.wait_for_function(DRAWN)
    equals_fresh_load(open_page, watched, page_documents)
    assert watched.errors == []


def open_counted(open_page, url: str):
    """A page and its count of Bokeh documents (its charts and the map)."""
    watched = open_page(url)
    watched.page.wait_for_function("""() => window.Bokeh !== undefined && Bokeh.documents.length > 0
        && Bokeh.documents.length === document.querySelectorAll(".charts .chart").length + 1
        && Bokeh.documents.every(doc => doc.is_idle)""")
    watched.page.evaluate(MARK)
    return watched, watched.page.evaluate("Bokeh.documents.length")


# Edits of what the map shows on pages of each box type: a map of the same
# structure is set into the map drawn (its document stays); a new legend
# entry or tooltip (the port's speed limit names it, the SPL's frequency is
# in its tooltip and axis) embeds a new map.  The map's grid is edited in
# EDITS above.
MAP_EDITS = {
    "design A's BL": ("", [("a_BL", "8.2")], True),
    "the map's smallest volume (a new colour range)": ("", [("map_vab_from", "10")], True),
    "the closed box's volume": ("?a_box=closed&map_colour=spl", [("a_Vab", "25")], True),
    "a radiator's driver and size": ("?a_box=passive_radiator&map_pr_xmax=2",
                                     [("a_BL", "8.2"), ("a_Dp", "60")], True),
    "the port's speed limit": ("", [("map_speed_max", "20")], False),
    "the SPL's frequency": ("?a_box=closed&map_colour=spl", [("map_spl_f", "50")], False),
}


@pytest.mark.parametrize(("start", "edits", "in_place"), MAP_EDITS.values(), ids=MAP_EDITS.keys())
def test_the_map_is_set_in_place_as_a_fresh_load_shows(open_page, base_url, start, edits, in_place):
    watched, documents = open_counted(open_page, base_url + start)
    page = watched.page
    page.evaluate("""() => { window.__map = Bokeh.documents.find(d => d.get_model_by_name("chart-map"));
        window.__embedded = 0; document.addEventListener("live:map-embedded", () => window.__embedded++); }""")
    before = page.evaluate(SNAPSHOT_JS)
    for name, value in edits:
        page.fill(f"#{name}", value)
    page.wait_for_function(DRAWN)
    live = equals_fresh_load(open_page, watched, documents)
    assert live["figures"]["chart-map"] != before["figures"]["chart-map"]
    kept = page.evaluate("Bokeh.documents.includes(window.__map)")
    assert (kept, page.evaluate("window.__embedded")) == ((True, 0) if in_place else (False, 1))
    assert (live["mapModels"]["key"] == before["mapModels"]["key"]) == in_place
    assert watched.errors == []
    page.close()


def test_a_warning_comes_and_goes_with_the_value_typed(live_page, open_page, page_documents):
    # Le in µH typed into the mH field: the page warns at the field; the
    # live redraw must do the same, and take the warning away again.
    page = live_page.page
    page.fill("#b_Le", "450")
    page.wait_for_function(DRAWN)
    assert "Le is in mH" in page.locator("#b_Le-warning").text_content()
    assert equals_fresh_load(open_page, live_page, page_documents)["warnings"]
    page.fill("#b_Le", "0.45")
    page.wait_for_function(DRAWN)
    assert page.locator(".warning").count() == 0
    equals_fresh_load(open_page, live_page, page_documents)


def test_design_as_filter_and_room_redraw_the_charts_without_the_map(open_page, base_url,
                                                                     page_documents):
    # The map is of the driver without its filters, in half space: design
    # A's filter and room gain redraw the charts (the room's in the titles
    # of the pressure's charts) and leave the map as it is.
    watched = open_page(base_url + "/?a_hp=bw2", charts=page_documents + 1)  # and the chain chart
    page = watched.page
    page.evaluate(MARK)
    page.fill("#a_hp_f", "35")
    page.wait_for_function(DRAWN)
    page.fill("#a_room_f", "40")
    page.wait_for_function(DRAWN)
    asked = [url for url in watched.requests if is_live(url)]
    assert len(asked) == 2 and all(parse_qs(urlsplit(url).query)["map"] == ["0"] for url in asked)
    live = equals_fresh_load(open_page, watched, page_documents + 1)
    assert "room gain below 40 Hz" in live["figures"]["chart-level"]["title"]
    assert watched.errors == []
    page.close()


def test_a_bad_value_shows_its_message_and_keeps_the_drawing(live_page, open_page, page_documents):
    page = live_page.page
    before, address = page.evaluate(SNAPSHOT_JS), page.url
    for bad, message in (("", "Enter a value."), ("-", "“-” is not a number."),
                         ("1e", "“1e” is not a number."), ("-3", "Vab must be between 0.01 and 100000 litres.")):
        page.fill("#a_Vab", bad)
        page.wait_for_function("m => document.getElementById('a_Vab-error')?.textContent === m", arg=message)
        assert page.locator("#a_Vab").get_attribute("aria-invalid") == "true"
        assert page.evaluate(SNAPSHOT_JS)["figures"] == before["figures"]
    assert page.url == address  # the address keeps the drawn form
    page.fill("#a_Vab", "50")
    page.wait_for_function(DRAWN)
    assert page.locator(".error").count() == 0 and page.locator("#a_Vab[aria-invalid]").count() == 0
    assert page.locator("#live-status").text_content() == ""
    equals_fresh_load(open_page, live_page, page_documents)


def test_an_answer_that_is_no_longer_the_latest_is_dropped(live_page, open_page, page_documents):
    page = live_page.page
    held = []

    def hold_first(route):
        if held:
            route.continue_()
        else:
            held.append(route)

    page.route(is_live, hold_first)
    with page.expect_request(lambda request: is_live(request.url)):
        page.fill("#b_Vab", "40")  # its answer is held back ...
    page.fill("#b_Vab", "55")      # ... while the next form waits
    held[0].continue_()            # the old answer arrives first
    page.wait_for_function(DRAWN)
    assert page.evaluate("window.__drawn") == [2]
    assert parse_qs(urlsplit(page.url).query)["b_Vab"] == ["55"]
    equals_fresh_load(open_page, live_page, page_documents)


def test_a_map_field_typed_while_a_new_map_embeds_reaches_the_map(live_page, open_page,
                                                                  page_documents):
    # A new legend entry embeds a new map; design A's BL, typed while it
    # embeds, is a map change still to draw.  Its answer is overtaken by a
    # change the map does not read: that later form must still ask for the
    # map, or the map keeps the BL before.
    page = live_page.page
    page.evaluate("""() => document.addEventListener("live:map-embedded", () => {
        const bl = document.getElementById("a_BL");
        bl.value = "8.2";
        bl.dispatchEvent(new Event("input", {bubbles: true}));
    }, {once: true})""")
    held = []

    def hold_the_bl(route):
        if not held and parse_qs(urlsplit(route.request.url).query)["a_BL"] == ["8.2"]:
            held.append(route)
        else:
            route.continue_()

    page.route(is_live, hold_the_bl)
    with page.expect_request(lambda request: is_live(request.url) and "a_BL=8.2" in request.url):
        page.fill("#map_speed_max", "20")
    page.fill("#b_Vab", "40")  # asked while the BL's answer is held back
    held[0].continue_()
    page.wait_for_function(DRAWN)
    asked = parse_qs(urlsplit(page.url).query)
    assert (asked["a_BL"], asked["b_Vab"]) == (["8.2"], ["40"])
    equals_fresh_load(open_page, live_page, page_documents)


def test_a_failed_request_says_so_and_the_page_stays_usable(live_page):
    page = live_page.page
    page.route(is_live, lambda route: route.abort())
    page.fill("#b_Qms", "3")
    page.wait_for_function("() => document.getElementById('live-status').textContent.startsWith('Could not redraw')")
    page.unroute(is_live)
    page.fill("#b_Qms", "5")
    page.wait_for_function(DRAWN)
    assert page.locator("#live-status").text_content() == ""
    assert parse_qs(urlsplit(page.url).query)["b_Qms"] == ["5"]


def test_a_new_box_type_loads_the_page_at_the_next_change(live_page):
    page = live_page.page
    page.select_option("#b_box", "closed")
    assert "Compare" in page.locator("#live-status").text_content()
    with page.expect_navigation() as nav:
        page.fill("#b_Vab", "20")
    assert nav.value.status == 200
    live_page.wait_for_charts(7)  # six charts (no port or vent chart) and the map
    fields = parse_qs(urlsplit(page.url).query)
    assert fields["b_box"] == ["closed"] and fields["b_Vab"] == ["20"]
    assert page.locator("#chart-port, #chart-vent").count() == 0


X_RANGE = """name => { const plot = Bokeh.documents.map(d => d.get_model_by_name(name)).find(m => m);
    return [plot.x_range.start, plot.x_range.end]; }"""


def test_a_zoom_stays_until_the_frequency_grid_changes(live_page):
    page = live_page.page
    page.fill("#b_Qms", "3")
    page.wait_for_function(DRAWN)
    page.evaluate("""() => { const plot = Bokeh.documents.map(d => d.get_model_by_name("chart-level")).find(m => m);
        plot.x_range.setv({start: 20, end: 200}); }""")
    page.fill("#b_Qms", "5")
    page.wait_for_function(DRAWN)
    assert page.evaluate(X_RANGE, "chart-level") == [20, 200]
    page.fill("#a_f_from", "5")  # a new extent: the range and its reset follow it
    page.wait_for_function(DRAWN)
    assert page.evaluate(X_RANGE, "chart-level") == [5, 20000]
    page.evaluate("""() => { const plot = Bokeh.documents.map(d => d.get_model_by_name("chart-level")).find(m => m);
        plot.x_range.setv({start: 100, end: 1000}); plot.x_range.reset(); }""")
    assert page.evaluate(X_RANGE, "chart-level") == [5, 20000]
