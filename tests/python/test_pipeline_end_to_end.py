"""The whole local pipeline on small repositories, every stage real."""

import json
import logging

import pytest

from kestrix.scanner import pipeline as pl
from pipeline_support import lines_of

APP = '''from openai import OpenAI

from app.prompts import SYSTEM_PROMPT

client = OpenAI()
GREETING_PROMPT = "You are a friendly assistant. Greet the user by name."


def answer(question):
    template = "Answer the question carefully: {question}"
    return client.chat.completions.create(
        model="gpt-4o",
        messages=[{"role": "system", "content": SYSTEM_PROMPT},
                  {"role": "user", "content": template.format(question=question)}],
        temperature=0.2,
    )
'''

PROMPTS = '''SYSTEM_PROMPT = """You are a support agent for Acme. Answer politely and cite the manual."""
'''


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    (root / "app").mkdir(parents=True)
    (root / "app" / "__init__.py").write_text("")
    (root / "app" / "main.py").write_text(APP)
    (root / "app" / "prompts.py").write_text(PROMPTS)
    (root / "README.md").write_text("# Acme support bot\n")
    (root / "requirements.txt").write_text("openai>=1.0\n")
    (root / ".env").write_text("OPENAI_API_KEY=sk-live-secret\n")
    (root / ".kestrixrc").write_text('{"api_key": "kx-live-secret"}')
    return root


FILES = ["ast_output.jsonl", "customer_prompts.json", "gitingest_output.txt", "gitingest_metadata.json",
         "context.json", "feature.json"]


def test_six_files_of_one_run(repo, tmp_path, capsys):
    out = tmp_path / "out"
    result = pl.run_local_pipeline(str(repo), str(out))
    assert result == {k: str(out / f) for k, f in zip(
        ["ast_output", "customer_prompts", "gitingest_output", "gitingest_metadata", "context", "feature"], FILES)}
    assert sorted(p.name for p in out.iterdir()) == sorted(FILES)

    records = [json.loads(line) for line in (out / "ast_output.jsonl").read_text().splitlines()]
    assert records[-1]["stage"] == "global_metadata"
    prompts = json.loads((out / "customer_prompts.json").read_text())
    texts = [p["text"] for p in prompts["prompts"]]
    assert prompts["count"] == len(texts) == len({p["hash"] for p in prompts["prompts"]})
    assert any("friendly assistant" in t for t in texts) and any("support agent for Acme" in t for t in texts)

    digest = (out / "gitingest_output.txt").read_text()
    assert "FILE: app/main.py" in digest and "FILE: requirements.txt" in digest
    assert "live-secret" not in digest
    meta = json.loads((out / "gitingest_metadata.json").read_text())
    assert meta["stage"] == "external_metadata" and meta["source"] == str(out / "gitingest_output.txt")
    context = json.loads((out / "context.json").read_text())
    assert list(context)[0] == "scan_version_id" and context["ast_nodes"]
    features = json.loads((out / "feature.json").read_text())
    assert isinstance(features, list) and features
    assert capsys.readouterr().out == ""


def test_scan_of_the_working_folder_with_the_output_inside(repo, monkeypatch, capsys):
    monkeypatch.chdir(repo)
    out = "kestrix_output/scans/latest"
    first = pl.run_local_pipeline("", out, verbose=True)
    second = pl.run_local_pipeline(".", out)
    assert first == second and first["ast_output"] == out + "/ast_output.jsonl"
    digest = (repo / out / "gitingest_output.txt").read_text()
    assert "kestrix_output" not in digest and "live-secret" not in digest
    printed = lines_of(capsys.readouterr().out)
    assert printed[0] == f"Running local pipeline on: {repo}"
    assert printed[-1] == f"Local pipeline completed. Output: {out}"
    for line in ("Running AST scanner...", "Running gitingest...", "Running merger...", "Stage 1 completed: "
                 + out + "/feature.json"):
        assert line in printed


def test_failing_stage_keeps_earlier_files_and_restores_logging(repo, tmp_path):
    out = tmp_path / "out"
    (out / "gitingest_metadata.json").mkdir(parents=True)  # the metadata file cannot be written
    root = logging.getLogger()
    before = root.level
    with pytest.raises(RuntimeError, match="^Error writing output file: "):
        pl.run_local_pipeline(repo, out, verbose=True)
    assert root.level == before
    assert sorted(p.name for p in out.iterdir()) == ["ast_output.jsonl", "customer_prompts.json",
                                                     "gitingest_metadata.json", "gitingest_output.txt"]


def test_repository_that_is_a_file(repo, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(ValueError, match="^Global mode requires a directory, not a single file$"):
        pl.run_local_pipeline(repo / "app" / "main.py", out)
    assert list(out.iterdir()) == []
