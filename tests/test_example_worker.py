"""The example worker's connection wrapper (examples/webapp/worker.py,
WholeAnswer) on real sockets, with nothing reading the other end: the
answer's head reaches the peer only together with the body's first bytes.
The worker itself, behind nginx and killed mid-answer, is tested in
tests/browser/test_host_nginx.py."""

from __future__ import annotations

import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

from webapp.worker import WholeAnswer  # noqa: E402

HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"


def waiting(sock: socket.socket) -> bytes:
    """What has reached `sock` so far, without waiting for more."""
    got = b""
    sock.setblocking(False)
    try:
        while chunk := sock.recv(1 << 20):
            got += chunk
    except BlockingIOError:
        pass
    finally:
        sock.setblocking(True)
    return got


@pytest.mark.parametrize("writes, arrived", [
    # (what gunicorn writes, what the peer may have after each write)
    ([HEAD, b"hello"], [b"", HEAD + b"hello"]),
    # An application's first part of the body may be empty.
    ([HEAD, b"", b"hello"], [b"", b"", HEAD + b"hello"]),
    ([HEAD, b"hel", b"lo"], [b"", HEAD + b"hel", b"lo"]),
], ids=["head-body", "empty-first-part", "body-in-two"])
def test_the_head_reaches_the_peer_only_with_the_bodys_first_bytes(writes, arrived):
    ours, peer = socket.socketpair()
    with ours, peer:
        answer = WholeAnswer(ours)
        seen = []
        for data in writes:
            answer.sendall(data)
            seen.append(waiting(peer))
        assert seen == arrived
