"""The scan upload to a real HTTP server on 127.0.0.1: the request on the
wire, the answers and how a scan run reports them."""

import builtins
import json
from pathlib import Path

import pytest

from kestrix.common import config as kconfig
from kestrix.common.exceptions import UploadError
from kestrix.scanner.scanner import KestrixScanner
from local_http import unused_port
from scan_support import PIPELINE_NAMES, git_env, scan_env  # noqa: F401  (fixtures)

HINT = ["", "   \U0001F4A1 Get AI-powered insights for your scans!",
        "      Configure your API key at: " + kconfig.KESTRIX_SIGNUP_URL]


def scanner_for(env, url, api_key="key-1", verbose=False, project="shop"):
    scanner = KestrixScanner()
    scanner.configure(api_key=api_key, project_name=project, backend_url=url,
                      local_output_dir=str(env.work / "scans"), verbose=verbose)
    return scanner


def test_upload_request_and_result(scan_env, http_server, capsys):
    http_server.reply(200, {"scan": "accepted", "files": 7})
    scanner = scanner_for(scan_env, http_server.url + "/", verbose=True)
    capsys.readouterr()
    result = scanner.scan(scan_env.repo)

    names = PIPELINE_NAMES + ["scan_context.json"]
    assert result.status == "uploaded" and result.upload_response == {"scan": "accepted", "files": 7}
    assert result.files_uploaded == names and result.files_uploaded is not result.files_generated

    [request] = http_server.requests
    assert (request.method, request.path) == ("POST", "/api/v1/scans/upload/shop")
    assert request.headers["authorization"] == "Bearer key-1"
    assert request.headers["x-scan-id"] == result.scan_id
    out = Path(result.local_output_dir)
    assert request.multipart() == [("files", name, "application/json", (out / name).read_bytes())
                                   for name in names]
    lines = capsys.readouterr().out.splitlines()
    assert lines[-3:] == ["[KestrixSDK] Uploading 7 files to backend...",
                          f"[KestrixSDK] POST {http_server.url}/api/v1/scans/upload/shop",
                          "[KestrixSDK] Upload completed. Files uploaded: 7"]


@pytest.mark.parametrize("api_key, rc, token", [
    (None, None, kconfig.DEFAULT_DEV_TOKEN),
    ("", None, kconfig.DEFAULT_DEV_TOKEN),
    (None, {"dev_token": "team-token"}, "team-token"),
    ("k", {"dev_token": "team-token"}, "k"),
])
def test_bearer_token_without_api_key(scan_env, http_server, api_key, rc, token):
    if rc:
        (scan_env.work / ".kestrixrc").write_text(json.dumps(rc))
    scanner_for(scan_env, http_server.url, api_key=api_key).scan(scan_env.repo)
    assert http_server.requests[0].headers["authorization"] == "Bearer " + token


@pytest.mark.parametrize("answer, log_line, hint", [
    (lambda s: s.reply(401, {"detail": "no"}), "Upload failed: API key invalid or missing", True),
    (lambda s: s.reply(403), "Upload failed: API key invalid or missing", True),
    (lambda s: s.reply(201, {"ok": True}), "Upload failed: Upload failed: 201", False),
    (lambda s: s.reply(500, {"detail": "down 401"}), "Upload failed: Upload failed: 500", False),
    (lambda s: s.reply(200, body="<html>"), "Upload failed: ", False),
    (lambda s: s.drop(), "Backend not available - scan saved locally", False),
])
@pytest.mark.parametrize("verbose", [False, True])
def test_failed_upload_is_a_local_result(scan_env, http_server, capsys, answer, log_line, hint, verbose):
    answer(http_server)
    result = scanner_for(scan_env, http_server.url, verbose=verbose).scan(scan_env.repo)
    assert result.status == "completed_local" and result.files_uploaded == [] and result.upload_response is None
    assert len(result.files_generated) == 7 and len(http_server.requests) == 1
    out = capsys.readouterr().out.splitlines()
    logged = [line for line in out if line.startswith("[KestrixSDK] ")]
    assert any(line.startswith("[KestrixSDK] " + log_line) for line in logged) is verbose
    shown = [line for line in out if not line.startswith("[KestrixSDK] ")]
    assert shown == (HINT if hint else [])


