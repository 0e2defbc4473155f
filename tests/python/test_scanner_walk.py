"""The detection visitor's walk: scopes, contexts, feature identifiers, errors,
and the native walk against the attribute-dispatch walk."""

import ast
import glob
import logging
import os
import sys

import pytest

import kestrix.scanner.core.ast_scanner as sm
from scanner_helpers import scan, short_hash

pytestmark = pytest.mark.usefixtures("builtin_tables_only")


class Dispatching(sm.ASTScanner):
    """Overrides one operation without changing it: forces attribute dispatch."""

    def _match_validation(self, call_string):
        return super()._match_validation(call_string)


LLM = "openai.ChatCompletion.create()"


@pytest.mark.parametrize("src, expected", [
    (LLM, "<module>"),
    ("for x in y:\n    if x:\n        " + LLM, "<module>"),
    ("class A:\n    def run(self):\n        " + LLM, "A.run"),
    ("def outer():\n    def inner():\n        " + LLM, "outer.inner"),
    ("class A:\n    class B:\n        def m(self):\n            " + LLM, "A.B.m"),
    ("async def f():\n    " + LLM, "f"),
    ("def f():\n    g = lambda: " + LLM + "\n    [" + LLM + " for _ in x]", "f"),
    ("def f(a=" + LLM + "):\n    pass", "f"),
    ("@deco(" + LLM + ")\ndef f():\n    pass", "f"),
    ("@deco(" + LLM + ")\nclass C:\n    pass", "C"),
    ("class C(base(" + LLM + ")):\n    pass", "C"),
    ("if st.button('Go'):\n    " + LLM, "<handler:button:Go>"),
    ("def main():\n    if st.button('Go'):\n        " + LLM, "main (in button:Go)"),
    ("if st.button('Go'):\n    def callback():\n        " + LLM, "callback (in button:Go)"),
    ("def page():\n    if st.button('A'):\n        if st.button('B'):\n            " + LLM, "page (in button:B)"),
    ("class App:\n    if st.button('Go'):\n        def reply(self):\n            " + LLM, "App.reply (in button:Go)"),
])
def test_enclosing_context_of_records(src, expected):
    records = [r for r in scan(src) if r["call_type"] == "llm.call"]
    assert records and {r["function"] for r in records} == {expected}


@pytest.mark.parametrize("stack, expected", [
    ([], "<module>"),
    (["class:A", "func:run"], "A.run"),
    (["handler:button:Go"], "<handler:button:Go>"),
    (["func:main", "handler:button:Go"], "main (in button:Go)"),
    (["handler:button:Go", "func:callback"], "callback (in button:Go)"),
    (["func:page", "handler:button:A", "handler:button:B"], "page (in button:B)"),
    (["handler:button:"], "<handler:button:>"),
])
def test_get_enclosing_context(stack, expected):
    s = sm.ASTScanner("m.py", "")
    s.scope_stack = list(stack)
    assert s._get_enclosing_context() == expected


def test_feature_identifier():
    s = sm.ASTScanner("x", "")
    assert s._generate_feature_id("app\\main.py", 12, "chat.create") == short_hash("app/main.py:12:chat.create")
    assert s._generate_feature_id("app/main.py", 7, "c") == short_hash("app/main.py:7:c")
    assert s._generate_feature_id("/abs/app/main.py", 7, "c") != s._generate_feature_id("app/main.py", 7, "c")
    assert s._generate_feature_id("dé/ü.py", 1, "→") == short_hash("dé/ü.py:1:→")
    with pytest.raises(UnicodeEncodeError):
        s._generate_feature_id("bad\udcff.py", 1, "c")


def test_constructor_state_and_walk_bookkeeping(scanner_log):
    s = sm.ASTScanner(file_path="m.py", source="class A:\n    def m(self):\n        pass\nasync def f():\n    pass\n")
    assert (s.detections, s.scope_stack, s.imports, s.current_class) == ([], [], {}, None)
    assert not hasattr(s, "_last_pattern_result")
    result = s.scan_source()
    assert result is s.detections and result == []
    assert s.scope_stack == [] and s.current_class is None
    assert scanner_log(logging.DEBUG) == [
        "Entering class: A", "Entering function: m", "Exiting function: m", "Exiting class: A",
        "Entering async function: f", "Exiting async function: f", "Scanned m.py: 0 detections"]


def test_records_come_in_pre_order():
    src = """
        @tool
        @deco(openai.Completion.create())
        def f(a=openai.Embedding.create()):
            openai.ChatCompletion.create()
    """
    records = scan(src)
    assert [(r["call_type"], r["line"]) for r in records] == [
        ("tool.definition", 2), ("llm.call", 4), ("llm.call", 5), ("llm.call", 3)]
    assert {r["function"] for r in records[1:]} == {"f"}


