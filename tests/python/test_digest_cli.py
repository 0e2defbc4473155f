"""Command line of the digest preprocessor and the debug switch, each run in a fresh interpreter."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from test_digest_document import DIGEST, EXPECTED

PYTHON_DIR = str(Path(__file__).resolve().parents[2] / "python")
SEPARATOR = "=" * 70


def run(args, cwd, debug=None, code=None):
    env = {k: v for k, v in os.environ.items() if k != "KESTRIX_DEBUG"}
    env["PYTHONPATH"] = PYTHON_DIR
    if debug is not None:
        env["KESTRIX_DEBUG"] = debug
    cmd = [sys.executable]
    cmd += ["-c", textwrap.dedent(code)] if code else ["-m", "kestrix.scanner.core.gitingest_preprocessor_cli"]
    return subprocess.run(cmd + list(args), cwd=cwd, env=env, capture_output=True, text=True, encoding="utf-8")


@pytest.fixture
def repo(tmp_path):
    (tmp_path / "digest.txt").write_text(DIGEST, encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("args", [["-i", "digest.txt", "-o", "out.json"],
                                  ["--input", "digest.txt", "--output", "out.json", "--summary"]])
def test_quiet_run_writes_the_same_document(repo, args):
    r = run(args, repo)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert (repo / "out.json").read_bytes() == EXPECTED.encode("utf-8")


def test_defaults(repo):
    (repo / "digest.txt").rename(repo / "gitingest_output.txt")
    r = run([], repo)
    assert r.returncode == 0
    text = (repo / "external_metadata.json").read_text("utf-8")
    assert text == EXPECTED.replace('"source": "digest.txt"', '"source": "gitingest_output.txt"')


def test_debug_run_prints_banner_progress_and_summary(repo):
    r = run(["-i", "digest.txt", "-o", "out.json"], repo, debug="1")
    assert r.returncode == 0
    assert r.stdout == "\n".join([
        "[GITINGEST] Gitingest Preprocessor - Complete External Metadata Extractor",
        SEPARATOR,
        "[GITINGEST] Parsed 4 files from Gitingest output",
        "[GITINGEST] Output written to: out.json",
        "",
        SEPARATOR,
        "EXTRACTION SUMMARY",
        SEPARATOR,
        "Processed 4 files",
        "Extracted 4 total artifacts:",
        "   - 1 prompt blocks",
        "   - 1 config files",
        "   - 0 schema files",
        "   - 1 dependency files",
        "   - 1 compliance files",
        SEPARATOR,
        "",
    ])


@pytest.mark.parametrize("args,message", [
    (["-i", "nope.txt", "-o", "out.json"], "Error: Gitingest file 'nope.txt' not found."),
    (["-i", "sub", "-o", "out.json"], "Error parsing Gitingest file: [Errno 21] Is a directory: 'sub'"),
    (["-i", "digest.txt", "-o", "missing/out.json"],
     "Error writing output file: [Errno 2] No such file or directory: 'missing/out.json'"),
])
def test_failures_print_and_exit_1(repo, args, message):
    (repo / "sub").mkdir()
    r = run(args, repo)
    assert (r.returncode, r.stdout, r.stderr) == (1, message + "\n", "")
    assert not (repo / "missing").exists() and not (repo / "out.json").exists()


def test_parser_help_and_usage_errors(repo):
    r = run(["--help"], repo)
    assert r.returncode == 0
    assert "Extract comprehensive metadata from Gitingest TXT files" in r.stdout
    for option in ("-i INPUT", "--input INPUT", "-o OUTPUT", "--output OUTPUT", "--summary"):
        assert option in r.stdout
    assert "Path to Gitingest TXT file (default: gitingest_output.txt)" in " ".join(r.stdout.split())
    r = run(["--bogus"], repo)
    assert r.returncode == 2 and r.stdout == "" and "unrecognized arguments: --bogus" in r.stderr
    r = run(["-i"], repo)
    assert r.returncode == 2 and "expected one argument" in r.stderr


# ---- debug switch -------------------------------------------------------------------------

SWITCH = """
    import os, sys
    if "{trace}" == "absent":
        sys.modules["kestrix.trace.autolog"] = None
    from kestrix.scanner.core import gitingest_preprocessor as gp
    print(gp._get_debug_mode())
