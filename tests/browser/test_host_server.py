"""The example served by gunicorn as ./demo serves it: caching headers and
304, hostile requests, a graceful stop with a request in flight, a hung
worker replaced, and a silent connection closed."""

from __future__ import annotations

import http.client
import os
import shutil
import signal
import socket
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest

from raw_http import get


def raw_exchange(url: str, request: bytes) -> bytes:
    """Send bytes as they are; what the server answers before it closes."""
    parts = urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=30) as sock:
        sock.sendall(request)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer


# ---------------------------------------------------------------------------
# Caching: ETag, Cache-Control, 304


def test_a_repeat_with_the_pages_etag_gets_304_and_no_body(base_url):
    status, headers, body = get(base_url)
    assert status == 200 and body
    etag = headers["ETag"]
    assert etag.startswith('W/"') and etag.endswith('"')
    assert headers["Cache-Control"] == "public, max-age=3600"
    status, headers, body = get(base_url, headers={"If-None-Match": etag})
    assert (status, body) == (304, b"")
    assert headers["ETag"] == etag and headers["Cache-Control"] == "public, max-age=3600"
    # Among other tags, and by a cache that dropped the weak mark.
    status, _, _ = get(base_url, headers={"If-None-Match": f'"other", {etag[2:]}'})
    assert status == 304


@pytest.mark.parametrize("one, two, same", [
    # Fields left out take the example's values; order and unread fields do
    # not matter; a field given twice counts with its last value.
    ("", "a_box=bass_reflex&b_BL=6", True),
    ("a_BL=7&b_BL=5", "b_BL=5&a_BL=7&unread=1", True),
    ("a_BL=9&a_BL=7", "a_BL=7", True),
    ("", "a_BL=7", False),
    ("title_level=One", "title_level=Two", False),
    ("", "a_box=", False),  # sent empty is not left out: it is an error
])
def test_the_etag_follows_the_normalised_query(example, one, two, same):
    from webapp import factory

    code = "the same code"
    tags = [factory.page_etag(factory.normalised_form(parse_qs(query, keep_blank_values=True)),
                              code) for query in (one, two)]
    assert (tags[0] == tags[1]) == same


def test_a_page_of_messages_is_not_cached(base_url):
    status, headers, _ = get(base_url, "/?a_D=abc")
    assert status == 400
    assert "ETag" not in headers and headers["Cache-Control"] == "no-store"


def test_304_computes_nothing(example, monkeypatch):
    """Flask's test client: a matching If-None-Match is answered before any
    simulation, chart or map is made."""
    from webapp import boxmap, charts, factory, simulation

    app = factory.create_app()
    app.testing = True
    client = app.test_client()
    query = "/?a_box=closed&b_BL=7"
    first = client.get(query)
    assert first.status_code == 200

    def computed(*args, **kwargs):
        raise AssertionError("computed for a request answered from the cache")

    for module, name in ((simulation, "simulate"), (charts, "make_charts"),
                         (boxmap, "make_map")):
        monkeypatch.setattr(module, name, computed)
    repeat = client.get(query, headers={"If-None-Match": first.headers["ETag"]})
    assert repeat.status_code == 304 and repeat.data == b""
    # Without the tag the same request does compute (the patch is in effect).
    with pytest.raises(AssertionError, match="computed for a request"):
        client.get(query)


def test_the_etag_changes_with_the_examples_code(example, tmp_path):
    from webapp import factory

    copy = tmp_path / "webapp"
    shutil.copytree(factory.HERE, copy, ignore=shutil.ignore_patterns("__pycache__"))
    before = factory.source_digest(copy)
    assert before == factory.source_digest(factory.HERE)
    template = copy / "templates" / "page.html"
    template.write_text(template.read_text(encoding="utf-8") + "\n", encoding="utf-8")
    assert factory.source_digest(copy) != before


def test_the_etag_changes_with_the_built_modules(example, tmp_path, monkeypatch):
    # A rebuild keeps the package's version; the module's bytes tell it apart.
    from webapp import factory

    from app.calculations import loudspeaker

    before = factory.code_version()
    rebuilt = tmp_path / Path(loudspeaker.__file__).name
    rebuilt.write_bytes(Path(loudspeaker.__file__).read_bytes() + b"\0")
    monkeypatch.setattr(loudspeaker, "__file__", str(rebuilt))
    assert factory.code_version() != before


# ---------------------------------------------------------------------------
# Hostile requests


