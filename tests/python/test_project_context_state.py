"""The state file .kestrix/state.json of a scanned folder."""

import datetime
import json
import os
import re
from pathlib import Path

import pytest

from kestrix.common import project_context as pc

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z$")


def state_path(root):
    return Path(root) / ".kestrix" / "state.json"


def stored(root):
    return json.loads(state_path(root).read_text())


def test_paths_and_constants(tmp_path):
    assert pc.KESTRIX_STATE_DIR == ".kestrix" and pc.KESTRIX_STATE_FILE == "state.json"
    assert pc._get_state_dir(str(tmp_path)) == tmp_path / ".kestrix"
    assert pc._get_state_file_path(tmp_path) == tmp_path / ".kestrix" / "state.json"


def test_location_constants_read_at_call_time(tmp_path, monkeypatch):
    monkeypatch.setattr(pc, "KESTRIX_STATE_DIR", ".other")
    monkeypatch.setattr(pc, "KESTRIX_STATE_FILE", "s.json")
    pc.update_scan_state(tmp_path, "v1")
    assert json.loads((tmp_path / ".other" / "s.json").read_text())["last_scan_id"] == "v1"
    assert pc.get_latest_scan_id(tmp_path) == "v1"


def test_no_state_file(tmp_path):
    assert pc.read_kestrix_state(tmp_path) == {}
    assert pc.get_latest_scan_id(str(tmp_path)) is None
    assert pc.get_latest_scan_version_id(tmp_path) is None
    assert list(tmp_path.iterdir()) == []


def test_first_update_layout(tmp_path):
    root = tmp_path / "new" / "repo"
    pc.update_scan_state(str(root), "scan-\u00e9", "abc123", repo_path=str(root))
    text = state_path(root).read_text()
    data = json.loads(text)
    assert list(data) == ["last_scan_version_id", "last_scan_id", "last_scan_commit",
                          "last_scan_timestamp", "repo_path", "last_updated"]
    assert data["last_scan_version_id"] == data["last_scan_id"] == "scan-\u00e9"
    assert data["last_scan_commit"] == "abc123" and data["repo_path"] == str(root)
    assert STAMP.match(data["last_scan_timestamp"]) and STAMP.match(data["last_updated"])
    assert data["last_scan_timestamp"] <= data["last_updated"]
    assert text == json.dumps(data, indent=2)
    assert "scan-\\u00e9" in text and not text.endswith("\n")
    assert pc.get_latest_scan_id(root) == "scan-\u00e9"
    assert sorted(os.listdir(root / ".kestrix")) == [".gitignore", "state.json"]


@pytest.mark.parametrize("repo_path, git_root, expected", [
    ("C:\\work\\repo", "C:/work/repo", {"repo_path": "C:/work/repo"}),
    ("/w/repo", "/w/repo/", {"repo_path": "/w/repo", "git_root": "/w/repo/"}),
    ("", "", {}),
    (None, "\\top", {"git_root": "/top"}),
    (Path("/p/q"), None, {"repo_path": "/p/q"}),
])
def test_paths_in_update(tmp_path, repo_path, git_root, expected):
    pc.update_scan_state(tmp_path, "v1", None, repo_path, git_root)
    data = stored(tmp_path)
    assert {k: data[k] for k in ("repo_path", "git_root") if k in data} == expected
    assert data["last_scan_commit"] is None


@pytest.mark.parametrize("version", [None, ""])
def test_unset_version_stored_unchanged(tmp_path, version):
    pc.update_scan_state(tmp_path, version)
    data = stored(tmp_path)
    assert data["last_scan_version_id"] == version and data["last_scan_id"] == version


def test_updates_merge(tmp_path):
    pc.update_scan_state(tmp_path, "v1", "c1", "/r", "/top")
    data = stored(tmp_path)
    data = {"hand": "kept", **data}
    state_path(tmp_path).write_text(json.dumps(data))
    pc.update_scan_state(tmp_path, scan_version_id="v2", commit_sha=None, repo_path="/r")
    data = stored(tmp_path)
    assert list(data) == ["hand", "last_scan_version_id", "last_scan_id", "last_scan_commit",
                          "last_scan_timestamp", "repo_path", "git_root", "last_updated"]
    assert data["hand"] == "kept" and data["git_root"] == "/top"
    assert data["last_scan_id"] == "v2" and data["last_scan_commit"] is None


@pytest.mark.parametrize("content", ["{not json", "[1, 2]", '"text"'])
def test_unusable_file_reads_empty_and_is_replaced(tmp_path, content):
    state_path(tmp_path).parent.mkdir()
    state_path(tmp_path).write_text(content)
    assert pc.read_kestrix_state(tmp_path) == {}
    assert pc.get_latest_scan_id(tmp_path) is None
    pc.write_kestrix_state(tmp_path, {"a": 1})
    data = stored(tmp_path)
    assert list(data) == ["a", "last_updated"]


