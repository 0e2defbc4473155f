"""Block context finders: find_function_context and find_variable_for_block."""

import random
import re

import pytest

from kestrix.scanner.core import gitingest_preprocessor as gp


# Straightforward line-by-line forms of both rules, used as the reference for the
# native code on the tables and on random texts below.
def _indent(line):
    return len(line) - len(line.lstrip())


def ref_function_context(content, pos):
    lines = content.split("\n")
    count, block = 0, 0
    for i, line in enumerate(lines):
        if count >= pos:
            block = i
            break
        count += len(line) + 1
    block_indent = _indent(lines[block])
    func = cls = None
    for i in range(block - 1, -1, -1):
        line = lines[i]
        if not line.strip():
            continue
        ind = _indent(line)
        m = re.match(r"\s*def\s+([a-zA-Z_][a-zA-Z0-9_]*)", line)
        if m and ind < block_indent:
            if block_indent < ind + 4:
                continue
            contained = True
            for j in range(i + 1, block):
                c = lines[j]
                if not c.strip():
                    continue
                ci = _indent(c)
                if ci <= ind and not c.strip().startswith("#") and (
                    ci == 0
                    or any(re.match(r"\s*%s\s+" % k, c) for k in ("def", "class", "if", "for", "while"))
                    or c.strip().endswith(":")
                ):
                    contained = False
                    break
            if contained:
                func = m.group(1)
        m = re.match(r"\s*class\s+([a-zA-Z_][a-zA-Z0-9_]*)", line)
        if m and ind < block_indent:
            body = any(lines[j].strip() and _indent(lines[j]) >= ind + 4 for j in range(i + 1, block))
            if body or block_indent >= ind + 4:
                cls = m.group(1)
    if cls and func:
        return f"{cls}.{func}"
    return func or cls or "__main__"


def ref_variable_for_block(content, block_content):
    first = block_content.strip().split("\n")[0][:60]
    lines = content.split("\n")
    for i in range(len(lines)):
        if first in "\n".join(lines[i : min(i + 5, len(lines))]):
            for j in range(max(0, i - 5), i + 1):
                m = re.match(r"^([A-Z][A-Z0-9_]{2,})\s*=", lines[j]) or re.match(
                    r"^(\w+)\s*=\s*(?:ChatPromptTemplate|PromptTemplate)", lines[j]
                )
                if m:
                    return m.group(1)
    return None


METHOD = 'class Agent:\n    def run(self):\n        p = """\n        You are a bot\n        """\n'

CONTEXT_CASES = [
    # (content, offset or marker, expected); the offset is the marker's first character,
    # or, for a marker that begins with a line end, the start of the line after it.
    (METHOD, '"""', "Agent.run"),
    ('class Agent:\n    def run(self):\n        p = """\nYou are a bot\n"""\n', '"""', "__main__"),
    ('x = "hello world"\n\ny = 2\n', "hello", "__main__"),
    ("def f():\n    a = 1\n", 2, "f"),
    ("def f():\n    a = 1\n", 0, "__main__"),
    ("def f():\n    a = 1\n", -5, "__main__"),
    ("def f():\n    a = 1\n", 10**6, "__main__"),
    ("", 3, "__main__"),
    ("def f():\n  a = 1\n  b = 2\n", "\n  b", "__main__"),
    ("def f():\n\ta = 1\n\tb = 2\n", "\n\tb", "__main__"),
    ("async def f():\n    a = 1\n    b = 2\n", "\n    b", "__main__"),
    ("def outer():\n    def inner():\n        x = 1\n        y = 2\n", "\n        y", "outer"),
    ("class C:\n    def m(self):\n        def h():\n            x = 1\n            y = 2\n", "\n            y", "C.m"),
    ("class A:\n    x = 1\nclass B:\n    def m(self):\n        y = 2\n        z = 3\n", "\n        z", "A.m"),
    ("class A:\n    x = 1\ndef f():\n    y = 2\n    z = 3\n", "\n    z", "A.f"),
    ("def f():\n    a = 1\n@deco\n    b = 2\n", "\n    b", "__main__"),
    ("def f():\n    a = 1\n# note\n    b = 2\n", "\n    b", "f"),
    ("def f(a,\n):\n    b = 2\n", "\n    b", "__main__"),
    ("class K:\n    def m(self):\n        a = 1\n    attr = 2\n        b = 3\n", "\n        b", "K.m"),
    ("class K:\n    def m(self):\n        a = 1\n    if x:\n        b = 3\n", "\n        b", "K"),
    ("class K:\n        deep = 1\n  x = 2\n", "\n  x", "K"),
    ("def f():\n    a = 1\n   \n    b = 2\n", "\n    b", "f"),
]


def _offset(content, where):
    if isinstance(where, int):
        return where
    return content.index(where) + (1 if where.startswith("\n") else 0)


@pytest.mark.parametrize("content,where,expected", CONTEXT_CASES)
def test_function_context_table(content, where, expected):
    pos = _offset(content, where)
    assert gp.find_function_context(content, pos) == expected
    assert ref_function_context(content, pos) == expected


def test_function_context_offset_inside_def_line_uses_next_line():
    text = "def f():\n    return 1\n"
    assert gp.find_function_context(text, 1) == "f"
    assert gp.find_function_context(content=text, block_start_pos=1) == "f"


