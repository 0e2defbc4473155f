"""The merger, the classifier and the prompt extraction read JSON natively: the same nodes, files and warnings
as when every text goes through the json module (a replaced json.loads is called instead of the native reader)."""

import json
import math
import random
import re
from pathlib import Path

import pytest

from kestrix.scanner import pipeline as pl
from kestrix.scanner.core import merger as m
from kestrix.scanner.core import stage1_classifier as cl

DATA = Path(__file__).parent / "data"


def same(a, b):
    """Equal values of exactly the same types, keys in the same order (NaN: the same object)."""
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if type(a) is list:
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is float and math.isnan(a):
        return a is b
    if type(a) is float:
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return a == b


@pytest.fixture
def through_json(monkeypatch):
    """through_json() replaces json.loads by a wrapper of itself, so that the kit reads through the module."""
    original = json.loads

    def switch():
        monkeypatch.setattr(json, "loads", lambda s, **kw: original(s, **kw))

    return switch


def prompt_detection(i, text):
    return {"stage": "detection", "call_type": "prompt.definition", "id": f"p{i}", "raw_hash": f"h{i}",
            "raw_text": text, "normalized_text": text.lower(), "variable_name": "PROMPT", "file": "app/\u00e9.py",
            "line": i, "function": "<module>", "is_fstring": bool(i % 2)}


def random_record(rng, i):
    def text():
        return "".join(rng.choice("ab \"\\/\n\t\x00\x1f\x7f\u00e9\u20ac\ud800\udc00\U0001F600") for _ in range(rng.randint(0, 12)))

    def value(depth=0):
        k = rng.random()
        if depth > 3 or k < 0.5:
            return rng.choice([text(), rng.randint(-10**20, 10**20), rng.random() * 10 ** rng.randint(-30, 30),
                               None, True, False, -0.0, float("nan"), float("inf")])
        if k < 0.75:
            return [value(depth + 1) for _ in range(rng.randint(0, 4))]
        return {text(): value(depth + 1) for _ in range(rng.randint(0, 4))}

    stage = rng.choice(["detection", "context", "workflow", "call_graph_node", "global_metadata"])
    rec = {"stage": stage, "id": f"r{i}", "file": f"pkg/m{i % 7}.py", "qualified_name": text(),
           "metadata": {"extra": value()}, "payload": value()}
    if stage == "global_metadata":
        # (A prompt's text and name have a UTF-8 form: the prompt file is written in UTF-8.)
        plain = text().encode("utf-8", "ignore").decode("utf-8")
        rec["prompt_definitions"] = [{"hash": f"g{i}", "raw_text": plain or "x", "name": plain[::-1], "line": i}]
    return rec


NOT_RECORDS = ["[1, 2]", '"text"', "null", "NaN"]


def scanner_lines(seed=5, records_only=False):
    """JSON Lines as the scanner writes them and as other writers may: escapes, raw UTF-8, white space of every
    kind around a line, numbers json reads specially, repeated keys, and lines that are no JSON or no record."""
    rng = random.Random(seed)
    lines = []
    for i in range(300):
        rec = random_record(rng, i)
        line = json.dumps(rec, ensure_ascii=rng.random() < 0.7)
        try:
            line.encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate: escaped, as it has no UTF-8 form
            line = json.dumps(rec)
        lines.append(line)
    lines += [json.dumps(prompt_detection(i, t)) for i, t in
              enumerate(["You are \"helpful\".", "R\u00e9sum\u00e9 {doc}", "\U0001F600 smile"])]
    lines += [json.dumps(prompt_detection(10 + i, t), ensure_ascii=False) for i, t in
              enumerate(["na\u00efve {q}", "\u4e2d\u6587 prompt"])]
    lines += [
        '{"id": "n1", "stage": "detection", "v": NaN, "w": [Infinity, -Infinity], "x": 1E400, "y": -0, "z": 1.0e-400}',
        '{"id": "big", "v": 123456789012345678901234567890, "w": -0.0, "x": 5e-324}',
        '{"id": "dup", "stage": "context", "x": 1, "id": "dup2", "x": {"x": 1, "x": 2}}',
        '{"\\u0069d": "esc", "stage": "det\\u0065ction", "s": "\\ud83d\\ude00\\ud800\\u0041\\udc00"}',
        '\x0c{"id": "ff"}\x0b', '\u00a0{"id": "nbsp"}\u3000', '  \t{"id": "spaces"}\t\r', '\ufeff{"id": "bom"}',
        '{"id": "deep", "x": ' + "[" * 300 + "]" * 300 + "}",
        '{"id": "bad",}', '{"id": 01}', '{"id": "x" "y"}', "[1, 2]", '"text"', "null", "NaN", "", "   ",
        '{"id": "tab\there"}', '{"id": "ctl\x01"}', '{"id": "\\x41"}', "{'id': 'single'}", '{"id": "end"} x',
    ]
    if records_only:
        lines = [line for line in lines if line not in NOT_RECORDS]
    rng.shuffle(lines)
    return lines


