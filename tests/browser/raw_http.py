"""A plain GET over a fresh connection, for tests that must see the
server's own bytes and headers (no redirects, no decompression)."""

from __future__ import annotations

import http.client
from urllib.parse import urlsplit


def get(url: str, path: str = "/", headers: dict | None = None, timeout: float = 30):
    """GET a raw path of the server at `url`; (status, headers, body as sent)."""
    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()
