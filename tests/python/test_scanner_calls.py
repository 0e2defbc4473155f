"""Import aliases, call names, call arguments and call detection records."""

import ast
import textwrap

import pytest

import kestrix.scanner.core.ast_scanner as sm
from scanner_helpers import scan, short_hash

pytestmark = pytest.mark.usefixtures("builtin_tables_only")


def call_node(expr):
    node = ast.parse(expr, mode="eval").body
    assert isinstance(node, ast.Call)
    return node


# ---------------------------------------------------------------------------
# Import aliases and call names

def test_imports_are_tracked_in_walk_order(scanner_log):
    s = sm.ASTScanner("m.py", textwrap.dedent("""
        oai.ChatCompletion.create()
        import openai as oai, a.b
        from . import tools
        from .tools import search as s2, other
        from pkg import *
        def f():
            from x import oai
    """))
    s.scan_source()
    assert s.imports == {"oai": "x.oai", "a.b": "a.b", "s2": "tools.search", "other": "tools.other",
                         "*": "pkg.*"}
    assert [m for m in scanner_log() if "tracked" in m] == [
        "Import tracked: oai -> openai", "Import tracked: a.b -> a.b", "ImportFrom tracked: s2 -> tools.search",
        "ImportFrom tracked: other -> tools.other", "ImportFrom tracked: * -> pkg.*",
        "ImportFrom tracked: oai -> x.oai"]


@pytest.mark.parametrize("expr, imports, info", [
    ("ChatCompletion()", {"ChatCompletion": "openai.ChatCompletion"},
     {"full_call": "openai.ChatCompletion", "callee": "openai.ChatCompletion"}),
    ("f()", {}, {"full_call": "f", "callee": "f"}),
    ("oai.ChatCompletion.create()", {"oai": "openai"},
     {"full_call": "openai.ChatCompletion.create", "callee": "create"}),
    ("self.graph.invoke()", {"graph": "x"}, {"full_call": "self.graph.invoke", "callee": "invoke"}),
    ("a.b.f()", {"a.b": "a.b"}, {"full_call": "a.b.f", "callee": "f"}),
    ("OpenAI().chat.completions.create()", {}, None),
    ("agents[0].run()", {}, None),
    ("', '.join(x)", {}, None),
    ("(lambda: 1)()", {}, None),
    ("f()()", {}, None),
])
def test_extract_call_info(expr, imports, info):
    s = sm.ASTScanner("m.py", "")
    s.imports.update(imports)
    assert s._extract_call_info(call_node(expr)) == info


@pytest.mark.parametrize("expr, call_name, attribute_name", [
    ("oai()", "oai", "oai"),
    ("oai.chat()", "oai.chat", "oai.chat"),
    ("make().chat()", "chat", "chat"),
    ("make()()", None, ""),
    ("OpenAI().chat.completions.create()", "chat.completions.create", "chat.completions.create"),
])
def test_call_name_builders(expr, call_name, attribute_name):
    s = sm.ASTScanner("m.py", "")
    s.imports["oai"] = "openai"
    node = call_node(expr)
    assert s._get_call_name(node) == call_name
    assert s._get_full_attribute_name(node.func) == attribute_name


# ---------------------------------------------------------------------------
# Call arguments

EMPTY = {"positional_args": [], "keyword_args": {}, "constants": [], "arg_variables": [], "nested_variables": {}}


def args_of(expr, **imports):
    s = sm.ASTScanner("m.py", "")
    s.imports.update(imports)
    return s.extract_call_arguments(call_node(expr))


