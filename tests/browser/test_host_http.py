"""The example host over plain HTTP: statuses, messages, escaping, routes."""

from __future__ import annotations

import html
import http.client
import math
import re
from urllib.parse import urlencode, urlsplit

import pytest


def fetch(base_url: str, path: str) -> tuple[int, str, str]:
    """GET a raw path (not normalised by a client library)."""
    url = urlsplit(base_url)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type", ""), resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


@pytest.fixture
def submit(example, base_url):
    """Submit the example form with some fields changed."""

    def submit_(**changes: str) -> tuple[int, str]:
        form = example.form.default_form()
        form.update(changes)
        status, _, body = fetch(base_url, "/?" + urlencode(form))
        return status, body

    return submit_


def message_for(page: str, field: str) -> str | None:
    found = re.search(rf'<span class="error" id="{field}-error">(.*?)</span>', page, re.S)
    return html.unescape(found.group(1)) if found else None


def chart_count(page: str) -> int:
    return len(re.findall(r'<div class="chart" id="chart-', page))


def test_default_page(base_url):
    status, ctype, page = fetch(base_url, "/")
    assert status == 200 and ctype == "text/html; charset=utf-8"
    assert chart_count(page) == 8
    # The box map: 40 volumes by 40 tunings of design A's bass-reflex box.
    assert re.search(r'id="map-stats">Simulated 1,600 designs over 300 frequencies each in \d+ ms\.', page)
    assert 'id="chart-map"' in page and 'id="f3-definition"' in page
    assert "error" not in re.findall(r'class="(\w+)"', page)
    # BokehJS is served by this host, never from the network.
    # Its URL carries a digest of its bytes, so a cache may keep it long.
    assert re.search(r'<script [^>]*src="/bokeh/static/js/bokeh\.min\.js\?v=[0-9a-f]{16}"', page)
    assert "https://" not in page and "http://" not in page


def design_a_figures(page: str) -> dict[str, str]:
    """Design A's column of the figures table, by row key."""
    return {key: re.findall(r'<td class="value">([^<]*)', row)[0].strip()
            for key, row in re.findall(r'<tr data-key="(\w+)">(.*?)</tr>', page, re.S)}


def test_figures_of_design_a_are_the_worked_values(submit):
    # Design A's worked figures: f3 against the pass-band asymptote, the port
    # length with the usual end correction beside the module's Lp, the
    # port's pipe resonance, and Vd's power into Re (2.83 V on 6 ohm).
    status, page = submit()
    assert status == 200
    shown = design_a_figures(page)
    assert (shown["f3"], shown["port_length"], shown["Lp"], shown["pipe_resonance"]) == (
        "38.3", "373.6", "384.0", "404")
    assert '<span class="power" id="a_Vd-power">1.33 W into Re</span>' in page
    # At Le = 2 mH f3 stays near the box's (the median pass band read 34.0 Hz);
    # both are the lumped circuit's, with the coil's inductance in its current.
    assert design_a_figures(submit(a_Le="2")[1])["f3"] == "38.7"


@pytest.mark.parametrize("field, value, message", [
    ("a_D", "abc", "“abc” is not a number."),
    ("a_D", "12,5", "“12,5” is not a number."),
    ("b_BL", "", "Enter a value."),
    ("b_BL", "   ", "Enter a value."),
    ("a_Qms", "0", "Qms must be between 0.1 and 100."),
    ("b_Re", "-6", "Re must be between 0.1 and 100 Ω."),
    ("a_Le", "-0", "Le must be between 0.001 and 1000 mH."),
    ("a_Vab", "nan", "Enter a finite number."),
    ("b_Vrail", "inf", "Enter a finite number."),
    ("a_Pe", "0", "Pe must be between 0.01 and 10000 W."),
    ("a_Vd", "1e300", "Vd must be between 0.001 and 1000 V RMS."),
    ("a_D", "1_0", "“1_0” is not a number."),
    ("a_D", "١٧٠", "“١٧٠” is not a number."),
    ("a_points", "2.5", "Enter a whole number from 2 to 5000."),
    ("a_points", "1", "Enter a whole number from 2 to 5000."),
    ("b_points", "100000", "Enter a whole number from 2 to 5000."),
    ("a_f_to", "10", "Must be above “f from”."),
    ("b_fb", "x", "“x” is not a number."),  # the example designs are bass reflex
    ("a_box", "horn", "Choose one of the box types."),
    ("b_name", "Woofer 170, BL 8", "Give the two designs different names."),
    ("title_level", "t" * 201, "At most 200 characters."),
    # The box map's grid (design A is a bass reflex: both axes are read).
    ("map_fb_from", "0", "fb from must be between 1 and 1000 Hz."),
    ("map_vab_from", "-5", "Vab from must be between 0.01 and 10000 litres."),
    ("map_vab_to", "5", "Must be above “Vab from”."),
    ("map_fb_to", "10", "Must be above “fb from”."),
    ("map_fb_steps", "40.5", "Enter a whole number from 2 to 200."),
    ("map_vab_steps", "201", "Enter a whole number from 2 to 200."),
    ("map_fb_steps", "", "Enter a value."),
    # The map's colour and the best-box search.
    ("map_colour", "qts", "Choose one of the options."),
    ("map_goal", "cheapest", "Choose one of the options."),
    ("map_vab_max", "0", "Vab at most must be between 0.01 and 100000 litres."),
    ("map_peak_max", "x", "“x” is not a number."),
    ("map_speed_max", "-17", "Port speed at most must be between 0.1 and 343 m/s."),
    ("map_spl_f", "", "Enter a value."),
])
def test_bad_input_gets_its_message_and_400(submit, field, value, message):
    status, page = submit(**{field: value})
    assert status == 400
    assert message_for(page, field) == message
    assert f'id="{field}" ' in page and 'aria-invalid="true"' in page
    assert chart_count(page) == 0
    assert "Traceback" not in page


