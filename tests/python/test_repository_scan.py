"""GlobalAnalyzer.scan_all on small repositories: per-file analysis, failures,
cross-file edges, the merged graph and the emitted records."""

import logging
import sys

import pytest

import kestrix.scanner.core.ast_scanner as sm
from repo_helpers import install_stand_ins, write_tree

APP = {
    "pkg/__init__.py": """
        from .agents import Agent
        from .tools import search as find
    """,
    "pkg/agents.py": """
        from openai import OpenAI
        from . import tools

        class Agent:
            def answer(self, q):
                client = OpenAI()
                hits = tools.search(q)
                return client.chat.completions.create(model="gpt-4", messages=[])
    """,
    "pkg/tools.py": """
        from pkg.agents import Agent   # a cycle: agents imports tools

        def search(q):
            return []
    """,
    "app.py": """
        from pkg import Agent, find
        import pkg.tools as t
        from pkg.tools import search

        class Box:
            def search(self, q):
                return q

        def main(box):
            Agent()
            find("a")
            search("b")
            t.search("c")
            box.search("d")
    """,
}


@pytest.fixture
def repo(tmp_path, monkeypatch, builtin_tables_only):
    install_stand_ins(monkeypatch)
    return write_tree(tmp_path / "repo", APP)


def cross_edges(graph):
    return sorted((e["from"], e["to"], e["from_file"], e["to_file"]) for e in graph["edges"] if e["cross_file"])


def test_cross_file_edges_follow_the_imports(tmp_path, builtin_tables_only):
    # The real signature, workflow and call-graph stages.
    repo = write_tree(tmp_path / "repo", APP)
    a = sm.GlobalAnalyzer(str(repo))
    graph = a.scan_all("legacy")
    assert {f["path"]: f["module"] for f in graph["files"]} == {
        "pkg/__init__.py": "pkg", "pkg/agents.py": "pkg.agents", "pkg/tools.py": "pkg.tools", "app.py": "app"}
    # Symbols are keyed by module and name once.
    assert {"pkg.agents.Agent", "pkg.agents.Agent.answer", "pkg.tools.search", "app.Box.search"} <= set(a.symbol_table)
    assert a.import_map[("pkg/__init__.py", "find")] == ("pkg.tools", "search")
    # Re-exports through the package, aliases and plain module imports resolve;
    # box.search() is no call of the imported search.
    assert cross_edges(graph) == [
        ("app.main", "pkg.agents.Agent", "app.py", "pkg/agents.py"),
        ("app.main", "pkg.tools.search", "app.py", "pkg/tools.py"),
        ("pkg.agents.Agent.answer", "pkg.tools.search", "pkg/agents.py", "pkg/tools.py")]
    summary = graph["summary"]
    assert list(summary) == ["file_count", "node_count", "edge_count", "cross_file_edges", "symbol_count",
                             "import_count", "constant_count", "prompt_definitions", "prompt_links"]
    assert summary["file_count"] == 4 and summary["cross_file_edges"] == 3
    modules = {f["path"]: f["module"] for f in graph["files"]}
    assert graph["nodes"] and all(n["module"] == modules[n["file"]] for n in graph["nodes"])
    per_file = [r for r in a._build_global_stages(graph, "file-only") if r["stage"] == "call_graph"]
    assert all(n["module"] for r in per_file for n in r["nodes"] if n in graph["nodes"])


