"""Signature records of classes, module-level functions and methods."""

import ast
import logging
import pathlib
import sys
import textwrap

import pytest

import kestrix.scanner.core.ast_scanner as sm
from scanner_helpers import short_hash


def sigs(src, path="app/agents.py", cls=None):
    return (cls or sm.FeatureSignatureExtractor)(path).extract_from_source(textwrap.dedent(src))


def one_function(src):
    [rec] = [r for r in sigs(src) if r["symbol_kind"] != "class"]
    return rec


def test_class_and_method_records():
    src = '''\
        class Planner:
            """Plans the steps."""

            def run(self, task: str, retries: int = 3) -> dict:
                pass
        '''
    assert sigs(src) == [
        {"file": "app/agents.py", "stage": "signature", "symbol_kind": "class", "name": "Planner",
         "qualified_name": "app.agents.Planner", "enclosing": None, "line": 1, "doc": "Plans the steps.",
         "base_classes": [], "feature_id": short_hash("app/agents.py:1:Planner")},
        {"file": "app/agents.py", "stage": "signature", "symbol_kind": "method", "name": "run",
         "qualified_name": "app.agents.Planner.run", "decorators": [],
         "args": [{"name": "self", "annotation": None, "default": None},
                  {"name": "task", "annotation": "str", "default": None},
                  {"name": "retries", "annotation": "int", "default": "3"}],
         "returns": "dict", "is_async": False, "line": 4, "doc": None,
         "feature_id": short_hash("app/agents.py:4:Planner.run")},
    ]
    assert [list(r) for r in sigs(src)] == [
        ["file", "stage", "symbol_kind", "name", "qualified_name", "enclosing", "line", "doc", "base_classes",
         "feature_id"],
        ["file", "stage", "symbol_kind", "name", "qualified_name", "decorators", "args", "returns", "is_async",
         "line", "doc", "feature_id"],
    ]


def test_what_is_recorded_and_in_which_order():
    src = '''\
        import typing
        if typing.TYPE_CHECKING:
            def typed(): pass
        try:
            async def fetch(): pass
        except ImportError:
            pass
        class Outer(BaseModel, langchain.tools.BaseTool, Generic[T], metaclass=ABCMeta):
            class Middle:
                class Inner:
                    def run(self): pass
                if True:
                    def maybe(self): pass
            def after(self):
                def nested(): pass
                class Local:
                    def hidden(self): pass
        def outer():
            def inner(): pass
        '''
    recs = sigs(src)
    assert [(r["qualified_name"], r["symbol_kind"]) for r in recs] == [
        ("app.agents.typed", "function"), ("app.agents.fetch", "function"), ("app.agents.Outer", "class"),
        ("app.agents.Outer.Middle", "class"), ("app.agents.Outer.Middle.Inner", "class"),
        ("app.agents.Outer.Middle.Inner.run", "method"), ("app.agents.Outer.Middle.maybe", "method"),
        ("app.agents.Outer.after", "method"), ("app.agents.outer", "function")]
    by_name = {r["name"]: r for r in recs}
    assert by_name["Outer"]["base_classes"] == ["BaseModel", "BaseTool"]
    assert by_name["Inner"]["enclosing"] == "Outer.Middle"
    assert by_name["Middle"]["enclosing"] == "Outer"
    assert by_name["run"]["feature_id"] == short_hash("app/agents.py:11:Outer.Middle.Inner.run")
    assert by_name["fetch"]["is_async"] is True


@pytest.mark.parametrize("params, expected", [
    ("a, /, b=2, *, c, d=None, **kw",
     [("b", None, "2"), ("c", None, None), ("d", None, "None"), ("**kw", None, None)]),
    ("x=1, /, y=2", [("y", None, "2")]),
    ("*, a=1, b", [("a", None, "1"), ("b", None, None)]),
    ("self, query, *args: int, k=5, **kwargs: Any",
     [("self", None, None), ("query", None, None), ("k", None, "5"), ("*args", "int", None),
      ("**kwargs", "Any", None)]),
    ("a: Optional[str] = 'x', b: typing.Dict[str, List[int]] = (1, 2), c: Callable[..., Any] = ...",
     [("a", "Optional[str]", "'x'"), ("b", "typing.Dict[str, List[int]]", "1, 2"),
      ("c", "Callable[Ellipsis, Any]", "Ellipsis")]),
    ("d: 'Foo' = -1, e: int | None = [], f: Callable[[int], str] = object(), g: Tuple[()] = b'x'",
     [("d", "'Foo'", "-1"), ("e", "int | None", "[]"), ("f", "Callable[[int], str]", "object()"),
      ("g", "Tuple[]", "b'x'")]),
])
def test_parameters(params, expected):
    rec = one_function(f"def f({params}): pass\n")
    assert [(a["name"], a["annotation"], a["default"]) for a in rec["args"]] == expected


