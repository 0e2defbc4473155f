#!/usr/bin/env python3
"""Scanner service benchmark.

1. The service's own work in a scan: a complete `scan` (upload skipped) of a small
   repository, with a stand-in pipeline that only copies prepared scan files into
   the output folder (a merged context of --context-mb megabytes among them). The
   service's time is the scan's time less the pipeline's and the project context
   captures' (both measured around their calls). Target: at most 100 ms.
2. The upload: `_upload_files` of --upload-mb megabytes of scan files to an HTTP
   server on 127.0.0.1 that reads and discards the body. Target: at most 1 s.

    PYTHONPATH=python build/cp311/venv/bin/python bench/scan_service_bench.py [--repeat N] [--context-mb M] [--upload-mb U]
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from kestrix.common import project_context
from kestrix.scanner.scanner import KestrixScanner

FILES = ("ast_output.jsonl", "customer_prompts.json", "gitingest_output.txt", "gitingest_metadata.json",
         "context.json", "feature.json")
KEYS = ("ast_output", "customer_prompts", "gitingest_output", "gitingest_metadata", "context", "feature")


def write_scan_files(folder, total_mb, context_mb):
    """The six pipeline files: context.json of context_mb, the rest sharing total_mb."""
    folder.mkdir(parents=True, exist_ok=True)
    node = {"node_id": "n", "file": "src/pkg/module.py", "line": 1, "kind": "llm.call",
            "callee": "client.chat.completions.create", "links": [{"type": "hard", "evidence": ["path"]}]}
    nodes, size = [], 0
    while size < context_mb * 1e6:
        item = dict(node, node_id=f"n{len(nodes)}", line=len(nodes))
        nodes.append(item)
        size += len(json.dumps(item, indent=2)) + 8
    context = {"scan_version_id": "2025-03-01T09:31:12.048213_0a1b2c3d", "nodes": nodes}
    (folder / "context.json").write_text(json.dumps(context, indent=2))
    rest = max(0.0, total_mb - context_mb)
    line = json.dumps({"stage": "detection", "callee": "openai.ChatCompletion.create", "line": 1}) + "\n"
    for name in FILES:
        if name == "context.json":
            continue
        count = int(rest * 1e6 / len(FILES[:-1]) / len(line)) + 1
        (folder / name).write_text(line * count)


class CopyingPipeline:
    """Copies the prepared files into the output folder; records its own time."""

    def __init__(self, source):
        self.source = source
        self.seconds = 0.0

    def __call__(self, repo_path, output_dir, verbose=False):
        start = time.perf_counter()
        out = Path(output_dir)
        out.mkdir(parents=True, exist_ok=True)
        result = {}
        for key, name in zip(KEYS, FILES):
            shutil.copyfile(self.source / name, out / name)
            result[key] = str(out / name)
        self.seconds += time.perf_counter() - start
        return result


class TimedContext:
    """get_customer_project_context, timed."""

    def __init__(self, real):
        self.real = real
        self.seconds = 0.0

    def __call__(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return self.real(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start


class Discard(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        body = b'{"status": "received"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def bench_scan(tmp, repeat, context_mb):
    repo = tmp / "repo"
    repo.mkdir()
    (repo / "app.py").write_text("from openai import OpenAI\nclient = OpenAI()\n")
    source = tmp / "prepared"
    write_scan_files(source, total_mb=context_mb + 2, context_mb=context_mb)
    pipeline = CopyingPipeline(source)
    module = types.ModuleType("kestrix.scanner.pipeline")
    module.run_local_pipeline = pipeline
    sys.modules["kestrix.scanner.pipeline"] = module
    timed = TimedContext(project_context.get_customer_project_context)
    project_context.get_customer_project_context = timed

    scanner = KestrixScanner()
    scanner.configure(project_name="bench", local_output_dir=str(tmp / "scans"))
    own, totals = [], []
    for _ in range(repeat):
        pipeline.seconds = timed.seconds = 0.0
        start = time.perf_counter()
        result = scanner.scan(repo, skip_upload=True)
        total = time.perf_counter() - start
        assert result.status == "completed_local" and len(result.files_generated) == 7, result
        totals.append(total)
        own.append(total - pipeline.seconds - timed.seconds)
        context_seconds, pipeline_seconds = timed.seconds, pipeline.seconds
    project_context.get_customer_project_context = timed.real
    print(f"scan (upload skipped, merged context {context_mb} MB), median of {repeat}:")
    print(f"  whole scan          {statistics.median(totals) * 1000:8.1f} ms")
    print(f"  pipeline stand-in   {pipeline_seconds * 1000:8.1f} ms (last run)")
    print(f"  project context     {context_seconds * 1000:8.1f} ms (last run)")
    print(f"  service's own work  {statistics.median(own) * 1000:8.1f} ms   (target <= 100 ms)")
    return statistics.median(own)


def bench_upload(tmp, repeat, upload_mb):
    folder = tmp / "upload"
    write_scan_files(folder, total_mb=upload_mb, context_mb=min(10, upload_mb / 4))
    size = sum((folder / name).stat().st_size for name in FILES)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Discard)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ.pop(name, None)
    scanner = KestrixScanner(_config={"project_name": "bench", "api_key": "k", "scan_dir": str(tmp / "scans"),
                                      "backend_url": f"http://127.0.0.1:{server.server_address[1]}"})
    times = []
    try:
        for _ in range(repeat):
            start = time.perf_counter()
            answer = scanner._upload_files("bench_1", folder, list(FILES))
            times.append(time.perf_counter() - start)
            assert answer == {"status": "received"}, answer
    finally:
        server.shutdown()
        server.server_close()
    print(f"upload of {size / 1e6:.1f} MB in {len(FILES)} files, median of {repeat}:")
    print(f"  _upload_files       {statistics.median(times) * 1000:8.1f} ms   (target <= 1000 ms)")
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs of each measurement (median shown)")
    parser.add_argument("--context-mb", type=float, default=25.0, help="size of the merged context file")
    parser.add_argument("--upload-mb", type=float, default=100.0, help="size of the uploaded scan files")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as name:
        tmp = Path(name)
        os.chdir(tmp)
        bench_scan(tmp, args.repeat, args.context_mb)
        bench_upload(tmp, args.repeat, args.upload_mb)


if __name__ == "__main__":
    main()