def test_call_resolution_uses_the_written_name(tmp_path, monkeypatch):
    install_stand_ins(monkeypatch)
    root = write_tree(tmp_path, {
        "tools.py": "def search(q):\n    return q\n",
        "app.py": """
            from tools import search
            import tools as tl
            def run(obj):
                search("a")
                obj.search("b")
                tl.search("c")
        """,
    })
    # Every call is a detection here, so that each line's callee is known.
    real_scan_source = sm.ASTScanner.scan_source

    def scan_source(self):
        import ast
        out = real_scan_source(self)
        for node in ast.walk(ast.parse(self.source)):
            if isinstance(node, ast.Call):
                func = node.func
                callee = self.imports.get(func.id, func.id) if isinstance(func, ast.Name) else func.attr
                out.append({"file": self.file_path, "stage": "detection", "function": "run", "call_type": "tool.call",
                            "callee": callee, "line": node.lineno, "feature_id": f"{self.file_path}:{node.lineno}"})
        return out

    monkeypatch.setattr(sm.ASTScanner, "scan_source", scan_source)
    a = sm.GlobalAnalyzer(root)
    graph = a.scan_all("legacy")
    edges = [e for e in graph["edges"] if e["cross_file"]]
    # search("a") and tl.search("c") reach tools.search; obj.search("b") does not.
    assert [(e["from"], e["to"], e["label"], e["to_file"]) for e in edges] == [("app.run", "tools.search", "calls", "tools.py")]
    app = next(r for r in a.file_results if r["file"] == "app.py")
    callees = {d["line"]: d["callee"] for d in app["detections"]}
    assert callees == {5: "tools.search", 6: "search", 7: "search"}


def test_hand_built_records_resolve_by_callee(tmp_path):
    a = sm.GlobalAnalyzer(tmp_path)
    a.file_results.append({"file": "app.py", "absolute_path": str(tmp_path / "app.py"), "detections": [
        {"callee": "search", "function": "<module>", "call_type": "llm.call",
         "metadata": {"prompt_template_var": "SYSTEM_PROMPT", "prompt_hash": "old"}},
        {"callee": "search", "function": "<module>", "call_type": "llm.call"},
        {"callee": "other", "function": "f", "call_type": "tool.call"},
    ], "call_graph": {"nodes": [{"id": "n1", "file": "x", "role": "llm"}, {"id": ""}, {"name": "no id"}],
                      "edges": [{"from": "n1", "to": "n2", "label": "calls"}, {"from": "n1", "to": "n2", "label": "calls"}]}})
    a.import_map.update({("app.py", "search"): ("tools", "search"), ("app.py", "SYSTEM_PROMPT"): ("prompts", "SYSTEM_PROMPT")})
    a.symbol_table["tools.search"] = {"file": "tools.py", "role": "agent"}
    a.constant_table["prompts.SYSTEM_PROMPT"] = {"value_hash": "h1", "file": "prompts.py"}
    graph = a._merge_graphs()
    assert graph["edges"] == [
        {"from": "n1", "to": "n2", "label": "calls", "cross_file": False},
        {"from": "app.<module>", "to": "tools.search", "label": "instantiates", "confidence": 1.0,
         "cross_file": True, "from_file": "app.py", "to_file": "tools.py"}]
    assert [n["id"] for n in graph["nodes"]] == ["n1"] and graph["nodes"][0]["file"] == "app.py"
    assert a.file_results[0]["detections"][0]["metadata"] == {
        "prompt_template_var": "SYSTEM_PROMPT", "prompt_hash": "h1", "prompt_reference": "prompts.SYSTEM_PROMPT",
        "prompt_file": "prompts.py"}
    assert graph["summary"]["edge_count"] == 2 and graph["summary"]["cross_file_edges"] == 1


@pytest.mark.parametrize("call_type, role, label", [
    ("tool.call", "agent", "instantiates"), ("x", "MyClass", "instantiates"), ("x", "Agent", "calls"),
    ("retriever.query", "llm.call", "feeds"), ("tool.call", "function", "invokes"),
    ("llm.call", "retriever", "calls_llm"), ("tool.call", "tool", "calls"),
])
def test_edge_labels(call_type, role, label):
    assert sm.GlobalAnalyzer(".")._infer_edge_label(call_type, role) == label


