"""The example page in headless Chromium: charts, tooltips, legends, axes,
hostile text, bad input and offline use."""

from __future__ import annotations

import io
from decimal import ROUND_HALF_UP, Decimal
from urllib.parse import urlencode

import bokeh
import numpy as np
import pytest
from PIL import Image

from test_host_live import DRAWN

CHARTS = ("chart-level", "chart-impedance", "chart-phase", "chart-cone", "chart-vent",
          "chart-spl", "chart-delay", "chart-port")
DARK2 = ("#1b9e77", "#d95f02", "#7570b3", "#e7298a")  # Bokeh's Dark2_5, first four

# Runs `body` with `view` bound to the Bokeh view of the figure named `name`.
VIEW_JS = """([name, arg]) => {{
    const view = [...Bokeh.index].find(v => v.model.name === name);
    if (view === undefined) throw new Error("no figure named " + name);
    {body}
}}"""


def in_view(page, name, body, arg=None):
    return page.evaluate(VIEW_JS.format(body=body), [name, arg])


def design_curves(example, key):
    """Frequency grid and the page's curves of one of the example designs,
    computed in this process by the page's own code."""
    from webapp import simulation

    design = example.form.validate(example.form.default_form()).designs["ab".index(key)]
    assert design.box == "bass_reflex"  # the charts below are the vented ones
    result = simulation.simulate(design)
    extra = simulation.derived_curves(result)
    return design.freqs, {"chart-level": result.level, "chart-impedance": np.abs(result.impedance),
                          "chart-phase": extra["phase"], "chart-cone": result.cone,
                          "chart-vent": extra["vent"], "chart-spl": extra["spl"],
                          "chart-delay": extra["delay"], "chart-port": extra["port"]}


def numeral(value: float) -> str:
    """A number as the tooltip's "0,0.[00]" format prints it."""
    text = f"{Decimal(value).quantize(Decimal('0.01'), rounding=ROUND_HALF_UP):,}"
    whole, _, decimals = text.partition(".")
    decimals = decimals.rstrip("0")
    return f"{whole}.{decimals}" if decimals else whole


def hover(page, name, index):
    """Put the pointer on curve 1's point `index` and return the tooltip rows."""
    page.locator(f"#{name}").scroll_into_view_if_needed()
    pos, under_legend = in_view(page, name, """
        const data = view.model.renderers[0].data_source.data;
        const sx = view.frame.x_scale.compute(data.x[arg]);
        const sy = view.frame.y_scale.compute(data.y1[arg]);
        const legend = [...view.renderer_views.values()].find(r => r.model.type === "Legend");
        const box = view.el.getBoundingClientRect();
        return [[box.left + sx, box.top + sy], legend.bbox.contains(sx, sy)];""", index)
    # The legend takes the pointer: a point under it shows no tooltip.
    assert not under_legend, f"point {index} of {name} lies under the legend"
    page.mouse.move(0, 0)
    page.mouse.move(*pos)
    labels = page.locator(".bk-tooltip-row-label:visible")
    labels.first.wait_for(timeout=5000)
    values = page.locator(".bk-tooltip-row-value:visible [data-value]")
    return list(zip(labels.all_text_contents(), values.all_text_contents()))


def highest_point(page, name):
    """Index of curve 1's highest point away from the ends of the x-axis:
    far from the legend at the bottom right."""
    return in_view(page, name, """
        const y = Array.from(view.model.renderers[0].data_source.data.y1);
        const inner = y.slice(Math.floor(y.length / 10), Math.floor(y.length * 0.9));
        return Math.floor(y.length / 10) + inner.indexOf(Math.max(...inner));""")


def legend_texts(page, name):
    return page.locator(f"#{name} .bk-Legend .bk-item .bk-label").all_text_contents()


def color_pixels(png: bytes, hex_color: str, alpha: float = 0.8) -> int:
    """Pixels of a screenshot close to a line colour drawn on white."""
    rgb = np.array([int(hex_color[i:i + 2], 16) for i in (1, 3, 5)], dtype=float)
    target = alpha * rgb + (1 - alpha) * 255
    img = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"), dtype=float)
    return int((np.abs(img - target).max(axis=2) < 30).sum())


# ---------------------------------------------------------------------------
# The page of the example designs


def test_page_loads_only_from_the_local_server(default_page, base_url):
    assert default_page.errors == []
    assert default_page.requests, "no request recorded"
    assert all(url.startswith(base_url) for url in default_page.requests), default_page.requests
    # BokehJS came from the installed package, in the version of the Python side.
    assert default_page.page.evaluate("Bokeh.version") == bokeh.__version__


@pytest.mark.parametrize("name", CHARTS)
def test_each_chart_draws_both_curves_with_a_legend(default_page, example, name):
    page = default_page.page
    page.mouse.move(0, 0)
    chart = page.locator(f"#{name}")
    assert chart.locator("canvas").count() > 0
    names = [example.form.DEFAULT_DESIGNS[k]["name"] for k in ("a", "b")]
    expected = names + {"chart-cone": ["Xmax 1", "Xmax 2"],
                        "chart-port": ["Port noise limit, 17 m/s"]}.get(name, [])
    assert legend_texts(page, name) == expected
    png = chart.screenshot()
    for color in DARK2[:2]:
        assert color_pixels(png, color) > 100, f"no line drawn in {color}"


