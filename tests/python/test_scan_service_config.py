"""The scan result record and the scanner object: construction from the
configuration, configure, the verbose printer and the scan identifier."""

import re
import sys
import types
from datetime import datetime as real_datetime

import pytest

from kestrix.common import config as kconfig
from kestrix.common.exceptions import ConfigurationError
from kestrix.scanner import scanner as service
from kestrix.scanner.scanner import KestrixScanner, ScanResult
from scan_support import git_env, scan_env  # noqa: F401  (fixtures)

RESULT_KEYS = ["status", "project_name", "scan_id", "local_output_dir", "files_generated",
               "files_uploaded", "upload_response", "error", "timestamp"]


# --- ScanResult ----------------------------------------------------------------

def test_result_fields_dictionary_and_printable_form():
    uploaded = ["a.json"] * 7
    result = ScanResult("uploaded", "shop_api", "shop_api_20250301_093005", "/out", ["a.json"], uploaded,
                        upload_response={"ok": 1})
    assert repr(result) == "ScanResult(status='uploaded', scan_id='shop_api_20250301_093005', files_uploaded=7)"
    view = result.to_dict()
    assert list(view) == RESULT_KEYS
    assert view["files_uploaded"] is uploaded and view["upload_response"] == {"ok": 1}
    uploaded.append("b.json")
    assert repr(result).endswith("files_uploaded=8)") and len(result.to_dict()["files_uploaded"]) == 8
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", result.timestamp)

    failed = ScanResult("error", "p", "p_1", "/out", [], [], error="Local scan failed: boom")
    assert repr(failed) == "ScanResult(status='error', scan_id='p_1', files_uploaded=0)"
    assert list(failed.to_dict()) == RESULT_KEYS
    local = ScanResult(*["completed_local", "p", "p_1", "/out", [], []])
    assert local.to_dict()["upload_response"] is None and local.to_dict()["error"] is None


def test_result_timestamp_without_zero_fraction(monkeypatch):
    class Clock(real_datetime):
        @classmethod
        def now(cls, tz=None):
            return real_datetime(2025, 3, 1, 9, 31, 12)

    monkeypatch.setattr(service, "datetime", Clock)
    assert ScanResult("s", "p", "i", "d", [], []).timestamp == "2025-03-01T09:31:12"


def test_result_refuses_unknown_keyword():
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        ScanResult("s", "p", "i", "d", [], [], extra=1)
    with pytest.raises(TypeError):
        ScanResult("s", "p", "i", "d", [])


# --- construction --------------------------------------------------------------

def test_unconfigured_without_project_name(scan_env):
    scanner = KestrixScanner()
    assert scanner.is_configured is False and scanner.project_name == ""
    assert (scan_env.work / "kestrix_output" / "scans").is_dir()
    assert (scan_env.work / "kestrix_output" / "traces").is_dir()
    with pytest.raises(ConfigurationError) as caught:
        scanner.scan(str(scan_env.root / "missing"))
    assert str(caught.value) == "Scanner not configured. Call configure(api_key, project_name) first."
    assert scan_env.pipeline.calls == []


def test_caller_configuration_with_defaults(scan_env):
    given = {"project_name": "shop api/v2", "backend_url": "https://svc.example/"}
    scanner = KestrixScanner("ignored", given, unknown_option=1)
    assert scanner._config is given and given == {"project_name": "shop api/v2", "backend_url": "https://svc.example/"}
    assert scanner.is_configured and scanner.project_name == "shop api/v2"
    assert scanner.backend_url == "https://svc.example/"
    assert scanner._api_key is None
    assert scanner._local_output_dir == kconfig.DEFAULT_SCAN_DIR
    assert scanner._kestrix_intelligence is True and scanner._environment == "development"
    assert scanner._verbose is False and scanner._dev_token == kconfig.DEFAULT_DEV_TOKEN
    with pytest.raises(AttributeError):
        scanner.project_name = "other"


def test_merged_configuration_and_project_override(scan_env, monkeypatch):
    (scan_env.work / ".kestrixrc").write_text('{"project_name": "from-file", "scan_dir": "out/s", "dev_token": "t-1"}')
    monkeypatch.setenv("KESTRIX_API_KEY", "env-key")
    scanner = KestrixScanner(project_name="from-arg")
    assert scanner.project_name == "from-arg" and scanner._api_key == "env-key"
    assert scanner._local_output_dir == "out/s" and (scan_env.work / "out" / "s").is_dir()
    assert scanner._dev_token == "t-1"
    assert KestrixScanner(project_name="").project_name == "from-file"


