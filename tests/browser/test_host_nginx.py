"""The example behind Debian's nginx with the site as shipped (deploy/):
two gunicorn instances, one on a Unix socket and one on a TCP port, both
started as ./demo starts them (examples/host_app.py with --bind), and nginx
in the foreground on a loopback port.  The module starts and stops all of
its processes.

Through nginx: the page, BokehJS, the JSON route, the exports and /healthz answer,
compressed; a repeat is served from the cache and a request with the page's
ETag gets 304; 50 clients that never finish their request do not stop a
probe; and when one instance is killed with SIGKILL under load, no request
is lost, nor when its worker is killed right after gunicorn has written an
answer's head (stalling_worker.py), nor an answer handed to the kernel
before the kill.  nginx is installed by tools/bootstrap (apt-get, as root).
"""

from __future__ import annotations

import gzip
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import quote

import pytest

import raw_http

NGINX = Path("/usr/sbin/nginx")
DEPLOY = Path(__file__).resolve().parents[2] / "deploy"


def unavailable(reason: str) -> None:
    if os.environ.get("CI"):
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


class UnixConnection(http.client.HTTPConnection):
    """HTTP over a Unix socket, as nginx talks to that instance."""

    def __init__(self, path: str, timeout: float = 10):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def answered(connection: http.client.HTTPConnection, path: str = "/healthz") -> bool:
    try:
        connection.request("GET", path)
        return connection.getresponse().status == 200
    except OSError:
        return False
    finally:
        connection.close()


def wait_for(check, process: subprocess.Popen, what: str, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        if process.poll() is not None:
            raise RuntimeError(f"{what} exited with status {process.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not answer within {timeout:g} s")
        time.sleep(0.2)


class Stack:
    def __init__(self, example, workdir: Path, env_a: dict | None = None):
        sys.path.insert(0, str(DEPLOY))
        try:
            import nginx_site
        finally:
            sys.path.remove(str(DEPLOY))
        launcher = example.launcher
        self.socket_path = str(workdir / "a.sock")
        self.port_b = launcher.free_port()
        self.port = launcher.free_port()
        self.logs = workdir
        self.processes: dict[str, subprocess.Popen] = {}
        # Each instance in a session of its own, so that SIGKILL to its
        # process group takes the master and its worker at once.
        for name, bind in (("a", f"unix:{self.socket_path}"), ("b", f"127.0.0.1:{self.port_b}")):
            with open(workdir / f"{name}.log", "wb") as log:
                self.processes[name] = launcher.start(
                    0, 1, "--bind", bind, "--forwarded-allow-ips", "127.0.0.1",
                    stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                    env=env_a if name == "a" else None)
        site = nginx_site.render(f"127.0.0.1:{self.port}",
                                 [f"unix:{self.socket_path}", f"127.0.0.1:{self.port_b}"],
                                 workdir / "cache")
        command = nginx_site.nginx_command(nginx_site.run_config(site, workdir / "nginx"))
        self.processes["nginx"] = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                                   stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: answered(UnixConnection(self.socket_path)), self.processes["a"],
                     "instance a")
            wait_for(lambda: answered(http.client.HTTPConnection("127.0.0.1", self.port_b,
                                                                 timeout=10)),
                     self.processes["b"], "instance b")
            wait_for(lambda: answered(http.client.HTTPConnection("127.0.0.1", self.port,
                                                                 timeout=10)),
                     self.processes["nginx"], "nginx")
        except RuntimeError:
            self.stop()
            raise

    def get(self, path: str, headers: dict | None = None, timeout: float = 60):
        """(status, headers, body as sent: compressed if the server chose to)."""
        return raw_http.get(f"http://127.0.0.1:{self.port}", path, headers, timeout)

    def stop(self) -> None:
        """nginx with SIGQUIT (its graceful stop), the instances with SIGTERM."""
        for name, process in self.processes.items():
            if process.poll() is None:
                process.send_signal(signal.SIGQUIT if name == "nginx" else signal.SIGTERM)
        for name, process in self.processes.items():
            try:
                process.wait(timeout=40)
            except subprocess.TimeoutExpired:
                if name == "nginx":
                    process.kill()
                else:
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def start_stack(example, workdir: Path, env_a: dict | None = None) -> Stack:
    if not NGINX.is_file():
        unavailable(f"{NGINX} is missing (apt-get install nginx; tools/bootstrap does as root)")
    try:
        return Stack(example, workdir, env_a)
    except RuntimeError as exc:
        logs = "".join(f"\n--- {p.name}\n{p.read_text(errors='replace')[-3000:]}"
                       for p in sorted(workdir.rglob("*.log")))
        raise RuntimeError(f"{exc}{logs}") from None


