"""The metadata extraction frame: copies, routing, argument index, line map and entry points."""
import ast
import logging
import sys

import pytest

from kestrix.scanner.core import ast_scanner as m

SRC = 'client.chat.completions.create(model="gpt-4", prompt="Hi")\n'
LOGGER = "kestrix.scanner.core.ast_scanner"


def det(call_type="llm.call", callee="create", line=1, fid="f1", **extra):
    d = {"file": "t.py", "stage": "detection", "call_type": call_type, "callee": callee, "line": line,
         "feature_id": fid}
    d.update(extra)
    return d


def test_syntax_error_returns_input_list(caplog):
    dets = [det()]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        out = m.ASTScanner("bad/path.py", "def (:\n").extract_metadata(dets, [{"bogus": 1}], "def (:\n")
    assert out is dets and "metadata" not in dets[0]
    assert [r.getMessage() for r in caplog.records] == ["Cannot extract metadata due to syntax error in bad/path.py"]


def test_empty_detections_give_new_list():
    dets = []
    out = m.ASTScanner("t.py", SRC).extract_metadata(dets, [], SRC)
    assert out == [] and out is not dets


def test_copies_and_metadata_placement():
    args = {"keyword_args": {"model": "gpt-4"}}
    plain = det(arguments=args)
    with_meta = det(metadata={"old": 1}, arguments=args)
    kept = det(call_type="agent.definition", callee="Agent", metadata={"old": 2})
    before = [dict(plain), dict(with_meta), dict(kept)]
    out = m.ASTScanner("t.py", SRC).extract_metadata([plain, with_meta, kept], [], SRC)
    assert [plain, with_meta, kept] == before  # inputs untouched
    assert all(a is not b for a, b in zip(out, [plain, with_meta, kept]))
    expected = {"model": "gpt-4", "prompt_hash": out[0]["metadata"]["prompt_hash"], "prompt_pattern": "Hi"}
    assert out[0]["metadata"] == expected and list(out[0])[-1] == "metadata"
    assert list(out[1]) == list(with_meta) and out[1]["metadata"] == expected
    assert out[2] == kept and out[2]["metadata"] is kept["metadata"]
    assert out[0]["arguments"] is args  # shallow copies share values


def test_argument_index_later_entry_wins_and_fallbacks():
    sc = m.ASTScanner("t.py", "x = 1\n")
    dets = [det("tool.call", "t.run", fid="a", arguments={"keyword_args": {"url": "own"}}),
            det("tool.call", "t.run", fid="a"),
            det("tool.call", "t.run", fid="b", arguments={"keyword_args": {"url": "own-b"}}),
            det("tool.call", "t.run", fid="c")]
    args = [{"feature_id": "a", "arguments": {"keyword_args": {"url": "first"}}},
            {"arguments": {"keyword_args": {"url": "no-id"}}},
            {"feature_id": "a", "arguments": {"keyword_args": {"url": "last"}}}]
    out = sc.extract_metadata(dets, args, "x = 1\n")
    assert [d.get("metadata") for d in out] == [{"endpoint": "last"}, {"endpoint": "last"},
                                                {"endpoint": "own-b"}, None]


ROUTES = [
    ("llm.call", "x", "llm"),
    ("llm.config", "check", "llm"),
    ("llm.invocation", "x", "llm"),
    ("tool.llm", "x", "llm"),
    ("retriever.invocation", "judge", "retriever"),
    ("validator.invocation", "x", "validator"),
    ("validation", "guardrails.validate", "validator"),
    ("tool.call", "check_tool.run", "validator"),
    ("tool.call", "QualityCheckTool.invoke", "validator"),
    ("tool.call", "search.run", "tool"),
    ("tool.definition", "@tool", "tool"),
    ("prompt.definition", "=JUDGE_PROMPT", "validator"),
    ("prompt.definition", "=SYSTEM_PROMPT", None),
    ("agent.invocation", "agent.run", None),
    ("ui.event.invocation", "button", None),
    ("", "", None),
]


@pytest.mark.parametrize("call_type, callee, kind", ROUTES)
def test_routing_by_call_type_and_callee(monkeypatch, call_type, callee, kind):
    seen = []
    for name in ("llm", "retriever", "validator", "tool"):
        def extractor(self, line, line_to_nodes, arg_data, source_code, _name=name):
            seen.append((_name, line, arg_data))
            assert isinstance(line_to_nodes, dict)
            return {"kind": _name}
        monkeypatch.setattr(m.ASTScanner, f"_extract_{name}_metadata", extractor)
    d = det(call_type, callee, line=1)
    out = m.ASTScanner("t.py", SRC).extract_metadata([d], [], SRC)
    assert [s[0] for s in seen] == ([kind] if kind else [])
    assert out[0].get("metadata") == ({"kind": kind} if kind else None)
    if seen:
        assert seen[0][1] == 1 and seen[0][2] == {}


