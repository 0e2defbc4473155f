"""Python file discovery and the file and folder scan entry points."""

import logging
import os
import subprocess
import sys

import pytest

import kestrix
import kestrix.scanner.core.ast_scanner as sm

LLM_LINE = "import openai\nopenai.ChatCompletion.create()\n"

pytestmark = pytest.mark.usefixtures("builtin_tables_only")


def make(root, rel, content=""):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content, encoding="utf-8")
    return path


walk = sm.FileWalker.walk_python_files


# ---------------------------------------------------------------------------
# FileWalker

@pytest.mark.parametrize("name, listed", [
    ("build/kestrix_init.py", True), ("a.PY", False), ("a.pyc", False), (".py", False), ("..py", True),
])
def test_file_root(tmp_path, scanner_log, name, listed):
    path = make(tmp_path, name)
    assert walk(str(path)) == ([str(path)] if listed else [])
    assert scanner_log.lines() == []


def test_missing_and_empty_roots(tmp_path, scanner_log):
    missing = str(tmp_path / "nope")
    assert walk(missing) == []
    assert scanner_log.lines() == [("WARNING", "Path does not exist: " + missing)]
    (tmp_path / "empty").mkdir()
    assert walk(str(tmp_path / "empty")) == []
    assert scanner_log.lines()[-1] == ("INFO", "Found 0 Python files in %s" % (tmp_path / "empty"))


def test_relative_root_skips_excluded_folders_and_kit_files(tmp_path, monkeypatch, scanner_log):
    root = tmp_path / "root"
    for rel in ["a.py", "build/b.py", "x/.venv/c.py", "Build/d.py", "buildx/e.py", "pkg.egg-info/f.py",
                "traces/kestrix_init.py", "sub/kestrix_init.py", "__pycache__/g.py", ".hidden.py", "notes.txt"]:
        make(root, rel)
    (root / "folder.py").mkdir()
    monkeypatch.chdir(tmp_path)
    found = walk("root/")
    cwd = str(tmp_path)
    assert sorted(found) == sorted(os.path.join(cwd, "root", rel) for rel in
                                   ["a.py", "Build/d.py", "buildx/e.py", ".hidden.py", "folder.py"])
    debug = sorted(m for lvl, m in scanner_log.lines(logging.DEBUG))
    assert debug == sorted(["Skipping file in excluded directory: root/build/b.py",
                            "Skipping file in excluded directory: root/x/.venv/c.py",
                            "Skipping file in excluded directory: root/pkg.egg-info/f.py",
                            "Skipping file in excluded directory: root/traces/kestrix_init.py",
                            "Skipping file in excluded directory: root/__pycache__/g.py",
                            "Skipping kestrix file: root/sub/kestrix_init.py"])
    assert scanner_log.lines(logging.INFO) == [("INFO", "Found 5 Python files in root/")]

    monkeypatch.chdir(root / "sub")
    assert sorted(walk("../x")) == []
    assert walk("..")[0].startswith(os.path.join(str(root / "sub"), "..") + os.sep)


def test_excluded_names_above_the_root_do_not_count(tmp_path, monkeypatch):
    repo = tmp_path / "build" / "env" / "repo"
    make(repo, "app.py")
    make(repo, "dist/skip.py")
    assert walk(str(repo)) == [str(repo / "app.py")]
    monkeypatch.chdir(repo)
    assert walk(".") == [str(repo / "app.py")]


def test_symbolic_links(tmp_path):
    root = tmp_path / "root"
    outside = tmp_path / "outside"
    make(root, "a.py")
    make(root, "pkg/b.py")
    make(outside, "secret.py")
    os.symlink(root / "a.py", root / "inside_link.py")
    os.symlink(outside / "secret.py", root / "outside_link.py")
    os.symlink(outside, root / "outside_dir")
    os.symlink(outside, root / "outside_dir.py")
    os.symlink(root / "pkg", root / "pkg_link")
    assert sorted(walk(str(root))) == sorted(str(root / rel) for rel in ["a.py", "inside_link.py", "pkg/b.py"])


# ---------------------------------------------------------------------------
# scan_file

