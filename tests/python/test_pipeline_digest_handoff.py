"""The digest text handed from the kit's digest writer to the preprocessor in
memory within one pipeline run: the metadata stays byte for byte what reading
the digest file gives, and the file is read whenever it is not the one written."""

import json
import os

import pytest

from kestrix.scanner import pipeline as pl
from kestrix.scanner.core import gitingest_preprocessor as gp
from pipeline_support import SLOTS, StageCall, thread_state

KIND = "gitingest_output.txt"


REPOS = {
    "prompts and config": {
        "app/agent.py": 'import os\nSYSTEM_PROMPT = """You are a support agent. Answer every question."""\n',
        "app/prompts/judge.md": "## JUDGE\nGrade the answer.\n",
        "conf/settings.yaml": "model: gpt-4o\nendpoint: http://localhost:11434/api\n",
        "README.md": "# Acme\nLicense: MIT\n",
    },
    "non-ASCII text": {"caf\u00e9.py": "# \u00e9t\u00e9 \U0001f600\nX = 'd\u00e9j\u00e0 vu'\n"},
    "nothing but a note": {"notes.txt": "plain\n"},
}


def make_repo(root, files):
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return root


def Preprocessor(monkeypatch, before=None):
    """The pipeline's preprocessor call, watched (see StageCall)."""
    return StageCall(monkeypatch, pl, "run_preprocessor", "input_path", KIND, before)


def read_alone(digest, tmp_path):
    """The metadata the preprocessor writes from the digest file, with no run open."""
    out = tmp_path / "alone.json"
    gp.run_preprocessor(str(digest), str(out))
    return out.read_bytes()


@pytest.mark.parametrize("files", REPOS.values(), ids=REPOS.keys())
def test_metadata_is_the_same_with_the_digest_handed_on(tmp_path, monkeypatch, files):
    call = Preprocessor(monkeypatch)
    out = tmp_path / "out"
    pl.run_local_pipeline(make_repo(tmp_path / "repo", files), out)
    assert call.left is not None, "the digest writer left its text"
    assert call.left[1] == (out / KIND).read_bytes()
    assert KIND not in call.after, "the preprocessor took it"
    assert (out / "gitingest_metadata.json").read_bytes() == read_alone(out / KIND, tmp_path)


OTHER_DIGEST = (b"=" * 48 + b"\nFILE: other/conf.json\n" + b"=" * 48 + b'\n{"handed": 1}\n\n')


def leave_other_bytes(path, slots):
    slots[KIND] = (slots[KIND][0], OTHER_DIGEST)


def rewrite_file(path, slots):
    with open(path, "wb") as fh:
        fh.write(OTHER_DIGEST)


def replace_file(path, slots):
    tmp = str(path) + ".new"
    with open(tmp, "wb") as fh:
        fh.write(open(path, "rb").read())
    os.replace(tmp, path)


# What happens between the writer and the preprocessor, and whether the
# preprocessor then works from the other digest text.
CHANGES = [
    ("bytes left replaced", leave_other_bytes, True),
    ("file rewritten", rewrite_file, True),
    ("file replaced by a copy", replace_file, False),
]


@pytest.mark.parametrize("before,other", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_preprocessor_reads_what_was_left_only_for_the_file_written(tmp_path, monkeypatch, before, other):
    call = Preprocessor(monkeypatch, before)
    out = tmp_path / "out"
    pl.run_local_pipeline(make_repo(tmp_path / "repo", REPOS["prompts and config"]), out)
    assert call.left is not None
    paths = [a["path"] for a in json.loads((out / "gitingest_metadata.json").read_text())["artifacts"]]
    assert (paths == ["other/conf.json"]) is other, paths
    if before is not leave_other_bytes:
        assert (out / "gitingest_metadata.json").read_bytes() == read_alone(out / KIND, tmp_path)


def test_text_left_goes_when_the_preprocessor_does_not_take_it(tmp_path, monkeypatch):
    seen = {}
    original = pl.run_merge_analysis

    def merge(**kwargs):
        seen["slots"] = dict(thread_state()[SLOTS])
        return original(**kwargs)

    def preprocess_without_reading(input_path, output_path):
        with open(output_path, "w", encoding="utf-8") as fh:
            fh.write('{"artifacts": []}')

    monkeypatch.setattr(pl, "run_preprocessor", preprocess_without_reading)
    monkeypatch.setattr(pl, "run_merge_analysis", merge)
    pl.run_local_pipeline(make_repo(tmp_path / "repo", REPOS["nothing but a note"]), tmp_path / "out")
    assert KIND not in seen["slots"]