@pytest.mark.parametrize("expr, expected", [
    ("f()", {}),
    ("f('abc', k='abc')", {"positional_args": ["'abc'"], "keyword_args": {"k": "abc"}, "constants": ["abc"]}),
    ("f(k=\"it's\")", {"keyword_args": {"k": "it's"}, "constants": ["it's"]}),
    ("f(\"it's\")", {"positional_args": ['"it\'s"'], "constants": ["it's"]}),
    ("f(k='a\\nb')", {"keyword_args": {"k": "a\\nb"}, "constants": ["a\nb"]}),
    ("f(t=0.7, n=-1, s=True)", {"keyword_args": {"t": "0.7", "n": "-1", "s": "True"}, "constants": ["0.7", "True"]}),
    ("f(x, self.client.model, get().name, data['key'])",
     {"positional_args": ["x", "self.client.model", "name", "data['key']"], "arg_variables": ["x", "self"],
      "nested_variables": {"__pos_0": ["x"], "__pos_1": ["self"], "__pos_3": ["data"]}}),
    ("f(g(y), h()())", {"positional_args": ["g", "<call>"], "nested_variables": {"__pos_0": ["y"]}}),
    ("f(messages=[{'role': 'user', 'content': prompt}])",
     {"keyword_args": {"messages": "[{'role': 'user', 'content': prompt}]"}, "arg_variables": ["prompt"],
      "nested_variables": {"messages": ["prompt"]}}),
    ("f(p=f'Hi {name}')", {"keyword_args": {"p": "f'Hi {name}'"}, "nested_variables": {"p": ["name"]}}),
    ("f(t='a' + 'b')", {"keyword_args": {"t": "a' + 'b"}}),
    ("f('x', \"'x'\")", {"positional_args": ["'x'", '"\'x\'"'], "constants": ["x", "x"]}),
    ("f(k=\"''x''\")", {"keyword_args": {"k": "''x''"}, "constants": ["'x'"]}),
    ("f(k='\"')", {"keyword_args": {"k": '"'}, "constants": [""]}),
    ("f([x, x, y])", {"positional_args": ["[x, x, y]"], "arg_variables": ["x", "y"],
                      "nested_variables": {"__pos_0": ["x", "y"]}}),
    ("f({**base, 'k': v})", {"positional_args": ["{**base, 'k': v}"], "arg_variables": ["base", "v"],
                             "nested_variables": {"__pos_0": ["base", "v"]}}),
    ("f({a, b})", {"positional_args": ["{a, b}"]}),
    ("f(*rest, **opts)", {"positional_args": ["*rest"]}),
    ("f(b'x', None, ..., 1e400, 10**2)", {"positional_args": ["b'x'", "None", "Ellipsis", "inf", "10 ** 2"],
                                          "constants": ["b'x'", "None", "Ellipsis", "inf"]}),
    ("f(a[1:2], c if d else e, x.y[z](w))",
     {"positional_args": ["a[1:2]", "c if d else e", "<call>"],
      "nested_variables": {"__pos_0": ["a"], "__pos_1": ["d", "c", "e"], "__pos_2": ["w"]}}),
])
def test_extract_call_arguments(expr, expected):
    result = args_of(expr)
    assert list(result) == list(EMPTY)
    assert result == {**EMPTY, **expected}


def test_keyword_order_and_nested_call_callee():
    result = args_of("f(k=b, *[c], z=oai.x(q), c=Chat())", Chat="openai.Chat")
    assert result["positional_args"] == ["*[c]"]
    assert list(result["nested_variables"]) == ["k", "z"]
    assert result["keyword_args"] == {"k": "b", "z": "x", "c": "openai.Chat"}
    assert result["arg_variables"] == ["b"]
    assert list(args_of("f(a, k=b)")["nested_variables"]) == ["__pos_0", "k"]


def test_unparse_failure_gives_expr_marker(monkeypatch):
    def broken(node):
        raise ValueError("cannot")

    monkeypatch.setattr(ast, "unparse", broken)
    assert args_of("f(lambda: 1)")["positional_args"] == ["<expr>"]
    with pytest.raises(ValueError):
        args_of("f([lambda: 1])")


def test_malformed_expression_fails_as_ast_unparse_does():
    # a field that is no sequence: ast.unparse's own error, or "<expr>"
    bad = ast.Compare(left=ast.Name("a", ast.Load()), ops=5, comparators=[])
    with pytest.raises(TypeError) as expected:
        ast.unparse(bad)
    for arg, marker in ((bad, True), (ast.List(elts=[bad], ctx=ast.Load()), False)):
        call = ast.Call(func=ast.Name("f", ast.Load()), args=[arg], keywords=[])
        if marker:
            assert args_of_node(call)["positional_args"] == ["<expr>"]
        else:
            with pytest.raises(TypeError) as got:
                args_of_node(call)
            assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("expr", [
    "[a, 'b', 1, True, None, -1, +2, ~3, not x]", "(a,)", "()", "(a, (b, c))", "{1: a, **b.c, 'x': [y]}",
    "a.b.c[0]", "a[1:2, ::3]", "a[()]", "a[b, c]", "(1).real", "a + b * c - (d - e)", "(a + b) * c",
    "a ** b ** c", "(a ** b) ** c", "-a ** 2", "(-a) ** 2", "a if b else (c if d else e)", "(a if b else c) + 1",
    "a and b or c", "a and (b or c)", "not (a and b)", "a < b <= c is not d not in e", "(a < b) + 1",
    "f(*a, b, k=1, **kw)", "f(x)(y).z[0]", "[*a, *b]", "{*a}", "{*()}", "(yield)", "u'x'", "'a\\'b\"c'",
    "'é\\n\\t\\x00'", "1.5e-7", "1j", "b'\\xff'", "x @ y // z % w", "a << b | c ^ d & e", "lambda v: v",
    "[i for i in x]", "f'{a!r:>{w}} {b}'", "(a := 1)", "a[b:c:d]", "{k: v for k, v in x}",
])
def test_expression_texts_equal_ast_unparse(expr):
    if expr == "(yield)":
        node = ast.parse("def g():\n    f([(yield)])").body[0].body[0].value.args[0]
    else:
        node = ast.List(elts=[ast.parse(expr, mode="eval").body], ctx=ast.Load())
    wrapped = ast.Call(func=ast.Name("f", ast.Load()), args=[node], keywords=[])
    assert args_of_node(wrapped)["positional_args"] == [ast.unparse(node)]


