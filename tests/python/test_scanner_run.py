"""The scanner's library entry run_scanner, driving stand-in stages."""

import json
import logging
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

import kestrix
import kestrix.scanner.core.ast_scanner as sm
import scanner_stubs

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(kestrix.__file__)))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ALL_FLAGS = {"emit_signatures": False, "emit_context": True, "emit_detections": True, "emit_workflow": True,
             "emit_callgraph": True, "emit_metadata": False}


@pytest.fixture
def stubs(monkeypatch):
    def set_attr(obj, name, value):
        monkeypatch.setattr(obj, name, value, raising=False)
    return lambda **kw: scanner_stubs.install(set_attr, **kw)


@pytest.fixture
def repo(tmp_path):
    (tmp_path / "repo").mkdir()
    (tmp_path / "repo" / "a.py").write_text("x = 1\n")
    return tmp_path / "repo"


def test_defaults_scan_the_repository_as_json_lines(stubs, repo, tmp_path, scanner_log):
    calls = stubs()
    out = tmp_path / "ast_output.jsonl"
    assert sm.run_scanner(str(repo) + "//./", out) == str(out)
    assert calls[:2] == [("GlobalAnalyzer", str(repo), ALL_FLAGS), ("scan_all", "all", calls[1][2])]
    assert out.read_text("utf-8") == "\n".join(json.dumps(r) for r in scanner_stubs.RECORDS)
    assert scanner_log() == [f"Starting GLOBAL multi-file scan of: {repo}//./",
                             "Global scan complete. Total results: 5",
                             f"Results written to: {out}"]
    # The pipeline's call, every argument by name, writes the same file.
    again = tmp_path / "again.jsonl"
    assert sm.run_scanner(repo_path=str(repo), output_path=str(again), global_mode=True, global_emit="all",
                          output_format="jsonl", verbose=False) == str(again)
    assert again.read_bytes() == out.read_bytes()
    from kestrix.scanner import run_scanner
    assert run_scanner is sm.run_scanner


@pytest.mark.parametrize("emit, fmt, expected", [
    ("legacy", "jsonl", lambda: json.dumps(scanner_stubs.GRAPH)),
    ("legacy", "json", lambda: json.dumps([scanner_stubs.GRAPH], indent=2)),
    ("legacy", "pretty", lambda: sm.format_output([scanner_stubs.GRAPH], "pretty")),
    ("LEGACY", "jsonl", lambda: "\n".join(json.dumps(r) for r in scanner_stubs.RECORDS)),
    ("global-only", "json", lambda: json.dumps(scanner_stubs.RECORDS, indent=2)),
])
def test_emit_modes(stubs, repo, tmp_path, scanner_log, emit, fmt, expected):
    calls = stubs()
    out = tmp_path / "out"
    sm.run_scanner(repo, out, global_emit=emit, output_format=fmt)
    assert calls[1][:2] == ("scan_all", emit)
    assert out.read_text("utf-8") == expected()
    count = 1 if emit == "legacy" else len(scanner_stubs.RECORDS)
    assert f"Global scan complete. Total results: {count}" in scanner_log()


def test_per_file_mode_on_a_folder_and_on_a_file(stubs, repo, tmp_path, scanner_log):
    calls = stubs()
    out = tmp_path / "out.jsonl"
    sm.run_scanner(str(repo) + "/", str(out), global_mode=False, global_emit="legacy")
    assert [c[:2] for c in calls] == [("context_dir", str(repo)), ("detections_dir", str(repo)),
                                      ("workflows", ["detection"] * 2), ("call_graph", ["detection"] * 2)]
    assert calls[2][2] == ["context"] * 2 and calls[3][2:4] == (["workflow"], ["context"] * 2)
    records = [json.loads(line) for line in out.read_text("utf-8").split("\n")]
    assert [r["stage"] for r in records] == ["context"] * 2 + ["detection"] * 2 + ["workflow", "call_graph"]
    assert scanner_log() == [
        f"Starting context signature extraction from: {repo}/",
        "Context extraction complete. Total signatures: 2",
        f"Starting detection scan of: {repo}/",
        "Detection scan complete. Total detections: 2",
        "Analyzing workflow patterns...",
        "Workflow analysis complete. Total workflows detected: 1",
        "Building call graph...",
        "Call graph construction complete. Nodes: 4, Edges: 1",
        f"Results written to: {out}",
    ]
    calls.clear()
    # A regular file takes the file variants whatever its name.
    (repo / "notes.txt").write_text("not python")
    sm.run_scanner(pathlib.Path(repo / "notes.txt"), out, False)
    assert [c[0] for c in calls] == ["context_file", "detections_file", "workflows", "call_graph"]
    assert calls[0][1] == str(repo / "notes.txt")