@pytest.mark.parametrize("changes, field, message", [
    # Too many boxes for a page to wait for.
    ({"map_vab_steps": "200", "map_fb_steps": "51"}, "map_fb_steps",
     "The map would have 10,200 boxes; at most 10,000."),
    # Few enough boxes, but each over a long frequency axis.
    ({"a_points": "5000"}, "map_fb_steps",
     "1,600 boxes at design A's 5,000 frequencies are too many; at most 4,000,000 levels in all."),
    # A radiator tunes above its free-air resonance (design A's fp is 20 Hz).
    ({"a_box": "passive_radiator", "map_fb_from": "20"}, "map_fb_from",
     "Must be above design A's fp (20 Hz): the box air stiffens the radiator, "
     "so it tunes above its free-air resonance."),
])
def test_box_map_grids_that_make_no_sense_are_refused(submit, changes, field, message):
    status, page = submit(**changes)
    assert status == 400
    assert message_for(page, field) == message
    assert chart_count(page) == 0 and 'id="chart-map"' not in page


def test_a_radiator_tuned_at_or_below_its_free_air_resonance_is_refused_at_fb(submit):
    status, page = submit(a_box="passive_radiator", a_fb="20", a_fp="20")
    assert status == 400
    assert message_for(page, "a_fb") == ("Must be above fp (20 Hz): the box air stiffens the "
                                         "radiator, so it tunes above its free-air resonance.")
    assert chart_count(page) == 0


@pytest.mark.parametrize("boxes, notes", [
    # Every chart whose curves are not the module's own says so; the
    # impedance only where a radiator is drawn.
    (("passive_radiator", "closed"), {"level", "impedance", "phase", "cone", "spl", "delay"}),
    (("bass_reflex", "bass_reflex"), {"level", "cone", "vent", "spl", "delay", "port"}),
])
def test_charts_say_where_they_depart_from_the_module(submit, boxes, notes):
    status, page = submit(a_box=boxes[0], b_box=boxes[1])
    assert status == 200
    found = dict(re.findall(r'<p class="note chart-note" id="note-(\w+)">(.*?)</p>', page, re.S))
    assert set(found) == notes
    assert "(Z − jωLe)/Z" in html.unescape(found["level"])
    if "impedance" in found:
        assert "(1 + γ)/(1 + α + γ)" in html.unescape(found["impedance"])
    # The delay's break at a radiator's notch is said where there is one.
    assert ("broken" in found["delay"]) == ("impedance" in found)
    if "impedance" not in found:  # no radiator drawn: the notes do not name one
        assert "radiator" not in found["vent"] and "radiator" not in found["delay"]


def test_the_circuits_figures_and_a_radiators_tuning_beside_fb(submit):
    status, page = submit(a_box="passive_radiator", b_box="closed")
    assert status == 200
    beside = re.search(r'<span class="power" id="a_fb-radiator">(.*?)</span>', page).group(1)
    # Design A's 100 g radiator resonating at 20 Hz in free air, 70 mm across, in 30 litres.
    assert beside.startswith("Mpr, fp, Dp and Vab tune to ") and "off the entered fb" in beside
    assert re.search(r'id="b_fb-radiator">(.*?)</span>', page).group(1) == ""
    shown = dict(re.findall(r'<tr data-key="(\w+)">', page) and
                 [(k, re.findall(r'<td class="value">([^<]*)', row)[1].strip())
                  for k, row in re.findall(r'<tr data-key="(\w+)">(.*?)</tr>', page, re.S)])
    # Design B in a closed box: Qtc, and the drive that takes its cone to Xmax.
    assert shown["Qtc"] == "1.472"
    assert float(shown["xmax_volts"]) > 0 and float(shown["sensitivity"]) > float(shown["SEN"])


