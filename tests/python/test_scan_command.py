"""The `scan` command through the kit's front end, and run_scan, against a
stand-in pipeline and a real HTTP server on 127.0.0.1."""

import argparse
import json
import types
from pathlib import Path

import pytest

import requests

from kestrix import cli
from kestrix.common.exceptions import ScanError
from kestrix.scanner import commands
from kestrix.scanner import scanner as scanner_module
from local_http import unused_port
from scan_support import PIPELINE_FILES, StandInPipeline, git_env, scan_env, use_pipeline  # noqa: F401  (fixtures)

REFUSAL = "\u274C API key required. Use --api-key or configure with 'kestrix init'"


def kestrix(capsys, *argv):
    """Runs the front end; returns (exit status, printed lines)."""
    status = cli.main(list(argv))
    return status, capsys.readouterr().out.splitlines()


def write_rc(folder, content):
    (folder / ".kestrixrc").write_text(content if isinstance(content, str) else json.dumps(content))


def test_declared_arguments():
    parser = argparse.ArgumentParser()
    commands.add_scanner_commands(parser.add_subparsers())
    args = parser.parse_args(["scan", "repo"])
    assert vars(args) == {"path": "repo", "api_key": None, "project": None, "backend_url": None,
                          "output_dir": None, "skip_upload": False, "verbose": False, "func": commands.cmd_scan}
    args = parser.parse_args(["scan", "r", "--api-key", "k", "--project", "p", "--backend-url", "u",
                              "--output-dir", "o", "--skip-upload", "-v"])
    assert (args.api_key, args.project, args.backend_url, args.output_dir, args.skip_upload, args.verbose) == (
        "k", "p", "u", "o", True, True)
    scan = parser._subparsers._group_actions[0].choices["scan"]
    helps = {a.dest: a.help for a in scan._actions if a.dest != "help"}
    assert helps == {"path": "Path to repository to scan", "api_key": "API key for authentication",
                     "project": "Project name", "backend_url": "Backend URL",
                     "output_dir": "Local output directory", "skip_upload": "Skip upload to backend",
                     "verbose": "Verbose output"}


def test_refused_without_any_key(scan_env, capsys):
    assert kestrix(capsys, "scan", str(scan_env.repo)) == (1, [REFUSAL])
    assert list(scan_env.work.iterdir()) == [] and scan_env.pipeline.calls == []


def test_key_from_environment_is_accepted(scan_env, capsys, monkeypatch, http_server):
    monkeypatch.setenv("KESTRIX_API_KEY", "env-key")
    http_server.reply(200, {"ok": True})
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--backend-url", http_server.url)
    assert status == 0 and lines[2] == "   Output directory: kestrix_output/scans/latest"
    assert http_server.requests[0].headers["authorization"] == "Bearer env-key"
    assert lines[3:] == ["   Files uploaded: 7",
                         f"   Status URL: {http_server.url}/scans/{lines[1].split(': ')[1]}/status"]


def test_local_scan_without_key(scan_env, capsys):
    status, lines = kestrix(capsys, "scan", "../repo", "--skip-upload")
    assert status == 0
    assert lines[0] == "\U0001F50D Scanning ../repo..."
    assert lines[1].startswith("\u2705 Scan completed: repo_") and len(lines) == 3


@pytest.mark.parametrize("typed, project", [("../repo/", "repo"), ("./../repo", "repo")])
def test_project_name_from_path_as_typed(scan_env, capsys, typed, project):
    status, lines = kestrix(capsys, "scan", typed, "--skip-upload")
    assert status == 0 and lines[1].startswith(f"\u2705 Scan completed: {project}_")


@pytest.mark.parametrize("cwd, typed", [
    ("repo", "."), ("repo", "./"), ("repo/pkg", ".."), ("repo/pkg", "../"), ("repo", "pkg/.."), ("repo/pkg", "../."),
])
def test_project_name_of_dot_paths_is_the_folder_they_name(scan_env, capsys, monkeypatch, http_server, cwd, typed):
    (scan_env.repo / "pkg").mkdir()
    monkeypatch.chdir(scan_env.root / cwd)
    status, lines = kestrix(capsys, "scan", typed, "--api-key", "k", "--backend-url", http_server.url)
    assert status == 0 and lines[1].startswith("\u2705 Scan completed: repo_")
    assert http_server.requests[0].path == "/api/v1/scans/upload/repo"