def masked(data, folder):
    """A written file without what differs from run to run (time stamps, scan identifiers, the folder)."""
    data = re.sub(rb'"(timestamp|scan_version_id)": "[^"]*"', rb'"\1": ""', data)
    return data.replace(str(folder).encode(), b"<dir>")


def write_lines(path, lines):
    path.write_bytes("\n".join(lines).encode("utf-8"))
    return path


def test_merger_loads_the_same_nodes_and_warnings(tmp_path, capsys, through_json):
    ast = write_lines(tmp_path / "ast_output.jsonl", scanner_lines())
    native = m.load_ast_nodes(str(ast))
    native_out = capsys.readouterr().out
    through_json()
    reference = m.load_ast_nodes(str(ast))
    assert same(native, reference)
    assert native_out == capsys.readouterr().out
    assert native_out.count("Warning: Skipping invalid JSON") == 13
    assert {"ff", "nbsp", "spaces", "deep", "big", "dup2", "esc"} <= {n["node_id"] for n in native}


def test_whole_pipeline_files_from_the_same_records(tmp_path, capsys, through_json):
    """Merger, classifier and prompt extraction write byte-identical files either way."""
    git = tmp_path / "gitingest_metadata.json"
    git.write_text(json.dumps({"stage": "external_metadata", "summary": {"n": 1.5},
                               "artifacts": [{"type": "prompt", "content": "caf\u00e9 \ud800"}]}))
    outputs = {}
    for way in ("native", "json"):
        if way == "json":
            through_json()
        folder = tmp_path / way
        folder.mkdir()
        ast = write_lines(folder / "ast_output.jsonl", scanner_lines(9, records_only=True))
        m.run_merger(str(ast), str(git), str(folder / "context.json"))
        cl.run_classifier(str(folder / "context.json"), str(folder / "feature.json"))
        cl.run_classifier(str(DATA / "merger_context.json"), str(folder / "feature_data.json"))
        pl.extract_customer_prompts(str(ast), str(folder), False)
        prompts = (folder / "customer_prompts.json").read_bytes()
        outputs[way] = {
            "out": capsys.readouterr().out.replace(str(folder), "<dir>"),
            "context": masked((folder / "context.json").read_bytes(), folder),
            "feature": (folder / "feature.json").read_bytes(),
            "feature_data": (folder / "feature_data.json").read_bytes(),
            "prompts": masked(prompts, folder),
        }
    assert outputs["native"] == outputs["json"]
    assert json.loads(outputs["native"]["prompts"])["count"] >= 6


@pytest.mark.parametrize("extra", [[], ["NaN"], ["[1, 2]"], [json.dumps(prompt_detection(99, "lone \ud800 half"))]])
def test_prompt_extraction_ends_the_same_way(tmp_path, capsys, through_json, extra):
    """A valid line that is no record, or a prompt without a UTF-8 form, ends the stage with the same log line."""
    ast = write_lines(tmp_path / "ast_output.jsonl", scanner_lines(3, records_only=True) + extra)
    results = []
    for way in ("native", "json"):
        if way == "json":
            through_json()
        done = pl.extract_customer_prompts(str(ast), str(tmp_path), False)
        results.append((done, re.sub(r"\d\d:\d\d:\d\d", "", capsys.readouterr().out)))
    assert results[0] == results[1]
    assert (results[0][0] is None) == bool(extra)


