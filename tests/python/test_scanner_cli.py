"""The scanner's command line, each run in a fresh interpreter through the launcher module
kestrix.scanner.core.ast_scanner_cli; most runs drive stand-in stages (scanner_stubs)."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import kestrix
import kestrix.scanner.core.ast_scanner as sm
import scanner_stubs

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(kestrix.__file__)))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = "kestrix.scanner.core.ast_scanner_cli"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - ([A-Z]+) - (.*)$")


class Run:
    def __init__(self, proc):
        self.status, self.stdout, self.stderr = proc.returncode, proc.stdout, proc.stderr
        self.log = [m.groups() for m in map(LOG_LINE.match, proc.stderr.splitlines()) if m]
        self.calls = [json.loads(line[6:]) for line in proc.stderr.splitlines() if line.startswith("CALLS ")]
        self.calls = self.calls[0] if self.calls else None

    def messages(self, level="INFO"):
        return [msg for lvl, msg in self.log if lvl == level]


def cli(args, cwd, stubs=False, records=None, graph=None, prelude=""):
    """Runs the launcher; with stubs, stand-in stages are installed first and every
    call they saw is printed to standard error at exit."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, TESTS_DIR]))
    if stubs or prelude:
        code = textwrap.dedent(prelude) + textwrap.dedent(f'''
            import atexit, json, runpy, sys
            import scanner_stubs
            if {stubs!r}:
                calls = scanner_stubs.install(setattr, records={records!r}, graph={graph!r})
                atexit.register(lambda: print("CALLS " + json.dumps(calls), file=sys.stderr))
            runpy.run_module({LAUNCHER!r}, run_name="__main__")
        ''')
        cmd = [sys.executable, "-c", code]
    else:
        cmd = [sys.executable, "-m", LAUNCHER]
    proc = subprocess.run(cmd + list(args), cwd=cwd, env=env, capture_output=True, text=True, encoding="utf-8",
                          timeout=120)
    return Run(proc)


@pytest.fixture
def repo(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "app.py").write_text("import openai\nopenai.ChatCompletion.create(model='gpt-4')\n")
    return tmp_path


# ---------------------------------------------------------------------------
# parsing, help, usage errors and the path check


def test_help(repo):
    r = cli(["--help"], repo)
    assert (r.status, r.stderr) == (0, "")
    assert "Deterministic AST Scanner for LLM Feature Detection" in r.stdout
    for text in ("Path to Python file or directory to scan", "{json,jsonl,pretty}",
                 "{all,global-only,file-only,legacy}", "Overrides --context; outputs signatures + detections",
                 "Multi-file mode: scan entire project"):
        assert text in " ".join(r.stdout.split())
    assert r.stdout.index("--output") < r.stdout.index("--format") < r.stdout.index("--signatures") \
        < r.stdout.index("--metadata") < r.stdout.index("--global-emit")
    assert ("\n\nExamples:\n  # Scan a single file\n  python ast_scanner myfile.py\n  \n"
            "  # Scan a directory recursively\n  python ast_scanner ./src\n  \n"
            "  # Output to file with pretty formatting\n"
            "  python ast_scanner ./src --output report.txt --format pretty\n  \n"
            "  # Enable verbose logging\n  python ast_scanner ./src --verbose\n") in r.stdout


@pytest.mark.parametrize("args", [[], ["src", "--format", "xml"], ["src", "-f", "JSON"],
                                  ["src", "--global-emit", "LEGACY"], ["src", "--bogus"]])
def test_rejected_command_lines_exit_2(repo, args):
    r = cli(args, repo, stubs=True)
    assert (r.status, r.stdout) == (2, "")
    assert "usage:" in r.stderr and "error:" in r.stderr and r.calls == []


@pytest.mark.parametrize("args", [["nope"], ["nope", "-v", "--global"]])
def test_missing_path_exits_1(repo, args):
    r = cli(args, repo, stubs=True)
    assert (r.status, r.stdout, r.calls) == (1, "", [])
    assert r.log == [("ERROR", "Path does not exist: nope")]


# ---------------------------------------------------------------------------
# per-file mode


@pytest.mark.parametrize("options, stages", [
    ([], ["context", "context", "workflow", "call_graph", "detection", "detection", "detection"]),
    (["--context", "--detections"], ["context", "context", "workflow", "call_graph"] + ["detection"] * 3),
    (["--workflow", "--metadata"], ["detection"] * 3),
    (["--signatures", "--callgraph"], ["context"] * 2 + ["detection"] * 2 + ["workflow", "call_graph"]),
    (["--workflow"], ["context"] * 2 + ["detection"] * 2 + ["workflow"]),
    (["--signatures"], ["signature"] * 2 + ["detection"] * 2),
    (["--global-emit", "legacy"], ["context", "context", "workflow", "call_graph"] + ["detection"] * 3),
])
def test_stage_selection(repo, options, stages):
    r = cli(["src", *options], repo, stubs=True)
    assert r.status == 0, r.stderr
    assert r.stdout.endswith("\n") and not r.stdout.endswith("\n\n")
    assert [json.loads(line)["stage"] for line in r.stdout[:-1].split("\n")] == stages