@pytest.mark.parametrize("name, target_hz", [
    ("chart-level", 45.0),
    ("chart-level", 1234.0),  # thousands separator in the frequency
    ("chart-impedance", 60.0),
    ("chart-phase", 80.0),
    ("chart-cone", 20.0),
    ("chart-vent", 45.0),
    ("chart-spl", 30.0),
    ("chart-delay", 40.0),
    ("chart-port", 60.0),
])
def test_tooltip_shows_both_curves_at_one_frequency(default_page, example, name, target_hz):
    f1, curves1 = design_curves(example, "a")
    f2, curves2 = design_curves(example, "b")
    i = int(np.argmin(np.abs(f1 - target_hz)))
    y1 = curves1[name][i]
    # Curve 2 lies on its own grid: its value at f1[i] is interpolated.
    assert not np.isin(f1[i], f2)
    y2 = np.interp(f1[i], f2, curves2[name])
    unit = {"chart-level": "dB", "chart-impedance": "Ω", "chart-phase": "°", "chart-cone": "mm",
            "chart-vent": "mm",
            "chart-spl": "dB", "chart-delay": "ms", "chart-port": "m/s"}[name]
    names = [example.form.DEFAULT_DESIGNS[k]["name"] for k in ("a", "b")]
    rows = hover(default_page.page, name, i)
    assert rows == [
        ("Frequency: ", f"{numeral(f1[i])} Hz"),
        (f"{names[0]}: ", f"{numeral(y1)} {unit}"),
        (f"{names[1]}: ", f"{numeral(y2)} {unit}"),
    ]


@pytest.mark.parametrize("entry", [0, 1])
def test_legend_click_mutes_and_unmutes_one_line(default_page, entry):
    page = default_page.page
    name = "chart-level"
    muted = "return view.model.renderers.map(r => r.muted);"
    item = page.locator(f"#{name} .bk-Legend .bk-item").nth(entry)
    assert in_view(page, name, muted) == [False, False]
    item.click()
    expected = [i == entry for i in range(2)]
    assert in_view(page, name, muted) == expected
    # The muted line is drawn at alpha 0.1: its colour fades from the canvas.
    page.mouse.move(0, 0)
    png = page.locator(f"#{name}").screenshot()
    assert color_pixels(png, DARK2[entry]) < 20
    assert color_pixels(png, DARK2[1 - entry]) > 100
    item.click()
    assert in_view(page, name, muted) == [False, False]
    page.mouse.move(0, 0)
    assert color_pixels(page.locator(f"#{name}").screenshot(), DARK2[entry]) > 100


def test_excursion_chart_has_dashed_xmax_lines(default_page, example):
    lines = in_view(default_page.page, "chart-cone", """
        return view.model.renderers.map(r => ({
            dash: r.glyph.line_dash.value ?? r.glyph.line_dash,
            color: r.glyph.line_color.value ?? r.glyph.line_color,
            x: Array.from(r.data_source.data[r.glyph.x.field]),
            y: Array.from(r.data_source.data[r.glyph.y.field]),
        }));""")
    assert len(lines) == 4
    assert [line["dash"] for line in lines[:2]] == [[], []]
    xmax = [float(example.form.DEFAULT_DESIGNS[k]["Xmax"]) for k in ("a", "b")]
    for line, level, color in zip(lines[2:], xmax, DARK2[2:]):
        assert line["dash"] == [6]  # Bokeh's "dashed"
        assert line["color"] == color
        assert line["y"] == [level, level]
        assert line["x"] == [10.0, 20000.0]  # across the whole frequency range
    png = default_page.page.locator("#chart-cone").screenshot()
    for color in DARK2[2:]:
        assert color_pixels(png, color) > 50


@pytest.mark.parametrize("name", CHARTS)
def test_log_axis_ticks_are_whole_numbers_with_separators(default_page, name):
    kind, labels = in_view(default_page.page, name, """
        const axis = view.renderer_views.get(view.model.below[0]);
        const ticks = axis.tick_coords.major[0];
        return [axis.model.type, axis.compute_labels(ticks).items.map(label => label.text)];""")
    assert kind == "LogAxis"
    assert labels == ["10", "100", "1,000", "10,000"]


# The page skips a write of the text a style element already holds (BokehJS
# rewrites each renderer's place at every paint); any other text must still
# take effect, and the element must read as it did.
STYLE_WRITES_JS = """() => {
    const style = document.createElement("style");
    document.head.append(style);
    const watch = new MutationObserver(() => {});
    watch.observe(style, {childList: true, characterData: true, subtree: true});
    const probe = () => getComputedStyle(document.body).getPropertyValue("--probe").trim();
    const step = text => { style.textContent = text;
        return [watch.takeRecords().length, style.textContent, probe()]; };
    const steps = [step("body { --probe: 1px; }"), step("body { --probe: 1px; }"),
                   step("body { --probe: 2px; }"), step(null)];
    style.remove();
    return steps;
}"""

# Each axis of a chart: where its element is drawn and where BokehJS placed it.
AXIS_PLACES_JS = """() => {
    const view = [...Bokeh.index].find(v => v.model.name === "chart-level");
    const origin = view.el.getBoundingClientRect();
    return [...view.renderer_views.values()].filter(r => r.model.type.endsWith("Axis")).map(r => {
        const box = r.el.getBoundingClientRect();
        return [[box.left - origin.left, box.top - origin.top, box.width, box.height],
                [r.bbox.left, r.bbox.top, r.bbox.width, r.bbox.height]];
    });
}"""


