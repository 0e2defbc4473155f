"""Entry points of the scan merger: the library call, the written document and the command line."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import merger_fixtures as fx
from kestrix.scanner.core import merger as m

PYTHON_DIR = str(Path(__file__).resolve().parents[2] / "python")
EXPECTED = Path(__file__).resolve().parent / "data" / "merger_context.json"
WARNINGS = [
    "Warning: Skipping invalid JSON at line 2: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
    "Warning: Skipping invalid JSON at line 3: Expecting object: line 1 column 1 (char 0)",
]


def masked(data):
    """The document with its scan version id (time and random digits) replaced by a fixed word."""
    out, n = re.subn(rb'^\{\n  "scan_version_id": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?_[0-9a-f]{8}",',
                     b'{\n  "scan_version_id": "SCAN_VERSION_ID",', data)
    assert n == 1
    return out


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    """The fixture repository's scanner output and digest document under ./out of a fresh working folder."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    fx.digest_document(Path("out"))
    fx.write_jsonl(Path("out/ast_output.jsonl"), fx.scanner_records(), fx.BAD_LINES)
    return tmp_path


def test_written_document_is_byte_exact(inputs, capsys):
    result = m.run_merger(ast_path="./out/ast_output.jsonl", git_path="out/gitingest_metadata.json",
                          output_path="out/context.json")
    assert result == "out/context.json"
    assert capsys.readouterr().out.splitlines() == WARNINGS
    data = (inputs / "out" / "context.json").read_bytes()
    assert data.isascii() and data.endswith(b"}")
    assert masked(data) == EXPECTED.read_bytes()
    assert sorted(os.listdir(inputs / "out")) == ["ast_output.jsonl", "context.json", "digest.txt",
                                                  "gitingest_metadata.json"]


def test_run_merger_replaces_an_existing_file_and_returns_the_path_as_text(inputs):
    (inputs / "out" / "context.json").write_text("old" * 10000, encoding="utf-8")
    assert m.run_merger("out/ast_output.jsonl", "out/gitingest_metadata.json", Path("out/context.json")) == \
        "out/context.json"
    assert json.loads((inputs / "out" / "context.json").read_text("ascii"))["stats"]["links_total"] == 6


@pytest.mark.parametrize("ast,git,error,message", [
    ("nope.jsonl", "nope.json", FileNotFoundError, "AST file does not exist: nope.jsonl"),
    ("", "out/gitingest_metadata.json", FileNotFoundError, "AST file does not exist: "),
    ("./out/ast_output.jsonl", "./nope.json", FileNotFoundError, "Gitingest file does not exist: ./nope.json"),
    ("out", "out/gitingest_metadata.json", IsADirectoryError, None),
    ("out/ast_output.jsonl", "out", IsADirectoryError, None),
])
def test_run_merger_input_failures(inputs, ast, git, error, message):
    with pytest.raises(error) as err:
        m.run_merger(ast_path=ast, git_path=git, output_path="out/context.json")
    if message:
        assert str(err.value) == message
    assert not (inputs / "out" / "context.json").exists()


@pytest.mark.parametrize("content,error", [
    ("\ufeff{}", json.JSONDecodeError), ("{", json.JSONDecodeError), ("[]", AttributeError),
])
def test_run_merger_digest_failures(inputs, content, error):
    Path("bad.json").write_text(content, encoding="utf-8")
    with pytest.raises(error):
        m.run_merger("out/ast_output.jsonl", "bad.json", "out/context.json")


def test_inputs_that_are_no_regular_files_are_refused(inputs):
    os.mkfifo("fifo")
    for ast, git in [("fifo", "out/gitingest_metadata.json"), ("out/ast_output.jsonl", "fifo"),
                     ("/dev/zero", "out/gitingest_metadata.json")]:
        with pytest.raises(OSError, match="Not a regular file"):
            m.run_merger(ast, git, "out/context.json")
    assert not (inputs / "out" / "context.json").exists()


