"""Configuration: the .kestrixrc file, environment variables, defaults and saving."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from kestrix.common import config

DEFAULT_KEYS = [
    "project_name", "api_key", "openai_api_key", "trace_dir", "scan_dir", "kestrix_intelligence",
    "environment", "debug", "customer_project_id", "backend_url", "trace_upload_url",
    "scan_upload_url", "auto_providers", "enabled", "app_version",
]


@pytest.fixture
def work(no_config):
    """An empty working folder with no configuration variables set (see conftest.py)."""
    return no_config


def write_rc(folder, content, raw=False):
    path = folder / ".kestrixrc"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif raw:
        path.write_text(content)
    else:
        path.write_text(json.dumps(content))
    return path


# --- constants ---------------------------------------------------------------

def test_constants_and_export_list():
    assert config.CONFIG_FILE == ".kestrixrc"
    assert config.TRACE_UPLOAD_ENDPOINT == "/api/v1/traces/upload"
    assert config.SCAN_UPLOAD_ENDPOINT == "/api/v1/scans/upload"
    assert config.DEFAULT_TRACE_DIR == "kestrix_output/traces"
    assert config.DEFAULT_SCAN_DIR == "kestrix_output/scans"
    for url in (config.DEFAULT_BACKEND_URL, config.KESTRIX_SIGNUP_URL):
        assert url.startswith("https://")
        assert "/" not in url[len("https://"):]
    assert config.KESTRIX_CLOUD_API == config.DEFAULT_BACKEND_URL
    assert config.KESTRIX_CLOUD_TRACES_API == config.DEFAULT_BACKEND_URL + "/api/v1/traces"
    assert config.KESTRIX_CLOUD_SCANS_API == config.DEFAULT_BACKEND_URL + "/api/v1/scans"
    assert config.__all__ == [
        "CONFIG_FILE", "DEFAULT_BACKEND_URL", "TRACE_UPLOAD_ENDPOINT", "SCAN_UPLOAD_ENDPOINT",
        "DEFAULT_TRACE_DIR", "DEFAULT_SCAN_DIR", "get_config_path", "find_config_file",
        "load_config_file", "get_config", "ensure_output_dirs", "should_upload",
        "get_intelligence_message", "save_config",
    ]
    import kestrix.common as common
    for name in config.__all__:
        assert getattr(common, name) is getattr(config, name)


def test_loading_does_nothing_else(tmp_path):
    code = "import kestrix.common.config, kestrix.common.project_context"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "" and out.stderr == ""
    assert list(tmp_path.iterdir()) == []


def test_intelligence_message():
    assert config.get_intelligence_message() == (
        "\U0001F4A1 Get AI-powered insights for your traces & scans!\n"
        "   Configure your API key at: " + config.KESTRIX_SIGNUP_URL)


# --- finding and reading the file -------------------------------------------

def test_no_file_anywhere(work, capsys):
    assert config.find_config_file() is None
    assert config.load_config_file() == {}
    assert capsys.readouterr().out == ""
    assert config.get_config_path() == Path(os.getcwd()) / ".kestrixrc"


def test_nearest_file_wins(work):
    write_rc(work.parent, {"project_name": "outer"})
    assert config.find_config_file() == work.parent / ".kestrixrc"
    write_rc(work, {"project_name": "inner"})
    assert config.find_config_file() == work / ".kestrixrc"
    assert config.load_config_file() == {"project_name": "inner"}


@pytest.mark.parametrize("start", ["", "sub/missing/deeper", "a_file"])
def test_search_start_path(work, start):
    write_rc(work, {"k": 1})
    (work / "a_file").write_text("x")
    expected = work / ".kestrixrc"
    assert config.find_config_file(start) == expected
    assert config.find_config_file(str(work / start) if start else None) == expected


def test_search_reaches_root(work, monkeypatch):
    # Seen from the root itself: the root's own entry is the last one tested.
    seen = []
    real_exists = Path.exists

    def exists(self):
        seen.append(str(self))
        return real_exists(self)

    monkeypatch.setattr(Path, "exists", exists)
    config.find_config_file()
    assert seen[-1] == "/.kestrixrc"
    assert seen[0] == str(work / ".kestrixrc")


# The message is the json module's own: 3.13 words a trailing comma its own way
# ("Illegal trailing comma before end of object: line 1 column 8 (char 7)").
@pytest.mark.parametrize("content, message", [
    ("", "Expecting value: line 1 column 1 (char 0)"),
    ('{"a": 1,}', "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"
     if sys.version_info < (3, 13) else "Illegal trailing comma before end of object: line 1 column 8 (char 7)"),
])
def test_invalid_json_warns(work, capsys, content, message):
    with pytest.raises(json.JSONDecodeError, match=re.escape(message)):
        json.loads(content)
    path = write_rc(work, content, raw=True)
    assert config.load_config_file() == {}
    assert capsys.readouterr().out == f"Warning: Could not read config file {path}: {message}\n"


def test_folder_in_place_of_file(work, capsys):
    (work / ".kestrixrc").mkdir()
    assert config.find_config_file() == work / ".kestrixrc"
    assert config.get_config()["project_name"] == ""
    path = work / ".kestrixrc"
    assert capsys.readouterr().out == (
        f"Warning: Could not read config file {path}: [Errno 21] Is a directory: '{path}'\n")


def test_missing_named_file_is_silent(work, capsys):
    write_rc(work, {"project_name": "found"})
    assert config.load_config_file(work / "nope.json") == {}
    assert config.load_config_file(str(work / "nope.json")) == {}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("value", [{}, [1, 2], "text", 3, True, None])
def test_top_level_value_returned_as_parsed(work, capsys, value):
    write_rc(work, value)
    assert config.load_config_file() == value
    assert capsys.readouterr().out == ""


def test_undecodable_file_reaches_caller(work):
    write_rc(work, b'{"project_name": "\xff\xfe"}')
    with pytest.raises(UnicodeDecodeError):
        config.get_config()


# --- assembling the configuration -------------------------------------------

def test_defaults_only(work):
    cfg = config.get_config()
    assert list(cfg) == DEFAULT_KEYS
    base = config.DEFAULT_BACKEND_URL
    assert cfg == {
        "project_name": "", "api_key": "", "openai_api_key": "",
        "trace_dir": "kestrix_output/traces", "scan_dir": "kestrix_output/scans",
        "kestrix_intelligence": True, "environment": "development", "debug": False,
        "customer_project_id": "", "backend_url": base,
        "trace_upload_url": base + "/api/v1/traces/upload",
        "scan_upload_url": base + "/api/v1/scans/upload",
        "auto_providers": ["openai", "langchain", "anthropic"], "enabled": True,
        "app_version": "1.0.0",
    }
    cfg["auto_providers"].append("x")
    assert config.get_config()["auto_providers"] == ["openai", "langchain", "anthropic"]


def test_key_order_file_app_name_overrides(work):
    write_rc(work, {"zeta": 1, "api_key": "file-key", "project_name": "proj"})
    cfg = config.get_config(extra="x", api_key="over")
    assert list(cfg) == DEFAULT_KEYS + ["zeta", "app_name", "extra"]
    assert cfg["api_key"] == "over"
    assert cfg["app_name"] == "proj"


def test_app_name_from_file_keeps_place(work, monkeypatch):
    write_rc(work, {"app_name": "old", "more": 1})
    monkeypatch.setenv("KESTRIX_PROJECT_NAME", "envproj")
    cfg = config.get_config()
    assert list(cfg)[15:] == ["app_name", "more"]
    assert cfg["app_name"] == "envproj"


@pytest.mark.parametrize("file_name, override, project_name, app_name", [
    (None, "over", "over", None),
    ("file", "over", "over", "file"),
    ("file", None, "file", "file"),
    ("file", "", "", "file"),
])
def test_project_name_and_app_name(work, file_name, override, project_name, app_name):
    if file_name is not None:
        write_rc(work, {"project_name": file_name})
    cfg = config.get_config(project_name=override)
    assert cfg["project_name"] == project_name
    assert cfg.get("app_name", None) == app_name
    assert ("app_name" in cfg) == (app_name is not None)


@pytest.mark.parametrize("var, key", [
    ("KESTRIX_PROJECT_NAME", "project_name"), ("KESTRIX_API_KEY", "api_key"),
    ("KESTRIX_OPENAI_API_KEY", "openai_api_key"), ("KESTRIX_TRACE_DIR", "trace_dir"),
    ("KESTRIX_SCAN_DIR", "scan_dir"), ("KESTRIX_BACKEND_URL", "backend_url"),
    ("KESTRIX_ENVIRONMENT", "environment"),
])
def test_text_variables(work, monkeypatch, var, key):
    write_rc(work, {key: "from-file"})
    monkeypatch.setenv(var, "")
    assert config.get_config()[key] == "from-file"
    monkeypatch.setenv(var, " from env ")
    assert config.get_config()[key] == " from env "


@pytest.mark.parametrize("value, expected", [
    ("TRUE", True), ("1", True), ("Yes", True), ("on", False), (" true", False),
    ("0", False), ("", "file"),
])
@pytest.mark.parametrize("var, key", [("KESTRIX_DEBUG", "debug"),
                                      ("KESTRIX_INTELLIGENCE", "kestrix_intelligence")])
def test_flag_variables(work, monkeypatch, var, key, value, expected):
    write_rc(work, {key: "file"})
    monkeypatch.setenv(var, value)
    assert config.get_config()[key] == expected


def test_upload_addresses_follow_backend(work, monkeypatch):
    write_rc(work, {"trace_upload_url": "x", "scan_upload_url": "y", "backend_url": 5})
    cfg = config.get_config()
    assert cfg["trace_upload_url"] == "5/api/v1/traces/upload"
    assert list(cfg) == DEFAULT_KEYS
    monkeypatch.setenv("KESTRIX_BACKEND_URL", "https://env.example")
    assert config.get_config()["scan_upload_url"] == "https://env.example/api/v1/scans/upload"
    cfg = config.get_config(backend_url="https://o.example/", scan_upload_url="z")
    assert cfg["trace_upload_url"] == "https://o.example//api/v1/traces/upload"
    assert cfg["scan_upload_url"] == "https://o.example//api/v1/scans/upload"


def test_module_constants_read_at_call_time(work, monkeypatch):
    monkeypatch.setattr(config, "DEFAULT_BACKEND_URL", "https://other.example")
    monkeypatch.setattr(config, "TRACE_UPLOAD_ENDPOINT", "/t")
    monkeypatch.setattr(config, "DEFAULT_SCAN_DIR", "out/scans")
    cfg = config.get_config()
    assert cfg["backend_url"] == "https://other.example"
    assert cfg["trace_upload_url"] == "https://other.example/t"
    assert cfg["scan_dir"] == "out/scans"
    assert config.get_config(backend_url="b")["trace_upload_url"] == "b/t"


def test_overrides_none_skipped_falsy_applied(work):
    write_rc(work, {"api_key": "file-key", "environment": "staging"})
    cfg = config.get_config(api_key=None, environment="", enabled=False, debug=0)
    assert cfg["api_key"] == "file-key"
    assert cfg["environment"] == "" and cfg["enabled"] is False and cfg["debug"] == 0


def test_named_config_file_skips_search(work, tmp_path):
    write_rc(work, {"project_name": "searched"})
    other = tmp_path / "other.json"
    assert config.get_config(str(other))["project_name"] == ""
    other.write_text('{"project_name": "named", "own": true}')
    cfg = config.get_config(other)
    assert cfg["project_name"] == "named" and cfg["own"] is True
    assert config.get_config(config_file="")["project_name"] == "searched"


def test_string_flag_kept_as_is(work):
    write_rc(work, {"kestrix_intelligence": "false"})
    cfg = config.get_config()
    assert cfg["kestrix_intelligence"] == "false"
    assert config.should_upload(cfg) == "false"
    assert config.should_upload({}) is True


@pytest.mark.parametrize("value", [[["project_name", "pairs"], ["x", 1]], 3, "ab", None])
def test_non_object_file_is_malformed(work, capsys, value):
    path = write_rc(work, value)
    assert config.get_config() == config.get_config(config_file=str(path))
    assert config.get_config()["project_name"] == "" and "x" not in config.get_config()
    assert capsys.readouterr().out == (
        f"Warning: Could not read config file {path}: the top-level JSON value is not an object\n" * 4)


# --- output folders ----------------------------------------------------------

def test_ensure_output_dirs(work, monkeypatch):
    config.ensure_output_dirs({})
    config.ensure_output_dirs({})
    assert (work / "kestrix_output" / "traces").is_dir()
    assert (work / "kestrix_output" / "scans").is_dir()
    monkeypatch.setenv("KESTRIX_TRACE_DIR", "t/a")
    config.ensure_output_dirs()
    assert (work / "t" / "a").is_dir()


def test_ensure_output_dirs_stops_at_trace_failure(work):
    (work / "blocker").write_text("")
    with pytest.raises(FileExistsError):
        config.ensure_output_dirs({"trace_dir": "blocker", "scan_dir": "scans"})
    assert not (work / "scans").exists()


# --- saving ------------------------------------------------------------------

def test_save_config_writes_working_directory(work, monkeypatch):
    write_rc(work, {"project_name": "caf\u00e9 \U0001F600", "nested": {"a": [], "b": {}}})
    sub = work / "sub"
    sub.mkdir()
    monkeypatch.chdir(sub)
    monkeypatch.setenv("KESTRIX_API_KEY", "secret")
    assert config.save_config() is True
    text = (sub / ".kestrixrc").read_text()
    saved = json.loads(text)
    assert saved == config.get_config()
    assert saved["app_name"] == "caf\u00e9 \U0001F600"
    assert saved["scan_upload_url"] == config.DEFAULT_BACKEND_URL + "/api/v1/scans/upload"
    assert text == json.dumps(saved, indent=2)
    assert text.isascii() and "caf\\u00e9 \\ud83d\\ude00" in text
    assert '"a": [],\n' in text and '"b": {}\n' in text and not text.endswith("\n")
    assert (work / ".kestrixrc").read_text() == json.dumps(
        {"project_name": "caf\u00e9 \U0001F600", "nested": {"a": [], "b": {}}})


def test_save_config_os_error(work, capsys):
    target = work / "missing" / "rc"
    assert config.save_config({"a": 1}, target) is False
    assert capsys.readouterr().out == (
        f"Error: Could not save config file {target}: "
        f"[Errno 2] No such file or directory: '{target}'\n")


def test_save_config_unserialisable_keeps_file(work, capsys):
    path = write_rc(work, {"project_name": "keep"})
    before = path.read_text()
    with pytest.raises(TypeError):
        config.save_config({"bad": {1, 2}})
    assert path.read_text() == before
    assert capsys.readouterr().out == ""


def test_save_config_replaces_the_file_whole_and_owner_only(work, capsys):
    path = write_rc(work, {"project_name": "old"})
    path.chmod(0o644)
    assert config.save_config({"api_key": "kx_secret"}, path) is True
    assert json.loads(path.read_text()) == {"api_key": "kx_secret"}
    assert path.stat().st_mode & 0o777 == 0o600
    # A failed replacement keeps the earlier file and leaves nothing beside it.
    assert config.save_config({"api_key": "new"}, work) is False
    assert capsys.readouterr().out.startswith(f"Error: Could not save config file {work}: [Errno 21]")
    assert json.loads(path.read_text()) == {"api_key": "kx_secret"}
    assert sorted(p.name for p in work.iterdir() if p.name.endswith(".tmp")) == []
