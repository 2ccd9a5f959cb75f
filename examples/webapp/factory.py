"""The app factory and its routes: the page, BokehJS, and the page's caching.

    create_app()        the Flask application (gunicorn: "webapp.factory:create_app()")
    write_page(path)    the page of the example designs, BokehJS inline, to a file

The page is a pure function of its normalised query and of the versions of
the code (this package, the installed ``app-calculations`` and Bokeh), so it
carries a weak ETag derived from exactly those and a ``Cache-Control`` with a
``max-age``: a browser, a reverse proxy or a CDN can serve a repeat, and a
request whose ``If-None-Match`` matches gets 304 without anything computed.
The ETag is weak because Bokeh gives every figure fresh random ids: two
renderings of one query are equivalent, not byte-identical.
"""

from __future__ import annotations

import hashlib
import json
import re
import secrets
from collections.abc import Mapping
from http import HTTPStatus
from importlib.metadata import version
from pathlib import Path

import bokeh
import numpy as np
from bokeh.resources import Resources
from bokeh.util.paths import bokehjs_path
from flask import Flask, Response, current_app, render_template, request, send_from_directory
from jinja2 import StrictUndefined
from markupsafe import Markup

from app.calculations import duograph, loudspeaker

from . import exports, form, guard, live, pagedata, simulation

HERE = Path(__file__).resolve().parent
BOKEH_DIR = Path(bokehjs_path()).resolve()
# BokehJS is served under this prefix from the installed Bokeh package, so
# the browser always runs the version the Python side generated for.
BOKEH_ROUTE = "/bokeh/"
# Seconds a browser, proxy or CDN may serve a page without asking again.  A
# new release changes the ETag at once; within this time a cache may still
# serve the old release's page, which is as right as it was.
PAGE_MAX_AGE = 3600
BOKEH_MAX_AGE = 3600
# The example's own code: what the page is computed by, besides the package.
SOURCE_SUFFIXES = (".py", ".html", ".css", ".js")


def files_digest(paths: list[Path], root: Path) -> str:
    """SHA-256 of files by their paths relative to `root` and their bytes."""
    digest = hashlib.sha256()
    for path in paths:
        digest.update(path.relative_to(root).as_posix().encode() + b"\0")
        digest.update(path.read_bytes() + b"\0")
    return digest.hexdigest()


def source_digest(root: Path = HERE) -> str:
    """SHA-256 of the example's own code: every source file of this package."""
    return files_digest(sorted(p for p in root.rglob("*")
                               if p.suffix in SOURCE_SUFFIXES and "__pycache__" not in p.parts),
                        root)


def modules_digest() -> str:
    """SHA-256 of the two extension modules as built: a rebuild that changes
    a result changes the page even where the package's version stays."""
    files = [Path(module.__file__).resolve() for module in (loudspeaker, duograph)]
    return files_digest(files, Path("/"))


def code_version() -> str:
    """Everything besides the query that the page depends on."""
    return (f"app-calculations {version('app-calculations')} {modules_digest()}; "
            f"numpy {np.__version__}; bokeh {bokeh.__version__}; example {source_digest()}")


def normalised_form(args: Mapping[str, list[str]] | None) -> dict[str, str]:
    """The form the page is computed from: the example's values for fields
    missing from the query (a hand-written URL such as /?a_box=closed), the
    last value of a field given twice, and nothing the page does not read.
    `args` maps each field to its values, as a query string parses."""
    submitted = form.default_form()
    for key in submitted:
        values = args.get(key) if args else None
        if values:
            submitted[key] = values[-1]
    return submitted


def page_etag(submitted: dict[str, str], code: str) -> str:
    """The ETag (without quotes or W/) of the page for a normalised form."""
    text = json.dumps([code, sorted(submitted.items())], ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:40]


def bokeh_files() -> dict[str, str]:
    """The BokehJS files the page loads, by their path under BOKEH_DIR, each
    with its content's SHA-256: the BokehJS route serves these and no other
    file of the installed package."""
    res = Resources(mode="server", root_url=BOKEH_ROUTE, components=["bokeh"])
    prefix = BOKEH_ROUTE + "static/"
    names = [url.removeprefix(prefix) for url in res.js_files]
    return {name: hashlib.sha256((BOKEH_DIR / name).read_bytes()).hexdigest() for name in names}


def bokeh_resources(inline: bool) -> str:
    if inline:
        return Resources(mode="inline", components=["bokeh"]).render_js()
    # Each URL carries a digest of the file's bytes: a cache may keep it for
    # a year (deploy/nginx serves it so), since a new BokehJS has a new URL.
    files = current_app.config["BOKEH_FILES"]
    return "\n".join(f'<script src="{BOKEH_ROUTE}static/{name}?v={digest[:16]}"></script>'
                     for name, digest in files.items())


