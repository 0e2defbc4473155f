"""Text forms of scanner records (format_output) and the report of the merged repository graph."""

import collections
import copy
import enum
import json
import random

import pytest

import kestrix.scanner.core.ast_scanner as sm

EQ = "=" * 80
RULE = "\u2500" * 80

CONTEXT = {"stage": "context", "file": "a.py", "symbol_kind": "method", "qualified_name": "Bot.run",
           "role": "llm_caller", "line": 7, "decorators": [], "extra": {}}
SIGNATURE = {"stage": "signature", "file": "a.py", "symbol_kind": "class", "qualified_name": "Bot", "line": 3}
DETECTION = {"stage": "detection", "file": "a.py", "call_type": "llm.call", "callee": "openai.chat",
             "function": "Bot.run", "line": 9, "confidence": 1.0,
             "arguments": {"prompt": "Caf\u00e9 \U0001F600\nnext line", "t": 1e-05, "big": 1e16}}
GLOBAL = {"stage": "global_index", "source_files": [], "file_count": 0}


# ---------------------------------------------------------------------------
# json and jsonl


@pytest.mark.parametrize("records", [
    [], [DETECTION], [CONTEXT, SIGNATURE, DETECTION, GLOBAL],
    [{"x": float("nan"), "y": float("-inf"), 3: True, None: None, "z": (1, 2)}],
])
def test_json_formats_are_the_json_module_texts(records):
    assert sm.format_output(records, "json") == json.dumps(records, indent=2)
    assert sm.format_output(records, "jsonl") == "\n".join(json.dumps(r) for r in records)
    assert sm.format_output(records) == sm.format_output(records, format_type="jsonl")


def test_json_texts_are_ascii_one_record_per_line():
    text = sm.format_output([DETECTION, CONTEXT], "jsonl")
    first, second = text.split("\n")
    assert text.isascii() and not text.endswith("\n")
    assert '"confidence": 1.0' in first and '"t": 1e-05' in first and '"big": 1e+16' in first
    assert "Caf\\u00e9 \\ud83d\\ude00\\nnext line" in first
    assert json.loads(second) == CONTEXT
    doc = sm.format_output([CONTEXT], "json")
    assert doc.startswith("[\n  {\n") and '"decorators": [],' in doc and '"extra": {}' in doc
    assert sm.format_output([], "json") == "[]" and sm.format_output([], "jsonl") == ""


class Text(str):
    pass


class Number(int):
    pass


class Ratio(float):
    def __repr__(self):
        return "Ratio!"


class Keys(dict):
    def items(self):
        return [("shown", True)]


class Level(enum.IntEnum):
    HIGH = 3


