"""Symbolic hints of one digest file (extract_symbolic_hints)."""

import random
import re

import pytest

from kestrix.scanner.core import gitingest_preprocessor as gp

KEYS = [
    "file_name", "repo_relative_path", "module_name", "dotted_module_path", "variable_names",
    "function_names", "prompt_keywords", "function_context", "qualified_var",
]
KEYWORDS = [
    "PromptTemplate", "ChatPromptTemplate", "SystemMessage", "HumanMessage", "AIMessage", "from_template",
    "PROMPT:", "INSTRUCTION:", "SYSTEM:", "USER:", "ASSISTANT:", "###", "<system>", "<user>", "<assistant>",
]


def ref_hints(content, file_path, file_type):
    """The rules written with Python's re, as the reference for the native scans."""
    def stem(p):
        name = p.rsplit("/", 1)[-1]
        i = name.rfind(".")
        return name[:i] if 0 < i < len(name) - 1 else name

    h = dict.fromkeys(KEYS)
    h.update(file_name=stem(file_path), repo_relative_path=file_path, module_name="", dotted_module_path="",
             variable_names=[], function_names=[], prompt_keywords=[])
    if file_path.endswith(".py"):
        h["module_name"] = stem(file_path)
        h["dotted_module_path"] = file_path.replace("/", ".").replace("\\", ".").replace(".py", "").lstrip(".")
    if file_type == "python_file":
        for pat in (r"([A-Z][A-Z0-9_]{2,})\s*=\s*PromptTemplate", r"([A-Z][A-Z0-9_]{2,})\s*=\s*ChatPromptTemplate",
                    r"([a-zA-Z_][a-zA-Z0-9_]*)\s*=\s*PromptTemplate"):
            h["variable_names"] += re.findall(pat, content)
        h["variable_names"] += re.findall(r"^([A-Z][A-Z0-9_]{2,})\s*=", content, re.MULTILINE)
    if file_path.endswith(".py"):
        h["function_names"] += re.findall(r"^\s*def\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*\(", content, re.MULTILINE)
        h["function_names"] += re.findall(r"^\s*class\s+([A-Z][a-zA-Z0-9_]*)\s*[:\(]", content, re.MULTILINE)
    h["prompt_keywords"] = [k for k in KEYWORDS if k in content]
    if h["variable_names"] and h["module_name"]:
        h["qualified_var"] = h["module_name"] + "." + h["variable_names"][0]
    for k in ("variable_names", "function_names", "prompt_keywords"):
        h[k] = sorted(set(h[k]))
    return h


@pytest.mark.parametrize("path,file_name,module,dotted", [
    ("src/app.py", "app", "app", "src.app"),
    ("pkg/pyutils/tools.py", "tools", "tools", "pkgutils.tools"),
    ("./src/app.py", "app", "app", "src.app"),
    ("src\\app.py", "src\\app", "src\\app", "src.app"),
    ("README", "README", "", ""),
    (".env", ".env", "", ""),
    ("a.tar.gz", "a.tar", "", ""),
    ("notes.", "notes.", "", ""),
    ("APP.PY", "APP", "", ""),
    ("dir/", "", "", ""),
])
def test_names_from_the_path(path, file_name, module, dotted):
    h = gp.extract_symbolic_hints("", path, "other_file")
    assert list(h) == KEYS
    assert (h["file_name"], h["module_name"], h["dotted_module_path"]) == (file_name, module, dotted)
    assert h["repo_relative_path"] == path
    assert h["variable_names"] == h["function_names"] == h["prompt_keywords"] == []
    assert h["function_context"] is None and h["qualified_var"] is None


