"""The `kestrix scan` command run as a process with the real local pipeline on a
small repository: upload skipped, upload to a local server, server failing."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from local_http import unused_port
from scan_support import PIPELINE_NAMES, git, git_env, make_repository  # noqa: F401  (fixture)

SCAN_FILES = PIPELINE_NAMES + ["scan_context.json"]


@pytest.fixture
def workspace(git_env, monkeypatch):
    """A git repository with one commit and an empty working folder beside it."""
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    repo = make_repository(git_env / "shop", commit=True)
    work = git_env / "work"
    work.mkdir()
    return repo, work


def kestrix(cwd, *argv):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-m", "kestrix", "scan", *argv], cwd=cwd, env=env,
                         capture_output=True, text=True, timeout=300)
    return out.returncode, out.stdout.splitlines(), out.stderr


def test_local_scan(workspace):
    repo, work = workspace
    status, lines, err = kestrix(work, str(repo), "--skip-upload")
    assert status == 0, (lines, err)
    assert lines[0] == f"\U0001F50D Scanning {repo}..."
    assert lines[1].startswith("\u2705 Scan completed: shop_") and len(lines) == 3
    out = work / "kestrix_output" / "scans" / "latest"
    assert all((out / name).stat().st_size > 0 for name in SCAN_FILES)

    records = [json.loads(line) for line in (out / "ast_output.jsonl").read_text().splitlines()]
    assert any(r.get("stage") == "detection" and r.get("call_type") == "llm.call" for r in records)
    version = json.loads((out / "context.json").read_text())["scan_version_id"]
    context = json.loads((out / "scan_context.json").read_text())
    assert context["project_context"]["scan_version_id"] == version
    assert context["project_context"]["commit_sha"] == git(repo, "rev-parse", "HEAD")
    state = json.loads((repo / ".kestrix" / "state.json").read_text())
    assert state["last_scan_version_id"] == version
    assert git(repo, "status", "--porcelain") == ""


def test_upload_to_local_server(workspace, http_server):
    repo, work = workspace
    http_server.reply(200, {"status": "received"})
    status, lines, err = kestrix(work, str(repo), "--api-key", "k-123", "--backend-url", http_server.url,
                                 "--project", "shop api")
    assert status == 0, (lines, err)
    scan_id = lines[1].split(": ")[1]
    assert lines[3:] == ["   Files uploaded: 7", f"   Status URL: {http_server.url}/scans/{scan_id}/status"]
    [request] = http_server.requests
    assert request.path == "/api/v1/scans/upload/shop_api"
    assert request.headers["authorization"] == "Bearer k-123" and request.headers["x-scan-id"] == scan_id
    out = work / "kestrix_output" / "scans" / "latest"
    assert [(p[1], p[3]) for p in request.multipart()] == [(n, (out / n).read_bytes()) for n in SCAN_FILES]


@pytest.mark.parametrize("failure", ["refused key", "unreachable"])
def test_failing_service(workspace, local_http, failure):
    repo, work = workspace
    if failure == "unreachable":
        url = f"http://127.0.0.1:{unused_port()}"
    else:
        server = local_http(max_requests=1)
        server.reply(401, {"detail": "bad key"})
        url = server.url
    status, lines, err = kestrix(work, str(repo), "--api-key", "k", "--backend-url", url)
    assert status == 1, (lines, err)
    hint = ["", "   \U0001F4A1 Get AI-powered insights for your scans!"]
    assert (lines[1:3] == hint) is (failure == "refused key")
    scan_id = next(line for line in lines if line.startswith("\u2705")).split(": ")[1]
    cause = ("HTTP 401 (API key invalid or missing)" if failure == "refused key"
             else "connection failed: [Errno 111] Connection refused")
    assert lines[-3:] == ["   Files uploaded: 0", f"   Status URL: {url}/scans/{scan_id}/status",
                          "\u274C Upload failed: " + cause]
    assert all((work / "kestrix_output" / "scans" / "latest" / n).exists() for n in SCAN_FILES)


def test_failures_give_exit_status_one(workspace):
    repo, work = workspace
    status, lines, _ = kestrix(work, "missing", "--skip-upload")
    assert status == 1 and lines[-1] == f"\u274C Scan error: Repository path does not exist: {work / 'missing'}"
    status, lines, _ = kestrix(work, str(repo))
    assert status == 1 and lines == ["\u274C API key required. Use --api-key or configure with 'kestrix init'"]