def test_an_int_beyond_the_digit_limit_raises_as_json_does(tmp_path, through_json):
    ast = write_lines(tmp_path / "ast_output.jsonl", ['{"id": "a"}', '{"id": "b", "n": ' + "7" * 5000 + "}"])
    errors = []
    for way in ("native", "json"):
        if way == "json":
            through_json()
        with pytest.raises(ValueError) as e:
            m.load_ast_nodes(str(ast))
        errors.append((type(e.value), str(e.value)))
    assert errors[0] == errors[1]


def test_malformed_documents_give_the_json_module_error(tmp_path):
    """A context file that is no JSON: the classifier reports json's own error."""
    for text in ('{"nodes": [1, 2,]}', "\ufeff{}", "{} x", '{"a": NaN', "",
                 '{"ast_nodes": [], "gitingest_data": {"a": [1,]}}', '{"gitingest_data": "\\x", "links": []}',
                 '{"stats": 01, "links": []}', '{"stats": {"a": 1} "links": []}'):
        path = tmp_path / "context.json"
        path.write_text(text, encoding="utf-8")
        with pytest.raises(json.JSONDecodeError) as ours:
            cl.run_classifier(str(path), str(tmp_path / "feature.json"))
        with pytest.raises(json.JSONDecodeError) as theirs:
            json.loads(text)
        assert (str(ours.value), ours.value.pos) == (str(theirs.value), theirs.value.pos)


def test_standard_library_pipeline_files_read_as_json_reads_them(tmp_path, through_json, standard_library):
    """The scanner's output for the standard library and the files made of it, read natively and through the json
    module: the same nodes and byte-identical merged context and features."""
    from kestrix.scanner import run_scanner
    ast = tmp_path / "ast_output.jsonl"
    run_scanner(standard_library, str(ast))
    git = tmp_path / "gitingest_metadata.json"
    git.write_text(json.dumps({"stage": "external_metadata", "artifacts": []}))
    files = {}
    for way in ("native", "json"):
        if way == "json":
            through_json()
        m.run_merger(str(ast), str(git), str(tmp_path / f"context_{way}.json"))
        cl.run_classifier(str(tmp_path / f"context_{way}.json"), str(tmp_path / f"feature_{way}.json"))
        files[way] = [masked((tmp_path / f"{n}_{way}.json").read_bytes(), tmp_path) for n in ("context", "feature")]
    assert files["native"] == files["json"]


def graph_line(nodes, stage="call_graph", edges="[]", extra=""):
    return '{"stage": "%s", "file": "a.py", "nodes": %s, "edges": %s%s}' % (stage, nodes, edges, extra)