def render_page(submitted: dict[str, str] | None = None, *,
                inline: bool = False) -> tuple[int, str]:
    """Return (HTTP status, page) for a normalised form, or the defaults.
    Needs an application context (the template is the app's)."""
    submitted = form.default_form() if submitted is None else submitted
    data = pagedata.compute(submitted)
    status = HTTPStatus.BAD_REQUEST if data.errors else HTTPStatus.OK
    config = current_app.config
    page = render_template(
        "page.html",
        **pagedata.context(data),
        bokeh_js=Markup(bokeh_resources(inline)),
        bokeh_version=bokeh.__version__,
        # The page's own style and script are small: inline, so that a
        # written page is one self-contained file.
        css=Markup(config["PAGE_CSS"]),
        js=Markup(config["PAGE_JS"]),
        Markup=Markup,
    )
    return int(status), page


# Security headers of every response.  The page's inline scripts (its own,
# and each chart's and the map's embedding) carry a nonce drawn afresh for
# each response; BokehJS comes from this host ('self').  No script string is
# evaluated anywhere on the page, so there is no 'unsafe-eval'.  BokehJS sets
# element styles and builds style sheets as it draws, hence the inline styles.
SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "same-origin",
    "X-Frame-Options": "DENY",  # what frame-ancestors says, for older browsers
}


def content_security_policy(nonce: str | None) -> str:
    scripts = f"'self' 'nonce-{nonce}'" if nonce else "'self'"
    return (f"default-src 'none'; script-src {scripts}; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'self'; font-src 'self' data:; "
            "form-action 'self'; base-uri 'none'; frame-ancestors 'none'")


_SCRIPT_TAG = re.compile(r"<script(?=[\s>])")


def with_nonce(html: str, nonce: str) -> str:
    """Give every script element of a page the nonce.  Safe on the whole
    page: text from the query reaches it HTML-escaped (in the template and in
    Bokeh's document JSON alike), so every "<script" in it is the page's own."""
    return _SCRIPT_TAG.sub(f'<script nonce="{nonce}"', html)


LIVE_ROUTE = "/page.json"
MAP_KEY = re.compile(r"[0-9a-f]{16}")  # a box map's structure (boxmap.MapParts.key)


def render_live(submitted: dict[str, str], *, with_map: bool = True,
                have_map: str | None = None) -> tuple[int, str]:
    """Return (HTTP status, JSON text) of the live answer for a normalised
    form (``webapp.live``); `have_map` is the key of the map the page has.
    Needs an application context."""
    data = pagedata.compute(submitted, with_map=with_map, map_drawn=False)
    body = live.answer(data, lambda template, context: render_template(template, **context),
                       have_map=have_map)
    status = HTTPStatus.BAD_REQUEST if data.errors else HTTPStatus.OK
    # allow_nan=False: a NaN or an infinity would not be JSON, so it fails here
    # and not in the browser's parser.
    return int(status), json.dumps(body, ensure_ascii=False, separators=(",", ":"),
                                   allow_nan=False)


def cached_answer(submitted: dict[str, str], etag: str, render, mimetype: str) -> Response:
    """The page's or the JSON route's response for a normalised form:
    `render()` gives (HTTP status, body).  A valid form's answer carries the
    weak `etag` and may be cached; a matching If-None-Match gets 304 without
    anything computed.  A tag of a form with errors (or "*", which matches
    any) is never answered with 304: such a form has no answer of status 200
    to keep, and validation computes nothing, so a 304 stays cheap."""
    if request.if_none_match.contains_weak(etag) and not form.validate(submitted).errors:
        response = Response(status=HTTPStatus.NOT_MODIFIED)
    else:
        status, body = render()
        response = Response(body, status=status, mimetype=mimetype)
        if status != HTTPStatus.OK:
            # An answer of messages is not worth keeping anywhere.
            response.cache_control.no_store = True
            return response
    response.set_etag(etag, weak=True)
    response.cache_control.public = True
    response.cache_control.max_age = current_app.config["PAGE_MAX_AGE"]
    return response


EXPORT_KINDS = ("frd", "zma")


def export_file(submitted: dict[str, str], key: str, kind: str) -> tuple[int, str, str]:
    """(HTTP status, text, file name) of design `key`'s FRD or ZMA file for a
    normalised form; a form with errors gives 400 and its messages."""
    checked = form.validate(submitted)
    if not checked.errors:
        design = next(d for d in checked.designs if d.key == key)
        with guard.reported(checked.errors, f"{key}_box", guard.EXPORT_FAILED):
            result = simulation.simulate(design)
            notes = simulation.export_notes(result)
            f = design.freqs
            if kind == "frd":
                text = exports.frd_text(f, result.level, result.pressure, design.values["r"], notes)
            else:
                text = exports.zma_text(f, result.impedance, notes)
    if checked.errors:
        return (HTTPStatus.BAD_REQUEST,
                "".join(f"{name}: {message}\n" for name, message in checked.errors.items()), "")
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", design.name).strip("._") or f"design_{key}"
    return HTTPStatus.OK, text, f"{stem}.{kind}"