def test_every_bad_field_is_reported_at_once(submit):
    status, page = submit(a_D="abc", b_Qms="0", b_Le="")
    assert status == 400
    assert [message_for(page, f) for f in ("a_D", "b_Qms", "b_Le")] == [
        "“abc” is not a number.", "Qms must be between 0.1 and 100.", "Enter a value."]
    # The rest of the form keeps what was typed.
    assert 'name="a_Mmd" id="a_Mmd" value="30"' in page


def test_parameters_the_box_does_not_read_are_not_checked(submit):
    # A closed box reads neither the tuning nor the radiator.
    status, page = submit(a_box="closed", a_fb="abc", a_Mpr="0")
    assert status == 200
    assert message_for(page, "a_fb") is None and message_for(page, "a_Mpr") is None
    # Nor does its map read a tuning axis: only the volume's 200 steps count.
    status, page = submit(a_box="closed", map_fb_from="0", map_fb_steps="x", map_vab_steps="200")
    assert status == 200
    assert "Simulated 200 designs over 300 frequencies" in page
    # And a bass reflex does not read the radiator's mass.
    status, _ = submit(b_Mpr="-1")
    assert status == 200


def test_a_value_whose_square_underflows_is_outside_its_range(submit):
    # Positive, but its square underflows to zero: the closed box would
    # divide by the zero diaphragm area.  The range refuses it first.
    status, page = submit(a_box="closed", a_D="1e-170")
    assert status == 400
    assert message_for(page, "a_D") == "D must be between 5 and 2000 mm."
    assert chart_count(page) == 0


@pytest.mark.parametrize("boxes, charts, figure, designs", [
    # Level, impedance and its phase, cone, maximum SPL and group delay always; the vent's
    # excursion with two vented boxes; the port's air speed with two ports.
    (("closed", "closed"), ["vent", "port"], "fc", "40"),
    (("passive_radiator", "passive_radiator"), ["port"], "Cpr", "1,600"),
    (("bass_reflex", "bass_reflex"), [], "Lp", "1,600"),
    (("closed", "passive_radiator"), ["vent", "port"], "Cpr", "40"),
    (("bass_reflex", "passive_radiator"), ["port"], "Lp", "1,600"),
])
def test_box_types_choose_charts_and_figures(submit, boxes, charts, figure, designs):
    status, page = submit(a_box=boxes[0], b_box=boxes[1])
    assert status == 200
    shown = set(re.findall(r'<div class="chart" id="chart-(\w+)"', page))
    assert shown == {"level", "impedance", "phase", "cone", "spl", "delay", "vent", "port"} - set(charts)
    assert ('id="vent-note"' in page) == ("vent" in charts)
    assert ('id="port-note"' in page) == ("port" in charts)
    assert f'data-key="{figure}"' in page
    # The map follows design A's box: one axis for a closed box, two otherwise.
    assert f"Simulated {designs} designs" in page


def test_fields_missing_from_the_query_keep_the_example_values(base_url):
    status, _, page = fetch(base_url, "/?a_box=closed&b_box=closed&b_BL=7")
    assert status == 200
    assert chart_count(page) == 6
    assert 'name="b_BL" id="b_BL" value="7"' in page
    assert 'name="a_BL" id="a_BL" value="8"' in page


# The 6.5-inch woofer of a datasheet, Vas at 1.18 kg/m³, with Mms and Cms
# (0.95 mm/N) that agree with fs, Vas and Sd.
DATASHEET_WOOFER = {"a_entry": "datasheet", "a_fs": "38", "a_Vas": "23.3", "a_Qts": "0.36",
                    "a_Sd": "133", "a_Mms": "18.5", "a_Cms": "950", "a_rho": "1.18", "a_D": "",
                    "a_Re": "5.6", "a_Le": "0.45", "a_Xmax": "5.5", "a_Pe": "60"}


