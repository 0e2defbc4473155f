"""Time sequential run status requests through the failure analysis client against a bare requests.Session.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/failure_client_bench.py [--requests N] [--rounds R]

Starts the scripted test server on 127.0.0.1 (tests/python/local_http.py), then,
for each round, asks a run's status N times through one KestrixFAClient
(poll_status: path building, the request, JSON decoding and the status model)
and sends the same N GETs through one bare requests.Session with the same
headers (each over its single kept-alive connection; the two orders alternate
between rounds). Reports milliseconds per batch, the ratio of the client to the
bare session (best and median round) and the connections used.
"""

import time

import requests

import http_rounds
from kestrix.failure_analysis.client import KestrixFAClient

KEY = "kx_bench"
PATH = "/v2/failure-analysis/runs/run-0001/status"
BODY = b'{"run_id": "run-0001", "status": "running", "progress": 0.42, "total_items": 50, "processed_items": 21}'


def run_client(url, n):
    with KestrixFAClient(api_key=KEY, base_url=url, _config={"api_key": KEY}) as client:
        t0 = time.perf_counter()
        for _ in range(n):
            client.poll_status("run-0001")
        return time.perf_counter() - t0


def run_bare(url, n):
    with requests.Session() as session:
        session.headers.update({"Content-Type": "application/json",
                                "User-Agent": "kestrix-sdk/1.0.0 (failure_analysis)",
                                "Authorization": "Bearer " + KEY})
        t0 = time.perf_counter()
        for _ in range(n):
            session.get(url + PATH, timeout=300)
        return time.perf_counter() - t0


def main():
    args = http_rounds.arguments(__doc__, 500, "status requests")
    paths = http_rounds.compare(run_client, run_bare, args.requests, args.rounds, BODY, "status requests")
    assert paths == {PATH}


if __name__ == "__main__":
    main()
