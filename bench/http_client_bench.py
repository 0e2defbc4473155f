"""Time sequential GETs through the service client against a bare requests.Session.

Usage: PYTHONPATH=python /usr/bin/python3 bench/http_client_bench.py [--requests N] [--rounds R]

Starts the scripted test server on 127.0.0.1 (tests/python/local_http.py), then,
for each round, sends N GETs through one HTTPClient and N through one bare
requests.Session (each over its single kept-alive connection; the two orders
alternate between rounds) and reports milliseconds per batch, the ratio of the
client to the bare session (best and median round) and the connections used.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from kestrix.common.http import HTTPClient  # noqa: E402
from local_http import LocalHTTPServer  # noqa: E402

BODY = b'{"run_id": "r-1", "status": "completed", "items": [1, 2, 3]}'


def run_client(url, n):
    with HTTPClient(url, api_key="kx_bench") as client:
        t0 = time.perf_counter()
        for _ in range(n):
            client.get("/v2/failure-analysis/runs/r-1")
        return time.perf_counter() - t0


def run_bare(url, n):
    with requests.Session() as session:
        session.headers.update({"Content-Type": "application/json", "User-Agent": "kestrix-sdk/1.0.0",
                                "Authorization": "Bearer kx_bench"})
        t0 = time.perf_counter()
        for _ in range(n):
            session.get(url + "/v2/failure-analysis/runs/r-1", timeout=300)
        return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--requests", type=int, default=1000, help="GETs per batch (default 1000)")
    ap.add_argument("--rounds", type=int, default=5, help="batches of each kind (default 5)")
    args = ap.parse_args()

    ratios, client_times, bare_times = [], [], []
    with LocalHTTPServer(max_requests=2 * args.requests * (args.rounds + 1)) as server:
        server.default.body = BODY
        run_client(server.url, 50)  # warm-up
        run_bare(server.url, 50)
        for i in range(args.rounds):
            before = len(server.connections)
            if i % 2:
                bare = run_bare(server.url, args.requests)
                client = run_client(server.url, args.requests)
            else:
                client = run_client(server.url, args.requests)
                bare = run_bare(server.url, args.requests)
            assert len(server.connections) - before == 2, "each batch must use one connection"
            client_times.append(client)
            bare_times.append(bare)
            ratios.append(client / bare)
        assert not server.overflow

    print(f"{args.requests} GETs per batch, {args.rounds} rounds, one connection per batch")
    print(f"client: best {min(client_times) * 1e3:.1f} ms, median {statistics.median(client_times) * 1e3:.1f} ms")
    print(f"bare session: best {min(bare_times) * 1e3:.1f} ms, median {statistics.median(bare_times) * 1e3:.1f} ms")
    print(f"ratio client/bare: best {min(ratios):.3f}, median {statistics.median(ratios):.3f} (limit 1.5)")


if __name__ == "__main__":
    main()
