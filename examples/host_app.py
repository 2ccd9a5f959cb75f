"""Serve the example page (examples/webapp) with gunicorn, or write it to a file.

    python examples/host_app.py [--port 8000] [--workers N]
    python examples/host_app.py --bind unix:/run/loudspeaker/a.sock --forwarded-allow-ips 127.0.0.1
    python examples/host_app.py --write-page out.html

Serving replaces this process with gunicorn's master (``exec``), so the
process ./demo started is the master: SIGTERM or Ctrl+C stops it and every
worker, and it exits with status 0.  gunicorn's settings are in
examples/gunicorn.conf.py.
"""

from __future__ import annotations

import argparse
import os
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
CONFIG = HERE / "gunicorn.conf.py"
HOST = "127.0.0.1"


def default_workers() -> int:
    """One worker process per core this process may run on."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def gunicorn_command(port: int, workers: int, bind: str | None = None,
                     forwarded_allow_ips: str | None = None) -> list[str]:
    """The command that serves the page: gunicorn with the example's settings,
    on 127.0.0.1:`port` or on `bind` (address:port, or unix:PATH)."""
    command = [sys.executable, "-m", "gunicorn", "--config", str(CONFIG),
               "--bind", bind or f"{HOST}:{port}", "--workers", str(workers)]
    if forwarded_allow_ips is not None:
        command += ["--forwarded-allow-ips", forwarded_allow_ips]
    return command


def parse_bind(bind: str) -> tuple[str, int] | str:
    """(host, port) of an address:port ([v6]:port too), or a Unix socket's
    path (unix:PATH); ValueError if it is neither."""
    if bind.startswith("unix:"):
        if not bind[5:]:
            raise ValueError("unix: needs a path")
        return bind[5:]
    host, sep, port = bind.rpartition(":")
    if not sep or not host or not port.isascii() or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError("expected ADDRESS:PORT with a port from 1 to 65535, or unix:PATH")
    return host.removeprefix("[").removesuffix("]"), int(port)


def port_problem(port: int, host: str = HOST) -> str | None:
    """Why gunicorn could not listen on the port, if it could not now."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as gunicorn does
        try:
            sock.bind((host, port))
        except OSError as exc:
            return exc.strerror or str(exc)
    return None


# Starting the example from another process, as ./demo starts it (the tests,
# bench/load.py and take_screenshot.py).


def free_port() -> int:
    """A port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


def start(port: int, workers: int, *options: str, **popen) -> subprocess.Popen:
    """Start this launcher serving on `port` in a process of its own, which
    becomes gunicorn's master (SIGTERM stops it); `options` are more of its
    command line (--bind, --forwarded-allow-ips)."""
    return subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--port", str(port),
                             "--workers", str(workers), *options], stdin=subprocess.DEVNULL, **popen)


def wait_until_serving(process: subprocess.Popen, port: int, timeout: float = 60.0) -> None:
    """Return once a worker answers (the master listens before its workers
    run); raise RuntimeError if the process exits or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise RuntimeError(f"the server exited with status {process.returncode}")
        try:
            with urllib.request.urlopen(f"http://{HOST}:{port}/bokeh/static/js/bokeh.min.js",
                                        timeout=5) as resp:
                if resp.status == 200:
                    return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"the server did not serve within {timeout:g} s")
        time.sleep(0.2)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Compare two loudspeaker designs in a web page.")
    parser.add_argument("--port", type=int, default=8000, help="port on 127.0.0.1 (default 8000)")
    parser.add_argument("--workers", type=int, default=default_workers(),
                        help="gunicorn worker processes (default: one per core, here %(default)s)")
    parser.add_argument("--bind", metavar="ADDRESS",
                        help="listen on ADDRESS:PORT or on a Unix socket, unix:PATH, instead of "
                             "127.0.0.1:PORT (behind a reverse proxy: see deploy/)")
    parser.add_argument("--forwarded-allow-ips", metavar="IPS",
                        help="addresses of the proxies whose X-Forwarded-* headers are trusted, "
                             "comma-separated (gunicorn's forwarded_allow_ips; default 127.0.0.1)")
    parser.add_argument("--write-page", metavar="FILE",
                        help="write the page for the example designs to FILE and exit")
    args = parser.parse_args(argv)
    if args.write_page:
        if str(HERE) not in sys.path:
            sys.path.insert(0, str(HERE))
        from webapp.factory import write_page

        status = write_page(Path(args.write_page))
        print(f"Wrote {args.write_page}")
        return 0 if status == 200 else 1
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    if not args.bind and not 0 < args.port < 65536:
        parser.error("--port must be from 1 to 65535")
    try:
        where = parse_bind(args.bind) if args.bind else (HOST, args.port)
    except ValueError as exc:
        parser.error(f"--bind {args.bind}: {exc}")
    if isinstance(where, tuple):
        problem = port_problem(where[1], where[0])
        shown = args.bind or f"{HOST}:{args.port}"
        if problem:
            print(f"Cannot listen on {shown}: {problem}", file=sys.stderr)
            return 1
        url = f"http://{shown}/"
    else:
        url = f"the Unix socket {where}"
    print(f"Serving the example at {url} with {args.workers} gunicorn "
          "workers (Ctrl+C stops it)", flush=True)
    command = gunicorn_command(args.port, args.workers, args.bind, args.forwarded_allow_ips)
    os.execv(command[0], command)
    return 1  # not reached


if __name__ == "__main__":
    sys.exit(main())
