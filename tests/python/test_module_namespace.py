"""A module's functions find its names through the module itself, as Python
functions do through their globals: putting another object in sys.modules
under the module's name changes nothing for them."""

import importlib
import sys
import types
from pathlib import Path

import pytest


class FixedClock:
    @staticmethod
    def now():
        class Moment:
            def strftime(self, fmt):
                return "12:34:56"

            def isoformat(self):
                return "2000-01-01T00:00:00"
        return Moment()


def pipeline_log(mod, capsys):
    mod._log("hello", True, False)
    return capsys.readouterr().out


def state_file_path(mod, capsys):
    return Path(mod._get_state_file_path("/r")).as_posix()


def config_path(mod, capsys):
    return Path(mod.get_config_path()).name


def result_timestamp(mod, capsys):
    return mod.ScanResult("success", "p", "id", "out", [], []).timestamp


CASES = {
    "pipeline reads its clock": (
        "kestrix.scanner.pipeline", "datetime", FixedClock, pipeline_log, "[12:34:56] hello\n"),
    "project context reads its state file name": (
        "kestrix.common.project_context", "KESTRIX_STATE_FILE", "other.json", state_file_path,
        "/r/.kestrix/other.json"),
    "configuration reads its file name": (
        "kestrix.common.config", "CONFIG_FILE", ".otherrc", config_path, ".otherrc"),
    "scan service stamps its results": (
        "kestrix.scanner.scanner", "datetime", FixedClock, result_timestamp, "2000-01-01T00:00:00"),
}


@pytest.mark.parametrize("name, attr, value, call, expected", CASES.values(), ids=list(CASES))
def test_functions_see_their_own_module_after_sys_modules_swap(name, attr, value, call, expected, monkeypatch,
                                                                capsys):
    mod = importlib.import_module(name)
    impostor = types.ModuleType(name)
    setattr(impostor, attr, None)  # never consulted
    monkeypatch.setitem(sys.modules, name, impostor)
    monkeypatch.setattr(mod, attr, value)
    assert call(mod, capsys) == expected