def test_a_datasheet_entry_travels_in_the_address_and_shows_both_sets(example, base_url):
    from app.calculations.loudspeaker import LSsimQes

    query = urlencode(example.form.default_form() | DATASHEET_WOOFER)
    status, _, page = fetch(base_url, "/?" + query)
    assert status == 200
    # The fields hold what was typed, so the address reproduces the page.
    for name, text in DATASHEET_WOOFER.items():
        if name != "a_entry":
            assert f'name="{name}" id="{name}" value="{text}"' in page
    assert re.search(r'<option value="datasheet" selected>', page)
    assert re.search(r'href="/export/a\.frd\?[^"]*a_entry=datasheet', page)
    # Both sets in the table: the datasheet's as typed, the module's as
    # converted and marked so, BL as the module derived it from Qes.
    shown = design_a_figures(page)
    v = example.form.validate(example.form.default_form() | DATASHEET_WOOFER).designs[0].values
    res = LSsimQes(**{k: v[k] for k in ("Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab",
                                         "Qes", "Re", "Le", "r", "fb", "Dp", "Qp", "fp", "Mpr")},
                   f=100.0).closed_back()
    assert (shown["fs"], shown["Qts"], shown["Vas_rho"], shown["Sd"]) == (
        "38.00", "0.360", "23.30", "133.0")
    assert shown["Vas"] == f"{res[5]:.1f}" and shown["BL"] == f"{res[11]:.3f}"
    assert float(shown["D"]) == pytest.approx(2 * math.sqrt(133e2 / math.pi), abs=0.005)
    assert re.search(r'data-key="Mmd">.*?<span class="why">\(from the datasheet set\)', page, re.S)
    # The same datasheet at the model's air density disagrees with its Mms.
    status, _, page = fetch(base_url, "/?" + query.replace("a_rho=1.18", "a_rho=1.255"))
    assert status == 400 and "air of 1.18 kg/m³" in message_for(page, "a_Mms")


def test_a_value_no_driver_has_is_warned_about_at_its_field(submit):
    # The datasheet's 0.95 mm/N typed into the µm/N field of a 130 mm cone.
    status, page = submit(a_D="130.1", a_Mmd="16.66", a_Cms="0.95")
    assert status == 200 and chart_count(page) == 8
    warning = re.search(r'<span class="warning" id="a_Cms-warning">(.*?)</span>', page, re.S)
    assert warning and "0.95 mm/N is 950 µm/N" in html.unescape(warning.group(1))
    assert 'class="warning" id="b_' not in page


def test_a_frequency_axis_above_the_bass_gives_a_map_of_unknown_f3(submit):
    # f3 lies under the axis's bottom in every box: grey cells, and the charts.
    status, page = submit(a_f_from="250")
    assert status == 200
    assert chart_count(page) == 8
    assert 'id="chart-map"' in page and "below 250 Hz" in page
    # So no box has an f3 for the search to rank.
    assert re.fullmatch(r"[\d,]+ boxes of the map meet the constraints, but none has an f3 on "
                        r"the frequency axis to rank them by\.", search_message(page))


def test_na_with_reason_for_vmax_below_qts_half(submit):
    status, page = submit()
    assert status == 200
    row = re.search(r'<tr data-key="Vmax">(.*?)</tr>', page, re.S).group(1)
    cells = re.findall(r'<td class="value">(.*?)</td>', row, re.S)
    assert cells[0].startswith("n/a") and "Qts below 0.5" in cells[0]
    assert float(cells[1]) > 0


HOSTILE_TEXT = '<img src=x onerror=alert(1)>"\'</script><script>alert(2)</script>&amp;'


@pytest.mark.parametrize("field", ["a_name", "x_label", "title_level", "ylabel_vent"])
def test_user_text_is_escaped_in_the_page(submit, field):
    status, page = submit(**{field: HOSTILE_TEXT})
    assert status == 200
    # Outside Bokeh's own scripts the text appears only HTML-escaped.
    outside_scripts = re.sub(r"<script\b[^>]*>.*?</script>", "", page, flags=re.S)
    assert "<img src=x" not in outside_scripts
    assert "alert(2)</script>" not in outside_scripts
    value = re.search(rf'<input [^>]*name="{field}" [^>]*value="([^"]*)"', page).group(1)
    assert html.unescape(value) == HOSTILE_TEXT
    if field == "a_name":  # the figures table names the designs
        headers = re.findall(r'<th scope="col">([^<]*)</th>', page)
        assert html.unescape(headers[-2]) == HOSTILE_TEXT


@pytest.mark.parametrize("path, status", [
    ("/bokeh/static/js/bokeh.min.js", 200),
    ("/bokeh/static/../../__init__.py", 404),
    ("/bokeh/static/js/%2e%2e/%2e%2e/%2e%2e/__init__.py", 404),
    ("/bokeh/static/", 404),
    ("/nothing-here", 404),
])
def test_routes(base_url, path, status):
    got, ctype, body = fetch(base_url, path)
    assert got == status
    if status == 200:
        assert ctype == "text/javascript; charset=utf-8"
        assert body.startswith("'use strict';") or "Bokeh" in body[:2000]


