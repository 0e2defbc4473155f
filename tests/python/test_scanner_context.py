"""Context records (imports, module, decorators, class, comments, semantic role)
and the file and folder entry points of signatures and context."""

import ast
import logging
import os
import random
import re
import textwrap

import pytest

import kestrix.scanner.core.ast_scanner as sm


def contexts(src, path="pkg/mod.py"):
    src = textwrap.dedent(src)
    ext = sm.FeatureSignatureExtractor(path)
    return ext.extract_context(ext.extract_from_source(src), src)


def role_of(src, name):
    return {c["name"]: c["role"] for c in contexts(src)}[name]


def test_context_record_shape():
    src = '''\
        import langgraph
        class Outer:
            class Inner:
                @tool
                def run(self): pass
        '''
    ext = sm.FeatureSignatureExtractor("pkg/mod.py")
    signatures = ext.extract_from_source(textwrap.dedent(src))
    before = [dict(s) for s in signatures]
    outer, inner, run = ext.extract_context(signatures, textwrap.dedent(src))
    assert list(run) == ["file", "stage", "symbol_kind", "name", "qualified_name", "decorators", "args", "returns",
                         "is_async", "line", "doc", "feature_id", "imports_context", "module_context",
                         "decorators_context", "class_context", "comments_before", "role"]
    assert list(outer)[-6:] == ["imports_context", "module_context", "decorators_context", "class_context",
                                "comments_before", "role"]
    assert run["stage"] == "context" and run["qualified_name"] == "pkg.mod.Outer.Inner.run"
    assert (run["class_context"], inner["class_context"], outer["class_context"]) == ("Inner", None, None)
    assert run["decorators_context"] == ["tool"] and run["decorators_context"] is run["decorators"]
    assert outer["decorators_context"] == [] and "decorators" not in outer
    assert run["module_context"] == "pkg.mod" and run["imports_context"] is outer["imports_context"]
    assert signatures == before  # the signature records are left as they were


def test_imported_packages_in_breadth_first_order():
    src = '''\
        import os.path, typing as t
        from collections import deque
        def f():
            import requests
            import numpy
        import numpy.linalg as la
        from __future__ import annotations
        from . import views
        from .views import index
        from ..pkg.sub import y
        import hashlib, asyncio
        class A: pass
        '''
    [f, a] = contexts(src)
    assert f["imports_context"] == ["numpy", "__future__", "views", "pkg", "hashlib", "asyncio", "requests"]


GENERIC_IMPORTS = {"os", "sys", "typing", "re", "json", "collections", "itertools", "functools", "datetime", "time",
                   "math", "random", "pathlib", "logging", "warnings", "abc", "enum", "dataclasses", "copy"}


