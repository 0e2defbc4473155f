"""Extraction of the customer's prompts from the scanner output."""

import datetime
import gc
import json
import os
import re

import pytest

from kestrix.scanner import pipeline as pl
from pipeline_support import STAMP, lines_of

ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


def detection(raw_hash, text, **extra):
    rec = {
        "stage": "detection", "call_type": "prompt.definition", "raw_hash": raw_hash, "raw_text": text,
        "normalized_hash": f"n{raw_hash}", "template_normalized_hash": f"t{raw_hash}",
        "normalized_text": text.lower(), "variable_name": "PROMPT", "file": "app/main.py", "line": 3,
        "function": "<module>", "is_fstring": False,
    }
    rec.update(extra)
    return rec


def definition(hash_, text, **extra):
    pd = {"hash": hash_, "raw_text": text, "name": "SYSTEM_PROMPT", "qualified_name": "app.prompts.SYSTEM_PROMPT",
          "file": "app/prompts.py", "line": 7}
    pd.update(extra)
    return pd


def global_record(*defs):
    return {"stage": "global_metadata", "provenance": {}, "prompt_definitions": list(defs)}


def write_jsonl(path, *items, end="\n"):
    """Writes records (dicts are encoded, str lines go in as they are)."""
    text = end.join(i if isinstance(i, str) else json.dumps(i) for i in items) + end
    path.write_bytes(text.encode("utf-8"))
    return path


def extract(tmp_path, *items, end="\n", verbose=False):
    ast = write_jsonl(tmp_path / "ast_output.jsonl", *items, end=end)
    out = pl.extract_customer_prompts(ast, tmp_path, verbose)
    return out, (json.loads((tmp_path / "customer_prompts.json").read_text("utf-8")) if out else None)


def test_document_from_detections_and_global_record(tmp_path, capsys):
    items = [
        {"stage": "context", "name": "x"},
        detection("aaaa", "You are a helpful assistant.", line=4),
        "not json {",
        detection("bbbb", "Résumé:\tsummarise {doc}", variable_name="template", function="Agent.run",
                  is_fstring=True, line=10),
        global_record(definition("aaaa", "You are a helpful..."),  # already seen through its detection
                      definition("cccc", "Rubric: score 1-5", normalized_hash="nc", template_normalized_hash="tc")),
    ]
    out, doc = extract(tmp_path, *items)
    assert out == tmp_path / "customer_prompts.json"
    assert list(doc) == ["version", "count", "prompts", "source", "timestamp"]
    assert doc["version"] == "1.0" and doc["count"] == 3
    assert doc["source"] == str(tmp_path / "ast_output.jsonl") and ISO.match(doc["timestamp"])
    assert [p["hash"] for p in doc["prompts"]] == ["aaaa", "bbbb", "cccc"]
    assert doc["prompts"][1] == {
        "hash": "bbbb", "normalized_hash": "nbbbb", "template_hash": "tbbbb", "text": "Résumé:\tsummarise {doc}",
        "normalized": "résumé:\tsummarise {doc}", "name": "template", "file": "app/main.py", "line": 10,
        "function": "Agent.run", "is_fstring": True,
    }
    # A module constant: no normalised text, no f-string flag, its scope from the qualified name.
    assert doc["prompts"][2] == {
        "hash": "cccc", "normalized_hash": "nc", "template_hash": "tc", "text": "Rubric: score 1-5",
        "normalized": "", "name": "SYSTEM_PROMPT", "file": "app/prompts.py", "line": 7,
        "function": "app.prompts", "is_fstring": False,
    }
    text = (tmp_path / "customer_prompts.json").read_text("utf-8")
    assert text == json.dumps(doc, indent=2, ensure_ascii=False)
    assert "Résumé:\\tsummarise" in text and not text.endswith("\n")
    assert capsys.readouterr().out == ""


def _hashes(doc):
    return [p["hash"] for p in doc["prompts"]]