def args_of_node(node):
    return sm.ASTScanner("m.py", "").extract_call_arguments(node)


# ---------------------------------------------------------------------------
# Call detection records

LLM_KEYS = ["file", "stage", "function", "call_type", "library", "callee", "line", "confidence", "arguments",
            "feature_id"]
HTTP_KEYS = LLM_KEYS[:-1] + ["endpoint", "feature_id"]
PLAIN_KEYS = [k for k in LLM_KEYS if k != "library"]


def test_record_layouts_and_values(scanner_log):
    records = scan("""
        import openai
        openai.ChatCompletion.create(model="gpt-4")
        requests.post("http://localhost:11434/api/generate", json={"prompt": p})
        requests.post(url="https://api.openai.com/v1/chat/completions", json={"model": m})
        Tool(name="t")
    """, path="app\\m.py")
    assert [list(r) for r in records] == [LLM_KEYS, HTTP_KEYS, HTTP_KEYS, PLAIN_KEYS]
    llm, http1, http2, tool = records
    assert llm["file"] == "app\\m.py" and llm["stage"] == "detection" and llm["function"] == "<module>"
    assert (llm["call_type"], llm["library"], llm["callee"], llm["line"]) == ("llm.call", "openai", "create", 3)
    assert type(llm["confidence"]) is float and llm["confidence"] == 1.0
    assert llm["feature_id"] == short_hash("app/m.py:3:create")
    assert llm["arguments"]["keyword_args"] == {"model": "gpt-4"}
    assert (http1["library"], http1["endpoint"], http1["confidence"]) == (
        "ollama", "'http://localhost:11434/api/generate'", 0.9)
    assert http1["callee"] == "post" and http1["feature_id"] == short_hash("app/m.py:4:post")
    assert (http2["library"], http2["endpoint"]) == ("openai", "https://api.openai.com/v1/chat/completions")
    assert (tool["call_type"], tool["callee"], tool["feature_id"]) == (
        "tool.definition", "Tool", short_hash("app/m.py:6:Tool"))
    assert [m for m in scanner_log() if " detection at line " in m] == [
        "LLM detection at line 3: create (type=llm.call)",
        "HTTP LLM endpoint detection at line 4: 'http://localhost:11434/api/generate'",
        "HTTP LLM endpoint detection at line 5: https://api.openai.com/v1/chat/completions",
        "Tool constructor detection at line 6: Tool"]


def test_one_call_gives_records_in_test_order_sharing_its_arguments():
    records = scan("agent.run(task)\nself.graph.invoke(x)\nserver.register(t)\nmodel.model_validate(d)\n")
    assert [(r["call_type"], r["callee"], r["confidence"]) for r in records] == [
        ("crew.invocation", "agent.run", 1.0), ("agent.invocation", "agent.run", 1.0),
        ("graph.invocation", "invoke", 1.0),
        ("tool.definition", "server.register", 1.0),
        ("validation", "model.model_validate", 1.0), ("validator.invocation", "model_validate", 0.8)]
    assert records[0]["feature_id"] == records[1]["feature_id"] == short_hash("m.py:1:agent.run")
    assert records[0]["arguments"] is records[1]["arguments"]
    assert records[2]["feature_id"] == short_hash("m.py:2:self.graph.invoke")


CALL_TESTS = ["_match_llm_pattern", "_match_http_llm_endpoint", "_match_tool_constructor", "_match_tool_registration",
              "_match_tool_invocation", "_match_validation", "_match_agent_constructor", "_match_task_constructor",
              "_match_crew_constructor", "_match_orchestration_call", "_match_agent_invocation", "_infer_method_role",
              "_match_graph_invocation"]