def walked_imports(tree):
    """The imported packages as a walk over every node of the tree finds them."""
    out = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [alias.name.split(".")[0] for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module:
            names = [node.module.split(".")[0]]
        else:
            continue
        out += [n for n in names if n not in GENERIC_IMPORTS and n not in out]
    return out


NESTED_IMPORTS = """\
x = 1
import alpha
if x:
    import beta
elif x > 1:
    import gamma
else:
    from delta.sub import d
for i in range(3):
    import epsilon
else:
    import zeta
while x:
    import eta
    break
else:
    import theta
try:
    import iota
except ImportError as e:
    import kappa
else:
    import lam
finally:
    import mu
with open("f") as fh:
    import nu
async def run():
    async with ctx() as c:
        import xi
    async for j in gen():
        import omicron
class K:
    import pi
    def m(self):
        import rho
        return [s for s in range(2)]
match x:
    case 1:
        import sigma
    case _:
        from tau import t
try:
    pass
except* ValueError:
    import upsilon
import alpha, phi.chi
"""


def test_imported_packages_where_any_statement_may_hold_them():
    tree = ast.parse(NESTED_IMPORTS)
    got = sm.FeatureSignatureExtractor("m.py")._extract_imports(tree)
    assert got == walked_imports(tree)
    assert got[:3] == ["alpha", "phi", "beta"] and len(got) == 21


def test_imported_packages_of_library_files_as_a_full_walk_finds_them():
    folder = os.path.dirname(os.__file__)
    names = sorted(n for n in os.listdir(folder) if n.endswith(".py"))
    ext = sm.FeatureSignatureExtractor("m.py")
    for name in names[::7]:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        assert ext._extract_imports(tree) == walked_imports(tree), name


def context_imports(src):
    ext = sm.FeatureSignatureExtractor("m.py")
    contexts = ext.extract_context(ext.extract_from_source(src), src)
    return contexts[0]["imports_context"]


# Sources whose imports stand where the lines that name "import" are easy to
# get wrong: continued lines, carriage returns, nested blocks, other text.
IMPORT_LINE_SOURCES = [
    NESTED_IMPORTS,
    "from alpha \\\n    import beta\ndef f():\n    from gamma import (\n        d,\n    )\n",
    "def f():\n    x = 1\n    if x:\n        import beta\n    return x\nclass K:\n    def m(self): pass\n",
    "x = 'import nothing'\ndef f():\n    import alpha; import beta\n",
    "def f():\r    import alpha\rimport beta\r\nimport gamma\n",
    "x = 1\rdef f():\r    pass\rdef g():\r    import alpha\n",
    "x = 1\r\ndef f():\r\n    pass\r\ndef g():\r\n    import alpha\r\n",
    "def f():\n    s = '''\nimport fake\n'''\n    import alpha\n",
    "import \u00e9t\u00e9\ndef f():\n    import \u03b1lpha\n    '\U0001f600'\n    import beta\n",
    "def f():\n    x = '\u00e9'\n    if x:\n        import beta\n",
    "def f():\n    import \\\n        alpha\n    return [lambda: 1 for _ in ()]\n",
    "@dec(1)\ndef f():\n    pass\nif True:\n    def g():\n        import alpha\n",
    "def f(): return 1\n",
]


@pytest.mark.parametrize("src", IMPORT_LINE_SOURCES)
def test_context_imports_as_a_full_walk_finds_them(src):
    assert context_imports(src) == walked_imports(ast.parse(src))


def test_context_imports_of_library_files_as_a_full_walk_finds_them():
    folder = os.path.dirname(os.__file__)
    names = sorted(n for n in os.listdir(folder) if n.endswith(".py"))
    checked = 0
    for name in names[::5]:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            src = f.read()
        tree = ast.parse(src)
        if not any(isinstance(n, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) for n in tree.body):
            continue
        assert context_imports(src) == walked_imports(tree), name
        checked += 1
    assert checked > 20


@pytest.mark.parametrize("src, expected", [
    ("# Search the index\n#\n@tool\ndef f(): pass\n", ["Search the index"]),
    ("def f(): pass\n", []),
    ("# one\ndef f(): pass\n", ["one"]),
    ("# far\n\n\n\n\ndef f(): pass\n", []),
    ("  ##  note ##  \nx = 1  # trailing\ndef f(): pass\n", ["note ##"]),
    ("# a\n@d1\n@d2\n@d3\ndef f(): pass\n", []),
    ("# a\r\n# b\r\ndef f(): pass\n", ["a", "b"]),
])
def test_comments_before_a_definition(src, expected):
    ext = sm.FeatureSignatureExtractor("m.py")
    [ctx] = ext.extract_context(ext.extract_from_source(src), src)
    assert ctx["comments_before"] == expected


class _Text(str):
    pass


@pytest.mark.parametrize("qualified", ["a.b", "abc", "a..b", ".b", "a.", "m.A.B.f", "", "\u00e9.\u4e2d.x",
                                       _Text("p.Q.f")])
def test_class_context_of_a_method_is_the_part_before_its_name(qualified):
    ext = sm.FeatureSignatureExtractor("t.py")
    sig = {"name": "f", "symbol_kind": "method", "qualified_name": qualified, "line": 1, "decorators": []}
    [ctx] = ext.extract_context([sig], "def f(): pass\n")
    parts = qualified.split(".")
    assert ctx["class_context"] == (parts[-2] if len(parts) >= 2 else None)


@pytest.mark.parametrize("src, name, role", [
    # 1-3: validators
    ("class Payload(pydantic.BaseModel): pass", "Payload", "validator"),
    ("@validator('x')\ndef check(v): pass", "check", "validator"),
    ("import pydantic\ndef validate_payload(p): pass", "validate_payload", "validator"),
    ("def validate_payload(p): return Jsonschema.Validate(p)", "validate_payload", "validator"),
    ("def validate_payload(p): pass", "validate_payload", "other"),
    # 4: state (before the name rules), only from the bases
    ("import langgraph\nclass ChatState(MessagesState): pass", "ChatState", "state"),
    ("import langgraph\nclass ChatState(TypedDict): pass", "ChatState", "agent"),
    ("class ChatState(MessagesState): pass", "ChatState", "agent"),
    # 5-6: workflows
    ("def run_tool_chain(): pass", "run_tool_chain", "workflow"),
    ("def retrieve_docs(): pass\ng.add_edge('a', 'b')", "retrieve_docs", "workflow"),
    ("class Retriever: pass\ng.add_edge('a', 'b')", "Retriever", "retriever"),
    # 7-9: tools
    ("@mcp\ndef fetch(): pass", "fetch", "tool"),
    ("def get_tools(): pass", "get_tools", "tool"),
    ("class SearchTool:\n    def describe(self): pass", "describe", "tool"),
    ("class SearchTool: pass", "SearchTool", "other"),
    # 10-12: agents
    ("class ChatBot: pass", "ChatBot", "agent"),
    ("class HelpAgent:\n    def step(self): pass", "step", "agent"),
    ("def build():\n    return UserAgent  (x)", "build", "agent"),
    ("def build():\n    return task (x)", "build", "agent"),
    ("def build(): pass\ndef other():\n    Crew(agents=[])", "build", "agent"),
    ("class Build:\n    x = Agent()", "Build", "other"),
    # 13-16: retrievers and the default
    ("def fetch_retrieval(): pass", "fetch_retrieval", "retriever"),
    ("class DocRetriever:\n    def fetch(self): pass", "fetch", "retriever"),
    ("def fetch(): pass\nr = db.as_retriever()", "fetch", "retriever"),
    ("def fetch(): pass", "fetch", "other"),
    # names and classes lowered in full: long, non-ASCII, with the rule words in capitals
    ("def " + "x" * 300 + "_TOOL(): pass", "x" * 300 + "_TOOL", "tool"),
    ("def " + "x" * 300 + "(): pass", "x" * 300, "other"),
    ("def AGENT_\u00e9(): pass", "AGENT_\u00e9", "agent"),
    ("def \u00e9_PIPELINE(): pass", "\u00e9_PIPELINE", "workflow"),
    ("class \u00c9Retriever:\n    def fetch(self): pass", "fetch", "retriever"),
    ("class " + "Y" * 300 + "Chat:\n    def fetch(self): pass", "fetch", "agent"),
])
def test_semantic_role_rules(src, name, role):
    assert role_of(src, name) == role


@pytest.mark.parametrize("gap, call, role", [
    (99, "Agent()", "agent"), (100, "Agent()", "other"),
    (98, "s = \'\'\'Agent\n(\'\'\'", "agent"), (99, "s = \'\'\'Agent\n(\'\'\'", "other"),
])
def test_agent_call_window_is_the_definition_line_and_the_hundred_after(gap, call, role):
    # A call spread over two lines counts only when both are inside the window.
    src = "def build():\n" + "    pass\n" * gap + call + "\n"
    assert role_of(src, "build") == role


@pytest.mark.parametrize("text, role", [
    ("y.\u212aICKOFF (", "agent"),    # KELVIN SIGN folds onto k
    ("y.k\u0131ckoff(", "agent"),     # dotless i folds onto i
    ("Ta\u017fk(", "agent"),          # long s folds onto s
    ("agent\u2003\x1c(", "agent"),   # any str.isspace() blank
    ("agent\u200b(", "other"),        # a zero-width space is no blank
    ("AutoGen.AGENT", "agent"),
    ("autogen_agent", "other"),
])
def test_agent_calls_are_matched_as_the_interpreter_matches_them(text, role):
    src = 'def build():\n    s = """' + text + '"""\n'
    patterns = [r"create_react_agent\s*\(", r"AgentExecutor\s*\(", r"Agent\s*\(", r"\.kickoff\s*\(", r"Crew\s*\(",
                r"Task\s*\(", r"@agent", r"autogen\.Agent", r"AssistantAgent\s*\(", r"UserProxyAgent\s*\("]
    assert any(re.search(p, src, re.IGNORECASE) for p in patterns) == (role == "agent")
    assert role_of(src, "build") == role


AGENT_PATTERNS = [r"create_react_agent\s*\(", r"AgentExecutor\s*\(", r"Agent\s*\(", r"\.kickoff\s*\(", r"Crew\s*\(",
                  r"Task\s*\(", r"@agent", r"autogen\.Agent", r"AssistantAgent\s*\(", r"UserProxyAgent\s*\("]


def searched_role(name, src):
    """The role of a plain function `name` (not a validator, tool, agent or
    retriever by its name) as the text searches of the rules decide it."""
    if "validate" in name and re.search(r"(guardrails|jsonschema|pydantic)\.validate", src, re.IGNORECASE):
        return "validator"
    if re.search("(StateGraph|add_node|add_edge|LLMChain|SequentialChain|_create_graph)", src):
        return "workflow"
    if any(re.search(p, src, re.IGNORECASE) for p in AGENT_PATTERNS):
        return "agent"
    if re.search(r"\.as_retriever\s*\(", src):
        return "retriever"
    return "other"


def test_text_searches_of_the_rules_match_the_re_module():
    # Pieces of every search (some in the other case, some with folded or
    # wide characters), strung together at random: the rules search each
    # text for all of them at once, each search with its own case rule.
    pieces = ["add_edge", "ADD_EDGE", "Add_Node", "StateGraph", "stategraph", "_create_graph", "LLMChain",
              "agent (", "Agent\t(", "AGENT", "(", " ", "\n", ".", "@", "@Agent", "autogen.", "AutoGen.AGENT",
              ".as_retriever (", ".AS_RETRIEVER(", ".as_retriever", "Jsonschema.Validate", "pydantic.valid",
              "guardrails.VALIDATE", ".kickoff(", ".\u212aICKOFF(", "Ta\u017fk(", "ta", "sk (", "crew", "Crew (",
              "assistantAgent(", "UserProxy", "create_react_agent", "AgentExecutor", "x", "\u00e9", "\u4e2d",
              "\U0001d518", "#"]
    rng = random.Random(24)
    for _ in range(400):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 8)))
        for name in ("build", "validate_it"):
            # In a string, and in a comment that ends the text.
            for src in (f"def {name}():\n    s = '''{text}'''\n",
                        f"def {name}():\n    pass\n# {text.replace(chr(10), ' ')}"):
                assert role_of(src, name) == searched_role(name, src), src