@pytest.fixture(scope="module")
def stack(example, tmp_path_factory):
    started = start_stack(example, tmp_path_factory.mktemp("nginx"))
    yield started
    started.stop()


@pytest.fixture
def stalling_stack(example, tmp_path):
    """A site of its own (its instance a is killed) whose instance a runs
    stalling_worker.py: a request whose query holds STALL stalls there
    after gunicorn has written its answer's head."""
    here = str(Path(__file__).resolve().parent)
    env = dict(os.environ, GUNICORN_CMD_ARGS="--worker-class stalling_worker.StallAfterHead",
               STALL_MARK=str(tmp_path / "stalled"),
               PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))
    started = start_stack(example, tmp_path, env)
    started.stall_mark = tmp_path / "stalled"
    yield started
    started.stop()


GZIP = {"Accept-Encoding": "gzip"}


def test_through_nginx_the_page_bokehjs_and_exports_work_compressed(stack):
    status, headers, body = stack.get("/", GZIP)
    assert status == 200 and headers["Content-Encoding"] == "gzip"
    page = gzip.decompress(body).decode("utf-8")
    assert page.count('<div class="chart" id="chart-') == 8 and 'id="chart-map"' in page
    assert len(body) < len(page.encode("utf-8")) / 2
    # The page's headers come through: the nonce of its scripts is the one
    # its policy names.
    nonce = re.search(r"'nonce-([\w-]+)'", headers["Content-Security-Policy"]).group(1)
    assert re.findall(r'<script nonce="([\w-]+)"', page) == [nonce] * page.count("<script")
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    assert headers["Referrer-Policy"] == "same-origin"
    # BokehJS from disk, the URL the page names, for a year.
    bokehjs = re.search(r'<script [^>]*src="(/bokeh/static/js/bokeh\.min\.js\?v=\w+)"', page).group(1)
    status, headers, body = stack.get(bokehjs, GZIP)
    assert status == 200 and headers["Content-Encoding"] == "gzip"
    assert headers["Cache-Control"] == "public, max-age=31536000, immutable"
    assert "ETag" not in headers
    assert gzip.decompress(body) == bokehjs_bytes()
    # No other file of Bokeh's tree.
    assert stack.get("/bokeh/static/js/bokeh.js")[0] == 404
    # The exports and the health check.
    status, headers, body = stack.get("/export/a.zma?a_box=closed")
    assert status == 200 and headers["Content-Disposition"].startswith("attachment;")
    assert len([line for line in body.decode().splitlines() if not line.startswith("*")]) == 300
    # The JSON route of the live redraws, compressed, with the same charts.
    status, headers, body = stack.get("/page.json?map=0", GZIP)
    assert status == 200 and headers["Content-Encoding"] == "gzip"
    answer = json.loads(gzip.decompress(body))
    assert len(answer["charts"]) == 8 and answer["map"] is None
    status, headers, body = stack.get("/healthz")
    assert (status, body) == (200, b"ok\n") and headers["X-Cache-Status"] == "MISS"
    status, headers, body = stack.get("/?a_Vd=1e300")
    assert status == 400 and b"Vd must be between 0.001 and 1000 V RMS." in body


def bokehjs_bytes() -> bytes:
    from bokeh.util.paths import bokehjs_path

    return (Path(bokehjs_path()) / "js" / "bokeh.min.js").read_bytes()


def test_a_repeat_comes_from_the_cache_and_the_etag_gets_304(stack):
    query = "/?b_name=" + quote(f"Cached {time.time_ns()}")
    status, first, body = stack.get(query)
    assert status == 200 and first["X-Cache-Status"] == "MISS"
    status, again, body_again = stack.get(query)
    assert status == 200 and again["X-Cache-Status"] == "HIT" and body_again == body
    status, headers, body = stack.get(query, {"If-None-Match": first["ETag"]})
    assert (status, body) == (304, b"") and headers["X-Cache-Status"] == "HIT"
    # A page of messages is never kept: each request reaches an instance.
    bad = "/?a_D=" + quote(f"bad {time.time_ns()}")
    assert [stack.get(bad)[1]["X-Cache-Status"] for _ in range(2)] == ["MISS", "MISS"]


def test_fifty_slow_clients_do_not_stop_a_probe(stack):
    # Each holds a connection with half a request: to gunicorn directly, one
    # such client pins its only worker until the worker timeout.
    slow = []
    try:
        for _ in range(50):
            sock = socket.create_connection(("127.0.0.1", stack.port), timeout=10)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: loudspeaker\r\nX-Slow: ")
            slow.append(sock)
        for sock in slow:  # a byte more each, as a slow client sends
            sock.sendall(b"x")
        started = time.monotonic()
        for path in ("/healthz", "/export/b.frd", "/healthz"):
            assert stack.get(path, timeout=15)[0] == 200
        assert time.monotonic() - started < 15
    finally:
        for sock in slow:
            sock.close()