def test_style_texts_change_only_when_new_and_charts_follow_a_resize(open_page, base_url,
                                                                      page_documents):
    watched = open_page(base_url, charts=page_documents, viewport={"width": 1400, "height": 1000})
    page = watched.page
    assert page.evaluate(STYLE_WRITES_JS) == [
        [1, "body { --probe: 1px; }", "1px"],
        [0, "body { --probe: 1px; }", "1px"],  # the same text: nothing written
        [1, "body { --probe: 2px; }", "2px"],
        [1, "", ""],
    ]
    before = page.evaluate(AXIS_PLACES_JS)
    width = """() => [...Bokeh.index].find(v => v.model.name === "chart-level").model.inner_width"""
    old_width = page.evaluate(width)
    page.set_viewport_size({"width": 1000, "height": 1000})
    page.wait_for_function(f"width => ({width})() !== width", arg=old_width)
    watched.wait_for_charts(page_documents)
    after = page.evaluate(AXIS_PLACES_JS)
    assert len(after) == 2 and after != before  # the x-axis took the new width
    for drawn, placed in after:
        assert drawn == pytest.approx(placed, abs=0.5)
    assert watched.errors == []


def test_figures_table_shows_units_and_na_with_reason(default_page):
    page = default_page.page
    row = page.locator("#figures tr[data-key='Vmax']")
    assert row.locator("td.unit").text_content() == "V"
    first, second = row.locator("td.value").all_text_contents()
    # Design A's Qts (0.48) is below 0.5: no excursion-limited voltage.
    assert first.startswith("n/a") and "Qts below 0.5" in first
    assert float(second) > 0
    units = dict(zip(page.locator("#figures tbody th").all_text_contents(),
                     page.locator("#figures tbody td.unit").all_text_contents()))
    assert units["fs"] == "Hz" and units["Vas (the model's air, 1.255 kg/m³)"] == "litres"
    assert units["SEN (module: 112.02 + 10·log10 eta)"] == "dB"


# ---------------------------------------------------------------------------
# Hostile text in every text input that reaches a chart


def flag(tag: str) -> str:
    # `top`: a payload may run in a frame of its own.  No square brackets:
    # they would end the unit part of an axis label.
    return f"top.__hostile=(top.__hostile||'')+'{tag};'"


HOSTILE = {
    "a_name": f'<img src=x onerror="{flag("a_name")}"> @y1 $x {{safe}}',
    "b_name": f"</script><script>{flag('b_name')}</script> $$\\alpha$$",
    "x_label": f"Freq <b>bold</b> [Hz <img src=x onerror={flag('x_label')}> @x $y {{safe}}]",
    "title_level": f"</script><script>{flag('title_level')}</script><img src=x onerror=alert(1)>",
    "ylabel_level": f"Level $$L_p$$ [dB <img src=x onerror={flag('ylabel_level')}> @y1{{safe}} $x]",
    "title_impedance": "$$\\frac{1}{2}$$ <svg onload=alert(2)> @x{safe}",
    "ylabel_impedance": f"|Z| [Ω </script><script>{flag('ylabel_impedance')}</script>]",
    "title_phase": f"<math><mi xlink:href=javascript:{flag('title_phase')}>φ</mi></math>",
    "ylabel_phase": f"∠Z [° <svg/onload={flag('ylabel_phase')}>]",
    "title_cone": "@y1 $x {safe} ${x}",
    "ylabel_cone": "Excursion [mm {safe} @x{safe} $$x$$ @{y1}]",
    "title_vent": f"<svg><script>{flag('title_vent')}</script></svg>",
    "ylabel_vent": f"Port [<iframe src=javascript:{flag('ylabel_vent')}></iframe>]",
    "title_spl": f"<b onmouseover={flag('title_spl')}>Max</b> @y1",
    "ylabel_spl": f"SPL [dB <script>{flag('ylabel_spl')}</script>]",
    "title_delay": "Delay {safe} $x",
    "ylabel_delay": f"τ [ms <img src=x onerror={flag('ylabel_delay')}>]",
    "title_port": f"</div><script>{flag('title_port')}</script>",
    "ylabel_port": "Speed [m/s @{y2}{safe}]",
}


def unit_of(label: str) -> str:
    return label[label.rindex("[") + 1:label.rindex("]")].strip()


@pytest.fixture(scope="module")
def hostile_page(open_page, base_url, example, page_documents):
    form = example.form.default_form()
    form.update(HOSTILE)
    # Wide charts: the long legend labels leave room for the pointer.
    watched = open_page(base_url + "?" + urlencode(form), charts=page_documents,
                        viewport={"width": 2400, "height": 1400})
    yield watched
    watched.page.close()


def test_hostile_text_reaches_the_page_as_text(hostile_page):
    page = hostile_page.page
    for field, text in HOSTILE.items():
        assert page.locator(f"#{field}").input_value() == text
    headers = page.locator("#figures thead th").all_text_contents()
    assert headers[2:] == [HOSTILE["a_name"], HOSTILE["b_name"]]
    for name in CHARTS:
        assert legend_texts(page, name)[:2] == [HOSTILE["a_name"], HOSTILE["b_name"]]