def test_project_name_missing_everywhere(scan_env, capsys, monkeypatch):
    # Only the root folder has no name; the scan itself is not wanted here.
    def scan(self, repo_path, skip_upload=False):
        raise ScanError(f"scanned as {self.project_name}")

    monkeypatch.setattr(commands.KestrixScanner, "scan", scan)
    assert kestrix(capsys, "scan", "/", "--skip-upload") == (
        1, ["\u274C Configuration error: project_name is required"])
    monkeypatch.setenv("KESTRIX_PROJECT_NAME", "from-env")
    status, lines = kestrix(capsys, "scan", "/", "--skip-upload")
    assert lines[-1] == "\u274C Scan error: scanned as from-env"


def test_missing_path(scan_env, capsys):
    status, lines = kestrix(capsys, "scan", "nowhere", "--skip-upload")
    assert status == 1 and lines == [
        "\U0001F50D Scanning nowhere...",
        f"\u274C Scan error: Repository path does not exist: {scan_env.work / 'nowhere'}"]


@pytest.mark.parametrize("typed, message", [
    ("../repo/app.py", "Repository path is not a folder: {repo}/app.py"),
    ("../repo/missing", "Repository path does not exist: {repo}/missing"),
])
def test_path_that_cannot_be_scanned_keeps_earlier_results(scan_env, capsys, typed, message):
    assert kestrix(capsys, "scan", "../repo", "--skip-upload")[0] == 0
    latest = scan_env.work / "kestrix_output" / "scans" / "latest"
    before = {p.name: p.read_bytes() for p in latest.iterdir()}
    assert len(before) == 8
    status, lines = kestrix(capsys, "scan", typed, "--skip-upload")
    assert status == 1 and lines == [f"\U0001F50D Scanning {typed}...",
                                     "\u274C Scan error: " + message.format(repo=scan_env.repo)]
    assert {p.name: p.read_bytes() for p in latest.iterdir()} == before
    assert len(scan_env.pipeline.calls) == 1


def test_failed_scan_exits_with_one(scan_env, capsys, monkeypatch):
    use_pipeline(monkeypatch, StandInPipeline(fail=RuntimeError("digest stage broke")))
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload")
    assert status == 1 and lines[1:] == ["\u274C Scan failed: Local scan failed: digest stage broke"]


class ShortUploadTimeout:
    """The scanner module's `requests` with the upload's time limit cut to 0.2 seconds."""

    exceptions = requests.exceptions

    def post(self, *args, **kwargs):
        return requests.post(*args, **dict(kwargs, timeout=0.2))


# How the service fails, and the cause the last line gives.
UPLOAD_FAILURES = [
    ("refused 401", "HTTP 401 (API key invalid or missing)"),
    ("refused 403", "HTTP 403 (API key invalid or missing)"),
    ("error 500", "HTTP 500"),
    ("refused port", "connection failed: [Errno 111] Connection refused"),
    ("slow answer", "time-out: HTTPConnectionPool(host='127.0.0.1', port={port}): Read timed out. (read timeout=0.2)"),
    ("no scheme", "malformed backend URL: Invalid URL 'backend.invalid/api/v1/scans/upload/repo': "
                  "No scheme supplied. ..."),
]


def assert_cause(line, cause, port):
    """`line` is the failed-upload line with `cause`; a cause ending in "..." is a prefix."""
    expected = "\u274C Upload failed: " + cause.format(port=port)
    assert line.startswith(expected[:-3]) if expected.endswith("...") else line == expected


def failing_service(local_http, monkeypatch, failure):
    """The backend URL of a service that fails as `failure` says."""
    if failure == "refused port":
        port = unused_port()
        return f"http://127.0.0.1:{port}", port
    server = local_http(max_requests=1)
    if failure.startswith("refused") or failure.startswith("error"):
        server.reply(int(failure.split()[1]), {"detail": "no"})
    elif failure == "slow answer":
        server.reply(200, {"ok": True}, delay=30)
        monkeypatch.setattr(scanner_module, "requests", ShortUploadTimeout())
    else:
        return "backend.invalid", None
    return server.url, server.port


@pytest.mark.parametrize("failure, cause", UPLOAD_FAILURES)
def test_failed_upload_ends_with_its_cause(scan_env, capsys, local_http, monkeypatch, failure, cause):
    url, port = failing_service(local_http, monkeypatch, failure)
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--api-key", "k", "--backend-url", url + "//")
    assert status == 1
    scan_id = next(line for line in lines if line.startswith("\u2705")).split(": ")[1]
    assert lines[-4:-1] == ["   Output directory: kestrix_output/scans/latest", "   Files uploaded: 0",
                            f"   Status URL: {url}/scans/{scan_id}/status"]
    assert_cause(lines[-1], cause, port)
    latest = scan_env.work / "kestrix_output" / "scans" / "latest"
    assert sorted(p.name for p in latest.iterdir()) == sorted([".kestrix-output", "scan_context.json",
                                                               *(n for _, n in PIPELINE_FILES)])


