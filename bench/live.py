"""Live redraws of the example page against full loads, in Chromium.

Starts the example as ./demo does (gunicorn with 2 workers, via
examples/host_app.py) and Debian's Chromium (Playwright, headless), then,
over a table of edits, measures in one run:

- live: the time from a new value typed into a field of the page (one
  `fill`) until every chart is redrawn and, where the edit reads it, the box
  map too (set into the map drawn, or embedded anew when its structure
  changed); the page's script marks the form drawn once the animation frame
  that paints it has been rendered;
- full load: the time from asking for the page of the same change
  (`page.goto` of its address) until every Bokeh document of it is idle.

Each is taken twice: on the page's own clock (from the field's input event
to the drawing's `live:drawn` event; from the start of the navigation to
the first animation frame in which every Bokeh document is idle), and on
the driver's clock around Playwright's calls, which adds Playwright's own
work (`fill` waits for the field to be stable over animation frames before
it types, and each wait polls the page once a frame).

Every value is a new one, so neither the browser's cache nor a 304 answers.
Then the server's time for the page and for the JSON route (with the map's
figure, with the map as data for a page that has a map of its structure,
and without the map), measured by a client on 127.0.0.1, and the sizes of
the answers, raw and gzip-compressed.  Prints medians and ratios; runs for a
couple of minutes.

    .venv/bin/python bench/live.py [--repeats 7]
"""

from __future__ import annotations

import argparse
import gzip
import http.client
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import urlencode

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import host_app  # noqa: E402  (the launcher ./demo runs)
from webapp import form  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
ARGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--no-first-run", "--disable-sync"]
DOCUMENTS = 9  # eight charts and the map
ALL_IDLE = """n => window.Bokeh !== undefined && Bokeh.documents.length === n
    && Bokeh.documents.every(doc => doc.is_idle)"""
DRAWN = """() => { const f = document.getElementById("designs-form");
    return f.dataset.drawn === f.dataset.asked; }"""
# The page's clock: when every Bokeh document of a new page is first idle
# (since the start of its navigation), and when a value typed is drawn.
CLOCK = """(() => {
    const n = %d;
    const idle = () => window.Bokeh !== undefined && Bokeh.documents.length === n
        && Bokeh.documents.every(doc => doc.is_idle);
    const check = () => { if (idle()) window.__idleAt = performance.now(); else requestAnimationFrame(check); };
    requestAnimationFrame(check);
    document.addEventListener("input", e => { window.__typedAt ??= e.timeStamp; }, true);
    document.addEventListener("live:drawn", () => { window.__drawnAt = performance.now(); });
})();""" % DOCUMENTS

# (what is edited, field, i -> a value distinct for every repeat); whether
# the map is redrawn follows from the field (design A's or the map's).
EDITS = (
    ("design A's BL (map redrawn)", "a_BL", lambda i: f"{8 + 0.01 * (i + 1):g}"),
    ("design B's Vab", "b_Vab", lambda i: f"{30 + 0.5 * (i + 1):g}"),
    ("design B's points (axis)", "b_points", lambda i: str(121 + i)),
    ("map's Vab steps (map only)", "map_vab_steps", lambda i: str(30 + i)),
)


def get(port: int, path: str) -> tuple[float, bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        start = time.perf_counter()
        conn.request("GET", path)
        body = conn.getresponse().read()
        return time.perf_counter() - start, body
    finally:
        conn.close()


def ms(seconds: list[float]) -> str:
    return f"{1000 * statistics.median(seconds):.0f} ms"


def row(label: str, live: list[float], full: list[float]) -> str:
    return (f"| {label} | {ms(live)} | {ms(full)} | "
            f"{statistics.median(full) / statistics.median(live):.1f}x |")


def browser_table(url: str, repeats: int) -> None:
    from playwright.sync_api import sync_playwright

    with sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=CHROMIUM, args=ARGS, headless=True)
        page = browser.new_page(viewport={"width": 1400, "height": 1000})
        page.add_init_script(CLOCK)
        page.set_default_timeout(60_000)
        errors: list[str] = []
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        page.goto(url)
        page.wait_for_function(ALL_IDLE, arg=DOCUMENTS)
        rows = {"page": [], "driver": []}
        every = {clock: ([], []) for clock in rows}
        for label, field, value in EDITS:
            times = {clock: ([], []) for clock in rows}
            base = form.default_form()
            for i in range(repeats):
                # Live: the page of the example designs, one field typed.
                page.goto(url + "?" + urlencode(base))
                page.wait_for_function(ALL_IDLE, arg=DOCUMENTS)
                start = time.perf_counter()
                page.fill(f"#{field}", value(i))
                page.wait_for_function(DRAWN, polling="raf")
                times["driver"][0].append(time.perf_counter() - start)
                times["page"][0].append(
                    page.evaluate("window.__drawnAt - window.__typedAt") / 1000)
                # Full load: the page of the same change, asked for anew.
                changed = urlencode({**base, field: value(i + repeats)})
                start = time.perf_counter()
                page.goto(url + "?" + changed)
                page.wait_for_function(ALL_IDLE, arg=DOCUMENTS, polling="raf")
                times["driver"][1].append(time.perf_counter() - start)
                page.wait_for_function("() => window.__idleAt !== undefined")
                times["page"][1].append(page.evaluate("window.__idleAt") / 1000)
            for clock in rows:
                rows[clock].append(row(label, *times[clock]))
                every[clock][0].extend(times[clock][0])
                every[clock][1].extend(times[clock][1])
        browser.close()
    for clock, title in (("page", "on the page's clock"), ("driver", "on the driver's clock")):
        print(f"Live redraw against full load, {title}, median of {repeats} each, in Chromium:\n")
        print("| edit | live redraw | full load | full / live |")
        print("|---|---:|---:|---:|")
        print("\n".join(rows[clock]))
        print(row("all edits", *every[clock]))
        print()
    if errors:
        raise SystemExit(f"script errors on the page: {errors}")


def server_table(port: int, repeats: int) -> None:
    print(f"\nServer time (client on 127.0.0.1, median of {repeats}) and size of the answer:\n")
    print("| answer | time | raw | gzip |")
    print("|---|---:|---:|---:|")
    query = urlencode(form.default_form())
    key = re.search(rb'id="chart-map" data-key="(\w+)"', get(port, f"/?{query}")[1]).group(1).decode()
    page_time = None
    for label, path in (("page", f"/?{query}"), ("JSON, with the map's figure", f"/page.json?{query}"),
                        ("JSON, with the map as data", f"/page.json?{query}&map={key}"),
                        ("JSON, without the map", f"/page.json?{query}&map=0")):
        get(port, path)  # warm-up
        runs = [get(port, path) for _ in range(repeats)]
        median = statistics.median(t for t, _ in runs)
        body = runs[-1][1]
        ratio = "" if page_time is None else f" ({page_time / median:.0f}x faster)"
        page_time = page_time or median
        print(f"| {label} | {1000 * median:.0f} ms{ratio} | {len(body) / 1024:.0f} kB "
              f"| {len(gzip.compress(body)) / 1024:.0f} kB |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    port = host_app.free_port()
    process = host_app.start(port, 2, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        host_app.wait_until_serving(process, port)
        browser_table(f"http://127.0.0.1:{port}/", args.repeats)
        server_table(port, args.repeats * 3)
    finally:
        process.terminate()
        process.wait(timeout=30)


if __name__ == "__main__":
    main()
