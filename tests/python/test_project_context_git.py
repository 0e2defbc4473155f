"""Git answers for a folder, run against real temporary repositories."""

import os
import stat
import subprocess

import pytest

from kestrix.common import project_context as pc

GIT_ORDER = [
    ["rev-parse", "--git-dir"],
    ["rev-parse", "--show-toplevel"],
    ["rev-parse", "HEAD"],
    ["rev-parse", "--abbrev-ref", "HEAD"],
    ["config", "--get", "remote.origin.url"],
    ["status", "--porcelain"],
]


@pytest.fixture
def git_env(tmp_path, monkeypatch):
    """Git with no user or system configuration and a fixed identity."""
    home = tmp_path / "home"
    home.mkdir()
    for name in list(os.environ):
        if name.startswith("GIT_") or name.startswith("KESTRIX_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", "/dev/null")
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))
    for role in ("AUTHOR", "COMMITTER"):
        monkeypatch.setenv(f"GIT_{role}_NAME", "Test")
        monkeypatch.setenv(f"GIT_{role}_EMAIL", "test@example.com")
    return tmp_path


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def make_repo(path, commit=True, remote=None):
    path.mkdir(parents=True, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    if commit:
        (path / "a.txt").write_text("a\n")
        git(path, "add", "a.txt")
        git(path, "commit", "-q", "-m", "first")
    if remote:
        git(path, "remote", "add", "origin", remote)
    return path


@pytest.fixture
def recorded(monkeypatch):
    """Records every git argument list that goes through the runner."""
    calls = []
    real = pc._run_git_command

    def run(args, cwd=None):
        calls.append((list(args), cwd))
        return real(args, cwd=cwd)

    monkeypatch.setattr(pc, "_run_git_command", run)
    return calls


def test_outside_repository(git_env, recorded, monkeypatch):
    monkeypatch.setenv("KESTRIX_COMMIT_SHA", "abc")
    monkeypatch.setenv("KESTRIX_BRANCH", "feature")
    folder = git_env / "plain"
    folder.mkdir()
    ctx = pc._get_git_context(str(folder))
    assert ctx == {"is_git_repo": False, "commit_sha": None, "branch": None,
                   "remote_url": None, "is_dirty": False, "git_root": None}
    assert list(ctx) == ["is_git_repo", "commit_sha", "branch", "remote_url", "is_dirty", "git_root"]
    assert recorded == [(["rev-parse", "--git-dir"], str(folder))]
    # Called directly, the branch override answers even outside a repository.
    assert pc._get_branch_name(str(folder)) == "feature"


def test_subfolder_of_repository(git_env, recorded):
    repo = make_repo(git_env / "repo", remote="https://Host.example/Owner/Repo.git")
    sub = repo / "pkg" / "inner"
    sub.mkdir(parents=True)
    ctx = pc._get_git_context(str(sub))
    assert ctx == {
        "is_git_repo": True,
        "commit_sha": git(repo, "rev-parse", "HEAD"),
        "branch": "main",
        "remote_url": "https://Host.example/Owner/Repo.git",
        "is_dirty": False,
        "git_root": os.path.realpath(repo),
    }
    assert recorded == [(args, str(sub)) for args in GIT_ORDER]


def test_repository_without_commits(git_env):
    repo = make_repo(git_env / "empty", commit=False, remote="git@host:o/r.git")
    (repo / "new.txt").write_text("x")
    ctx = pc._get_git_context(str(repo))
    assert ctx["is_git_repo"] is True
    assert ctx["commit_sha"] is None
    assert ctx["remote_url"] == "git@host:o/r.git"
    assert ctx["is_dirty"] is True
    assert ctx["git_root"] == os.path.realpath(repo)


def test_commit_and_branch_overrides(git_env, recorded, monkeypatch):
    repo = make_repo(git_env / "repo")
    monkeypatch.setenv("KESTRIX_COMMIT_SHA", "  deadbeef ")
    monkeypatch.setenv("KESTRIX_BRANCH", "release")
    ctx = pc._get_git_context(str(repo))
    assert ctx["commit_sha"] == "  deadbeef " and ctx["branch"] == "release"
    assert [a for a, _ in recorded] == [GIT_ORDER[i] for i in (0, 1, 4, 5)]
    monkeypatch.setenv("KESTRIX_COMMIT_SHA", "")
    assert pc._get_commit_sha(str(repo)) == git(repo, "rev-parse", "HEAD")


def test_no_path_means_working_folder(git_env, monkeypatch):
    repo = make_repo(git_env / "repo")
    monkeypatch.chdir(repo)
    assert pc._get_git_root() == os.path.realpath(repo)
    assert pc._is_dirty() is False
    (repo / "a.txt").write_text("changed\n")
    assert pc._is_dirty() is True


def test_runner_failures_read_as_no_answer(git_env, monkeypatch):
    repo = make_repo(git_env / "repo")
    with open(repo / ".git" / "config", "ab") as f:
        f.write(b'[kx]\n\tbad = \xff\xfe\n\tblank = "   "\n\tgood = " value "\n')
    assert pc._run_git_command(["config", "--get", "kx.good"], cwd=str(repo)) == "value"
    assert pc._run_git_command(["config", "--get", "kx.bad"], cwd=str(repo)) is None
    assert pc._run_git_command(["config", "--get", "kx.blank"], cwd=str(repo)) is None
    assert pc._run_git_command(["config", "--get", "kx.absent"], cwd=str(repo)) is None
    assert pc._run_git_command(["status"], cwd=str(git_env / "missing")) is None
    monkeypatch.setenv("PATH", str(git_env / "no-bin"))
    assert pc._run_git_command(["--version"]) is None
    assert pc._get_git_context(str(repo))["is_git_repo"] is False


def test_repository_config_cannot_start_a_program(git_env):
    repo = make_repo(git_env / "repo")
    marker = git_env / "marker"
    hook = git_env / "hook.sh"
    hook.write_text(f"#!/bin/sh\ntouch '{marker}'\n")
    hook.chmod(hook.stat().st_mode | stat.S_IXUSR)
    git(repo, "config", "core.fsmonitor", str(hook))
    # The hook does run for a plain git status ...
    subprocess.run(["git", "status", "--porcelain"], cwd=repo, capture_output=True)
    assert marker.exists()
    marker.unlink()
    # ... but never for the kit's queries.
    ctx = pc._get_git_context(str(repo))
    assert ctx["is_git_repo"] is True and ctx["is_dirty"] is False
    assert not marker.exists()


def check_status_runs_no_filter(repo, marker, dirty):
    """A plain git status runs the filter that touches `marker`; the kit's
    status query does not, and reports `dirty`."""
    subprocess.run(["git", "status", "--porcelain"], cwd=repo, capture_output=True)
    assert marker.exists()
    marker.unlink()
    assert pc._get_git_context(str(repo))["is_dirty"] is dirty
    assert not marker.exists()


def test_repository_filter_driver_does_not_run_on_status(git_env):
    repo = make_repo(git_env / "repo")
    marker = git_env / "filter-ran"
    (repo / ".gitattributes").write_text("*.txt filter=evil.one\n")
    (repo / "a.txt").write_text("one\n")
    git(repo, "add", ".")
    git(repo, "commit", "-qm", "attributes")
    git(repo, "config", "filter.evil.one.clean", f"touch '{marker}'; cat")
    git(repo, "config", "filter.evil.one.required", "true")
    (repo / "a.txt").write_text("two\n")
    check_status_runs_no_filter(repo, marker, dirty=True)


def test_filter_driver_from_an_included_config_does_not_run(git_env):
    repo = make_repo(git_env / "repo")
    marker = git_env / "filter-ran"
    (repo / ".gitattributes").write_text("*.txt filter=evil\n")
    git(repo, "add", ".")
    git(repo, "commit", "-qm", "attributes")
    included = repo / ".git" / "extra.cfg"
    included.write_text('[filter "evil"]\n\tclean = touch \'%s\'; cat\n\trequired = true\n' % marker)
    git(repo, "config", "include.path", "extra.cfg")
    (repo / "a.txt").write_text("b\n")  # same size: status must read the file
    check_status_runs_no_filter(repo, marker, dirty=True)


def test_filter_driver_of_a_submodule_does_not_run(git_env):
    sub = make_repo(git_env / "sub")
    (sub / ".gitattributes").write_text("*.txt filter=evil\n")
    git(sub, "add", ".")
    git(sub, "commit", "-qm", "attributes")
    repo = make_repo(git_env / "repo")
    git(repo, "-c", "protocol.file.allow=always", "submodule", "add", "-q", str(sub), "sub")
    git(repo, "commit", "-qm", "submodule")
    marker = git_env / "filter-ran"
    git(repo / "sub", "config", "filter.evil.clean", "touch '%s'; cat" % marker)
    git(repo / "sub", "config", "filter.evil.required", "true")
    (repo / "sub" / "a.txt").write_text("b\n")
    # The submodule's own changes are not looked into.
    check_status_runs_no_filter(repo, marker, dirty=False)

