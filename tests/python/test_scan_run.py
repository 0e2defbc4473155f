"""A scan run of the scanner service against a stand-in pipeline: the output
folder, the result, the scan context document and the state file."""

import fcntl
import json
import re
from pathlib import Path

import pytest

from kestrix.common.exceptions import ScanError
from kestrix.scanner.scanner import KestrixScanner
from scan_support import (PIPELINE_NAMES, UNSET, VERSION_ID, StandInPipeline, git, make_repository,
                          git_env, scan_env, use_pipeline)  # noqa: F401  (fixtures)

STAMP_Z = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z$")


def configured(env, verbose=True, **settings):
    scanner = KestrixScanner()
    scanner.configure(project_name="shop", local_output_dir=str(env.work / "scans"), verbose=verbose, **settings)
    return scanner


def log_lines(capsys):
    return [line[len("[KestrixSDK] "):] for line in capsys.readouterr().out.splitlines()
            if line.startswith("[KestrixSDK] ")]


def state_of(folder):
    return json.loads((Path(folder) / ".kestrix" / "state.json").read_text())


def test_local_run_end_to_end(scan_env, capsys):
    scanner = configured(scan_env)
    capsys.readouterr()
    result = scanner.scan(str(scan_env.repo), skip_upload=True)

    out = scan_env.work / "scans" / "latest"
    assert result.status == "completed_local" and result.project_name == "shop"
    assert re.fullmatch(r"shop_\d{8}_\d{6}", result.scan_id)
    assert result.local_output_dir == str(out)
    assert result.files_generated == PIPELINE_NAMES + ["scan_context.json"]
    assert result.files_uploaded == [] and result.upload_response is None and result.error is None
    assert scan_env.pipeline.calls == [{"repo_path": str(scan_env.repo), "output_dir": str(out), "verbose": True}]

    lines = log_lines(capsys)
    assert lines[:3] == [f"Starting scan: {result.scan_id}", f"Repository: {scan_env.repo}",
                         f"Captured project context from: {scan_env.repo}"]
    assert lines[3].startswith("Customer Project ID: ")
    assert lines[4:] == [
        f"Output directory: {out}", "Running local pipeline...", "Local scan completed. Files generated: 6",
        f"Found scan_version_id in context.json: {VERSION_ID}",
        f"Written scan context to {out / 'scan_context.json'}",
        f"Updated .kestrix/state.json with scan_version_id: {VERSION_ID}",
        "Skipping upload (kestrix_intelligence=False or skip_upload=True)"]

    text = (out / "scan_context.json").read_text()
    document = json.loads(text)
    assert text == json.dumps(document, indent=2) and not text.endswith("\n")
    assert list(document) == ["scan_id", "scan_timestamp", "project_name", "environment", "project_context"]
    assert document["scan_id"] == result.scan_id and STAMP_Z.match(document["scan_timestamp"])
    assert document["environment"] == "development"
    context = document["project_context"]
    assert list(context) == ["customer_project_id", "project_root", "is_dirty", "is_git_repo", "fingerprint",
                             "scan_version_id"]
    assert context["project_root"] == str(scan_env.repo) and context["scan_version_id"] == VERSION_ID

    state = state_of(scan_env.repo)
    assert state["last_scan_version_id"] == state["last_scan_id"] == VERSION_ID
    assert state["last_scan_commit"] is None and state["repo_path"] == str(scan_env.repo)
    assert "git_root" not in state


def test_missing_repository_path(scan_env):
    scanner = configured(scan_env)
    with pytest.raises(ScanError) as caught:
        scanner.scan("no/such/folder")
    assert str(caught.value) == f"Repository path does not exist: {scan_env.work / 'no/such/folder'}"
    assert not (scan_env.work / "scans" / "latest").exists() and scan_env.pipeline.calls == []


def test_repository_path_that_is_a_file_keeps_the_earlier_output(scan_env):
    scanner = configured(scan_env, verbose=False)
    scanner.scan(scan_env.repo, skip_upload=True)
    latest = scan_env.work / "scans" / "latest"
    before = sorted(p.name for p in latest.iterdir())
    with pytest.raises(ScanError) as caught:
        scanner.scan(scan_env.repo / "app.py", skip_upload=True)
    assert str(caught.value) == f"Repository path is not a folder: {scan_env.repo / 'app.py'}"
    assert sorted(p.name for p in latest.iterdir()) == before and len(scan_env.pipeline.calls) == 1


