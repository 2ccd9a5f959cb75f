"""gunicorn's sync worker, except that a connection which sends nothing
for a few seconds after it is accepted is closed unanswered, and that an
answer's head goes out with its body, in one write.

A browser opens connections ahead of the requests it expects (a
preconnect) and may leave one unused.  A sync worker that accepted such a
connection waits for its request until the master kills the worker at its
timeout; the dying worker then writes a 500 on that connection, and the
browser reads it as the answer to its next request on it (a live redraw
said "the server answered 500" after the page had stood idle for half a
minute).  A request that has begun arriving is read as gunicorn reads it:
a client that sends slowly still holds the worker, which is why a
deployment puts nginx in front.

nginx passes an answer's head on to its client as soon as it has read it.
gunicorn writes the head and the body with two writes: a worker killed
between them (SIGKILL, the kernel's OOM killer, a crash) left nginx a head
it had already passed on, and its client an answer cut short.  Killed
before writing anything, the instance is one that dropped the request, and
nginx sends it to the other instance.  So the worker hands the kernel each
answer whole: the head waits for the body's first bytes (`WholeAnswer`).

gunicorn's master imports this module once, when it starts, and forks its
workers from it: a SIGHUP does not reload it, a restart does.
"""

from __future__ import annotations

import selectors
import socket
import time
from pathlib import Path

from gunicorn.workers.sync import SyncWorker

# How long an accepted connection may stay silent.  A client sends its
# request at once after connecting; only a connection opened ahead of time
# waits, and closing it costs the browser a new connection when it has a
# request after all.
FIRST_BYTE_TIMEOUT = 5.0


class PromptSyncWorker(SyncWorker):
    """A sync worker that closes a connection silent for
    FIRST_BYTE_TIMEOUT seconds after it was accepted."""

    def handle(self, listener, client, addr):
        if not self.first_byte_arrives(client):
            self.log.debug("Closing a connection that sent nothing in %g s", FIRST_BYTE_TIMEOUT)
            client.close()
            return
        if not self.cfg.is_ssl:  # (gunicorn wraps a TLS connection itself)
            client = WholeAnswer(client)
        super().handle(listener, client, addr)

    def first_byte_arrives(self, client) -> bool:
        """Whether `client` becomes readable (a byte, or its close) within
        FIRST_BYTE_TIMEOUT.  The master kills a worker that has not told
        it it lives for a worker timeout, which may be shorter than the
        wait: the worker tells it at least every half timeout
        (self.timeout), as gunicorn's own wait for a connection does."""
        deadline = time.monotonic() + FIRST_BYTE_TIMEOUT
        # (A selector, not select.select, which takes no descriptor past 1023.)
        with selectors.DefaultSelector() as selector:
            selector.register(client, selectors.EVENT_READ)
            while (left := deadline - time.monotonic()) > 0:
                self.notify()
                if selector.select(min(left, self.timeout or left)):
                    return True
        return False


class WholeAnswer:
    """An accepted connection as gunicorn's response writes to it, except
    that the first write (the answer's head: its status line and headers)
    is held back and sent together with the next one that has bytes (the
    body, or its first part), in one write into a send buffer that can
    take it all.

    A write that finds room in the socket's send buffer is copied into the
    kernel without waiting, and a kill takes effect only when the process
    waits or returns from the kernel: what the write queued is delivered
    after the process is gone.  Linux gives a socket twice the buffer asked
    for (room for its own bookkeeping), and takes a request of at most
    net.core.wmem_max; an answer larger than that can still be cut, by a
    kill while the write waits for the reader.  A TCP socket's buffer grows
    by itself (autotuning, up to the last figure of net.ipv4.tcp_wmem, 4 MiB
    by default) and on the loopback starts at about 4 MB, past what a
    request may ask for on a machine that keeps the default wmem_max: a
    request would shrink it, so the worker makes none that would not enlarge
    the buffer.

    The held head goes out before anything else is done with the
    connection (a shutdown, a close, a sendfile): nothing but the next
    write is ever put after it.
    """

    def __init__(self, sock: socket.socket):
        self._sock = sock
        self._head: bytes | None = None
        self._written = False

    def sendall(self, data: bytes) -> None:
        if not self._written:
            self._written = True
            self._head = bytes(data)
            return
        if self._head is None:
            self._sock.sendall(data)
            return
        if not data:
            return  # (an empty first part of the body: the head waits for bytes)
        answer = self._head + data
        self._head = None
        self._make_room(len(answer))
        self._sock.sendall(answer)

    def _make_room(self, size: int) -> None:
        try:
            has = self._sock.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)
            if has < 2 * size and 2 * min(size, largest_buffer_request(size)) > has:
                self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, size)
        except OSError:
            pass  # the buffer the socket has: an answer that fits is still whole

    def _send_head(self) -> None:
        if self._head is not None:
            head, self._head = self._head, None
            self._sock.sendall(head)

    def close(self) -> None:
        try:
            self._send_head()
        except OSError:
            pass  # the peer has gone; what is left is closing the socket
        finally:
            self._sock.close()

    def __getattr__(self, name: str):
        # Any other use of the connection (shutdown, sendfile, send, ...)
        # comes after the held head.
        self._send_head()
        return getattr(self._sock, name)


def largest_buffer_request(default: int) -> int:
    """The largest send buffer a socket may ask for (net.core.wmem_max; the
    kernel reduces a larger request to it), or `default` where the system
    does not say."""
    try:
        return int(Path("/proc/sys/net/core/wmem_max").read_text())
    except (OSError, ValueError):
        return default