def test_per_file_run_logs_and_stage_inputs(repo):
    r = cli(["./src/", "-v"], repo, stubs=True)
    assert r.status == 0, r.stderr
    assert [c[:2] for c in r.calls] == [["context_dir", "src"], ["detections_dir", "src"],
                                        ["workflows", ["detection"] * 2], ["call_graph", ["detection"] * 2],
                                        ["metadata", "src"]]
    assert r.calls[3][4] == [10, 10]  # verbose: both loggers at DEBUG
    assert r.messages() == [
        "Extracting context-enriched signatures from: ./src/",
        "Context extraction complete. Total enriched signatures: 2",
        "Starting detection scan of: ./src/",
        "Detection scan complete. Total detections: 2",
        "Analyzing workflow patterns...",
        "Workflow analysis complete. Total workflows detected: 1",
        "Building call graph...",
        "Call graph construction complete. Nodes: 4, Edges: 1",
        "Extracting semantic metadata...",
        "Metadata extraction complete. Enriched 1 detections out of 3 total",
    ]
    r = cli(["src/app.py", "--signatures"], repo, stubs=True)
    assert [c[0] for c in r.calls] == ["signatures_file", "detections_file"]
    assert r.messages()[:2] == ["Extracting feature signatures from: src/app.py",
                                "Signature extraction complete. Total signatures: 1"]


@pytest.mark.parametrize("path, seen", [("", "."), ("src//app.py", "src/app.py")])
def test_path_forms(repo, path, seen):
    r = cli([path, "--metadata"], repo, stubs=True)
    assert r.status == 0 and r.calls[0][1] == seen
    assert r.messages()[0] == f"Starting detection scan of: {path}"


def test_output_file(repo):
    r = cli(["src", "-o", "out.jsonl", "--metadata"], repo, stubs=True)
    assert (r.status, r.stdout) == (0, "")
    text = (repo / "out.jsonl").read_text("utf-8")
    assert not text.endswith("\n") and len(text.split("\n")) == 3
    assert r.messages()[-1] == "Results written to: out.jsonl"
    r = cli(["src", "-o", "", "--metadata"], repo, stubs=True)
    assert r.status == 0 and len(r.stdout.split("\n")) == 4
    assert sorted(os.listdir(repo)) == ["out.jsonl", "src"]


@pytest.mark.parametrize("global_mode", [False, True])
def test_a_failed_output_write_keeps_the_previous_report(repo, global_mode):
    (repo / "report.txt").write_text("previous report")
    prelude = '''
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200, resource.RLIM_INFINITY))
    '''
    args = ["src", "-o", "report.txt", "-f", "json"] + (["--global"] if global_mode else [])
    r = cli(args, repo, stubs=True, prelude=prelude, records=[{"stage": "s" * 50}] * 10)
    assert r.status == 1 and "File too large" in r.stderr
    assert (repo / "report.txt").read_text() == "previous report"
    assert sorted(os.listdir(repo)) == ["report.txt", "src"]


def test_real_metadata_run(repo):
    r = cli(["src", "--metadata", "-f", "json"], repo)
    assert r.status == 0, r.stderr
    records = json.loads(r.stdout)
    assert [(d["line"], d["file"], d["metadata"]["model"]) for d in records] == \
        [(2, str(repo / "src" / "app.py"), "gpt-4")]


# ---------------------------------------------------------------------------
# global mode


@pytest.mark.parametrize("options, flags", [
    ([], (False, True, True, True, True, True)),
    (["--metadata", "--signatures"], (False, False, True, False, False, True)),
    (["--callgraph"], (False, True, True, True, True, False)),
    (["--workflow"], (False, True, True, True, False, False)),
    (["--signatures"], (True, False, True, False, False, False)),
])
def test_global_mode_hands_the_stage_flags_to_the_analyser(repo, options, flags):
    r = cli(["./src/", "--global", *options], repo, stubs=True)
    assert r.status == 0, r.stderr
    names = ["emit_signatures", "emit_context", "emit_detections", "emit_workflow", "emit_callgraph",
             "emit_metadata"]
    assert r.calls[0] == ["GlobalAnalyzer", "src", dict(zip(names, flags))]
    assert r.calls[1][:2] == ["scan_all", "all"]


