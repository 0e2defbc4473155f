"""Call matchers, tool decorators and vocabulary tables of the scanner module."""

import ast
import json
import logging
import types

import pytest

import kestrix.scanner.core.ast_scanner as scanner_mod
from hostile_helpers import check_python
from scanner_helpers import short_hash

MODULE_LOGGER = scanner_mod.__name__


@pytest.fixture
def scanner():
    return scanner_mod.ASTScanner("pkg/mod.py", "")


# ---------------------------------------------------------------------------
# Vocabulary tables

EXPECTED_TABLES = [
    ("LLM_PATTERNS", {
        "openai": ["openai.ChatCompletion", "openai.Completion", "openai.Embedding", "openai.chat.completions",
                   "ChatCompletion", "Completion"],
        "anthropic": ["anthropic.Anthropic", "anthropic.messages", "Anthropic"],
        "vertexai": ["vertexai.generative_models", "vertexai.preview", "GenerativeModel"],
        "langchain": ["langchain.llms", "langchain.chat_models", "langchain.embeddings", "ChatOpenAI",
                      "OpenAIEmbeddings", "ChatAnthropic"],
        "llama_index": ["llama_index.llms", "llama_index.embeddings", "llama_index"],
        "google": ["GoogleGenerativeAI", "google.generativeai"],
        "agno": ["agno.models", "agno.agent", "agno.Agent", "agno.models.openai", "agno.models.ollama",
                 "agno.models.anthropic", "agno.models.google", "OpenAIChat", "OllamaChat", "Ollama"],
        "ollama": ["ollama.chat", "ollama.generate", "ollama.Client"],
    }),
    ("LLM_CONFIG_METHODS", {"configure", "set_api_key", "set_default", "set_defaults", "init", "setup", "api_key"}),
    ("STREAMLIT_EVENT_PATTERNS", {"chat_input", "button", "form_submit_button", "file_uploader", "selectbox",
                                  "text_input", "text_area"}),
    ("TOOL_DECORATOR_PATTERNS", ["tool", "mcp.tool", "register_tool", "langchain.tools.tool",
                                 "langchain_core.tools.tool"]),
    ("TOOL_CONSTRUCTOR_PATTERNS", ["Tool", "StructuredTool", "BaseTool", "langchain.tools.Tool",
                                   "langchain.tools.StructuredTool"]),
    ("TOOL_REGISTRATION_PATTERNS", ["register", "add_tool", "register_tool", "tool_registry.register",
                                    "tool_registry.add_tool"]),
    ("TOOL_INVOCATION_METHODS", ["invoke", "run", "call", "execute", "arun", "ainvoke"]),
    ("AGENT_CONSTRUCTOR_PATTERNS", ["Agent", "Worker", "AssistantAgent", "UserProxyAgent"]),
    ("TASK_CONSTRUCTOR_PATTERNS", ["Task", "Job", "Workflow"]),
    ("CREW_CONSTRUCTOR_PATTERNS", ["Crew", "Team", "Group", "Swarm"]),
    ("MULTI_AGENT_ORCHESTRATION_METHODS", ["kickoff", "run", "execute", "start"]),
    ("AGENT_INVOCATION_METHODS", ["run", "arun", "invoke", "ainvoke", "execute", "aexecute", "call", "acall"]),
    ("VALIDATION_PATTERNS", ["guardrails.validate", "validate_model", "jsonschema.validate", "pydantic.validate",
                             "validate"]),
]


def test_vocabulary_tables_contents_types_and_binding_order():
    for name, expected in EXPECTED_TABLES:
        value = getattr(scanner_mod, name)
        assert type(value) is type(expected), name
        assert value == expected, name
    assert list(scanner_mod.LLM_PATTERNS) == list(EXPECTED_TABLES[0][1])
    assert sum(len(v) for v in scanner_mod.LLM_PATTERNS.values()) == 36
    assert all(type(v) is list for v in scanner_mod.LLM_PATTERNS.values())
    names = [n for n in vars(scanner_mod) if n in dict(EXPECTED_TABLES)]
    assert names == [n for n, _ in EXPECTED_TABLES]


MATCHER_METHODS = [
    "_match_llm_pattern", "_match_llm_pattern_legacy", "get_last_pattern_result", "_match_http_llm_endpoint",
    "_check_tool_decorators", "_get_decorator_name", "_is_tool_decorator", "_match_tool_constructor",
    "_match_tool_registration", "_match_tool_invocation", "_match_validation", "_match_agent_constructor",
    "_match_task_constructor", "_match_crew_constructor", "_match_orchestration_call", "_match_agent_invocation",
    "_match_graph_invocation", "_infer_method_role",
]


def test_matcher_methods_in_class_order():
    names = [n for n in vars(scanner_mod.ASTScanner) if n in MATCHER_METHODS]
    assert names == MATCHER_METHODS


# ---------------------------------------------------------------------------
# LLM call matching


@pytest.fixture
def no_registry(monkeypatch):
    monkeypatch.setattr(scanner_mod, "PATTERN_LOADER_AVAILABLE", False)