VARIABLE_CASES = [
    ('SYSTEM_PROMPT = """\nYou are helpful.\n"""\n', "You are helpful.", "SYSTEM_PROMPT"),
    ('def f():\n    SYSTEM_PROMPT = """\n    You are helpful.\n    """\n', "You are helpful.", None),
    ('AB = """\nYou are helpful.\n"""\n', "You are helpful.", None),
    ('p = PromptTemplate("You are helpful.")\n', "You are helpful.", "p"),
    ('p: str = """You are helpful."""\n', "You are helpful.", None),
    ('ABC == 1\n"You are helpful."\n', "You are helpful.", "ABC"),
    ('MODEL = "x"\nSYSTEM_PROMPT = """You are helpful.\n"""\n', "You are helpful.", "MODEL"),
    ("", "anything", None),
    ("x = 1\nAPI = 2\n", "   \n  ", "API"),
    ("# You are helpful.\nz = 1\n" + "\n" * 12 + 'LATE = """You are helpful."""\n', "You are helpful.", "LATE"),
    ("héllo = PromptTemplate()\nhello text\n", "hello text", "héllo"),
    ("X" * 3 + " =\r\n" + "y" * 70 + "\n", "y" * 80, "XXX"),
]


@pytest.mark.parametrize("content,block,expected", VARIABLE_CASES)
def test_variable_for_block_table(content, block, expected):
    assert gp.find_variable_for_block(content, block) == expected
    assert ref_variable_for_block(content, block) == expected


@pytest.mark.parametrize("distance,expected", [(9, "FAR"), (10, None)])
def test_variable_look_back_reach(distance, expected):
    lines = ["x = 0"] * 20
    lines[12 - distance] = "FAR = 1"
    lines[12] = "prompt text here"
    content = "\n".join(lines)
    assert gp.find_variable_for_block(content, "prompt text here") == expected


FUZZ_PIECES = [
    "def f(x):", "class A:", "class B(Base):", "if x:", "for i in y:", "while 1:", "# c", "x = 1",
    "async def g():", "", "   ", "@d", "PROMPT = 1", "t = PromptTemplate(a)", "AB = 2", "say hi", "\t",
    "ÄBC = 1", "\u00a0def h():", "return 2", "else:", "  ", "\r",
]


def _random_text(rng):
    # Indentation drifts like nested code, with odd steps now and then.
    lines, indent = [], 0
    for _ in range(rng.randint(0, 20)):
        indent = max(0, indent + rng.choice([-8, -4, -4, 0, 0, 4, 4, 1, -1, 2]))
        lines.append(" " * indent + rng.choice(FUZZ_PIECES))
    return "\n".join(lines)


def test_context_finders_match_reference_on_random_texts():
    rng = random.Random(20261214)
    for _ in range(8000):
        text = _random_text(rng)
        starts = [0] + [i + 1 for i, ch in enumerate(text) if ch == "\n"]
        pos = rng.choice(starts) if rng.random() < 0.7 else rng.randint(-2, len(text) + 2)
        assert gp.find_function_context(text, pos) == ref_function_context(text, pos), (text, pos)
        block = rng.choice(["say hi", "x = 1", "", "  say", "hi\nmore", "f(x):", "AB", text[pos : pos + 9]])
        assert gp.find_variable_for_block(text, block) == ref_variable_for_block(text, block), (text, block)


def test_many_blocks_in_one_long_file_reuse_line_tables():
    body = "".join(f"def f{i}():\n    x = 'prompt {i}'\n" for i in range(3000))
    text = "class Big:\n" + "".join("    " + line + "\n" for line in body.splitlines())
    for i in (0, 1500, 2998):
        pos = text.index(f"'prompt {i}'")
        assert gp.find_function_context(text, pos) == "Big"  # block line is the next def line
        pos = text.index(f"\n        x = 'prompt {i}'") + 1
        assert gp.find_function_context(text, pos) == f"Big.f{i}"


BLOCK_LINES = [
    "SYSTEM: You are a helpful assistant today", "USER: please answer the question now", "CONST_A = 1", "AB = 2",
    "t = PromptTemplate(x)", "def f():", "    x = 1", "", "# SYSTEM: You are a helpful assistant today",
    "tpl = ChatPromptTemplate.from_messages([])", "ÉTAT = 3", "INSTRUCTION: Explain the answer in detail",
]


def test_per_file_lookup_of_all_blocks_matches_single_lookups(monkeypatch):
    rng = random.Random(3)
    texts = ["\n".join(rng.choice(BLOCK_LINES) for _ in range(rng.randint(1, 40))) for _ in range(300)]
    native = [gp.extract_artifacts_from_content("m.txt", t) for t in texts]
    monkeypatch.setattr(gp, "find_variable_for_block", ref_variable_for_block)
    assert native == [gp.extract_artifacts_from_content("m.txt", t) for t in texts]
    assert sum(len(a) for a in native) > 300


def test_per_file_lookup_with_repeats_on_a_line_matches_single_lookups(monkeypatch):
    # Several block lines on one line and the same line many times: each line
    # where a block's first line stands counts once.
    rng = random.Random(5)
    texts = ["\n".join("  ".join(rng.choice(BLOCK_LINES) for _ in range(rng.randint(1, 4)))
                       for _ in range(rng.randint(1, 30))) for _ in range(300)]
    native = [gp.extract_artifacts_from_content("m.txt", t) for t in texts]
    monkeypatch.setattr(gp, "find_variable_for_block", ref_variable_for_block)
    assert native == [gp.extract_artifacts_from_content("m.txt", t) for t in texts]
    assert sum(len(a) for a in native) > 300
