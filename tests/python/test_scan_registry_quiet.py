"""Registry matches made during one walk follow the pattern table when code of
the caller changes it in the middle of the walk, and the registry's native
entry gives back a quiet token only when nothing it did could have run such
code."""

import ast
import ctypes
import gc
import logging

import pytest

import kestrix.scanner.core.pattern_loader as pl
from kestrix.scanner.core import ast_scanner
from scanner_helpers import install_small_registry


@pytest.fixture
def registry(monkeypatch, tmp_path):
    return install_small_registry(monkeypatch, tmp_path)


def _records(source):
    # With the collector off, as the file and repository scans hold it.
    was = gc.isenabled()
    gc.disable()
    try:
        records = ast_scanner.ASTScanner("t.py", source).scan_source()
    finally:
        if was:
            gc.enable()
    return [(r["line"], r["call_type"], r.get("library"), r["callee"]) for r in records]


def _registry_calls(source):
    return [(line, library, callee) for line, kind, library, callee in _records(source) if kind == "llm.call"]


class _Once:
    """Makes a change the first time it is asked to."""

    def __init__(self, change):
        self.change = change
        self.done = False

    def __call__(self):
        if not self.done:
            self.done = True
            self.change()


def _pattern_added(registry, monkeypatch):
    def change():
        registry._patterns["p"].patterns.append("zz.*")  # in place
    return change


def _scanner_table_item_added(registry, monkeypatch):
    table = list(ast_scanner.TOOL_CONSTRUCTOR_PATTERNS)
    monkeypatch.setattr(ast_scanner, "TOOL_CONSTRUCTOR_PATTERNS", table)

    def change():
        table.append("ZzTool")  # in place
    return change


def _replaced_unparse(monkeypatch, change):
    original = ast.unparse

    def unparse(node):
        change()
        return original(node)

    monkeypatch.setattr(ast, "unparse", unparse)


def _table_item_comparison(monkeypatch, change):
    class Item:
        def __eq__(self, other):
            change()
            return False

        __hash__ = object.__hash__

    monkeypatch.setattr(ast_scanner, "STREAMLIT_EVENT_PATTERNS", [Item()])


def _flag_truth(monkeypatch, change):
    class Flag:
        asked = 0

        def __bool__(self):
            Flag.asked += 1
            if Flag.asked == 2:  # at the second call of the file
                change()
            return True

    monkeypatch.setattr(ast_scanner, "PATTERN_LOADER_AVAILABLE", Flag())


def _debug_handler(monkeypatch, change):
    class Handler(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("Exiting function"):
                change()

    logger = logging.getLogger(ast_scanner.__name__)
    handler = Handler(logging.DEBUG)
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    logger.addHandler(handler)
    monkeypatch.setattr(logger, "handlers", logger.handlers)  # the handler goes with the test
    monkeypatch.setattr(logger, "disabled", False)
    monkeypatch.setattr(logger, "_cache", {})  # the levels it knows go with the test


def _decorator_property(monkeypatch, change):
    def get(node):
        change()
        return node.__dict__["decorator_list"]

    def put(node, value):
        node.__dict__["decorator_list"] = value

    monkeypatch.setattr(ast.FunctionDef, "decorator_list", property(get, put), raising=False)


# Each hook runs code of the caller between a match of the walk and the
# matches of the last line that follow it; the change it makes there must be
# seen as if it had been made before the scan.
@pytest.mark.parametrize("hook, between", [
    (_replaced_unparse, "b.second(lambda: 0)"),
    (_table_item_comparison, "b.second()"),
    (_flag_truth, "b.second()"),
    (_debug_handler, "def f():\n    c.third()"),
    (_decorator_property, "def f():\n    pass"),
], ids=["replaced ast.unparse", "table item __eq__", "flag __bool__", "debug handler", "node class property"])
@pytest.mark.parametrize("make_change", [_pattern_added, _scanner_table_item_added],
                         ids=["registry pattern", "scanner table item"])
def test_changes_made_in_the_middle_of_a_walk_are_seen(registry, monkeypatch, hook, between, make_change):
    source = f"a.first()\n{between}\nzz.ZzTool()\n"
    last = source.count("\n")
    change = make_change(registry, monkeypatch)
    before = [r for r in _records(source) if r[0] == last]
    change()
    after = [r for r in _records(source) if r[0] == last]
    assert before != after
    undo = (registry._patterns["p"].patterns.remove, "zz.*") if make_change is _pattern_added else (
        ast_scanner.TOOL_CONSTRUCTOR_PATTERNS.remove, "ZzTool")
    undo[0](undo[1])
    assert [r for r in _records(source) if r[0] == last] == before
    once = _Once(change)
    hook(monkeypatch, once)
    assert [r for r in _records(source) if r[0] == last] == after
    assert once.done


@pytest.mark.parametrize("make_change", [_pattern_added, _scanner_table_item_added],
                         ids=["registry pattern", "scanner table item"])
def test_changes_between_two_scans_are_seen(registry, monkeypatch, make_change):
    source = "a.first()\nzz.ZzTool()\nb.second()\n"
    change = make_change(registry, monkeypatch)
    before = _records(source)
    assert _records(source) == before
    change()
    after = _records(source)
    assert after != before and [r for r in after if r[0] != 2] == [r for r in before if r[0] != 2]


# --- the native entry -------------------------------------------------------

_MATCH = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.c_uint64))


