"""gunicorn's sync worker, except that a connection which sends nothing
for a few seconds after it is accepted is closed unanswered.

A browser opens connections ahead of the requests it expects (a
preconnect) and may leave one unused.  A sync worker that accepted such a
connection waits for its request until the master kills the worker at its
timeout; the dying worker then writes a 500 on that connection, and the
browser reads it as the answer to its next request on it (a live redraw
said "the server answered 500" after the page had stood idle for half a
minute).  A request that has begun arriving is read as gunicorn reads it:
a client that sends slowly still holds the worker, which is why a
deployment puts nginx in front.

gunicorn's master imports this module once, when it starts, and forks its
workers from it: a SIGHUP does not reload it, a restart does.
"""

from __future__ import annotations

import selectors
import time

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
