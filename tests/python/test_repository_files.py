"""GlobalAnalyzer: construction, file collection and module paths."""

import logging
import os
from pathlib import Path

import pytest

import kestrix.scanner.core.ast_scanner as sm
from repo_helpers import write_tree


def rel_names(analyzer):
    return sorted(str(p.relative_to(analyzer.root_path)) for p in analyzer.collect_files())


def test_constructor_defaults_and_flags_unchanged(tmp_path):
    a = sm.GlobalAnalyzer(str(tmp_path))
    assert a.root_path == Path(str(tmp_path))
    assert (a.file_results, a.symbol_table, a.import_map, a.constant_table) == ([], {}, {}, {})
    assert [a.emit_signatures, a.emit_context, a.emit_detections, a.emit_workflow, a.emit_callgraph,
            a.emit_metadata] == [False, True, True, True, True, True]
    b = sm.GlobalAnalyzer(tmp_path, 1, 0, emit_metadata="x")
    assert (b.emit_signatures, b.emit_context, b.emit_metadata) == (1, 0, "x")
    assert len(sm.GlobalAnalyzer.SKIP_DIRS) == 22 and sm.GlobalAnalyzer.MAX_FILE_SIZE == 524288


def test_collection_skip_rules(tmp_path):
    write_tree(tmp_path, {p: "x = 1\n" for p in [
        "pkg/venv/x.py", ".tox/y.py", "node_modules/z/w.py", "pkg/foo.egg-info/x.py", "lib/l.py",
        "venv_tools/x.py", "Build/x.py", "dist_utils.py", "pkg/mod.py", "notes.txt"]})
    assert rel_names(sm.GlobalAnalyzer(tmp_path)) == ["Build/x.py", "dist_utils.py", "lib/l.py", "pkg/mod.py",
                                                     "venv_tools/x.py"]


def test_root_inside_skipped_name_is_scanned(tmp_path):
    root = write_tree(tmp_path / "build" / "project", {"a.py": "x = 1\n"})
    assert rel_names(sm.GlobalAnalyzer(root)) == ["a.py"]


def test_size_limit_and_overrides(tmp_path, scanner_log):
    (tmp_path / "exact.py").write_bytes(b"#" * 524288)
    (tmp_path / "big.py").write_bytes(b"#" * 524289)
    a = sm.GlobalAnalyzer(tmp_path)
    assert rel_names(a) == ["exact.py"]
    assert f"Skipping large file (524289 bytes): {tmp_path / 'big.py'}" in scanner_log(logging.DEBUG)
    # Both constants are read through the object at each use.
    a.MAX_FILE_SIZE = 10 ** 6
    a.SKIP_DIRS = {"exact.py"}
    assert rel_names(a) == ["big.py"]


@pytest.mark.parametrize("root, expected", [
    ("one.py", ["one.py"]), ("notes.txt", []), ("missing", []),
])
def test_root_that_is_not_a_folder(tmp_path, root, expected):
    write_tree(tmp_path, {"one.py": "x = 1\n", "notes.txt": "x"})
    files = sm.GlobalAnalyzer(tmp_path / root).collect_files()
    assert [p.name for p in files] == expected


def test_only_regular_files_and_links_inside_the_root(tmp_path):
    root = write_tree(tmp_path / "repo", {"a.py": "x = 1\n", "tools.py/inner.txt": "x"})
    outside = write_tree(tmp_path / "elsewhere", {"secret.py": "KEY = 1\n"})
    os.mkfifo(root / "fifo.py")
    os.symlink(outside / "secret.py", root / "outside.py")
    os.symlink(root / "a.py", root / "inside.py")
    os.symlink(root / "gone.py", root / "dangling.py")
    assert rel_names(sm.GlobalAnalyzer(root)) == ["a.py", "inside.py"]


@pytest.mark.parametrize("root, path, expected", [
    ("/repo", "/repo/pkg/sub/mod.py", "pkg.sub.mod"),
    ("/repo", "/repo/pkg/__init__.py", "pkg"),
    ("/repo", "/repo/pkg/sub/__init__.py", "pkg.sub"),
    ("/repo", "/repo/__init__.py", "__init__"),
    ("/repo", "/repo/app.py", "app"),
    ("/repo", "/repo/a.b.py", "a.b"),
    ("/repo", "pkg/mod.py", "mod"),
    (".", "pkg/mod.py", "pkg.mod"),
    ("/repo/x.py", "/repo/x.py", ""),
])
def test_module_path(root, path, expected):
    assert sm.GlobalAnalyzer(root)._get_relative_module_path(Path(path)) == expected