def test_output_folder_must_exist(inputs):
    with pytest.raises(FileNotFoundError):
        m.run_merger("out/ast_output.jsonl", "out/gitingest_metadata.json", "missing/context.json")
    assert not (inputs / "missing").exists()


def test_a_failed_run_leaves_the_earlier_document(inputs, monkeypatch):
    target = inputs / "out" / "context.json"
    target.write_text("earlier", encoding="utf-8")
    validate = m.validate_links
    monkeypatch.setattr(m, "validate_links", lambda *a: (_ for _ in ()).throw(ValueError("gate")))
    with pytest.raises(ValueError, match="gate"):
        m.run_merger("out/ast_output.jsonl", "out/gitingest_metadata.json", str(target))
    monkeypatch.setattr(m, "validate_links", validate)

    def failing_replace(src, dst):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", failing_replace)
    with pytest.raises(OSError, match="No space left"):
        m.run_merger("out/ast_output.jsonl", "out/gitingest_metadata.json", str(target))
    assert target.read_text("utf-8") == "earlier"
    assert sorted(os.listdir(inputs / "out")) == ["ast_output.jsonl", "context.json", "digest.txt",
                                                  "gitingest_metadata.json"]


def test_a_large_document_is_written_in_pieces_as_one(inputs, monkeypatch):
    """A document of many MiB, written in pieces, is json.dumps's text; one that
    only the json module writes (here after several MiB) is its text too, or
    its error, and a failure leaves no piece of the new file behind."""
    target = inputs / "out" / "context.json"
    big = {"scan_version_id": "v", "ast_nodes": [{"node_id": f"n{i}", "text": "caf\u00e9 " * (i % 40)}
                                                  for i in range(60000)],
           "links": [], "long": "\U0001F600" * 2_000_000}
    merge = m.merge
    monkeypatch.setattr(m, "merge", lambda *a: big)
    m.run_merger("out/ast_output.jsonl", "out/gitingest_metadata.json", str(target))
    assert target.read_bytes() == json.dumps(big, indent=2).encode("ascii")
    # A float subclass at the end: json.dumps writes it (as float.__repr__ gives it).
    big["tail"] = [type("F", (float,), {})(1.5)]
    m.run_merger("out/ast_output.jsonl", "out/gitingest_metadata.json", str(target))
    assert target.read_bytes() == json.dumps(big, indent=2).encode("ascii")
    # A value without JSON form at the end: json.dumps's error, the earlier file kept.
    target.write_text("earlier", encoding="utf-8")
    big["tail"] = [{1, 2}]
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        m.run_merger("out/ast_output.jsonl", "out/gitingest_metadata.json", str(target))
    assert target.read_text("utf-8") == "earlier"
    assert sorted(os.listdir(inputs / "out")) == ["ast_output.jsonl", "context.json", "digest.txt",
                                                  "gitingest_metadata.json"]
    monkeypatch.setattr(m, "merge", merge)


def test_other_threads_wait_while_the_document_is_written(inputs):
    """The writer reads the document while its pieces go to the file: a thread that empties it meanwhile
    runs before or after the write, never during it (the file is one of the two documents, whole)."""
    target = inputs / "out" / "context.json"
    code = f"""
import json, threading
from kestrix.scanner.core import merger as m
doc = {{"ast_nodes": [{{"node_id": "n%d" % i, "text": "t" * 60}} for i in range(60000)], "links": []}}
whole, emptied = json.dumps(doc, indent=2), json.dumps({{"ast_nodes": [], "links": []}}, indent=2)
go = threading.Event()
def empty():
    go.wait()
    doc["ast_nodes"].clear()
thread = threading.Thread(target=empty)
thread.start()
m.merge = lambda *a: go.set() or doc
m.run_merger("out/ast_output.jsonl", "out/gitingest_metadata.json", {str(target)!r})
thread.join()
print(open({str(target)!r}).read() in (whole, emptied))
"""
    proc = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=PYTHON_DIR),
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout.split("\n")[-2:]) == (0, ["True", ""]), proc.stderr[-2000:]