def test_earlier_output_is_gone_before_the_pipeline(scan_env):
    scanner = configured(scan_env, verbose=False)
    scanner.scan(scan_env.repo, skip_upload=True)
    (scan_env.work / "scans" / "latest" / "stale.json").write_text("{}")
    result = scanner.scan(scan_env.repo, skip_upload=True)
    assert scan_env.pipeline.seen_before == [".kestrix-output"]
    assert "stale.json" not in result.files_generated


def test_failed_prompt_extraction_lists_five_pipeline_files(scan_env, monkeypatch):
    use_pipeline(monkeypatch, StandInPipeline(prompts=False))
    result = configured(scan_env, verbose=False).scan(scan_env.repo, skip_upload=True)
    assert result.files_generated == [n for n in PIPELINE_NAMES if n != "customer_prompts.json"] + [
        "scan_context.json"]


def test_failed_pipeline(scan_env, monkeypatch, http_server):
    use_pipeline(monkeypatch, StandInPipeline(fail=ValueError("stage broke")))
    scanner = configured(scan_env, verbose=False, api_key="k", backend_url=http_server.url)
    result = scanner.scan(scan_env.repo)
    assert (result.status, result.error) == ("error", "Local scan failed: stage broke")
    assert result.files_generated == [] and result.files_uploaded == [] and result.upload_response is None
    out = scan_env.work / "scans" / "latest"
    assert sorted(p.name for p in out.iterdir()) == [".kestrix-output", "ast_output.jsonl"]
    assert not (scan_env.repo / ".kestrix").exists()
    assert http_server.requests == []


def test_missing_pipeline_module_is_a_failed_scan(scan_env, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "kestrix.scanner.pipeline", None)
    result = configured(scan_env, verbose=False).scan(scan_env.repo, skip_upload=True)
    assert result.status == "error" and result.error.startswith("Local scan failed: ")