def test_undecodable_file_reaches_caller(tmp_path):
    state_path(tmp_path).parent.mkdir()
    state_path(tmp_path).write_bytes(b'{"last_scan_id": "\xff"}')
    with pytest.raises(UnicodeDecodeError):
        pc.read_kestrix_state(tmp_path)


@pytest.mark.parametrize("state, expected", [
    ({"last_scan_version_id": "v", "last_scan_id": "s"}, "v"),
    ({"last_scan_version_id": "", "last_scan_id": "s"}, "s"),
    ({"last_scan_version_id": None, "last_scan_id": ""}, ""),
    ({"last_scan_version_id": 0}, None),
])
def test_latest_scan_id(tmp_path, state, expected):
    pc.write_kestrix_state(tmp_path, state)
    assert pc.get_latest_scan_id(tmp_path) == expected


def test_state_folder_blocked_by_file(tmp_path):
    (tmp_path / ".kestrix").write_text("")
    with pytest.raises(FileExistsError):
        pc.update_scan_state(tmp_path, "v")


@pytest.mark.parametrize("micro, text", [(0, "2024-01-02T03:04:05Z"),
                                         (120, "2024-01-02T03:04:05.000120Z")])
def test_timestamp_form(tmp_path, monkeypatch, micro, text):
    fixed = datetime.datetime(2024, 1, 2, 3, 4, 5, micro, tzinfo=datetime.timezone.utc)

    class Clock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return fixed.astimezone(tz)

    monkeypatch.setattr(datetime, "datetime", Clock)
    pc.update_scan_state(tmp_path, "v")
    data = stored(tmp_path)
    assert data["last_scan_timestamp"] == data["last_updated"] == text


def test_failed_write_keeps_old_state(tmp_path, monkeypatch):
    pc.update_scan_state(tmp_path, "v1", "c1")
    before = state_path(tmp_path).read_text()

    def broken_fsync(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", broken_fsync)
    with pytest.raises(OSError, match="No space left"):
        pc.update_scan_state(tmp_path, "v2", "c2")
    assert state_path(tmp_path).read_text() == before
    assert sorted(os.listdir(tmp_path / ".kestrix")) == [".gitignore", "state.json"]


def test_linked_state_file_is_replaced_not_followed(tmp_path):
    outside = tmp_path / "outside.json"
    outside.write_text('{"last_scan_id": "theirs", "token": "secret"}')
    root = tmp_path / "repo"
    state_path(root).parent.mkdir(parents=True)
    state_path(root).symlink_to(outside)
    # A state file that leads out of the folder is not read ...
    assert pc.read_kestrix_state(root) == {} and pc.get_latest_scan_id(root) is None
    assert pc.get_customer_project_context(str(root)).scan_version_id is None
    # ... nor copied into the state written in its place.
    pc.update_scan_state(root, "v1")
    assert outside.read_text() == '{"last_scan_id": "theirs", "token": "secret"}'
    assert not state_path(root).is_symlink() and "token" not in stored(root)
    assert stored(root)["last_scan_id"] == "v1"


def test_state_linked_inside_the_folder_is_used(tmp_path):
    root = tmp_path / "repo"
    (root / "saved").mkdir(parents=True)
    (root / "saved" / "state.json").write_text('{"last_scan_id": "v0"}')
    (root / ".kestrix").symlink_to(root / "saved")
    assert pc.get_latest_scan_id(root) == "v0"
    pc.update_scan_state(root, "v1")
    assert json.loads((root / "saved" / "state.json").read_text())["last_scan_id"] == "v1"


def test_state_folder_linked_out_of_the_folder(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "state.json").write_text('{"last_scan_id": "theirs"}')
    root = tmp_path / "repo"
    root.mkdir()
    (root / ".kestrix").symlink_to(elsewhere)
    assert pc.read_kestrix_state(root) == {} and pc.get_latest_scan_id(root) is None
    with pytest.raises(OSError, match="leads outside the project folder"):
        pc.update_scan_state(root, "v1")
    assert os.listdir(elsewhere) == ["state.json"]
    assert (elsewhere / "state.json").read_text() == '{"last_scan_id": "theirs"}'


def test_own_gitignore_of_state_folder_kept(tmp_path):
    (tmp_path / ".kestrix").mkdir()
    (tmp_path / ".kestrix" / ".gitignore").write_text("state.json\n")
    pc.update_scan_state(tmp_path, "v1")
    assert (tmp_path / ".kestrix" / ".gitignore").read_text() == "state.json\n"