def test_missing_keys_use_defaults(monkeypatch):
    calls = []
    monkeypatch.setattr(m.ASTScanner, "_is_validator_function", lambda self, name: calls.append(name) or False)
    out = m.ASTScanner("t.py", SRC).extract_metadata([{"stage": "detection"}], [], SRC)
    assert out == [{"stage": "detection"}] and calls == [""]


def test_overridden_helpers_are_used_through_the_instance():
    class Custom(m.ASTScanner):
        def _infer_prompt_role_from_text(self, text):
            return "custom"

        def _build_line_to_node_map(self, tree):
            return {1: [n for n in ast.walk(tree) if isinstance(n, ast.Call)][:1]}

    out = Custom("t.py", SRC).extract_metadata([det()], [], SRC)
    assert out[0]["metadata"]["prompt_role"] == "custom"


LINE_MAP_SOURCES = [
    "import os as o\n"
    "x = f(a)\n"
    "@dec\n"
    "def g(p: int = 1, *a, k=2, **kw) -> None:\n"
    "    try:\n"
    "        return [i for i in p if i]\n"
    "    except (KeyError, ValueError) as e:\n"
    "        raise\n"
    "match x:\n"
    "    case {'a': 1, **r} | [1, *_]:\n"
    "        pass\n"
    "call(1,\n"
    "     2)\n"
    "lambda q: q\n",
]
if sys.version_info >= (3, 12):
    LINE_MAP_SOURCES.append("def f[T, *Ts](x: T) -> T:\n    return x\ntype A[K] = list[K]\n")


@pytest.mark.parametrize("src", LINE_MAP_SOURCES)
def test_line_map_matches_ast_walk(src):
    tree = ast.parse(src)
    lm = m.ASTScanner("t.py", src)._build_line_to_node_map(tree)
    ref = {}
    for node in ast.walk(tree):
        if hasattr(node, "lineno"):
            ref.setdefault(node.lineno, []).append(node)
    assert list(lm) == list(ref)
    for line in ref:
        assert [id(n) for n in lm[line]] == [id(n) for n in ref[line]]


def test_line_map_of_one_line_and_multi_line_call():
    src = "x = f(a)\ncall(1,\n     2)\n"
    lm = m.ASTScanner("t.py", src)._build_line_to_node_map(ast.parse(src))
    assert [type(n).__name__ for n in lm[1]] == ["Assign", "Name", "Call", "Name", "Name"]
    assert [type(n).__name__ for n in lm[2]] == ["Expr", "Call", "Name", "Constant"]
    assert [type(n).__name__ for n in lm[3]] == ["Constant"]


def test_file_entry_point_errors(tmp_path, caplog):
    missing = str(tmp_path / "missing.py")
    bad = tmp_path / "bad.py"
    bad.write_text("def (:\n")
    empty = tmp_path / "empty.py"
    empty.write_text("x = 1\n")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert m.extract_metadata_from_file(missing) == []
        assert m.extract_metadata_from_file(str(bad)) == []
        assert m.extract_metadata_from_file(str(empty)) == []
    msgs = [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING]
    assert msgs[0][0] == "ERROR" and msgs[0][1].startswith(f"Error extracting metadata from {missing}: ")
    assert "No such file" in msgs[0][1]
    assert msgs[1][0] == "WARNING" and msgs[1][1].startswith(f"Syntax error in {bad}")
    assert msgs[2][0] == "ERROR" and msgs[2][1].startswith(f"Error extracting metadata from {bad}: ")
    assert len(msgs) == 3


def test_file_entry_point_enriches_detections(tmp_path):
    path = tmp_path / "app.py"
    path.write_text(
        "import openai\n"
        "r = openai.ChatCompletion.create(model='gpt-4', temperature=0.2,\n"
        "    messages=[{'role': 'user', 'content': 'Question: hi'}])\n"
    )
    out = m.extract_metadata_from_file(str(path))
    plain = m.scan_file(str(path))
    llm = [d for d in out if "llm" in d["call_type"]]
    assert llm, out
    meta = llm[0]["metadata"]
    assert meta["model"] == "gpt-4" and meta["temperature"] == 0.2
    assert meta["prompt_roles"] == ["user"] and meta["user_prompt_pattern"] == "Question: hi"
    assert [{k: v for k, v in d.items() if k != "metadata"} for d in out] == plain


def test_directory_entry_point(tmp_path, monkeypatch):
    assert m.extract_metadata_from_directory(str(tmp_path)) == []
    assert m.extract_metadata_from_directory(str(tmp_path / "nope")) == []
    (tmp_path / "a.py").write_text("x = 1\n")
    (tmp_path / "b.py").write_text("y = 2\n")
    seen = []
    monkeypatch.setattr(m, "extract_metadata_from_file", lambda p: seen.append(p) or [{"from": p}])
    out = m.extract_metadata_from_directory(str(tmp_path))
    assert sorted(seen) == sorted(str(p) for p in tmp_path.glob("*.py"))
    assert out == [{"from": p} for p in seen]


