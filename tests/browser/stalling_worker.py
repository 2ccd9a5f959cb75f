"""The example's worker (examples/webapp/worker.py), made to stall for a
minute right after gunicorn has written an answer's head, for a request
whose query holds STALL: the moment at which a kill cuts an answer in two,
held open so that a test can kill the worker there.

A test starts an instance with it through gunicorn's environment
(GUNICORN_CMD_ARGS="--worker-class stalling_worker.StallAfterHead", this
folder on PYTHONPATH); the worker writes its process id to the file
STALL_MARK names once it stalls.
"""

from __future__ import annotations

import os
import time
from pathlib import Path

from gunicorn.http import wsgi
from webapp.worker import PromptSyncWorker

STALL = "stall-after-head"


class StallAfterHead(PromptSyncWorker):
    def init_process(self):
        send_headers = wsgi.Response.send_headers
        mark = Path(os.environ["STALL_MARK"])

        def send_headers_then_stall(response):
            send_headers(response)
            if STALL in (response.req.query or ""):
                mark.write_text(str(os.getpid()))
                time.sleep(60)

        wsgi.Response.send_headers = send_headers_then_stall
        super().init_process()  # (runs the worker's loop; never returns)