def test_scan_file_outcomes(tmp_path, scanner_log):
    good = make(tmp_path, "good.py", LLM_LINE)
    records = sm.scan_file(str(good))
    assert [r["file"] for r in records] == [str(good)]

    bad = make(tmp_path, "bad.py", "def f(:\n")
    assert sm.scan_file(str(bad)) == []
    warnings = scanner_log.lines(logging.WARNING)
    assert len(warnings) == 2 and warnings[0] == warnings[1]
    assert warnings[0][1].startswith("Syntax error in %s: " % bad) and "(bad.py, line 1)" in warnings[0][1]

    for path, level, prefix in [
        (tmp_path / "latin.py", "WARNING", "Encoding error in %s: 'utf-8' codec can't decode byte 0xff"),
        (tmp_path / "missing.py", "ERROR", "Unexpected error scanning %s: [Errno 2] No such file or directory"),
        (tmp_path, "ERROR", "Unexpected error scanning %s: [Errno 21] Is a directory"),
    ]:
        if path.name == "latin.py":
            path.write_bytes(b"x = '\xff'\n")
        before = len(scanner_log.lines())
        assert sm.scan_file(str(path)) == []
        new = scanner_log.lines()[before:]
        assert len(new) == 1 and new[0][0] == level and new[0][1].startswith(prefix % path)

    empty = make(tmp_path, "empty.py")
    before = len(scanner_log.lines())
    assert sm.scan_file(str(empty)) == []
    assert [lvl for lvl, _ in scanner_log.lines()[before:]] == ["DEBUG"]


def test_scan_file_reads_a_byte_order_mark_as_the_interpreter_does(tmp_path, scanner_log):
    path = tmp_path / "bom.py"
    path.write_bytes(b"\xef\xbb\xbf" + LLM_LINE.replace("\n", "\r\n").encode())
    records = sm.scan_file(str(path))
    assert [(r["call_type"], r["line"]) for r in records] == [("llm.call", 2)]
    assert scanner_log.lines(logging.WARNING) == []


def test_scan_file_keeps_a_relative_path(tmp_path, monkeypatch):
    make(tmp_path, "pkg/m.py", LLM_LINE)
    monkeypatch.chdir(tmp_path)
    (record,) = sm.scan_file("pkg/m.py")
    assert record["file"] == "pkg/m.py"
    (absolute,) = sm.scan_directory("pkg")
    assert absolute["file"] == str(tmp_path / "pkg" / "m.py")
    assert absolute["feature_id"] != record["feature_id"]


def test_scan_file_refuses_a_fifo_without_opening_it(tmp_path):
    fifo = tmp_path / "pipe.py"
    os.mkfifo(fifo)
    code = ("import logging, sys\nlogging.basicConfig(stream=sys.stdout)\n"
            "import kestrix.scanner.core.ast_scanner as sm\n"
            "print(sm.scan_file(sys.argv[1]))\nprint(sm.scan_directory(sys.argv[2]))\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(kestrix.__file__))))
    proc = subprocess.run([sys.executable, "-c", code, str(fifo), str(tmp_path)], capture_output=True,
                          text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines.count("[]") == 2
    errors = [l for l in lines if l.startswith("ERROR")]
    assert len(errors) == 2 and all("Unexpected error scanning" in e and "Not a regular file" in e
                                    for e in errors)


def test_scan_file_failures_inside_the_visitor(tmp_path, monkeypatch, scanner_log):
    path = make(tmp_path, "m.py", "x = 1\n")

    class Boom(sm.ASTScanner):
        def scan_source(self):
            raise RuntimeError("boom")

    monkeypatch.setattr(sm, "ASTScanner", Boom)
    assert sm.scan_file(str(path)) == []
    assert scanner_log.lines(logging.ERROR) == [("ERROR", "Unexpected error scanning %s: boom" % path)]

    class Interrupted(sm.ASTScanner):
        def scan_source(self):
            raise KeyboardInterrupt

    monkeypatch.setattr(sm, "ASTScanner", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        sm.scan_file(str(path))


# ---------------------------------------------------------------------------
# scan_directory

def test_scan_directory(tmp_path, scanner_log):
    folder = tmp_path / "proj"
    one = make(folder, "one.py", LLM_LINE)
    make(folder, "two.py", "import openai\n\nopenai.Completion.create()\n")
    make(folder, "broken.py", "def f(:\n")
    records = sm.scan_directory(str(folder))
    assert sorted((os.path.basename(r["file"]), r["line"]) for r in records) == [("one.py", 2), ("two.py", 3)]
    scanning = [m for lvl, m in scanner_log.lines(logging.INFO) if m.startswith("Scanning: ")]
    assert sorted(scanning) == sorted("Scanning: %s" % (folder / n) for n in ["one.py", "two.py", "broken.py"])

    before = len(scanner_log.lines())
    assert sm.scan_directory(str(one)) == sm.scan_file(str(one))
    assert scanner_log.lines(logging.INFO)[-1] == ("INFO", "Scanning: %s" % one)

    before = len(scanner_log.lines())
    assert sm.scan_directory(str(tmp_path / "missing")) == []
    assert scanner_log.lines()[before:] == [("WARNING", "Path does not exist: %s" % (tmp_path / "missing"))]
    (tmp_path / "nothing").mkdir()
    before = len(scanner_log.lines())
    assert sm.scan_directory(str(tmp_path / "nothing")) == []
    assert scanner_log.lines()[before:] == [("INFO", "Found 0 Python files in %s" % (tmp_path / "nothing"))]
