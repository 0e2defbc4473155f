"""Credentials that no name marks (tokens of well-known forms, URL passwords, private-key
blocks, the token after "Bearer ") are left out of every text the scanner writes: format_output
in each form, natively and through the json module, run_scanner's output file and the command
line. The records in memory keep their texts; the hashes written are those of the original
texts."""

import collections
import copy
import json
import os
import subprocess
import sys

import pytest

import kestrix.scanner.core.ast_scanner as sm

OPENAI = "sk-proj-" + "AAAAbbbbCCCCddddEEEEffff0002"
GITHUB = "ghp_" + "abcdefghijklmnopqrstuvwxyz0123456789"
AWS = "AKIA" + "IOSFODNN7EXAMPLE"
KEY_LINES = ["MIIEpAIBAAKCAQEA75planted", "ZW50aXJlbHkgbWFkZSB1cA"]

# (text, the text written)
TEXTS = [
    (f"Use {OPENAI} here", "Use [REDACTED] here"),
    (f"token {GITHUB}", "token [REDACTED]"),
    ("https://bob:hunter2secret@llm.example.com/v1", "https://bob:[REDACTED]@llm.example.com/v1"),
    (f"Bearer {OPENAI}", "Bearer [REDACTED]"),
    ("Bearer abcdefghijklmnop0123", "Bearer [REDACTED]"),
    (f"# deploy with {AWS}", "# deploy with [REDACTED]"),
    ("-----BEGIN RSA PRIVATE KEY-----\n" + "\n".join(KEY_LINES) + "\n-----END RSA PRIVATE KEY-----",
     "-----BEGIN RSA PRIVATE KEY-----\n[REDACTED]\n\n-----END RSA PRIVATE KEY-----"),
    ("{'k': '-----BEGIN EC PRIVATE KEY-----\\n" + KEY_LINES[0] + "\\n-----END EC PRIVATE KEY-----'}",
     "{'k': '-----BEGIN EC PRIVATE KEY-----[REDACTED]-----END EC PRIVATE KEY-----'}"),
    (f"Caf\u00e9 \u2615 {GITHUB} \U0001F600", "Caf\u00e9 \u2615 [REDACTED] \U0001F600"),
    ("plain text, https://example.com/x?q=1, sk-short", "plain text, https://example.com/x?q=1, sk-short"),
]
SECRETS = [OPENAI, GITHUB, AWS, "hunter2secret", "abcdefghijklmnop0123"] + KEY_LINES


def record_of(text):
    return {"stage": "detection", "file": "a.py", "callee": "openai.chat", "function": "f", "line": 1,
            "call_type": "llm.call", "raw_text": text, "raw_hash": "0123456789abcdef",
            "arguments": {"positional_args": [text, 1], "keyword_args": {"k": text}, "constants": (text, None)},
            text: True}


def leaked(text):
    return [s for s in SECRETS if s in text]


@pytest.mark.parametrize("text, written", TEXTS)
def test_json_forms_write_the_redacted_texts(text, written):
    record = record_of(text)
    kept = copy.deepcopy(record)
    expected = record_of(written)
    assert sm.format_output([record], "jsonl") == json.dumps(expected)
    assert sm.format_output([record, record], "json") == json.dumps([expected, expected], indent=2)
    assert record == kept


class Text(str):
    pass


@pytest.mark.parametrize("text, written", TEXTS)
def test_values_only_the_json_module_writes_are_redacted_too(text, written):
    # A non-text key, a str subclass and a dict subclass are written by json.dumps.
    record = {1: text, "s": Text(text), "o": collections.OrderedDict(v=[text])}
    expected = {1: written, "s": written, "o": {"v": [written]}}
    assert sm.format_output([record], "jsonl") == json.dumps(expected)
    assert sm.format_output([record], "json") == json.dumps([expected], indent=2)


def test_a_replaced_json_dumps_gets_the_redacted_records(monkeypatch):
    seen = []
    original = json.dumps

    def dumps(obj, *args, **kwargs):
        seen.append(original(obj))
        return original(obj, *args, **kwargs)

    monkeypatch.setattr(json, "dumps", dumps)
    records = [record_of(text) for text, _ in TEXTS]
    expected = [record_of(written) for _, written in TEXTS]
    assert sm.format_output(records, "jsonl") == "\n".join(original(r) for r in expected)
    assert sm.format_output(records, "json") == original(expected, indent=2)
    assert seen and not any(leaked(s) for s in seen)


