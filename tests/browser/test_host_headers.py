"""The example's security headers, its Content-Security-Policy in Chromium,
conditional requests and the BokehJS route."""

from __future__ import annotations

import hashlib
import re
from pathlib import Path
from urllib.parse import quote

import pytest


@pytest.fixture(scope="module")
def client(example):
    from webapp.factory import create_app

    return create_app().test_client()


def policy(headers) -> dict[str, str]:
    return {part.split()[0]: part.strip() for part in headers["Content-Security-Policy"].split(";")}


@pytest.mark.parametrize("path, status", [
    ("/", 200),
    ("/?a_D=abc", 400),
    ("/export/a.zma", 200),
    ("/export/a.zma?a_D=abc", 400),
    ("/healthz", 200),
    ("/bokeh/static/js/bokeh.min.js", 200),
    ("/nothing", 404),
])
def test_every_response_carries_the_security_headers(client, path, status):
    response = client.get(path)
    assert response.status_code == status
    assert response.headers["X-Content-Type-Options"] == "nosniff"
    assert response.headers["Referrer-Policy"] == "same-origin"
    assert response.headers["X-Frame-Options"] == "DENY"
    rules = policy(response.headers)
    assert rules["default-src"] == "default-src 'none'"
    assert rules["frame-ancestors"] == "frame-ancestors 'none'"
    assert "unsafe-eval" not in response.headers["Content-Security-Policy"]
    assert "'unsafe-inline'" not in rules["script-src"]


def test_each_page_gets_a_fresh_nonce_on_every_script(client):
    hostile = "<script>alert(1)</script>"
    nonces = []
    for _ in range(2):
        response = client.get("/?a_name=" + quote(hostile))
        page = response.get_data(as_text=True)
        nonce = re.fullmatch(r"script-src 'self' 'nonce-([\w-]{24})'",
                             policy(response.headers)["script-src"]).group(1)
        # Every script element has it, the page's own and each chart's; the
        # name's text is escaped, so it is no script and gets no nonce.
        scripts = page.count(f'<script nonce="{nonce}"')
        assert page.count("<script") == scripts >= 10  # BokehJS, the page's, the documents'
        assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page
        nonces.append(nonce)
    assert nonces[0] != nonces[1]


def test_if_none_match_star_or_a_forged_tag_never_answers_a_bad_form_with_304(client, example):
    from webapp import factory

    good = client.get("/?a_box=closed")
    assert good.status_code == 200
    assert client.get("/?a_box=closed", headers={"If-None-Match": "*"}).status_code == 304
    assert client.get("/?a_box=closed", headers={"If-None-Match": good.headers["ETag"]}).status_code == 304
    bad_query = {"a_box": "closed", "a_Vd": "1e300"}
    forged = factory.page_etag(factory.normalised_form({k: [v] for k, v in bad_query.items()}),
                               client.application.config["CODE_VERSION"])
    for tag in ("*", f'W/"{forged}"'):
        response = client.get("/?a_box=closed&a_Vd=1e300", headers={"If-None-Match": tag})
        assert response.status_code == 400
        assert "Vd must be between 0.001 and 1000 V RMS." in response.get_data(as_text=True)


def test_the_bokehjs_route_serves_the_pages_files_with_a_content_etag(client):
    from bokeh.util.paths import bokehjs_path

    page = client.get("/").get_data(as_text=True)
    urls = re.findall(r'<script [^>]*src="(/bokeh/static/[^"?]+)\?v=(\w+)"', page)
    assert [url for url, _ in urls] == ["/bokeh/static/js/bokeh.min.js"]
    digest = hashlib.sha256((Path(bokehjs_path()) / "js" / "bokeh.min.js").read_bytes()).hexdigest()
    assert urls[0][1] == digest[:16]
    response = client.get(urls[0][0])
    assert response.status_code == 200 and response.headers["ETag"] == f'"{digest[:40]}"'
    assert "Last-Modified" not in response.headers
    assert hashlib.sha256(response.data).hexdigest() == digest
    again = client.get(urls[0][0], headers={"If-None-Match": response.headers["ETag"]})
    assert (again.status_code, again.data) == (304, b"")
    # Nothing else of Bokeh's tree, however it is named.
    for other in ("js/bokeh.js", "js/bokeh-widgets.min.js", "js/lib/index.js", "js",
                  "js/../js/bokeh.min.js", "../__init__.py"):
        assert client.get("/bokeh/static/" + other).status_code == 404


CSP_VIOLATIONS = """
window.__violations = [];
document.addEventListener("securitypolicyviolation",
    e => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
"""


def test_the_page_runs_under_its_policy_and_the_map_click_needs_no_eval(browser, base_url,
                                                                       page_documents):
    page = browser.new_page()
    try:
        page.add_init_script(CSP_VIOLATIONS)
        console = []
        page.on("console", lambda message: console.append(message.text))
        errors = []
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        response = page.goto(base_url)
        assert response.status == 200
        assert "nonce-" in response.headers["content-security-policy"]
        page.wait_for_function(
            "n => window.Bokeh !== undefined && Bokeh.documents.length === n"
            " && Bokeh.documents.every(doc => doc.is_idle)", arg=page_documents)
        assert page.evaluate("window.__violations") == []
        assert not [text for text in console if "Content Security Policy" in text]
        assert errors == []
        # What the policy is there for: a script element without the nonce
        # and a string run as code (what Bokeh's CustomJS does) are refused.
        page.evaluate("""() => {
            const injected = document.createElement("script");
            injected.textContent = "window.__ran = 'inline'";
            document.body.appendChild(injected);
            setTimeout("window.__ran = 'string'", 0);
        }""")
        page.wait_for_function("window.__violations.length >= 2")
        assert page.evaluate("window.__ran === undefined")
        assert sorted(v.split()[0] for v in page.evaluate("window.__violations")) == [
            "script-src", "script-src-elem"]
    finally:
        page.close()


def test_a_live_redraw_with_a_new_map_runs_under_the_policy(browser, base_url, page_documents):
    # The live redraw sets the charts' data and embeds a new map document
    # (Bokeh.embed.embed_item) after the page loaded: none of it may need a
    # script the policy refuses.
    page = browser.new_page()
    try:
        page.add_init_script(CSP_VIOLATIONS)
        errors = []
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        page.goto(base_url)
        page.wait_for_function(
            "n => window.Bokeh !== undefined && Bokeh.documents.length === n"
            " && Bokeh.documents.every(doc => doc.is_idle)", arg=page_documents)
        page.fill("#map_vab_steps", "20")
        page.wait_for_function("""() => { const f = document.getElementById("designs-form");
            return f.dataset.asked !== undefined && f.dataset.drawn === f.dataset.asked; }""")
        assert page.evaluate("window.__violations") == []
        assert errors == []
        # The map really was embedded anew: its cells' source has 20 × 40 boxes.
        assert page.evaluate("""() => Bokeh.documents.map(d => d.get_model_by_name("map-cells-source"))
            .find(m => m).data.vab.length""") == 800
    finally:
        page.close()
