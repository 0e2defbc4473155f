"""Shared set-up of the scanner service and `scan` command tests: an isolated
working folder and git, a small repository, and a stand-in local pipeline that
writes the six files the real one writes."""

import json
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

from test_project_context_git import git, git_env  # noqa: F401  (fixture)

PIPELINE_FILES = (
    ("ast_output", "ast_output.jsonl"),
    ("customer_prompts", "customer_prompts.json"),
    ("gitingest_output", "gitingest_output.txt"),
    ("gitingest_metadata", "gitingest_metadata.json"),
    ("context", "context.json"),
    ("feature", "feature.json"),
)
PIPELINE_NAMES = [name for _, name in PIPELINE_FILES]
VERSION_ID = "2025-03-01T09:31:12.048213_0a1b2c3d"
UNSET = object()


class StandInPipeline:
    """run_local_pipeline's stand-in. `version` is the scan_version_id written
    into context.json (UNSET leaves the key out); `fail` raises that error
    after the scanner file; `prompts=False` is a failed prompt extraction."""

    def __init__(self, version=VERSION_ID, fail=None, prompts=True):
        self.version = version
        self.fail = fail
        self.prompts = prompts
        self.calls = []
        self.seen_before = None  # what the output folder held when the run started

    def __call__(self, repo_path, output_dir, verbose=False):
        self.calls.append({"repo_path": repo_path, "output_dir": output_dir, "verbose": verbose})
        out = Path(output_dir)
        out.mkdir(parents=True, exist_ok=True)
        self.seen_before = sorted(p.name for p in out.iterdir())
        result = dict.fromkeys(key for key, _ in PIPELINE_FILES)
        for key, name in PIPELINE_FILES:
            if key == "customer_prompts" and not self.prompts:
                continue
            if key == "context":
                document = {} if self.version is UNSET else {"scan_version_id": self.version}
                document["sources"] = {}
                text = json.dumps(document, indent=2)
            else:
                text = json.dumps({"stage": key, "repo": repo_path})
            (out / name).write_text(text)
            result[key] = str(out / name)
            if key == "ast_output" and self.fail is not None:
                raise self.fail
        return result


def use_pipeline(monkeypatch, pipeline):
    """Makes `pipeline` the run_local_pipeline of kestrix.scanner.pipeline."""
    module = types.ModuleType("kestrix.scanner.pipeline")
    module.run_local_pipeline = pipeline
    monkeypatch.setitem(sys.modules, "kestrix.scanner.pipeline", module)
    return pipeline


def make_repository(path, commit=False):
    """A small application folder; with `commit`, a git repository with one commit."""
    path.mkdir(parents=True, exist_ok=True)
    (path / "app.py").write_text(
        "from openai import OpenAI\n\n"
        "client = OpenAI()\n"
        "SYSTEM_PROMPT = 'You are a helpful assistant for the shop.'\n\n"
        "def answer(question):\n"
        "    return client.chat.completions.create(model='gpt-4o', messages=[\n"
        "        {'role': 'system', 'content': SYSTEM_PROMPT}, {'role': 'user', 'content': question}])\n")
    if commit:
        git(path, "init", "-q", "-b", "main")
        git(path, "add", "-A")
        git(path, "commit", "-q", "-m", "first")
    return path


@pytest.fixture
def scan_env(git_env, monkeypatch):
    """Working folder tmp/work (no .kestrixrc, no KESTRIX_ variables, git
    without user configuration), repository tmp/repo, stand-in pipeline."""
    monkeypatch.setitem(sys.modules, "kestrix.trace.autolog", None)
    work = git_env / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    env = types.SimpleNamespace(root=git_env, work=work, repo=make_repository(git_env / "repo"),
                                pipeline=use_pipeline(monkeypatch, StandInPipeline()))
    return env


def scan_command(cwd, *argv, text=False):
    """`kestrix scan ARGV` run from CWD in a new interpreter that imports the kit as this one does."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "kestrix", "scan", *argv], cwd=cwd, env=env,
                          capture_output=True, text=text, timeout=300)