@pytest.mark.parametrize("call, expected", [
    ("ollama.chat", "agno"),
    ("OLLAMA.Generate", "agno"),
    ("litellm.completion", "openai"),
    ("openai.ChatCompletion.create", "openai"),
    ("client.chat.completions.create", "openai"),
    ("langchain_openai.ChatOpenAI", "langchain"),
    ("google.generativeai.GenerativeModel", "google"),
    ("vertexai.generative_models.GenerativeModel", "vertexai"),
    ("anthropic.Anthropic", "anthropic"),
    ("llama_index.core.VectorStoreIndex", "llama_index"),
    ("agno.Agent", "agno"),
    ("requests.post", None),
    ("", None),
])
def test_legacy_table(scanner, no_registry, call, expected):
    want = None if expected is None else (expected, 1.0)
    assert scanner._match_llm_pattern_legacy(call) == want
    assert scanner._match_llm_pattern(call) == want
    assert scanner.get_last_pattern_result() is None


def test_legacy_log_line_and_added_library(scanner, no_registry, monkeypatch, scanner_log):
    assert scanner._match_llm_pattern("Ollama.chat") == ("agno", 1.0)
    assert scanner_log() == ["Matched pattern 'Ollama' in 'Ollama.chat' for library 'agno'"]
    assert scanner._match_llm_pattern("requests.post") is None
    assert len(scanner_log()) == 1
    # A library added to the table is tried after the eight built-in ones.
    monkeypatch.setitem(scanner_mod.LLM_PATTERNS, "mistral", ["MistralClient", "chat"])
    assert scanner._match_llm_pattern("mistralai.MistralClient") == ("mistral", 1.0)
    assert scanner._match_llm_pattern("ollama.chat") == ("agno", 1.0)
    monkeypatch.setitem(scanner_mod.LLM_PATTERNS, "agno", [])
    assert scanner._match_llm_pattern("ollama.chat") == ("ollama", 1.0)


def fake_result(provider, wrapper=None, tracing="full"):
    return types.SimpleNamespace(provider=provider, wrapper=wrapper, tracing_support=tracing)


@pytest.fixture
def registry(monkeypatch):
    """A fake registry: maps call strings to results (or exceptions)."""
    answers = {}
    calls = []

    def match_llm_pattern(call_string):
        calls.append(call_string)
        answer = answers.get(call_string)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(scanner_mod, "PATTERN_LOADER_AVAILABLE", True)
    monkeypatch.setattr(scanner_mod, "match_llm_pattern", match_llm_pattern, raising=False)
    return types.SimpleNamespace(answers=answers, calls=calls)


def test_registry_hits_wrapper_and_provider(scanner, registry, scanner_log):
    wrapped = fake_result("openai", "langchain")
    plain = fake_result("openai", None, "partial")
    empty = fake_result("anthropic", "")
    registry.answers.update({"ChatOpenAI": wrapped, "openai.chat": plain, "x.y": empty})
    assert scanner._match_llm_pattern("ChatOpenAI") == ("langchain", 1.0)
    assert scanner.get_last_pattern_result() is wrapped
    assert scanner._match_llm_pattern(call_string="openai.chat") == ("openai", 1.0)
    assert scanner._last_pattern_result is plain
    assert scanner._match_llm_pattern("x.y") == ("anthropic", 1.0)
    assert scanner_log() == [
        "PatternLoader matched 'ChatOpenAI' -> provider=openai, wrapper=langchain, tracing=full",
        "PatternLoader matched 'openai.chat' -> provider=openai, wrapper=None, tracing=partial",
        "PatternLoader matched 'x.y' -> provider=anthropic, wrapper=, tracing=full",
    ]


def test_registry_miss_falls_back_and_keeps_last_hit(scanner, registry):
    hit = fake_result("openai")
    registry.answers["my.llm"] = hit
    assert not hasattr(scanner, "_last_pattern_result")
    assert scanner._match_llm_pattern("ollama.chat") == ("agno", 1.0)
    assert not hasattr(scanner, "_last_pattern_result")
    scanner._match_llm_pattern("my.llm")
    assert scanner._match_llm_pattern("ollama.chat") == ("agno", 1.0)
    assert scanner._match_llm_pattern("nothing.here") is None
    assert scanner.get_last_pattern_result() is hit
    assert registry.calls == ["ollama.chat", "my.llm", "ollama.chat", "nothing.here"]


def test_registry_failure_falls_back_each_time(scanner, registry, scanner_log):
    registry.answers["ollama.chat"] = RuntimeError("boom")
    for _ in range(2):
        assert scanner._match_llm_pattern("ollama.chat") == ("agno", 1.0)
    assert scanner_log() == [
        "PatternLoader failed, falling back to legacy patterns: boom",
        "Matched pattern 'Ollama' in 'ollama.chat' for library 'agno'",
    ] * 2
    assert scanner.get_last_pattern_result() is None


def test_registry_result_without_fields_is_a_failure(scanner, registry, scanner_log):
    registry.answers["ollama.chat"] = types.SimpleNamespace(provider="p", wrapper=None)
    assert scanner._match_llm_pattern("ollama.chat") == ("agno", 1.0)
    assert scanner_log()[0].startswith("PatternLoader failed, falling back to legacy patterns: ")
    assert "tracing_support" in scanner_log()[0]


