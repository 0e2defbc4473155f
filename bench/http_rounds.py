"""The timing loop shared by the HTTP benchmarks: batches of sequential requests
through a kit client against the same requests through a bare requests.Session,
on the scripted test server on 127.0.0.1 (tests/python/local_http.py).

Each round times one batch of each kind, every batch over its single kept-alive
connection, the two orders alternating between rounds; the report gives
milliseconds per batch and the ratio of the client to the bare session (best
and median round).
"""

import argparse
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from local_http import LocalHTTPServer  # noqa: E402


def arguments(doc, default_requests, unit):
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--requests", type=int, default=default_requests,
                    help=f"{unit} per batch (default {default_requests})")
    ap.add_argument("--rounds", type=int, default=5, help="batches of each kind (default 5)")
    return ap.parse_args()


def compare(run_client, run_bare, n, rounds, body, unit, limit=1.5):
    """run_client(url, n) and run_bare(url, n) each send n requests and return the seconds they took."""
    ratios, client_times, bare_times = [], [], []
    with LocalHTTPServer(max_requests=2 * n * (rounds + 1)) as server:
        server.default.body = body
        run_client(server.url, 50)  # warm-up
        run_bare(server.url, 50)
        for i in range(rounds):
            before = len(server.connections)
            if i % 2:
                bare = run_bare(server.url, n)
                client = run_client(server.url, n)
            else:
                client = run_client(server.url, n)
                bare = run_bare(server.url, n)
            assert len(server.connections) - before == 2, "each batch must use one connection"
            client_times.append(client)
            bare_times.append(bare)
            ratios.append(client / bare)
        assert not server.overflow
        paths = {r.path for r in server.requests}

    print(f"{n} {unit} per batch, {rounds} rounds, one connection per batch")
    print(f"client: best {min(client_times) * 1e3:.1f} ms, median {statistics.median(client_times) * 1e3:.1f} ms")
    print(f"bare session: best {min(bare_times) * 1e3:.1f} ms, median {statistics.median(bare_times) * 1e3:.1f} ms")
    print(f"ratio client/bare: best {min(ratios):.3f}, median {statistics.median(ratios):.3f} (limit {limit})")
    return paths