def test_project_context_of_working_folder(scan_env, monkeypatch, capsys):
    calls = []

    def context(*args, **kwargs):
        calls.append((args, kwargs))
        return types.SimpleNamespace(is_dirty=True)

    monkeypatch.setattr("kestrix.common.project_context.get_customer_project_context", context)
    monkeypatch.setattr("kestrix.common.project_context.show_dirty_state_warning",
                        lambda text: print("dirty:" + text))
    quiet = KestrixScanner(_config={"project_name": "p"})
    assert calls == [((), {})] and quiet._project_context.is_dirty
    assert capsys.readouterr().out == ""
    KestrixScanner(_config={"project_name": "p", "debug": True})
    assert capsys.readouterr().out == "dirty:scan\n"


def test_project_context_services_missing_or_failing(scan_env, monkeypatch):
    monkeypatch.setitem(sys.modules, "kestrix.common.project_context", None)
    assert KestrixScanner(_config={"project_name": "p"})._project_context is None
    monkeypatch.undo()

    def broken(*args, **kwargs):
        raise RuntimeError("git exploded")

    monkeypatch.setattr("kestrix.common.project_context.get_customer_project_context", broken)
    with pytest.raises(RuntimeError, match="git exploded"):
        KestrixScanner(_config={"project_name": "p"})


# --- configure -----------------------------------------------------------------

@pytest.fixture
def scanner(scan_env):
    return KestrixScanner(_config={"project_name": "base", "api_key": "k0", "environment": "staging",
                                   "backend_url": "https://b.example", "scan_dir": "scans"})


@pytest.mark.parametrize("kwargs, expected", [
    ({"project_name": " a b/c "}, {"_project_name": "a_b_c"}),
    ({"project_name": "\tx\\y\tz\n"}, {"_project_name": "x\\y\tz"}),
    ({"api_key": "  key  "}, {"_api_key": "key"}),
    ({"api_key": "   "}, {"_api_key": ""}),
    ({"api_key": ""}, {"_api_key": "k0"}),
    ({"backend_url": "https://svc.example///"}, {"_backend_url": "https://svc.example"}),
    ({"environment": ""}, {"_environment": "staging"}),
    ({"environment": "prod"}, {"_environment": "prod"}),
    ({"kestrix_intelligence": False}, {"_kestrix_intelligence": False}),
    ({"local_output_dir": ""}, {"_local_output_dir": "scans"}),
    ({"debug": False, "verbose": True}, {"_verbose": False, "_debug": False}),
    ({"verbose": True}, {"_verbose": True, "_debug": False}),
    ({"debug": True}, {"_verbose": True, "_debug": True}),
])
def test_configure_applies_non_empty_values(scanner, kwargs, expected, capsys):
    assert scanner.configure(**kwargs) is scanner
    for name, value in expected.items():
        assert getattr(scanner, name) == value, name
    capsys.readouterr()


def test_configure_without_arguments_creates_scan_folder(scanner, scan_env):
    (scan_env.work / "scans").rmdir()
    assert scanner.configure() is scanner
    assert (scan_env.work / "scans").is_dir()
    scanner.configure(local_output_dir=scan_env.root / "elsewhere" / "deep")
    assert (scan_env.root / "elsewhere" / "deep").is_dir()


def test_configure_refuses_missing_project_name(scan_env):
    named = KestrixScanner(_config={"project_name": "had"})
    with pytest.raises(ConfigurationError, match="^project_name is required$"):
        named.configure(project_name="   ", api_key=" k ")
    assert named._project_name == "" and named._api_key == "k" and named.is_configured is True

    bare = KestrixScanner()
    with pytest.raises(ConfigurationError, match="^project_name is required$"):
        bare.configure(api_key="k")
    assert bare.is_configured is False
    assert bare.configure(project_name="now").is_configured is True


def test_configure_refuses_unknown_keyword(scanner):
    with pytest.raises(TypeError):
        scanner.configure(project="x")


@pytest.mark.parametrize("intelligence, lines", [(True, 4), (False, 3)])
def test_verbose_configure_lines(scanner, capsys, intelligence, lines):
    scanner.configure(project_name="shop", verbose=True, kestrix_intelligence=intelligence)
    expected = ["[KestrixSDK] Configured for project: shop", "[KestrixSDK] Environment: staging",
                "[KestrixSDK] Scan output: scans", "[KestrixSDK] Kestrix Intelligence: Enabled"]
    assert capsys.readouterr().out.splitlines() == expected[:lines]


def test_log_and_scan_id(scanner, capsys, monkeypatch):
    scanner._log("quiet")
    assert capsys.readouterr().out == ""
    scanner.configure(verbose=True)
    capsys.readouterr()
    scanner._log(42)
    assert capsys.readouterr().out == "[KestrixSDK] 42\n"

    class Clock(real_datetime):
        @classmethod
        def now(cls, tz=None):
            return real_datetime(2025, 3, 1, 9, 30, 5, 999999)

    monkeypatch.setattr(service, "datetime", Clock)
    assert scanner._generate_scan_id() == scanner._generate_scan_id() == "base_20250301_093005"