@pytest.mark.parametrize("decorators, expected", [
    (["staticmethod", "mcp.tool()", "app.route('/x')", "registry['k']"], ["staticmethod", "tool", "route"]),
    (["tool", "tool", "pydantic.validator('a')", "make()()"], ["tool", "tool", "validator"]),
])
def test_decorator_names_and_definition_line(decorators, expected):
    lines = "".join(f"@{d}\n" for d in decorators)
    rec = one_function(f"\n{lines}def f(): pass\n")
    assert rec["decorators"] == expected
    assert rec["line"] == len(decorators) + 2


@pytest.mark.parametrize("annotation, expected", [
    (" -> None", "None"), ("", None), (" -> 'Result'", "'Result'"), (" -> list[dict[str, int]]", "list[dict[str, int]]"),
])
def test_return_annotation(annotation, expected):
    assert one_function(f"def f(){annotation}: pass\n")["returns"] == expected


@pytest.mark.parametrize("body, expected", [
    ('"""\n    Summary line.\n    More text.\n    """', "Summary line."),
    ('"""   Padded.   """', "Padded."),
    ('"""\tTabbed\tword"""', "Tabbed  word"),
    ('"""   """', None),
    ('""""""', None),
    ("x = 'not a docstring'", None),
    ("42", None),
])
def test_first_docstring_line(body, expected):
    assert one_function(f"def f():\n    {body}\n")["doc"] == expected


@pytest.mark.parametrize("path, module", [
    ("src/utils/text.py", "src.utils.text"), ("demo.py", "demo"), ("./pkg/mod.py", "pkg.mod"),
    ("../lib/a/../b.py", "lib.a.b"), ("pkg/__init__.py", "pkg.__init__"), ("scripts/run.PY", "scripts.run.PY"),
    ("notes/readme.txt", "notes.readme.txt"), ("/home/dev/repo/app/main.py", "/.home.dev.repo.app.main"),
    ("", None), ("..", None), (None, None), (42, None),
])
def test_module_name_of_a_path(path, module):
    assert sm.FeatureSignatureExtractor(path)._module_name == module


def pathlib_module_name(path):
    """The module name of a path as pathlib splits and names its parts."""
    p = pathlib.PurePath(path)
    parts = list(p.parts)
    if p.suffix == ".py":
        parts[-1] = p.stem
    kept = [part for part in parts if part not in (".", "..")]
    return ".".join(kept) if kept else None


@pytest.mark.parametrize("path", [
    "a/b.py", "a//b.py", "a/./b.py", "./a.py", "a/b/", "a/b/.", "a/..py", "a/...py", "a/.py", ".py", "..py",
    "a/b.py.py", "a/b.pyc", "a/.hidden.py", "pkg/.py/x.py", "a\\b.py", "../..", "a/../..", "é/ß.py", "a/b/c",
    "/abs.py", "//two/x.py", "///three/x.py", "./", "x.py/", "a/\udcff.py", " /x.py", "a/ .py",
])
def test_module_name_of_a_path_as_pathlib_names_its_parts(path):
    assert sm.FeatureSignatureExtractor(path)._module_name == pathlib_module_name(path)


def test_qualified_names_and_identifiers_without_module_or_with_absolute_path():
    [rec] = sigs("def f(): pass\n", path="")
    assert rec["qualified_name"] == "f" and rec["feature_id"] == short_hash(":1:f")
    [rec] = sigs("def f(): pass\n", path="/srv/app/main.py")
    assert rec["qualified_name"] == "/.srv.app.main.f"
    assert rec["feature_id"] == short_hash("/srv/app/main.py:1:f")
    [rec] = sigs("def f(): pass\n", path="a\\b.py")  # separators are hashed as given
    assert rec["feature_id"] == short_hash("a\\b.py:1:f")


class _Line(int):
    def __format__(self, spec):
        return "L" + int.__format__(self, spec)


@pytest.mark.parametrize("path, line, qualname, text", [
    ("a/b.py", 7, "b.f", "a/b.py:7:b.f"),
    ("", 0, "", ":0:"),
    ("x.py", -3, "f", "x.py:-3:f"),
    ("x.py", 2 ** 70, "f", f"x.py:{2 ** 70}:f"),
    ("x.py", True, "f", "x.py:True:f"),
    ("x.py", _Line(4), "f", "x.py:L4:f"),
    ("d\u00e9j\u00e0/\u4e2d.py", 3, "\u4e2d.g", "d\u00e9j\u00e0/\u4e2d.py:3:\u4e2d.g"),
    ("x.py", 3, "\U0001d518", "x.py:3:\U0001d518"),
])
def test_identifier_hashes_the_path_line_and_name(path, line, qualname, text):
    assert sm.FeatureSignatureExtractor("t.py")._hash_id(path, line, qualname) == short_hash(text)


