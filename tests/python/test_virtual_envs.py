"""The scanner and the digest take what the user wrote and leave out what was installed:
folders named lib and lib64 are scanned like any other, a virtual environment (a folder
holding a regular file pyvenv.cfg, whatever it is called) is left out."""

import os
from pathlib import Path

import pytest

import kestrix.scanner.core.ast_scanner as sm
from kestrix.scanner import pipeline as pl
from kestrix.scanner import run_scanner
from repo_helpers import write_tree

SOURCE = 'import openai\n\n\ndef ask():\n    return openai.ChatCompletion.create(model="gpt-4")\n'
WRITTEN = ["app.py", "lib/pkg_a/core.py", "lib64/pkg_b/util.py", "notvenv/code.py"]
INSTALLED = ["tools-env/lib/python3.11/site-packages/dep/mod.py", "tools-env/bin/tool.py",
             ".venv/lib/python3.11/site-packages/x.py", "lib/pkg_a/.env-py/lib/site.py"]


@pytest.fixture
def repo(tmp_path):
    """A monorepo whose packages live under lib/ and lib64/, beside two virtual environments
    (one of them nested in a package) and a folder that merely holds a folder named pyvenv.cfg."""
    root = write_tree(tmp_path / "repo", {p: SOURCE for p in WRITTEN + INSTALLED})
    for venv in ["tools-env", ".venv", "lib/pkg_a/.env-py"]:
        (root / venv / "pyvenv.cfg").write_text("home = /usr/bin\ninclude-system-site-packages = false\n")
    (root / "notvenv" / "pyvenv.cfg").mkdir()
    return root


def relative(root, paths):
    return sorted(os.path.relpath(str(p), str(root)) for p in paths)


def digest_sections(text):
    return [line[6:] for line in text.splitlines() if line.startswith("FILE: ")]


def library_digest(root, out):
    """What the external digest library would have written: a section for every file."""
    rule = "=" * 48
    text = "Directory structure:\n└── repo/\n\n"
    for p in sorted(WRITTEN + INSTALLED + ["tools-env/pyvenv.cfg"]):
        text += f"{rule}\nFILE: {p}\n{rule}\n{(root / p).read_text()}\n\n"
    out.write_text(text, encoding="utf-8")
    pl._filter_digest_sections(str(root), str(out))
    return digest_sections(out.read_text(encoding="utf-8"))


def record_files(root, records):
    return sorted({os.path.relpath(r["file"], str(root)) if os.path.isabs(r["file"]) else r["file"]
                   for r in records if "file" in r})


# entry point -> the repository files it took, relative to the root
ENTRY_POINTS = {
    "FileWalker": lambda root, tmp: relative(root, sm.FileWalker.walk_python_files(str(root))),
    "collect_files": lambda root, tmp: relative(root, sm.GlobalAnalyzer(str(root)).collect_files()),
    "scan_directory": lambda root, tmp: record_files(root, sm.scan_directory(str(root))),
    "signatures": lambda root, tmp: record_files(root, sm.extract_signatures_from_directory(str(root))),
    "context": lambda root, tmp: record_files(root, sm.extract_context_from_directory(str(root))),
    "metadata": lambda root, tmp: record_files(root, sm.extract_metadata_from_directory(str(root))),
    "scan_all": lambda root, tmp: record_files(root, sm.GlobalAnalyzer(str(root)).scan_all(emit_mode="file-only")),
    "run_scanner": lambda root, tmp: (run_scanner(str(root), str(tmp / "ast.jsonl")),
                                      sorted({line.split('"file": "')[1].split('"')[0]
                                              for line in (tmp / "ast.jsonl").read_text().splitlines()
                                              if '"file": "' in line}))[1],
    "digest": lambda root, tmp: (pl._write_repository_digest(str(root), str(tmp / "digest.txt")),
                                 digest_sections((tmp / "digest.txt").read_text(encoding="utf-8")))[1],
    "digest library": lambda root, tmp: library_digest(root, tmp / "library.txt"),
}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_written_code_is_taken_installed_code_left_out(repo, tmp_path, entry):
    assert sorted(ENTRY_POINTS[entry](repo, tmp_path)) == WRITTEN


@pytest.mark.parametrize("collect", [
    lambda root: relative(root, sm.FileWalker.walk_python_files(str(root))),
    lambda root: relative(root, sm.GlobalAnalyzer(str(root)).collect_files()),
])
def test_a_virtual_environment_named_as_the_root_is_scanned(repo, collect):
    # (what else is taken there follows each walker's own skip names)
    assert "bin/tool.py" in collect(repo / "tools-env")


def test_the_analyzer_skip_names_stay_settable(repo):
    a = sm.GlobalAnalyzer(str(repo))
    assert "lib" not in a.SKIP_DIRS and "lib64" not in a.SKIP_DIRS and "site-packages" in a.SKIP_DIRS
    a.SKIP_DIRS = {"lib"}
    assert relative(repo, a.collect_files()) == ["app.py", "lib64/pkg_b/util.py", "notvenv/code.py"]


def test_a_link_into_a_virtual_environment_is_left_out_of_the_digest(repo, tmp_path):
    (repo / "dep_mod.py").symlink_to(repo / "tools-env/lib/python3.11/site-packages/dep/mod.py")
    (repo / "site").symlink_to(repo / ".venv/lib")
    pl._write_repository_digest(str(repo), str(tmp_path / "digest.txt"))
    assert sorted(digest_sections((tmp_path / "digest.txt").read_text(encoding="utf-8"))) == WRITTEN
