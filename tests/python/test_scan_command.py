"""The `scan` command through the kit's front end, and run_scan, against a
stand-in pipeline and a real HTTP server on 127.0.0.1."""

import argparse
import json
import types
from pathlib import Path

import pytest

from kestrix import cli
from kestrix.scanner import commands
from local_http import unused_port
from scan_support import StandInPipeline, git_env, scan_env, use_pipeline  # noqa: F401  (fixtures)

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


def test_project_name_missing_everywhere(scan_env, capsys, monkeypatch):
    monkeypatch.chdir(scan_env.repo)
    assert kestrix(capsys, "scan", ".", "--skip-upload") == (
        1, ["\u274C Configuration error: project_name is required"])
    monkeypatch.setenv("KESTRIX_PROJECT_NAME", "from-env")
    status, lines = kestrix(capsys, "scan", ".", "--skip-upload")
    assert status == 0 and lines[1].startswith("\u2705 Scan completed: from-env_")


def test_missing_path(scan_env, capsys):
    status, lines = kestrix(capsys, "scan", "nowhere", "--skip-upload")
    assert status == 1 and lines == [
        "\U0001F50D Scanning nowhere...",
        f"\u274C Scan error: Repository path does not exist: {scan_env.work / 'nowhere'}"]


def test_failed_scan_exits_with_one(scan_env, capsys, monkeypatch):
    use_pipeline(monkeypatch, StandInPipeline(fail=RuntimeError("digest stage broke")))
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--skip-upload")
    assert status == 1 and lines[1:] == ["\u274C Scan failed: Local scan failed: digest stage broke"]


@pytest.mark.parametrize("answer", ["unreachable", "error 500"])
def test_service_failure_still_completes(scan_env, capsys, local_http, answer):
    if answer == "unreachable":
        url = f"http://127.0.0.1:{unused_port()}"
    else:
        server = local_http(max_requests=1)
        server.reply(500, {"detail": "down"})
        url = server.url
    status, lines = kestrix(capsys, "scan", str(scan_env.repo), "--api-key", "k", "--backend-url", url + "//")
    assert status == 0
    assert lines[3:] == ["   Files uploaded: 0", f"   Status URL: {url}/scans/{lines[1].split(': ')[1]}/status"]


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


def test_run_scan_failed_upload_prints_no_count(scan_env, capsys):
    config = {"api_key": "k", "project_name": "p", "backend_url": f"http://127.0.0.1:{unused_port()}"}
    status, lines, _ = run(capsys, config, path=str(scan_env.repo))
    assert status == 0 and len(lines) == 4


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