@pytest.mark.parametrize("url, cause, logged", [
    ("http://user:s3cret@127.0.0.1:{port}", "connection failed: [Errno 111] Connection refused",
     "Backend not available - scan saved locally"),
    ("user:s3cret@127.0.0.1", "malformed backend URL", "Upload failed: malformed backend URL"),
])
def test_failed_upload_never_shows_credentials_of_the_backend_url(scan_env, capsys, url, cause, logged):
    url = url.format(port=unused_port())
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--api-key", "k", "--backend-url", url, "-v")
    assert status == 1 and lines[-1] == "\u274C Upload failed: " + cause
    assert "[KestrixSDK] " + logged in lines
    assert any(line.startswith("[KestrixSDK] POST ") for line in lines)
    assert not any("s3cret" in line for line in lines)


def test_configuration_file_values(scan_env, capsys, http_server):
    write_rc(scan_env.work, {"api_key": "file-key", "project_name": "from file", "backend_url": http_server.url,
                             "scan_output_dir": "rc-out", "scan_dir": "ignored"})
    status, lines = kestrix(capsys, "scan", str(scan_env.repo))
    assert status == 0 and lines[1].startswith("\u2705 Scan completed: from_file_")
    assert lines[2] == "   Output directory: rc-out/latest"
    assert http_server.requests[0].path == "/api/v1/scans/upload/from_file"
    assert http_server.requests[0].headers["authorization"] == "Bearer file-key"

    # Options come first; only the scanner's own configuration reads scan_dir.
    write_rc(scan_env.work, {"api_key": "file-key", "scan_dir": "cfg-scans"})
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--api-key", "opt-key", "--project", "opt",
                            "--backend-url", http_server.url)
    assert lines[2] == "   Output directory: cfg-scans/latest"
    assert http_server.requests[1].headers["authorization"] == "Bearer opt-key"


def test_unreadable_configuration_files(scan_env, capsys):
    write_rc(scan_env.work, "{broken")
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload")
    rc = scan_env.work / ".kestrixrc"
    assert status == 0 and lines[0].startswith(f"Warning: Could not read config file {rc}: ")

    write_rc(scan_env.work, "[1, 2]")
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload")
    assert (status, lines) == (1, ["\u274C Unexpected error: 'list' object has no attribute 'get'"])
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload", "--api-key", "k",
                            "--project", "p", "--backend-url", "http://127.0.0.1:9", "--output-dir", "o")
    assert status == 0
    assert lines[0] == (f"Warning: Could not read config file {rc}: "
                        "the top-level JSON value is not an object")


# A setting of .kestrixrc with a value of the wrong type, and what the setting must be.
WRONG_TYPES = [
    ({"api_key": 12345}, "api_key", "text, not a number"),
    ({"project_name": ["shop"]}, "project_name", "text, not a list"),
    ({"backend_url": {"host": "x"}}, "backend_url", "text, not an object"),
    ({"backend_url": None}, "backend_url", "text, not null"),
    ({"scan_output_dir": 7}, "scan_output_dir", "text, not a number"),
    ({"dev_token": True}, "dev_token", "text, not a boolean"),
    ({"scan_dir": 7}, "scan_dir", "text (a folder path), not a number"),
    ({"trace_dir": None}, "trace_dir", "text (a folder path), not null"),
    ({"environment": 3}, "environment", "text, not a number"),
    ({"kestrix_intelligence": "false"}, "kestrix_intelligence", "true or false, not text"),
    ({"debug": 0}, "debug", "true or false, not a number"),
    ({"customer_project_id": 42}, "customer_project_id", "text, not a number"),
]


@pytest.mark.parametrize("settings, name, must", WRONG_TYPES)
def test_setting_of_the_wrong_type(scan_env, capsys, settings, name, must):
    write_rc(scan_env.work, settings)
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload")
    assert (status, lines) == (1, [f"\u274C Configuration error: setting '{name}' must be {must}"])
    assert scan_env.pipeline.calls == [] and not (scan_env.work / "kestrix_output").exists()


def test_settings_that_are_not_set(scan_env, capsys):
    write_rc(scan_env.work, {"api_key": None, "project_name": None, "dev_token": None, "scan_output_dir": None,
                             "customer_project_id": None})
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload")
    assert status == 0 and lines[1].startswith("\u2705 Scan completed: repo_")