@pytest.mark.parametrize("container", [list, tuple])
def test_a_key_block_over_the_lines_of_a_list(container):
    # Comment lines above a definition are one text each: the block's key
    # material is redacted in every line it fills.
    comments = container(["signing key:", "-----BEGIN OPENSSH PRIVATE KEY-----", *KEY_LINES,
                          "-----END OPENSSH PRIVATE KEY-----", f"then {GITHUB}"])
    unended = container(["-----BEGIN RSA PRIVATE KEY-----", *KEY_LINES])
    record = {"stage": "context", "comments_before": comments, "other": unended}
    expected = {"stage": "context",
                "comments_before": ["signing key:", "-----BEGIN OPENSSH PRIVATE KEY-----", "[REDACTED]",
                                    "[REDACTED]", "-----END OPENSSH PRIVATE KEY-----", "then [REDACTED]"],
                "other": ["-----BEGIN RSA PRIVATE KEY-----", "[REDACTED]", "[REDACTED]"]}
    assert sm.format_output([record], "jsonl") == json.dumps(expected)
    assert sm.format_output([record], "json") == json.dumps([expected], indent=2)
    assert record["comments_before"][2] == KEY_LINES[0]


def test_errors_of_the_json_module_stand():
    cycle = []
    cycle.append(cycle)
    for fmt in ("json", "jsonl"):
        with pytest.raises(ValueError, match="Circular reference"):
            sm.format_output([{"a": cycle, "t": OPENAI}], fmt)
        with pytest.raises(TypeError, match="not JSON serializable"):
            sm.format_output([{"a": {1, 2}, "t": OPENAI}], fmt)


def test_text_reports_are_redacted():
    records = [
        {"stage": "context", "symbol_kind": "function", "qualified_name": f"m.{GITHUB}", "role": "other", "line": 1},
        {"stage": "detection", "call_type": "llm.call", "callee": "https://u:hunter2secret@h/x",
         "function": f"Bearer {OPENAI}", "line": 2},
    ]
    report = sm.format_output(records, "pretty")
    assert not leaked(report)
    assert f"m.[REDACTED]" in report and "https://u:[REDACTED]@h/x" in report and "Bearer [REDACTED]" in report
    graph = {"stage": "global_graph", "files": [{"path": "a.py", "module": "a"}],
             "nodes": [{"id": f"a.{AWS}", "role": "llm", "module": "a", "file": "a.py"}],
             "edges": [{"from": "a.f", "to": "b.g", "label": f"uses {OPENAI}", "confidence": 1.0,
                        "cross_file": True}],
             "summary": {"file_count": 1, "node_count": 1, "edge_count": 1, "cross_file_edges": 1}}
    report = sm._format_global_graph_pretty(graph)
    assert not leaked(report) and "Label: uses [REDACTED]" in report


APP = f'''"""Chat helpers."""
from openai import OpenAI

client = OpenAI(api_key="{OPENAI}", base_url="https://bob:hunter2secret@llm.example.com/v1")
other = OpenAI("{OPENAI}")
SYSTEM_PROMPT = "You are helpful. Use token {GITHUB} for GitHub."


# deploy with {AWS}
def ask(q):
    """Asks with Bearer abcdefghijklmnop0123."""
    return client.chat.completions.create(model="gpt-4o", messages=[{{"role": "system", "content": SYSTEM_PROMPT}}],
                                          extra_headers={{"Authorization": "Bearer {OPENAI}"}})
'''


@pytest.fixture
def app(tmp_path):
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "chat.py").write_text(APP)
    return tmp_path / "app"


def hashes(value, path=""):
    """{path: value} of every field whose name ends in "hash"."""
    out = {}
    if isinstance(value, dict):
        for k, v in value.items():
            if isinstance(k, str) and k.endswith("hash"):
                out[f"{path}/{k}"] = v
            out.update(hashes(v, f"{path}/{k}"))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            out.update(hashes(v, f"{path}/{i}"))
    return out