class _Api(ctypes.Structure):
    _fields_ = [("function", ctypes.c_void_p), ("match", _MATCH)]


def _native_api():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api = _Api.from_address(get(pl._native_api, b"kestrix.scanner.core.pattern_loader._native_api"))
    assert api.function == id(pl.match_llm_pattern)
    return api


def _native(call_string, token=0, collector=False):
    """match_llm_pattern(call_string) through the native entry: its answer and
    the token it gives back."""
    t = ctypes.c_uint64(token)
    was = gc.isenabled()
    (gc.enable if collector else gc.disable)()
    try:
        answer = _native_api().match(call_string, ctypes.byref(t))
    finally:
        (gc.enable if was else gc.disable)()
    return answer, t.value


def test_native_entry_answers_as_the_function(registry):
    for call in ["p.y", "a.x", "nothing", ""]:
        answer, _ = _native(call)
        expected = pl.match_llm_pattern(call)
        assert (answer is None) == (expected is None)
        if answer is not None:
            assert (answer.provider, answer.pattern_matched) == (expected.provider, expected.pattern_matched)
    for bad in [5, b"p.y"]:
        with pytest.raises(Exception) as direct:
            pl.match_llm_pattern(bad)
        with pytest.raises(direct.type, match=str(direct.value)):
            _native(bad)


@pytest.mark.parametrize("case, gives_token", [
    ("no match, collector off", True),
    ("no match, collector on", False),
    ("match", False),
    ("first no match after a table change", False),
    ("table read through a class property", False),
])
def test_when_a_token_is_given_back(registry, monkeypatch, case, gives_token):
    _native("warm.up")  # prepared
    call, collector = "nothing.here", False
    if case == "no match, collector on":
        collector = True
    elif case == "match":
        call = "p.y"
    elif case == "first no match after a table change":
        registry._patterns["p"].patterns.append("other.*")
    elif case == "table read through a class property":
        table = registry.__dict__.pop("_patterns")
        monkeypatch.setattr(pl.PatternLoader, "_patterns", property(lambda self: table), raising=False)
    _, token = _native(call, collector=collector)
    assert (token != 0) == gives_token


def test_a_token_names_the_preparation_it_came_from(registry, monkeypatch, tmp_path):
    other = pl.PatternLoader(project_root=tmp_path, extra_patterns={"providers": {"r": ["r.*"]}})
    monkeypatch.setattr(pl, "_default_loader", other)
    assert _native("zz.y")[0] is None
    other._patterns["r"].patterns.append("zz.*")  # seen only by a full check
    monkeypatch.setattr(pl, "_default_loader", registry)
    _native("nothing.here")
    _, token = _native("nothing.here")
    assert token != 0
    monkeypatch.setattr(pl, "_default_loader", other)
    answer, _ = _native("zz.y", token)
    assert answer is not None and answer.provider == "r"