def test_failing_files_are_logged_and_skipped(tmp_path, monkeypatch, scanner_log):
    install_stand_ins(monkeypatch)
    root = write_tree(tmp_path, {"ok.py": "x = 1\n", "bad.py": "def (:\n", "latin.py": b"X = '\xe9'\n",
                                 "coded.py": b"# -*- coding: latin-1 -*-\nX = '\xe9'\n",
                                 "bom.py": b"\xef\xbb\xbfY = 1\n"})
    a = sm.GlobalAnalyzer(root)
    a.scan_all()
    assert sorted(r["file"] for r in a.file_results) == ["bom.py", "coded.py", "ok.py"]
    errors = scanner_log(logging.ERROR)
    assert len(errors) == 2 and all(e.startswith("Error analyzing " + str(root)) for e in errors)
    assert any("Syntax error in bad.py" in w for w in scanner_log(logging.WARNING))
    assert a.constant_table["coded.X"]["content"] == "é"


def test_emit_modes_and_empty_roots(repo, tmp_path, scanner_log):
    empty = {"stage": "global_graph", "nodes": [], "edges": [],
             "summary": {"file_count": 0, "node_count": 0, "edge_count": 0, "cross_file_edges": 0}}
    assert sm.GlobalAnalyzer(tmp_path / "nothing").scan_all("legacy") == empty
    assert sm.GlobalAnalyzer(tmp_path / "nothing").scan_all("file-only") == [empty]
    assert scanner_log(logging.WARNING)[-1] == f"No Python files found in {tmp_path / 'nothing'}"

    stages = lambda mode: [r["stage"] for r in sm.GlobalAnalyzer(repo).scan_all(mode)]
    glob = ["global_index", "global_context", "global_detection", "global_workflows", "global_call_graph",
            "global_metadata"]
    assert stages("global-only") == glob
    file_only = stages("file-only")
    assert file_only and not set(file_only) & set(glob) and "signature" not in file_only
    assert stages("ALL") == file_only + glob == stages("all")


def test_recursion_limit_is_restored(repo, monkeypatch):
    seen = []
    real = sm.ASTScanner.scan_source

    def spy(self):
        seen.append(sys.getrecursionlimit())
        return real(self)

    monkeypatch.setattr(sm.ASTScanner, "scan_source", spy)
    before = sys.getrecursionlimit()
    sys.setrecursionlimit(1500)
    try:
        sm.GlobalAnalyzer(repo).scan_all()
        assert set(seen) == {1500} and sys.getrecursionlimit() == 1500
        sys.setrecursionlimit(10000)
        sm.GlobalAnalyzer(repo).scan_all()
        assert seen[-1] == 2000 and sys.getrecursionlimit() == 10000

        def interrupt(self):
            raise KeyboardInterrupt

        monkeypatch.setattr(sm.ASTScanner, "scan_source", interrupt)
        with pytest.raises(KeyboardInterrupt):
            sm.GlobalAnalyzer(repo).scan_all()
        assert sys.getrecursionlimit() == 10000
    finally:
        sys.setrecursionlimit(before)


def test_second_scan_repeats_and_recursion_errors_skip_the_file(repo, monkeypatch, scanner_log):
    a = sm.GlobalAnalyzer(repo)
    first = a.scan_all("file-only")
    second = a.scan_all("file-only")
    assert [(r["stage"], r["file"]) for r in second] == [(r["stage"], r["file"]) for r in first] * 2
    assert len(a.file_results) == 8

    def deep(detections, contexts):
        raise RecursionError("maximum recursion depth exceeded")

    monkeypatch.setattr(sm, "detect_workflow_patterns", deep)
    b = sm.GlobalAnalyzer(repo)
    b.scan_all()
    assert b.file_results == []
    assert sorted(scanner_log(logging.WARNING))[0].startswith("Recursion limit reached while analyzing " + str(repo))


