"""Within one pipeline run the merger takes the scan's records from memory
instead of reading ast_output.jsonl back: every output byte stays what reading
the file gives (the stages run one by one, outside a run), records whose line
is not their exact image (a redacted secret, a tuple, NaN) are read from the
file, a file changed after the scan is read as it is, and nothing is left once
the run is over."""

import json
import math
import re
import shutil
from pathlib import Path

import pytest

import kestrix.scanner.core.ast_scanner as sm
from kestrix.scanner import pipeline as pl
from kestrix.scanner.core import merger
from pipeline_support import SLOTS, lines_of, thread_state

AST_OUTPUT = "ast_output.jsonl"

def left():
    """What the open pipeline run on this thread holds for the next stages ({kind: (identity, objects)}), or None
    outside a run."""
    return thread_state().get(SLOTS)


APP = '''from openai import OpenAI

from app.prompts import SYSTEM_PROMPT

client = OpenAI()
GREETING_PROMPT = "You are a friendly assistant. Greet the user by name."


@tool
@traced
def answer(question):
    template = "Answer the question carefully: {question} TOKEN"
    return client.chat.completions.create(
        model="gpt-4o",
        messages=[{"role": "system", "content": SYSTEM_PROMPT},
                  {"role": "user", "content": template.format(question=question)}],
        temperature=0.2,
    )
'''

PROMPTS = '''SYSTEM_PROMPT = """You are a support agent for Acme. Answer politely and cite the manual."""
'''


def make_repo(root, secret):
    (root / "app").mkdir(parents=True)
    (root / "app" / "__init__.py").write_text("")
    # A token in a prompt, which the scan's output redacts.
    app = APP.replace("TOKEN", "ghp_Pl4ntedPromptToken0005abcdefghijklmnop" if secret else "")
    (root / "app" / "main.py").write_text(app)
    (root / "app" / "prompts.py").write_text(PROMPTS)
    (root / "README.md").write_text("# Acme support bot\n")
    return root


STAMPS = re.compile(r'"(scan_version_id|timestamp|generated_at)": "[^"]*"')


def outputs(out):
    """context.json and feature.json, the run's time stamp and id masked, and the scan's lines."""
    texts = {name: STAMPS.sub(r'"\1": "X"', (out / name).read_text())
             for name in ("context.json", "feature.json", "customer_prompts.json") if (out / name).exists()}
    texts["ast_output.jsonl"] = (out / "ast_output.jsonl").read_text()
    return texts


def stage_by_stage(repo, out):
    """The six stages one after the other with no run open: each reads its input file."""
    out.mkdir(parents=True)
    repo = Path(repo).resolve()
    ast = pl.run_ast_scanner(repo, out, False)
    pl.extract_customer_prompts(ast, out, False)
    meta = pl.run_gitingest_preprocessor(pl.run_gitingest(repo, out, False), out, False)
    pl.run_stage1_classifier(pl.run_merger(ast, meta, out, False), out, False)


def both_ways(repo, out, capsys):
    """(outputs and printed lines of the pipeline run, the same of the stages one by one, what the scan left for
    the merger: each record or the byte range of its line)."""
    seen = {}
    prompts = pl.extract_customer_prompts

    def after_scan(*args):
        seen["handed"] = list(left()[AST_OUTPUT][1]) if AST_OUTPUT in left() else None
        return prompts(*args)

    classifier = pl.run_stage1_classifier

    def after_merger(*args):
        seen["after_merger"] = dict(left())
        return classifier(*args)

    capsys.readouterr()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(pl, "extract_customer_prompts", after_scan)
        mp.setattr(pl, "run_stage1_classifier", after_merger)
        pl.run_local_pipeline(str(repo), str(out))
    assert AST_OUTPUT not in seen["after_merger"] and left() is None
    piped = outputs(out), lines_of(capsys.readouterr().out)
    shutil.rmtree(out)
    stage_by_stage(repo, out)
    alone = outputs(out), lines_of(capsys.readouterr().out)
    return piped, alone, seen["handed"]


@pytest.mark.parametrize("secret", [False, True], ids=["clean", "planted secret"])
def test_pipeline_outputs_equal_the_stages_reading_their_files(tmp_path, capsys, secret):
    repo = make_repo(tmp_path / "repo", secret)
    piped, alone, handed = both_ways(repo, tmp_path / "out", capsys)
    assert piped == alone
    lines = piped[0]["ast_output.jsonl"].encode().split(b"\n")
    assert len(handed) == len(lines)
    ranges = [(i, h) for i, h in enumerate(handed) if isinstance(h, tuple)]
    # The lines with the redacted token are read from the file; every other record is handed over.
    assert all(b"REDACTED" in lines[i] for i, _ in ranges)
    assert bool(ranges) == secret and len(ranges) < len(lines)
    offsets = [0]
    for line in lines:
        offsets.append(offsets[-1] + len(line) + 1)
    assert all(h == (offsets[i], offsets[i] + len(lines[i])) for i, h in ranges)
    # The others are their records, or the part of them the merger reads.
    for i, h in enumerate(handed):
        if not isinstance(h, tuple):
            decoded = json.loads(lines[i])
            if decoded.get("call_type") == "prompt.definition":
                assert h == {}
            elif decoded["stage"] in ("context", "detection"):
                assert h == decoded
            else:
                assert h.items() <= decoded.items()
    assert [sorted(h) for h in handed if isinstance(h, dict) and h.get("stage", "").endswith("call_graph")] == \
        [["nodes", "stage"]] * 4


