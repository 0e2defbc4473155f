"""The pipeline driver and the stage runners, with the library calls replaced."""

import datetime
import logging
from pathlib import Path

import pytest

from kestrix.scanner import pipeline as pl
from pipeline_support import STAMP, lines_of

KEYS = ["ast_output", "customer_prompts", "gitingest_output", "gitingest_metadata", "context", "feature"]


@pytest.fixture
def stages(monkeypatch):
    """Every step replaced by a recorder that writes its file; `calls` lists (step, args)."""
    calls = []

    def step(name, file_name, fail=None):
        def run(*args):
            calls.append((name, args))
            if fail:
                raise fail
            out = Path(args[-2]) / file_name
            out.write_text(name)
            return out
        return run

    class Steps:
        def __init__(self):
            self.calls = calls

        def install(self, fail_at=None, error=None, prompts=True):
            files = {"run_ast_scanner": "ast_output.jsonl", "extract_customer_prompts": "customer_prompts.json",
                     "run_gitingest": "gitingest_output.txt", "run_gitingest_preprocessor": "gitingest_metadata.json",
                     "run_merger": "context.json", "run_stage1_classifier": "feature.json"}
            for name, file_name in files.items():
                monkeypatch.setattr(pl, name, step(name, file_name, error if name == fail_at else None))
            if not prompts:
                monkeypatch.setattr(pl, "extract_customer_prompts", lambda *a: calls.append(("prompts", a)))
            return self

    return Steps()


def test_order_arguments_and_result(tmp_path, stages, capsys):
    steps = stages.install()
    repo = tmp_path / "repo"
    repo.mkdir()
    out = tmp_path / "a" / "b" / "out"
    result = pl.run_local_pipeline(str(repo), str(out) + "//./")
    assert list(result) == KEYS
    assert result == {k: str(out / f) for k, f in zip(KEYS, [
        "ast_output.jsonl", "customer_prompts.json", "gitingest_output.txt", "gitingest_metadata.json",
        "context.json", "feature.json"])}
    a, c, g, m, x = (out / f for f in ("ast_output.jsonl", "customer_prompts.json", "gitingest_output.txt",
                                        "gitingest_metadata.json", "context.json"))
    assert steps.calls == [
        ("run_ast_scanner", (repo, out, False)),
        ("extract_customer_prompts", (a, out, False)),
        ("run_gitingest", (repo, out, False)),
        ("run_gitingest_preprocessor", (g, out, False)),
        ("run_merger", (a, m, out, False)),  # the metadata, not the digest text
        ("run_stage1_classifier", (x, out, False)),
    ]
    assert capsys.readouterr().out == ""


def test_relative_paths_and_verbose_lines(tmp_path, stages, monkeypatch, capsys):
    stages.install(prompts=False)
    monkeypatch.chdir(tmp_path)
    result = pl.run_local_pipeline("", "out/scan", verbose=True)
    assert list(result) == KEYS and result["customer_prompts"] is None
    assert result["ast_output"] == "out/scan/ast_output.jsonl" and result["feature"] == "out/scan/feature.json"
    assert stages.calls[0] == ("run_ast_scanner", (tmp_path, Path("out/scan"), True))
    assert stages.calls[2] == ("run_gitingest", (tmp_path, Path("out/scan"), True))
    printed = capsys.readouterr().out.splitlines()
    assert all(STAMP.match(line) for line in printed)
    assert lines_of("\n".join(printed)) == [f"Running local pipeline on: {tmp_path}",
                                            "Local pipeline completed. Output: out/scan"]


def test_repository_path_is_resolved(tmp_path, stages, monkeypatch):
    stages.install()
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.chdir(tmp_path / "real")
    pl.run_local_pipeline("../link/./", tmp_path / "out")
    assert stages.calls[0][1][0] == tmp_path / "real"


def test_missing_repository(tmp_path, stages, capsys):
    stages.install()
    out = tmp_path / "new" / "out"
    with pytest.raises(ValueError) as exc:
        pl.run_local_pipeline(tmp_path / "x" / ".." / "missing", out, True)
    assert str(exc.value) == f"Repository path does not exist: {tmp_path / 'missing'}"
    assert out.is_dir() and list(out.iterdir()) == []
    assert capsys.readouterr().out == "" and stages.calls == []


def test_output_folder_that_is_a_file_fails_first(tmp_path, stages):
    stages.install()
    (tmp_path / "file").write_text("x")
    with pytest.raises(FileExistsError):
        pl.run_local_pipeline(tmp_path / "missing", tmp_path / "file")
    with pytest.raises(NotADirectoryError):
        pl.run_local_pipeline(tmp_path / "missing", tmp_path / "file" / "sub")