def test_global_records(repo):
    a = sm.GlobalAnalyzer(repo, emit_signatures=True)
    records = a.scan_all("global-only")
    index, context, detection, workflows, call_graph, metadata = records
    provenance = index["provenance"]
    assert all(r["provenance"] is provenance for r in records)
    assert provenance["source_files"] == [r["file"] for r in a.file_results]
    assert index["symbols"] == list(a.symbol_table)[:100] and index["symbol_count"] == len(a.symbol_table)
    assert context["imports"] == sorted(f"{f}:{n}" for f, n in a.import_map)
    assert context["roles"] == sorted(context["role_counts"])
    assert detection["count"] == sum(len(r["detections"]) for r in a.file_results)
    assert call_graph["nodes"] is not None and call_graph["graph_id"] == "repo_graph"
    assert workflows["cross_file_edges"] == [e for e in call_graph["edges"] if e.get("cross_file")]
    assert metadata["models"] == ["gpt-4"] or metadata["models"] == []


def test_global_metadata_usages_and_definitions(tmp_path):
    a = sm.GlobalAnalyzer(tmp_path)
    long_prompt = "p" * 150
    a.file_results.append({"file": "a.py", "detections": [
        {"function": "f", "metadata": {"prompt_hash": "h1", "prompt_pattern": long_prompt, "model": "m2"}},
        {"function": "g", "metadata": {"prompt_template_var": "SYSTEM_PROMPT", "prompt_reference": "p.SYSTEM_PROMPT",
                                       "prompt_hash": "h2", "index_name": "idx"}},
        {"function": "h", "metadata": {"system_prompt_hash": "h3", "system_prompt_pattern": "Be brief."}},
        {"function": "i", "metadata": {"model": "m1", "temperature": 0.1}},
        {"file": "a.py", "line": 3, "call_type": "prompt.definition", "variable_name": "SYSTEM_PROMPT",
         "function": "<module>", "raw_hash": "dup", "raw_text": "x"},
        {"file": "a.py", "line": 9, "call_type": "prompt.definition", "variable_name": "kw", "function": "Agent",
         "raw_hash": "h4", "normalized_hash": "", "is_fstring": True},
    ], "contexts": [], "workflows": [], "call_graph": {}})
    a.constant_table["a.SYSTEM_PROMPT"] = {"file": "a.py", "line": 3, "value_hash": "h2", "content": "Hi",
                                           "value_hash_normalized": "", "value_hash_template_normalized": "t"}
    a.constant_table["a.RETRIES"] = {"file": "a.py", "line": 4, "value_hash": "r"}
    meta = a._build_global_stages({"edges": []}, "global-only")[-1]
    assert meta["prompts"] == [
        {"file": "a.py", "function": "f", "prompt_preview": "p" * 100, "prompt_hash": "h1"},
        {"file": "a.py", "function": "g", "prompt_preview": "SYSTEM_PROMPT", "prompt_hash": "h2"},
        {"file": "a.py", "function": "h", "prompt_preview": "Be brief.", "prompt_hash": "h3"}]
    assert meta["prompt_definitions"] == [
        {"name": "SYSTEM_PROMPT", "qualified_name": "a.SYSTEM_PROMPT", "file": "a.py", "line": 3, "hash": "h2",
         "raw_text": "Hi", "template_normalized_hash": "t"},
        {"name": "kw", "qualified_name": "Agent.kw", "file": "a.py", "line": 9, "hash": "h4", "is_fstring": True,
         "raw_text": "", "normalized_text": ""}]
    assert meta["unique_prompt_hashes"] == ["h1", "h2", "h3", "h4"]
    assert (meta["models"], meta["indexes"]) == (["m1", "m2"], ["idx"])
    assert meta["counts"] == {"prompt_usages": 3, "prompt_definitions": 2, "unique_hashes": 4, "models": 2, "indexes": 1}