@pytest.mark.parametrize("items, expected", [
    pytest.param([], [], id="empty-file"),
    pytest.param(["", "   ", "\t"], [], id="blank-lines"),
    pytest.param([detection("h1", "first"), detection("h1", "second")], ["h1"], id="first-of-a-hash-wins"),
    pytest.param([detection("h1", ""), detection("h1", "later")], ["h1"], id="empty-text-does-not-mark-hash"),
    pytest.param([detection("", "text"), detection(0, "text"), detection(None, "t")], [], id="unset-hash"),
    pytest.param([dict(detection("h1", "x"), call_type="llm.call"), dict(detection("h2", "y"), stage="Detection"),
                  {"stage": "global_metadata"}, {"call_type": "prompt.definition", "raw_hash": "h3", "raw_text": "z"}],
                 [], id="other-records"),
    pytest.param([global_record(definition("g1", "a")), detection("g1", "b")], ["g1"], id="global-record-first"),
    pytest.param([' {"stage": "global\\u005fmetadata", "prompt_definitions": [{"hash": "e1", "raw_text": "x"}]} '],
                 ["e1"], id="escaped-stage-name"),
    pytest.param(['{"stage": "context", "call_type": "prompt.definition", "raw_hash": "k1", "raw_text": "x", '
                  '"stage": "detection"}',
                  '{"stage": "detection", "call_type": "prompt.definition", "raw_hash": "k2", "raw_text": "x", '
                  '"stage": "context"}'], ["k1"], id="last-of-a-repeated-key"),
    pytest.param(['{"st\\u0061ge": "detection", "call_type": "prompt\\u002edefinition", "raw_hash": "k3", '
                  '"raw_text": "x"}'], ["k3"], id="escaped-key-and-call-type"),
    pytest.param([json.dumps({"stage": "call_graph", "nodes": [detection("k4", "x")]}),
                  json.dumps({"stage": "detection", "call_type": {"v": "prompt.definition"}, "raw_hash": "k5",
                              "raw_text": "x"})], [], id="nested-or-non-text-members"),
    pytest.param([json.dumps({"stage": "detection", "call_type": "prompt.definition", "raw_hash": "d1",
                              "raw_text": "x", "deep": [[[[[[[[[[1]]]]]]]]]]}) + " trailing"],
                 [], id="extra-data-skipped"),
])
def test_which_candidates_are_kept(tmp_path, items, expected):
    out, doc = extract(tmp_path, *items)
    assert out is not None and _hashes(doc) == expected and doc["count"] == len(expected)


def test_members_read_at_every_offset(tmp_path):
    # Escapes and text that reads like a member, at every place of a sixteen-byte
    # block: only the record's own members decide, and a record that matters is kept.
    items, expected = [], []
    for k in range(40):
        pad = "a" * k
        items.append(detection(f"a{k}", "x", pad=pad + '\\", "stage": "context'))
        items.append(detection(f"b{k}", "x", pad=pad + '\\\\", "stage": "context", "x": "'))
        items.append(detection(f"c{k}", "x", nested={"stage": "context", "v": [pad, {"call_type": "llm.call"}]}))
        items.append(detection(f"d{k}", "x", stage="context", pad=pad + '{"stage": "detection"}'))
        expected += [f"a{k}", f"b{k}", f"c{k}"]
    out, doc = extract(tmp_path, *items)
    assert out is not None and _hashes(doc) == expected


def test_empty_output_layout_and_verbose_lines(tmp_path, capsys):
    out, doc = extract(tmp_path, verbose=True)
    text = (tmp_path / "customer_prompts.json").read_text()
    assert '"prompts": [],' in text
    assert lines_of(capsys.readouterr().out) == [
        "Extracting customer prompts from AST output...",
        f"Customer prompts extracted: {out} (0 unique prompts)",
    ]


@pytest.mark.parametrize("end", ["\r\n", "\r"])
def test_line_ends(tmp_path, end):
    _, doc = extract(tmp_path, detection("h1", "a"), "bad", detection("h2", "b"), end=end)
    assert _hashes(doc) == ["h1", "h2"]


def test_byte_order_mark_makes_first_line_invalid(tmp_path):
    ast = tmp_path / "ast_output.jsonl"
    ast.write_bytes(b"\xef\xbb\xbf" + (json.dumps(detection("h1", "a")) + "\n" + json.dumps(detection("h2", "b"))).encode())
    pl.extract_customer_prompts(ast, tmp_path)
    assert _hashes(json.loads((tmp_path / "customer_prompts.json").read_text())) == ["h2"]


def test_copies_values_as_found(tmp_path):
    minimal = {"stage": "detection", "call_type": "prompt.definition", "raw_hash": "m1", "raw_text": "t",
               "normalized_hash": None, "line": None}
    _, doc = extract(tmp_path, minimal,
                     global_record(definition("g1", "x", qualified_name="NOPOINT", is_fstring=None),
                                   {"hash": "g2", "raw_text": "y"}))
    first, second, third = doc["prompts"]
    assert first == {"hash": "m1", "normalized_hash": None, "template_hash": "", "text": "t", "normalized": "",
                     "name": "", "file": "", "line": None, "function": "", "is_fstring": False}
    assert second["function"] == "" and second["is_fstring"] is None
    assert third["function"] == "" and third["name"] == "" and third["line"] == 0


def test_records_across_read_blocks(tmp_path):
    # Lines longer than a read block, and a line end split between two blocks.
    big = detection("b1", "x" * (1 << 20))
    filler = json.dumps({"stage": "context", "pad": "p" * ((1 << 20) - 40)})
    _, doc = extract(tmp_path, big, filler, detection("b2", "after"), filler, global_record(definition("b3", "y")),
                     end="\r\n")
    assert _hashes(doc) == ["b1", "b2", "b3"] and len(doc["prompts"][0]["text"]) == 1 << 20