def test_registry_names_read_at_call_time(scanner, registry, monkeypatch, scanner_log):
    registry.answers["a.b"] = fake_result("openai")
    monkeypatch.setattr(scanner_mod, "PATTERN_LOADER_AVAILABLE", False)
    assert scanner._match_llm_pattern("a.b") is None
    assert registry.calls == []
    monkeypatch.setattr(scanner_mod, "PATTERN_LOADER_AVAILABLE", True)
    monkeypatch.delattr(scanner_mod, "match_llm_pattern")
    assert scanner._match_llm_pattern("ollama.chat") == ("agno", 1.0)
    assert scanner_log()[0] == ("PatternLoader failed, falling back to legacy patterns: "
                              "name 'match_llm_pattern' is not defined")


def test_llm_fallback_goes_through_self(registry):
    class Scanner(scanner_mod.ASTScanner):
        def _match_llm_pattern_legacy(self, call_string):
            return ("custom", 0.5)

    assert Scanner("f.py", "")._match_llm_pattern("ollama.chat") == ("custom", 0.5)


# ---------------------------------------------------------------------------
# HTTP LLM endpoints


def args(positional=(), keywords=None, constants=()):
    return {"positional_args": list(positional), "keyword_args": dict(keywords or {}), "constants": list(constants)}


@pytest.mark.parametrize("call, arguments, expected", [
    # local Ollama, with or without payload; URL kept in its quotes
    ("requests.post", args(["'http://localhost:11434/api/generate'"]),
     ("ollama", "'http://localhost:11434/api/generate'")),
    ("requests.post", args(["'HTTP://LOCALHOST:11434/API/CHAT'"], {"json": "{'model': 'llama3'}"}),
     ("ollama", "'HTTP://LOCALHOST:11434/API/CHAT'")),
    # hosted OpenAI: payload evidence, else the vllm row takes it
    ("requests.post", args(keywords={"url": "https://api.openai.com/v1/chat/completions", "json": "{'model': m}"}),
     ("openai", "https://api.openai.com/v1/chat/completions")),
    ("requests.post", args(keywords={"url": "https://api.openai.com/v1/chat/completions"}),
     ("vllm", "https://api.openai.com/v1/chat/completions")),
    # local server on another port
    ("httpx.post", args(["'http://localhost:8000/v1/chat/completions'"], {"json": "{'messages': msgs}"}),
     ("openai", "'http://localhost:8000/v1/chat/completions'")),
    ("httpx.post", args(["'http://localhost:8000/v1/chat/completions'"]),
     ("vllm", "'http://localhost:8000/v1/chat/completions'")),
    # URL keyword wins over a positional URL, also when empty
    ("requests.post", args(["'http://localhost:11434'"], {"url": "https://api.anthropic.com/v1/messages"},
                           ["claude-3-opus"]),
     ("anthropic", "https://api.anthropic.com/v1/messages")),
    ("requests.post", args(["'http://localhost:11434'"], {"url": ""}), None),
    # variables
    ("requests.post", args(["OLLAMA_URL"]), ("ollama", "OLLAMA_URL")),
    ("requests.post", args(["endpoint"]), None),
    # json wins over data; data alone counts
    ("requests.post", args(["'https://api.together.xyz/v1/x'"], {"json": "{'x': 1}", "data": "{'prompt': p}"}), None),
    ("requests.post", args(["'https://api.together.xyz/v1/x'"], {"data": "{'PROMPT': p}"}),
     ("together", "'https://api.together.xyz/v1/x'")),
    # model constants, 'llama' also inside 'ollama'
    ("requests.post", args(["'https://api.replicate.com/v1/predictions'"], constants=["my-OLLAMA-model"]),
     ("replicate", "'https://api.replicate.com/v1/predictions'")),
    ("requests.post", args(["'https://api-inference.huggingface.co/models/x'"], {"json": "{'inputs': t}"}), None),
    ("requests.post", args(["'https://api-inference.huggingface.co/models/x'"], constants=["gpt2"]),
     ("huggingface", "'https://api-inference.huggingface.co/models/x'")),
    # wildcard address only under http
    ("requests.post", args(["'http://0.0.0.0:9000/x'"]), ("local_llm", "'http://0.0.0.0:9000/x'")),
    ("requests.post", args(["'https://0.0.0.0:9000/x'"]), None),
    ("requests.post", args(["'http://127.0.0.1:9000/x'"]), ("local_llm", "'http://127.0.0.1:9000/x'")),
    # call test
    ("requests.get", args(["'http://localhost:11434/api/generate'"]), None),
    ("session.post", args(["'http://localhost:11434/api/generate'"]), None),
    ("Requests.Post", args(["'http://localhost:11434/api/generate'"]),
     ("ollama", "'http://localhost:11434/api/generate'")),
    ("urllib.request.urlopen", args(["'http://localhost:8000/generate'"]),
     ("vllm", "'http://localhost:8000/generate'")),
    ("http.client.HTTPConnection", args(["'localhost'"]), ("local_llm", "'localhost'")),
    # no URL
    ("requests.post", args(keywords={"json": "{'model': m}"}), None),
    ("requests.post", {}, None),
])
def test_http_endpoint(scanner, call, arguments, expected):
    assert scanner._match_http_llm_endpoint(call, arguments) == expected


def test_http_endpoint_keywords_and_log(scanner, scanner_log):
    got = scanner._match_http_llm_endpoint(arguments=args(["'http://localhost:11434/api/chat'"]),
                                           call_string="requests.post")
    assert got == ("ollama", "'http://localhost:11434/api/chat'")
    assert scanner._match_http_llm_endpoint("requests.get", args(["'http://localhost'"])) is None
    assert scanner_log() == ["Matched HTTP LLM endpoint pattern 'ollama' in URL ''http://localhost:11434/api/chat''"]


