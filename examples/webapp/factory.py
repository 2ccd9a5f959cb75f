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

from . import exports, form, live, pagedata, simulation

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


def bokeh_resources(inline: bool) -> str:
    if inline:
        res = Resources(mode="inline", components=["bokeh"])
    else:
        res = Resources(mode="server", root_url=BOKEH_ROUTE, components=["bokeh"])
    return res.render_js()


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


LIVE_ROUTE = "/page.json"


def render_live(submitted: dict[str, str], *, with_map: bool = True) -> tuple[int, str]:
    """Return (HTTP status, JSON text) of the live answer for a normalised
    form (``webapp.live``).  Needs an application context."""
    data = pagedata.compute(submitted, with_map=with_map)
    body = live.answer(data, lambda template, context: render_template(template, **context))
    status = HTTPStatus.BAD_REQUEST if data.errors else HTTPStatus.OK
    # allow_nan=False: a NaN or an infinity would not be JSON, so it fails here
    # and not in the browser's parser.
    return int(status), json.dumps(body, ensure_ascii=False, separators=(",", ":"),
                                   allow_nan=False)


EXPORT_KINDS = ("frd", "zma")


def export_file(submitted: dict[str, str], key: str, kind: str) -> tuple[int, str, str]:
    """(HTTP status, text, file name) of design `key`'s FRD or ZMA file for a
    normalised form; a form with errors gives 400 and its messages."""
    checked = form.validate(submitted)
    if not checked.errors:
        design = next(d for d in checked.designs if d.key == key)
        try:
            result = simulation.simulate(design)
        except (ArithmeticError, ValueError, TypeError) as exc:
            checked.errors[f"{key}_box"] = f"The simulation failed: {exc}"
    if checked.errors:
        return (HTTPStatus.BAD_REQUEST,
                "".join(f"{name}: {message}\n" for name, message in checked.errors.items()), "")
    notes = simulation.export_notes(result)
    f = design.freqs
    if kind == "frd":
        text = exports.frd_text(f, result.level, result.pressure, design.values["r"], notes)
    else:
        text = exports.zma_text(f, result.impedance, notes)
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
    )

    @app.get("/")
    def page() -> Response:
        submitted = normalised_form(request.args.to_dict(flat=False))
        etag = page_etag(submitted, app.config["CODE_VERSION"])
        if request.if_none_match.contains_weak(etag):
            response = Response(status=HTTPStatus.NOT_MODIFIED)
        else:
            status, html = render_page(submitted)
            response = Response(html, status=status, mimetype="text/html")
            if status != HTTPStatus.OK:
                # A page of messages is not worth keeping anywhere.
                response.cache_control.no_store = True
                return response
        response.set_etag(etag, weak=True)
        response.cache_control.public = True
        response.cache_control.max_age = app.config["PAGE_MAX_AGE"]
        return response

    @app.get(LIVE_ROUTE)
    def live_answer() -> Response:
        """The page's curves, table and map as JSON, for its script's live
        redraws (and for a host's own front end): the page's query, and
        map=0 to leave the box map out."""
        submitted = normalised_form(request.args.to_dict(flat=False))
        with_map = request.args.get("map", "1") != "0"
        etag = page_etag({**submitted, LIVE_ROUTE: "map" if with_map else "no map"},
                         app.config["CODE_VERSION"])
        if request.if_none_match.contains_weak(etag):
            response = Response(status=HTTPStatus.NOT_MODIFIED)
        else:
            status, body = render_live(submitted, with_map=with_map)
            response = Response(body, status=status, mimetype="application/json")
            if status != HTTPStatus.OK:
                response.cache_control.no_store = True
                return response
        response.set_etag(etag, weak=True)
        response.cache_control.public = True
        response.cache_control.max_age = app.config["PAGE_MAX_AGE"]
        return response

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
        # send_from_directory joins safely: a path that would leave the
        # directory (.., %2e%2e, an absolute path) is 404.
        return send_from_directory(BOKEH_DIR, filename, max_age=BOKEH_MAX_AGE)

    @app.after_request
    def no_sniffing(response: Response) -> Response:
        response.headers["X-Content-Type-Options"] = "nosniff"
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
