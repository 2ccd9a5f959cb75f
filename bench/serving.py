"""Serving figures of the example page, as gunicorn serves it (started by
examples/host_app.py, as ./demo starts it) with two workers:

  slowest   the slowest pages the form accepts (a map of 10,000 boxes, and
            4,000,000 levels: 800 boxes at 5,000 frequencies), four clients
            at once: each page's time, which graceful_timeout must exceed;
  sigterm   SIGTERM while both workers build such a page (and more requests
            wait in the listen queue): which requests are answered whole;
  memory    each worker's resident size over many varied pages (random box
            types, frequency grids and maps within the form's limits);
  wire      the bytes of the page and of BokehJS over the wire, plain and
            gzip-compressed by nginx with deploy/'s site (needs
            /usr/sbin/nginx).

    .venv/bin/python bench/serving.py [slowest sigterm memory wire] [--pages 400]

Every query is distinct, so nothing is answered from a cache.  The script
starts and stops its own servers on free 127.0.0.1 ports.
"""

from __future__ import annotations

import argparse
import gzip
import http.client
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlencode

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "deploy"))
import host_app  # noqa: E402  (the launcher ./demo runs)
import nginx_site  # noqa: E402

from webapp import form  # noqa: E402

SLOW_PAGES = {
    "10,000 boxes": {"map_vab_steps": "200", "map_fb_steps": "50"},
    "4,000,000 levels": {"a_points": "5000", "map_vab_steps": "40", "map_fb_steps": "20"},
}


class Server:
    def __init__(self, workers: int = 2, access_log: Path | None = None,
                 graceful_timeout: int | None = None):
        self.port = host_app.free_port()
        env = dict(os.environ)
        options = []
        if access_log is not None:  # each request's time in its worker, in microseconds
            options.append(f"--access-logfile {access_log} --access-logformat '%(D)s %(s)s %(U)s'")
        if graceful_timeout is not None:  # another setting than the shipped one
            options.append(f"--graceful-timeout {graceful_timeout}")
        if options:
            env["GUNICORN_CMD_ARGS"] = " ".join(options)
        self.process = host_app.start(self.port, workers, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, env=env)
        host_app.wait_until_serving(self.process, self.port)
        deadline = time.monotonic() + 60
        while len(self.worker_pids()) != workers:
            if time.monotonic() > deadline:
                raise SystemExit("the workers did not start")
            time.sleep(0.2)

    def worker_pids(self) -> list[int]:
        pid = self.process.pid
        return sorted(int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split())

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=60)