NODE = '{"id": "%s", "name": "mod.f", "type": "function", "file": "a.py", "line": 3, "metadata": {"prompt_hash": "h"}}'
GRAPH_CASES = {
    "nodes, repeated and empty ids": [graph_line("[%s, %s, %s]" % (NODE % "g1", NODE % "g1", NODE % "g2")),
                                      graph_line('[{"node_id": "", "id": null, "feature_id": "g3", "name": "x"}, '
                                                 '{"node_id": 0, "id": "", "name": "none"}, {"id": 7, "x": 1}]'),
                                      graph_line("[%s, %s]" % (NODE % "g2", NODE % "g4"), stage="global_call_graph")],
    "assigned prompts": [graph_line('[{"id": "a1", "name": "=P", "call_type": "prompt.definition"}, '
                                    '{"id": "a2", "name": "=P", "call_type": "llm.call"}, {"id": "a3", "name": ["=P"]}]')],
    "metadata feeds the leading keys": [graph_line(
        '[{"id": "m1", "metadata": {"prompt_reference": "R", "prompt_file": "f.py", "prompt_hash_normalized": "n"}, '
        '"raw_hash": "", "extra": [1, {"a": null}], "extra": {"b": 2}}, {"id": "m2", "metadata": {}}]')],
    "escaped keys and values": [graph_line('[{"\\u0069d": "e1", "n\\u0061me": "\\ud800x", "met\\u0061data": {"k": '
                                           '"\\u00e9"}}]', edges='[{"from": "\\ud83d\\ude00", "to": "\\/"}]')],
    "repeated stage and nodes": [
        '{"stage": "call_graph", "nodes": [%s], "stage": "detection", "feature_id": "r1"}' % (NODE % "r0"),
        '{"stage": "detection", "nodes": [%s], "stage": "call_graph", "nodes": [%s]}' % (NODE % "r2", NODE % "r3"),
        '{"stage": "call_graph", "nodes": "none", "nodes": [%s], "nodes": []}' % (NODE % "r4")],
    "values the reader leaves to json": [
        graph_line("[%s]" % (NODE % "b1"), edges="[123456789012345678901234567890, -1e999, NaN, -Infinity]"),
        graph_line("[%s]" % (NODE % "b2"), edges="[" * 250 + "]" * 250),
        graph_line('[{"id": "b3", "n": 1234567890123456789012}]'),
        graph_line("[%s]" % (NODE % "b4"), edges='[{"w": Infinity, "x": -0.0, "y": 1.5E+3, "z": ""}]')],
    "malformed skipped values": [
        graph_line("[%s]" % (NODE % "x1"), edges='[{"a": "\\x"}]'),
        graph_line("[%s]" % (NODE % "x2"), edges='[{"a": "tab\there"}]'),
        graph_line("[%s]" % (NODE % "x3"), edges="[01]"),
        graph_line("[%s]" % (NODE % "x4"), edges="[1,]"),
        graph_line("[%s]" % (NODE % "x5"), edges='[{"a" 1}]'),
        graph_line("[%s]" % (NODE % "x6"), edges='[{"a": "\\u12G4"}]'),
        graph_line("[%s]" % (NODE % "x7"), edges="[-]"),
        graph_line("[%s]" % (NODE % "x8"), edges="[nul]"),
        graph_line("[%s]" % (NODE % "x9"), edges="[1.]"),
        graph_line("[%s]" % (NODE % "x10"), edges="[") + "]",
        graph_line("[%s]" % (NODE % "x11"), edges="[]") + " x",
        graph_line("[%s, 3]" % (NODE % "x12"))[:-1]],
    "records taken, passed over or skipped": [
        '{"stage": "workflow", "file": "a.py", "functions": ["f"], "edges": [{"from": 1}]}',
        '{"stage": "global_detection", "detections": [{"id": "gd"}], "count": 1}',
        '{"stage": "detection", "call_type": "prompt.definition", "feature_id": "p1", "raw_text": "x"}',
        '{"stage": "detection", "call_type": "llm.call", "feature_id": "d1", "arguments": [{"k": "v"}], '
        '"metadata": {"prompt_reference": "R"}, "file": "", "prompt_file": "p.py"}',
        '{"stage": "context", "id": "c1", "role": "agent", "decorators": [], "class_context": "C"}',
        '{"stage": "other", "node_id": "o1", "node_id": "o2", "x": {"y": [1, 2, {"z": null}]}}',
        '{"stage": "other", "feature_id": "o3"}',
        '{"stage": "global_metadata", "prompt_definitions": [{"qualified_name": "m.P", "line": 4, "file": "m.py", '
        '"name": "P", "hash": "h"}], "prompts": [{"x": 1}]}',
        '{"stage": "detection", "feature_id": "d1", "call_type": "again"}'],
    "records starting as the scanner writes them, with arrays and objects where texts are expected": [
        '{"stage": "context", "id": "k1", "role": "agent"}',
        '{"stage": "detection", "node_id": [], "id": "k1", "feature_id": "k2", "call_type": "llm.call"}',
        '{"stage": "context", "node_id": {}, "id": "k1", "role": "tool"}',
        '{"stage": "detection", "node_id": ["k1"], "call_type": "llm.call", "feature_id": "k3"}',
        '{"stage": "detection", "call_type": "prompt.definition", "feature_id": "k4", "metadata": {"a": [1]}}',
        '{"stage": "context", "id": "k5", "metadata": [1], "metadata": {"prompt_reference": "R"}, "file": ["a"]}',
        '{"stage": "detection", "feature_id": "k6", "arguments": [1,]}',
        '{"stage": "context", "id": "k7", "x": [123456789012345678901234567890, NaN, {"y": "\\ud800"}]}',
        '{"stage": "detection", "call_type": ["prompt.definition"], "feature_id": "k8"}',
        '{"stage": "context", "stage": "global_metadata", "prompt_definitions": [{"name": "P", "hash": "k9"}]}'],
    "nodes that are no list of objects": [graph_line('{"id": "n1"}')],
    "an entry that is no object": [graph_line("[%s, 3]" % (NODE % "e1"))],
    "an identifier that is a list": [graph_line('[{"id": ["l1"]}]')],
    "metadata that is a list": [graph_line('[{"id": "ml", "metadata": [1]}]')],
    "metadata that is null": [graph_line('[{"id": "mn", "metadata": null}]')],
    "an int beyond the digit limit in a skipped value": [graph_line("[]", edges="[" + "7" * 5000 + "]")],
}