FSTRING_SRC = '''\
import judge
@decorator(
    judge(prompt="in decorator"))
def f(x, loc=1):
    print(
        (
            f"{x}Match {loc} at loc {loc}({len(x)},{min(loc, 2)})\\n"
            f"  {x!r:>{loc}}"
            f"  {'^':>{max(loc, 3)}}"
        ), judge(rubric="accuracy", scale=[1, 2])
    )
    r = index.retrieve(q, schema={"vector": 1}, embedding_model="e")
    return llm(messages=[{"role": "user", "content": f"{x}"}], prompt="You are")
'''


class _Dispatch(m.ASTScanner):
    def _build_line_to_node_map(self, tree):
        return super()._build_line_to_node_map(tree)


def _both_paths(src, lines):
    # The native path cuts the line map to the wanted lines; the dispatch path (an overridden
    # method) gets the whole map. Records of every kind that reads the map.
    kinds = ["llm.call", "retriever.invocation", "validator.invocation"]
    dets = [det(kinds[i % 3], "c", line=ln, fid=f"f{i}") for i, ln in enumerate(lines)]
    native = m.ASTScanner("t.py", src).extract_metadata(dets, [], src)
    slow = _Dispatch("t.py", src).extract_metadata(dets, [], src)
    assert native == slow
    return native


def test_native_path_matches_dispatch_path_line_by_line():
    n = FSTRING_SRC.count("\n") + 1
    found = 0
    for line in range(0, n + 1):
        for shift in range(3):  # each kind on each line, alone
            found += sum("metadata" in d for d in _both_paths(FSTRING_SRC, [line] * (shift + 1)))
    assert found > 10


@pytest.mark.parametrize("name", ["_pydecimal", "statistics", "argparse"])
def test_native_path_matches_dispatch_path_on_modules(name):
    import importlib
    with open(importlib.import_module(name).__file__, encoding="utf-8") as fh:
        src = fh.read()
    n = src.count("\n") + 1
    out = _both_paths(src, range(0, n + 2))
    assert sum("metadata" in d for d in out) > 3
    _both_paths(src, range(5, n, 37))


# Calls, dicts and lists below attributes, subscripts, operators and
# comparisons, next to names, constants and their shared context nodes.
NESTED_SOURCES = [
    'r = client(prompt="p").chat(messages=[{"role": "system", "content": "sys"}]).result\n',
    'judge(rubric="accuracy").check(scale=["a", "b"])[0]\n',
    'x = not judge(prompt=-1 + (2 * 3)) in [judge(rubric="q")] and {"k": [1]}\n',
    'retr = store.as_retriever(k=1).invoke(schema={"f": 1}, index_name="i") or ["x", "y"]\n',
    'a[b(rubric="s")] = [[judge(criteria="c")], {"role": "user"}][-1]\n',
    'v = (lambda q: judge(instruction="i"))(1) if ok else {**d, "x": [2]}\n',
]


@pytest.mark.parametrize("src", NESTED_SOURCES)
def test_native_path_matches_dispatch_path_in_nested_expressions(src):
    for shift in range(3):
        out = _both_paths(src, [1] * (shift + 1))
    assert any("metadata" in d for d in out)


VALIDATOR_SOURCES = [
    'RUBRIC = "Judge accuracy and clarity"\njudge(rubric="coherence", scale=[1, 2])\ncheck(x)  # recall\n',
    'GRADING = """Score fluency"""\nj = judge(prompt="p")\n# QUALITY\nverify(criteria="relevance")\n',
    'x = 1\n' * 30 + 'EVALUATOR = "grounding"\nassess(y)\n' + 'y = 2\n' * 30 + 'judge(z)\n',
]


@pytest.mark.parametrize("which", range(len(VALIDATOR_SOURCES)))
def test_validator_records_sharing_lines_match_the_dispatch_path(which):
    # Several validator records on each line, each with its own arguments, and
    # one text after another: every record gets what its own line gives.
    for src in (VALIDATOR_SOURCES[which], VALIDATOR_SOURCES[which - 1]):
        n = src.count("\n") + 1
        dets = [det("validator.invocation", "judge", line=ln, fid=f"f{ln}.{k}",
                    arguments={"keyword_args": {"threshold": str(k / 4)}})
                for ln in list(range(0, n + 1)) + [2, 1, 2] for k in range(3)]
        args = [{"feature_id": d["feature_id"], "arguments": d["arguments"]} for d in dets[::2]]
        native = m.ASTScanner("t.py", src).extract_metadata(dets, args, src)
        slow = _Dispatch("t.py", src).extract_metadata(dets, args, src)
        assert native == slow
        assert any("rubric_prompt_variable" in d.get("metadata", {}) for d in native)