def test_write_page_inlines_bokehjs(example, tmp_path):
    out = tmp_path / "page.html"
    assert example.launcher.main(["--write-page", str(out)]) == 0
    page = out.read_text(encoding="utf-8")
    # Nothing is loaded from elsewhere: BokehJS and the page's style are inline.
    assert not re.search(r"<(script|link|img)\b[^>]*\b(src|href)=\"(?!data:)", page)
    assert "/* BEGIN bokeh.min.js */" in page
    assert chart_count(page) == 8 and 'id="chart-map"' in page


@pytest.mark.parametrize("path, status, text", [
    ("/export/a.frd?a_Re=zero&b_Vd=", 400, ["a_Re: “zero” is not a number.", "b_Vd: Enter a value."]),
    ("/export/b.zma?map_vab_steps=1", 400, ["map_vab_steps: Enter a whole number from 2 to 200."]),
    ("/export/a.zma?a_name=Sub%0A12%20in&a_box=closed", 200,
     ["* Sub 12 in: design A, closed box", "* Frequency [Hz]  |Z| [ohm]  Phase [deg]"]),
    ("/export/c.frd", 404, ["Not found"]),
    ("/export/a.txt", 404, ["Not found"]),
])
def test_export_routes_answer_with_the_file_or_the_message(base_url, path, status, text):
    got, ctype, body = fetch(base_url, path)
    assert got == status and ctype.startswith("text/plain")
    lines = body.splitlines()
    for line in text:
        assert line in lines
    if status == 200:  # the header, then one row of three numbers per frequency
        rows = [line.split() for line in lines if not line.startswith("*")]
        assert len(rows) == 300 and all(len(row) == 3 for row in rows)


def best_rows(page: str) -> list[list[str]]:
    table = re.search(r'<table class="figures best-boxes" id="best-boxes">.*?<tbody>(.*?)</tbody>',
                      page, re.S)
    return [[html.unescape(c) for c in re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)]
            for row in re.findall(r"<tr>(.*?)</tr>", table.group(1), re.S)] if table else []


def search_message(page: str) -> str:
    return html.unescape(re.search(r'id="search-message">(.*?)</p>', page, re.S).group(1))


def test_best_boxes_table_and_its_links(submit, example):
    status, page = submit()
    assert status == 200
    rows = best_rows(page)
    assert len(rows) == 5 and rows[0][-2] == "refined"
    # The first two cells are Vab (litres) and fb (Hz) of the box its link loads.
    vab, fb = float(rows[0][0]), float(rows[0][1])
    assert vab <= 50.0
    link = html.unescape(re.search(r'<a href="(\?[^"]*)" class="load-box">', page).group(1))
    query = dict(pair.split("=", 1) for pair in link[1:].split("&"))
    # The link carries three significant digits, the table two decimals.
    assert float(query["a_Vab"]) == pytest.approx(vab, rel=5e-3)
    assert float(query["a_fb"]) == pytest.approx(fb, rel=5e-3)
    # Every other field is the page's own.
    assert len(query) == len(example.form.default_form())
    assert search_message(page) == ("Of the 11 boxes of the map that meet the constraints, the best "
                                     "for the lowest f3 is limited by Vab ≤ 50 litres.")
    # A closed box has no tuning: its link leaves a_fb alone.
    status, page = submit(a_box="closed")
    rows = best_rows(page)
    assert status == 200 and rows[0][1] == "—"
    assert "a_fb=" + example.form.default_form()["a_fb"] in html.unescape(page)


@pytest.mark.parametrize("changes, message", [
    ({"map_f3_max": "15"},
     "No box of the map meets the constraints: none of the 1,600 meets f3 ≤ 15 Hz."),
    ({"map_peak_max": "1"},
     "No box of the map meets the constraints together, though each alone is met by some. "
     "Without peak ≤ 1 dB, 217 of the 1,600 boxes would."),
    ({"map_goal": "smallest", "map_vab_max": "", "map_peak_max": "", "map_speed_max": ""},
     "Of the 949 boxes of the map that meet the constraints, the best for the smallest volume "
     "is limited by a 70 mm port that fits the box."),
])
def test_search_says_when_no_box_fits_and_what_binds(submit, changes, message):
    status, page = submit(**changes)
    assert status == 200
    assert search_message(page) == message
    assert (best_rows(page) == []) == message.startswith("No box")