def test_text_searches_of_long_one_byte_texts_match_the_re_module():
    # Long texts of one-byte characters, with pieces that differ from a
    # searched text only in bit 0x20 of a character ("`" for "@", DEL for "_",
    # "\x0e" for ".") or in its case, at every offset of the text.
    pieces = ["add_edge", "ADD_EDGE", "Add_Node", "StateGraph", "sTATEgRAPH", "\x7fcreate_graph", "_create_graph",
              "LLMChain", "llmchain", "SequentialChain", "`agent", "@agent", "@AGENT", "\x0eas_retriever(",
              ".as_retriever(", ".kickoff(", "\x0ekickoff(", "Agent (", "agent", "task\t(", "TASK", "crew(",
              "create_react_agent (", "autogen.Agent", "autogen\x0eagent", "jsonschema.validate",
              "PYDANTIC.VALIDATE", "guardrails\x0evalidate", "Guardrails.validate", "userproxyagent(", "assistantagent", "x", " ", "\n",
              "(", "\u00e9", "\u00ff", "ag", "ta", "cr", "st"]
    graph = "(StateGraph|add_node|add_edge|LLMChain|SequentialChain|_create_graph)"
    no_graph = [p for p in pieces if not re.search(graph, p)]
    no_agent = [p for p in no_graph if not any(re.search(a, p, re.IGNORECASE) for a in AGENT_PATTERNS)]
    rng = random.Random(2024)
    roles = set()
    for pool in (pieces, no_graph, no_agent):
        for _ in range(100):
            text = "".join(rng.choice(pool) for _ in range(rng.randint(1, 40)))
            for name in ("build", "validate_it"):
                for pad in range(3):
                    src = f"def {name}():\n{' ' * pad}    s = '''{text}'''\n"
                    roles.add(role_of(src, name))
                    assert role_of(src, name) == searched_role(name, src), src
    assert roles == {"validator", "workflow", "agent", "retriever", "other"}


