"""The example worker's connection wrapper (examples/webapp/worker.py,
WholeAnswer) on real sockets, with nothing reading the other end: the
answer's head reaches the peer only together with the body's first bytes,
and the send buffer the answer is written into is never made smaller than
the socket had (a TCP socket's autotuned buffer is larger than SO_SNDBUF
may ask for on a machine with the default net.core.wmem_max).  The
worker itself, behind nginx and killed mid-answer, is tested in
test_host_nginx.py."""

from __future__ import annotations

import socket
import sys
from pathlib import Path

import pytest

HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
SO_SNDBUFFORCE = getattr(socket, "SO_SNDBUFFORCE", 32)  # (Linux; CAP_NET_ADMIN)


@pytest.fixture
def WholeAnswer(example):
    """The wrapper, from the example (which needs gunicorn: see conftest.py)."""
    from webapp.worker import WholeAnswer

    return WholeAnswer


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
def test_the_head_reaches_the_peer_only_with_the_bodys_first_bytes(WholeAnswer, writes, arrived):
    ours, peer = socket.socketpair()
    with ours, peer:
        answer = WholeAnswer(ours)
        seen = []
        for data in writes:
            answer.sendall(data)
            seen.append(waiting(peer))
        assert seen == arrived


def wmem_max() -> int:
    return int(Path("/proc/sys/net/core/wmem_max").read_text())


def unix_default():
    return socket.socketpair()


def tcp_autotuned():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        peer = socket.create_connection(listener.getsockname())
        ours = listener.accept()[0]
    if ours.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) <= 2 * wmem_max():
        ours.close()
        peer.close()
        pytest.skip("this machine's wmem_max lets SO_SNDBUF ask for as much as TCP gave")
    return ours, peer


def unix_forced():
    # A buffer three times what SO_SNDBUF may ask for, as a TCP socket's
    # autotuning gives one where wmem_max is the default.
    ours, peer = socket.socketpair()
    try:
        ours.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, 3 * wmem_max())
    except PermissionError:
        ours.close()
        peer.close()
        pytest.skip("SO_SNDBUFFORCE needs CAP_NET_ADMIN")
    return ours, peer


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux's send buffers")
@pytest.mark.parametrize("connect, share", [
    # An answer half again the default buffer: the buffer is raised.
    (unix_default, 1.5),
    # An answer of 70 % of a buffer larger than any request could give:
    # the buffer is kept as it is.
    (tcp_autotuned, 0.7),
    (unix_forced, 0.7),
], ids=["unix-default", "tcp-autotuned", "unix-larger-than-wmem-max"])
def test_a_whole_answer_the_buffer_can_take_is_queued_without_a_reader(WholeAnswer, connect,
                                                                       share):
    ours, peer = connect()
    with ours, peer:
        had = ours.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)
        body = b"x" * int(share * had)
        ours.settimeout(5)  # a write that waits for a reader fails here
        answer = WholeAnswer(ours)
        answer.sendall(HEAD)
        answer.sendall(body)
        assert ours.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) >= had
        peer.settimeout(5)
        got = bytearray()
        while len(got) < len(HEAD) + len(body) and (chunk := peer.recv(1 << 20)):
            got += chunk
        assert got == HEAD + body