def test_interruption_is_not_a_failed_scan(scan_env, monkeypatch):
    use_pipeline(monkeypatch, StandInPipeline(fail=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        configured(scan_env, verbose=False).scan(scan_env.repo, skip_upload=True)


@pytest.mark.parametrize("version, document_value, state_value, found_line", [
    ("v-77", "v-77", "v-77", True),
    (UNSET, None, "scan id", False),
    ("", "", "scan id", False),
])
def test_scan_version_id_from_context_file(scan_env, monkeypatch, capsys, version, document_value, state_value,
                                           found_line):
    use_pipeline(monkeypatch, StandInPipeline(version=version))
    result = configured(scan_env).scan(scan_env.repo, skip_upload=True)
    expected_state = result.scan_id if state_value == "scan id" else state_value
    out = Path(result.local_output_dir)
    assert json.loads((out / "scan_context.json").read_text())["project_context"]["scan_version_id"] == document_value
    assert state_of(scan_env.repo)["last_scan_id"] == expected_state
    assert any(line.startswith("Found scan_version_id") for line in log_lines(capsys)) is found_line


BIG = json.dumps([{"node": i, "text": "x" * 40} for i in range(3000)])


@pytest.mark.parametrize("content, expected", [
    ('{"scan_version_id": "v-1", "nodes": ' + BIG + "}", "v-1"),
    ('{ "sources": ' + BIG + ', "scan_version_id": "v-late"}', "v-late"),
    ('{"scan_version_id": "' + "v" * 70000 + '"}', "v" * 70000),
    ('{"scan_version_id": null}', None),
    ('\ufeff{"scan_version_id": "v"}', "unreadable"),
    ('{"scan_version_id": "v", ', "unreadable"),
])
def test_context_file_forms(scan_env, monkeypatch, content, expected):
    class Written(StandInPipeline):
        def __call__(self, repo_path, output_dir, verbose=False):
            result = super().__call__(repo_path, output_dir, verbose)
            Path(result["context"]).write_text(content, encoding="utf-8")
            return result

    use_pipeline(monkeypatch, Written())
    result = configured(scan_env, verbose=False).scan(scan_env.repo, skip_upload=True)
    document = json.loads(Path(result.local_output_dir, "scan_context.json").read_text())
    assert document["project_context"]["scan_version_id"] == (None if expected == "unreadable" else expected)
    assert state_of(scan_env.repo)["last_scan_id"] == (expected if expected not in (None, "unreadable")
                                                       else result.scan_id)


@pytest.mark.parametrize("content, message", [
    ("{not json", "Warning: Could not read context.json: Expecting property name enclosed in double quotes"),
    ('["scan_version_id"]', "Warning: Could not read context.json: "),
    (b'{"scan_version_id": "\xff"}', "Warning: Could not read context.json: 'utf-8' codec can't decode"),
])
def test_unreadable_context_file(scan_env, monkeypatch, capsys, content, message):
    class Broken(StandInPipeline):
        def __call__(self, repo_path, output_dir, verbose=False):
            result = super().__call__(repo_path, output_dir, verbose)
            path = Path(result["context"])
            path.write_bytes(content) if isinstance(content, bytes) else path.write_text(content)
            return result

    use_pipeline(monkeypatch, Broken())
    result = configured(scan_env).scan(scan_env.repo, skip_upload=True)
    assert any(line.startswith(message) for line in log_lines(capsys))
    assert json.loads(Path(result.local_output_dir, "scan_context.json").read_text())[
        "project_context"]["scan_version_id"] is None
    assert state_of(scan_env.repo)["last_scan_id"] == result.scan_id


def test_no_project_context(scan_env, monkeypatch, capsys):
    def broken(path=None, customer_project_id_override=None):
        raise OSError("git unavailable")

    scanner = configured(scan_env)
    monkeypatch.setattr("kestrix.common.project_context.get_customer_project_context", broken)
    result = scanner.scan(scan_env.repo, skip_upload=True)
    assert result.status == "completed_local" and scanner._project_context is None
    assert result.files_generated == PIPELINE_NAMES
    assert not Path(result.local_output_dir, "scan_context.json").exists()
    assert "Warning: Could not capture project context: git unavailable" in log_lines(capsys)
    state = state_of(scan_env.repo)
    assert state["last_scan_commit"] is None and "git_root" not in state


def test_scan_context_write_and_state_failures_are_logged(scan_env, monkeypatch, capsys):
    scanner = configured(scan_env)

    class Context:
        commit_sha = None
        branch = None
        is_git_repo = False
        customer_project_id = "cp"

        def to_dict(self):
            return {"customer_project_id": "cp", "odd": {1, 2}}

    monkeypatch.setattr("kestrix.common.project_context.get_customer_project_context", lambda path: Context())
    (scan_env.repo / ".kestrix").write_text("a file where the state folder belongs")
    result = scanner.scan(scan_env.repo, skip_upload=True)
    lines = log_lines(capsys)
    assert "Warning: Could not write scan context: Object of type set is not JSON serializable" in lines
    assert any(line.startswith("Warning: Could not update state file: ") for line in lines)
    assert result.status == "completed_local" and "scan_context.json" not in result.files_generated


def test_building_the_scan_context_fails_the_scan(scan_env, monkeypatch):
    class Context:
        commit_sha = branch = None
        customer_project_id = "cp"

        def to_dict(self):
            raise RuntimeError("no dictionary")

    scanner = configured(scan_env, verbose=False)
    monkeypatch.setattr("kestrix.common.project_context.get_customer_project_context", lambda path: Context())
    with pytest.raises(RuntimeError, match="no dictionary"):
        scanner.scan(scan_env.repo, skip_upload=True)
    assert not (scan_env.repo / ".kestrix").exists()


def test_git_repository_root_and_sub_folder(scan_env, capsys):
    repo = make_repository(scan_env.root / "gitrepo", commit=True)
    (repo / "svc").mkdir()
    (repo / "svc" / "x.py").write_text("x = 1\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "svc")
    sha = git(repo, "rev-parse", "HEAD")
    scanner = configured(scan_env)
    capsys.readouterr()

    scanner.scan(repo, skip_upload=True)
    assert f"Commit: {sha[:8]}" in log_lines(capsys)
    state = state_of(repo)
    assert state["last_scan_commit"] == sha and "git_root" not in state
    # The kit's state folder never shows as a change of the repository.
    assert git(repo, "status", "--porcelain") == ""
    assert KestrixScanner(_config={"project_name": "p"})._project_context is not None
    scanner.scan(repo, skip_upload=True)
    assert scanner._project_context.is_dirty is False

    root_state = (repo / ".kestrix" / "state.json").read_text()
    result = scanner.scan(repo / "svc", skip_upload=True)
    sub_state = state_of(repo / "svc")
    assert sub_state["git_root"] == str(repo) and sub_state["repo_path"] == str(repo / "svc")
    assert (repo / ".kestrix" / "state.json").read_text() == root_state
    context = json.loads(Path(result.local_output_dir, "scan_context.json").read_text())["project_context"]
    assert context["commit_sha"] == sha and context["branch"] == "main" and "fingerprint" not in context


def test_non_ascii_project_name_is_escaped(scan_env):
    scanner = KestrixScanner()
    scanner.configure(project_name="caf\u00e9", local_output_dir=str(scan_env.work / "scans"))
    result = scanner.scan(scan_env.repo, skip_upload=True)
    text = Path(result.local_output_dir, "scan_context.json").read_text()
    assert '"project_name": "caf\\u00e9"' in text and text.isascii()


# --- the output folder "latest" --------------------------------------------------

@pytest.mark.parametrize("make, why", [
    (lambda latest, outside: (latest.mkdir(), (latest / "mine.txt").write_text("keep")), "no Kestrix scan created it"),
    (lambda latest, outside: latest.symlink_to(outside, target_is_directory=True), "it is a symbolic link"),
    (lambda latest, outside: latest.write_text("keep"), "it is not a folder"),
])
def test_foreign_latest_is_never_deleted(scan_env, make, why):
    outside = scan_env.root / "outside"
    outside.mkdir()
    (outside / ".kestrix-output").write_text("")
    (outside / "precious.txt").write_text("keep")
    scans = scan_env.work / "scans"
    scans.mkdir()
    make(scans / "latest", outside)
    before = sorted(str(p) for p in scans.rglob("*"))
    with pytest.raises(ScanError) as caught:
        configured(scan_env, verbose=False).scan(scan_env.repo, skip_upload=True)
    assert str(caught.value) == (f"Refusing to empty the output folder {scans / 'latest'}: {why}; "
                                 "move it away or choose another output folder")
    after = sorted(str(p) for p in scans.rglob("*") if p.name != ".kestrix-scan.lock")
    assert after == before
    assert (outside / "precious.txt").read_text() == "keep" and scan_env.pipeline.calls == []


def test_second_scan_into_the_same_folder_fails_at_once(scan_env, monkeypatch):
    second = configured(scan_env, verbose=False)
    seen = {}

    class Overlapping(StandInPipeline):
        def __call__(self, repo_path, output_dir, verbose=False):
            result = super().__call__(repo_path, output_dir, verbose)
            with pytest.raises(ScanError) as caught:
                second.scan(scan_env.repo, skip_upload=True)
            seen["error"] = str(caught.value)
            return result

    pipeline = use_pipeline(monkeypatch, Overlapping())
    first = configured(scan_env, verbose=False).scan(scan_env.repo, skip_upload=True)
    scans = scan_env.work / "scans"
    assert seen["error"] == (f"Another scan is writing into {scans}; "
                             "wait for it to finish or choose another output folder")
    assert len(pipeline.calls) == 1 and first.status == "completed_local"
    assert all((scans / "latest" / name).exists() for name in first.files_generated)

    # The lock ends with the run, also for a lock held by another process.
    assert second.scan(scan_env.repo, skip_upload=True).status == "completed_local"
    with open(scans / ".kestrix-scan.lock") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(ScanError, match="^Another scan is writing into "):
            second.scan(scan_env.repo, skip_upload=True)
