"""Prompt block de-duplication and extraction."""
import pytest

from kestrix.scanner.core import gitingest_preprocessor as gp


@pytest.fixture
def debug_lines(monkeypatch):
    lines = []
    monkeypatch.setattr(gp, "_debug_print", lines.append)
    return lines


def block(content, pattern="system_marker", ctx="run", path="a.py", **extra):
    rec = {"path": path, "type": "prompt_block", "content": content, "detected_pattern": pattern,
           "function_context": ctx}
    rec.update(extra)
    return rec


# --- de-duplication ------------------------------------------------------------

def test_dedupe_empty_and_non_blocks(debug_lines):
    assert gp.dedupe_prompt_blocks([]) == []
    other = {"type": "config_file", "path": "a"}
    untyped = {"path": "a"}
    items = [other, untyped, dict(other), untyped]
    out = gp.dedupe_prompt_blocks(artifacts=items)
    assert out == items and all(a is b for a, b in zip(out, items)) and out is not items
    assert debug_lines == []


@pytest.mark.parametrize("second", [
    "HELLO there, you are a helpful bot", "hello\nthere,  you are a helpful bot",
    "hello there, you are a helpful bot.", "hello there, you are a helpful bot ;:!?",
])
def test_dedupe_same_normalised_text_same_context(debug_lines, second):
    first = block("hello there, you are a helpful bot")
    out = gp.dedupe_prompt_blocks([first, block(second)])
    assert len(out) == 1 and out[0] is first
    assert debug_lines == ["[GITINGEST] De-duplicated 1 redundant prompt blocks"]


@pytest.mark.parametrize("a,b", [
    # No context and no variable: the detected pattern names the key.
    (block("same text here", "system_marker", None, "x.txt"), block("SAME text here", "xml_system", None, "x.txt")),
    (block("same text here", ctx="f"), block("same text here", ctx="g")),
    (block("same text here", path="a.py"), block("same text here", path="b.py")),
])
def test_dedupe_different_keys_survive(debug_lines, a, b):
    assert gp.dedupe_prompt_blocks([a, b]) == [a, b]
    assert debug_lines == []


def test_dedupe_prefers_triple_quoted(debug_lines):
    marker = block("You are a helpful bot")
    triple = block("you are a helpful bot", "triple_quoted_string")
    later_triple = block("YOU ARE A HELPFUL BOT", "triple_quoted_string")
    sep = {"type": "other"}
    assert gp.dedupe_prompt_blocks([marker, sep, triple]) == [sep, triple]
    out = gp.dedupe_prompt_blocks([marker, triple, later_triple, block("you are a helpful bot.", "xml_user")])
    assert len(out) == 1 and out[0] is triple
    assert debug_lines == ["[GITINGEST] De-duplicated 1 redundant prompt blocks",
                           "[GITINGEST] De-duplicated 3 redundant prompt blocks"]


def test_dedupe_key_sources(debug_lines):
    # hashes without normalized_hash -> null hash: different texts collapse.
    a = block("one", hashes={"raw_hash": "1"})
    b = block("two", hashes={"raw_hash": "2"})
    assert gp.dedupe_prompt_blocks([a, b]) == [a]
    # The symbol hints' qualified_var overrides variable_name and function_context.
    c = block("text", ctx="f", variable_name="x", symbol_hints={"qualified_var": "m.P"})
    d = block("text", ctx="g", variable_name="y", symbol_hints={"qualified_var": "m.P"})
    assert gp.dedupe_prompt_blocks([c, d]) == [c]
    # context.variable; the hint's function_context stands in for a missing own context.
    e = block("text", ctx="Agent.run", variable_name="prompt")
    f = block("text", ctx=None, variable_name="prompt", symbol_hints={"function_context": "Agent.run"})
    g = block("text", ctx="", variable_name="prompt", symbol_hints={"function_context": "build"})
    assert gp.dedupe_prompt_blocks([e, f, g]) == [e, g]
    # Records without content or hashes have a null hash.
    assert gp.dedupe_prompt_blocks([{"type": "prompt_block"}, {"type": "prompt_block", "path": None}]) == [
        {"type": "prompt_block"}]


def test_dedupe_keeps_records_equal_to_a_chosen_one(debug_lines):
    a = block("text")
    assert gp.dedupe_prompt_blocks([a, dict(a)]) == [a, a]
    assert debug_lines == ["[GITINGEST] De-duplicated 1 redundant prompt blocks"]


@pytest.mark.parametrize("bad,error", [
    ([None], AttributeError), ([{"type": "prompt_block", "symbol_hints": None}], AttributeError),
    ([{"type": "prompt_block", "hashes": "x"}], AttributeError),
    ([{"type": "prompt_block", "path": ["unhashable"]}], TypeError),
])
def test_dedupe_bad_records_raise(bad, error):
    with pytest.raises(error):
        gp.dedupe_prompt_blocks(bad)


# --- extraction ------------------------------------------------------------------

SENTENCE = "Always answer in French, please."  # 32 characters


def test_extract_empty(debug_lines):
    assert gp.extract_prompt_blocks("", "a.py") == [] and debug_lines == []


