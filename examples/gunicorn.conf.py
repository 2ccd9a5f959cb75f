"""gunicorn's settings for the example page (examples/host_app.py passes
this file, the address and the number of workers).

Sync workers: one request at a time per worker process, so each page's
Python (eight Bokeh charts and the box map) has a core of its own.  A
client that sends its request slowly holds a worker all that time, so a
deployment puts a reverse proxy in front, which buffers slow clients:
deploy/ has nginx's site and a systemd unit.
"""

from pathlib import Path

# "webapp.factory:create_app()" is imported from here.
pythonpath = str(Path(__file__).resolve().parent)
wsgi_app = "webapp.factory:create_app()"
# gunicorn's sync worker, except that a connection which sends nothing
# for 5 s is closed unanswered (webapp/worker.py): a browser's unused
# preconnection no longer holds a worker until its timeout.
worker_class = "webapp.worker.PromptSyncWorker"
proc_name = "loudspeaker-example"

# A worker silent for this long is killed and replaced.  The slowest pages
# the form accepts (a map of 10,000 boxes, or 4,000,000 levels) took 0.5 s
# to 0.6 s on the 2-core development machine and about a second when it was
# loaded, so 30 s leaves a wide margin and still replaces a hung worker
# within half a minute.
timeout = 30
# SIGTERM: the master stops accepting, lets a request in flight finish for
# up to this long, then stops the workers; it exits with status 0.  As long
# as the worker timeout: a page the worker would be allowed to finish is
# finished.  The slowest pages the form accepts (10,000 boxes; 4,000,000
# levels) took up to 12.2 s in their worker with two workers busy and the
# 2-core machine at a load average of 21 to 25 (bench/serving.py), and 5 s
# dropped the pages in flight.
graceful_timeout = 30

# A worker is replaced after this many requests, give or take the jitter
# (so that the workers are not replaced at once): whatever a worker's
# memory grows by (Python's and NumPy's allocators keep what a big page
# took) is returned.  A new worker takes about a second to import Bokeh.
max_requests = 1000
max_requests_jitter = 100

# Hostile requests are refused with 414 or 431 (gunicorn's limits).  The
# form is sent as a query string of about 1.5 kB with the example's values;
# 8190 bytes (gunicorn's largest request line) leave room for long names and
# chart texts.  A browser sends about 15 headers.
limit_request_line = 8190
limit_request_fields = 32
limit_request_field_size = 8190

# The proxies whose X-Forwarded-For and X-Forwarded-Proto are believed:
# nginx on this machine (deploy/).  host_app.py --forwarded-allow-ips sets
# another list.
forwarded_allow_ips = "127.0.0.1,::1"

# Requests to standard output, errors to standard error, as the old server did.
accesslog = "-"

# Recent gunicorn releases open a control socket at one fixed path in the home
# directory, which two servers on one machine (or the tests' servers) would
# fight over; the example has no use for it.  (Older releases ignore this.)
control_socket_disable = True
