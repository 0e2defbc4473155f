"""Digest metadata document: byte-exact output, summary counts, the JSON writer and
the library entry's failures."""

import gc
import hashlib
import json
import os
import re

import pytest

from kestrix.scanner.core import gitingest_preprocessor as gp

SEP = "=" * 48
DIGEST = f"""Directory structure:
└── demo/
    ├── app.py
    ├── config/
    │   └── settings.yaml
    ├── README.md
    └── blank.txt

{SEP}
FILE: app.py
{SEP}
import os

SYSTEM_PROMPT = \"\"\"
You are a café assistant. Answer the user's question.
\"\"\"
BASE_URL = "http://localhost:11434/api"


{SEP}
FILE: config/settings.yaml
{SEP}
model: gpt-4o
temperature: 0.2


{SEP}
FILE: README.md
{SEP}
# Demo
Licensed under MIT.


{SEP}
FILE: blank.txt
{SEP}

"""


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def norm(text):
    return re.sub(r"[.!?,;:\s]+$", "", re.sub(r"\s+", " ", text.lower()))


BLOCK = "\nYou are a café assistant. Answer the user's question.\n"
YAML = "model: gpt-4o\ntemperature: 0.2\n\n"
README = "# Demo\nLicensed under MIT.\n\n"

EXPECTED = """{
  "stage": "external_metadata",
  "source": "digest.txt",
  "summary": {
    "total_files": 4,
    "prompt_files": 1,
    "config_files": 1,
    "schema_files": 0,
    "dependency_files": 1,
    "compliance_files": 1,
    "prompt_blocks": 1,
    "other_files": 1
  },
  "artifacts": [
    {
      "path": "app.py",
      "symbol_hints": HINTS_BLOCK,
      "config_keys": [],
      "dependencies": [],
      "entities": [],
      "compliance_tags": [],
      "type": "prompt_block",
      "detected_pattern": "triple_quoted_string",
      "hashes": {
        "raw_hash": "RAW_BLOCK",
        "normalized_hash": "NORM_BLOCK",
        "template_normalized_hash": "RAW_BLOCK"
      }
    },
    {
      "path": "app.py",
      "symbol_hints": HINTS_DEPS,
      "config_keys": [],
      "dependencies": [
        "os"
      ],
      "dependencies_stdlib_flags": [
        true
      ],
      "entities": [],
      "compliance_tags": [],
      "type": "dependency_extraction",
      "hashes": {
        "raw_hash": "RAW_DEPS"
      },
      "llm_endpoint": "http://localhost:11434/api",
      "llm_provider_hint": "ollama"
    },
    {
      "path": "config/settings.yaml",
      "symbol_hints": HINTS_YAML,
      "config_keys": [
        "model",
        "temperature"
      ],
      "dependencies": [],
      "entities": [],
      "compliance_tags": [],
      "type": "config_file",
      "hashes": {
        "raw_hash": "RAW_YAML",
        "normalized_hash": "NORM_YAML"
      }
    },
    {
      "path": "README.md",
      "symbol_hints": HINTS_README,
      "config_keys": [],
      "dependencies": [],
      "entities": [],
      "compliance_tags": [
        "license",
        "readme"
      ],
      "type": "compliance_file",
      "hashes": {
        "raw_hash": "RAW_README"
      }
    }
  ]
}"""
def hints(file_name, path, module, variables, context, qualified):
    """A symbol_hints object as the document lays it out, six spaces in."""
    obj = {"file_name": file_name, "repo_relative_path": path, "module_name": module, "dotted_module_path": module,
           "variable_names": variables, "function_names": [], "prompt_keywords": [], "function_context": context,
           "qualified_var": qualified}
    return json.dumps(obj, indent=2).replace("\n", "\n      ")


for _name, _value in {
    "HINTS_BLOCK": hints("app", "app.py", "app", ["SYSTEM_PROMPT"], "__main__", "app.SYSTEM_PROMPT"),
    "HINTS_DEPS": hints("app", "app.py", "app", ["BASE_URL", "SYSTEM_PROMPT"], None, "app.SYSTEM_PROMPT"),
    "HINTS_YAML": hints("settings", "config/settings.yaml", "", [], None, None),
    "HINTS_README": hints("README", "README.md", "", [], None, None),
    "RAW_BLOCK": sha(BLOCK), "NORM_BLOCK": sha(norm(BLOCK)), "RAW_DEPS": sha("os"),
    "RAW_YAML": sha(YAML), "NORM_YAML": sha(norm(YAML)), "RAW_README": sha(README),
}.items():
    EXPECTED = EXPECTED.replace(_name, _value)