@pytest.mark.parametrize("name", CHARTS)
def test_hostile_text_shows_as_typed_in_the_tooltip(hostile_page, name):
    key = name.removeprefix("chart-")
    rows = hover(hostile_page.page, name, highest_point(hostile_page.page, name))
    labels = [label for label, _ in rows]
    units = [value.split(" ", 1)[1] for _, value in rows]
    assert labels == ["Freq <b>bold</b>: ", HOSTILE["a_name"] + ": ", HOSTILE["b_name"] + ": "]
    y_unit = unit_of(HOSTILE[f"ylabel_{key}"])
    assert units == [unit_of(HOSTILE["x_label"]), y_unit, y_unit]
    # Nothing in the tooltip was turned into an element.
    assert hostile_page.page.locator(".bk-tooltip-row-value:visible [data-value] *").count() == 0


def test_hostile_text_runs_nothing(hostile_page, base_url):
    page = hostile_page.page
    for name in CHARTS:
        hover(page, name, highest_point(page, name))
    # A control image with the same broken source: once its error handler
    # has run, any injected one would have run too.
    page.evaluate("""() => new Promise(done => {
        const img = document.createElement("img");
        img.onerror = done; img.src = "x"; document.body.append(img); })""")
    assert page.evaluate("window.__hostile") is None
    assert hostile_page.dialogs == []
    assert [u for u in hostile_page.requests if u.startswith(base_url + "x")] == [base_url + "x"]
    assert hostile_page.errors == []


# Bokeh (3.9) reads $$...$$ in a title or an axis label as TeX: the label
# becomes a TeX model, typeset where the MathJax bundle is loaded and, on this
# page without it, drawn as its first six characters and "...".  The chart
# passes the texts to Bokeh as plain strings, so the typed text is lost.
TEX_IN_LABEL = pytest.mark.xfail(
    strict=True, reason="Bokeh parses $$...$$ in titles and axis labels as TeX")


def label_cases():
    for name in CHARTS:
        key = name.removeprefix("chart-")
        for part, field in (("title", f"title_{key}"), ("x", "x_label"), ("y", f"ylabel_{key}")):
            marks = [TEX_IN_LABEL] if "$$" in HOSTILE[field] else []
            yield pytest.param(name, part, field, marks=marks, id=f"{key}-{part}")


@pytest.mark.parametrize("name, part, field", list(label_cases()))
def test_titles_and_axis_labels_are_drawn_as_typed(hostile_page, name, part, field):
    kind, text = in_view(hostile_page.page, name, """
        const model = {title: view.model.title, x: view.model.below[0], y: view.model.left[0]}[arg];
        const part = view.renderer_views.get(model);
        const shown = arg === "title" ? part._text_view : part._axis_label_view;
        return [shown.model.type, shown.model.text];""", part)
    assert (kind, text) == ("PlainText", HOSTILE[field])


# ---------------------------------------------------------------------------
# Bad input, and a page written to a file


def test_bad_input_shows_messages_and_the_page_still_works(open_page, base_url, page_documents):
    watched = open_page(base_url, charts=page_documents)
    page = watched.page
    page.fill("#a_D", "abc")
    page.fill("#a_Qms", "0")
    page.fill("#b_Re", "-6")
    with page.expect_navigation() as nav:
        page.click("button[type=submit]")
    assert nav.value.status == 400
    assert page.locator("#a_D-error").text_content() == "“abc” is not a number."
    assert page.locator("#a_Qms-error").text_content() == "Qms must be between 0.1 and 100."
    assert page.locator("#b_Re-error").text_content() == "Re must be between 0.1 and 100 Ω."
    assert page.locator("#a_D").get_attribute("aria-invalid") == "true"
    assert page.locator("#a_D").input_value() == "abc"
    assert page.locator("[role=alert]").is_visible()
    assert page.evaluate("Bokeh.documents.length") == 0
    # The form still works: the box choice dims what it does not read ...
    fp_cell = page.locator("#a_fp").locator("xpath=..")
    assert "unused" in fp_cell.get_attribute("class")
    page.select_option("#a_box", "passive_radiator")
    assert "unused" not in (fp_cell.get_attribute("class") or "")
    # ... and corrected values give the results again.
    page.select_option("#a_box", "bass_reflex")
    page.fill("#a_D", "170")
    page.fill("#a_Qms", "4")
    page.fill("#b_Re", "6")
    with page.expect_navigation() as nav:
        page.click("button[type=submit]")
    assert nav.value.status == 200
    watched.wait_for_charts(page_documents)
    assert page.locator(".error").count() == 0
    assert watched.errors == []


def test_a_driver_entered_from_its_datasheet(open_page, base_url, page_documents):
    # Design B switches to its datasheet in the browser: the example's
    # woofer as fs, Vas and Qts (the form's defaults), its D and Cms kept
    # and checked against them.
    watched = open_page(base_url, charts=page_documents)
    page = watched.page

    def off(name):
        return page.locator(f"#{name}").locator("xpath=..").get_attribute("data-off-entry") is not None

    assert [off(n) for n in ("b_fs", "b_Qts", "b_Mmd", "b_BL", "b_rho", "b_D")] == [
        True, True, False, False, False, False]
    # µH typed into mH: warned about, not refused.  Typed before the entry
    # changes, it is redrawn in place; a number typed after a new choice of
    # a select loads the page by itself, which would race the submit below.
    page.fill("#b_Le", "450")
    page.wait_for_function("""() => {
        const form = document.getElementById("designs-form");
        return form.getAttribute("data-drawn") === form.getAttribute("data-asked");
    }""")
    page.select_option("#b_entry", "datasheet")
    assert [off(n) for n in ("b_fs", "b_Qts", "b_Mmd", "b_BL", "b_rho", "b_D")] == [
        False, False, True, True, False, False]
    assert off("a_fs") and not off("a_Mmd")  # design A keeps its own entry
    with page.expect_navigation() as nav:
        page.click("button[type=submit]")
    assert nav.value.status == 200
    watched.wait_for_charts(page_documents)
    assert "b_entry=datasheet" in page.url and "b_fs=27.25" in page.url
    assert page.locator("#b_entry").input_value() == "datasheet"
    assert "450 µH is 0.45 mH" in page.locator("#b_Le-warning").text_content()
    row = page.locator("#figures tr[data-key='BL'] td.value")
    assert row.nth(0).text_content() == "8.000"
    # B's BL derived from its datasheet's Qts: the example's 6 T·m, to the
    # four digits the defaults give.
    assert float(row.nth(1).text_content().split()[0]) == pytest.approx(6.0, rel=1e-3)
    assert "from the datasheet set" in row.nth(1).text_content()
    assert watched.errors == []