"""


@pytest.mark.parametrize("trace,debug,expected", [
    ("absent", None, "False"),
    ("absent", "", "False"),
    ("absent", "1", "True"),
    ("absent", "TrUe", "True"),
    ("absent", "YES", "True"),
    ("absent", "0", "False"),
    ("absent", "on", "False"),
    ("absent", " true", "False"),
    ("present", "yes", "True"),
    ("present", "no", "False"),
    ("present", None, "False"),
])
def test_debug_switch_sources(tmp_path, trace, debug, expected):
    r = run([], tmp_path, debug=debug, code=SWITCH.format(trace=trace))
    assert (r.returncode, r.stdout, r.stderr) == (0, expected + "\n", "")


def test_debug_switch_reads_trace_config_and_environment_anew(tmp_path):
    code = """
        import os, sys
        from kestrix.scanner.core import gitingest_preprocessor as gp
        import kestrix.trace.autolog as autolog
        cfg = autolog._global_config
        os.environ["KESTRIX_DEBUG"] = "1"
        cfg.clear(); gp._debug_print("a: empty config, env on")
        cfg["debug"] = "false"; gp._debug_print("b: non-empty text")
        cfg["debug"] = 0; gp._debug_print("c: zero")
        cfg["debug"] = True; gp._debug_print("d: flipped on")
        del autolog._global_config; gp._debug_print("e: no config, env decides")
        os.environ["KESTRIX_DEBUG"] = "0"; gp._debug_print("f: env off")
        autolog._global_config = ["no get"]
        try:
            gp._debug_print("g")
        except AttributeError:
            print("g: error reaches the caller")
    """
    r = run([], tmp_path, debug="0", code=code)
    assert r.stdout.splitlines() == [
        "b: non-empty text", "d: flipped on", "e: no config, env decides", "g: error reaches the caller"]


def test_trace_module_loading_with_import_error_falls_back_to_environment(tmp_path):
    (tmp_path / "shadow").mkdir()
    code = f"""
        import sys
        from kestrix.scanner.core import gitingest_preprocessor as gp
        import kestrix.trace
        kestrix.trace.__path__.insert(0, {str(tmp_path / 'shadow')!r})
        open({str(tmp_path / 'shadow' / 'autolog.py')!r}, "w").write("import no_such_module_here\\n")
        print(gp._get_debug_mode())
    """
    r = run([], tmp_path, debug="yes", code=code)
    assert (r.returncode, r.stdout) == (0, "True\n")


def test_switch_error_outside_the_writer_is_not_a_reported_failure(repo):
    code = """
        import sys
        import kestrix.trace.autolog as autolog
        from kestrix.scanner.core import gitingest_preprocessor as gp

        class Broken(dict):
            def get(self, key, default=None):
                raise RuntimeError("switch broke")

        autolog._global_config = Broken()
        sys.argv = ["prog", "-i", "digest.txt", "-o", "out.json"]
        gp.main()
    """
    r = run([], repo, code=code)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.rstrip().endswith("RuntimeError: switch broke")
    assert not (repo / "out.json").exists()


def test_printer_that_wraps_the_native_one_prints_each_line_once(repo):
    code = """
        import sys
        from kestrix.scanner.core import gitingest_preprocessor as gp

        native, seen = gp._debug_print, []
        def printer(message):
            seen.append(message)
            native(message)
        if sys.argv[1:] == ["wrap"]:
            gp._debug_print = printer
        sys.argv = ["prog", "-i", "digest.txt", "-o", "out.json"]
        gp.main()
        sys.stderr.write("".join(m + "\\n" for m in seen))
    """
    plain = run([], repo, debug="1", code=code)
    wrapped = run(["wrap"], repo, debug="1", code=code)
    assert (plain.returncode, wrapped.returncode) == (0, 0), wrapped.stderr
    assert "EXTRACTION SUMMARY" in plain.stdout and plain.stderr == ""
    assert wrapped.stdout == wrapped.stderr == plain.stdout
