"""The repository digest: the kit's own writer, its exclusions, and the digest stage."""

import logging
import os
import sys
import types
from pathlib import Path

import pytest

from kestrix.scanner.core import gitingest_preprocessor as gp
from kestrix.scanner import pipeline as pl
from pipeline_support import lines_of
from repo_helpers import write_tree as make_tree

RULE = "=" * 48


def sections(digest_text):
    """FILE paths of a digest, in order."""
    return [line[6:] for line in digest_text.splitlines() if line.startswith("FILE: ")]


@pytest.fixture(autouse=True)
def no_library(monkeypatch):
    monkeypatch.setattr(pl, "gitingest", None)


def test_layout_and_preprocessor_reads_it(tmp_path):
    repo = make_tree(tmp_path / "repo", {"app.py": "print('hi')\n", "pkg/__init__.py": "", "pkg/mod.py": "X = 1"})
    out = tmp_path / "digest.txt"
    summary = pl._write_repository_digest(str(repo), str(out))
    assert summary == "Directory: repo\nFiles analyzed: 3"
    assert out.read_text("utf-8") == "\n".join([
        "Directory structure:",
        "└── repo/",
        "    ├── app.py",
        "    └── pkg/",
        "        ├── __init__.py",
        "        └── mod.py",
        "",
        RULE, "FILE: app.py", RULE, "print('hi')", "",
        RULE, "FILE: pkg/__init__.py", RULE, "",
        RULE, "FILE: pkg/mod.py", RULE, "X = 1", "", "",
    ])
    assert gp.parse_gitingest_output(str(out)) == {"app.py": "print('hi')\n", "pkg/__init__.py": "",
                                                   "pkg/mod.py": "X = 1\n"}


def test_what_the_digest_leaves_out(tmp_path, monkeypatch):
    outside = make_tree(tmp_path / "outside", {"secret.txt": "outside secret\n"})
    repo = make_tree(tmp_path / "repo", {
        "app.py": "PROMPT = 'You are a helpful assistant.'\n",
        "README.md": "# Demo\n",
        "requirements.txt": "openai\n",
        ".github/workflows/ci.yml": "on: push\n",
        ".env": "OPENAI_API_KEY=sk-1\n",
        ".env.local": "OPENAI_API_KEY=sk-2\n",
        "config/.env.production": "OPENAI_API_KEY=sk-3\n",
        ".kestrixrc": '{"api_key": "kx-secret"}',
        ".kestrix/state.json": "{}",
        "sub/.kestrix/state.json": "{}",
        "kestrix_output/traces/t.json": "{}",
        ".git/config": "[core]\n",
        ".hg/store": "x",
        "node_modules/lib/index.js": "x\n",
        "pkg/__pycache__/m.cpython-311.pyc": "x",
        "dist.egg-info/PKG-INFO": "x",
        "exactly.txt": "y" * 99 + "\n",
        "big.txt": "z" * 100 + "\n",
        "image.png": b"\x89PNG\r\n\x1a\n\x00\x00\x00",
        "latin1.txt": b"caf\xe9\n",
        "empty_dir_only/.env": "X=1\n",
        "out/ast_output.jsonl": "{}\n",
    })
    (repo / "empty").mkdir()
    os.symlink(outside / "secret.txt", repo / "link_to_outside_file")
    os.symlink(outside, repo / "link_to_outside_dir")
    os.symlink(repo / "app.py", repo / "link_to_app.py")
    os.symlink(repo, repo / "pkg_loop")
    os.symlink(repo / "missing", repo / "dangling")
    os.mkfifo(repo / "pipe")
    (repo / "bad\nname.py").write_text("x = 1\n")
    monkeypatch.setattr(pl, "DIGEST_MAX_FILE_SIZE", 100)

    digest = repo / "out" / "gitingest_output.txt"
    pl._write_repository_digest(repo, digest)
    text = digest.read_text("utf-8")
    assert sections(text) == [".github/workflows/ci.yml", "README.md", "app.py", "exactly.txt", "link_to_app.py",
                              "requirements.txt"]
    for leak in ("sk-1", "sk-2", "sk-3", "kx-secret", "outside secret", "[core]", "pipe", "bad", "empty",
                 "big.txt", "image.png", "latin1.txt", "out/"):
        assert leak not in text
    tree = text.split("\n\n", 1)[0]
    assert tree.splitlines()[1:] == ["└── repo/", "    ├── .github/", "    │   └── workflows/",
                                     "    │       └── ci.yml", "    ├── README.md", "    ├── app.py",
                                     "    ├── exactly.txt", "    ├── link_to_app.py", "    └── requirements.txt"]
    # The digest preprocessor reads it as it stands.
    meta = pl.run_gitingest_preprocessor(digest, repo / "out")
    assert meta == repo / "out" / "gitingest_metadata.json" and meta.exists()
    assert set(gp.parse_gitingest_output(str(digest))) == set(sections(text))


def test_output_folder_as_repository_leaves_out_the_pipeline_files(tmp_path):
    repo = make_tree(tmp_path, {"app.py": "x = 1\n", "ast_output.jsonl": "{}\n", "context.json": "{}",
                                "notes/context.json": "{}"})
    pl._write_repository_digest(tmp_path, tmp_path / "gitingest_output.txt")
    assert sections((tmp_path / "gitingest_output.txt").read_text()) == ["app.py", "notes/context.json"]
    assert sorted(p.name for p in repo.iterdir()) == ["app.py", "ast_output.jsonl", "context.json",
                                                      "gitingest_output.txt", "notes"]