def test_scan_source_twice_appends_a_second_set():
    s = sm.ASTScanner("m.py", "import openai as oai\noai.ChatCompletion.create()\n")
    first = list(s.scan_source())
    assert s.scan_source() == first + first


def test_syntax_error_is_logged_and_raised(scanner_log):
    s = sm.ASTScanner("bad.py", "def f(:\n")
    with pytest.raises(SyntaxError) as info:
        s.scan_source()
    assert s.detections == []
    assert scanner_log(logging.WARNING) == ["Syntax error in bad.py: %s" % info.value]
    assert "(bad.py, line 1)" in str(info.value)
    assert not any(m.startswith("Scanned") for m in scanner_log())


@pytest.mark.parametrize("cls", [sm.ASTScanner, Dispatching])
def test_recursion_limit_gives_the_partial_list(cls, scanner_log):
    depth = 600
    src = LLM + "\ndef f():\n    y = " + "+".join(["a"] * depth) + "\n" + "openai.Completion.create()\n"
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(300)
    try:
        s = cls("deep.py", src)
        records = s.scan_source()
    finally:
        sys.setrecursionlimit(limit)
    assert [r["line"] for r in records] == [1]
    assert s.scope_stack == ["func:f"]
    assert scanner_log(logging.WARNING) == ["Recursion limit reached while scanning deep.py, skipping"]


def test_unencodable_prompt_ends_the_scan():
    with pytest.raises(UnicodeEncodeError):
        scan("MY_PROMPT = '\\udc80'\n")


# ---------------------------------------------------------------------------
# Native walk and attribute dispatch give the same records

RICH_SOURCE = """
import openai as oai
from crewai import Agent, Task, Crew
from langchain.tools import tool
import streamlit as st

SYSTEM_PROMPT = "You are a helpful assistant."
TEMPLATE = PromptTemplate.from_template("Answer {question} using {context}")
greeting = f"Hello {user.name}, welcome to {place}"

@tool
def search(query: str, limit: int = 5, *, deep=False) -> list:
    return retriever.get_relevant_documents(query)

class Service:
    def __init__(self):
        self.client = oai.OpenAI(api_key=key)

    async def answer(self, q):
        agent = Agent(role="r", instructions="Answer every question with great care and detail.",
                      goal="g", **extra)
        task = Task(description=f"Investigate the question {q} deeply and thoroughly", agent=agent)
        crew = Crew(agents=[agent], tasks=[task])
        crew.kickoff()
        agent.run(q)
        self.graph.invoke({"q": q, "n": -1, "v": [a, b[0], c.d]})
        requests.post("http://localhost:11434/api/generate", json={"model": "llama3", "prompt": q})
        validate_model(data, schema, *rest)
        return self.client.chat.completions.create(model="gpt-4", messages=[{"role": "user", "content": q}])

if st.button("Generate a summary of the uploaded document"):
    result = summarize(doc)
elif st.sidebar.button("It's done"):
    tool_registry.register(search)
else:
    search_tool.run(x if y else z, key=lambda v: v * 2, items=[i for i in range(3)])
"""