def test_patched_scanner_asks_every_test_once_in_order(monkeypatch):
    asked = []
    for name in CALL_TESTS:
        original = getattr(sm.ASTScanner, name)

        def wrapper(self, *args, _name=name, _original=original):
            asked.append((_name, args))
            return _original(self, *args)

        monkeypatch.setattr(sm.ASTScanner, name, wrapper)
    record = scan("from crewai import Agent as A\nA(role=r)\n")[0]
    assert record["call_type"] == "agent.definition"
    extra = {"_match_http_llm_endpoint": (record["arguments"],), "_infer_method_role": ("crewai.Agent",)}
    assert asked == [(name, ("crewai.Agent",) + extra.get(name, ())) for name in CALL_TESTS]


@pytest.mark.parametrize("callee, call_type", [
    ("Configure", "llm.config"), ("configure", "llm.config"), ("configure_model", "llm.call"),
    ("set_api_key", "llm.config"), ("create", "llm.call"),
])
def test_llm_config_methods_are_matched_by_equality(callee, call_type):
    records = scan("openai.Completion.%s()" % callee)
    assert records[0]["call_type"] == call_type


def test_llm_record_of_a_from_import_and_role_record():
    records = scan("from openai import ChatCompletion\nChatCompletion()\nollama.generate(p)\n")
    assert [(r["call_type"], r["callee"], r.get("library")) for r in records] == [
        ("llm.call", "openai.ChatCompletion", "openai"), ("llm.call", "generate", "agno"),
        ("llm.invocation", "generate", None)]
    assert records[1]["feature_id"] == records[2]["feature_id"]


def test_constructor_prompts_follow_their_record_and_nested_calls_come_last():
    records = scan("""
        Agent(instructions="Act as a very careful research assistant.", llm=openai.ChatCompletion.create())
        Crew(instructions="Act as a very careful research assistant.")
        make().run(x.search())
    """)
    assert [(r["call_type"], r["callee"]) for r in records] == [
        ("agent.definition", "Agent"), ("prompt.definition", "Agent.instructions"), ("llm.call", "create"),
        ("crew.definition", "Crew"), ("retriever.invocation", "search")]


def test_method_role_message_uses_the_arrow(scanner_log):
    scan("client.answer(q)\n")
    assert "Method invocation detection at line 1: answer \u2192 llm" in scanner_log()


def test_every_test_logs_its_detection_line(scanner_log):
    records = scan("""
        from crewai import Agent, Task, Crew
        openai.ChatCompletion.configure(api_key=k)
        requests.post(url="http://localhost:11434/api/chat")
        StructuredTool.from_function(f)
        registry.register(t)
        search_tool.run("q")
        jsonschema.validate(x, s)
        Agent(role="r")
        Task(description="d")
        Crew(agents=[])
        crew.kickoff()
        bot.acall()
        retrieve_context(q)
        self.graph.invoke({})
        chain.invoke(x)
    """)
    assert [m for m in scanner_log() if " detection at line " in m] == [
        "LLM detection at line 3: configure (type=llm.config)",
        "HTTP LLM endpoint detection at line 4: http://localhost:11434/api/chat",
        "Tool constructor detection at line 5: StructuredTool",
        "Tool registration detection at line 6: registry.register",
        "Tool invocation detection at line 7: search_tool.run",
        "Validation detection at line 8: jsonschema.validate",
        "Method invocation detection at line 8: validate \u2192 validator",
        "Agent constructor detection at line 9: Agent",
        "Task constructor detection at line 10: Task",
        "Crew constructor detection at line 11: Crew",
        "Orchestration invocation detection at line 12: crew.kickoff",
        "Agent invocation detection at line 13: bot.acall",
        "Method invocation detection at line 14: retrieve_context \u2192 retriever",
        "Graph invocation detection at line 15: self.graph.invoke",
        "Graph invocation detection at line 16: chain.invoke",
    ]
    assert [m for m in scanner_log() if m.startswith("Matched ")] == [
        "Matched pattern 'openai.ChatCompletion' in 'openai.ChatCompletion.configure' for library 'openai'",
        "Matched HTTP LLM endpoint pattern 'ollama' in URL 'http://localhost:11434/api/chat'",
        "Matched tool constructor 'StructuredTool' in 'StructuredTool.from_function'",
        "Matched tool registration 'register' in 'registry.register'",
        "Matched tool invocation 'search_tool.run'",
        "Matched validation 'jsonschema.validate' in 'jsonschema.validate'",
        "Matched agent constructor 'Agent' in 'crewai.Agent'",
        "Matched task constructor 'Task' in 'crewai.Task'",
        "Matched crew constructor 'Crew' in 'crewai.Crew'",
        "Matched orchestration call 'crew.kickoff'",
        "Matched agent invocation 'bot.acall'",
        "Matched graph invocation pattern '.graph.invoke' in 'self.graph.invoke'",
        "Matched graph invocation 'chain.invoke'",
    ]
    assert [r["call_type"] for r in records] == [
        "llm.config", "llm.call", "tool.definition", "tool.definition", "tool.call", "validation",
        "validator.invocation", "agent.definition", "task.definition", "crew.definition", "crew.invocation",
        "agent.invocation", "retriever.invocation", "graph.invocation", "graph.invocation"]


