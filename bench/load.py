"""Load on the example page served as ./demo serves it: gunicorn started by
examples/host_app.py, with 1 and 2 worker processes, driven by 1, 2 and 4
client threads.  Prints, per setting, pages per second, the median and 95th
percentile latency and the errors; then each worker's resident size after
warming up and after a soak of 500 more pages.

Every request is computed: no request sends If-None-Match, and every query
is a distinct one (design B's name carries the request's number), so no
cache in front would answer either.  The page is the example designs' (eight
charts and a 40 x 40 box map).  The script starts and stops its own servers
on free 127.0.0.1 ports; it runs for a few minutes.

    .venv/bin/python bench/load.py [--requests 40] [--soak 500]
"""

from __future__ import annotations

import argparse
import http.client
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import host_app  # noqa: E402  (the launcher ./demo runs)


class Server:
    def __init__(self, workers: int):
        self.port = host_app.free_port()
        self.process = host_app.start(self.port, workers, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.workers = workers

    def wait(self) -> None:
        host_app.wait_until_serving(self.process, self.port)
        deadline = time.monotonic() + 60
        while len(self.worker_pids()) != self.workers:  # every worker booted
            if time.monotonic() > deadline:
                raise SystemExit("the workers did not start")
            time.sleep(0.2)

    def worker_pids(self) -> list[int]:
        pid = self.process.pid
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
        return sorted(int(p) for p in text.split())

    def stop(self) -> int:
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=30)


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    raise RuntimeError(f"no VmRSS for {pid}")


def fetch(port: int, path: str) -> tuple[int, int]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, len(resp.read())
    finally:
        conn.close()


class Counter:
    """Hands out request numbers, so that every query is distinct."""

    def __init__(self):
        self._next = 0
        self._lock = threading.Lock()

    def take(self) -> int:
        with self._lock:
            self._next += 1
            return self._next


def page_path(n: int) -> str:
    return "/?b_name=" + quote(f"Woofer 170, BL 6, request {n}")


def drive(port: int, clients: int, requests: int, numbers: Counter) -> dict:
    """`requests` pages shared among `clients` threads, each one request at
    a time; latencies in seconds, errors counted."""
    latencies: list[float] = []
    errors = 0
    left = [requests]
    lock = threading.Lock()

    def client() -> None:
        nonlocal errors
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            path = page_path(numbers.take())
            start = time.perf_counter()
            try:
                status, size = fetch(port, path)
                ok = status == 200 and size > 0
            except OSError:
                ok = False
            took = time.perf_counter() - start
            with lock:
                latencies.append(took)
                errors += not ok

    threads = [threading.Thread(target=client) for _ in range(clients)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    wall = time.perf_counter() - start
    latencies.sort()
    return {
        "pages_per_s": len(latencies) / wall,
        "median_ms": statistics.median(latencies) * 1000.0,
        "p95_ms": latencies[max(0, int(round(0.95 * len(latencies))) - 1)] * 1000.0,
        "errors": errors,
        "requests": len(latencies),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=40,
                        help="pages per setting of workers and clients (default 40)")
    parser.add_argument("--soak", type=int, default=500,
                        help="pages between the two readings of the workers' size (default 500)")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--clients", type=int, nargs="+", default=[1, 2, 4])
    args = parser.parse_args()

    print(f"# Load on the example page: {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.2f} at the start")
    print()
    print("| workers | clients | pages | pages/s | median | p95 | errors |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    numbers = Counter()
    rates: dict[tuple[int, int], float] = {}
    sizes: list[tuple[int, float, float]] = []
    soak_errors = 0
    for workers in args.workers:
        server = Server(workers)
        try:
            server.wait()
            # Every worker's first pages import and warm up Bokeh: not measured.
            drive(server.port, 2 * workers, 4 * workers, numbers)
            for clients in args.clients:
                row = drive(server.port, clients, args.requests, numbers)
                rates[workers, clients] = row["pages_per_s"]
                print(f"| {workers} | {clients} | {row['requests']} | {row['pages_per_s']:.2f} "
                      f"| {row['median_ms']:.0f} ms | {row['p95_ms']:.0f} ms | {row['errors']} |",
                      flush=True)
            if workers == max(args.workers) and args.soak:
                pids = server.worker_pids()
                before = {pid: rss_mib(pid) for pid in pids}
                soak = drive(server.port, 2 * workers, args.soak, numbers)
                soak_errors = soak["errors"]
                after = {pid: rss_mib(pid) for pid in server.worker_pids() if pid in before}
                sizes = [(pid, before[pid], after[pid]) for pid in pids if pid in after]
        finally:
            status = server.stop()
            if status != 0:
                print(f"(the server with {workers} workers exited with status {status})")
    print()
    for workers in args.workers:
        if (workers, 1) in rates and (workers, 4) in rates:
            print(f"{workers} worker(s): 4 clients get {rates[workers, 4] / rates[workers, 1]:.2f}x "
                  "the pages per second of 1 client")
    if sizes:
        print()
        print(f"Resident size of each of the {max(args.workers)} workers, after warming up and "
              f"after {args.soak} more pages ({soak_errors} errors):")
        print()
        print("| worker | before | after | change |")
        print("|---:|---:|---:|---:|")
        for i, (_, before, after) in enumerate(sizes, 1):
            print(f"| {i} | {before:.1f} MiB | {after:.1f} MiB | {after - before:+.1f} MiB |")
    print()
    print(f"load average {os.getloadavg()[0]:.2f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