# ---------------------------------------------------------------------------
# Tool decorators


def func_node(source, index=0):
    nodes = [n for n in ast.walk(ast.parse(source)) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    return nodes[index]


@pytest.mark.parametrize("decorator, name", [
    ("tool", "tool"),
    ("Tool", "Tool"),
    ("mcp.tool", "mcp.tool"),
    ("mcp.tool()", "mcp.tool"),
    ("tool('search')", "tool"),
    ("a.b.c(x=1)", "a.b.c"),
    ("make_server().tool", "tool"),
    ("handlers[0]", None),
    ("handlers[0]()", None),
    ("get()()", None),
])
def test_decorator_names(scanner, decorator, name):
    node = func_node(f"@{decorator}\ndef f(): pass\n")
    assert scanner._get_decorator_name(node.decorator_list[0]) == name


@pytest.mark.parametrize("name, expected", [
    ("tool", True), ("Tool", True), ("TOOL", True), ("mcp.tool", True), ("toolbox.expose", True),
    ("toolbox.register", True), ("Toolkit", True), ("functools.lru_cache", True),
    ("register", False), ("app.route", False), ("staticmethod", False), ("wraps", False), ("", False),
])
def test_is_tool_decorator(scanner, name, expected):
    assert scanner._is_tool_decorator(name) is expected


def test_tool_decorator_record(scanner, scanner_log):
    source = "\n" * 9 + "@tool\ndef search(query: str, k: int = 5):\n    pass\n"
    scanner.detections.append("earlier")
    scanner._check_tool_decorators(func_node(source))
    assert scanner.detections[0] == "earlier"
    record = scanner.detections[1]
    assert list(record) == ["file", "stage", "function", "call_type", "callee", "line", "confidence",
                            "arguments", "feature_id"]
    assert record == {
        "file": "pkg/mod.py", "stage": "detection", "function": "search", "call_type": "tool.definition",
        "callee": "@tool", "line": 10, "confidence": 1.0,
        "arguments": {"signature_params": [{"name": "query", "annotation": "str", "default": None},
                                           {"name": "k", "annotation": "int", "default": "5"}]},
        "feature_id": short_hash("pkg/mod.py:11:@tool"),
    }
    assert type(record["confidence"]) is float
    assert all(list(p) == ["name", "annotation", "default"] for p in record["arguments"]["signature_params"])
    assert scanner_log() == ["Tool decorator detection at line 11: @tool"]


@pytest.mark.parametrize("signature, params", [
    ("(self, x: Optional[str] = None)", [("self", None, None), ("x", "Optional[str]", "None")]),
    ("(a=1, /, b=2, *args, c=3, **kw)", [("b", None, "2")]),
    ('(s="abc", e=..., n=-1, l=[], g=os.getenv("KEY"), t=True)',
     [("s", None, "'abc'"), ("e", None, "Ellipsis"), ("n", None, "-1"), ("l", None, "[]"),
      ("g", None, "os.getenv('KEY')"), ("t", None, "True")]),
    ("(a, b: list[dict], c=1.5)", [("a", None, None), ("b", "list[dict]", None), ("c", None, "1.5")]),
    ("()", []),
    ("(*, k=1)", []),
])
def test_signature_params(scanner, signature, params):
    scanner._check_tool_decorators(func_node(f"@tool\nasync def f{signature}: pass\n"))
    got = scanner.detections[0]["arguments"]["signature_params"]
    assert [(p["name"], p["annotation"], p["default"]) for p in got] == params


def test_tool_decorators_several_and_skipped(scanner):
    source = ("class C:\n"
              "    @staticmethod\n"
              "    @tool\n"
              "    @app.route('/x')\n"
              "    @handlers[0]\n"
              "    @mcp.tool()\n"
              "    @tool\n"
              "    def m(self, q=1): pass\n")
    scanner._check_tool_decorators(func_node(source))
    recs = scanner.detections
    assert [(r["callee"], r["line"], r["function"]) for r in recs] == [
        ("@tool", 3, "m"), ("@mcp.tool", 6, "m"), ("@tool", 7, "m")]
    assert recs[0]["feature_id"] == recs[2]["feature_id"] == short_hash("pkg/mod.py:8:@tool")
    assert recs[1]["feature_id"] == short_hash("pkg/mod.py:8:@mcp.tool")
    assert recs[0]["arguments"] == recs[1]["arguments"]
    assert recs[0]["arguments"] is not recs[1]["arguments"]
    assert recs[0]["arguments"]["signature_params"][0] is not recs[1]["arguments"]["signature_params"][0]


def test_tool_decorator_feature_id_uses_slashes():
    scanner = scanner_mod.ASTScanner("pkg\\win\\mod.py", "")
    scanner._check_tool_decorators(func_node("@tool\ndef f(): pass\n"))
    rec = scanner.detections[0]
    assert rec["file"] == "pkg\\win\\mod.py"
    assert rec["feature_id"] == short_hash("pkg/win/mod.py:2:@tool")


def test_tool_decorator_check_goes_through_self():
    seen = []

    class Scanner(scanner_mod.ASTScanner):
        def _get_decorator_name(self, decorator):
            name = super()._get_decorator_name(decorator)
            seen.append(name)
            return name

        def _is_tool_decorator(self, decorator_name):
            return decorator_name == "app.route"

        def _generate_feature_id(self, file_path, line, callee):
            return f"{line}|{callee}"

        def _get_full_attribute_name(self, node):
            return "app.route" if isinstance(node, ast.Attribute) else "?"

    scanner = Scanner("f.py", "")
    scanner._check_tool_decorators(func_node("@tool\n@x.y\ndef f(): pass\n"))
    assert seen == ["tool", "app.route"]
    assert [(r["callee"], r["feature_id"]) for r in scanner.detections] == [("@app.route", "3|@app.route")]


# ---------------------------------------------------------------------------
# Tool and validation call matchers


@pytest.mark.parametrize("call, expected", [
    ("Tool", "Tool"), ("tools.Tool", "Tool"), ("langchain.tools.Tool", "Tool"),
    ("langchain.tools.StructuredTool", "StructuredTool"), ("StructuredTool.from_function", "StructuredTool"),
    ("BaseTool", "BaseTool"), ("Tool.x.BaseTool", "Tool"),
    ("ToolNode", None), ("my_tool", None), ("tool", None), ("tools.load", None),
])
def test_tool_constructor(scanner, call, expected):
    assert scanner._match_tool_constructor(call) == expected


@pytest.mark.parametrize("method, call, result, logged", [
    ("_match_tool_registration", "registry.register", True, "Matched tool registration 'register' in 'registry.register'"),
    ("_match_tool_registration", "atexit.register", True, None),
    ("_match_tool_registration", "tool_registry.add_tool", True,
     "Matched tool registration 'add_tool' in 'tool_registry.add_tool'"),
    ("_match_tool_registration", "server.register_tool", True,
     "Matched tool registration 'register_tool' in 'server.register_tool'"),
    ("_match_tool_registration", "server.add_tool", True, None),
    ("_match_tool_registration", "unregister", False, None),
    ("_match_tool_registration", "registered", False, None),
    ("_match_tool_registration", "Register", False, None),
    ("_match_tool_registration", "app.register_blueprint", False, None),
    ("_match_tool_invocation", "tool.invoke", True, "Matched tool invocation 'tool.invoke'"),
    ("_match_tool_invocation", "search_tool.run", True, None),
    ("_match_tool_invocation", "Tool.ainvoke", True, None),
    ("_match_tool_invocation", "self.toolkit.execute", True, None),
    ("_match_tool_invocation", "tools.call", True, None),
    ("_match_tool_invocation", "tool.Run", False, None),
    ("_match_tool_invocation", "tool.stream", False, None),
    ("_match_tool_invocation", "agent.run", False, None),
    ("_match_tool_invocation", "run", False, None),
    ("_match_tool_invocation", "tool.client.run", False, None),
    ("_match_validation", "jsonschema.validate", True,
     "Matched validation 'jsonschema.validate' in 'jsonschema.validate'"),
    ("_match_validation", "model.validate_json", True, "Matched validation 'validate' in 'model.validate_json'"),
    ("_match_validation", "cache.invalidate", True, "Matched validation 'validate' in 'cache.invalidate'"),
    ("_match_validation", "model.model_validate", True, None),
    ("_match_validation", "Validator.check", False, None),
    ("_match_validation", "Validate", False, None),
    ("_match_validation", "Validator.Validate", False, None),
])
def test_call_string_matchers(scanner, scanner_log, method, call, result, logged):
    got = getattr(scanner, method)(call)
    if result:
        assert got == call
        assert len(scanner_log()) == 1
        if logged:
            assert scanner_log() == [logged]
    else:
        assert got is None
        assert scanner_log() == []


def test_tool_constructor_log(scanner, scanner_log):
    scanner._match_tool_constructor("langchain.tools.Tool")
    scanner._match_tool_constructor("ToolNode")
    assert scanner_log() == ["Matched tool constructor 'Tool' in 'langchain.tools.Tool'"]


# ---------------------------------------------------------------------------
# Agent, task and crew constructors


@pytest.mark.parametrize("call, agent, task, crew", [
    ("crewai.Agent", "Agent", None, None),
    ("autogen.AssistantAgent", "Agent", None, None),
    ("UserProxyAgent", "Agent", None, None),
    ("ReActAgent", "Agent", None, None),
    ("AgentExecutor", "Agent", None, None),
    ("AgentTeam", "Agent", None, None),
    ("pool.WorkerPool", "Worker", None, None),
    ("ResearchWorker", "Worker", None, None),
    ("create_agent", None, None, None),
    ("create_react_agent", None, None, None),
    ("Agent.create", None, None, None),
    ("crewai.Task", None, "Task", None),
    ("Workflow", None, "Workflow", None),
    ("jobs.Job", None, "Job", None),
    ("TaskGroup", None, None, None),
    ("crewai.Crew", None, None, "Crew"),
    ("swarm.Swarm", None, None, "Swarm"),
    ("TeamMember", None, None, None),
    ("GroupChat", None, None, None),
    ("crew", None, None, None),
])
def test_constructor_matchers(scanner, call, agent, task, crew):
    assert scanner._match_agent_constructor(call) == agent
    assert scanner._match_task_constructor(call) == task
    assert scanner._match_crew_constructor(call) == crew


def test_constructor_logs(scanner, scanner_log):
    scanner._match_agent_constructor("autogen.AssistantAgent")
    scanner._match_task_constructor("crewai.Task")
    scanner._match_crew_constructor("crewai.Crew")
    scanner._match_crew_constructor("crewai.Agent")
    assert scanner_log() == [
        "Matched agent constructor 'Agent' in 'autogen.AssistantAgent'",
        "Matched task constructor 'Task' in 'crewai.Task'",
        "Matched crew constructor 'Crew' in 'crewai.Crew'",
    ]


# ---------------------------------------------------------------------------
# Orchestration, agent and graph invocations

M = "match"


@pytest.mark.parametrize("call, orchestration, agent, graph", [
    ("crew.kickoff", M, None, False),
    ("self.team.run", M, None, False),
    ("my_swarm.execute", M, None, False),
    ("Crew.kickoff", M, None, False),
    ("crew.Kickoff", None, None, False),
    ("kickoff", None, None, False),
    ("crew.tasks.run", None, None, False),
    ("agents.start", M, None, False),
    ("agent.run", M, M, False),
    ("agent.kickoff", M, None, False),
    ("agent.invoke", None, M, False),
    ("chatbot.call", None, M, False),
    ("assistant.acall", None, M, False),
    ("agent.Run", None, None, False),
    ("self.graph.invoke", None, None, True),
    ("graph.invoke", None, None, True),
    ("self.Graph.Stream", None, None, True),
    ("self.graph.invoke_batch", None, None, True),
    ("graph.invoke_batch", None, None, False),
    ("builder.StateGraph.invoke", None, None, True),
    ("chain.invoke", None, None, True),
    ("workflow.run", None, None, True),
    ("app.run", None, None, True),
    ("mapper.invoke", None, None, True),
    ("graph.compile", None, None, False),
    ("invoke", None, None, False),
])
def test_invocation_matchers(scanner, call, orchestration, agent, graph):
    assert scanner._match_orchestration_call(call) == (call if orchestration else None)
    assert scanner._match_agent_invocation(call) == (call if agent else None)
    assert scanner._match_graph_invocation(call) is graph


def test_invocation_logs(scanner, scanner_log):
    scanner._match_orchestration_call("crew.kickoff")
    scanner._match_agent_invocation("agent.invoke")
    scanner._match_graph_invocation("self.Graph.Stream")
    scanner._match_graph_invocation("chain.invoke")
    scanner._match_graph_invocation("graph.compile")
    assert scanner_log() == [
        "Matched orchestration call 'crew.kickoff'",
        "Matched agent invocation 'agent.invoke'",
        "Matched graph invocation pattern '.graph.stream' in 'self.Graph.Stream'",
        "Matched graph invocation 'chain.invoke'",
    ]


# ---------------------------------------------------------------------------
# Method roles


@pytest.mark.parametrize("callee, role", [
    ("retrieve_context", "retriever"),
    ("generate_answer", "llm"),
    ("judge", "validator"),
    ("orchestrate_agents", "agent"),
    ("button", "ui.event"),
    ("Button", "ui.event"),
    ("streamlit.text_input", "ui.event"),
    ("search_button", "retriever"),
    ("validate_answer", "llm"),
    ("fetch_and_score", "retriever"),
    ("get_config_query", None),
    ("query_params", None),
    ("find_option_then_generate", "llm"),
    ("generate_id", None),
    ("generate_uuid", None),
    ("has_score", None),
    ("verify_exists", None),
    ("autocomplete", "llm"),
    ("scoreboard", "validator"),
    ("retriever_utils.load", "retriever"),
    ("run_agent_loop", "agent"),
    ("RUN_AGENT", "agent"),
    ("process", None),
])
def test_method_roles(scanner, scanner_log, callee, role):
    assert scanner._infer_method_role("anything.generate", callee) == role
    assert scanner._infer_method_role(full_call="x", callee=callee) == role
    assert scanner_log() == []


# ---------------------------------------------------------------------------
# Tables are read at the time of the test


def test_replaced_and_mutated_tables_are_honoured(scanner, monkeypatch):
    table = ["Widget"]
    monkeypatch.setattr(scanner_mod, "TOOL_CONSTRUCTOR_PATTERNS", table)
    assert scanner._match_tool_constructor("ui.Widget") == "Widget"
    assert scanner._match_tool_constructor("Tool") is None
    table.append("Tool")
    assert scanner._match_tool_constructor("Tool") == "Tool"
    table[0] = "Gadget"
    assert scanner._match_tool_constructor("ui.Widget") is None
    monkeypatch.setattr(scanner_mod, "TOOL_CONSTRUCTOR_PATTERNS", ("Gizmo",))
    assert scanner._match_tool_constructor("Gizmo") == "Gizmo"
    monkeypatch.setattr(scanner_mod, "TASK_CONSTRUCTOR_PATTERNS", {"Step"})
    assert scanner._match_task_constructor("flow.Step") == "Step"
    monkeypatch.setattr(scanner_mod, "STREAMLIT_EVENT_PATTERNS", {"slider"})
    assert scanner._infer_method_role("st.slider", "st.slider") == "ui.event"
    assert scanner._infer_method_role("st.button", "st.button") is None
    monkeypatch.setattr(scanner_mod, "AGENT_INVOCATION_METHODS", ["talk"])
    assert scanner._match_agent_invocation("bot.talk") == "bot.talk"
    monkeypatch.setattr(scanner_mod, "TOOL_DECORATOR_PATTERNS", ["EXPOSE"])
    assert scanner._is_tool_decorator("api.expose") is True
    assert scanner._is_tool_decorator("tool") is False
    monkeypatch.undo()
    assert scanner._match_tool_constructor("ui.Widget") is None
    assert scanner._match_tool_constructor("Tool") == "Tool"


def test_mutated_llm_table_is_honoured(scanner, no_registry, monkeypatch):
    table = {name: list(patterns) for name, patterns in scanner_mod.LLM_PATTERNS.items()}
    monkeypatch.setattr(scanner_mod, "LLM_PATTERNS", table)
    assert scanner._match_llm_pattern("acme.Brain") is None
    table["openai"].append("Brain")
    assert scanner._match_llm_pattern("acme.Brain") == ("openai", 1.0)
    del table["openai"]
    assert scanner._match_llm_pattern("acme.Brain") is None
    table["zeta"] = ("brain",)
    assert scanner._match_llm_pattern("acme.Brain") == ("zeta", 1.0)


# A logger that replaces the matcher's table (and asks the matcher again, so
# that the table is read afresh) while the matcher is about to log its hit: the
# answer and the line still name the item of the table that was matched.
SWAP_WHILE_LOGGING = """
import json, sys
from kestrix.scanner.core import ast_scanner as m

method, table, call = sys.argv[1:4]
scanner = m.ASTScanner("f.py", "")

class SwappingLogger:
    def __init__(self):
        self.swapped = False
        self.lines = []

    def isEnabledFor(self, level):
        if not self.swapped:
            self.swapped = True
            setattr(m, table, ["other%d" % i for i in range(7)])
            getattr(scanner, method)("zzz")
            filler = [("f%d" % i) * 3 for i in range(2000)]
        return True

    def log(self, level, message):
        self.lines.append(message)

m.logger = SwappingLogger()
answer = getattr(scanner, method)(call)
print(json.dumps([answer, m.logger.lines]))
"""


@pytest.mark.parametrize("method, table, call, answer, line", [
    ("_match_tool_constructor", "TOOL_CONSTRUCTOR_PATTERNS", "langchain.tools.Tool", "Tool",
     "Matched tool constructor 'Tool' in 'langchain.tools.Tool'"),
    ("_match_tool_registration", "TOOL_REGISTRATION_PATTERNS", "registry.register", "registry.register",
     "Matched tool registration 'register' in 'registry.register'"),
    ("_match_validation", "VALIDATION_PATTERNS", "jsonschema.validate", "jsonschema.validate",
     "Matched validation 'jsonschema.validate' in 'jsonschema.validate'"),
    ("_match_agent_constructor", "AGENT_CONSTRUCTOR_PATTERNS", "crewai.Agent", "Agent",
     "Matched agent constructor 'Agent' in 'crewai.Agent'"),
    ("_match_task_constructor", "TASK_CONSTRUCTOR_PATTERNS", "crewai.Task", "Task",
     "Matched task constructor 'Task' in 'crewai.Task'"),
    ("_match_crew_constructor", "CREW_CONSTRUCTOR_PATTERNS", "crewai.Crew", "Crew",
     "Matched crew constructor 'Crew' in 'crewai.Crew'"),
])
def test_matched_item_outlives_a_table_replaced_while_logging(method, table, call, answer, line):
    out = check_python(SWAP_WHILE_LOGGING, method, table, call)
    assert json.loads(out[-1]) == [answer, [line]]


def test_missing_table_is_a_name_error(scanner, monkeypatch):
    monkeypatch.delattr(scanner_mod, "VALIDATION_PATTERNS")
    with pytest.raises(NameError, match="VALIDATION_PATTERNS"):
        scanner._match_validation("x.validate")


def test_non_ascii_and_surrogate_text(scanner, no_registry):
    # Full Unicode lower-casing: the Kelvin sign lowers to an ASCII "k".
    assert scanner._infer_method_role("x", "GENERATE_\u212aEY") is None
    assert scanner._infer_method_role("x", "GENERATE_\u00c9T\u00c9") == "llm"
    assert scanner._match_graph_invocation("\u00e9.GRAPH.INVO\u212aE") is True
    assert scanner._match_graph_invocation("\u00e9.GRAPH.INVO\u212aE_batch") is True
    assert scanner._is_tool_decorator("\u0162OOL") is False
    assert scanner._match_validation("\ud800.validate") == "\ud800.validate"
    assert scanner._match_llm_pattern("\ud800OLLAMA") == ("agno", 1.0)
    assert scanner._match_agent_constructor("\ud800Agent") == "Agent"


# ---------------------------------------------------------------------------
# The walk's native matchers agree with the Python methods

PARITY_SOURCE = '''
import requests
import ollama as ol
from crewai import Agent, Task, Crew

@tool
def search(q: str, k=3):
    return q

class Service:
    @mcp.tool()
    async def run(self, x=None, *, y=2):
        pass

    def go(self):
        ol.chat(model="llama3")
        requests.post("http://localhost:11434/api/generate", json={"model": "m"})
        requests.post(url="https://api.openai.com/v1/chat/completions")
        Agent(role="r", goal="g")
        Task(description="d")
        crew = Crew(agents=[])
        crew.kickoff()
        self.graph.invoke({})
        search_tool.run("q")
        jsonschema.validate(x, s)
        registry.register(t)
        retrieve_context(q)
        st.button("go")
        StructuredTool.from_function(f)
        agent.run()
        openai.configure(api_key=k)
        gpt.generate_id()
        flow.Step()
'''


def scan_with(cls, caplog):
    caplog.clear()
    detections = cls("pkg/svc.py", PARITY_SOURCE).scan_source()
    return detections, [r.getMessage() for r in caplog.records if r.name == MODULE_LOGGER]


@pytest.mark.parametrize("with_registry", [False, True])
def test_native_walk_matches_python_methods(monkeypatch, caplog, with_registry):
    if not with_registry:
        monkeypatch.setattr(scanner_mod, "PATTERN_LOADER_AVAILABLE", False)
    else:
        monkeypatch.setattr(scanner_mod, "PATTERN_LOADER_AVAILABLE", True)
        answers = {"ol.chat": fake_result("ollama", "agno"), "openai.configure": fake_result("openai")}
        monkeypatch.setattr(scanner_mod, "match_llm_pattern", answers.get, raising=False)
    monkeypatch.setattr(scanner_mod, "TASK_CONSTRUCTOR_PATTERNS", ["Task", "Step"])
    caplog.set_level(logging.DEBUG, logger=MODULE_LOGGER)

    class Overridden(scanner_mod.ASTScanner):
        def _match_validation(self, call_string):
            return super()._match_validation(call_string)

    native, native_log = scan_with(scanner_mod.ASTScanner, caplog)
    python, python_log = scan_with(Overridden, caplog)
    assert native == python
    assert native_log == python_log
    kinds = {(d["call_type"], d["callee"]) for d in native}
    assert (("llm.config", "configure") in kinds) is with_registry
    for expected in [("tool.definition", "@tool"), ("tool.definition", "@mcp.tool"), ("llm.call", "chat"),
                     ("crew.invocation", "crew.kickoff"),
                     ("graph.invocation", "invoke"), ("validation", "jsonschema.validate"),
                     ("ui.event.invocation", "button"), ("agent.definition", "Agent"),
                     ("task.definition", "Step")]:
        assert expected in kinds
    assert not any(d["callee"] == "generate_id" for d in native)


def test_walk_follows_tables_changed_between_scans(no_registry, monkeypatch):
    # The walk keeps the answers of its name-only tests per call name; a table
    # replaced or changed in place between two scans must still be honoured.
    source = "w = ui.Widget(x)\nb = acme.Brain(y)\n"

    def types_of():
        return sorted(d["call_type"] for d in scanner_mod.ASTScanner("f.py", source).scan_source())

    assert types_of() == []
    table = ["Widget"]
    monkeypatch.setattr(scanner_mod, "TOOL_CONSTRUCTOR_PATTERNS", table)
    assert types_of() == ["tool.definition"]
    table[0] = "Gadget"
    assert types_of() == []
    llm = {name: list(patterns) for name, patterns in scanner_mod.LLM_PATTERNS.items()}
    monkeypatch.setattr(scanner_mod, "LLM_PATTERNS", llm)
    assert types_of() == []
    llm["openai"].append("Brain")
    assert types_of() == ["llm.call"]
    del llm["openai"]
    assert types_of() == []


def _rebind_llm(llm, monkeypatch):
    monkeypatch.setitem(vars(scanner_mod), "LLM_PATTERNS", {**llm, "acme": ["Brain"]})


@pytest.mark.parametrize("change, expected", [
    (lambda llm, tools, mp: llm.__setitem__("openai", llm["openai"] + ["Brain"]), "llm.call"),
    (lambda llm, tools, mp: llm.__setitem__("acme", ["Brain"]), "llm.call"),
    (lambda llm, tools, mp: llm["google"].insert(0, "Brain"), "llm.call"),
    (lambda llm, tools, mp: _rebind_llm(llm, mp), "llm.call"),
    (lambda llm, tools, mp: tools.__setitem__(0, "Brain"), "tool.definition"),
    (lambda llm, tools, mp: mp.setattr(scanner_mod, "TOOL_CONSTRUCTOR_PATTERNS", ["Brain"]), "tool.definition"),
], ids=["library list replaced", "library added", "library list changed in place", "table rebound",
        "list table item replaced", "list table rebound"])
def test_walk_follows_tables_changed_after_repeated_scans(no_registry, monkeypatch, change, expected):
    # Scans that found the tables unchanged let later ones skip looking the
    # tables up again; every kind of change after them must still be seen.
    source = "b = acme.Brain(y)\n"

    def types_of():
        return [d["call_type"] for d in scanner_mod.ASTScanner("f.py", source).scan_source()]

    llm = {name: list(patterns) for name, patterns in scanner_mod.LLM_PATTERNS.items()}
    tools = list(scanner_mod.TOOL_CONSTRUCTOR_PATTERNS)
    monkeypatch.setattr(scanner_mod, "LLM_PATTERNS", llm)
    monkeypatch.setattr(scanner_mod, "TOOL_CONSTRUCTOR_PATTERNS", tools)
    for _ in range(3):
        assert types_of() == []
    change(llm, tools, monkeypatch)
    assert types_of() == [expected]
