"""The customer project context of a folder and the debug-mode hints."""

import dataclasses
import json
import os
import sys
import types

import pytest

from kestrix.common import config
from kestrix.common import project_context as pc
from test_project_context_git import git, git_env, make_repo  # noqa: F401  (fixture)

FIELDS = ["customer_project_id", "project_root", "commit_sha", "branch", "remote_url",
          "is_dirty", "is_git_repo", "scan_version_id", "fingerprint"]


@pytest.fixture
def env(git_env, monkeypatch):
    """Isolated git, no configuration file or variables, no trace module."""
    work = git_env / "cwd"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setitem(sys.modules, "kestrix.trace.autolog", None)
    return git_env


def test_record_shape():
    assert [f.name for f in dataclasses.fields(pc.CustomerProjectContext)] == FIELDS
    ctx = pc.CustomerProjectContext("id", "/root", "sha", "main", None, True)
    assert ctx.is_git_repo is False and ctx.scan_version_id is None
    assert ctx.to_dict() == {"customer_project_id": "id", "project_root": "/root",
                             "commit_sha": "sha", "branch": "main", "is_dirty": True,
                             "is_git_repo": False}
    assert list(ctx.to_trace_metadata().items()) == [
        ("customer_project_id", "id"), ("commit_sha", "sha"), ("branch", "main"),
        ("is_dirty", True), ("scan_version_id", None)]
    ctx.branch = ""
    assert ctx.to_dict()["branch"] == ""
    assert ctx == pc.CustomerProjectContext(customer_project_id="id", project_root="/root",
                                            commit_sha="sha", branch="", is_dirty=True)
    with pytest.raises(TypeError):
        pc.CustomerProjectContext("id")


def test_folder_outside_git(env):
    folder = env / "plain"
    folder.mkdir()
    (folder / "setup.py").write_text("x")
    ctx = pc.get_customer_project_context(str(folder))
    fingerprint = pc._get_repo_fingerprint(folder)
    assert ctx.fingerprint == fingerprint
    assert ctx.customer_project_id == pc._generate_customer_project_id(fingerprint=fingerprint)
    assert ctx.project_root == str(folder.resolve())
    assert ctx.to_dict() == {"customer_project_id": ctx.customer_project_id,
                             "project_root": str(folder), "is_dirty": False,
                             "is_git_repo": False, "fingerprint": fingerprint}
    assert ctx.to_trace_metadata()["scan_version_id"] is None


@pytest.mark.parametrize("path", [None, ""])
def test_working_folder_by_default(env, path):
    ctx = pc.get_customer_project_context(path)
    assert ctx.project_root == os.getcwd()
    assert ctx.is_git_repo is False


def test_missing_folder_fails(env):
    with pytest.raises(FileNotFoundError):
        pc.get_customer_project_context(str(env / "missing"))


def test_subfolder_of_repository(env, monkeypatch):
    monkeypatch.setenv("KESTRIX_COMMIT_SHA", "pinned")
    repo = make_repo(env / "repo")
    sub = repo / "pkg"
    sub.mkdir()
    pc.update_scan_state(repo, "top-scan")
    pc.update_scan_state(sub, "sub-scan")
    ctx = pc.get_customer_project_context(path=str(sub))
    assert ctx.project_root == str(repo.resolve())
    assert ctx.is_git_repo is True and ctx.fingerprint is None
    assert ctx.commit_sha == "pinned" and ctx.branch == "main"
    assert ctx.remote_url is None and ctx.is_dirty is False   # the state folders ignore themselves
    assert ctx.scan_version_id == "top-scan"
    # Without an origin the identifier comes from the top folder's name.
    other = make_repo(env / "elsewhere" / "repo")
    assert pc.get_customer_project_context(str(other)).customer_project_id == \
        ctx.customer_project_id == pc._generate_customer_project_id(project_root="/x/repo")