SHARED = ["shared", "list"]
GRAPH_NODE = {"id": "n1", "name": "f", "type": "function", "file": "a.py", "metadata": {"k": [1]}}


def records():
    """Scan records of every shape the merger's reader treats apart, with objects shared between records."""
    return [
        {"stage": "context", "file": "a.py", "name": "f", "feature_id": "c1", "decorators": SHARED,
         "decorators_context": SHARED, "line": 1},
        {"stage": "detection", "file": "a.py", "feature_id": "d1", "call_type": "llm.call", "arguments": SHARED,
         "confidence": 0.5},
        {"stage": "detection", "file": "a.py", "feature_id": "d2", "call_type": "prompt.definition"},
        {"stage": "detection", "file": "a.py", "feature_id": "c1", "call_type": "llm.call", "extra": 1},
        ["no", "record"],
        {"stage": "call_graph", "file": "a.py", "nodes": [GRAPH_NODE, {"id": "n2", "name": "=p",
                                                                       "call_type": "prompt.definition"},
                                                          {"id": [], "feature_id": "n3", "name": "g"}, {"name": "no id"}],
         "edges": []},
        {"stage": "global_call_graph", "nodes": [GRAPH_NODE, {"id": "n4", "args": SHARED}], "edges": []},
        {"stage": "detection", "file": "b.py", "feature_id": "d5", "score": math.nan},
        {"stage": "context", "file": "b.py", "feature_id": "c6", "pair": ("a", 1)},
        {"stage": "context", "file": "b.py", "feature_id": "c7", "prompt": "token ghp_Pl4ntedPromptToken0005abcdefgh"
                                                                          "ijklmnop"},
        {"node_id": "x8", "id": "y8", "nested": {"list": SHARED}},
        {"id": "", "feature_id": "z9"},
        {"stage": "global_metadata", "prompt_definitions": [{"name": "P", "qualified_name": "a.P", "line": 3,
                                                              "file": "a.py", "hash": "h"}]},
        {"stage": "workflow", "functions": SHARED},
        None,
        "text",
        {"stage": "context", "file": "b.py", "feature_id": "c10", "halves": "\ud83d\ude00"},  # read back joined
    ]


def analyzer_of(recs):
    class Analyzer:
        def __init__(self, *args, **kwargs):
            pass

        def scan_all(self, emit_mode="all"):
            return recs()
    return Analyzer


def mark_lists(nodes):
    for node in nodes:
        for value in node.values():
            if isinstance(value, list):
                value.append("seen")


original_merge, original_load = merger.merge, merger.load_ast_nodes


def appending_merge(nodes, *args):
    """A caller's merge that changes the nodes' lists before merging."""
    mark_lists(nodes)
    return original_merge(nodes, *args)


def appending_load(path):
    """A caller's reading of the nodes that changes the lists of what the module's own reading gives."""
    nodes = original_load(path)
    mark_lists(nodes)
    return nodes


@pytest.mark.parametrize("replaced", [
    {}, {"merge": appending_merge}, {"load_ast_nodes": appending_load},
    {"_normalize_ast_node": merger._normalize_ast_node},
], ids=["native", "merge changing the nodes", "reading changing the nodes", "normalisation replaced"])
def test_records_of_every_shape_reach_the_merger_as_their_lines(tmp_path, capsys, monkeypatch, replaced):
    monkeypatch.setattr(sm, "GlobalAnalyzer", analyzer_of(records))
    for name, fn in replaced.items():
        monkeypatch.setattr(merger, name, fn)
    repo = make_repo(tmp_path / "repo", False)
    piped, alone, handed = both_ways(repo, tmp_path / "out", capsys)
    assert piped == alone
    assert "Warning: Skipping invalid JSON at line 5: Expecting object: line 1 column 1 (char 0)" in piped[1]
    # The records with NaN, a tuple, a token and the halves of a character are read from the file.
    assert [i for i, h in enumerate(handed) if isinstance(h, tuple)] == [7, 8, 9, 16]
    nodes = json.loads(piped[0]["context.json"])["ast_nodes"]
    assert [n["node_id"] for n in nodes][:3] == ["c1", "d1", "n1"]
    if "merge" in replaced or "load_ast_nodes" in replaced:
        assert nodes[0]["decorators"] == nodes[0]["decorators_context"] == ["shared", "list", "seen"]