def test_repeated_texts_of_the_records_are_shared(tmp_path, builtin_tables_only):
    # Two files of the same code: each short text of the second file's records
    # that equals one of the first file's is the same object (the records stay
    # equal, key order included).
    src = """
        from openai import OpenAI

        class Helper:
            def answer(self, q):
                return OpenAI().chat.completions.create(model="gpt-4", messages=[])
    """
    root = write_tree(tmp_path / "repo", {"a.py": src, "b.py": src})
    records = sm.GlobalAnalyzer(str(root)).scan_all("all")
    by_file = {}
    for r in records:
        if r.get("file") in ("a.py", "b.py"):
            by_file.setdefault(r["file"], []).append(r)
    pairs = list(zip(by_file["a.py"], by_file["b.py"]))
    assert pairs and all(list(a) == list(b) for a, b in pairs)
    shared = 0

    def compare(a, b):
        nonlocal shared
        if isinstance(a, dict) and isinstance(b, dict):
            for k in a.keys() & b.keys():
                compare(a[k], b[k])
        elif isinstance(a, list) and isinstance(b, list):
            for x, y in zip(a, b):
                compare(x, y)
        elif type(a) is str and a == b and len(a) <= 200:
            assert a is b, a
            shared += 1

    for a, b in pairs:
        compare({k: v for k, v in a.items() if k != "file"}, {k: v for k, v in b.items() if k != "file"})
    assert shared > 10



@pytest.mark.parametrize("keys", [
    # Files that are prefixes of each other, ":" inside either part, texts
    # that two keys share, characters of every width, more than 200 keys.
    [("a", "b"), ("a:b", "c"), ("a", "b:c"), ("a/b", "x"), ("a", "a"), ("ab", ""), ("", "z"), ("a:", "")],
    [("a", "b"), ("a/b", "x"), ("a", "a"), ("ab", ""), ("", "z"), ("a.py", "z"), ("a", ""), ("a;", "q")],
    [("p\u00e9.py", "x"), ("p\u0100.py", "x"), ("p\U0001f600.py", "y"), ("pe.py", "\u00e9"), ("pe.py", "e")],
    [(f"m{k % 37}.py", f"n{(k * 7) % 53}") for k in range(400)],
    [("a.py", "x"), ("b.py", 1), ("a.py", "y")],           # a part that is not text
])
def test_context_imports_are_the_first_sorted_texts(keys):
    a = sm.GlobalAnalyzer("/repo")
    for key in keys:
        a.import_map[key] = ("m", "n")
    context = a._build_global_stages({"edges": []}, "global-only")[1]
    assert context["stage"] == "global_context" and context["import_count"] == len(keys)
    assert context["imports"] == sorted({f"{file}:{name}" for file, name in keys})[:200]


def test_context_import_key_that_is_not_a_pair():
    a = sm.GlobalAnalyzer("/repo")
    a.import_map[("a.py", "x")] = ("m", "n")
    a.import_map[("b.py", "c", "d")] = ("m", "n")
    with pytest.raises(ValueError):
        a._build_global_stages({"edges": []}, "global-only")


class CountedModules(sm.GlobalAnalyzer):
    def _get_relative_module_path(self, file_path):
        self.asked.append(str(file_path))
        return "m_" + super()._get_relative_module_path(file_path)


class RootMovedForResolution(sm.GlobalAnalyzer):
    def _resolve_cross_file_references(self):
        self.root_path = self.root_path / "pkg"
        return super()._resolve_cross_file_references()


@pytest.mark.parametrize("cls", [CountedModules, RootMovedForResolution])
def test_module_paths_asked_as_the_merge_reads_them(tmp_path, builtin_tables_only, cls):
    # The merge and the cross-file resolution each take the modules of the
    # files as the analyzer gives them at that moment.
    repo = write_tree(tmp_path / "repo", APP)
    a = cls(str(repo))
    a.asked = []
    a.scan_all("legacy")
    del a.asked[:]
    a.root_path = repo
    graph = a._merge_graphs()
    modules = {f["path"]: f["module"] for f in graph["files"]}
    if cls is CountedModules:
        assert modules["pkg/agents.py"] == "m_pkg.agents"
        assert sorted(a.asked) == sorted(str(repo / f) for f in APP for _ in range(2))
        assert ("m_pkg.agents.Agent.answer", "m_pkg.tools.search", "pkg/agents.py", "pkg/tools.py") in \
            cross_edges(graph)
    else:
        # The resolution names its sources by the moved root.
        assert modules["pkg/agents.py"] == "pkg.agents"
        assert ("agents.Agent.answer", "pkg.tools.search", "pkg/agents.py", "pkg/tools.py") in cross_edges(graph)


