"""Time sequential GETs through the service client against a bare requests.Session.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/http_client_bench.py [--requests N] [--rounds R]

Starts the scripted test server on 127.0.0.1 (tests/python/local_http.py), then,
for each round, sends N GETs through one HTTPClient and N through one bare
requests.Session (each over its single kept-alive connection; the two orders
alternate between rounds) and reports milliseconds per batch, the ratio of the
client to the bare session (best and median round) and the connections used.
"""

import time

import requests

import http_rounds
from kestrix.common.http import HTTPClient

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
    args = http_rounds.arguments(__doc__, 1000, "GETs")
    http_rounds.compare(run_client, run_bare, args.requests, args.rounds, BODY, "GETs")


if __name__ == "__main__":
    main()
