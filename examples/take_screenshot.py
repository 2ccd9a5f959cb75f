"""Take the README's screenshot of the example page (docs/screenshot.png).

Uses Debian's Chromium (/usr/bin/chromium) through Playwright, headless,
with the page served by gunicorn (examples/host_app.py, as ./demo serves it)
on a free 127.0.0.1 port:

    .venv/bin/python examples/take_screenshot.py [out.png]
"""

from __future__ import annotations

import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from playwright.sync_api import sync_playwright

import host_app

CHROMIUM_ARGS = [
    "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--no-first-run", "--disable-sync",
]
ALL_IDLE = "n => window.Bokeh !== undefined && Bokeh.documents.length === n" \
           " && Bokeh.documents.every(doc => doc.is_idle)"


def main(out: Path) -> None:
    port = host_app.free_port()
    server = host_app.start(port, workers=1, stdout=subprocess.DEVNULL)
    try:
        host_app.wait_until_serving(server, port)
        url = f"http://127.0.0.1:{port}/"
        with sync_playwright() as pw, tempfile.TemporaryDirectory() as profile:
            context = pw.chromium.launch_persistent_context(
                profile, executable_path="/usr/bin/chromium", headless=True,
                args=CHROMIUM_ARGS, viewport={"width": 1440, "height": 1000})
            page = context.new_page()
            page.goto(url)
            page.wait_for_function(ALL_IDLE, arg=9)  # eight charts and the map
            # Show the shared tooltip: the pointer on the level curve at ~1 kHz.
            pos = page.evaluate("""() => {
                const view = [...Bokeh.index].find(v => v.model.name === "chart-level");
                const data = view.model.renderers[0].data_source.data;
                const i = data.x.findIndex(x => x >= 1000);
                const box = view.el.getBoundingClientRect();
                return [box.left + view.frame.x_scale.compute(data.x[i]),
                        box.top + view.frame.y_scale.compute(data.y1[i])];
            }""")
            page.mouse.move(*pos)
            page.locator(".bk-tooltip-row-label:visible").first.wait_for()
            out.parent.mkdir(parents=True, exist_ok=True)
            page.screenshot(path=str(out), full_page=True)
            context.close()
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=15)
    print(f"Wrote {out}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "docs" / "screenshot.png")