def test_written_page_works_offline(open_page, example, tmp_path, page_documents):
    out = tmp_path / "page.html"
    assert example.launcher.main(["--write-page", str(out)]) == 0
    watched = open_page("about:blank", status=None)
    page = watched.page
    blocked = []

    def only_files(route):
        if route.request.url.startswith("file:"):
            route.continue_()
        else:
            blocked.append(route.request.url)
            route.abort()

    page.route("**/*", only_files)
    watched.goto(out.as_uri())
    watched.wait_for_charts(page_documents)
    assert blocked == []
    assert watched.errors == []
    assert legend_texts(page, "chart-level") == [example.form.DEFAULT_DESIGNS[k]["name"] for k in "ab"]


# ---------------------------------------------------------------------------
# The charts of limits, delay and port speed, and the box map


@pytest.mark.parametrize("name, title, y_label", [
    ("chart-phase", "Impedance phase", "Phase [°]"),
    ("chart-vent", "Port air or radiator excursion at maximum drive", "Excursion, peak [mm]"),
    ("chart-spl", "Maximum SPL (half space)", "Level [dB]"),
    ("chart-delay", "Group delay", "Group delay [ms]"),
    ("chart-port", "Port air velocity at maximum drive", "Air velocity, peak [m/s]"),
])
def test_new_charts_render_with_their_titles(default_page, name, title, y_label):
    page = default_page.page
    shown = in_view(page, name, """
        return [view.model.title.text, view.model.left[0].axis_label,
                view.model.renderers.length];""")
    assert shown == [title, y_label, 3 if name == "chart-port" else 2]
    assert page.locator(f"#{name} canvas").count() > 0


def test_port_velocity_chart_has_the_17_m_per_s_line(default_page):
    page = default_page.page
    line = in_view(page, "chart-port", """
        const r = view.model.renderers[2];
        return {dash: r.glyph.line_dash.value ?? r.glyph.line_dash,
                y: Array.from(r.data_source.data[r.glyph.y.field]),
                x: Array.from(r.data_source.data[r.glyph.x.field])};""")
    assert line == {"dash": [6], "y": [17.0, 17.0], "x": [10.0, 20000.0]}
    # Drawn where the y scale puts 17 m/s: its colour on the row of 17.
    png = page.locator("#chart-port").screenshot()
    row = in_view(page, "chart-port", """
        const box = view.el.getBoundingClientRect();
        const outer = view.el.closest(".chart").getBoundingClientRect();
        return Math.round(box.top - outer.top + view.frame.y_scale.compute(17));""")
    img = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"), dtype=float)
    target = 0.8 * np.array([0x75, 0x70, 0xb3]) + 0.2 * 255  # Dark2 entry 2 at alpha 0.8
    per_row = (np.abs(img - target).max(axis=2) < 30).sum(axis=1)
    # The dashed line across the frame is the longest run of its colour (the
    # legend's swatch is short).
    assert abs(int(np.argmax(per_row)) - row) <= 2 and per_row.max() > 50


MAP_JS = """
    const cells = view.model.renderers.find(r => r.name === "map-cells");
    const data = cells.data_source.data;
    const bar = view.model.right.find(m => m.type === "ColorBar");
    return {n: data.vab.length, bar: bar === undefined ? null : bar.title,
            vab: Array.from(data.vab), y: Array.from(data.y)};"""


def cell_position(page, index):
    """Page coordinates of the centre of the map's cell `index`."""
    page.locator("#chart-map").scroll_into_view_if_needed()
    return in_view(page, "chart-map", """
        const data = view.model.renderers.find(r => r.name === "map-cells").data_source.data;
        const box = view.el.getBoundingClientRect();
        return [box.left + view.frame.x_scale.compute(data.vab[arg]),
                box.top + view.frame.y_scale.compute(data.y[arg])];""", index)


def map_grid(example, box, changes=None):
    """The example's map for design A in a box of the given type (and the
    form's `changes`)."""
    form = example.form.default_form() | {"a_box": box} | (changes or {})
    checked = example.form.validate(form)
    design, settings = checked.designs[0], checked.map
    vab = np.linspace(settings["map_vab_from"], settings["map_vab_to"], int(settings["map_vab_steps"]))
    fb = (np.linspace(settings["map_fb_from"], settings["map_fb_to"], int(settings["map_fb_steps"]))
          if box != "closed" else None)
    return example.derived.box_map(design.values, box, design.freqs, vab, fb,
                                   spl_f=float(checked.search["map_spl_f"]))