@pytest.mark.parametrize("content,path,ftype,variables,qualified", [
    ("MAX_RETRIES = 3\nx = 1\nSYSTEM_PROMPT = PromptTemplate()\n", "app.py", "python_file",
     ["MAX_RETRIES", "SYSTEM_PROMPT"], "app.SYSTEM_PROMPT"),
    ("MAX_RETRIES = 3\n", "app.py", "python_file", ["MAX_RETRIES"], "app.MAX_RETRIES"),
    ("    INDENTED = 1\nCMP == 2\n", "app.py", "python_file", ["CMP"], "app.CMP"),
    ("self.SYSTEM = PromptTemplate(x)\nchat = ChatPromptTemplate()\n", "app.py", "python_file", ["SYSTEM"], "app.SYSTEM"),
    ("ZED = PromptTemplate()\nalpha = PromptTemplate()\n", "app.py", "python_file", ["ZED", "alpha"], "app.ZED"),
    ("MAX_RETRIES = 3\n", "APP.PY", "python_file", ["MAX_RETRIES"], None),
    ("MAX_RETRIES = 3\n", "prompts/app.py", "prompt_file", [], None),
    ("MAX_RETRIES = 3\n", "notes.txt", "text_file", [], None),
])
def test_variables_and_qualified_var(content, path, ftype, variables, qualified):
    h = gp.extract_symbolic_hints(content, path, ftype)
    assert h["variable_names"] == variables
    assert h["qualified_var"] == qualified


def test_function_names_and_keywords():
    content = (
        "async def coro():\n    pass\ndef run (x):\n    pass\nclass Agent(Base):\n    def step(self):\n"
        "        pass\nclass lower:\n    pass\nclass Tool :\n    pass\n\n\n   def\n  spread(\n"
        + "".join(KEYWORDS)
    )
    h = gp.extract_symbolic_hints(content, "m.py", "python_file")
    assert h["function_names"] == ["Agent", "Tool", "run", "spread", "step"]
    assert h["prompt_keywords"] == [
        "###", "<assistant>", "<system>", "<user>", "AIMessage", "ASSISTANT:", "ChatPromptTemplate",
        "HumanMessage", "INSTRUCTION:", "PROMPT:", "PromptTemplate", "SYSTEM:", "SystemMessage", "USER:",
        "from_template",
    ]
    assert gp.extract_symbolic_hints("x ChatPromptTemplate", "a.md", "text_file")["prompt_keywords"] == [
        "ChatPromptTemplate", "PromptTemplate"]


@pytest.mark.parametrize("keyword", KEYWORDS)
def test_each_keyword_found_at_every_place_of_a_long_text(keyword):
    # Each keyword alone at every offset of a text full of its near misses
    # (its first character followed by others, its own prefixes): found
    # exactly where it stands whole.
    near = [keyword[:1] + "x", keyword[:2] + " ", keyword[:-1] + "\n", "f", "fr", "A", "AI", "AS", "from_",
            "é", "\u00a0"]
    rng = random.Random(len(keyword))
    for offset in range(0, 48):
        filler = "".join(rng.choice(near) for _ in range(12))
        for text in (filler[:offset] + keyword + filler, filler[:offset] + keyword[:-1] + filler,
                     "f" * offset + keyword, "A" * offset + keyword[:-1]):
            assert gp.extract_symbolic_hints(text, "a.txt", "text_file")["prompt_keywords"] == sorted(
                k for k in KEYWORDS if k in text), repr(text)


PIECES = ["ABC", "AB", "A1_", "x", "_", "9", " ", "\t", "\n", "\u00a0", "=", "==", "PromptTemplate",
          "ChatPromptTemplate", "def", "class", "(", ":", "Foo", "é", "\r", "async ", "\ndef g(", "\n  class Foo",
          " foo(", "\nABC =", "x=PromptTemplate"]


def test_native_scans_match_python_re_on_random_texts():
    rng = random.Random(5)
    for _ in range(4000):
        content = "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 25)))
        for path, ftype in (("a/b.py", "python_file"), ("a/b.txt", "python_file")):
            assert gp.extract_symbolic_hints(content, path, ftype) == ref_hints(content, path, ftype), content