def test_identifier_of_a_lone_surrogate_raises_as_encoding_does():
    with pytest.raises(UnicodeEncodeError) as got:
        sm.FeatureSignatureExtractor("t.py")._hash_id("x.py", 1, "f\udc80")
    with pytest.raises(UnicodeEncodeError) as want:
        "x.py:1:f\udc80".encode("utf-8")
    assert str(got.value) == str(want.value)


def test_redefinitions_each_get_a_record():
    src = '''\
        class A:
            @property
            def value(self): return 1
            @value.setter
            def value(self, v): pass
        '''
    a, getter, setter = sigs(src)
    assert getter["qualified_name"] == setter["qualified_name"] == "app.agents.A.value"
    assert (getter["line"], setter["line"]) == (3, 5)
    assert getter["feature_id"] != setter["feature_id"]
    assert setter["decorators"] == ["setter"]


def test_empty_text_and_syntax_error(scanner_log):
    assert sigs("") == [] and sigs("x = 1\n") == []
    assert scanner_log() == []
    ext = sm.FeatureSignatureExtractor("bad.py")
    ext.extract_from_source("def ok(): pass\n")
    result = ext.extract_from_source("def broken(:\n")
    assert result == [] and result is not ext.signatures and len(ext.signatures) == 1
    [(level, message)] = scanner_log.lines()
    assert level == "WARNING" and message.startswith("Syntax error in bad.py: ") and "(bad.py, line 1)" in message


def test_second_call_appends_to_the_same_list():
    ext = sm.FeatureSignatureExtractor("m.py")
    first = ext.extract_from_source("def a(): pass\n")
    second = ext.extract_from_source("def b(): pass\n")
    assert first is second is ext.signatures and [r["name"] for r in second] == ["a", "b"]


def test_recursion_overflow_keeps_the_records_made_before(scanner_log):
    depth = 60
    src = "def first(): pass\n" + "".join("    " * i + f"class C{i}:\n" for i in range(depth)) + "    " * depth + "pass\n"
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(len(__import__("inspect").stack()) + 40)
    try:
        ext = sm.FeatureSignatureExtractor("deep.py")
        recs = ext.extract_from_source(src)
    finally:
        sys.setrecursionlimit(limit)
    assert recs is ext.signatures and recs[0]["name"] == "first" and 1 < len(recs) < depth + 1
    assert scanner_log(logging.WARNING) == ["Recursion limit reached extracting signatures from deep.py, skipping"]


def test_overridden_operations_are_reached_through_the_instance(monkeypatch):
    src = '''\
        class A:
            @tool
            def run(self, x: int = 1) -> str: pass
        '''

    class Custom(sm.FeatureSignatureExtractor):
        def _ast_to_str(self, node):
            return "<" + super()._ast_to_str(node) + ">"

        def _hash_id(self, file_path, lineno, qualname):
            return qualname

    recs = sigs(src, cls=Custom)
    assert recs[1]["args"][1] == {"name": "x", "annotation": "<int>", "default": "<1>"}
    assert recs[1]["returns"] == "<str>" and recs[1]["feature_id"] == "A.run"

    # A subclass that only defers to the class itself gives the plain records.
    class Deferring(sm.FeatureSignatureExtractor):
        def _visit_function(self, node, is_async):
            return super()._visit_function(node, is_async)

    assert sigs(src, cls=Deferring) == sigs(src)
    monkeypatch.setattr(sm.FeatureSignatureExtractor, "_decorator_names", lambda self, decorators: ["patched"])
    assert sigs(src)[1]["decorators"] == ["patched"]


@pytest.mark.parametrize("owner", ["FunctionDef", "stmt", "AST"])
def test_attributes_a_node_lacks_follow_its_class(monkeypatch, owner):
    # What a node's own dict lacks is looked for on its class and bases, as
    # the attribute lookup does, also after a class or base gained it.
    tree = ast.parse("def f(x): pass")
    del tree.body[0].lineno

    def lines():
        ext = sm.FeatureSignatureExtractor("f.py")
        ext.visit(tree)
        return [s["line"] for s in ext.signatures]

    for _ in range(3):
        with pytest.raises(AttributeError, match="'FunctionDef' object has no attribute 'lineno'"):
            lines()
    monkeypatch.setattr(getattr(ast, owner), "lineno", 7, raising=False)
    for _ in range(3):
        assert lines() == [7]
    monkeypatch.undo()
    with pytest.raises(AttributeError):
        lines()