@pytest.mark.parametrize("settings, name, must", [
    ({"api_key": 5}, "api_key", "text, not a number"),
    ({"scan_dir": 5}, "scan_dir", "text (a folder path), not a number"),
    ({"kestrix_intelligence": "no"}, "kestrix_intelligence", "true or false, not text"),
])
def test_run_scan_setting_of_the_wrong_type(scan_env, capsys, settings, name, must):
    status, lines, _ = run(capsys, dict(settings, project_name="p"), path=str(scan_env.repo))
    assert (status, lines) == (1, [f"\u274C Configuration error: setting '{name}' must be {must}"])


def test_concurrent_scan_reported(scan_env, capsys, monkeypatch):
    class Overlapping(StandInPipeline):
        def __call__(self, repo_path, output_dir, verbose=False):
            self.inner = commands.cmd_scan(types.SimpleNamespace(
                path=str(scan_env.repo), api_key=None, project=None, backend_url=None, output_dir=None,
                skip_upload=True, verbose=False))
            return super().__call__(repo_path, output_dir, verbose)

    pipeline = use_pipeline(monkeypatch, Overlapping())
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload")
    assert status == 0 and pipeline.inner == 1
    assert lines[2].startswith("\u274C Scan error: Another scan is writing into ")


def test_interrupted_scan_lets_go_of_the_lock(scan_env, capsys, monkeypatch):
    use_pipeline(monkeypatch, StandInPipeline(fail=KeyboardInterrupt()))
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload")
    assert (status, lines[1:]) == (130, ["\u274C Interrupted"])
    use_pipeline(monkeypatch, StandInPipeline())
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload")
    assert status == 0 and lines[1].startswith("\u2705 Scan completed: ")


def test_front_end_without_command(capsys):
    assert cli.main([]) == 2
    assert "scan" in capsys.readouterr().out


# --- run_scan --------------------------------------------------------------------

def run(capsys, config, **args):
    status = commands.run_scan(types.SimpleNamespace(**args), config)
    captured = capsys.readouterr()
    return status, captured.out.splitlines(), captured.err


def test_run_scan_local(scan_env, capsys, monkeypatch):
    monkeypatch.chdir(scan_env.repo)
    status, lines, _ = run(capsys, {})
    assert status == 0 and lines[0] == "\U0001F50D Scanning ...."
    assert lines[1] == "" and lines[2].startswith("\u2705 Scan completed: repo_")
    assert lines[3] == "   Output directory: kestrix_output/scans/latest" and len(lines) == 4
    assert (scan_env.repo / "kestrix_output" / "scans" / "latest" / "feature.json").exists()


@pytest.mark.parametrize("settings, uploaded", [
    ({"api_key": "k"}, True),
    ({"api_key": "k", "kestrix_intelligence": False}, False),
    ({"api_key": ""}, False),
])
def test_run_scan_upload(scan_env, capsys, http_server, settings, uploaded):
    config = dict(settings, backend_url=http_server.url, project_name="lib", scan_dir=str(scan_env.work / "s"))
    status, lines, _ = run(capsys, config, path=str(scan_env.repo), verbose=False)
    assert status == 0 and lines[2].startswith("\u2705 Scan completed: lib_")
    assert len(http_server.requests) == int(uploaded)
    assert lines[4:] == (["   Files uploaded: 7"] if uploaded else [])


@pytest.mark.parametrize("failure, cause", UPLOAD_FAILURES[::2])
def test_run_scan_failed_upload_prints_no_count(scan_env, capsys, local_http, monkeypatch, failure, cause):
    url, port = failing_service(local_http, monkeypatch, failure)
    config = {"api_key": "k", "project_name": "repo", "backend_url": url}
    status, lines, _ = run(capsys, config, path=str(scan_env.repo))
    assert status == 1 and not any(line.startswith("   Files uploaded") for line in lines)
    assert lines[-2] == "   Output directory: kestrix_output/scans/latest"
    assert_cause(lines[-1], cause, port)


@pytest.mark.parametrize("verbose", [False, True])
def test_run_scan_errors(scan_env, capsys, monkeypatch, verbose):
    status, lines, _ = run(capsys, {"project_name": "p"}, path="missing", verbose=verbose)
    assert status == 1 and lines[-1].startswith("\u274C Scan error: Repository path does not exist: ")

    def broken(self, *args, **kwargs):
        raise LookupError("odd failure")

    monkeypatch.setattr(commands.KestrixScanner, "scan", broken)
    status, lines, err = run(capsys, {"project_name": "p"}, path=str(scan_env.repo), verbose=verbose)
    assert status == 1 and lines[-1] == "\u274C Unexpected error: odd failure"
    assert ("Traceback" in err and "LookupError: odd failure" in err) is verbose