def test_failures_give_back_the_signatures(scanner_log):
    ext = sm.FeatureSignatureExtractor("bad.py")
    empty = []
    assert ext.extract_context(empty, "def f(:\n") is empty
    sigs = ext.extract_from_source("def f(): pass\n")
    del sigs[0]["line"]
    assert ext.extract_context(sigs, "def f(): pass\n") is sigs and sigs[0]["stage"] == "signature"
    assert scanner_log.lines(logging.ERROR) == [
        ("ERROR", "Error extracting context: invalid syntax (bad.py, line 1)"),
        ("ERROR", "Error extracting context: 'line'"),
    ]
    assert ext.extract_context([], "x = 1\n") == []


def test_overridden_role_and_comment_rules_are_used():
    class Custom(sm.FeatureSignatureExtractor):
        def _infer_role(self, sig, source):
            return "custom:" + super()._infer_role(sig, source)

        def _extract_comments_before(self, source_lines, lineno):
            return [len(source_lines), lineno]

    src = "# c\ndef get_tool(): pass\n"
    ext = Custom("m.py")
    [ctx] = ext.extract_context(ext.extract_from_source(src), src)
    assert (ctx["role"], ctx["comments_before"]) == ("custom:tool", [3, 2])


# ---- file and folder entry points


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "a.py").write_text("class A:\n    def run(self): pass\n")
    (tmp_path / "b.py").write_text("\ufeff# with a byte-order mark\ndef b(): pass\n", encoding="utf-8")
    (tmp_path / "empty.py").write_text("")
    return tmp_path