@pytest.mark.parametrize("bad", [
    {"stage": "call_graph", "nodes": [GRAPH_NODE, 1]},
    {"stage": "global_call_graph", "nodes": {"n": 1}},
    {"stage": "global_metadata", "prompt_definitions": ["p"]},
])
def test_a_record_the_merger_refuses_fails_as_its_line(tmp_path, capsys, monkeypatch, bad):
    monkeypatch.setattr(sm, "GlobalAnalyzer", analyzer_of(lambda: [GRAPH_NODE, bad]))
    repo = make_repo(tmp_path / "repo", False)
    with pytest.raises(TypeError) as piped:
        pl.run_local_pipeline(str(repo), str(tmp_path / "out"))
    assert left() is None
    with pytest.raises(TypeError) as alone:
        stage_by_stage(repo, tmp_path / "alone")
    assert str(piped.value) == str(alone.value)


def test_a_file_changed_after_the_scan_is_read_as_it_is(tmp_path, monkeypatch):
    repo = make_repo(tmp_path / "repo", False)
    preprocessor = pl.run_gitingest_preprocessor

    def rewriting(*args):
        ast = Path(args[1]) / "ast_output.jsonl"
        # The same file and size: only its content and times differ.
        ast.write_text(re.sub(r'"feature_id": "[^"]', '"feature_id": "Y', ast.read_text(), count=1))
        return preprocessor(*args)

    monkeypatch.setattr(pl, "run_gitingest_preprocessor", rewriting)
    out = tmp_path / "out"
    pl.run_local_pipeline(str(repo), str(out))
    ids = [n["node_id"] for n in json.loads((out / "context.json").read_text())["ast_nodes"]]
    assert ids[0].startswith("Y")


PROMPT_RECORDS = "ast_output.jsonl prompt records"


def raw_texts(out):
    return [p["text"] for p in json.loads((out / "customer_prompts.json").read_text())["prompts"]]


def test_the_prompt_extraction_reads_a_file_changed_after_the_scan(tmp_path, monkeypatch):
    scanner = pl.run_ast_scanner

    def rewriting(*args):
        ast = scanner(*args)
        # The same size: only the content and the times differ.
        ast.write_text(ast.read_text().replace("Greet the user by name", "Greet the user by NAME"))
        return ast

    monkeypatch.setattr(pl, "run_ast_scanner", rewriting)
    out = tmp_path / "out"
    pl.run_local_pipeline(str(make_repo(tmp_path / "repo", True)), str(out))
    assert any("by NAME" in t for t in raw_texts(out)) and not any("by name" in t for t in raw_texts(out))


@pytest.mark.parametrize("replaced_loads, taken", [(False, True), (True, False)])
def test_the_prompt_extraction_takes_the_scan_records_where_it_reads_natively(tmp_path, monkeypatch,
                                                                             replaced_loads, taken):
    if replaced_loads:
        monkeypatch.setattr(json, "loads", passing_on(json.loads))
    prompts = pl.extract_customer_prompts
    seen = {}

    def before_prompts(*args):
        handed = left()[PROMPT_RECORDS][1]
        seen["kinds"] = [type(r).__name__ if isinstance(r, tuple) else r["stage"] for r in handed]
        # A change made in memory only, which shows where the records were taken from.
        for r in handed:
            if isinstance(r, dict) and r.get("call_type") == "prompt.definition":
                r["raw_text"] = r["raw_text"].replace("by name", "in memory")
        return prompts(*args)

    monkeypatch.setattr(pl, "extract_customer_prompts", before_prompts)
    out = tmp_path / "out"
    pl.run_local_pipeline(str(make_repo(tmp_path / "repo", True)), str(out))
    # Prompt definitions (and the repository-wide metadata) as records, the lines with the token by their offsets.
    assert {"detection", "tuple"} <= set(seen["kinds"]) <= {"detection", "global_metadata", "tuple"}
    assert any("in memory" in t for t in raw_texts(out)) == taken


def passing_on(fn):
    return lambda *args, **kwargs: fn(*args, **kwargs)


@pytest.mark.parametrize("owner, name, taken", [
    (None, None, True),
    (merger, "load_ast_nodes", True),  # a caller's wrapper around the module's own reading
    (merger, "_normalize_ast_node", False),
    (json, "loads", False),
])
def test_the_merger_takes_the_records_only_where_it_reads_natively(tmp_path, monkeypatch, owner, name, taken):
    if owner:
        monkeypatch.setattr(owner, name, passing_on(getattr(owner, name)))
    prompts = pl.extract_customer_prompts

    def after_scan(*args):
        # A change made in memory only, which shows where the merger took the records.
        handed = left()[AST_OUTPUT][1]
        next(r for r in handed if isinstance(r, dict) and r.get("stage") == "context")["feature_id"] = "in memory"
        return prompts(*args)

    monkeypatch.setattr(pl, "extract_customer_prompts", after_scan)
    out = tmp_path / "out"
    pl.run_local_pipeline(str(make_repo(tmp_path / "repo", False)), str(out))
    ids = [n["node_id"] for n in json.loads((out / "context.json").read_text())["ast_nodes"]]
    assert ("in memory" in ids) == taken