def stdlib_sample():
    files = sorted(glob.glob(os.path.join(os.path.dirname(ast.__file__), "*.py")))
    return files[::max(1, len(files) // 25)]


@pytest.mark.parametrize("path", ["<rich>"] + stdlib_sample())
def test_native_walk_equals_dispatch_walk(path):
    if path == "<rich>":
        src = RICH_SOURCE
    else:
        with open(path, encoding="utf-8") as fh:
            src = fh.read()
    native = sm.ASTScanner(path, src).scan_source()
    dispatched = Dispatching(path, src).scan_source()
    assert native == dispatched
    if path == "<rich>":
        assert len(native) >= 20


def test_a_leaf_counts_one_level_like_any_other_node():
    # Names and constants are the leaves of these chains; empty tuples stand
    # in for them in the same shape, one node each. The lowest recursion limit
    # that lets the walk reach the call after the chain is the same for all.
    def completes(term, limit):
        src = "x = " + "+".join([term] * 200) + "\n" + LLM + "\n"
        old = sys.getrecursionlimit()
        sys.setrecursionlimit(limit)
        try:
            return [r["line"] for r in sm.ASTScanner("deep.py", src).scan_source()] == [2]
        finally:
            sys.setrecursionlimit(old)

    frames, f = 0, sys._getframe()
    while f:
        frames, f = frames + 1, f.f_back

    def lowest_limit(term):
        return next(limit for limit in range(frames + 80, 5000) if completes(term, limit))

    assert lowest_limit("a") == lowest_limit("1") == lowest_limit("()")


def llm_call(line, **fields):
    """openai.ChatCompletion.create() at `line`, with the given fields set after it is made."""
    func = ast.Attribute(value=ast.Attribute(value=ast.Name(id="openai", ctx=ast.Load()), attr="ChatCompletion",
                                             ctx=ast.Load()), attr="create", ctx=ast.Load())
    node = ast.Call(func=func, args=[], keywords=[], lineno=line, col_offset=0)
    for key, value in fields.items():
        setattr(node, key, value)
    return node


class FieldFromClass(ast.Call):
    """A call node whose `keywords` comes from its class once its own is deleted."""

    keywords = [ast.keyword(arg="model", value=llm_call(9))]


def odd_call_trees():
    # fields set in another order than the class lists them
    reordered = ast.Call(keywords=[ast.keyword(arg="k", value=llm_call(2))], args=[llm_call(3)],
                         func=ast.Name(id="outer", ctx=ast.Load()), lineno=1, col_offset=0)
    reordered_llm = llm_call(1, keywords=[ast.keyword(arg="k", value=llm_call(2))], args=[llm_call(3)])
    from_class = FieldFromClass(func=ast.Name(id="outer", ctx=ast.Load()), args=[llm_call(2)], keywords=[],
                                lineno=1, col_offset=0)
    del from_class.keywords
    missing = llm_call(1, args=[llm_call(2)])
    del missing.keywords
    # a single node where a list belongs, and an item that is no node
    single = llm_call(1, args=llm_call(2), keywords=["not a node", ast.keyword(arg="k", value=llm_call(3))])
    return [("reordered", reordered), ("reordered_llm", reordered_llm), ("from_class", from_class),
            ("missing", missing), ("single", single)]


@pytest.mark.parametrize("name, node", odd_call_trees())
def test_odd_nodes_are_walked_like_the_dispatch_walk(name, node):
    tree = ast.Module(body=[ast.Expr(value=llm_call(1), lineno=1, col_offset=0),
                            ast.Expr(value=node, lineno=1, col_offset=0)], type_ignores=[])
    src = "odd = 1\n"
    parse = ast.parse
    ast.parse = lambda *a, **k: tree

    def outcome(cls):
        scanner = cls("odd.py", src)
        try:
            return "done", scanner.scan_source()
        except Exception as e:
            return type(e), str(e), scanner.detections

    try:
        native, dispatched = outcome(sm.ASTScanner), outcome(Dispatching)
    finally:
        ast.parse = parse
    assert native == dispatched


def test_overrides_are_honoured(monkeypatch):
    src = "app.register(x)\ncrew.kickoff()\n"
    assert [r["call_type"] for r in scan(src)] == ["tool.definition", "crew.invocation"]

    monkeypatch.setattr(sm.ASTScanner, "_match_tool_registration", lambda self, call_string: None)
    assert [r["call_type"] for r in scan(src)] == ["crew.invocation"]
    monkeypatch.undo()
    monkeypatch.setattr(sm, "PATTERN_LOADER_AVAILABLE", False)

    s = sm.ASTScanner("m.py", src)
    s._match_orchestration_call = lambda call_string: None
    assert [r["call_type"] for r in s.scan_source()] == ["tool.definition"]

    seen = []
    original = ast.NodeVisitor.generic_visit

    def counting(self, node):
        seen.append(type(node).__name__)
        return original(self, node)

    monkeypatch.setattr(ast.NodeVisitor, "generic_visit", counting)
    assert [r["call_type"] for r in scan(src)] == ["tool.definition", "crew.invocation"]
    assert "Module" in seen and "Call" in seen
    monkeypatch.undo()
    monkeypatch.setattr(sm, "PATTERN_LOADER_AVAILABLE", False)

    class Names(sm.ASTScanner):
        def visit_Name(self, node):
            self.detections.append(node.id)

    assert [r if isinstance(r, str) else r["call_type"] for r in scan(src, cls=Names)] == [
        "tool.definition", "app", "x", "crew.invocation", "crew"]


def test_class_changes_between_scans_are_seen(monkeypatch):
    monkeypatch.setattr(sm, "PATTERN_LOADER_AVAILABLE", False)
    src = "app.register(x)\ncrew.kickoff()\n"

    class Sub(sm.ASTScanner):
        pass

    class Quiet:
        def _match_tool_registration(self, call_string):
            return None

    def kinds():
        return [r["call_type"] for r in Sub("m.py", src).scan_source()]

    both = ["tool.definition", "crew.invocation"]
    assert kinds() == both
    # A class changed many times is still followed.
    for i in range(1500):
        Sub.counter = i
    assert kinds() == both
    Sub.__bases__ = (Quiet, sm.ASTScanner)
    assert kinds() == ["crew.invocation"]
    Sub.__bases__ = (sm.ASTScanner,)
    assert kinds() == both
    monkeypatch.setattr(sm.ASTScanner, "_match_orchestration_call", lambda self, call_string: None)
    assert kinds() == ["tool.definition"]
    monkeypatch.undo()
    monkeypatch.setattr(sm, "PATTERN_LOADER_AVAILABLE", False)
    assert kinds() == both
    scanner = Sub("m.py", src)
    scanner._match_tool_registration = lambda call_string: None
    assert [r["call_type"] for r in scanner.scan_source()] == ["crew.invocation"]
    del scanner._match_tool_registration
    scanner.detections = []
    assert [r["call_type"] for r in scanner.scan_source()] == both


def test_llm_table_that_is_an_objects_attribute_dict_is_followed_between_scans(monkeypatch):
    # The table may be changed by attribute stores on its object rather than
    # through the dict.
    class Libraries:
        pass

    holder = Libraries()
    for name, patterns in sm.LLM_PATTERNS.items():
        setattr(holder, name, list(patterns))
    monkeypatch.setattr(sm, "PATTERN_LOADER_AVAILABLE", False)
    monkeypatch.setattr(sm, "LLM_PATTERNS", vars(holder))

    def libraries():
        return [r.get("library") for r in sm.ASTScanner("m.py", "acme.Brain()\n").scan_source()]

    steps = [
        (lambda: None, []),
        (lambda: setattr(holder, "openai", holder.openai + ["Brain"]), ["openai"]),
        (lambda: delattr(holder, "openai"), []),
        (lambda: setattr(holder, "zeta", ["brain"]), ["zeta"]),
    ]
    for change, expected in steps:
        change()
        for _ in range(2):
            assert libraries() == expected


def test_parsed_trees_are_shared_within_one_file_and_not_kept(tmp_path, monkeypatch):
    trees = []
    real_parse = ast.parse

    def recording_parse(source, *args, **kwargs):
        trees.append(real_parse(source, *args, **kwargs))
        return trees[-1]

    monkeypatch.setattr(ast, "parse", recording_parse)
    path = tmp_path / "m.py"
    path.write_text("import openai\nopenai.ChatCompletion.create(model='m')\n")
    # The visitor and the metadata stage of one file share one tree ...
    records = sm.extract_metadata_from_file(str(path))
    assert records[0]["metadata"] == {"model": "m"} and len(trees) == 1
    # ... which nothing holds once the call has returned.
    assert sm.scan_file(str(path)) and len(trees) == 2
    # Outside those entry points every parse is a parse of its own.
    text = path.read_text()
    first = sm.ASTScanner("a.py", text).scan_source()
    assert sm.ASTScanner("a.py", text).scan_source() == first and len(trees) == 4
    trees.append(ast.Module(body=[], type_ignores=[]))  # held by this list alone
    counts = [sys.getrefcount(t) for t in trees]
    assert counts[:-1] == [counts[-1]] * 4
    for _ in range(2):
        with pytest.raises(SyntaxError):
            sm.ASTScanner("c.py", "def (:\n").scan_source()


@pytest.mark.parametrize("name", [
    "_check_tool_decorators", "_detect_streamlit_handler", "_get_call_name", "_extract_first_string_arg",
    "_extract_nested_variables", "extract_call_arguments", "_extract_call_info", "_extract_prompt_from_value",
    "_extract_prompts_from_kwargs", "_get_enclosing_context", "_generate_feature_id", "_match_llm_pattern",
    "_match_http_llm_endpoint", "_match_agent_constructor", "_infer_method_role", "_match_graph_invocation",
])
def test_patched_operations_are_reached_through_the_instance(monkeypatch, name):
    expected = sm.ASTScanner("rich.py", RICH_SOURCE).scan_source()
    original = getattr(sm.ASTScanner, name)
    calls = []

    def wrapper(self, *args):
        calls.append(args)
        return original(self, *args)

    monkeypatch.setattr(sm.ASTScanner, name, wrapper)
    assert sm.ASTScanner("rich.py", RICH_SOURCE).scan_source() == expected
    assert calls