def merger_outcome(path, capsys):
    try:
        result = ("nodes", m.load_ast_nodes(str(path)))
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        result = ("error", type(e), str(e))
    return result, capsys.readouterr().out


@pytest.mark.parametrize("case", list(GRAPH_CASES))
def test_records_read_in_part_give_what_the_decoded_records_give(tmp_path, capsys, through_json, case):
    """Lines whose arrays and objects are read only where the merger looks: the same nodes, warnings and errors
    as when json.loads decodes every line whole."""
    ast = write_lines(tmp_path / "ast_output.jsonl", GRAPH_CASES[case])
    native, native_out = merger_outcome(ast, capsys)
    through_json()
    reference, reference_out = merger_outcome(ast, capsys)
    assert native[0] == reference[0]
    assert same(native[1], reference[1]) if native[0] == "nodes" else native == reference
    assert native_out == reference_out


NODE_OF_CONTEXT = {"node_id": "n1", "repo_relative_path": "app/agent.py", "qualified_name": "Agent.run",
                   "node_type": "llm.call", "class_context": "Agent", "call_type": "llm.call"}
CONTEXT_CASES = {
    "plain": '{"ast_nodes": [%s], "gitingest_data": {"artifacts": [1, 2.5, null]}, "links": [], "stats": {}}',
    "odd values beside the nodes": '{"gitingest_data": [123456789012345678901234567890, NaN, -Infinity, 1E400, '
                                   '"\\ud800", ' + "[" * 150 + "]" * 150 + '], "ast_nodes": [%s], "links": []}',
    "repeated members": '{"ast_nodes": [], "stats": 1, "ast_nodes": [%s], "stats": {"x": [1]}, "links": [], '
                        '"links": [{"ast_node_id": "n1", "gitingest_artifact_id": "a"}]}',
    "an int beyond the digit limit beside the nodes": '{"ast_nodes": [%s], "stats": ' + "7" * 5000 + "}",
}


def classifier_outcome(path, out):
    try:
        cl.run_classifier(str(path), str(out))
        return ("feature", out.read_bytes())
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return ("error", type(e), str(e))


@pytest.mark.parametrize("case", list(CONTEXT_CASES))
def test_context_members_the_classifier_passes_over(tmp_path, through_json, case):
    """The classifier makes only the nodes and links of the merged context: the same features, or the same error,
    as when json.loads decodes the whole document."""
    path = tmp_path / "context.json"
    path.write_text(CONTEXT_CASES[case] % json.dumps(NODE_OF_CONTEXT, indent=2))
    native = classifier_outcome(path, tmp_path / "native.json")
    through_json()
    assert native == classifier_outcome(path, tmp_path / "json.json")


