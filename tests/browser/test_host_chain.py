"""The filters before the amplifier and the radiation space on the served
page: the query fields of a shared link, the chart of the filters' gain,
the titles and notes that name each design's space, the table's rows, the
FRD export's header and the messages of bad fields."""

from __future__ import annotations

import html
import http.client
import json
import re
from urllib.parse import urlencode, urlsplit

import pytest

# A shared link: design A high-passed in full space, design B with a
# Linkwitz transform on a baffle in a room.
LINK = dict(a_hp="bw4", a_hp_f="22", a_space="full",
            b_box="closed", b_lt="on", b_lt_f0="60", b_lt_q0="1.1", b_lt_fp="30", b_lt_qp="0.71",
            b_space="baffle", b_baffle_w="300", b_baffle_h="500", b_room_f="40")


def fetch(base_url: str, path: str) -> tuple[int, dict[str, str], str]:
    url = urlsplit(base_url)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8")
    finally:
        conn.close()


def chart_titles(page: str) -> list[str]:
    """The titles of the page's Bokeh charts.  Their documents are JSON
    inside a script's string literal: each title is escaped twice."""
    found = re.findall(r'"name":"Title","id":"\w+","attributes":\{"text":"((?:[^"\\]|\\.)*)"', page)
    once = [json.loads(f'"{title}"') for title in found]
    return [json.loads(f'"{title}"') for title in once]


def test_a_shared_link_draws_the_filters_and_names_each_space(base_url):
    status, _, page = fetch(base_url, "/?" + urlencode(LINK))
    assert status == 200
    charts = re.findall(r'<div class="chart" id="chart-(\w+)"', page)
    # Design B's closed box leaves out the port's two charts.
    assert charts == ["level", "impedance", "phase", "cone", "spl", "delay", "chain"]
    for name, value in LINK.items():  # the form shows the link's settings back
        assert (f'<option value="{value}" selected>' in page
                or f'name="{name}" id="{name}" value="{value}"' in page), name
    # Fields the chosen settings do not read are dimmed.
    dimmed = set(re.findall(r'<td data-design="\w"[^>]* class="unused">\s*<input [^>]*name="(\w+)"',
                            page))
    assert {"a_lt_f0", "a_baffle_w", "b_hp_f"} <= dimmed and not {"a_hp_f", "b_lt_f0"} & dimmed
    spaces = "A: full space; B: baffle 300 × 500 mm, room gain below 40 Hz"
    titles = chart_titles(page)
    for title in (f"Sound pressure level\n{spaces}", f"Maximum SPL\n{spaces}",
                  f"Group delay\n{spaces}", "Gain of the signal chain before the amplifier"):
        assert title in titles
    notes = html.unescape(re.search(r'<ul class="note" id="chain-notes">(.*?)</ul>', page,
                                    re.S).group(1))
    assert "Butterworth high-pass, order 4" in notes and "Linkwitz transform 60 Hz" in notes
    # Murphy's frequency for the mean of 300 and 500 mm: 4560 / 15.75 in.
    assert "Murphy's baffle step" in notes and "290 Hz" in notes
    assert "pressure-vessel room gain below 40 Hz" in notes
    assert "The box map is of design A's driver in its boxes alone" in notes
    rows = dict(re.findall(r'<tr data-key="(\w+)">(.*?)</tr>', page, re.S))
    assert {"chain_boost", "chain_boost_at", "drive_all", "drive_all_at"} <= rows.keys()
    cells = re.findall(r'<td class="value">([^<]*)', rows["chain_boost"])
    # A Butterworth high-pass never boosts; B's transform lifts the bass.
    assert cells[0] == "0.00" and float(cells[1]) > 6.0


DIMMED_JS = """() => Array.from(document.querySelectorAll("#chain-space td.unused input"),
                                input => input.name).sort()"""


@pytest.mark.parametrize("choices", [
    {"a_hp": "q2", "b_space": "baffle"},
    {"a_hp": "bw2", "a_lt": "on", "b_hp": "q2"},
    {"a_space": "baffle", "b_lt": "on", "b_space": "full"},
])
def test_choosing_a_filter_or_space_dims_the_numbers_as_the_loaded_page_does(
        open_page, base_url, default_page, choices):
    # Chosen in the page (before Compare loads it), the fields dimmed are
    # those the page loaded with the same choices dims.
    live = open_page(base_url)
    for name, value in choices.items():
        live.page.select_option(f"#{name}", value)
    dimmed = live.page.evaluate(DIMMED_JS)
    assert dimmed == open_page(f"{base_url}?{urlencode(choices)}").page.evaluate(DIMMED_JS)
    assert dimmed != default_page.page.evaluate(DIMMED_JS)
    assert live.errors == []
    live.page.close()


def test_the_frd_export_carries_the_space_in_its_header(base_url):
    status, headers, text = fetch(base_url, "/export/b.frd?" + urlencode(LINK))
    assert status == 200 and headers["Content-Disposition"].endswith('.frd"')
    header = [line for line in text.splitlines() if line.startswith("*")]
    assert "baffle 300 × 500 mm, room gain below 40 Hz" in header[1]
    assert any("Linkwitz transform 60 Hz, Q 1.1 → 30 Hz, Q 0.71" in line for line in header)


@pytest.mark.parametrize("field, value, message", [
    ("a_hp_f", "0", "High-pass f must be between 0.1 and 100000 Hz."),
    ("b_room_f", "forty", "“forty” is not a number."),
    ("b_space", "quarter", "Choose one of the options."),
])
def test_a_bad_chain_field_gets_its_message(base_url, field, value, message):
    status, headers, page = fetch(base_url, "/?" + urlencode(LINK | {field: value}))
    assert status == 400 and "no-store" in headers["Cache-Control"]
    found = re.search(rf'<span class="error" id="{field}-error">(.*?)</span>', page, re.S)
    assert found and html.unescape(found.group(1)) == message