def reference_module_path(root, path):
    try:
        rel = path.relative_to(root)
    except ValueError:
        return path.stem
    names = list(rel.parts[:-1])
    if not (len(rel.parts) > 1 and rel.stem == "__init__"):
        names.append(rel.stem)
    return ".".join(names)


class OwnPath(type(Path())):
    """A path subclass: its answers come from pathlib, never from the text."""


# Module paths of plain paths are found from their texts: the same answers as
# pathlib for roots and files spelled in every way it normalises.
@pytest.mark.parametrize("root", ["/repo", "/repo/", "//repo", "/repo/./", "repo", "./repo", "/", "//", ".", "/rep"])
@pytest.mark.parametrize("path", [
    "/repo/x.py", "/repo/pkg/__init__.py", "/repo/__init__.py", "/repo/pkg/.py", "/repo/a/b..py", "/repo/a/b.",
    "/repo/a.b/c", "/repox/y.py", "//repo/a.py", "/repo//a/./b.py", "/repo/../a.py", "repo/a/__init__.py",
    "repo/m.py", "/repo/\u00fc/\u00df.py", "/repo/\udcff.py", "/repo", "x.py",
])
def test_module_path_of_plain_paths_matches_pathlib(root, path):
    a = sm.GlobalAnalyzer(root)
    assert a._get_relative_module_path(Path(path)) == reference_module_path(Path(root), Path(path))
    assert a._get_relative_module_path(OwnPath(path)) == reference_module_path(Path(root), OwnPath(path))


@pytest.mark.parametrize("spelling", ["{abs}", "{abs}/", "{abs}/./pkg/..", "repo", "./repo/", "."])
def test_file_texts_of_records_relative_to_the_root(tmp_path, monkeypatch, spelling):
    root = write_tree(tmp_path / "repo", {"a.py": "x = 1\n", "pkg/__init__.py": "from . import b\n",
                                          "pkg/b.c.py": "y = 2\n", "\u00e9t\u00e9/.py": "z = 3\n"})
    monkeypatch.chdir(root if spelling == "." else tmp_path)
    a = sm.GlobalAnalyzer(spelling.format(abs=root))
    a.scan_all()
    expected = sorted(str(p.relative_to(a.root_path)) for p in a.collect_files())
    assert sorted(r["file"] for r in a.file_results) == expected
    # The package's own relative import resolves from its module path and its file's stem.
    assert a.import_map == {("pkg/__init__.py", "b"): ("pkg", "b")}


# The merge takes the module of each file result's path text; a text the scan
# already answered for is not made into a path again. Texts spelled otherwise
# and a root changed since the scan get pathlib's answers all the same.
@pytest.mark.parametrize("respell, new_root", [
    (lambda p: p, None),
    (lambda p: p.replace("/pkg/", "//pkg/./"), None),
    (lambda p: p + "/", None),
    (lambda p: p, ".."),
    (lambda p: p, "pkg"),
])
def test_merged_file_modules_match_pathlib(tmp_path, respell, new_root):
    root = write_tree(tmp_path / "repo", {"a.py": "x = 1\n", "pkg/__init__.py": "y = 2\n", "pkg/b.c.py": "z = 3\n"})
    a = sm.GlobalAnalyzer(root)
    a.scan_all()
    for fr in a.file_results:
        fr["absolute_path"] = respell(fr["absolute_path"])
    if new_root:
        a.root_path = (root / new_root).resolve()
    merged = a._merge_graphs()
    assert [f["module"] for f in merged["files"]] == [
        reference_module_path(a.root_path, Path(fr["absolute_path"])) for fr in a.file_results]


@pytest.mark.parametrize("path, kept", [
    ("pkg/foo.egg-info/x.py", False), ("pkg/.egg-info/x.py", False), ("a.egg-info/b/x.py", False),
    ("egg-info/x.py", True), ("pkg/x.egg-info.d/x.py", True), ("pkg/x.EGG-INFO/x.py", True),
    ("pkg/caf\u00e9.egg-info/x.py", False), ("x.egg-info.py", True),
])
def test_collection_skips_egg_info_folders(tmp_path, path, kept):
    write_tree(tmp_path, {path: "x = 1\n"})
    assert rel_names(sm.GlobalAnalyzer(tmp_path)) == ([path] if kept else [])