EMPTY_EXPECTED = json.dumps({
    "stage": "external_metadata", "source": "empty.txt",
    "summary": dict.fromkeys(json.loads(EXPECTED)["summary"], 0), "artifacts": [],
}, indent=2)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "digest.txt").write_text(DIGEST, encoding="utf-8")
    return tmp_path


def test_document_is_byte_exact(workdir, capsys):
    assert gp.run_preprocessor(input_path="digest.txt", output_path="out.json") == "out.json"
    assert (workdir / "out.json").read_bytes() == EXPECTED.encode("utf-8")
    assert capsys.readouterr().out == ""


def test_digest_without_files_gives_empty_document(workdir):
    (workdir / "empty.txt").write_text("Directory structure:\n└── demo/\n\nnothing here\n", encoding="utf-8")
    assert gp.run_preprocessor("empty.txt", workdir / "empty.json") == str(workdir / "empty.json")
    assert (workdir / "empty.json").read_text(encoding="utf-8") == EMPTY_EXPECTED


def test_blank_files_count_but_yield_nothing(workdir, monkeypatch):
    seen = []
    original = gp.extract_artifacts_from_content
    monkeypatch.setattr(gp, "extract_artifacts_from_content", lambda p, c: seen.append(p) or original(p, c))
    (workdir / "blank.txt").write_text(f"{SEP}\nFILE: a.py\n{SEP}\n  \n\t\n{SEP}\nFILE: b.md\n{SEP}\n", "utf-8")
    gp.run_preprocessor("blank.txt", "blank.json")
    doc = json.loads((workdir / "blank.json").read_text("utf-8"))
    assert seen == []
    assert doc["summary"]["total_files"] == doc["summary"]["other_files"] == 2
    assert doc["artifacts"] == []


def test_summary_counts_distinct_paths():
    fake = {
        "a.py": [("prompt_block", "a.py"), ("prompt_block", "a.py"), ("dependency_extraction", "a.py")],
        "req.txt": [("dependency_file", "req.txt")],
        "c.yaml": [("config_file", "c.yaml")],
        "s.sql": [("schema_file", "s.sql")],
        "x.bin": [],
    }
    files = {p: "text" for p in fake}
    arts = [{"type": t, "path": p} for p in fake for t, p in fake[p]]
    mp = pytest.MonkeyPatch()
    mp.setattr(gp, "parse_gitingest_output", lambda path: files)
    mp.setattr(gp, "extract_artifacts_from_content", lambda p, c: [{"type": t, "path": q} for t, q in fake[p]])
    captured = {}
    mp.setattr(gp, "write_output_json", lambda path, data: captured.update(data))
    try:
        gp.run_preprocessor(__file__, "unused.json")
    finally:
        mp.undo()
    assert captured["artifacts"] == arts
    assert captured["summary"] == {
        "total_files": 5, "prompt_files": 1, "config_files": 1, "schema_files": 1, "dependency_files": 2,
        "compliance_files": 0, "prompt_blocks": 2, "other_files": 1,
    }


@pytest.mark.parametrize("data", [
    {},
    [],
    {"a": [], "b": {}, "c": [1, -2, 10**30, True, False, None], "é": "x\"\\\n\r\t\b\f\x00\x1f\x7f\u2028ü😀"},
    {"nested": [{"k": [["deep"]]}], "t": (1, 2), "f": 1.5, 3: "int key"},
])
def test_writer_matches_json_dumps(tmp_path, data):
    gp.write_output_json(str(tmp_path / "o.json"), data)
    assert (tmp_path / "o.json").read_text("utf-8") == json.dumps(data, indent=2, ensure_ascii=False)


def test_missing_input_raises_before_anything(tmp_path, capsys):
    with pytest.raises(FileNotFoundError) as err:
        gp.run_preprocessor(str(tmp_path / "nope.txt"), str(tmp_path / "out.json"))
    assert str(err.value) == f"Input file does not exist: {tmp_path / 'nope.txt'}"
    assert not (tmp_path / "out.json").exists()
    assert capsys.readouterr().out == ""