def test_failures_before_any_output(stubs, repo, tmp_path, scanner_log):
    calls = stubs()
    out = tmp_path / "out.jsonl"
    with pytest.raises(FileNotFoundError) as e:
        sm.run_scanner(str(repo / "nope"), out)
    assert str(e.value) == f"Path does not exist: {repo / 'nope'}" and scanner_log() == []
    with pytest.raises(ValueError, match="^Global mode requires a directory, not a single file$"):
        sm.run_scanner(repo / "a.py", out)
    assert scanner_log() == [f"Starting GLOBAL multi-file scan of: {repo / 'a.py'}"]
    assert calls == [] and not out.exists()
    with pytest.raises(FileNotFoundError):
        sm.run_scanner(repo, tmp_path / "missing" / "out.jsonl")
    assert not (tmp_path / "missing").exists()
    with pytest.raises(TypeError):
        sm.run_scanner(repo)


@pytest.mark.parametrize("fmt", ["xml", "JSONL", None])
def test_unknown_format_is_refused_before_scanning(stubs, repo, tmp_path, scanner_log, fmt):
    calls = stubs()
    for path in (repo, tmp_path / "nope"):
        with pytest.raises(ValueError) as e:
            sm.run_scanner(path, tmp_path / "out", output_format=fmt)
        assert str(e.value) == f"Unknown format type: {fmt}"
    assert calls == [] and scanner_log() == [] and not (tmp_path / "out").exists()


def test_verbose_call_restores_the_logging_levels(stubs, repo, tmp_path):
    calls = stubs()
    root = logging.getLogger()
    saved = (sm.logger.level, root.level)
    try:
        sm.logger.setLevel(logging.NOTSET)
        root.setLevel(logging.WARNING)
        sm.run_scanner(repo, tmp_path / "out", verbose=1)
        sm.run_scanner(repo, tmp_path / "out", global_mode=False, verbose=True)
        with pytest.raises(FileNotFoundError):
            sm.run_scanner(tmp_path / "nope", tmp_path / "out", verbose=True)
        assert (sm.logger.level, root.level) == (logging.NOTSET, logging.WARNING)
        seen = [c[-1] for c in calls if c[0] in ("scan_all", "call_graph")]
        assert seen == [(logging.DEBUG, logging.DEBUG)] * 2
        sm.run_scanner(repo, tmp_path / "out")
        assert calls[-1][-1] == (logging.WARNING, logging.WARNING)
    finally:
        sm.logger.setLevel(saved[0])
        root.setLevel(saved[1])


def test_existing_output_is_replaced_whole(stubs, repo, tmp_path):
    stubs(records=[])
    out = tmp_path / "out.jsonl"
    out.write_text("x" * 1000)
    sm.run_scanner(repo, out)
    assert out.read_bytes() == b"" and sorted(os.listdir(tmp_path)) == ["out.jsonl", "repo"]


def test_records_without_json_form_leave_the_previous_file(stubs, repo, tmp_path):
    stubs(records=[{"stage": "detection"}] * 3000 + [{"stage": {"a set"}}])
    out = tmp_path / "out.jsonl"
    out.write_text("old")
    with pytest.raises(TypeError):
        sm.run_scanner(repo, out)
    assert out.read_text() == "old" and sorted(os.listdir(tmp_path)) == ["out.jsonl", "repo"]


# Records larger than a piece of the writer (1 MiB) go to the file while they
# are encoded; the text stays json.dumps's, line by line.
BIG = ["y" * 100_000] * 25
KEY = ["-----BEGIN RSA PRIVATE KEY-----", "MIIEpAIBAAKCAQEA75planted", "ZW50aXJlbHkgbWFkZSB1cA"]