def create_app() -> Flask:
    # No static route of Flask's own: the page inlines its style and script,
    # and BokehJS has a route of its own below.
    app = Flask(__name__, static_folder=None)
    app.jinja_options = {
        **app.jinja_options,
        "undefined": StrictUndefined,
        "trim_blocks": True,
        "lstrip_blocks": True,
    }  # Flask escapes everything a .html template prints from user input
    # The app's configuration, read once here: the code the pages are
    # computed by (for the ETag) and the page's inline style and script.
    # Results are never kept: every page not answered by a 304 is computed.
    app.config.update(
        CODE_VERSION=code_version(),
        PAGE_CSS=(HERE / "static" / "page.css").read_text(encoding="utf-8"),
        PAGE_JS=(HERE / "static" / "page.js").read_text(encoding="utf-8"),
        PAGE_MAX_AGE=PAGE_MAX_AGE,
        BOKEH_FILES=bokeh_files(),
    )

    @app.get("/")
    def page() -> Response:
        submitted = normalised_form(request.args.to_dict(flat=False))
        return cached_answer(submitted, page_etag(submitted, app.config["CODE_VERSION"]),
                             lambda: render_page(submitted), "text/html")

    @app.get(LIVE_ROUTE)
    def live_answer() -> Response:
        """The page's curves, table and map as JSON, for its script's live
        redraws (and for a host's own front end): the page's query, and
        map=0 to leave the box map out, or map=<key> to have the map's data
        alone if its key is that of the map the page has."""
        submitted = normalised_form(request.args.to_dict(flat=False))
        asked = request.args.get("map", "1")
        with_map = asked != "0"
        have_map = asked if MAP_KEY.fullmatch(asked) else None
        etag = page_etag({**submitted, LIVE_ROUTE: have_map or ("map" if with_map else "no map")},
                         app.config["CODE_VERSION"])
        return cached_answer(submitted, etag,
                             lambda: render_live(submitted, with_map=with_map, have_map=have_map),
                             "application/json")

    @app.get("/export/<key>.<kind>")
    def export(key: str, kind: str) -> Response:
        """A design's response (FRD) or impedance (ZMA) for the page's query."""
        if key not in form.DESIGNS or kind not in EXPORT_KINDS:
            return Response("Not found\n", status=HTTPStatus.NOT_FOUND, mimetype="text/plain")
        status, text, name = export_file(normalised_form(request.args.to_dict(flat=False)),
                                         key, kind)
        response = Response(text, status=status, mimetype="text/plain")
        if status == HTTPStatus.OK:
            response.headers["Content-Disposition"] = f'attachment; filename="{name}"'
        else:
            response.cache_control.no_store = True
        return response

    @app.get(BOKEH_ROUTE + "static/<path:filename>")
    def bokehjs(filename: str) -> Response:
        # Only the files the page loads, by name: nothing else of the
        # package's tree, and no path that would leave it.  The ETag is the
        # content's digest, the same on every machine with the same BokehJS.
        digest = app.config["BOKEH_FILES"].get(filename)
        if digest is None:
            return Response("Not found\n", status=HTTPStatus.NOT_FOUND, mimetype="text/plain")
        response = send_from_directory(BOKEH_DIR, filename, max_age=BOKEH_MAX_AGE, etag=False)
        del response.headers["Last-Modified"]  # the install time, different on every machine
        response.set_etag(digest[:40])
        return response.make_conditional(request)

    @app.get("/healthz")
    def healthz() -> Response:
        """For a load balancer: the worker answers, and computes nothing."""
        response = Response("ok\n", mimetype="text/plain")
        response.cache_control.no_store = True
        return response

    @app.after_request
    def security_headers(response: Response) -> Response:
        response.headers.update(SECURITY_HEADERS)
        nonce = None
        if response.mimetype == "text/html" and not response.direct_passthrough:
            nonce = secrets.token_urlsafe(18)
            response.set_data(with_nonce(response.get_data(as_text=True), nonce))
        response.headers["Content-Security-Policy"] = content_security_policy(nonce)
        return response

    return app


def write_page(path: Path) -> int:
    """Write the page of the example designs, BokehJS inline, to `path`;
    return its HTTP status."""
    app = create_app()
    with app.app_context():
        status, page = render_page(inline=True)
    Path(path).write_text(page, encoding="utf-8")
    return status
