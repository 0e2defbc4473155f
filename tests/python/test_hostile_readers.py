"""Files that the repository or the user controls: what is not a regular file is
refused without blocking, and Python source is read by the interpreter's rules."""

import logging
import os

import pytest

import kestrix.scanner.core.ast_scanner as sm
from hostile_helpers import check_python

pytestmark = pytest.mark.usefixtures("builtin_tables_only")


# Each reader in a fresh interpreter (a regression would block forever), handed
# a FIFO or /dev/zero where it expects a file. argv[1] is that path, argv[2] a
# folder whose reader-specific file name is that path.
READERS = {
    "metadata_file": """
        import logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.ERROR)
        import kestrix.scanner.core.ast_scanner as sm
        print(sm.extract_metadata_from_file(sys.argv[1]))
    """,
    "metadata_directory": """
        import logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.ERROR)
        import kestrix.scanner.core.ast_scanner as sm
        print(sm.extract_metadata_from_directory(sys.argv[2]))
    """,
    "project_patterns": """
        import logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.WARNING)
        import kestrix.scanner.core.pattern_loader as pl
        print(type(pl.PatternLoader(project_root=sys.argv[2])).__name__)
    """,
    "environment_patterns": """
        import logging, os, sys
        logging.basicConfig(stream=sys.stdout, level=logging.WARNING)
        os.environ["KESTRIX_LLM_PATTERNS_FILE"] = sys.argv[1]
        import kestrix.scanner.core.pattern_loader as pl
        print(type(pl.PatternLoader(project_root=sys.argv[2] + "/none")).__name__)
    """,
    "rc_patterns": """
        import logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG)
        import kestrix.scanner.core.pattern_loader as pl
        print(type(pl.PatternLoader(project_root=sys.argv[2] + "/none", config_file=sys.argv[1])).__name__)
    """,
    "config_file": """
        import sys
        from kestrix.common import config
        print(config.load_config_file(sys.argv[1]))
    """,
    "config_lookup": """
        import os, sys
        os.chdir(sys.argv[2])
        from kestrix.common import config
        print(config.get_config()["project_name"])
    """,
    "state_file": """
        import sys
        from kestrix.common import project_context as pc
        print(pc.read_kestrix_state(sys.argv[2]), pc.get_latest_scan_id(sys.argv[2]))
        print(pc.get_customer_project_context(sys.argv[2]).scan_version_id)
    """,
    "digest": """
        import sys
        import kestrix.scanner.core.gitingest_preprocessor as gp
        try:
            gp.parse_gitingest_output(sys.argv[1])
        except RuntimeError as e:
            print("RuntimeError", e)
    """,
}

# Where the reader looks for its file inside the folder of argv[2].
FILE_NAMES = {
    "metadata_directory": "m.py", "project_patterns": "llm_patterns.yaml", "config_lookup": ".kestrixrc",
    "state_file": ".kestrix/state.json",
}

EXPECTED = {
    "metadata_file": ["Error extracting metadata from", "Not a regular file", "[]"],
    "metadata_directory": ["Error extracting metadata from", "Not a regular file", "[]"],
    "project_patterns": ["Failed to load patterns from", "Not a regular file", "PatternLoader"],
    "environment_patterns": ["Failed to load patterns from", "Not a regular file", "PatternLoader"],
    "rc_patterns": ["No custom patterns in .kestrixrc", "Not a regular file", "PatternLoader"],
    "config_file": ["Warning: Could not read config file", "Not a regular file", "{}"],
    "config_lookup": ["Warning: Could not read config file", "Not a regular file"],
    "state_file": ["{} None", "None"],
    "digest": ["RuntimeError Error parsing Gitingest file", "Not a regular file"],
}