def test_file_and_folder_functions(tree, scanner_log):
    a = str(tree / "pkg" / "a.py")
    module = a[:-3].replace("/", ".").replace(".", "/.", 1)  # /tmp/x/pkg/a.py gives /.tmp.x.pkg.a
    assert [r["qualified_name"] for r in sm.extract_context_from_file(a)] == [module + ".A", module + ".A.run"]
    [b] = sm.extract_context_from_file(str(tree / "b.py"))
    assert b["comments_before"] == ["with a byte-order mark"]
    assert sm.extract_signatures_from_file(str(tree / "empty.py")) == []
    assert scanner_log() == []

    walked = sm.FileWalker.walk_python_files(str(tree))
    folder = sm.extract_context_from_directory(str(tree))
    assert [r["file"] for r in folder] == [p for p in walked for _ in range({"a.py": 2, "b.py": 1}.get(
        os.path.basename(p), 0))]
    assert scanner_log(logging.DEBUG)[-len(walked):] == [f"Extracting context from: {p}" for p in walked]
    [single] = sm.extract_signatures_from_directory(str(tree / "b.py"))
    assert single["file"] == str(tree / "b.py") and single["stage"] == "signature"


def test_folder_functions_call_the_file_functions_by_name(tree, monkeypatch):
    monkeypatch.setattr(sm, "extract_context_from_file", lambda path: [os.path.basename(path)])
    monkeypatch.setattr(sm, "extract_signatures_from_file", lambda path: [])
    assert sorted(sm.extract_context_from_directory(str(tree))) == ["a.py", "b.py", "empty.py"]
    assert sm.extract_signatures_from_directory(str(tree)) == []