def test_unreadable_input_raises_instead_of_exiting(tmp_path, capsys):
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(RuntimeError) as err:
        gp.run_preprocessor(str(folder), str(tmp_path / "out.json"))
    assert str(err.value) == f"Error parsing Gitingest file: [Errno 21] Is a directory: '{folder}'"
    assert capsys.readouterr().out == ""


def test_unwritable_output_raises_instead_of_exiting(workdir, capsys):
    with pytest.raises(RuntimeError) as err:
        gp.run_preprocessor("digest.txt", "missing/out.json")
    assert str(err.value) == "Error writing output file: [Errno 2] No such file or directory: 'missing/out.json'"
    assert isinstance(err.value.__cause__, FileNotFoundError)
    assert not (workdir / "missing").exists()
    assert capsys.readouterr().out == ""


def test_writer_failure_of_debug_switch_counts_as_write_failure(tmp_path, monkeypatch):
    def broken():
        raise KeyError("switch")

    monkeypatch.setattr(gp, "_get_debug_mode", broken)
    with pytest.raises(RuntimeError, match=r"^Error writing output file: 'switch'$"):
        gp.write_output_json(str(tmp_path / "o.json"), {"a": 1})
    assert (tmp_path / "o.json").read_text("utf-8") == '{\n  "a": 1\n}'


def test_assembly_error_reaches_the_caller_and_nothing_is_written(workdir, monkeypatch):
    def boom(path, content):
        raise ValueError("bad file")

    monkeypatch.setattr(gp, "extract_artifacts_from_content", boom)
    with pytest.raises(ValueError, match="bad file"):
        gp.run_preprocessor("digest.txt", "out.json")
    assert not os.path.exists("out.json")


def test_debug_lines_go_through_the_module_printer(workdir, monkeypatch):
    lines = []
    monkeypatch.setattr(gp, "_debug_print", lines.append)
    gp.run_preprocessor("digest.txt", "out.json")
    assert lines[0] == "[GITINGEST] Parsed 4 files from Gitingest output"
    assert lines[-1] == "[GITINGEST] Output written to: out.json"



def test_printer_asks_the_module_switch(workdir, monkeypatch, capsys):
    monkeypatch.setattr(gp, "_get_debug_mode", lambda: "yes")
    gp.write_output_json("out.json", {})
    gp._debug_print("plain")
    assert capsys.readouterr().out == "[GITINGEST] Output written to: out.json\nplain\n"
    monkeypatch.setattr(gp, "_get_debug_mode", lambda: 0)
    gp.write_output_json("out.json", {})
    assert capsys.readouterr().out == ""


def test_text_without_utf8_form_is_a_write_failure(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Error writing output file: 'utf-8' codec can't encode character"):
        gp.write_output_json(str(tmp_path / "o.json"), {"path": "bad\udc80"})


def test_failed_write_keeps_the_earlier_document_and_leaves_no_temporary_file(tmp_path):
    out = tmp_path / "o.json"
    gp.write_output_json(str(out), {"old": 1})
    with pytest.raises(RuntimeError, match=r"^Error writing output file: 'utf-8' codec"):
        gp.write_output_json(str(out), {"path": "bad\udc80"})
    with pytest.raises(RuntimeError, match=r"Is a directory"):
        gp.write_output_json(str(tmp_path), {"new": 1})
    assert out.read_text("utf-8") == '{\n  "old": 1\n}'
    assert sorted(p.name for p in tmp_path.iterdir()) == ["o.json"]


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_paused_while_running_and_restored(workdir, monkeypatch, enabled):
    was = gc.isenabled()
    seen = []
    original = gp.write_output_json
    monkeypatch.setattr(gp, "write_output_json", lambda path, data: seen.append(gc.isenabled()) or original(path, data))
    try:
        (gc.enable if enabled else gc.disable)()
        gp.run_preprocessor("digest.txt", "out.json")
        assert seen == [False] and gc.isenabled() is enabled
        monkeypatch.setattr(gp, "parse_gitingest_output", lambda path: seen.append(gc.isenabled()) or 1 / 0)
        with pytest.raises(ZeroDivisionError):
            gp.run_preprocessor("digest.txt", "out.json")
        assert seen == [False, False] and gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