def test_map_has_its_cells_and_colour_bar(default_page):
    page = default_page.page
    shown = in_view(page, "chart-map", MAP_JS)
    assert shown["n"] == 1600 and shown["bar"] == "f3 [Hz]"
    assert len(set(shown["vab"])) == 40 and len(set(shown["y"])) == 40
    assert page.locator("#map-stats").text_content().startswith("Simulated 1,600 designs over 300")
    # Drawn: the map shows many colours of the Viridis ramp.
    png = page.locator("#chart-map").screenshot()
    img = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))
    assert len(np.unique(img.reshape(-1, 3), axis=0)) > 100


@pytest.mark.parametrize("colour, title, figure", [
    ("peak", "Peak [dB]", "peak"),
    ("spl", "Maximum SPL [dB]", "spl"),
])
def test_map_colour_shows_the_chosen_figure(open_page, base_url, example, page_documents,
                                            colour, title, figure):
    watched = open_page(f"{base_url}?map_colour={colour}", charts=page_documents)
    page = watched.page
    shown = in_view(page, "chart-map", MAP_JS)
    image = in_view(page, "chart-map", """
        const image = view.model.renderers.find(r => r.name === "map-image").data_source.data.image[0];
        return {shape: Array.from(image.shape), values: Array.from(image)};""")
    grid = map_grid(example, "bass_reflex")
    assert shown["bar"] == title
    # The image is the figure, a row per fb step (the cells run with Vab fastest).
    assert image["shape"] == [40, 40]
    np.testing.assert_allclose(image["values"], getattr(grid.figures, figure), rtol=1e-12)
    assert watched.errors == []


def viridis(value, low, high):
    """Bokeh's LinearColorMapper over Viridis256 as RGB: 256 equal bins from
    low to high, the ends clamped, NaN grey."""
    from bokeh.palettes import Viridis256

    if not np.isfinite(value):
        return (0xbd, 0xbd, 0xbd)
    k = min(max(int((value - low) / (high - low) * 256), 0), 255)
    return tuple(int(Viridis256[k][i:i + 2], 16) for i in (1, 3, 5))


# Hides everything on the map but the image of the cells' colours (the
# cells, marks, hatches and the legend) and, once the map is repainted,
# gives the colour mapper's range and where each cell of `arg` (its Vab,
# fb and size) has its centre and four points near its corners.
SHOW_IMAGE_JS = """
    for (const r of view.model.renderers) r.visible = r.name === "map-image";
    for (const m of view.model.center) if (m.type === "Legend") m.visible = false;
    const mapper = view.model.renderers.find(r => r.name === "map-image").glyph.color_mapper;
    const box = view.el.getBoundingClientRect(), {x_scale, y_scale} = view.frame;
    const inside = [[0, 0], [-0.3, -0.3], [-0.3, 0.3], [0.3, -0.3], [0.3, 0.3]];
    const points = arg.vab.map((vab, k) => inside.map(([u, v]) =>
        [box.left + x_scale.compute(vab + u * arg.dx), box.top + y_scale.compute(arg.fb[k] + v * arg.dy)]));
    const frame = () => new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
    return view.ready.then(frame).then(() => ({low: mapper.low, high: mapper.high, points}));"""


def cell_colours(page, grid) -> tuple[list, tuple[float, float], int]:
    """The cells of `grid` (Vab fastest) whose colour on the map is not
    their own f3's (with what was seen and what was due), the colours'
    range, and how many colours the cells are due to show."""
    vab, fb = np.unique(grid.vab), np.unique(grid.fb)
    page.locator("#chart-map").scroll_into_view_if_needed()
    shown = in_view(page, "chart-map", SHOW_IMAGE_JS,
                    {"vab": grid.vab.tolist(), "fb": grid.fb.tolist(),
                     "dx": vab[1] - vab[0], "dy": fb[1] - fb[0]})
    img = np.asarray(Image.open(io.BytesIO(page.screenshot())).convert("RGB"), dtype=int)
    wrong, due = [], set()
    for k, points in enumerate(shown["points"]):
        expected = viridis(grid.f3[k], shown["low"], shown["high"])
        due.add(expected)
        seen = [tuple(int(c) for c in img[round(y), round(x)]) for x, y in points]
        if any(colour != expected for colour in seen):
            wrong.append((k, seen, expected))
    return wrong, (shown["low"], shown["high"]), len(due)


def test_each_map_cell_shows_its_own_colour(open_page, base_url, page_documents, example):
    # The cells' colours are an image drawn under the clear cells: each
    # cell, at its centre and near its corners, has its own figure's
    # colour, so a flipped, transposed or shifted image shows.  The grid has
    # more volumes than tunings, then (typed, the map set in place) more
    # tunings than volumes and a new colour range.  Everything else on the
    # map is hidden first (on a page of this test's own).
    loaded = {"map_vab_steps": "30", "map_fb_steps": "12"}
    typed = {"map_vab_steps": "9", "map_fb_steps": "16", "map_vab_from": "30"}
    watched = open_page(f"{base_url}?{urlencode(loaded)}", charts=page_documents)
    page = watched.page
    key = page.locator("#chart-map").get_attribute("data-key")
    wrong, first_range, colours = cell_colours(page, map_grid(example, "bass_reflex", loaded))
    assert wrong == [] and colours > 20  # (cells that differ)
    for name, value in typed.items():
        page.fill(f"#{name}", value)
    page.wait_for_function(DRAWN)
    assert page.locator("#chart-map").get_attribute("data-key") == key  # set in place
    wrong, second_range, colours = cell_colours(page, map_grid(example, "bass_reflex", loaded | typed))
    assert wrong == [] and colours > 20 and second_range != first_range
    assert watched.errors == []