def test_failing_stage_ends_the_run_and_restores_logging(tmp_path, stages, monkeypatch, capsys):
    stages.install(fail_at="run_merger", error=RuntimeError("merge broke"))
    root, scanner = logging.getLogger(), logging.getLogger("kestrix.scanner.core.ast_scanner")
    levels = root.level, scanner.level
    lowered = []

    def verbose_scanner(repo, out, verbose):
        # What a verbose repository scan does to the process's logging.
        root.setLevel(logging.DEBUG)
        scanner.setLevel(logging.DEBUG)
        lowered.append((root.level, scanner.level))
        (out / "ast_output.jsonl").write_text("{}")
        return out / "ast_output.jsonl"

    monkeypatch.setattr(pl, "run_ast_scanner", verbose_scanner)
    with pytest.raises(RuntimeError, match="merge broke"):
        pl.run_local_pipeline(tmp_path, tmp_path / "out", True)
    assert lowered == [(logging.DEBUG, logging.DEBUG)]
    assert (root.level, scanner.level) == levels
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        "ast_output.jsonl", "customer_prompts.json", "gitingest_metadata.json", "gitingest_output.txt"]
    assert "Local pipeline completed" not in capsys.readouterr().out


def test_process_exit_request_passes_through(tmp_path, stages):
    stages.install(fail_at="run_gitingest_preprocessor", error=SystemExit(1))
    with pytest.raises(SystemExit):
        pl.run_local_pipeline(tmp_path, tmp_path / "out")


@pytest.mark.parametrize("verbose, required, printed", [
    (False, False, True), (False, True, False), (True, False, True), (True, True, True), (0, 1, False), ("y", 1, True),
])
def test_log_line(monkeypatch, capsys, verbose, required, printed):
    class Clock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 1, 2, 9, 5, 3)
    monkeypatch.setattr(pl, "datetime", Clock)
    pl._log(Path("msg"), verbose, required)
    assert capsys.readouterr().out == ("[09:05:03] msg\n" if printed else "")


def test_stage_runners_call_their_libraries(tmp_path, monkeypatch, capsys):
    calls = []

    def library(name):
        return lambda **kwargs: calls.append((name, kwargs)) or "ignored"

    for name in ("run_ast_analysis", "run_preprocessor", "run_merge_analysis", "run_classifier"):
        monkeypatch.setattr(pl, name, library(name))
    rel = Path("rel")
    assert pl.run_ast_scanner(tmp_path, rel, verbose=True) == rel / "ast_output.jsonl"
    assert pl.run_gitingest_preprocessor("d.txt", rel) == rel / "gitingest_metadata.json"
    assert pl.run_merger(Path("a.jsonl"), "m.json", rel, False) == rel / "context.json"
    assert pl.run_stage1_classifier("c.json", output_dir=str(rel), verbose=1) == rel / "feature.json"
    assert calls == [
        ("run_ast_analysis", {"repo_path": str(tmp_path), "output_path": "rel/ast_output.jsonl", "global_mode": True,
                              "global_emit": "all", "output_format": "jsonl", "verbose": True}),
        ("run_preprocessor", {"input_path": "d.txt", "output_path": "rel/gitingest_metadata.json"}),
        ("run_merge_analysis", {"ast_path": "a.jsonl", "git_path": "m.json", "output_path": "rel/context.json"}),
        ("run_classifier", {"context_path": "c.json", "output_path": "rel/feature.json"}),
    ]
    assert lines_of(capsys.readouterr().out) == [
        "Running AST scanner...", "AST scan completed: rel/ast_output.jsonl",
        "Running Stage 1: Feature Classifier...", "Stage 1 completed: rel/feature.json",
    ]


def test_stage_failure_prints_no_completion_line(tmp_path, monkeypatch, capsys):
    def broken(**kwargs):
        raise FileNotFoundError("Context file does not exist: c.json")
    monkeypatch.setattr(pl, "run_classifier", broken)
    with pytest.raises(FileNotFoundError, match="Context file does not exist"):
        pl.run_stage1_classifier("c.json", tmp_path, True)
    assert lines_of(capsys.readouterr().out) == ["Running Stage 1: Feature Classifier..."]


def test_exports():
    import kestrix.scanner
    assert kestrix.scanner.run_local_pipeline is pl.run_local_pipeline


LOAD = """
import sys, types
blocked, missing_attr, fake_library = {blocked!r}, {missing_attr!r}, {fake_library!r}
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == blocked:
            raise ImportError("blocked " + name)
sys.meta_path.insert(0, Block())
if missing_attr:
    import importlib
    delattr(importlib.import_module(missing_attr[0]), missing_attr[1])
if fake_library:
    sys.modules["gitingest"] = types.ModuleType("gitingest")
try:
    from kestrix.scanner import pipeline
except ImportError as e:
    print(type(e).__name__, e)
else:
    library = pipeline.gitingest
    print("loaded", "library" if library is sys.modules.get("gitingest") and library else library,
          pipeline.run_merge_analysis.__name__)
"""


@pytest.mark.parametrize("blocked, missing_attr, fake_library, printed", [
    (None, None, False, "loaded None run_merger"),  # no digest library: the kit writes the digest
    (None, None, True, "loaded library run_merger"),
    ("kestrix.scanner.core.merger", None, False, "ImportError blocked kestrix.scanner.core.merger"),
    (None, ("kestrix.scanner.core.stage1_classifier", "run_classifier"), False,
     "ImportError cannot import name 'run_classifier' from 'kestrix.scanner.core.stage1_classifier'"),
])
def test_loading_binds_the_stage_libraries(blocked, missing_attr, fake_library, printed):
    import subprocess
    import sys
    code = LOAD.format(blocked=blocked, missing_attr=missing_attr, fake_library=fake_library)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip().splitlines()[-1] == printed