class Level(int):
    pass


@pytest.mark.parametrize("records", [
    [{"stage": "a", "big": BIG}, {"stage": "b"}, {"stage": "c", "big": BIG, "more": BIG}],
    # values only the json module writes, found after pieces of the record are written
    [{"stage": "a"}, {"stage": "b", "big": BIG, "tail": {3: True, None: 1.5}}, {"stage": "c", "big": BIG}],
    [{"stage": "a", "big": BIG}, {"stage": "b", "big": BIG, "more": BIG, "level": Level(4)}, {"stage": "c"}],
    [{"stage": "a", "big": BIG, "key": KEY}, {"stage": "b", "big": BIG, "pair": (1, [2.5, "x"])}],
    # small ones the json module writes first, between and after records still held in the writer's piece
    [{"stage": "a", "level": Level(1)}, {"stage": "b"}, {"stage": "c", "keys": {3: True}}, {"stage": "d", "big": BIG},
     {"stage": "e", "level": Level(2)}, {"stage": "f"}],
])
@pytest.mark.parametrize("target", ["file", "fifo"])
def test_large_records_are_written_as_json_dumps_writes_them(stubs, repo, tmp_path, records, target):
    # A named pipe is written into as it is: each record's text whole.
    stubs(records=records)
    out = tmp_path / "out.jsonl"
    if target == "fifo":
        os.mkfifo(out)
        read = []
        reader = threading.Thread(target=lambda: read.append(out.read_bytes()), daemon=True)
        reader.start()
    else:
        out.write_text("old")
    sm.run_scanner(repo, out)
    if target == "fifo":
        reader.join(60)
        text = read[0].decode("utf-8")
    else:
        text = out.read_text("utf-8")
    assert text == sm.format_output(records, "jsonl")
    if "key" not in records[0]:
        assert text == "\n".join(json.dumps(r) for r in records)
    else:
        assert "planted" not in text and text.count("[REDACTED]") == 2
    assert sorted(os.listdir(tmp_path)) == ["out.jsonl", "repo"]


def test_a_record_is_never_held_whole(repo, tmp_path):
    # With the address space capped at little more than the process uses, a
    # record of 48 MiB of text (one str repeated) is written all the same.
    out = tmp_path / "ast_output.jsonl"
    code = textwrap.dedent(f'''
        import resource
        import kestrix.scanner.core.ast_scanner as sm, scanner_stubs
        records = [{{"stage": "small"}}, {{"stage": "big", "texts": ["y" * (1 << 20)] * 48}}]
        scanner_stubs.install(setattr, records=records)
        sm.run_scanner({str(repo)!r}, {str(out)!r})  # once, for what the first run loads
        with open("/proc/self/status") as fh:
            size = next(int(line.split()[1]) for line in fh if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (24 << 20), resource.RLIM_INFINITY))
        sm.run_scanner({str(repo)!r}, {str(out)!r})
        print("written")
    ''')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, TESTS_DIR]))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.stdout.split() == ["written"], proc.stderr
    head, item = b'{"stage": "big", "texts": [', b'"' + b"y" * (1 << 20) + b'"'
    assert out.stat().st_size == len(b'{"stage": "small"}\n') + len(head) + 48 * len(item) + 47 * 2 + 2
    with open(out, "rb") as fh:
        assert fh.readline() == b'{"stage": "small"}\n'
        assert fh.read(len(head) + 2 * len(item) + 2) == head + item + b", " + item
        fh.seek(-len(item) - 2, os.SEEK_END)
        assert fh.read() == item + b"]}"
    assert sorted(os.listdir(tmp_path)) == ["ast_output.jsonl", "repo"]


def test_a_replaced_format_output_is_used(stubs, repo, tmp_path, monkeypatch):
    stubs()
    seen = []
    monkeypatch.setattr(sm, "format_output", lambda results, fmt: seen.append(fmt) or "custom")
    sm.run_scanner(repo, tmp_path / "out")
    assert seen == ["jsonl"] and (tmp_path / "out").read_text() == "custom"