def test_repository_that_is_not_a_folder(tmp_path):
    (tmp_path / "f.py").write_text("x = 1\n")
    with pytest.raises(NotADirectoryError):
        pl._write_repository_digest(tmp_path / "f.py", tmp_path / "d.txt")
    with pytest.raises(FileNotFoundError):
        pl._write_repository_digest(tmp_path / "missing", tmp_path / "d.txt")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.py"]


class Loguru:
    def __init__(self):
        self.calls = []
        self.logger = self

    def disable(self, name):
        self.calls.append(("disable", name))

    def enable(self, name):
        self.calls.append(("enable", name))


@pytest.fixture
def loguru(monkeypatch):
    fake = Loguru()
    monkeypatch.setitem(sys.modules, "loguru", fake)
    return fake


@pytest.fixture
def digest_loggers():
    loggers = [logging.getLogger(n) for n in ("gitingest", "gitingest.entrypoint", "gitingest.ingestion")]
    before = [lg.level for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.NOTSET)
    yield loggers
    for lg, level in zip(loggers, before):
        lg.setLevel(level)


def test_stage_with_the_kits_writer(tmp_path, capsys, digest_loggers, loguru):
    repo = make_tree(tmp_path / "repo", {"app.py": "x = 1\n"})
    out = pl.run_gitingest(repo, tmp_path)
    assert out == tmp_path / "gitingest_output.txt" and sections(out.read_text()) == ["app.py"]
    assert capsys.readouterr().out == ""
    assert [lg.level for lg in digest_loggers] == [logging.WARNING] * 3

    for lg in digest_loggers:
        lg.setLevel(logging.NOTSET)
    pl.run_gitingest(str(repo), str(tmp_path), verbose=True)
    assert [lg.level for lg in digest_loggers] == [logging.NOTSET] * 3
    assert loguru.calls == []


def test_stage_verbose_lines(tmp_path, capsys):
    repo = make_tree(tmp_path / "repo", {"app.py": "x = 1\n"})
    out = pl.run_gitingest(repo, tmp_path, True)
    printed = capsys.readouterr().out.splitlines()
    assert lines_of("\n".join(printed)) == [
        "Running gitingest...", "Summary: Directory: repo", "Files analyzed: 1",
        f"Gitingest output file size: {out.stat().st_size} bytes", f"Gitingest completed: {out}",
    ]
    assert printed[1] == "Summary: Directory: repo"


def fake_library(digest_text=None, result=("summary", "tree", "content"), error=None):
    calls = []

    def ingest(**kwargs):
        calls.append(kwargs)
        if digest_text is not None:
            Path(kwargs["output"]).write_text(digest_text, encoding="utf-8")
        if error:
            raise error
        return result

    return types.SimpleNamespace(ingest=ingest), calls


def section(path, body):
    return f"{RULE}\nFILE: {path}\n{RULE}\n{body}\n\n"


def test_stage_with_the_library_filters_what_it_wrote(tmp_path, monkeypatch, loguru, digest_loggers):
    repo = tmp_path / "repo"
    (repo / "scans" / "latest").mkdir(parents=True)
    written = ("Directory structure:\n└── repo/\n\n" + section("app.py", "x = 1") + section(".env", "KEY=secret")
               + section("cfg/.env.prod", "KEY=s2") + section(".kestrixrc", "{}") + section(".git/HEAD", "ref")
               + section("scans/latest/ast_output.jsonl", "{}") + section("scans/old.txt", "kept")
               + section("README.md", "# Title\n" + RULE + "\nnot a header"))
    library, calls = fake_library(written)
    monkeypatch.setattr(pl, "gitingest", library)
    out_dir = repo / "scans" / "latest"
    out = pl.run_gitingest(str(repo), out_dir)
    assert calls == [{"source": str(repo), "output": str(out_dir / "gitingest_output.txt")}]
    assert out.read_text() == ("Directory structure:\n└── repo/\n\n" + section("app.py", "x = 1")
                               + section("scans/old.txt", "kept") + section("README.md", "# Title\n" + RULE
                                                                            + "\nnot a header"))
    assert loguru.calls == [("disable", "gitingest"), ("enable", "gitingest")]
    assert [lg.level for lg in digest_loggers] == [logging.WARNING] * 3


def test_library_failure_switches_its_logging_back_on(tmp_path, monkeypatch, loguru):
    library, _ = fake_library(error=RuntimeError("clone failed"))
    monkeypatch.setattr(pl, "gitingest", library)
    with pytest.raises(RuntimeError, match="clone failed"):
        pl.run_gitingest(tmp_path, tmp_path)
    assert loguru.calls == [("disable", "gitingest"), ("enable", "gitingest")]


@pytest.mark.parametrize("result, error", [
    (("s", "t"), "not enough values to unpack (expected 3, got 2)"),
    (("s", "t", "c", "x"), "too many values to unpack (expected 3)"),
])
def test_library_result_must_have_three_items(tmp_path, monkeypatch, result, error):
    monkeypatch.setitem(sys.modules, "loguru", None)  # loguru absent: skipped without a word
    library, _ = fake_library(result=result)
    monkeypatch.setattr(pl, "gitingest", library)
    with pytest.raises(ValueError) as exc:
        pl.run_gitingest(tmp_path, tmp_path)
    assert str(exc.value) == error


def test_verbose_library_run_without_a_file(tmp_path, monkeypatch, loguru, capsys):
    library, _ = fake_library(result=["S", "t", "c"])
    monkeypatch.setattr(pl, "gitingest", library)
    out = pl.run_gitingest(tmp_path, tmp_path, True)
    assert lines_of(capsys.readouterr().out) == ["Running gitingest...", "Summary: S", f"Gitingest completed: {out}"]
    assert loguru.calls == []