def deep_list(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def random_records(seed, n):
    rng = random.Random(seed)
    chars = ["a", " ", '"', "\\", "/", "\n", "\t", "\x00", "\x1f", "\x7f", "\xe9", "\u20ac", "\ud800", "\udfff",
             "\U0001F600", "\uffff"]
    numbers = [0, -1, 2**63, -2**64, 10**30, 0.0, -0.0, 1e16, 1e-5, 5e-324, 1.7976931348623157e308, 0.1,
               float("nan"), float("inf"), float("-inf")]

    def value(depth):
        k = rng.random()
        if depth > 4 or k < 0.5:
            return rng.choice(["".join(rng.choice(chars) for _ in range(rng.randint(0, 9))), rng.choice(numbers),
                               rng.randint(-10**9, 10**9), rng.uniform(-1e9, 1e9), None, True, False])
        if k < 0.7:
            return [value(depth + 1) for _ in range(rng.randint(0, 4))]
        if k < 0.75:
            return tuple(value(depth + 1) for _ in range(rng.randint(0, 3)))
        return {"".join(rng.choice(chars) for _ in range(rng.randint(0, 5))): value(depth + 1)
                for _ in range(rng.randint(0, 5))}

    return [{"stage": "detection", "line": i, "value": value(0)} for i in range(n)]


def test_json_formats_on_random_records_and_unusual_values():
    """Seeded records of every kind of value, and records holding subclasses, which the json module writes."""
    records = random_records(3, 1500)
    unusual = [{"s": Text("t\n")}, {"n": Number(7), "l": Level.HIGH}, {"f": Ratio(0.5)}, {"d": Keys(a=1)},
               {"o": collections.OrderedDict(b=2)}, {Text("k"): 1}, {"deep": deep_list(80)}]
    records[10:10] = unusual
    assert sm.format_output(records, "jsonl") == "\n".join(json.dumps(r) for r in records)
    assert sm.format_output(records, "json") == json.dumps(records, indent=2)


def test_json_formats_on_the_standard_library_scan(standard_library):
    """Every record the scanner gives for the standard library, as the json module writes it."""
    records = sm.GlobalAnalyzer(standard_library).scan_all("all")
    assert len(records) > 10000
    assert sm.format_output(records, "jsonl") == "\n".join(json.dumps(r) for r in records)
    assert sm.format_output(records, "json") == json.dumps(records, indent=2)


@pytest.mark.parametrize("fmt", ["JSON", "json ", "Pretty", "", None, 1])
def test_unknown_format_names(fmt):
    with pytest.raises(ValueError) as e:
        sm.format_output([DETECTION], fmt)
    assert str(e.value) == f"Unknown format type: {fmt}"


def test_values_without_json_form_raise_the_encoder_errors():
    loop = {"stage": "x"}
    loop["self"] = loop
    for records in ([{"s": {1}}], [{(1, 2): "tuple key"}], [{"ok": 1}, loop]):
        for fmt in ("json", "jsonl"):
            with pytest.raises(Exception) as ours:
                sm.format_output(records, fmt)
            with pytest.raises(Exception) as theirs:
                json.dumps(records[-1])
            assert (type(ours.value), str(ours.value)) == (type(theirs.value), str(theirs.value))


def test_a_replaced_json_dumps_is_called(monkeypatch):
    monkeypatch.setattr(json, "dumps", lambda obj, **kw: "<%s>" % obj["stage"])
    assert sm.format_output([DETECTION, CONTEXT], "jsonl") == "<detection>\n<context>"


# ---------------------------------------------------------------------------
# pretty


def test_pretty_report_of_each_listed_kind():
    records = [CONTEXT, SIGNATURE, DETECTION, GLOBAL]
    text = sm.format_output(records, "pretty")
    assert text.split("\n") == [
        "", EQ, "AST Scanner Analysis Report", EQ, "",
        "Context-Enriched Signatures: 1", "Plain Signatures: 1", "Detections: 1", "Total Records: 4", "", "",
        RULE, "CONTEXT-ENRICHED SIGNATURES (with semantic roles)", RULE, "", "",
        "[1] Method: Bot.run", "  Role: llm_caller", "  Line: 7", "",
        RULE, "PLAIN SIGNATURES", RULE, "", "",
        "[1] Class: Bot", "  Line: 3", "",
        RULE, "DETECTIONS (LLM/Tool calls)", RULE, "", "",
        "[1] llm.call: openai.chat", "  Function: Bot.run", "  Line: 9", "",
        EQ, "",
    ]


def test_pretty_numbers_each_section_from_one_and_prints_values_as_text():
    second = dict(DETECTION, callee="caf\u00e9.\U0001F600", line=12, function=None)
    records = [dict(CONTEXT, symbol_kind="async_FUNCTION"), DETECTION, second, dict(SIGNATURE, line="L1")]
    lines = sm.format_output(records, "pretty").split("\n")
    assert lines[5:8] == ["Context-Enriched Signatures: 1", "Plain Signatures: 1", "Detections: 2"]
    assert "[1] Async_Function: Bot.run" in lines and "  Line: L1" in lines
    i = lines.index("[1] llm.call: openai.chat")
    assert lines[i:i + 8] == ["[1] llm.call: openai.chat", "  Function: Bot.run", "  Line: 9", "",
                              "[2] llm.call: caf\u00e9.\U0001F600", "  Function: None", "  Line: 12", ""]


@pytest.mark.parametrize("records", [[GLOBAL], [{"stage": "global_graph", "nodes": []}], [{"no": "stage"}]])
def test_pretty_without_listed_records(records):
    assert sm.format_output(records, "pretty") == "\n".join(["", EQ, "AST Scanner Analysis Report", EQ, "",
                                                             "Total Records: 1", "", "", EQ, ""])


def test_pretty_of_nothing():
    assert sm.format_output([], "pretty") == "No results found."
    assert sm.format_output(None, "pretty") == "No results found."


@pytest.mark.parametrize("records, error", [
    ([{k: v for k, v in CONTEXT.items() if k != "role"}], KeyError),
    ([{k: v for k, v in DETECTION.items() if k != "callee"}], KeyError),
    ([dict(SIGNATURE, symbol_kind=3)], AttributeError),
    ([DETECTION, ["not", "a", "dict"]], AttributeError),
])
def test_pretty_errors(records, error):
    with pytest.raises(error):
        sm.format_output(records, "pretty")
    sm.format_output(records[:1], "jsonl")


def test_records_are_left_unchanged():
    records = [CONTEXT, SIGNATURE, DETECTION]
    before = copy.deepcopy(records)
    for fmt in ("json", "jsonl", "pretty"):
        sm.format_output(records, fmt)
    assert records == before and [list(r) for r in records] == [list(r) for r in before]


# ---------------------------------------------------------------------------
# the merged graph's report


def graph(n_nodes=2, n_cross=1, files=True):
    nodes = [{"id": f"pkg.mod.f{i}", "role": "llm", "module": "pkg.mod", "file": "pkg/mod.py"} for i in range(n_nodes)]
    edges = [{"from": "a", "to": "b", "label": "calls", "confidence": 0.5, "cross_file": False}]
    edges += [{"from": f"pkg.app.main{i}", "to": "pkg.mod.f0", "label": "imports", "confidence": 1.0,
               "cross_file": True, "from_file": "pkg/app.py", "to_file": "pkg/mod.py"} for i in range(n_cross)]
    g = {"stage": "global_graph"}
    if files:
        g["files"] = [{"path": "pkg/mod.py", "module": "pkg.mod"}, {"path": "pkg/app.py", "module": "pkg.app"}]
    g.update(nodes=nodes, edges=edges,
             summary={"file_count": 2, "node_count": n_nodes, "edge_count": len(edges), "cross_file_edges": n_cross,
                      "symbol_count": 5, "import_count": 3, "constant_count": 1, "prompt_definitions": 0})
    return g


def test_graph_report_layout():
    g = graph()
    before = copy.deepcopy(g)
    assert sm._format_global_graph_pretty(global_graph=g).split("\n") == [
        "", EQ, "GLOBAL MULTI-FILE ANALYSIS REPORT", EQ, "",
        "Files Analyzed: 2", "Total Nodes: 2", "Total Edges: 2", "Cross-File Edges: 1", "Symbols Indexed: 5",
        "Imports Resolved: 3", "Constants Found: 1", "", "",
        RULE, "FILES (2)", RULE, "",
        "[1] pkg.mod", "    pkg/mod.py", "[2] pkg.app", "    pkg/app.py", "",
        RULE, "NODES (2)", RULE, "",
        "[1] pkg.mod.f0", "    Role: llm", "    File: pkg.mod",
        "[2] pkg.mod.f1", "    Role: llm", "    File: pkg.mod", "",
        RULE, "CROSS-FILE EDGES (1)", RULE, "",
        "[1] pkg.app.main0 \u2192 pkg.mod.f0", "    Label: imports", "    Confidence: 1.0", "",
        EQ, "",
    ]
    assert g == before


@pytest.mark.parametrize("n_nodes, n_cross, more", [
    (20, 15, []),
    (21, 16, ["... and 1 more nodes", "... and 1 more cross-file edges"]),
    (25, 0, ["... and 5 more nodes"]),
])
def test_graph_report_caps(n_nodes, n_cross, more):
    lines = sm._format_global_graph_pretty(graph(n_nodes, n_cross, files=False)).split("\n")
    assert f"NODES ({n_nodes})" in lines and not any(line.startswith("FILES (") for line in lines)
    assert sum(line.startswith("    Role: ") for line in lines) == 20
    assert sum(line.startswith("    Label: ") for line in lines) == min(n_cross, 15)
    assert (f"CROSS-FILE EDGES ({n_cross})" in lines) == (n_cross > 0)
    assert [line for line in lines if line.startswith("... and ")] == more
    for extra in more:
        i = lines.index(extra)
        assert lines[i - 1] == "" and lines[i + 1] == ""


def test_graph_report_defaults():
    g = {"summary": {"file_count": 0, "node_count": 0, "edge_count": 0, "cross_file_edges": 4},
         "nodes": [{}], "edges": [{"cross_file": 1}, {"from": "x"}, {"cross_file": False}]}
    lines = sm._format_global_graph_pretty(g).split("\n")
    assert lines[5:12] == ["Files Analyzed: 0", "Total Nodes: 0", "Total Edges: 0", "Cross-File Edges: 4",
                           "Symbols Indexed: 0", "Imports Resolved: 0", "Constants Found: 0"]
    assert lines[lines.index("NODES (1)") + 3:][:3] == ["[1] ", "    Role: unknown", "    File: "]
    assert lines[lines.index("CROSS-FILE EDGES (1)") + 3:][:3] == ["[1]  \u2192 ", "    Label: ", "    Confidence: 0.0"]
    empty = sm._format_global_graph_pretty({}).split("\n")
    assert empty == ["", EQ, "GLOBAL MULTI-FILE ANALYSIS REPORT", EQ, "",
                     "Files Analyzed: 0", "Total Nodes: 0", "Total Edges: 0", "Cross-File Edges: 0",
                     "Symbols Indexed: 0", "Imports Resolved: 0", "Constants Found: 0", "", "", EQ, ""]


def test_graph_report_value_forms_and_caller_errors():
    g = {"summary": {"file_count": True, "node_count": 1e-05, "edge_count": None}}
    assert sm._format_global_graph_pretty(g).split("\n")[5:8] == [
        "Files Analyzed: True", "Total Nodes: 1e-05", "Total Edges: None"]
    for bad in ({"summary": []}, {"nodes": ["not a node"]}, []):
        with pytest.raises(AttributeError):
            sm._format_global_graph_pretty(bad)