def test_output_of_the_repository_scanner(tmp_path, monkeypatch):
    """The real scanner's records of the fixture repository link as the hand-written ones do."""
    from kestrix.scanner import run_scanner
    monkeypatch.chdir(tmp_path)
    fx.write_repository(tmp_path / "repo")
    run_scanner("repo", "ast_output.jsonl")
    git = fx.digest_document(tmp_path)
    m.run_merger("ast_output.jsonl", str(git), "context.json")
    doc = json.loads((tmp_path / "context.json").read_text("ascii"))
    names = {n["node_id"]: n["qualified_name"] for n in doc["ast_nodes"]}
    links = {(names[l["ast_node_id"]], l["gitingest_artifact_id"]): [e["type"] for e in l["evidence"]]
             for l in doc["links"]}
    assert links[("app.agent.SYSTEM_PROMPT", "git:app/agent.py:prompt_block#SYSTEM_PROMPT")][0] == "symbol_match"
    assert links[("app.planner.Planner.plan", "git:app/planner.py:prompt_block#7")] == ["function_match", "path_match"]
    assert all(l["link_confidence"] == "hard" for l in doc["links"])


def test_pipeline_import_path():
    from kestrix.scanner import run_merger
    assert run_merger is m.run_merger


def cli(args, cwd):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    return subprocess.run([sys.executable, "-m", "kestrix.scanner.core.merger_cli", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, encoding="utf-8")


def test_command_line_writes_the_same_document(inputs):
    r = cli(["--ast", "./out/ast_output.jsonl", "--git", "out/gitingest_metadata.json"], inputs)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "\n".join(["Loading AST nodes from ./out/ast_output.jsonl..."] + WARNINGS + [
        "  Loaded 10 AST nodes",
        "Loading Gitingest data from out/gitingest_metadata.json...",
        "  Loaded 11 artifacts",
        "Merging and reconciling...",
        "Writing merged output to merged.json...",
        "",
        "Merge complete!",
        "  AST nodes: 10",
        "  Gitingest artifacts: 10",
        "  Links total: 6",
        "    Hard links: 6",
        "    Soft links: 0",
        "",
    ])
    assert masked((inputs / "merged.json").read_bytes()) == EXPECTED.read_bytes()


def test_command_line_without_artifacts(inputs):
    Path("empty.json").write_text('{"stage": "external_metadata"}', encoding="utf-8")
    r = cli(["--ast", "out/ast_output.jsonl", "--git", "empty.json", "--out", "out/m.json"], inputs)
    assert r.returncode == 0
    assert "  Loaded 0 artifacts\n" in r.stdout and "    Soft links: 0\n" in r.stdout
    assert json.loads(Path("out/m.json").read_text("ascii"))["gitingest_data"]["artifacts"] == []


@pytest.mark.parametrize("args,status,stdout,stderr", [
    (["--git", "g.json"], 2, "", "the following arguments are required: --ast"),
    (["--ast", "a", "--git", "g", "--extra"], 2, "", "unrecognized arguments: --extra"),
    (["--ast"], 2, "", "expected one argument"),
    (["--help"], 0, "Merge AST and Gitingest scans into unified metadata with reconciled links.", ""),
    (["--ast", "missing.jsonl", "--git", "g.json"], 1, "Loading AST nodes from missing.jsonl...\n",
     "FileNotFoundError: [Errno 2] No such file or directory: 'missing.jsonl'"),
    (["--ast", "out/ast_output.jsonl", "--git", "missing.json"], 1, "Loading Gitingest data from missing.json...\n",
     "FileNotFoundError"),
])
def test_command_line_failures(inputs, args, status, stdout, stderr):
    r = cli(args, inputs)
    assert r.returncode == status
    assert stdout in r.stdout and stderr in r.stderr
    assert not (inputs / "merged.json").exists()


def test_help_lists_the_options(inputs):
    out = cli(["--help"], inputs).stdout
    for text in ["--ast AST", "Path to AST scan JSONL file", "--git GIT", "Path to Gitingest scan JSON file",
                 "--out OUT", "Output path for merged JSON (default: merged.json)"]:
        assert text in out