@pytest.mark.parametrize("request_bytes, status", [
    # A request line over gunicorn's 8190 bytes.
    (b"GET /?a_name=" + b"x" * 9000 + b" HTTP/1.1\r\nHost: h\r\n\r\n", 414),
    # More header fields than the 32 allowed.
    (b"GET / HTTP/1.1\r\nHost: h\r\n"
     + b"".join(b"X-F%d: v\r\n" % i for i in range(40)) + b"\r\n", 431),
    # One header field over 8190 bytes.
    (b"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + b"v" * 9000 + b"\r\n\r\n", 431),
])
def test_hostile_requests_are_refused_and_the_server_keeps_serving(base_url, request_bytes,
                                                                  status):
    answer = raw_exchange(base_url, request_bytes)
    assert answer.split(b"\r\n", 1)[0].split(b" ")[1] == str(status).encode()
    got, _, body = get(base_url, "/bokeh/static/js/bokeh.min.js")
    assert got == 200 and body


# ---------------------------------------------------------------------------
# The process: stopping, a hung worker, a busy port


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has exited; only its parent's wait is missing.  Reaped since
    # the signal above, it has no /proc entry left.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


def listening(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    except ConnectionRefusedError:
        return False
    return True


# A map of 10,000 boxes, the most the form allows: about a second of work.
SLOW_PAGE = "/?map_vab_steps=200&map_fb_steps=50"


def test_sigterm_with_a_request_in_flight_stops_cleanly(start_server):
    server = start_server(workers=1)
    workers = server.workers()
    assert len(workers) == 1
    outcome: dict = {}

    def slow_request():
        try:
            status, headers, body = get(server.url, SLOW_PAGE)
            outcome["answer"] = (status, int(headers["Content-Length"]) == len(body))
        except (ConnectionError, http.client.HTTPException) as exc:  # refused or closed
            outcome["closed"] = exc

    client = threading.Thread(target=slow_request)
    client.start()
    time.sleep(0.3)  # the worker is building the page
    started = time.monotonic()
    assert server.stop(timeout=45) == 0
    stopped_in = time.monotonic() - started
    client.join(timeout=30)
    assert not client.is_alive()
    # The request in flight, about a second of work on a quiet machine and
    # up to 12 s on a loaded one, within the graceful stop's 30 s, finished
    # whole: a stop that dropped it closes the connection instead, which
    # fails here.  The master exits once it has, not after the whole 30 s.
    assert outcome.get("answer") == (200, True), outcome
    assert stopped_in < 30
    assert not any(alive(pid) for pid in workers)
    assert not listening(server.port)


def test_a_hung_worker_is_replaced(start_server, monkeypatch):
    # gunicorn reads extra settings from GUNICORN_CMD_ARGS: a short worker
    # timeout here, so that the test waits seconds, not the 30 s of ./demo.
    monkeypatch.setenv("GUNICORN_CMD_ARGS", "--timeout 2")
    server = start_server(workers=1)
    (hung,) = server.workers()
    os.kill(hung, signal.SIGSTOP)  # alive, but it never answers again
    deadline = time.monotonic() + 20
    while alive(hung) or len(server.workers()) != 1:
        assert time.monotonic() < deadline, "the hung worker was not replaced"
        time.sleep(0.2)
    status, _, _ = get(server.url, "/bokeh/static/js/bokeh.min.js")
    assert status == 200
    assert server.stop() == 0


@pytest.mark.parametrize("worker_timeout", [
    10,
    # Shorter than the 5 s a silent connection is given: the worker must
    # keep its heartbeat while it waits, or the master kills it.
    2,
])
def test_a_silent_connection_is_closed_unanswered_and_holds_no_worker(start_server, monkeypatch,
                                                                      worker_timeout):
    # A browser's preconnection that it never uses: accepted, it sends
    # nothing.  It is closed without an answer, and a request behind it is
    # served by the only worker, which lives on.  (A plain sync worker waited
    # on it until its timeout and, killed, wrote a 500 on it, which the
    # browser took as the answer to its next request.)
    monkeypatch.setenv("GUNICORN_CMD_ARGS", f"--timeout {worker_timeout}")
    server = start_server(workers=1)
    (worker,) = server.workers()
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as silent:
        status, _, _ = get(server.url, "/healthz", timeout=60)
        assert status == 200
        assert silent.recv(4096) == b""
    assert server.workers() == [worker]
    assert server.stop() == 0


def test_a_busy_port_gets_a_message_and_status_1(example, capsys):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        assert example.launcher.main(["--port", str(port)]) == 1
    assert f"Cannot listen on 127.0.0.1:{port}: Address already in use" in capsys.readouterr().err