def test_failing_files_give_one_line_and_no_records(tmp_path, scanner_log):
    missing = str(tmp_path / "missing.py")
    latin = tmp_path / "latin.py"
    latin.write_bytes(b"x = '\xe9'\n")
    broken = tmp_path / "broken.py"
    broken.write_text("def f(:\n")
    for path in (missing, str(tmp_path), str(latin), str(broken)):
        assert sm.extract_signatures_from_file(path) == [] and sm.extract_context_from_file(path) == []
    lines = scanner_log.lines()
    assert lines[0] == ("ERROR", f"Unexpected error extracting signatures from {missing}: "
                                 f"[Errno 2] No such file or directory: '{missing}'")
    assert lines[1] == ("ERROR", f"File not found: {missing}")
    assert lines[2][1].startswith(f"Unexpected error extracting signatures from {tmp_path}: [Errno 21]")
    assert lines[3][1].startswith(f"Unexpected error extracting context from {tmp_path}: [Errno 21]")
    assert lines[4][0] == "WARNING" and lines[4][1].startswith(f"Encoding error in {latin}: 'utf-8' codec")
    assert lines[5][0] == "ERROR" and lines[5][1].startswith(f"Unexpected error extracting context from {latin}: ")
    assert [lvl for lvl, _ in lines[6:]] == ["WARNING", "WARNING", "ERROR"]
    assert lines[8][1] == "Error extracting context: invalid syntax (broken.py, line 1)"
    assert sm.extract_context_from_directory(missing) == []
    assert scanner_log()[-1] == f"Path does not exist: {missing}"


def test_what_is_not_a_regular_file_is_never_read(tmp_path, scanner_log):
    fifo = tmp_path / "pipe.py"
    os.mkfifo(fifo)
    assert sm.extract_signatures_from_file(str(fifo)) == []
    assert sm.extract_context_from_file(str(fifo)) == []
    assert sm.extract_context_from_directory(str(tmp_path)) == []
    assert [m for m in scanner_log(logging.ERROR)] == [
        f"Unexpected error extracting signatures from {fifo}: [Errno 22] Not a regular file: '{fifo}'",
        f"Unexpected error extracting context from {fifo}: [Errno 22] Not a regular file: '{fifo}'",
        f"Unexpected error extracting context from {fifo}: [Errno 22] Not a regular file: '{fifo}'",
    ]


def test_hand_made_trees_are_walked_through_every_field():
    # A tree not made by the parser may hold statements anywhere; the visit
    # hooks and the import rule then look through every field, as ast.walk.
    fn = ast.parse("def f(x): pass").body[0]
    imp = ast.parse("import alpha").body[0]
    tree = ast.Module(body=[ast.If(test=fn, body=[], orelse=[]),
                            ast.With(items=[], body=[], type_comment=imp)], type_ignores=[])
    ext = sm.FeatureSignatureExtractor("m.py")
    ext.visit(tree)
    assert [s["name"] for s in ext.signatures] == ["f"]
    assert ext._extract_imports(tree) == walked_imports(tree) == ["alpha"]