def test_unreachable_service_is_silent_when_quiet(scan_env, capsys):
    result = scanner_for(scan_env, f"http://127.0.0.1:{unused_port()}").scan(scan_env.repo)
    assert result.status == "completed_local" and capsys.readouterr().out == ""


@pytest.mark.parametrize("error, hint", [
    (UploadError("API key invalid or missing"), True),
    (UploadError("Upload failed: 4031"), False),
    (RuntimeError("proxy at 10.0.0.1:4010 refused: 403 Forbidden"), False),
])
def test_key_hint_only_for_refused_key(scan_env, capsys, error, hint):
    scanner = scanner_for(scan_env, "http://127.0.0.1:9")

    def upload(scan_id, output_dir, files):
        raise error

    scanner._upload_files = upload
    assert scanner.scan(scan_env.repo).status == "completed_local"
    assert (capsys.readouterr().out.splitlines() == HINT) is hint


def test_upload_not_wanted(scan_env, http_server):
    scanner = scanner_for(scan_env, http_server.url)
    scanner.configure(kestrix_intelligence=False)
    assert scanner.scan(scan_env.repo).status == "completed_local"
    assert scanner.configure(kestrix_intelligence=True).scan(scan_env.repo, skip_upload=True).files_uploaded == []
    assert http_server.requests == []


# --- _upload_files on its own -----------------------------------------------------

@pytest.fixture
def opened(monkeypatch):
    """Every file object opened through the builtin open."""
    handles = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        handles.append(f)
        return f

    monkeypatch.setattr(builtins, "open", recording_open)
    return handles


def test_parts_for_existing_files_only(scan_env, http_server, opened, capsys):
    out = scan_env.root / "out"
    (out / "sub").mkdir(parents=True)
    (out / "a.json").write_bytes(b"\xff\x00raw")
    (out / "sub" / "b.txt").write_text("b")
    http_server.reply(200, [1, 2]).reply(200, {})
    scanner = scanner_for(scan_env, http_server.url, verbose=True)
    capsys.readouterr()
    assert scanner._upload_files("id-1", out, ["a.json", "gone.json", "sub/b.txt"]) == [1, 2]
    assert "[KestrixSDK] Uploading 3 files to backend..." in capsys.readouterr().out
    assert http_server.requests[0].multipart() == [("files", "a.json", "application/json", b"\xff\x00raw"),
                                                   ("files", "sub/b.txt", "application/json", b"b")]
    assert len(opened) == 2 and all(f.closed for f in opened)

    assert scanner._upload_files("id-2", out, ["gone.json"]) == {}
    assert http_server.requests[1].headers["x-scan-id"] == "id-2"
    assert b"gone" not in http_server.requests[1].body


def test_handles_closed_when_opening_fails(scan_env, http_server, opened, monkeypatch):
    out = scan_env.root / "out"
    out.mkdir()
    for name in "abcde":
        (out / name).write_text(name)
    real_open = builtins.open

    def failing_third(path, *args, **kwargs):
        if Path(path).name == "c":
            raise PermissionError(13, "Permission denied", str(path))
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", failing_third)
    with pytest.raises(PermissionError):
        scanner_for(scan_env, http_server.url)._upload_files("id", out, list("abcde"))
    assert http_server.requests == []


def test_handles_closed_when_answer_is_not_json(scan_env, http_server, opened):
    out = scan_env.root / "out"
    out.mkdir()
    (out / "a.json").write_text("{}")
    http_server.reply(200, body="not json")
    with pytest.raises(ValueError):
        scanner_for(scan_env, http_server.url)._upload_files("id", out, ["a.json"])
    assert len(opened) == 1 and opened[0].closed