@pytest.mark.parametrize("imports, call, target", [
    ("import pkg.sub.mod", "pkg.sub.mod.find", "pkg.sub.mod.find"),
    ("import pkg.sub.mod as m", "m.find", "pkg.sub.mod.find"),
    ("from pkg.sub import mod", "mod.find", "pkg.sub.mod.find"),
    ("from pkg import sub", "sub.mod.find", "pkg.sub.mod.find"),
    ("from pkg.sub.mod import Finder", "Finder.find", "pkg.sub.mod.Finder.find"),
    ("from pkg.sub.mod import find", "find", "pkg.sub.mod.find"),
    ("import pkg.sub.mod", "pkg.sub.other.find", None),
])
def test_call_resolution_of_dotted_names(tmp_path, monkeypatch, imports, call, target):
    # The longest imported head of the written name stands for what it binds;
    # the rest of the name follows it.
    install_stand_ins(monkeypatch)
    root = write_tree(tmp_path, {
        "pkg/__init__.py": "", "pkg/sub/__init__.py": "",
        "pkg/sub/mod.py": "def find(q):\n    return q\nclass Finder:\n    def find(self):\n        return 1\n",
        "app.py": f"{imports}\ndef run():\n    {call}('a')\n",
    })
    real_scan_source = sm.ASTScanner.scan_source

    def scan_source(self):
        out = real_scan_source(self)
        if self.file_path == "app.py":
            out.append({"file": "app.py", "stage": "detection", "function": "run", "call_type": "tool.call",
                        "callee": call.split(".")[-1], "line": 3, "feature_id": "app.py:3"})
        return out

    monkeypatch.setattr(sm.ASTScanner, "scan_source", scan_source)
    graph = sm.GlobalAnalyzer(root).scan_all("legacy")
    edges = [(e["from"], e["to"]) for e in graph["edges"] if e["cross_file"]]
    assert edges == ([("app.run", target)] if target else [])


class Meta(dict):
    pass


@pytest.mark.parametrize("metadata, usage", [
    ({"model": "m"}, None),
    ({"prompt_template_pattern": "t", "prompt_template_hash": "th"}, ("t", "th")),
    ({"user_prompt_pattern": "u", "prompt": "p", "system_prompt_hash": "sh", "prompt_hash": "ph"}, ("p", "ph")),
    ({"user_prompt_pattern": "u", "system_prompt_pattern": "s", "ai_prompt_hash": "a", "user_prompt_hash": "x"},
     ("u", "a")),
    ({"prompt_reference": "r", "prompt_template_var": "v", "prompt_pattern": "pp"}, ("pp", "")),
    ({"prompt_template_hash": "th", "tool_prompt_hash": "tp"}, ("", "th")),
    ({"_prompt_pattern": "bare", "prompt_hash": None}, ("bare", None)),
    ({"prompt": None}, ("None", "")),
    ({1: "x", "user_prompt_pattern": "u", "prompt_hash": "ph"}, ("u", "ph")),
    (Meta({"user_prompt_pattern": "u", "prompt_pattern": "p"}), ("p", "")),
    (Meta({"model": "m"}), None),
])
def test_prompt_usage_of_the_metadata(tmp_path, metadata, usage):
    a = sm.GlobalAnalyzer(tmp_path)
    a.file_results.append({"file": "a.py", "detections": [{"function": "f", "metadata": metadata}],
                           "contexts": [], "workflows": [], "call_graph": {}})
    prompts = a._build_global_stages({"edges": []}, "global-only")[-1]["prompts"]
    assert prompts == ([{"file": "a.py", "function": "f", "prompt_preview": usage[0], "prompt_hash": usage[1]}]
                       if usage else [])