def test_run_scanner_file_holds_no_secret_and_the_original_hashes(app, tmp_path):
    out = tmp_path / "ast_output.jsonl"
    sm.run_scanner(repo_path=str(app), output_path=str(out))
    text = out.read_text(encoding="utf-8")
    assert not leaked(text)
    assert "Use token [REDACTED] for GitHub." in text and "https://bob:[REDACTED]@" in text
    written = [json.loads(line) for line in text.splitlines()]
    records = sm.GlobalAnalyzer(str(app), emit_signatures=False, emit_context=True, emit_detections=True,
                                emit_workflow=True, emit_callgraph=True, emit_metadata=False).scan_all()
    assert leaked(json.dumps(records))  # the records in memory keep the texts
    assert len(written) == len(records)
    assert hashes(written) == hashes(records) and hashes(records)


@pytest.mark.parametrize("fmt", ["json", "jsonl", "pretty"])
def test_run_scanner_other_forms(app, tmp_path, fmt):
    out = tmp_path / "out.txt"
    sm.run_scanner(repo_path=str(app), output_path=str(out), output_format=fmt)
    assert not leaked(out.read_text(encoding="utf-8"))


def test_a_replaced_format_output_gets_the_redacted_records(app, tmp_path, monkeypatch):
    seen = []

    def format_output(results, format_type="jsonl"):
        seen.append(json.dumps(results))
        return "x"

    monkeypatch.setattr(sm, "format_output", format_output)
    out = tmp_path / "out.jsonl"
    sm.run_scanner(repo_path=str(app), output_path=str(out))
    assert out.read_text() == "x"
    assert not leaked(seen[0]) and "[REDACTED]" in seen[0]


@pytest.mark.parametrize("argv", [
    [], ["-f", "json"], ["-f", "pretty"], ["--global"], ["--global", "-f", "json"], ["--global", "-f", "pretty"],
    ["--global", "--global-emit", "legacy", "-f", "jsonl"], ["--global", "--global-emit", "legacy", "-f", "json"],
    ["--global", "--global-emit", "legacy", "-f", "pretty"], ["-v"], ["--global", "-v"],
])
def test_command_line_prints_no_secret(app, argv):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-m", "kestrix.scanner.core.ast_scanner_cli", str(app), *argv],
                          env=env, capture_output=True, text=True, encoding="utf-8", timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip()
    assert not leaked(proc.stdout) and not leaked(proc.stderr)


STAND_IN_RECORDS = [{"stage": "detection", "file": f"https://u:hunter2secret@h/{AWS}.py", "raw_text": TEXTS[0][0]},
                    {"stage": "context", "file": "a.py", "doc": f"Bearer {OPENAI}"}]
STAND_IN_GRAPH = {"stage": "global_graph", "files": [{"path": f"{GITHUB}.py", "module": "a"}],
                  "nodes": [{"id": "a.f", "role": "llm", "module": "a", "file": f"{GITHUB}.py"}],
                  "edges": [{"from": "a.f", "to": "b.g", "label": f"uses {OPENAI}", "confidence": 1.0,
                             "cross_file": True}],
                  "summary": {"file_count": 1, "node_count": 1, "edge_count": 1, "cross_file_edges": 1,
                              "symbol_count": 1}}


@pytest.mark.parametrize("emit", ["all", "legacy"])
@pytest.mark.parametrize("fmt", ["json", "jsonl", "pretty"])
def test_command_line_global_forms(tmp_path, emit, fmt):
    from test_scanner_cli import cli

    (tmp_path / "src").mkdir()
    r = cli(["src", "--global", "--global-emit", emit, "-f", fmt], tmp_path, stubs=True, records=STAND_IN_RECORDS,
            graph=STAND_IN_GRAPH)
    assert r.status == 0, r.stderr
    assert "[REDACTED]" in r.stdout and not leaked(r.stdout) and not leaked(r.stderr)


def test_texts_read_once_are_never_taken_for_others():
    # Short texts found clean are remembered by object; an object freed and a
    # new text at its place must be read anew.
    for i in range(2000):
        clean = "".join(["plain", " text ", str(i)])
        assert sm.format_output([{"k": clean}], "jsonl") == json.dumps({"k": clean})
        del clean
        secret = "".join(["use ", OPENAI[:-4], f"{i:04d}"])
        assert sm.format_output([{"k": secret}], "jsonl") == json.dumps({"k": "use [REDACTED]"})
        del secret