def test_remote_credentials_never_handed_on(env):
    raw = "https://alice:s3cret@Git.Example.com/team/app.git"
    repo = make_repo(env / "repo", remote=raw)
    ctx = pc.get_customer_project_context(str(repo))
    assert ctx.remote_url == "https://Git.Example.com/team/app.git"
    assert ctx.customer_project_id == pc._generate_customer_project_id(remote_url=raw)
    assert "s3cret" not in json.dumps(ctx.to_dict())


@pytest.mark.parametrize("override, rc_value, env_value, source", [
    ("over", "conf", "envid", "over"),
    ("", "conf", "envid", "conf"),
    (None, "", "envid", "envid"),
    (None, None, "", "derived"),
])
def test_identifier_precedence(env, monkeypatch, override, rc_value, env_value, source):
    if rc_value is not None:
        (env / "cwd" / ".kestrixrc").write_text(json.dumps({"customer_project_id": rc_value}))
    monkeypatch.setenv("KESTRIX_CUSTOMER_PROJECT_ID", env_value)
    folder = env / "plain"
    folder.mkdir()
    ctx = pc.get_customer_project_context(str(folder), override)
    if source == "derived":
        assert ctx.customer_project_id == pc._generate_customer_project_id(
            fingerprint=pc._get_repo_fingerprint(folder))
    else:
        assert ctx.customer_project_id == source


def test_configuration_component_missing_or_failing(env, monkeypatch, capsys):
    monkeypatch.setenv("KESTRIX_CUSTOMER_PROJECT_ID", "envid")
    (env / "cwd" / ".kestrixrc").write_text('{"customer_project_id": "conf"}')
    monkeypatch.setitem(sys.modules, "kestrix.common.config", None)
    assert pc.get_customer_project_context().customer_project_id == "envid"
    assert capsys.readouterr().out == ""
    monkeypatch.setitem(sys.modules, "kestrix.common.config", config)

    def failing():
        raise RuntimeError("config broke")

    monkeypatch.setattr(config, "get_config", failing)
    with pytest.raises(RuntimeError, match="config broke"):
        pc.get_customer_project_context()


# --- debug-mode hints ----------------------------------------------------------

DIRTY = "[WARN] Kestrix: Working directory has uncommitted changes - {} may not match scan accurately\n"
NO_SCAN = ("[INFO] Kestrix: No scan found for this project. Run 'kestrix scan' to enable "
           "AI-driven insights from Kestrix Intelligence\n")


@pytest.mark.parametrize("value, on", [("TRUE", True), ("yes", True), ("1", True),
                                       ("on", False), ("", False), (None, False)])
def test_hints_follow_environment(monkeypatch, capsys, value, on):
    monkeypatch.setitem(sys.modules, "kestrix.trace.autolog", None)
    if value is None:
        monkeypatch.delenv("KESTRIX_DEBUG", raising=False)
    else:
        monkeypatch.setenv("KESTRIX_DEBUG", value)
    pc.show_dirty_state_warning()
    pc.show_dirty_state_warning("scan")
    pc.show_no_scan_warning()
    expected = DIRTY.format("trace") + DIRTY.format("scan") + NO_SCAN if on else ""
    assert capsys.readouterr().out == expected


@pytest.mark.parametrize("config_value, env_value, on", [
    ({"debug": True}, "0", True),
    ({"debug": False}, "1", False),
    ({}, "1", False),
])
def test_hints_follow_trace_configuration(monkeypatch, capsys, config_value, env_value, on):
    package = types.ModuleType("kestrix.trace")
    package.__path__ = []
    module = types.ModuleType("kestrix.trace.autolog")
    module._global_config = config_value
    monkeypatch.setitem(sys.modules, "kestrix.trace", package)
    monkeypatch.setitem(sys.modules, "kestrix.trace.autolog", module)
    monkeypatch.setenv("KESTRIX_DEBUG", env_value)
    pc.show_dirty_state_warning(5)
    assert capsys.readouterr().out == (DIRTY.format(5) if on else "")


def test_debug_printer_is_looked_up_at_call_time(monkeypatch):
    said = []
    monkeypatch.setattr(pc, "_debug_print", said.append)
    pc.show_no_scan_warning()
    assert said == [NO_SCAN.rstrip("\n")]