@pytest.mark.parametrize("name, tag, mark", [
    ("_index_symbols", lambda args: args[-1], None),
    ("_index_imports", lambda args: args[-1], None),
    ("_index_constants", lambda args: args[-1], None),
    ("_get_relative_module_path", lambda args: args[0].name, "m_"),
    ("_infer_edge_label", lambda args: (args[0], args[1]), "replaced_"),
])
@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_scan_calls_the_methods_as_replaced(tmp_path, builtin_tables_only, name, tag, mark, where):
    # The analyzer's own methods run directly; a replaced one (on a subclass
    # or on the instance) is the one the scan calls, and what it gives counts.
    files = {**APP, "pkg/prompts.py": "SYSTEM_PROMPT = 'Answer {q}'\n"}
    repo = write_tree(tmp_path / "repo", files)
    plain = sm.GlobalAnalyzer(str(repo))
    plain_graph = plain.scan_all("legacy")
    calls = []

    def counted(self, *args):
        calls.append(tag(args))
        result = getattr(sm.GlobalAnalyzer, name)(self, *args)
        return mark + result if mark else result

    if where == "subclass":
        a = type("Replaced", (sm.GlobalAnalyzer,), {name: counted})(str(repo))
    else:
        a = sm.GlobalAnalyzer(str(repo))
        setattr(a, name, counted.__get__(a))
    graph = a.scan_all("legacy")
    assert calls, name
    if name != "_get_relative_module_path" and not mark:
        assert sorted(calls) == sorted(files)
    if name == "_infer_edge_label":
        labels = [e["label"] for e in graph["edges"] if e["cross_file"]]
        assert labels and all(label.startswith(mark) for label in labels)
        assert len(calls) >= len(labels)
        return
    if mark:
        assert a.constant_table and all(key.startswith(mark) for key in [*a.symbol_table, *a.constant_table])
        assert {f["module"] for f in graph["files"]} == {mark + f["module"] for f in plain_graph["files"]}
        return
    assert graph == plain_graph
    assert (a.symbol_table, a.import_map, a.constant_table) == (plain.symbol_table, plain.import_map,
                                                                plain.constant_table)


class Label(str):
    pass


class Edge(dict):
    pass


def reference_unique_edges(edges):
    seen, unique = set(), []
    for e in edges:
        key = (e.get("from", ""), e.get("to", ""), e.get("label", ""))
        if key not in seen:
            seen.add(key)
            unique.append(e)
    return unique


@pytest.mark.parametrize("edges", [
    [{"from": "a", "to": "b", "label": "calls"}, {"from": "a", "to": "b", "label": "calls", "x": 1},
     {"from": "a", "to": "b", "label": "feeds"}, {"from": "b", "to": "a", "label": "calls"}],
    [{"from": "a", "to": "b"}, {"from": "a", "to": "b", "label": ""}, {"to": "b", "label": ""}, {"from": "", "to": "b"}],
    [{"from": "a", "to": "b", "label": "calls"}, {"from": "".join("a"), "to": "b", "label": "".join(["cal", "ls"])}],
    [{"from": "a", "to": "b", "label": Label("calls")}, {"from": "a", "to": "b", "label": "calls"}],
    [Edge({"from": "a", "to": "b"}), {"from": "a", "to": "b"}],
    [{"from": 1, "to": 2}, {"from": 1.0, "to": 2}, {"from": True, "to": 2.0}],
    [{"from": "\udc80", "to": "é"}, {"from": "\udc80", "to": "é"}, {"from": "\udc81", "to": "é"}],
    [],
])
def test_deduplicated_edges_keep_the_first_of_each_key(edges):
    unique = sm.GlobalAnalyzer("/repo")._deduplicate_edges(edges)
    assert [id(e) for e in unique] == [id(e) for e in reference_unique_edges(edges)]


def test_deduplicated_edges_need_hashable_keys():
    with pytest.raises(TypeError):
        sm.GlobalAnalyzer("/repo")._deduplicate_edges([{"from": "a", "to": "b"}, {"from": ["a"], "to": "b"}])