def map_cases():
    # (box of design A, cell, Bokeh documents): a cell away from the edges and
    # from design A's ring.  Design B stays a bass reflex, so a passive
    # radiator loses the port chart and a closed box the vent's as well.
    yield pytest.param("bass_reflex", 40 * 25 + 30, 0, id="bass_reflex")
    yield pytest.param("passive_radiator", 40 * 10 + 5, 1, id="passive_radiator")
    yield pytest.param("closed", 12, 2, id="closed")


@pytest.mark.parametrize("box, index, missing", list(map_cases()))
def test_hovering_a_map_cell_shows_its_box_f3_and_peak(open_page, base_url, example,
                                                      page_documents, box, index, missing):
    watched = open_page(f"{base_url}?a_box={box}", charts=page_documents - missing)
    page = watched.page
    grid = map_grid(example, box)
    page.mouse.move(0, 0)
    page.mouse.move(*cell_position(page, index))
    labels = page.locator(".bk-tooltip-row-label:visible")
    labels.first.wait_for(timeout=5000)
    rows = dict(zip([t.strip().rstrip(":") for t in labels.all_text_contents()],
                    [t.strip() for t in page.locator(".bk-tooltip-row-value:visible").all_text_contents()]))
    expected = {"Vab": f"{grid.vab[index]:,.1f} litres", "f3": f"{grid.f3[index]:,.1f} Hz",
                "Peak": f"{grid.peak[index]:,.1f} dB"}
    figures = grid.figures
    if box != "closed":
        expected["fb"] = f"{grid.fb[index]:,.1f} Hz"
    if box == "bass_reflex":
        expected |= {"Port air": f"{figures.speed[index]:,.1f} m/s",
                     "Port length": f"{figures.length[index]:,.0f} mm"}
    elif box == "passive_radiator":
        expected["Radiator"] = f"{figures.radiator[index]:,.1f} mm"
    else:
        expected["Qtc"] = f"{figures.qtc[index]:.2f}"
    assert rows == expected
    assert watched.errors == []


@pytest.mark.parametrize("box, index, missing", list(map_cases()))
def test_clicking_a_map_cell_loads_its_box_into_design_a(open_page, base_url, example,
                                                        page_documents, box, index, missing):
    documents = page_documents - missing
    watched = open_page(f"{base_url}?a_box={box}", charts=documents)
    page = watched.page
    grid = map_grid(example, box)
    level_js = "return Array.from(view.model.renderers[0].data_source.data.y1);"
    before = in_view(page, "chart-level", level_js)
    with page.expect_navigation() as nav:
        page.mouse.click(*cell_position(page, index))
    assert nav.value.status == 200
    watched.wait_for_charts(documents)
    # The fields get the cell's box rounded to three significant digits,
    # trailing zeros kept ("25.0", not "24.9744").
    typed = {"Vab": page.locator("#a_Vab").input_value()}
    if box != "closed":
        typed["fb"] = page.locator("#a_fb").input_value()
    for name, text in typed.items():
        assert len(text.replace(".", "").lstrip("0")) == 3, text
        exact = getattr(grid, name.lower())[index]
        assert float(text) == pytest.approx(exact, rel=5e-3)
    assert page.locator("#a_box").input_value() == box
    # Design A's curves are now those of the new box: its level at the
    # frequencies where the box matters has changed, the other design's not.
    after = in_view(page, "chart-level", level_js)
    assert after != before
    design = example.form.validate(example.form.default_form() | {"a_box": box}).designs[0]
    changes = {name: float(text) for name, text in typed.items()}
    from webapp import simulation

    design.values |= changes
    np.testing.assert_allclose(after, simulation.simulate(design).level, rtol=1e-6)
    assert watched.errors == []


# ---------------------------------------------------------------------------
# The map's peak marking and the export files


MARKS_JS = """
    const named = n => view.model.renderers.find(r => r.name === n);
    const data = n => named(n) === undefined ? null : named(n).data_source.data;
    const cols = (n, keys) => data(n) === null ? null
        : Object.fromEntries(keys.map(k => [k, Array.from(data(n)[k])]));
    const legend = view.model.center.find(m => m.type === "Legend");
    return {contours: cols("map-peak-contours", ["level"]),
            labels: cols("map-peak-labels", ["text"]),
            fast: cols("map-fast-port", ["x", "y", "width"]),
            long: cols("map-port-length", ["x", "y", "width"]),
            best: cols("map-best", ["x", "y"]), qtc: data("map-qtc") !== null,
            legend: legend.items.map(item => item.label.value)};"""


def covered(rects: dict, grid) -> np.ndarray:
    """The map's cells that a shaded region's rectangles cover."""
    inside = np.zeros(grid.designs, dtype=bool)
    for x, y, width in zip(rects["x"], rects["y"], rects["width"]):
        inside |= np.isclose(grid.fb, y) & (np.abs(grid.vab - x) < width / 2)
    return inside