@pytest.mark.parametrize("special", ["fifo", "device"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_readers_refuse_what_is_not_a_regular_file(tmp_path, reader, special):
    folder = tmp_path / "repo"
    target = folder / FILE_NAMES.get(reader, "target")
    target.parent.mkdir(parents=True)
    if special == "fifo":
        os.mkfifo(target)
    else:
        os.symlink("/dev/zero", target)
    out = "\n".join(check_python(READERS[reader], target, folder, cwd=tmp_path))
    # The folder walk lists no link that leads out of the folder.
    expected = ["[]"] if (reader, special) == ("metadata_directory", "device") else EXPECTED[reader]
    for piece in expected:
        assert piece in out, out


# ---------------------------------------------------------------------------
# Python source: one rule for scan_file and extract_metadata_from_file

PROMPT = 'SYSTEM_PROMPT = "caf\u00e9 \u00fcber"\n'


@pytest.mark.parametrize("raw, text", [
    pytest.param(b"\xef\xbb\xbf" + PROMPT.encode(), "caf\u00e9 \u00fcber", id="byte-order-mark"),
    pytest.param(b"\xef\xbb\xbf# coding: utf-8\r\n" + PROMPT.encode(), "caf\u00e9 \u00fcber", id="mark-and-utf8-line"),
    pytest.param(b"# -*- coding: latin-1 -*-\n" + PROMPT.encode("latin-1"), "caf\u00e9 \u00fcber", id="latin-1"),
    pytest.param(b"#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\n" + PROMPT.encode("cp1252"),
                 "caf\u00e9 \u00fcber", id="second-line"),
    pytest.param(b"x = 1\n# coding: latin-1\n" + PROMPT.encode(), "caf\u00e9 \u00fcber", id="too-late-for-a-coding"),
    pytest.param(b'SYSTEM_PROMPT = """a\rb\r\nc"""\r', "a\nb\nc", id="carriage-returns"),
])
def test_python_source_is_read_as_the_interpreter_reads_it(tmp_path, raw, text):
    path = tmp_path / "m.py"
    path.write_bytes(raw)
    for records in (sm.scan_file(str(path)), sm.extract_metadata_from_file(str(path))):
        assert [r["raw_text"] for r in records] == [text]


@pytest.mark.parametrize("raw, level, message", [
    (b"\xef\xbb\xbf# coding: latin-1\nx = 1\n", "WARNING", "Syntax error in {}: encoding problem: utf-8"),
    (b"# coding: no-such-codec\nx = 1\n", "WARNING", "Syntax error in {}: unknown encoding: no-such-codec"),
    (b"# caf\xe9\n# coding: latin-1\nx = 1\n", "WARNING",
     "Encoding error in {}: 'utf-8' codec can't decode byte 0xe9 in position 5"),
    (b"\xef\xbb\xbfx = '\xff'\n", "WARNING", "Encoding error in {}: 'utf-8' codec can't decode byte 0xff in position 8"),
])
def test_python_source_errors(tmp_path, scanner_log, raw, level, message):
    path = tmp_path / "m.py"
    path.write_bytes(raw)
    assert sm.scan_file(str(path)) == []
    (line,) = scanner_log.lines(logging.getLevelName(level))
    assert line[1].startswith(message.format(path))
    assert sm.extract_metadata_from_file(str(path)) == []


# ---------------------------------------------------------------------------
# Digest reader: lone carriage returns cost what line feeds cost

def test_digest_with_carriage_return_line_ends(tmp_path):
    body = "".join("line %d\n" % i for i in range(800_000))
    digest = "=" * 48 + "\nFILE: big.txt\n" + "=" * 48 + "\n" + body
    lf, cr = tmp_path / "lf.txt", tmp_path / "cr.txt"
    lf.write_bytes(digest.encode())
    cr.write_bytes(digest.replace("\n", "\r").encode())
    out = check_python("""
        import sys
        import kestrix.scanner.core.gitingest_preprocessor as gp
        a, b = gp.parse_gitingest_output(sys.argv[1]), gp.parse_gitingest_output(sys.argv[2])
        print(a == b, len(a["big.txt"].split("\\n")))
    """, lf, cr, timeout=120)
    assert out == ["True 800000"]
