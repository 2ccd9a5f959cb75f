"""Fixtures for the example host page: the page served by gunicorn as a
process (started by examples/host_app.py, the launcher ./demo runs), and
Debian's Chromium driven by Playwright (never a downloaded browser).

The browser tests need /usr/bin/chromium (``apt-get install chromium``;
``.ci/run`` installs it) and the ``playwright`` package; every test here
needs Flask and gunicorn (examples/requirements.txt, which tools/bootstrap
installs).  Where any of these is missing they are skipped, except under
CI, where that is an error.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
CHROMIUM = Path("/usr/bin/chromium")
CHROMIUM_ARGS = [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--no-first-run",
    "--disable-sync",
]
VIEWPORT = {"width": 1400, "height": 1000}
TIMEOUT_MS = 30_000
# Bokeh documents on the page of the example designs: eight comparison
# charts and the box map.
PAGE_DOCUMENTS = 9

# True once every Bokeh document on the page has rendered all its roots.
ALL_IDLE = """n => window.Bokeh !== undefined
    && Bokeh.documents.length === n
    && Bokeh.documents.every(doc => doc.is_idle)"""


def unavailable(reason: str) -> None:
    if os.environ.get("CI"):
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


@pytest.fixture(scope="session")
def example():
    """The example's rooms that tests look into: the form, the derived
    curves, and the launcher (examples/host_app.py)."""
    if str(EXAMPLES) not in sys.path:
        sys.path.insert(0, str(EXAMPLES))
    try:
        import flask  # noqa: F401
        import gunicorn  # noqa: F401

        import host_app
        from webapp import boxmap, derived, form
    except ImportError as exc:  # Flask or gunicorn missing, or the modules not built
        unavailable(f"the example host cannot be imported: {exc}")
    return types.SimpleNamespace(form=form, derived=derived, boxmap=boxmap, launcher=host_app)


class Server:
    """The example served by gunicorn in a process of its own, started as
    ./demo starts it (examples/host_app.py, which execs gunicorn's master)."""

    def __init__(self, launcher, workers: int, log: Path):
        self.port = launcher.free_port()
        self.url = f"http://127.0.0.1:{self.port}/"
        self.log = log
        with open(log, "wb") as out:
            self.process = launcher.start(self.port, workers, stdout=out,
                                          stderr=subprocess.STDOUT)
        try:
            launcher.wait_until_serving(self.process, self.port)
        except RuntimeError as exc:
            if self.process.poll() is None:
                self.stop()
            raise RuntimeError(f"{exc}:\n{log.read_text(errors='replace')[-4000:]}") from None

    def workers(self) -> list[int]:
        """Process ids of the master's children: its workers."""
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        try:
            return [int(pid) for pid in children.read_text().split()]
        except OSError:
            return []

    def stop(self, timeout: float = 45.0) -> int:
        """SIGTERM, as a supervisor stops it; the exit status.  A page in
        flight may take up to graceful_timeout (30 s) to finish."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise


@pytest.fixture(scope="session")
def start_server(example, tmp_path_factory):
    """start_server(workers=2): a started Server, stopped at the end of the
    session if a test has not stopped it."""
    servers = []

    def start(workers: int = 2) -> Server:
        server = Server(example.launcher, workers, tmp_path_factory.mktemp("gunicorn") / "server.log")
        servers.append(server)
        return server

    yield start
    for server in servers:
        if server.process.poll() is None:
            server.stop()


@pytest.fixture(scope="session")
def server(start_server):
    """The session's server: two gunicorn workers."""
    return start_server(2)


@pytest.fixture(scope="session")
def base_url(server):
    return server.url


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    """One headless Chromium for the session, with a fresh profile."""
    if not CHROMIUM.is_file():
        unavailable(f"{CHROMIUM} is missing (apt-get install chromium)")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        unavailable("the playwright package is missing (pip install playwright)")
    profile = tmp_path_factory.mktemp("chromium-profile")
    with sync_playwright() as pw:
        context = pw.chromium.launch_persistent_context(
            str(profile),
            executable_path=str(CHROMIUM),
            headless=True,
            args=CHROMIUM_ARGS,
            viewport=VIEWPORT,
        )
        context.set_default_timeout(TIMEOUT_MS)
        yield context
        context.close()


class Watched:
    """A page plus what it did that a test may need to look at."""

    def __init__(self, page):
        self.page = page
        self.dialogs: list[str] = []
        self.errors: list[str] = []
        self.requests: list[str] = []
        page.on("dialog", self._dialog)
        page.on("pageerror", lambda exc: self.errors.append(str(exc)))
        page.on("request", lambda req: self.requests.append(req.url))

    def _dialog(self, dialog) -> None:
        self.dialogs.append(f"{dialog.type}: {dialog.message}")
        dialog.dismiss()

    def goto(self, url: str):
        return self.page.goto(url)

    def wait_for_charts(self, count: int) -> None:
        self.page.wait_for_function(ALL_IDLE, arg=count)


@pytest.fixture(scope="session")
def open_page(browser):
    """Open a URL in a new tab, check the status, wait for `charts` charts."""
    pages = []

    def open_(url: str, status: int | None = 200, charts: int | None = None,
              viewport: dict | None = None, init_script: str | None = None) -> Watched:
        watched = Watched(browser.new_page())
        pages.append(watched.page)
        if viewport is not None:
            watched.page.set_viewport_size(viewport)
        if init_script is not None:  # runs before the page's own scripts
            watched.page.add_init_script(init_script)
        response = watched.goto(url)
        if status is not None:
            assert response is not None and response.status == status
        if charts is not None:
            watched.wait_for_charts(charts)
        return watched

    yield open_
    for page in pages:
        if not page.is_closed():
            page.close()


@pytest.fixture(scope="session")
def page_documents():
    """Bokeh documents on a page of two vented designs: the charts and the map."""
    return PAGE_DOCUMENTS


@pytest.fixture(scope="module")
def default_page(open_page, base_url):
    """The page of the example designs, loaded once for a module's tests."""
    watched = open_page(base_url, charts=PAGE_DOCUMENTS)
    yield watched
    watched.page.close()