@pytest.mark.parametrize("box, documents", [("bass_reflex", 0), ("closed", 2)])
def test_map_draws_peak_contours_shaded_regions_and_the_best_box(open_page, base_url, example,
                                                                 page_documents, box, documents):
    watched = open_page(f"{base_url}?a_box={box}", charts=page_documents - documents)
    page = watched.page
    grid = map_grid(example, box)
    shown = in_view(page, "chart-map", MARKS_JS)
    best = page.locator("#best-boxes tbody tr").first.locator("td")
    vab = float(best.nth(0).text_content())
    assert shown["best"]["x"] == [pytest.approx(vab, abs=0.005)]
    if box == "closed":
        # A line chart of f3 and Qtc against the volume: no contours or regions.
        assert shown["qtc"] and shown["contours"] is None and not shown["fast"]
        assert shown["legend"] == ["f3", "Qtc", "Best box"]
    else:
        # Design A peaks at least 0.16 dB in every box: no 0 dB line.
        assert shown["contours"]["level"] == [1.0, 2.0, 3.0]
        assert shown["labels"]["text"] == ["1 dB", "2 dB", "3 dB"]
        regions = example.boxmap.shaded_regions(grid.figures, box, {"map_speed_max": 17.0})
        for key, name in (("fast", "Port air above 17 m/s"), ("long", "Port does not fit")):
            mask = regions[name]
            assert 0 < mask.sum() < grid.designs
            # Each row's run of shaded cells is one rectangle.
            assert covered(shown[key], grid).tolist() == mask.tolist()
            assert len(shown[key]["x"]) < mask.sum()
            assert f"Shaded, {name.lower()}: {mask.sum():,} boxes." in \
                page.locator("#f3-definition").text_content()
        assert shown["legend"][:3] == ["Port air above 17 m/s", "Port does not fit",
                                       "Peak above the pass band, dB"]
        assert float(best.nth(1).text_content()) == pytest.approx(shown["best"]["y"][0], abs=0.005)
    assert watched.errors == []


def test_loading_a_listed_best_box_keeps_the_query_and_changes_design_a(open_page, base_url,
                                                                       page_documents):
    query = {"map_goal": "smallest", "map_f3_max": "36", "map_colour": "f10", "b_BL": "7"}
    watched = open_page(f"{base_url}?{urlencode(query)}", charts=page_documents)
    page = watched.page
    rows = page.locator("#best-boxes tbody tr")
    assert rows.count() == 5
    second = rows.nth(1).locator("td")  # a grid cell, not the refined best
    vab, fb = float(second.nth(0).text_content()), float(second.nth(1).text_content())
    with page.expect_navigation() as nav:
        rows.nth(1).locator("a.load-box").click()
    assert nav.value.status == 200
    watched.wait_for_charts(page_documents)
    # The link carries three significant digits, the table two decimals.
    assert float(page.locator("#a_Vab").input_value()) == pytest.approx(vab, rel=5e-3)
    assert float(page.locator("#a_fb").input_value()) == pytest.approx(fb, rel=5e-3)
    for name, value in query.items():
        assert page.locator(f"#{name}").input_value() == value
    # Design A's box is the loaded one: the figures table's f3 is the row's.
    shown_f3 = page.locator('#figures tr[data-key="f3"] td.value').first.text_content()
    assert float(shown_f3.split()[0]) == pytest.approx(float(second.nth(2).text_content()), abs=0.06)
    assert watched.errors == []


EXPORT_QUERY = {"b_Vd": "4", "b_r": "2", "a_Le": "1.5", "a_name": "Woofer <A> & co"}


@pytest.mark.parametrize("key, kind", [("a", "frd"), ("b", "frd"), ("a", "zma"), ("b", "zma")])
def test_export_links_download_the_designs_curves(open_page, base_url, example, page_documents,
                                                  key, kind):
    # A query of its own: the links must carry it.
    watched = open_page(f"{base_url}?{urlencode(EXPORT_QUERY)}", charts=page_documents)
    page = watched.page
    with page.expect_download() as info:
        page.locator(f"#export-{key}-{kind}").click()
    download = info.value
    text = open(download.path(), encoding="utf-8").read()
    header = [line for line in text.splitlines() if line.startswith("*")]
    assert header and text.startswith("*")
    values = {k: float(v) for k, v in (example.form.DEFAULT_DESIGNS[key] | {
        k.split("_", 1)[1]: v for k, v in EXPORT_QUERY.items() if k.startswith(key)}).items()
        if k not in ("name", "box", "points")}
    f = np.geomspace(values["f_from"], values["f_to"], int(example.form.DEFAULT_DESIGNS[key]["points"]))
    from webapp import simulation

    # The page's curves (the lumped circuit's, tests/test_example_circuit.py).
    design = example.form.Design(key, "", "bass_reflex", values | {"points": float(f.size)})
    result = simulation.simulate(design)
    columns = np.loadtxt(text.splitlines(), comments="*", unpack=True)
    np.testing.assert_allclose(columns[0], f, rtol=1e-8)
    if kind == "frd":
        assert download.suggested_filename.endswith(".frd")
        np.testing.assert_allclose(columns[1], result.level, rtol=1e-8)
        source = result.pressure * np.exp(2j * np.pi * f * values["r"] / 343.0)
        np.testing.assert_allclose(np.exp(1j * np.radians(columns[2])), source / np.abs(source),
                                   atol=1e-7)
    else:
        np.testing.assert_allclose(columns[1], np.abs(result.impedance), rtol=1e-8)
        np.testing.assert_allclose(columns[2], np.angle(result.impedance, deg=True), atol=1e-6)
    assert watched.errors == []