TEMPLATE_PIECES = ["ABC", "AB", "A1_", "_9", "x", "xY", "9", " ", "\t", "\n", "\u00a0", "\u2003", "=", "==", "= ",
                   "PromptTemplate", "ChatPromptTemplate", "PromptTemplatePromptTemplate", "Template", "Prompt",
                   "é", ".", "(", "ABC=PromptTemplate", "x = ChatPromptTemplate"]


@pytest.mark.parametrize("wide", ["", "\u0100", "\U0001f600"], ids=["bytes", "two-byte", "four-byte"])
def test_template_assignments_match_python_re(wide):
    # Assignments of the template classes next to one another, inside names,
    # after runs of name characters and white space of every kind, in each
    # storage width: every name and its order is the pattern's own.
    rng = random.Random(17)
    hits = 0
    for _ in range(1500):
        content = wide + "".join(rng.choice(TEMPLATE_PIECES) for _ in range(rng.randint(1, 30)))
        got = gp.extract_symbolic_hints(content, "a/b.py", "python_file")
        assert got == ref_hints(content, "a/b.py", "python_file"), content
        hits += bool(got["variable_names"])
    assert hits > 300


BLANK_RUN_CHARS = ["\t", "\n", "\x0b", "\x0c", "\r", "\x1c", "\x1f", "\x85", "\xa0", "\u2028", "\u3000",
                   "\x00", "\x7f", "\u200b", "x"]


@pytest.mark.parametrize("char", BLANK_RUN_CHARS, ids=[f"U+{ord(c):04X}" for c in BLANK_RUN_CHARS])
def test_definitions_after_runs_of_blanks_match_python_re(char):
    # One character of each kind inside long runs of blanks before and inside
    # the definitions and assignments.
    for before in range(0, 40, 3):
        for after in (0, 1, 15, 16, 17, 33):
            gap = " " * before + char + " " * after
            content = (f"{gap}def f{before}{gap}(\n{gap}class C{after}{gap}:\nABC{gap}={gap}PromptTemplate\n"
                       f"xyz{gap}={gap}PromptTemplate\n{gap}")
            assert gp.extract_symbolic_hints(content, "a/b.py", "python_file") == ref_hints(
                content, "a/b.py", "python_file"), repr(content)


# Long runs that make a backtracking engine slow; sizes stay small enough for the
# reference to finish quickly.
@pytest.mark.parametrize("content", [
    "\n" * 3000 + "def late():",
    " " * 3000 + "class Late:",
    "A" * 3000 + " = 1\nB" * 3,
    "x" * 3000 + " = PromptTemplate" + "ABC" * 300,
    ("\n \t" * 1000) + "def\n\n f  (",
], ids=["blank-lines", "spaces", "upper-run", "ident-run", "mixed-whitespace"])
def test_long_runs_match_python_re(content):
    assert gp.extract_symbolic_hints(content, "big.py", "python_file") == ref_hints(content, "big.py", "python_file")


LINE_PIECES = ["\n", "\n", "  ", "\t", "def ", "class ", "Foo", "foo", "(", ":", "ABC", " = ", "=", "x",
               "\ndef f(", "\nclass C:", "\nABC=", "\n\n   ", "# def g(", "async def h(", "\u0100", "\U0001f600"]


@pytest.mark.parametrize("wide", ["", "\u0100", "\U0001f600"], ids=["bytes", "two-byte", "four-byte"])
def test_line_scans_match_python_re_on_long_texts(wide):
    # Texts of many lines, in each storage width, so that the names come from
    # every place of the line-start search and the patterns' matches overlap.
    rng = random.Random(11)
    for _ in range(400):
        content = wide + "".join(rng.choice(LINE_PIECES[:-2]) for _ in range(rng.randint(20, 200)))
        assert gp.extract_symbolic_hints(content, "a/b.py", "python_file") == ref_hints(
            content, "a/b.py", "python_file"), content
        assert gp.extract_symbolic_hints(content, "a/b.py", "prompt_file") == ref_hints(
            content, "a/b.py", "prompt_file"), content
