"""Path and symbol forms, prompt-block keys and the stand-alone digest loader of the scan merger."""

import json

import pytest

from kestrix.scanner.core import merger as m

BS = "\\"


@pytest.mark.parametrize("path,expected", [
    ("", ""), (None, ""), ("./src//prompts/a.md", "src/prompts/a.md"), ("a/b/", "a/b"), ("a/./b", "a/b"),
    ("a/x/../b", "a/b"), ("../x", "../x"), ("../../x/..", "../.."), ("/../x", "/x"), ("//x", "//x"), ("///x", "/x"),
    (".//x", "x"), (f"src{BS}prompts{BS}a.md", "src/prompts/a.md"), (f"src{BS}..{BS}a.md", "src/../a.md"),
    ("src/../a.md", "a.md"), ("./", "."), ("caf\u00e9/\U0001f600.md", "caf\u00e9/\U0001f600.md"),
])
def test_normalize_path(path, expected):
    assert m.normalize_path(path) == expected


@pytest.mark.parametrize("path,expected", [
    ("", ""), (None, ""), ("./", "."), (".", "."), (".//x", "/x"), (f".{BS}src{BS}a.py", "src/a.py"),
    ("././a", "a"), ("./src/../a.md", "a.md"), (f"src{BS}..{BS}a.md", "a.md"), ("a//b/", "a/b"),
])
def test_norm_repo_path_is_canonical(path, expected):
    assert m.norm_repo_path(path) == expected
    assert m.norm_repo_path(expected) == (expected if expected else "")


@pytest.mark.parametrize("symbol,expected", [
    (" \t\nSYSTEM_PROMPT\n", "SYSTEM_PROMPT"), ("a b", "a_b"), ("a  b", "a__b"), ("a\tb", "a\tb"),
    ("   ", ""), ("", ""), (None, ""), ("\u3000x y\u2028", "x_y"),
])
def test_normalize_symbol(symbol, expected):
    assert m.normalize_symbol(symbol) == expected


@pytest.mark.parametrize("a,b,expected", [
    ("src/a.md", "./src/a.md", (True, False)),
    ("src/a.md", "docs/a.md", (False, True)),
    ("", "", (False, False)),
    (None, "a.md", (False, False)),
    ("./", ".", (True, False)),
    (f"src{BS}a.md", "src/a.md", (True, False)),
    ("src/a.md", "src/b.md", (False, False)),
])
def test_same_path(a, b, expected):
    assert m.same_path(a, b) == expected


@pytest.mark.parametrize("a,b,expected", [
    ("a.md", "a.md", (True, True)),
    ("x/a.md", "y/a.md", (False, True)),
    ("", "a.md", (False, False)),
    ("a.md", None, (False, False)),
    (".//a.md", "a.md", (True, True)),
])
def test_path_match(a, b, expected):
    assert m.path_match(a, b) == expected


def block(path="src/app.py", hints=..., pattern="triple_quoted_string", **extra):
    art = {"path": path}
    if hints is not ...:
        art["symbol_hints"] = hints
    art.update(type="prompt_block", detected_pattern=pattern, **extra)
    return art


@pytest.mark.parametrize("art,expected", [
    (block(hints={"qualified_var": "app.SYSTEM_PROMPT"}), ("src/app.py", "SYSTEM_PROMPT")),
    (block("p/a.md", {"qualified_var": None, "variable_names": ["INTRO"]}, "markdown_section"), ("p/a.md", "INTRO")),
    (block(hints={"qualified_var": None, "variable_names": []}, pattern="xml_system"), ("src/app.py", "xml_system")),
    ({"type": "prompt_block", "detected_pattern": "quoted_string"}, ("", "quoted_string")),
    ({"type": "prompt_block"}, ("", "")),
    (block("./src/app.py", None), ("src/app.py", "triple_quoted_string")),
    (block(hints={"repo_relative_path": "other/app.py", "qualified_var": "app.X"}), ("other/app.py", "X")),
    (block(hints={"qualified_var": "app.", "variable_names": ["", "Y"]}), ("src/app.py", "")),
])
def test_artifact_key(art, expected):
    assert m.artifact_key(art) == expected


@pytest.mark.parametrize("da,db,winner", [
    ("quoted_string", "xml_user", "a"), ("triple_quoted_string", "triple_quoted_string", "a"),
    ("triple_quoted_string", "quoted_string", "a"), ("quoted_string", "triple_quoted_string", "b"),
    (None, "triple_quoted_string", "b"),
])
def test_prefer_triple_quoted_returns_the_object_itself(da, db, winner):
    a = {"id": "a"} if da is None else {"id": "a", "detected_pattern": da}
    b = {"id": "b", "detected_pattern": db}
    assert m.prefer_triple_quoted(a, b) is (a if winner == "a" else b)


def test_load_git_artifacts_gives_ids_in_place(tmp_path):
    arts = [
        block(hints={"qualified_var": "app.SYSTEM_PROMPT"}),
        {"path": "a.md", "artifact_id": None, "type": "config_file"},
        block(hints={"qualified_var": "", "variable_names": ["X", "Y"]}),
        {"type": "prompt_block", "detected_pattern": "quoted_string"},
        block(hints={"qualified_var": "app.", "variable_names": ["Z"]}),
        {"path": None, "type": None, "symbol_hints": None},
        {"path": "a.b.C.md", "type": "schema_file", "symbol_hints": {"qualified_var": "a.b.C"}},
    ]
    path = tmp_path / "doc.json"
    path.write_text(json.dumps({"stage": "external_metadata", "artifacts": arts}), encoding="utf-8")
    loaded = m.load_git_artifacts(str(path))
    assert [a["artifact_id"] for a in loaded] == [
        "git:src/app.py:prompt_block#SYSTEM_PROMPT", None, "git:src/app.py:prompt_block#X",
        "git:unknown_3:prompt_block#3", "git:src/app.py:prompt_block#4", "git:None:None#5", "git:a.b.C.md:schema_file#C",
    ]
    assert list(loaded[0])[-1] == "artifact_id"
    path.write_text(json.dumps(arts[:1]), encoding="utf-8")
    assert m.load_git_artifacts(str(path))[0]["artifact_id"] == "git:src/app.py:prompt_block#SYSTEM_PROMPT"


@pytest.mark.parametrize("content", ['{"stage": "external_metadata"}', '"text"', "3", "null", '{"artifacts": 1}'])
def test_load_git_artifacts_rejects_other_shapes(tmp_path, content):
    path = tmp_path / "doc.json"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ValueError, match=r"^Unexpected Gitingest format: expected dict with 'artifacts' or list$"):
        m.load_git_artifacts(str(path))


def test_load_git_artifacts_passes_platform_errors_on(tmp_path):
    with pytest.raises(FileNotFoundError):
        m.load_git_artifacts(str(tmp_path / "missing.json"))
    (tmp_path / "bad.json").write_text("{", encoding="utf-8")
    with pytest.raises(json.JSONDecodeError):
        m.load_git_artifacts(str(tmp_path / "bad.json"))