@pytest.mark.parametrize("text,content", [
    (f"SYSTEM: {SENTENCE}\nNOTE: x", SENTENCE),
    (f"SYSTEM: {SENTENCE}\nNote: more\nEND: x", SENTENCE + "\nNote: more"),
    (f"SUPERUSER: {SENTENCE}", SENTENCE),
])
def test_marker_blocks_in_text_file(text, content):
    out = gp.extract_prompt_blocks(text, "notes.txt")
    assert len(out) == 1 and out[0]["content"] == content
    assert out[0]["function_context"] is None and list(out[0]) == [
        "path", "type", "content", "detected_pattern", "function_context"]


@pytest.mark.parametrize("n,taken", [(19, False), (20, True)])
def test_marker_length_threshold(n, taken):
    out = gp.extract_prompt_blocks(f"USER: {'x' * n}\nPROMPT: {'x' * n}", "t.txt")
    assert [b["detected_pattern"] for b in out] == (["prompt_marker"] if taken else [])


def test_tags_and_case():
    text = f"<SYSTEM>{SENTENCE}</system> system: {'y' * 25}\n<User>{SENTENCE}</uSer>"
    out = gp.extract_prompt_blocks(text, "t.txt")
    assert [(b["detected_pattern"], b["content"]) for b in out] == [("xml_system", SENTENCE)]
    out = gp.extract_prompt_blocks(f"<user>{SENTENCE}</user>\nPROMPT: {SENTENCE}", "t.txt")
    assert [b["detected_pattern"] for b in out] == ["prompt_marker"]


def test_markdown_header_only_for_md_suffix():
    text = f"### Title\n{SENTENCE}\n### Second\nshort"
    out = gp.extract_prompt_blocks(text, "doc.md")
    assert [b["detected_pattern"] for b in out] == ["markdown_header"]
    assert out[0]["content"] == "Title\n" + SENTENCE
    assert gp.extract_prompt_blocks(text, "doc.MD") == []


DOC = "Evaluate the input and Answer briefly.\n    Keep it to one line of text ok."


@pytest.mark.parametrize("body,taken", [
    (DOC, True), (DOC.replace("Evaluate", "Take").replace("Answer", "reply"), False),
    (DOC.replace("\n", " "), False), (DOC[:49].replace(" text", "\n"), False),
])
def test_triple_quoted_pass(body, taken):
    src = f'def f():\n    """{body}"""\n'
    out = gp.extract_prompt_blocks(src, "m.py")
    assert [b["content"] for b in out] == ([body] if taken else [])


def test_triple_quoted_keeps_whitespace_and_context():
    body = f"\n        You are a grader.\n        {SENTENCE}\n    "
    src = f'class Agent:\n    def run(self):\n        p = """{body}"""\n'
    (out,) = gp.extract_prompt_blocks(src, "m.py")
    assert out["content"] == body and out["function_context"] == "Agent.run"


def test_fstring_pass():
    src = 'greeting = f"Hello {name}"\nx = f\'a\'\nmsg = f"one\\ntwo"\nt = f"""body"""\n'
    out = gp.extract_prompt_blocks(src, "m.py")
    assert [(b["content"], b["variable_name"]) for b in out] == [
        ("Hello {name}", "greeting"), ("a", "x"), ("one\ntwo", "msg")]
    assert list(out[0]) == ["path", "type", "content", "detected_pattern", "function_context", "variable_name"]


@pytest.mark.parametrize("literal,taken", [("x" * 19, False), ("x" * 20, True)])
def test_prompt_template_pass(literal, taken):
    src = f"def build():\n    return PromptTemplate.from_template(\n        '{literal}'\n    )\n"
    out = gp.extract_prompt_blocks(src, "m.py")
    assert [(b["detected_pattern"], b["function_context"]) for b in out] == (
        [("quoted_string", "build")] if taken else [])


def test_pipeline_pass():
    src = f"instruction = '{'Summarise the text ok.'}  '\nchain = prompt | llm\n"
    (out,) = gp.extract_prompt_blocks(src, "m.py")
    assert out["content"] == "Summarise the text ok." and out["detected_pattern"] == "quoted_string"
    assert "variable_name" not in out


@pytest.mark.parametrize("path", ["m.pyx", "m.PY"])
def test_python_passes_need_py_suffix(path):
    src = f'x = f"hello"\nPROMPT: {SENTENCE}'
    assert [b["detected_pattern"] for b in gp.extract_prompt_blocks(src, path)] == ["prompt_marker"]


def test_extraction_dedupes_and_reports(debug_lines):
    src = f"def f():\n    a = f'{SENTENCE}'\n    b = f'{SENTENCE.upper()}'\n"
    out = gp.extract_prompt_blocks(src, "m.py")
    assert len(out) == 2  # different variables: different keys
    src = f"PROMPT: {SENTENCE}\nUSER:  {SENTENCE.upper()}\n"
    out = gp.extract_prompt_blocks(src, "m.py")
    assert [b["content"] for b in out] == [SENTENCE]
    assert debug_lines == ["[GITINGEST] De-duplicated 1 redundant prompt blocks",
                           "[DEBUG extract_prompt_blocks] Pre-dedup: 2, Post-dedup: 1"]


def test_extraction_looks_up_helpers_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(gp, "find_function_context", lambda c, pos: calls.append(pos) or "ctx")
    monkeypatch.setattr(gp, "dedupe_prompt_blocks", lambda arts: arts[:1])
    out = gp.extract_prompt_blocks(content=f"x\nPROMPT: {SENTENCE}\nUSER: {SENTENCE}!", file_path="m.py")
    assert calls == [2, 43] and len(out) == 1 and out[0]["function_context"] == "ctx"