def fetch(port: int, path: str, headers: dict | None = None, timeout: float = 120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        body = resp.read()
        length = resp.getheader("Content-Length")
        whole = length is None or int(length) == len(body)
        return resp.status, resp.headers, body, whole
    finally:
        conn.close()


_numbers = iter(range(10**9))
_lock = threading.Lock()


def distinct(changes: dict[str, str]) -> str:
    with _lock:
        n = next(_numbers)
    return "/?" + urlencode({**changes, "b_name": f"Woofer 170, BL 6, request {n}"})


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    return float("nan")


def worker_seconds(log: Path) -> list[float]:
    """Each logged request's time inside its worker (from the access log)."""
    return [int(line.split()[0]) / 1e6 for line in log.read_text().splitlines() if line.strip()]


def slowest(rounds: int = 2) -> None:
    import tempfile

    log = Path(tempfile.mkdtemp(prefix="loudspeaker-bench-")) / "access.log"
    server = Server(access_log=log)
    try:
        for changes in SLOW_PAGES.values():  # warm both workers
            fetch(server.port, distinct(changes))
        print("## The slowest accepted pages, 2 workers, 4 clients at once\n")
        print("Each page's time in its worker (what graceful_timeout must cover), and as the")
        print("client saw it (the wait for a free worker included).\n")
        print("| page | pages | worker: median | worker: slowest | client: median | "
              "client: slowest | errors |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for name, changes in SLOW_PAGES.items():
            log.write_text("")
            times: list[float] = []
            errors = [0]

            def client() -> None:
                for _ in range(rounds):
                    start = time.perf_counter()
                    status, _, _, whole = fetch(server.port, distinct(changes))
                    with _lock:
                        times.append(time.perf_counter() - start)
                        errors[0] += not (status == 200 and whole)

            threads = [threading.Thread(target=client) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            times.sort()
            inside = sorted(worker_seconds(log))
            print(f"| {name} | {len(times)} | {statistics.median(inside):.2f} s "
                  f"| {inside[-1]:.2f} s | {statistics.median(times):.2f} s | {times[-1]:.2f} s "
                  f"| {errors[0]} |", flush=True)
    finally:
        server.stop()
    print()


def sigterm(requests: int = 6) -> None:
    print(f"## SIGTERM with {requests} slow pages sent at once to 2 workers\n")
    for graceful in (5, None):
        sigterm_once(requests, graceful)
    print()


def sigterm_once(requests: int, graceful: int | None) -> None:
    server = Server(graceful_timeout=graceful)
    outcomes: list[str] = []
    try:
        changes = SLOW_PAGES["10,000 boxes"]
        fetch(server.port, distinct(changes))

        def client() -> None:
            try:
                status, _, _, whole = fetch(server.port, distinct(changes))
                outcome = f"{status}{'' if whole else ' cut short'}"
            except (OSError, http.client.HTTPException) as exc:
                outcome = type(exc).__name__
            with _lock:
                outcomes.append(outcome)

        threads = [threading.Thread(target=client) for _ in range(requests)]
        for thread in threads:
            thread.start()
        time.sleep(0.5)  # both workers are building a page; the rest wait
        started = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        status = server.process.wait(timeout=60)
        stopped = time.monotonic() - started
        for thread in threads:
            thread.join()
    finally:
        server.stop()
    counts = {outcome: outcomes.count(outcome) for outcome in sorted(set(outcomes))}
    setting = f"graceful_timeout {graceful} s" if graceful else "as shipped"
    print(f"- {setting}: the master exited with status {status} after {stopped:.2f} s; "
          f"answers: {counts}", flush=True)


def varied_page(rng: random.Random) -> str:
    changes = {"a_box": rng.choice(list(form.BOX_TYPES)), "b_box": rng.choice(list(form.BOX_TYPES)),
               "a_points": str(rng.choice([50, 300, 1000, 2000])),
               "b_points": str(rng.choice([50, 120, 1000, 5000])),
               "a_Vab": f"{rng.uniform(5, 100):.1f}", "a_fb": f"{rng.uniform(25, 60):.1f}"}
    steps = rng.choice([(10, 10), (40, 40), (100, 20), (200, 10)])
    if int(changes["a_points"]) * steps[0] * steps[1] > form.MAX_MAP_SAMPLES:
        steps = (40, 40)
    changes |= {"map_vab_steps": str(steps[0]), "map_fb_steps": str(steps[1])}
    return distinct(changes)


def memory(pages: int) -> None:
    print(f"## Resident size of 2 workers over {pages} varied pages, 2 clients\n")
    server = Server()
    rng = random.Random(1)
    try:
        pids = server.worker_pids()
        seen = {pid: [rss_mib(pid)] for pid in pids}
        for _ in range(4):
            fetch(server.port, distinct({}))
        start = {pid: rss_mib(pid) for pid in pids}
        left = [pages]
        errors = [0]

        def client() -> None:
            while True:
                with _lock:
                    if left[0] == 0:
                        return
                    left[0] -= 1
                    done = pages - left[0]
                status, _, _, _ = fetch(server.port, varied_page(rng))
                with _lock:
                    errors[0] += status != 200
                if done % 25 == 0:
                    for pid in server.worker_pids():
                        seen.setdefault(pid, []).append(rss_mib(pid))

        threads = [threading.Thread(target=client) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print("| worker | after warming up | largest seen | at the end |")
        print("|---:|---:|---:|---:|")
        for i, pid in enumerate(sorted(seen), 1):
            sizes = seen[pid]
            print(f"| {i} | {start.get(pid, sizes[0]):.1f} MiB | {max(sizes):.1f} MiB "
                  f"| {sizes[-1]:.1f} MiB |")
        print(f"\n{errors[0]} errors\n")
    finally:
        server.stop()


def wire() -> None:
    if not Path(nginx_site.NGINX).exists():
        print("## Over the wire: skipped, /usr/sbin/nginx is missing\n")
        return
    import tempfile

    server = Server()
    workdir = Path(tempfile.mkdtemp(prefix="loudspeaker-nginx-"))
    port = host_app.free_port()
    site = nginx_site.render(f"127.0.0.1:{port}", [f"127.0.0.1:{server.port}"], workdir / "cache")
    nginx = subprocess.Popen(nginx_site.nginx_command(nginx_site.run_config(site, workdir / "nginx")),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                if fetch(port, "/healthz")[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise SystemExit("nginx did not answer")
            time.sleep(0.2)
        print("## Over the wire through nginx (deploy/), the example designs' page\n")
        print("| what | plain | gzip | ratio |")
        print("|---|---:|---:|---:|")
        _, _, page, _ = fetch(port, "/")
        _, headers, packed, _ = fetch(port, "/", {"Accept-Encoding": "gzip"})
        assert headers["Content-Encoding"] == "gzip" and len(gzip.decompress(packed)) > 0
        print(f"| page | {len(page):,} B | {len(packed):,} B | {len(page) / len(packed):.2f}x |")
        bokehjs = "/bokeh/static/js/bokeh.min.js"
        _, _, js, _ = fetch(port, bokehjs)
        _, headers, js_packed, _ = fetch(port, bokehjs, {"Accept-Encoding": "gzip"})
        print(f"| BokehJS | {len(js):,} B | {len(js_packed):,} B | {len(js) / len(js_packed):.2f}x |")
        print(f"\nA first visit: {len(page) + len(js):,} B plain, "
              f"{len(packed) + len(js_packed):,} B compressed\n")
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait(timeout=30)
        server.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("parts", nargs="*", default=["slowest", "sigterm", "memory", "wire"],
                        choices=["slowest", "sigterm", "memory", "wire"])
    parser.add_argument("--pages", type=int, default=400, help="pages of the memory part")
    args = parser.parse_args()
    print(f"# Serving the example page: {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.2f} at the start\n")
    for part in args.parts:
        if part == "memory":
            memory(args.pages)
        else:
            globals()[part]()
    print(f"load average {os.getloadavg()[0]:.2f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
