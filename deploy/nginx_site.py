"""Render the example's nginx site (deploy/loudspeaker.nginx.conf.in), or run
nginx with it in the foreground without installing anything.

    python deploy/nginx_site.py > /etc/nginx/sites-available/loudspeaker
    python deploy/nginx_site.py --listen 8080 --upstream 127.0.0.1:8001 --upstream 127.0.0.1:8002 \\
        --run build/nginx          # nginx in the foreground, every file under build/nginx

Run it with the Python that serves the page (its Bokeh is the one whose
BokehJS nginx serves).  The tests (tests/browser/test_host_nginx.py) and
bench/serving.py run nginx through `run_config` the same way.
"""

from __future__ import annotations

import argparse
import os
import pwd
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TEMPLATE = HERE / "loudspeaker.nginx.conf.in"
NGINX = "/usr/sbin/nginx"
# As deploy/loudspeaker@.service binds its instances a and b.
DEFAULT_UPSTREAMS = ["unix:/run/loudspeaker-a/gunicorn.sock", "unix:/run/loudspeaker-b/gunicorn.sock"]


def bokeh_dir() -> Path:
    from bokeh.util.paths import bokehjs_path

    return Path(bokehjs_path()).resolve()


def render(listen: str, upstreams: list[str], cache_dir: Path) -> str:
    """The site's text for nginx's http block."""
    servers = "\n".join(f"    server {upstream} max_fails=1 fail_timeout=10s;" for upstream in upstreams)
    text = TEMPLATE.read_text(encoding="utf-8")
    for name, value in (("LISTEN", listen), ("UPSTREAM_SERVERS", servers),
                        ("CACHE_DIR", str(cache_dir)), ("BOKEH_DIR", str(bokeh_dir()))):
        text = text.replace(f"@{name}@", value)
    if "@" in "".join(line.split("#")[0] for line in text.splitlines()):
        raise RuntimeError("a placeholder of the template was not filled")
    return text


def run_config(site: str, workdir: Path) -> Path:
    """Write a main nginx.conf under `workdir` that includes `site`, with its
    pid file, logs and temporary files there too; return its path.  Run as
    root, nginx's workers stay root's (as this user's otherwise), so that
    they can read and write what this process made."""
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "site.conf").write_text(site, encoding="utf-8")
    user = pwd.getpwuid(os.getuid()).pw_name
    temp = "\n".join(f"    {kind}_temp_path {workdir / kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = workdir / "nginx.conf"
    conf.write_text(f"""\
{"user " + user + ";" if os.getuid() == 0 else ""}
worker_processes 1;
pid {workdir / "nginx.pid"};
error_log {workdir / "error.log"} warn;
events {{ worker_connections 1024; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log {workdir / "access.log"};
{temp}
    include {workdir / "site.conf"};
}}
""", encoding="utf-8")
    return conf


def nginx_command(conf: Path) -> list[str]:
    """nginx in the foreground with `conf` (SIGQUIT stops it gracefully)."""
    return [NGINX, "-p", str(conf.parent), "-c", str(conf), "-g", "daemon off;"]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--listen", default="80", help="nginx's listen argument (default 80)")
    parser.add_argument("--upstream", action="append", metavar="ADDRESS",
                        help="a gunicorn instance: unix:PATH or HOST:PORT (repeat for each; "
                             f"default {' and '.join(DEFAULT_UPSTREAMS)})")
    parser.add_argument("--cache-dir", type=Path, default=Path("/var/cache/nginx/loudspeaker"))
    parser.add_argument("--run", type=Path, metavar="DIR",
                        help="run nginx in the foreground with the site, its files under DIR")
    args = parser.parse_args(argv)
    if args.run:
        args.run = args.run.resolve()
        if args.cache_dir == parser.get_default("cache_dir"):
            args.cache_dir = args.run / "cache"
    site = render(args.listen, args.upstream or DEFAULT_UPSTREAMS, args.cache_dir.resolve())
    if not args.run:
        sys.stdout.write(site)
        return 0
    command = nginx_command(run_config(site, args.run))
    print("Running", " ".join(command), flush=True)
    return subprocess.call(command)


if __name__ == "__main__":
    sys.exit(main())