@pytest.mark.parametrize("records", [
    '[{"stage": "x" * 100}] * 50',
    # fails while one record is under way, a first piece of it written
    '[{"stage": "s"}, {"stage": "big", "texts": ["y" * 100_000] * 40}]',
])
def test_a_failed_write_keeps_the_previous_file(repo, tmp_path, records):
    # A file size limit makes the write fail part-way, as a full disk would.
    out = tmp_path / "ast_output.jsonl"
    out.write_text('{"stage": "old"}')
    code = textwrap.dedent(f'''
        import errno, resource, signal
        import kestrix.scanner.core.ast_scanner as sm, scanner_stubs
        scanner_stubs.install(setattr, records={records})
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
        try:
            sm.run_scanner({str(repo)!r}, {str(out)!r})
        except OSError as e:
            print(type(e).__name__, errno.errorcode[e.errno])
    ''')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, TESTS_DIR]))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert proc.stdout.split() == ["OSError", "EFBIG"], proc.stderr
    assert out.read_text() == '{"stage": "old"}'
    assert sorted(os.listdir(tmp_path)) == ["ast_output.jsonl", "repo"]


def test_real_per_file_stages(tmp_path, scanner_log):
    src = tmp_path / "src"
    src.mkdir()
    (src / "app.py").write_text("import openai\n\n\ndef ask(q):\n"
                                "    return openai.OpenAI().chat.completions.create(model='gpt-4', messages=q)\n")
    out = tmp_path / "out.jsonl"
    sm.run_scanner(str(src), out, global_mode=False)
    contexts = sm.extract_context_from_directory(str(src))
    detections = sm.scan_directory(str(src))
    workflows = sm.detect_workflow_patterns(detections, contexts)
    graph = sm.build_call_graph(detections, workflows, contexts)
    assert detections and not any("metadata" in d for d in detections)
    assert out.read_text() == sm.format_output(contexts + detections + workflows + [graph])


@pytest.mark.parametrize("name", ["notes.txt", "empty_folder"])
def test_real_per_file_stages_without_python(tmp_path, scanner_log, name):
    target = tmp_path / name
    if name.endswith(".txt"):
        target.write_text("this is not ( python")
    else:
        target.mkdir()
    out = tmp_path / "out.jsonl"
    sm.run_scanner(target, out, global_mode=False)
    (graph,) = [json.loads(line) for line in out.read_text().split("\n")]
    assert (graph["stage"], graph["nodes"], graph["edges"]) == ("call_graph", [], [])
    assert "Call graph construction complete. Nodes: 0, Edges: 0" in scanner_log()


def test_real_repository_scan(tmp_path, scanner_log):
    repo = tmp_path / "repo"
    (repo / "pkg").mkdir(parents=True)
    (repo / "pkg" / "__init__.py").write_text("")
    (repo / "pkg" / "prompts.py").write_text('SYSTEM_PROMPT = "You are terse."\n')
    (repo / "pkg" / "app.py").write_text(
        "import openai\nfrom pkg.prompts import SYSTEM_PROMPT\n\n\ndef ask(q):\n    client = openai.OpenAI()\n"
        "    return client.chat.completions.create(model='gpt-4', messages=[SYSTEM_PROMPT, q])\n")
    out = tmp_path / "ast_output.jsonl"
    assert sm.run_scanner(repo_path=str(repo), output_path=str(out), global_mode=True, global_emit="all",
                          output_format="jsonl", verbose=False) == str(out)
    expected = sm.GlobalAnalyzer(str(repo), **ALL_FLAGS).scan_all(emit_mode="all")
    assert out.read_text() == sm.format_output(expected)
    records = [json.loads(line) for line in out.read_text().split("\n")]
    assert [r["stage"] for r in records][-6:] == ["global_index", "global_context", "global_detection",
                                                 "global_workflows", "global_call_graph", "global_metadata"]
    assert any(r["stage"] == "detection" and r.get("metadata", {}).get("model") == "gpt-4" for r in records)
    assert not any(r["stage"] == "signature" for r in records)
    empty = tmp_path / "empty"
    empty.mkdir()
    for emit in ("all", "legacy"):
        sm.run_scanner(empty, out, global_emit=emit)
        assert json.loads(out.read_text())["stage"] == "global_graph"