def test_global_records(repo):
    r = cli(["src", "--global", "-f", "pretty", "-o", "summary.txt"], repo, stubs=True)
    assert r.status == 0, r.stderr
    assert r.messages() == [
        "Starting global multi-file analysis of: src", "Global analysis complete:", "  Total records: 5",
        "  Emit mode: all", "    context: 1", "    detection: 1", "    global_detection: 1", "    global_index: 1",
        "    unknown: 1", "Global results written to: summary.txt"]
    assert (repo / "summary.txt").read_text("utf-8").split("\n") == [
        "Total records: 5", "", "Emit mode: all", "", "", "Stage counts:", "  context: 1", "  detection: 1",
        "  global_detection: 1", "  global_index: 1", "  unknown: 1", "", "", "First 10 records:",
        "", "[1] Stage: detection", "    File: a.py", "", "[2] Stage: context", "    File: a.py",
        "", "[3] Stage: global_index", "", "[4] Stage: global_detection", "    Count: 1",
        "", "[5] Stage: unknown", "    File: b.py"]
    for fmt, text in (("json", json.dumps(scanner_stubs.RECORDS, indent=2)),
                      ("jsonl", "\n".join(json.dumps(x) for x in scanner_stubs.RECORDS))):
        r = cli(["src", "--global", "--global-emit", "file-only", "-f", fmt], repo, stubs=True)
        assert r.calls[1][:2] == ["scan_all", "file-only"] and r.stdout == text + "\n"


def test_global_records_summary_limits(repo):
    r = cli(["src", "--global", "-f", "pretty"], repo, stubs=True, records=[{"stage": "s", "file": "f"}] * 12)
    lines = r.stdout.split("\n")
    assert lines[-3:] == ["[10] Stage: s", "    File: f", ""] and "  s: 12" in lines
    r = cli(["src", "--global", "-f", "pretty"], repo, stubs=True, records=[])
    assert r.stdout == "Total records: 0\n\nEmit mode: all\n\n\nStage counts:\n\n\nFirst 10 records:\n"


@pytest.mark.parametrize("fmt", ["json", "jsonl", "pretty"])
def test_global_legacy_graph(repo, fmt):
    r = cli(["src", "--global", "--global-emit", "legacy", "-f", fmt], repo, stubs=True)
    assert r.status == 0, r.stderr
    assert r.messages()[1:] == ["Global analysis complete:", "  Files: 1", "  Nodes: 1", "  Edges: 1",
                                "  Cross-file edges: 1", "  Symbols indexed: 4"]
    graph = scanner_stubs.GRAPH
    expected = {"json": json.dumps(graph, indent=2), "jsonl": json.dumps(graph)}
    if fmt == "pretty":
        assert r.stdout.startswith("\n" + "=" * 80 + "\nGLOBAL MULTI-FILE ANALYSIS REPORT\n")
        assert r.stdout.endswith("=" * 80 + "\n\n") and "[1] a.f \u2192 b.g" in r.stdout
    else:
        assert r.stdout == expected[fmt] + "\n"


def test_global_legacy_graph_of_a_folder_without_python_files(repo):
    r = cli(["src", "--global", "--global-emit", "legacy", "-o", "g.json", "-f", "json"], repo, stubs=True,
            graph=scanner_stubs.EMPTY_GRAPH)
    assert r.status == 0, r.stderr
    assert r.messages()[-2:] == ["  Symbols indexed: 0", "Global results written to: g.json"]
    assert json.loads((repo / "g.json").read_text()) == scanner_stubs.EMPTY_GRAPH


APP = '''\
import openai

SYSTEM_PROMPT = "You are a helpful assistant."


def answer(question):
    client = openai.OpenAI()
    return client.chat.completions.create(model="gpt-4", messages=[{"role": "system", "content": SYSTEM_PROMPT}])


class Bot:
    def run(self, q):
        return answer(q)
'''


def test_real_per_file_run_without_stage_options(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "app.py").write_text(APP)
    folder = str(tmp_path / "src")
    r = cli([folder], tmp_path)
    assert r.status == 0, r.stderr
    contexts = sm.extract_context_from_directory(folder)
    detections = sm.scan_directory(folder)
    workflows = sm.detect_workflow_patterns(detections, contexts)
    graph = sm.build_call_graph(detections, workflows, contexts)
    enriched = sm.extract_metadata_from_directory(folder)
    assert any("metadata" in d for d in enriched)
    assert r.stdout == sm.format_output(contexts + workflows + [graph] + enriched, "jsonl") + "\n"


def test_real_global_runs(tmp_path):
    (tmp_path / "app.py").write_text(APP)
    r = cli(["app.py", "--global", "--global-emit", "file-only", "-f", "json"], tmp_path)
    assert r.status == 0, r.stderr
    assert {rec["file"] for rec in json.loads(r.stdout)} == {"."}
    r = cli([".", "--global", "--global-emit", "global-only", "-f", "pretty"], tmp_path)
    lines = r.stdout.split("\n")
    stages = ["global_index", "global_context", "global_detection", "global_workflows", "global_call_graph",
              "global_metadata"]
    assert lines[6:12] == [f"  {s}: 1" for s in sorted(stages)]
    assert [line for line in lines if "] Stage: " in line] == [f"[{i}] Stage: {s}" for i, s in enumerate(stages, 1)]
    assert [line.split(":")[0] for line in lines if line.startswith("    ")] == ["    Count"] * 2
    (tmp_path / "empty").mkdir()
    r = cli(["empty", "--global", "--global-emit", "legacy", "-o", "graph.json", "-f", "json"], tmp_path)
    assert r.status == 0 and "  Symbols indexed: 0" in r.messages()
    assert json.loads((tmp_path / "graph.json").read_text())["summary"]["file_count"] == 0