def test_a_replaced_classification_gets_the_whole_context(tmp_path, monkeypatch):
    path = tmp_path / "context.json"
    path.write_text(CONTEXT_CASES["plain"] % json.dumps(NODE_OF_CONTEXT))
    seen = []
    monkeypatch.setattr(cl, "classify_all_features", lambda data: seen.append(data) or [])
    cl.run_classifier(str(path), str(tmp_path / "feature.json"))
    assert seen == [json.loads(path.read_text())]


# Objects read one after the other, whose keys are mostly those of the object before, in the same order: each
# key differs from the one read at its place before only in the ways listed.
KEY_SEQUENCE_CASES = {
    "the same keys again": [{"ab": 1, "cd": 2}, {"ab": 3, "cd": 4}, {"ab": 5, "cd": 6}],
    "a longer key starting with the one before": [{"ab": 1}, {"abc": 2}, {"ab": 3}],
    "a shorter key the one before starts with": [{"abc": 1}, {"ab": 2}, {"a": 3}, {"": 4}],
    "the same characters written with escapes": '[{"ab": 1}, {"a\\u0062": 2}, {"ab": 3}, {"a\\/b": 4}, {"a/b": 5}]',
    "a key holding a quote or a backslash": r'[{"a\"b": 1}, {"a\"b": 2}, {"a\\b": 3}, {"a\\b": 4}]',
    "a repeated key": '[{"a": 1, "a": 2}, {"a": 3, "b": 4, "a": 5}, {"b": 6, "a": 7}]',
    "the same keys at other depths": [{"x": {"x": {"x": 1}}}, {"x": {"y": 2}}, {"y": {"x": {"y": 3}}}],
    "long keys": [{"k" * 80: 1}, {"k" * 80: 2}, {"k" * 79: 3}, {"k" * 81: 4}],
    "keys beyond ASCII and lone surrogates": '[{"ab": 1}, {"\\u00e9b": 2}, {"\\ud800": 3}, {"ab": 4}]',
    "white space around keys": '[{"ab":1,"cd":2}, { "ab" : 3 , "cd" :4}, {\n"ab"\n:\n5}]',
    "other keys of the same length": [{"ab": 1, "cd": 2}, {"cd": 3, "ab": 4}, {"ef": 5, "gh": 6}],
    "a key without its closing quote": '[{"a": 1}, {"aX: 2}]',
    "a key cut short at the end": '[{"ab": 1}, {"ab',
    "a bare quote where the key before had an escaped one": r'[{"a\"b": 1}, {"a"b": 2}]',
}


@pytest.mark.parametrize("case", list(KEY_SEQUENCE_CASES))
@pytest.mark.parametrize("raw_beyond_ascii", [False, True])
def test_keys_read_after_keys_like_them(tmp_path, monkeypatch, case, raw_beyond_ascii):
    """The reader reads the keys of the kit's records knowing the key that came after each before; a key that
    differs from that one in any way is read as json.loads reads it (the whole document, natively, as ASCII and as
    text holding characters beyond ASCII)."""
    nodes = KEY_SEQUENCE_CASES[case]
    nodes = nodes if isinstance(nodes, str) else json.dumps(nodes)
    text = '{"ast_nodes": %s, "links": [%s]}' % (nodes, nodes)
    if raw_beyond_ascii:
        text += " " * 3 + "\n"
        text = text.replace('"links"', '"\u00e9": 1, "links"')
    path = tmp_path / "context.json"
    path.write_text(text, encoding="utf-8")
    seen = []
    monkeypatch.setattr(cl, "classify_all_features", lambda data: seen.append(data) or [])
    try:
        cl.run_classifier(str(path), str(tmp_path / "feature.json"))
        native = ("data", seen[0])
    except json.JSONDecodeError as e:
        native = ("error", str(e))
    try:
        reference = ("data", json.loads(text))
    except json.JSONDecodeError as e:
        reference = ("error", str(e))
    assert native[0] == reference[0]
    assert same(native[1], reference[1]) if native[0] == "data" else native == reference