def test_timestamp_is_local_time(tmp_path, monkeypatch):
    class Clock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 5, 6, 9, 5, 3)
    monkeypatch.setattr(pl, "datetime", Clock)
    _, doc = extract(tmp_path, detection("h1", "a"))
    assert doc["timestamp"] == "2024-05-06T09:05:03"


def _fifo(tmp_path):
    path = tmp_path / "fifo.jsonl"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("make_input, folder", [
    pytest.param(lambda d: d / "missing.jsonl", lambda d: d, id="missing-input"),
    pytest.param(lambda d: d, lambda d: d, id="input-is-folder"),
    pytest.param(_fifo, lambda d: d, id="input-is-fifo"),
    pytest.param(lambda d: write_jsonl(d / "a.jsonl", detection("h", "t")), lambda d: d / "nope", id="missing-output-folder"),
    pytest.param(lambda d: write_jsonl(d / "a.jsonl", detection("h", "t"), "[1, 2]"), lambda d: d, id="array-line"),
    pytest.param(lambda d: write_jsonl(d / "a.jsonl", global_record(definition("h", "t")) | {"prompt_definitions": 5}),
                 lambda d: d, id="definitions-not-a-list"),
    pytest.param(lambda d: write_jsonl(d / "a.jsonl", global_record("text")), lambda d: d, id="definition-not-an-object"),
    # Deeper than the json module's C recursion limit on every interpreter (3.13's
    # is above 5000: there a line 5000 deep is only malformed, and skipped).
    pytest.param(lambda d: write_jsonl(d / "a.jsonl", detection("h", "t"), '{"a": ' * 20000), lambda d: d,
                 id="too-deep-to-decode"),
    pytest.param(lambda d: write_jsonl(d / "a.jsonl", {"stage": "detection", "call_type": "prompt.definition",
                                                       "raw_hash": ["x"], "raw_text": "t"}),
                 lambda d: d, id="unhashable-hash"),
    pytest.param(lambda d: write_jsonl(d / "a.jsonl", detection("h", "t", raw_text="\ud800")), lambda d: d,
                 id="lone-surrogate"),
])
def test_failures_print_one_line_and_return_none(tmp_path, capsys, make_input, folder):
    (tmp_path / "customer_prompts.json").write_text("earlier")
    out = pl.extract_customer_prompts(make_input(tmp_path), folder(tmp_path))
    assert out is None
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and STAMP.match(lines[0])
    assert STAMP.sub("", lines[0]).startswith("Error extracting customer prompts: ")
    assert (tmp_path / "customer_prompts.json").read_text() == "earlier"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def test_fifo_input_fails_as_every_reader_does(tmp_path, capsys):
    # The kit's readers all refuse a FIFO with the same OSError (errno EINVAL).
    fifo = _fifo(tmp_path)
    assert pl.extract_customer_prompts(fifo, tmp_path) is None
    line = STAMP.sub("", capsys.readouterr().out.splitlines()[0])
    assert line == f"Error extracting customer prompts: [Errno 22] Not a regular file: '{fifo}'"


def test_invalid_utf8_fails(tmp_path, capsys):
    ast = tmp_path / "a.jsonl"
    ast.write_bytes(json.dumps(detection("h", "t")).encode() + b"\n{\"x\": \"\xff\"}\n")
    assert pl.extract_customer_prompts(ast, tmp_path, True) is None
    out = lines_of(capsys.readouterr().out)
    assert out[0] == "Extracting customer prompts from AST output..."
    assert out[1].startswith("Error extracting customer prompts: 'utf-8' codec can't decode byte 0xff")
    assert not (tmp_path / "customer_prompts.json").exists()


def test_failure_outside_the_guarded_part_propagates(tmp_path):
    with pytest.raises(TypeError):
        pl.extract_customer_prompts(tmp_path / "a.jsonl", None)


def test_second_call_replaces_the_file(tmp_path):
    extract(tmp_path, detection("h1", "a"))
    _, doc = extract(tmp_path, detection("h2", "b"))
    assert _hashes(doc) == ["h2"]


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_paused_while_running_and_restored(tmp_path, monkeypatch, enabled):
    seen = []

    class Clock(datetime.datetime):
        fail = False

        @classmethod
        def now(cls, tz=None):
            seen.append(gc.isenabled())
            if cls.fail:
                cls.fail = False  # once: the error's own log line reads the clock too
                raise RuntimeError("clock")
            return cls(2024, 5, 6, 9, 5, 3)
    monkeypatch.setattr(pl, "datetime", Clock)
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        out, doc = extract(tmp_path, detection("h1", "a"))
        assert doc["count"] == 1 and seen == [False] and gc.isenabled() is enabled
        Clock.fail = True
        out, _ = extract(tmp_path, detection("h1", "a"))
        assert out is None and seen[:2] == [False, False] and gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
