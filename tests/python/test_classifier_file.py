"""The classifier's entry points: the feature file from a merged context, byte for byte,
the library call's failures and the command line."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import kestrix.scanner
from kestrix.scanner.core import stage1_classifier as sc

PYTHON_DIR = str(Path(__file__).resolve().parents[2] / "python")


def context_node(node_id, path, qualified_name, node_type, stage, class_context=None, **extra):
    return {"node_id": node_id, "qualified_name": qualified_name, "node_type": node_type, "prompt_reference": None,
            "repo_relative_path": path, "stage": stage, "class_context": class_context, **extra}


MERGED = {
    "scan_version_id": "5f0c6a7e-0000-4000-8000-000000000001",
    "ast_source": "ast_output.jsonl",
    "gitingest_source": "gitingest_metadata.json",
    "ast_nodes": [
        context_node("app/agents.py:5:ResearchAgent", "app/agents.py", "ResearchAgent", "class", "context",
                     role="agent_orchestrator"),
        context_node("app/agents.py:9:ResearchAgent.run", "app/agents.py", "ResearchAgent.run", "method", "context",
                     "ResearchAgent", role="llm_caller"),
        context_node("app/agents.py:11:openai.chat.completions.create", "app/agents.py", None, "llm.call", "detection",
                     call_type="llm.call", function="ResearchAgent.run", line=11,
                     arguments={"positional_args": [], "keyword_args": {"model": "'gpt-4o'"}}),
        context_node("app/agents.py:20:search_tool", "app/agents.py", "search_tool", "function", "context",
                     role="utility"),
        context_node("app/rag.py:7:vectorstore.as_retriever", "app/rag.py", None, "retriever.query", "detection",
                     call_type="retriever.query", function="answer", line=7),
        context_node("app/rag.py:15:query_rewriter", "app/rag.py", "query_rewriter", "function", "context",
                     role="utility"),
        context_node("app/prompts.py:3:JUDGE_PROMPT", "app/prompts.py", "JUDGE_PROMPT", "prompt.definition",
                     "detection", call_type="prompt.definition", function="<module>", prompt_reference="judge_rubric"),
        context_node("app/caf\u00e9.py:2:R\u00e9sum\u00e9.run \U0001F600", "app/caf\u00e9.py", "R\u00e9sum\u00e9.run",
                     "method", "context", "R\u00e9sum\u00e9", workflow_stage="evaluate"),
        {"qualified_name": "orphan\tnode \"x\"", "node_type": "function"},
        context_node("app/tools.py:3:load_and_process_docs", "app/tools.py", "load_and_process_docs", "function",
                     "context", role="data_loader"),
        context_node("app/tools.py:12:Toolbox.fetch", "app/tools.py", "Toolbox.fetch", "method", "context", "Toolbox"),
    ],
    "gitingest_data": {"stage": "external_metadata", "artifacts": []},
    "links": [
        {"link_id": "l1", "ast_node_id": "app/prompts.py:3:JUDGE_PROMPT",
         "gitingest_artifact_id": "git:prompts/judge.md:prompt_block", "link_type": "soft", "confidence": 0.7},
        {"link_id": "l2", "ast_node_id": "app/rag.py:7:vectorstore.as_retriever",
         "gitingest_artifact_id": "cfg:config.yaml", "link_type": "hard", "confidence": 1.0},
    ],
    "stats": {"ast_nodes": 11, "links": 2},
}


def record(feature_id, kind, flags, sources, path, cls):
    lines = [f'    "feature_id": {feature_id},', f'    "feature_kind": "{kind}",']
    lines += [f'    "{name}": {"true" if name in flags else "false"},'
              for name in ("has_retrieval", "has_tools", "has_llm_judge", "has_loop")]
    if sources:
        lines += ['    "source_nodes": ['] + [f"      {s}," for s in sources[:-1]] + [f"      {sources[-1]}", "    ],"]
    else:
        lines += ['    "source_nodes": [],']
    lines += [f'    "repo_relative_path": "{path}",', f'    "class_context": "{cls}"']
    return "  {\n" + "\n".join(lines) + "\n  }"


RECORDS = [
    ('"app/agents.py:5:ResearchAgent"', "generic_llm_feature", set(), ['"app/agents.py:5:ResearchAgent"'],
     "app/agents.py", "GLOBAL"),
    ('"app/agents.py:9:ResearchAgent.run"', "tool_agent", {"has_tools"},
     ['"app/agents.py:9:ResearchAgent.run"', '"app/agents.py:20:search_tool"',
      '"app/agents.py:11:openai.chat.completions.create"'], "app/agents.py", "ResearchAgent"),
    ('"app/rag.py:7:vectorstore.as_retriever"', "agentic_rag", {"has_retrieval", "has_loop"},
     ['"app/rag.py:7:vectorstore.as_retriever"', '"app/rag.py:15:query_rewriter"'], "app/rag.py", "GLOBAL"),
    ('"app/prompts.py:3:JUDGE_PROMPT"', "prompt_library", {"has_llm_judge"}, ['"app/prompts.py:3:JUDGE_PROMPT"'],
     "app/prompts.py", "GLOBAL"),
    (r'"app/caf\u00e9.py:2:R\u00e9sum\u00e9.run \ud83d\ude00"', "validation_pipeline", {"has_llm_judge"},
     [r'"app/caf\u00e9.py:2:R\u00e9sum\u00e9.run \ud83d\ude00"'], r"app/caf\u00e9.py", r"R\u00e9sum\u00e9"),
    (r'"orphan\tnode \"x\""', "generic_llm_feature", set(), [r'"orphan\tnode \"x\""'], "UNKNOWN", "GLOBAL"),
    ('"unknown_feature"', "generic_llm_feature", set(), [], "app/tools.py", "GLOBAL"),
    ('"app/tools.py:12:Toolbox.fetch"', "tool_agent", {"has_tools"},
     ['"app/tools.py:12:Toolbox.fetch"', '"app/tools.py:3:load_and_process_docs"'], "app/tools.py", "Toolbox"),
]

EXPECTED = "[\n" + ",\n".join(record(*r) for r in RECORDS) + "\n]"

PLACEHOLDER = """[
  {
    "error": "No features found in input",
    "feature_id": "none",
    "feature_kind": "generic_llm_feature",
    "has_retrieval": false,
    "has_tools": false,
    "has_llm_judge": false,
    "has_loop": false,
    "source_nodes": []
  }
]"""


def write_context(path, data=MERGED):
    path.write_text(json.dumps(data, indent=2), encoding="utf-8")
    return path


def test_feature_file_byte_for_byte(tmp_path):
    ctx = write_context(tmp_path / "context.json")
    out = tmp_path / "feature.json"
    out.write_text("x" * 100000)
    assert kestrix.scanner.run_classifier(context_path=str(ctx), output_path=str(out)) == str(out)
    assert out.read_bytes() == EXPECTED.encode("ascii")


@pytest.mark.parametrize("data", [{}, {"ast_nodes": [], "links": []}])
def test_placeholder_for_no_features(tmp_path, data):
    ctx = write_context(tmp_path / "context.json", data)
    sc.run_classifier(str(ctx), str(tmp_path / "f.json"))
    assert (tmp_path / "f.json").read_bytes() == PLACEHOLDER.encode("ascii")


def test_returns_the_output_path_as_passed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_context(tmp_path / "c.json", {})
    (tmp_path / "out").mkdir()
    assert sc.run_classifier("c.json", Path("out") / "f.json") == os.path.join("out", "f.json")
    assert (tmp_path / "out" / "f.json").exists()


def test_missing_context_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        sc.run_classifier("sub/none.json", "feature.json")
    assert str(info.value) == "Context file does not exist: sub/none.json"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make,error", [
    (lambda p: p.mkdir(), IsADirectoryError),
    (lambda p: p.write_bytes(b"\xef\xbb\xbf{}"), json.JSONDecodeError),
    (lambda p: p.write_bytes(b'{"ast_nodes": "\xff"}'), UnicodeDecodeError),
    (lambda p: p.write_text("{", encoding="utf-8"), json.JSONDecodeError),
    (lambda p: p.write_text("[]", encoding="utf-8"), AttributeError),
    (lambda p: p.write_text('{"ast_nodes": [{"calls": null}]}', encoding="utf-8"), TypeError),
])
def test_unreadable_or_malformed_context_leaves_the_output_alone(tmp_path, make, error):
    make(tmp_path / "ctx")
    (tmp_path / "feature.json").write_text("before")
    with pytest.raises(error):
        sc.run_classifier(str(tmp_path / "ctx"), str(tmp_path / "feature.json"))
    assert (tmp_path / "feature.json").read_text() == "before"


def test_output_folder_is_not_created(tmp_path):
    ctx = write_context(tmp_path / "c.json")
    with pytest.raises(FileNotFoundError):
        sc.run_classifier(str(ctx), str(tmp_path / "missing" / "feature.json"))
    assert not (tmp_path / "missing").exists()


def test_entry_points_call_the_grouping_of_the_moment(tmp_path, monkeypatch):
    monkeypatch.setattr(sc, "classify_all_features", lambda data: [{"feature_id": sorted(data)}])
    sc.run_classifier(str(write_context(tmp_path / "c.json", {"b": 1, "a": 2})), str(tmp_path / "f.json"))
    assert (tmp_path / "f.json").read_text() == '[\n  {\n    "feature_id": [\n      "a",\n      "b"\n    ]\n  }\n]'


def run_cli(args, cwd):
    env = {**os.environ, "PYTHONPATH": PYTHON_DIR}
    return subprocess.run([sys.executable, "-m", "kestrix.scanner.core.stage1_classifier_cli", *args], cwd=cwd,
                          env=env, capture_output=True, text=True, encoding="utf-8")


def test_command_line_writes_beside_the_input_and_prints_the_same(tmp_path):
    write_context(tmp_path / "merged.json")
    r = run_cli([str(tmp_path / "merged.json"), "ignored"], tmp_path.parent)
    out = tmp_path / "feature.json"
    assert (r.returncode, r.stdout, r.stderr) == (0, EXPECTED + "\n", f"\u2713 Saved 8 classification(s) to {out}\n")
    assert out.read_bytes() == EXPECTED.encode("ascii")


def test_command_line_bare_file_name_and_placeholder(tmp_path):
    write_context(tmp_path / "merged.json", {"ast_nodes": []})
    r = run_cli(["merged.json"], tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, PLACEHOLDER + "\n",
                                                  "\u2713 Saved 1 classification(s) to feature.json\n")
    assert (tmp_path / "feature.json").read_text() == PLACEHOLDER


@pytest.mark.parametrize("args,make,message", [
    ([], None, "Usage: python stage1_classifier <merged_json_path>"),
    (["nope.json"], None, "Error loading nope.json: [Errno 2] No such file or directory: 'nope.json'"),
    (["bad.json"], lambda d: (d / "bad.json").write_text("{", encoding="utf-8"),
     "Error loading bad.json: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (["sub/c.json"], lambda d: ((d / "sub").mkdir(), write_context(d / "sub" / "c.json", {}),
                                (d / "sub" / "feature.json").mkdir()),
     "Error saving to sub/feature.json: [Errno 21] Is a directory: 'sub/feature.json'"),
])
def test_command_line_failures(tmp_path, args, make, message):
    if make:
        make(tmp_path)
    r = run_cli(args, tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n")


def test_command_line_classification_failure_is_not_handled(tmp_path):
    write_context(tmp_path / "c.json", {"ast_nodes": [{"calls": None}]})
    r = run_cli(["c.json"], tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("Traceback") and r.stderr.endswith("TypeError: 'NoneType' object is not iterable\n")
    assert not (tmp_path / "feature.json").exists()