# ---------------------------------------------------------------------------
# LLM pattern registry integration

class FakeResult:
    def __init__(self, provider, wrapper=None):
        self.provider = provider
        self.wrapper = wrapper
        self.tracing_support = "auto"


@pytest.mark.parametrize("answer, expected", [
    (FakeResult("openai", "langfuse"), "langfuse"),
    (FakeResult("anthropic", ""), "anthropic"),
    (None, "agno"),
    (RuntimeError("registry down"), "agno"),
])
def test_registry_answers_first(monkeypatch, scanner_log, answer, expected):
    asked = []

    def fake_match(call_string):
        asked.append(call_string)
        if isinstance(answer, Exception):
            raise answer
        return answer if call_string == "ollama.chat" else None

    monkeypatch.setattr(sm, "PATTERN_LOADER_AVAILABLE", True)
    monkeypatch.setattr(sm, "match_llm_pattern", fake_match, raising=False)
    s = sm.ASTScanner("m.py", "import ollama\nollama.chat(m)\nprint(x)\n")
    records = s.scan_source()
    assert asked == ["ollama.chat", "print"]
    assert [(r["call_type"], r["library"]) for r in records] == [("llm.call", expected)]
    if isinstance(answer, FakeResult):
        assert s.get_last_pattern_result() is answer
    if isinstance(answer, Exception):
        assert "PatternLoader failed, falling back to legacy patterns: registry down" in scanner_log()


def stop_asking(module):
    module.PATTERN_LOADER_AVAILABLE = False


def ask_another(module):
    module.match_llm_pattern = lambda call_string: FakeResult("anthropic", "") if call_string == "ollama.chat" else None


def chat_configures(module):
    module.LLM_CONFIG_METHODS = ["chat"]


@pytest.mark.parametrize("rebind, asked, outcome", [
    (stop_asking, ["ollama.chat"], [("llm.call", "langfuse", 2), ("llm.call", "agno", 3)]),
    (ask_another, ["ollama.chat"], [("llm.call", "langfuse", 2), ("llm.call", "anthropic", 3)]),
    (chat_configures, ["ollama.chat", "ollama.chat"], [("llm.config", "langfuse", 2), ("llm.config", "langfuse", 3)]),
])
def test_module_names_rebound_during_a_scan_are_read_anew(monkeypatch, rebind, asked, outcome):
    # The registry's first answer rebinds a module name; the calls after it
    # in the same walk see the new binding.
    seen = []

    def first_match(call_string):
        seen.append(call_string)
        rebind(sm)
        return FakeResult("openai", "langfuse") if call_string == "ollama.chat" else None

    monkeypatch.setattr(sm, "PATTERN_LOADER_AVAILABLE", True)
    monkeypatch.setattr(sm, "match_llm_pattern", first_match, raising=False)
    monkeypatch.setattr(sm, "LLM_CONFIG_METHODS", sm.LLM_CONFIG_METHODS)
    s = sm.ASTScanner("m.py", "import ollama\nollama.chat(m)\nollama.chat(n)\n")
    records = s.scan_source()
    assert seen == asked
    assert [(r["call_type"], r["library"], r["line"]) for r in records] == outcome


@pytest.mark.parametrize("answer, recorded", [("", False), (False, False), ((), False), ([], False),
                                              ("Tool", True)])
def test_only_a_found_answer_makes_a_record(monkeypatch, scanner_log, answer, recorded):
    monkeypatch.setattr(sm.ASTScanner, "_match_tool_constructor", lambda self, call_string: answer)
    records = scan("make(x)\n")
    assert [r["callee"] for r in records] == (["Tool"] if recorded else [])
    assert any(m.startswith("Tool constructor detection") for m in scanner_log()) == recorded


def test_an_llm_pair_counts_whatever_it_holds(monkeypatch):
    monkeypatch.setattr(sm.ASTScanner, "_match_llm_pattern", lambda self, call_string: ("", 0))
    (record,) = scan("make(x)\n")
    assert (record["call_type"], record["library"], record["confidence"]) == ("llm.call", "", 0)