def test_an_instance_killed_under_load_loses_no_request(stack):
    # Three clients ask for distinct pages (no cache answers them) while
    # instance a is killed, master and worker, with SIGKILL: what it had in
    # flight and what comes after go to instance b.
    outcomes: list[int | str] = []
    lock = threading.Lock()
    done = threading.Event()
    numbers = iter(range(10**6))

    def client() -> None:
        for _ in range(6):
            with lock:
                n = next(numbers)
            path = (f"/export/a.frd?b_name=load+{n}&t={time.time_ns()}" if n % 2
                    else f"/?b_name=load+{n}+{time.time_ns()}")
            try:
                status = stack.get(path, timeout=60)[0]
            except (OSError, http.client.HTTPException) as exc:  # an answer cut short, too
                status = repr(exc)
            with lock:
                outcomes.append(status)
                if len(outcomes) >= 4:
                    done.set()

    threads = [threading.Thread(target=client) for _ in range(3)]
    for thread in threads:
        thread.start()
    assert done.wait(timeout=120)
    a = stack.processes["a"]
    os.killpg(a.pid, signal.SIGKILL)
    a.wait(timeout=10)
    for thread in threads:
        thread.join(timeout=180)
    assert not any(thread.is_alive() for thread in threads)
    assert outcomes == [200] * 18
    assert a.returncode == -signal.SIGKILL
    # nginx did meet the dead instance and sent those requests to b: a
    # request in flight cut off ("upstream prematurely closed connection",
    # after which a is marked down for a while) or reset, or a connection
    # refused ("connect() ... failed").  A healthy instance logs no error.
    failures = [line for line in (stack.logs / "nginx" / "error.log").read_text().splitlines()
                if "a.sock" in line and "[error]" in line]
    assert failures
    # Instance a is gone; b answers everything through nginx.
    assert stack.get("/healthz")[0] == 200


def test_a_worker_killed_after_gunicorn_wrote_the_head_loses_no_request(stalling_stack):
    # The worker holds an answer's head back until its body is written, so a
    # kill in between leaves nginx nothing of the answer, and nginx asks
    # instance b.  (Had the head reached nginx, nginx would have passed it
    # on, and the client would read a head and then the connection closed.)
    from stalling_worker import STALL

    stack = stalling_stack
    a = stack.processes["a"]
    with ThreadPoolExecutor(1) as pool:
        for _ in range(2):  # nginx takes the instances in turn
            path = f"/export/a.frd?b_name={STALL}&t={time.time_ns()}"
            answer = pool.submit(stack.get, path)
            while not stack.stall_mark.exists() and not answer.done():
                time.sleep(0.02)
            if stack.stall_mark.exists():
                break
            assert answer.result()[0] == 200  # instance b, which does not stall
        else:
            pytest.fail("neither request reached instance a")
        os.killpg(a.pid, signal.SIGKILL)
        status, headers, body = answer.result(timeout=60)
    assert a.wait(timeout=10) == -signal.SIGKILL
    assert status == 200
    assert body == raw_http.get(f"http://127.0.0.1:{stack.port_b}", path)[2]
    assert int(headers["Content-Length"]) == len(body) > 5000


def test_an_answer_larger_than_the_socket_buffer_outlives_its_worker(stalling_stack):
    # The live route's answer with a map of 60 x 40 boxes, larger than a Unix
    # socket's default send buffer.  A client asks for it on instance a's
    # socket and reads nothing.  The worker still hands the kernel the whole
    # answer and takes the next request (it has one worker); killed then,
    # the answer is still there to be read in full.
    stack = stalling_stack
    a = stack.processes["a"]
    default_buffer = int(Path("/proc/sys/net/core/wmem_default").read_text())
    largest_buffer = 2 * int(Path("/proc/sys/net/core/wmem_max").read_text())
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(30)
        sock.connect(stack.socket_path)
        sock.sendall(f"GET /page.json?map_vab_steps=60&t={time.time_ns()} HTTP/1.1\r\n"
                     "Host: loudspeaker\r\n\r\n".encode())
        assert answered(UnixConnection(stack.socket_path, timeout=30))
        os.killpg(a.pid, signal.SIGKILL)
        assert a.wait(timeout=10) == -signal.SIGKILL
        response = http.client.HTTPResponse(sock)
        response.begin()
        body = response.read()
    assert response.status == 200
    # Larger than the buffer a socket starts with (else this shows nothing),
    # and well within the largest the worker may ask for.
    assert default_buffer < len(body) < largest_buffer / 1.2, (default_buffer, largest_buffer)
    assert int(response.headers["Content-Length"]) == len(body)
    assert json.loads(body)["map"] is not None
