"""Serve the example page (examples/webapp) with gunicorn, or write it to a file.

    python examples/host_app.py [--port 8000] [--workers N]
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
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
CONFIG = HERE / "gunicorn.conf.py"
HOST = "127.0.0.1"


def default_workers() -> int:
    """One worker process per core this process may run on."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def gunicorn_command(port: int, workers: int) -> list[str]:
    """The command that serves the page: gunicorn with the example's settings."""
    return [sys.executable, "-m", "gunicorn", "--config", str(CONFIG),
            "--bind", f"{HOST}:{port}", "--workers", str(workers)]


def port_problem(port: int) -> str | None:
    """Why gunicorn could not listen on the port, if it could not now."""
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as gunicorn does
        try:
            sock.bind((HOST, port))
        except OSError as exc:
            return exc.strerror or str(exc)
    return None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Compare two loudspeaker designs in a web page.")
    parser.add_argument("--port", type=int, default=8000, help="port on 127.0.0.1 (default 8000)")
    parser.add_argument("--workers", type=int, default=default_workers(),
                        help="gunicorn worker processes (default: one per core, here %(default)s)")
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
    if not 0 < args.port < 65536:
        parser.error("--port must be from 1 to 65535")
    problem = port_problem(args.port)
    if problem:
        print(f"Cannot listen on {HOST}:{args.port}: {problem}", file=sys.stderr)
        return 1
    print(f"Serving the example at http://{HOST}:{args.port}/ with {args.workers} gunicorn "
          "workers (Ctrl+C stops it)", flush=True)
    command = gunicorn_command(args.port, args.workers)
    os.execv(command[0], command)
    return 1  # not reached


if __name__ == "__main__":
    sys.exit(main())
