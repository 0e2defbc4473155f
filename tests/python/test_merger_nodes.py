"""Scanner node loading of the scan merger: record schemas, normalisation and bad lines."""

import hashlib
import json
import os

import pytest

from kestrix.scanner.core import merger as m

LEADING = ["node_id", "repo_relative_path", "qualified_name", "prompt_reference", "prompt_file", "function_context",
           "node_type", "raw_hash", "normalized_hash", "template_normalized_hash"]


def load(tmp_path, *lines, raw=None):
    path = tmp_path / "ast_output.jsonl"
    text = raw if raw is not None else "\n".join(l if isinstance(l, str) else json.dumps(l) for l in lines)
    path.write_text(text, encoding="utf-8", newline="")
    return m.load_ast_nodes(str(path))


def md5_16(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()[:16]


def test_detection_and_context_records(tmp_path):
    det = {"stage": "detection", "file": "app.py", "call_type": "llm.call", "callee": "c", "function": "f",
           "line": 3, "feature_id": "f1", "metadata": {"prompt_hash": "h" * 16, "prompt_reference": "app.P",
                                                         "prompt_file": "app.py", "model": "m"}}
    ctx = {"stage": "context", "file": "app.py", "feature_id": "f2", "name": "run", "qualified_name": "app.A.run",
           "class_context": "A", "role": "tool", "doc": "d"}
    nodes = load(tmp_path, det, ctx)
    assert nodes == [
        {"node_id": "f1", "repo_relative_path": "app.py", "qualified_name": None, "prompt_reference": "app.P",
         "prompt_file": "app.py", "function_context": None, "node_type": "llm.call", "raw_hash": "h" * 16,
         "normalized_hash": None, "template_normalized_hash": None, "stage": "detection", "call_type": "llm.call",
         "callee": "c", "function": "f", "line": 3},
        {"node_id": "f2", "repo_relative_path": "app.py", "qualified_name": "app.A.run", "prompt_reference": None,
         "prompt_file": None, "function_context": "A", "node_type": "tool", "raw_hash": None,
         "normalized_hash": None, "template_normalized_hash": None, "stage": "context", "class_context": "A",
         "role": "tool", "doc": "d"},
    ]
    assert [list(n)[:10] for n in nodes] == [LEADING, LEADING]


@pytest.mark.parametrize("record,expected", [
    # first non-empty of each chain; the last alternative is taken as it is
    ({"node_id": "", "id": "i", "repo_relative_path": "", "file": "f.py"}, {"node_id": "i", "repo_relative_path": "f.py"}),
    ({"id": "i"}, {"repo_relative_path": None, "qualified_name": None}),
    ({"id": "i", "prompt_file": ""}, {"repo_relative_path": "", "prompt_file": None}),
    ({"id": "i", "type": "t", "role": "r", "call_type": "c"}, {"node_type": "t", "type": "t", "role": "r"}),
    ({"id": "i", "name": "", "variable_name": "v"}, {"qualified_name": "v"}),
    ({"id": "i", "metadata": {"prompt_hash_normalized": "n"}}, {"normalized_hash": "n"}),
    ({"id": "i", "template_normalized_hash": ""}, {"template_normalized_hash": ""}),
    ({"id": "i", "node_type": "", "function_context": 0, "class_context": "C"},
     {"node_type": None, "function_context": "C", "class_context": "C"}),
])
def test_normalize_fallbacks(record, expected):
    node = m._normalize_ast_node(record)
    assert {k: node[k] for k in expected} == expected
    assert not {"id", "file", "name", "feature_id", "variable_name", "metadata"} & set(node)


def test_normalize_without_identifier_and_untouched_source():
    assert m._normalize_ast_node({"node_id": "", "id": None, "feature_id": 0, "file": "a"}) is None
    src = {"feature_id": "x", "metadata": {"prompt_reference": "P"}, "extra": [1]}
    node = m._normalize_ast_node(src)
    assert src == {"feature_id": "x", "metadata": {"prompt_reference": "P"}, "extra": [1]}
    assert node["extra"] is src["extra"] and node["prompt_reference"] == "P"


def test_metadata_of_the_wrong_kind_fails_only_when_needed():
    assert m._normalize_ast_node({"id": "i", "prompt_reference": "p", "prompt_file": "f", "raw_hash": "r",
                                  "normalized_hash": "n", "metadata": 5})["node_id"] == "i"
    for metadata in (5, None, (), [], "", object()):
        with pytest.raises(AttributeError):
            m._normalize_ast_node({"id": "i", "metadata": metadata})


def test_schemas_and_first_identifier_wins(tmp_path):
    graph = {"stage": "call_graph", "file": "a.py", "nodes": [
        {"id": "d1", "name": "llm", "type": "graph-type", "module": "a"},
        {"id": "p1", "name": "=prompt", "call_type": "prompt.definition"},
        {"id": "p2", "name": "Chat.template", "call_type": "prompt.definition", "type": "prompt"},
    ]}
    lines = [
        {"stage": "detection", "file": "a.py", "feature_id": "d1", "call_type": "llm.call"},
        {"stage": "detection", "file": "a.py", "feature_id": "d1", "call_type": "other"},
        {"stage": "detection", "file": "a.py", "feature_id": "p1", "call_type": "prompt.definition", "node_id": "x"},
        {"stage": "detection", "call_type": "prompt.definition", "node_id": "p3"},
        {"stage": "context", "file": "a.py", "feature_id": ""},
        graph,
        {"stage": "call_graph", "id": "g1"},
        {"stage": "workflow", "file": "a.py", "functions": []},
        {"stage": "global_call_graph", "nodes": [{"id": "d1", "name": "llm"}]},
        {"stage": "global_metadata", "prompt_definitions": [
            {"name": "SYSTEM_PROMPT", "qualified_name": "app.SYSTEM_PROMPT", "file": "app.py", "line": 12, "hash": "h"},
            {"name": "SYSTEM_PROMPT", "qualified_name": "app.SYSTEM_PROMPT", "file": "app.py", "line": 12},
            {"qualified_name": "app.OTHER", "normalized_hash": None},
        ]},
    ]
    nodes = load(tmp_path, *lines)
    assert [n["node_id"] for n in nodes] == ["d1", "p3", "p2", "g1", md5_16("app.SYSTEM_PROMPT:12"),
                                             md5_16("app.OTHER:0")]
    assert nodes[0]["node_type"] == "llm.call" and "module" not in nodes[0]
    assert nodes[2]["node_type"] == "prompt" and nodes[2]["qualified_name"] == "Chat.template"
    assert nodes[4] == {
        "node_id": md5_16("app.SYSTEM_PROMPT:12"), "repo_relative_path": "app.py", "qualified_name": "app.SYSTEM_PROMPT",
        "prompt_reference": "SYSTEM_PROMPT", "prompt_file": "app.py", "function_context": None,
        "node_type": "prompt.constant", "raw_hash": "h", "normalized_hash": "", "template_normalized_hash": ""}
    assert nodes[5]["normalized_hash"] is None and nodes[5]["prompt_reference"] == "" and nodes[5]["raw_hash"] == ""


@pytest.mark.parametrize("raw,warnings,ids", [
    ("", [], []),
    ("\n  \n\r\n", [], []),
    ('\n{\n{"id": "a"}', ["line 2: Expecting property name enclosed in double quotes"], ["a"]),
    ('[1, 2]\r{"id": "a"}\r\n"x"\nnull\n{"id": "b"}', ["line 1: Expecting object", "line 3: Expecting object",
                                                     "line 4: Expecting object"], ["a", "b"]),
    ('  {"id": "a"}  \n\t{"id": "a"}', [], ["a"]),
])
def test_blank_and_bad_lines(tmp_path, capsys, raw, warnings, ids):
    nodes = load(tmp_path, raw=raw)
    out = capsys.readouterr().out.splitlines()
    assert [n["node_id"] for n in nodes] == ids
    assert len(out) == len(warnings)
    for line, expected in zip(out, warnings):
        assert line.startswith("Warning: Skipping invalid JSON at " + expected)


@pytest.mark.parametrize("lines,error", [
    ([{"stage": "call_graph", "nodes": {"id": "a"}}], TypeError),
    ([{"stage": "global_metadata", "prompt_definitions": [1]}], TypeError),
    ([{"id": ["a"]}], TypeError),
    ([{"stage": "detection", "feature_id": "f", "metadata": []}], AttributeError),
])
def test_malformed_records_end_the_load(tmp_path, capsys, lines, error):
    with pytest.raises(error):
        load(tmp_path, {"id": "ok"}, *lines)
    assert capsys.readouterr().out == ""


def test_unreadable_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        m.load_ast_nodes(str(tmp_path / "missing.jsonl"))
    with pytest.raises(IsADirectoryError):
        m.load_ast_nodes(str(tmp_path))
    (tmp_path / "latin1.jsonl").write_bytes(b'{"id": "caf\xe9"}\n')
    with pytest.raises(UnicodeDecodeError):
        m.load_ast_nodes(str(tmp_path / "latin1.jsonl"))


def reference_load(text):
    """The ids of `{"id": ...}` records and the warned line numbers, as reading
    the whole text and splitting it at its line ends gives them."""
    ids, warned = [], []
    for number, line in enumerate(split_lines(text), 1):
        line = line.strip()
        if not line:
            continue
        try:
            rec = json.loads(line)
        except json.JSONDecodeError:
            warned.append(number)
            continue
        if not isinstance(rec, dict):
            warned.append(number)
        elif rec.get("id") and rec["id"] not in ids:
            ids.append(rec["id"])
    return ids, warned


def split_lines(text):
    """Lines at "\\n", "\\r\\n" and a lone "\\r", as text files read them."""
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    return lines[:-1] if lines[-1] == "" else lines


def test_lines_read_in_blocks_equal_a_whole_reading(tmp_path, capsys):
    block = 1 << 20
    parts, size = [], 3  # the byte-order mark
    k = 0
    # Lines of every kind, long ones crossing the reader's blocks, and a "\r\n"
    # cut exactly at a block's end.
    while size < 3 * block:
        k += 1
        kind = k % 9
        if kind == 0:
            line = json.dumps({"id": f"n{k}", "pad": "x" * 300_000})
        elif kind == 1:
            line = json.dumps({"id": f"n{k}", "text": "café ☕ \U0001f600"}, ensure_ascii=False)
        elif kind == 2:
            line = "\u00a0\x0c" + json.dumps({"id": f"n{k}"}) + "\x1c "
        elif kind == 3:
            line = "{not json" if k % 2 else "[1, 2]"
        elif kind == 4:
            line = json.dumps({"id": f"n{k % 40}"})
        elif kind == 5:
            line = '{"id": "lone \\ud800 surrogate %d"}' % k
        else:
            line = json.dumps({"id": f"n{k}", "v": k})
        end = ["\n", "\r\n", "\r"][k % 3]
        if size < block < size + len(line.encode()) + 2:
            # this line's "\r" is the last byte of the first block
            line = "x" * (block - size - 1) if block - size > 1 else ""
            end = "\r\n"
        parts.append(line + end)
        size += len((line + end).encode())
    text = "\ufeff" + "".join(parts) + json.dumps({"id": "last"})
    assert text.encode("utf-8")[block - 1:block + 1] == b"\r\n"
    path = tmp_path / "ast_output.jsonl"
    path.write_bytes(text.encode("utf-8"))
    nodes = m.load_ast_nodes(str(path))
    warnings = capsys.readouterr().out.splitlines()
    ids, warned = reference_load(text)
    assert [n["node_id"] for n in nodes] == ids and len(ids) > 50
    assert [int(w.split("line ")[1].split(":")[0]) for w in warnings] == warned and len(warned) > 10
    # The same through a descriptor number, which reads the whole text at once.
    fd = os.open(path, os.O_RDONLY)
    assert m.load_ast_nodes(fd) == nodes
    assert capsys.readouterr().out.splitlines() == warnings


def test_undecodable_content_fails_before_any_line_is_taken(tmp_path, capsys, monkeypatch):
    lines = [json.dumps({"id": f"n{k}"}) for k in range(50_000)] + ["not json"]
    data = "\n".join(lines).encode() + b'\n{"id": "caf\xe9"}\n{"id": "z"}\n'
    path = tmp_path / "ast_output.jsonl"
    path.write_bytes(data)
    calls = []
    monkeypatch.setattr(m, "_normalize_ast_node", lambda node: calls.append(node))
    with pytest.raises(UnicodeDecodeError) as caught:
        m.load_ast_nodes(str(path))
    with pytest.raises(UnicodeDecodeError) as expected:
        with open(path, encoding="utf-8") as fh:
            fh.read()
    assert str(caught.value) == str(expected.value)
    assert calls == [] and capsys.readouterr().out == ""
    monkeypatch.undo()
    # A character cut at the very end of the file is no character either.
    path.write_bytes(b'{"id": "a"}\n\xe2\x82')
    with pytest.raises(UnicodeDecodeError):
        m.load_ast_nodes(str(path))
    path.write_bytes(b'{"id": "\xe2\x82\xac"}')
    assert [n["node_id"] for n in m.load_ast_nodes(path)] == ["\u20ac"]


def graph_record(stage="global_call_graph", files=12_000):
    """A call-graph record of more than 1 MiB, most of it the graph's files
    (long paths: texts that the reader's memo does not keep)."""
    entries = [{"id": "early", "name": "known before"}, {"id": "g1", "name": "run", "call_type": "llm.call"},
               {"id": "g2", "name": "=PROMPT", "call_type": "prompt.definition"},
               {"id": "g3", "name": "=PROMPT", "call_type": "llm.call", "metadata": {"prompt_hash": "h"}},
               {"name": "no id"}, {"id": "g1", "name": "again"}, {"feature_id": "g4", "file": "a.py"}]
    return {"stage": stage, "graph_id": "repo_graph",
            "files": [{"path": f"pkg/{'d' * 64}/m{i}.py", "lines": [i, i + 1]} for i in range(files)],
            "nodes": entries, "edges": [["g1", "g3"]] * 100, "sizes": [5, 6, 7]}


def graph_line(record, **change):
    return json.dumps({**record, **change})


GRAPH = graph_record()
GRAPH_TEXT = graph_line(GRAPH)
NODES_TEXT = json.dumps(GRAPH["nodes"])


@pytest.mark.parametrize("line", [
    GRAPH_TEXT,
    graph_line(graph_record("call_graph")),
    "  " + GRAPH_TEXT.replace(": ", " :\t").replace(", ", " ,\t ") + " \t",
    graph_line({"graph_id": "g", **GRAPH}),                                      # stage not first
    GRAPH_TEXT[:-1] + ', "stage": "detection"}',                                 # a second stage
    GRAPH_TEXT[:-1] + ', "nodes": [{"id": "last"}]}',                            # a second list of nodes
    GRAPH_TEXT.replace('"nodes": ', '"nodez": ')[:-1] + ', "id": "whole"}',      # no nodes: the record is one
    GRAPH_TEXT.replace('"nodes": ', '"nodes": 7, "x": '),
    GRAPH_TEXT.replace(NODES_TEXT, NODES_TEXT[:-1] + ", [1]]"),                  # an entry that is no object
    GRAPH_TEXT.replace('"stage"', '"phase"'),                                    # no stage
    GRAPH_TEXT.replace('"sizes": [5, 6, 7]', '"sizes": [5 66, 7]'),
    GRAPH_TEXT[:-1],                                                             # cut short
    GRAPH_TEXT + " x",
    GRAPH_TEXT.replace(NODES_TEXT, NODES_TEXT[:-1] + ",]"),
    GRAPH_TEXT.replace('"repo_graph"', '"caf\u00e9"'),
    GRAPH_TEXT.replace("/m7.py", "/m7\\u00e9.py"),
], ids=range(16))
def test_long_call_graph_lines_give_the_nodes_of_their_whole_record(tmp_path, capsys, monkeypatch, line):
    """A call graph of many MiB on one line is read value by value; what is taken
    (or warned about, or raised) is what reading its whole record gives."""
    assert len(line) > 1 << 20
    lines = [json.dumps({"stage": "context", "feature_id": "early", "name": "first"}), line,
             json.dumps({"id": "after"})]

    def outcome():
        try:
            result = load(tmp_path, *lines)
        except TypeError as e:
            result = repr(e)
        return result, capsys.readouterr().out

    native = outcome()
    original = m._normalize_ast_node
    monkeypatch.setattr(m, "_normalize_ast_node", lambda node: original(node))
    assert native == outcome()


def test_a_long_call_graph_line_is_not_held_decoded(tmp_path):
    """Only the nodes of a long call-graph line stay; the rest of its record is
    let go value by value, never held whole."""
    import tracemalloc

    path = tmp_path / "ast_output.jsonl"
    path.write_text(graph_line(graph_record()) + "\n", encoding="utf-8")
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        whole = json.loads(path.read_text(encoding="utf-8"))
        decoded = tracemalloc.get_traced_memory()[1]
        del whole
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        nodes = m.load_ast_nodes(str(path))
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    assert [n["node_id"] for n in nodes] == ["early", "g1", "g3", "g4"]
    assert peak < decoded / 5
