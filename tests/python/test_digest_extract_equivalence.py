"""The native scanners against Python's `re` on the same inputs (ordinary,
long, adversarial and random texts). The `ref` namespace below states each
rule plainly with `re`; the module must give exactly what it gives."""
import hashlib
import random
import re
import types

import pytest

from kestrix.scanner.core import gitingest_preprocessor as gp

MARKERS = [
    ("prompt_marker", r"PROMPT:\s*(.*?)(?=\n[A-Z]+:|\Z)"),
    ("instruction_marker", r"INSTRUCTION:\s*(.*?)(?=\n[A-Z]+:|\Z)"),
    ("system_marker", r"SYSTEM:\s*(.*?)(?=\n[A-Z]+:|\Z)"),
    ("user_marker", r"USER:\s*(.*?)(?=\n[A-Z]+:|\Z)"),
    ("assistant_marker", r"ASSISTANT:\s*(.*?)(?=\n[A-Z]+:|\Z)"),
]
MARKDOWN = ("markdown_header", r"###\s*(.*?)(?=\n###|\Z)")
TAGS = [
    ("xml_system", r"<system>(.*?)</system>"),
    ("xml_user", r"<user>(.*?)</user>"),
    ("xml_assistant", r"<assistant>(.*?)</assistant>"),
]
TRIPLE = r'["\'"]{3}(.*?)["\'"]{3}'
FSTRING = r'(\w+)\s*=\s*f(["\'])((?:(?!\2).)*?)\2'
TEMPLATE = r'PromptTemplate\.from_template\s*\(\s*(["\'])(.+?)\1\s*\)'
PIPELINE = r'(\w+)\s*=\s*(["\'])(.+?)\2[^|]*\|[^|]*(?:llm|self\.llm)'
KEYWORDS = ["you are", "assistant", "evaluate", "analyze", "grade", "instruction", "provide",
            "explain", "answer", "question", "rewritten", "context:", "original question"]


def extract_prompt_blocks(content, file_path, find_function_context):
    """Blocks before de-duplication."""
    out, found = [], set()
    is_py = file_path.endswith(".py")
    markers = ([MARKDOWN] if file_path.endswith(".md") else []) + MARKERS

    def rec(text, label, ctx, var=None):
        r = {"path": file_path, "type": "prompt_block", "content": text,
             "detected_pattern": label, "function_context": ctx}
        if var is not None:
            r["variable_name"] = var
        out.append(r)

    for flags, table in ((re.DOTALL | re.MULTILINE, markers), (re.DOTALL | re.IGNORECASE, TAGS)):
        for label, pat in table:
            for m in re.finditer(pat, content, flags):
                text = m.group(1).strip()
                if len(text) >= 20 and text not in found:
                    found.add(text)
                    rec(text, label, find_function_context(content, m.start()) if is_py else None)
    if is_py:
        for m in re.finditer(TRIPLE, content, re.DOTALL):
            text = m.group(1)
            if (len(text) >= 50 and "\n" in text and any(k in text.lower() for k in KEYWORDS)
                    and text not in found):
                found.add(text)
                rec(text, "triple_quoted_string", find_function_context(content, m.start()))
        for m in re.finditer(FSTRING, content, re.DOTALL):
            raw = m.group(3)
            if not raw or raw in found:
                continue
            text = raw.replace("\\n", "\n")
            if text and text not in found:
                found.add(text)
                rec(text, "single_line_fstring", find_function_context(content, m.start()), m.group(1))
        for pat, group in ((TEMPLATE, 2), (PIPELINE, 3)):
            for m in re.finditer(pat, content, re.DOTALL):
                text = m.group(group).strip()
                if len(text) >= 20 and text not in found:
                    found.add(text)
                    rec(text, "quoted_string", find_function_context(content, m.start()))
    return out


def split_markdown_prompt_sections(content):
    ms = list(re.finditer(r"^##\s+([A-Z0-9_]+)", content, re.MULTILINE))
    out = []
    for i, m in enumerate(ms):
        end = ms[i + 1].start() if i + 1 < len(ms) else len(content)
        text = content[m.end():end].strip()
        if text:
            out.append((m.group(1), text))
    return out


def extract_config_keys(content, file_path):
    keys = []
    if file_path.endswith((".yaml", ".yml")):
        keys = re.findall(r"^([a-zA-Z_][a-zA-Z0-9_]*)\s*:", content, re.MULTILINE)
    elif file_path.endswith(".json"):
        keys = re.findall(r'"([a-zA-Z_][a-zA-Z0-9_]*)"\s*:', content)
    elif file_path.endswith((".toml", ".ini")):
        keys = re.findall(r"^([a-zA-Z_][a-zA-Z0-9_]*)\s*=", content, re.MULTILINE)
    return sorted(set(keys))


def extract_schema_entities(content, file_path):
    ents = []
    if file_path.endswith((".sql", ".ddl")):
        ents = re.findall(r"CREATE\s+TABLE\s+([a-zA-Z_][a-zA-Z0-9_]*)", content, re.IGNORECASE)
    elif file_path.endswith(".proto"):
        ents = re.findall(r"message\s+([A-Z][a-zA-Z0-9_]*)", content)
    elif file_path.endswith(".graphql"):
        ents = re.findall(r"type\s+([A-Z][a-zA-Z0-9_]*)", content)
    return sorted(set(ents))


def import_names(content):
    return (re.findall(r"^\s*import\s+([a-zA-Z_][a-zA-Z0-9_\.]*)", content, re.MULTILINE)
            + re.findall(r"^\s*from\s+([a-zA-Z_][a-zA-Z0-9_\.]*)\s+import", content, re.MULTILINE))


def package_json_names(content):
    return re.findall(r'"([a-zA-Z0-9@\-_\/]+)"\s*:\s*"[^"]*"', content)


ref = types.SimpleNamespace(
    extract_prompt_blocks=extract_prompt_blocks, split_markdown_prompt_sections=split_markdown_prompt_sections,
    extract_config_keys=extract_config_keys, extract_schema_entities=extract_schema_entities,
    import_names=import_names, package_json_names=package_json_names)


@pytest.fixture
def raw_blocks(monkeypatch):
    """extract_prompt_blocks without de-duplication, with the match offset as context."""
    monkeypatch.setattr(gp, "find_function_context", lambda content, pos: f"@{pos}")
    monkeypatch.setattr(gp, "dedupe_prompt_blocks", lambda artifacts: artifacts)
    monkeypatch.setattr(gp, "_debug_print", lambda message: None)

    def run(content, path):
        return gp.extract_prompt_blocks(content, path)
    return run


def reference_blocks(content, path):
    return ref.extract_prompt_blocks(content, path, lambda c, pos: f"@{pos}")


LONG = "you are a helpful assistant who answers every question"
TOKENS = [
    "SYSTEM:", "USER:", "PROMPT:", "INSTRUCTION:", "ASSISTANT:", "XUSER:", "ABC:", "Abc:", "\n", "\n", " ",
    "  ", "\t", "\r\n", "\u2028", "\x1c", "\u00a0", '"', "'", '"""', "'''", '""', "f", "=", " = ", "x", "name",
    "llm", "self.llm", "|", " | ", "<system>", "</SYSTEM>", "<user>", "</user>", "<ASSISTANT>", "</assistant>",
    "<ſystem>", "</aſſİstant>", "<aſſıstant>", "PromptTemplate.from_template", "(", ")", " )", LONG, LONG.upper(),
    "answer", "\\n", "###", "##", "é", "日本", "𝔘", "_", "9", "{name}", "a" * 25,
]
# Tokens that build assignments, template calls and pipelines.
PY_TOKENS = [
    'x = f"', "y=f'", "v = '", 'w= "', "é_1 =", 'PromptTemplate.from_template("', "PromptTemplate.from_template( '",
    '")', "' )", "| llm", "|self.llm", "|", "llm", '"', "'", "\\n", "\n", " ", "\t", "=", "f", "x", LONG,
    LONG[:19], LONG[:20], '"""', "SYSTEM:", "ABC:",
]

# Texts of these alone are stored one byte a character (the byte-search paths).
LATIN1_TOKENS = [t for t in TOKENS if max(map(ord, t)) < 256]


def random_text(rng, n_tokens, tokens=TOKENS):
    return "".join(rng.choice(tokens) for _ in range(n_tokens))


HAND_CASES = [
    "",
    "SYSTEM: " + LONG + "\nNOTE: tail",
    "SYSTEM:\n\nABC: " + LONG,
    "SYSTEM: " + LONG + "\nNote: stays\nEND: x",
    "<System>" + LONG + "</SYSTEM> <user>" + LONG + "</user>",
    "<user>" * 50 + LONG,
    '"""' + LONG + "\n" + LONG + '"""' + '"""',
    "''''" + LONG + "\nmore'''",
    'x = f"hi {name}"\ny=f\'\'\ntext = f"""' + LONG + '\n"""',
    'msg = f"line\\nnext" + f"x"',
    "a" * 3000 + ' = f"' + LONG + '"',
    "v = 'x" + LONG + "' + y\nchain = prompt | llm | parser",
    "v = '" + LONG + "'\nz = 1 | self.llm\n",
    "v = '" + LONG + "' | llmx | llm",
    'PromptTemplate.from_template( "' + LONG + '" )',
    'PromptTemplate.from_template("a" + "' + LONG + '")',
    'PromptTemplate.from_template("' + LONG + "\" x ) PromptTemplate.from_template('" + LONG + "'  \n)",
    'x = "' * 300 + "| llm",
    "PromptTemplate.from_template('" * 300,
    "### Title " + LONG + "\n### Next " + LONG + "\n#### deeper",
    "llmfoo = '" + LONG + "' | llm\nbar = '" + LONG + "x' | llm",
]


@pytest.mark.parametrize("path", ["a.py", "notes.md", "notes.txt"])
@pytest.mark.parametrize("content", HAND_CASES)
def test_blocks_hand_cases(raw_blocks, content, path):
    assert raw_blocks(content, path) == reference_blocks(content, path)


@pytest.mark.parametrize("path,tokens", [
    ("a.py", TOKENS), ("notes.md", TOKENS), ("a.py", PY_TOKENS), ("a.py", LATIN1_TOKENS), ("notes.md", LATIN1_TOKENS),
])
def test_blocks_random_texts(raw_blocks, path, tokens):
    rng = random.Random(1234)
    for _ in range(1500):
        content = random_text(rng, rng.randint(1, 60), tokens)
        assert raw_blocks(content, path) == reference_blocks(content, path), repr(content)


KEYWORD_PIECES = ["You Are", "you  are", "ASSISTANT", "assistan", "t", "Original Question", "original questio", "n",
                  "context:", "CONTEXT :", "Grade", "gr\u00e4de", "EVALUATE", "analyz", "e", "Explain", "answer",
                  "question", "reWritten", "provide", "instruction", "\n", " ", "x" * 20, "\u00e9", "\u00b5", "\u00df",
                  "\u00c0"]


@pytest.mark.parametrize("wide", ["", "\u0130", "\u212a"], ids=["bytes", "dotted-capital-i", "kelvin-sign"])
def test_triple_quoted_keywords_match_lower_case_containment(raw_blocks, wide):
    # Long triple-quoted texts full of keywords, whole, split, in any letter
    # case and next to characters outside ASCII: a block exactly where a
    # keyword stands in the text's lower case.
    rng = random.Random(31)
    hits = 0
    for _ in range(1500):
        inner = "".join(rng.choice(KEYWORD_PIECES) for _ in range(rng.randint(1, 14)))
        if wide and rng.random() < 0.5:
            inner = wide + inner
        content = 'x = """' + inner + "\n" + "y" * 50 + '"""\n'
        blocks = raw_blocks(content, "a.py")
        assert blocks == reference_blocks(content, "a.py"), repr(content)
        hits += bool(blocks)
    assert 300 < hits < 1400


# Literals and quote runs at every place of a sixteen-byte block, whole and cut
# off by the end of the text (the byte-search paths test sixteen starts at a time).
EDGE_PIECES = ["SYSTEM: " + LONG, "### " + LONG, '"""' + LONG + "\n" + LONG + '"""', "'''", "\"'\"", "SYSTE", "##",
               "PROMPT: " + LONG, "INSTRUCTION:" + LONG, "USER: " + LONG, "ASSISTANT:\n" + LONG,
               "XUSER: " + LONG, "A:B:USER:SYSTEM:", "ASSISTANT", "SYSTEM:"]


@pytest.mark.parametrize("path", ["a.py", "notes.md"])
@pytest.mark.parametrize("piece", EDGE_PIECES)
def test_blocks_at_every_block_offset(raw_blocks, path, piece):
    for offset in range(40):
        for tail in ("", "\n" + LONG, piece):
            content = "x" * offset + piece + tail
            assert raw_blocks(content, path) == reference_blocks(content, path), repr(content)
            cut = content[:-1]
            assert raw_blocks(cut, path) == reference_blocks(cut, path), repr(cut)


SECTION_CASES = [
    "",
    "intro\n## SYSTEM_PROMPT\nYou are a bot.\n### Notes\nmore\n## USER (short)\nHi {name}\n",
    "## System Prompt\nabc",
    "##System\n## \n\n## A\n\n## B",
    "##\nFOO bar",
    "# H1\n### H3\n",
    "## A1 x\n##\t\u2028B_2 y\n ## C z\n## é",
]


@pytest.mark.parametrize("content", SECTION_CASES)
def test_sections_match_re(content):
    assert gp.split_markdown_prompt_sections(content) == ref.split_markdown_prompt_sections(content)


CONFIG_CASES = [
    "model: gpt\nparams:\n  temperature: 0.2\n- item: x\nmax-tokens: 5\n",
    'x\n:\n{"b": 1, "a": {"c": 2}, "max-tokens": 3, "9x": 1, "k" : 2, "_u":\n1}',
    "[server]\nport = 80\n[db]\nname = 1\n  user = 2\nkey: value\nK\n\n= 3\n",
    "Zeta: 1\nalpha: 2\nZeta: 3\n_private: 1\nMAX_TOKENS: 2\nmodel: 3",
    '"a b": "c", "d"  :  "e"\n"é": 1',
]


@pytest.mark.parametrize("path", ["c.yaml", "c.yml", "c.json", "c.toml", "c.ini", "c.YML", "c.txt"])
@pytest.mark.parametrize("content", CONFIG_CASES)
def test_config_keys_match_re(content, path):
    assert gp.extract_config_keys(content, path) == ref.extract_config_keys(content, path)


SCHEMA_CASES = [
    "create table users (id int); CREATE TABLE IF NOT EXISTS orders (id int)",
    'CREATE TABLE "quoted" (x); CREATE TEMP TABLE t; CREATE TABLE public.users',
    "cReAtE\n\tTaBlE\u00a0İtem; create table \u212aelvin; CREATE TABLE ſx; CREATE TABLE ı_1",
    "message Foo {}\nmessage bar {}\nerror_message Baz\nmessage\n  Q_1",
    "type Query {}\nextend type User {}\ninput Filter {}\ntypeX Y",
]


@pytest.mark.parametrize("path", ["s.sql", "s.ddl", "s.proto", "s.graphql", "s.SQL"])
@pytest.mark.parametrize("content", SCHEMA_CASES)
def test_schema_entities_match_re(content, path):
    assert gp.extract_schema_entities(content, path) == ref.extract_schema_entities(content, path)


IMPORT_CASES = [
    "from langchain.llms import OpenAI\nimport os, sys\nimport os.path as osp\n# import numpy\ndef f():\n"
    "    import json\n    from . import sibling\n    from .models import M\nimport asyncio\nimport json\n",
    "\n\n\n   \n  import a.b\n\n\nfrom\nx\nimport y\nimportlib\nfrom a.b importer\nfrom  c  import\n",
    '"""\nimport inside_docstring\n"""\n\x0bimport vt\n\u2028import ls\r\nimport crlf\r\n',
    "\n" * 3000 + "x",
    " " * 3000 + "import late",
]


@pytest.mark.parametrize("content", IMPORT_CASES)
def test_import_names_match_re(content):
    names, flags = gp.extract_dependencies(content, "m.py")
    assert names == list(dict.fromkeys(ref.import_names(content)))
    assert len(flags) == len(names)


@pytest.mark.parametrize("wide", ["", "\u0100", "\U0001f600"], ids=["bytes", "two-byte", "four-byte"])
def test_import_names_match_re_on_long_texts(wide):
    # Many lines in each storage width: both forms found from every place of
    # the line-start search, with matches that run over line ends.
    rng = random.Random(17)
    pieces = ["\n", "\n", " ", "\t", "import ", "from ", "import", "from", "a.b", "x", "_y", " import ",
              "\nimport os", "\nfrom . import z", "\n\n  ", "# import q", "\u00e9"]
    for _ in range(400):
        text = wide + "".join(rng.choice(pieces) for _ in range(rng.randint(20, 200)))
        assert gp.extract_dependencies(text, "m.py")[0] == list(dict.fromkeys(ref.import_names(text))), repr(text)


# Every character of "\s" (and a few that are not) inside long runs of blanks
# before the keyword, so that each stands before, at and after the places where
# a run of blanks is skipped sixteen characters at a time.
SPACE_CHARS = ["\t", "\n", "\x0b", "\x0c", "\r", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\xa0", "\u1680",
               "\u2000", "\u2028", "\u3000", "\x00", "\x08", "\x7f", "\u200b", "x"]


@pytest.mark.parametrize("char", SPACE_CHARS, ids=[f"U+{ord(c):04X}" for c in SPACE_CHARS])
def test_import_names_after_runs_of_blanks_match_re(char):
    for before in range(0, 40, 3):
        for after in (0, 1, 15, 16, 17, 33):
            indent = " " * before + char + " " * after
            text = f"x = 1\n{indent}import a{before}\n{indent}from b{after} import c\n{indent}"
            assert gp.extract_dependencies(text, "m.py")[0] == list(dict.fromkeys(ref.import_names(text))), repr(text)


PACKAGE_CASES = [
    '{"name": "app", "version": "1.0", "scripts": {"start": "node x"}, "dependencies": '
    '{"react": "^18", "@scope/pkg": "1", "lodash.debounce": "2"}, "private": true}',
    '"a": "b" "c":"d" "e" : "unterminated',
    '"x": 1, "y": "z"\n"w"\n:\n"v\nv"',
]


@pytest.mark.parametrize("content", PACKAGE_CASES)
def test_package_json_names_match_re(content):
    names, flags = gp.extract_dependencies(content, "web/package.json")
    assert names == list(dict.fromkeys(ref.package_json_names(content)))
    assert flags == [False] * len(names)


def test_structured_random_texts():
    rng = random.Random(99)
    tokens = ["\n", " ", "\t", "##", "## ", "A", "a", "_", "1", ":", "=", '"', "import", "from", "import ",
              "from ", ".", "x.y", "CREATE", "table", " TABLE ", "message ", "type ", "Foo", "é", "-", "@", "/"]
    for _ in range(3000):
        text = "".join(rng.choice(tokens) for _ in range(rng.randint(1, 40)))
        assert gp.split_markdown_prompt_sections(text) == ref.split_markdown_prompt_sections(text), repr(text)
        for path in ("c.yaml", "c.json", "c.toml"):
            assert gp.extract_config_keys(text, path) == ref.extract_config_keys(text, path), repr(text)
        for path in ("s.sql", "s.proto", "s.graphql"):
            assert gp.extract_schema_entities(text, path) == ref.extract_schema_entities(text, path), repr(text)
        assert gp.extract_dependencies(text, "m.py")[0] == list(dict.fromkeys(ref.import_names(text))), repr(text)
        assert (gp.extract_dependencies(text, "package.json")[0]
                == list(dict.fromkeys(ref.package_json_names(text)))), repr(text)


def test_normalisation_random_texts():
    rng = random.Random(5)
    tokens = ["a", "B", "İ", "Σ", "ß", " ", "  ", "\t", "\n", "\x1c", "\u2028", "\u00a0", "\u3000", ".", "!", "?",
              ",", ";", ":", "{", "}", "{x}", "${y}", "$", "%(", ")s", "%(z)s", ")", "%", "s", "{}", "日"]
    for _ in range(3000):
        text = "".join(rng.choice(tokens) for _ in range(rng.randint(0, 30)))
        assert gp.normalize_text(text) == re.sub(r"[.!?,;:\s]+$", "", re.sub(r"\s+", " ", text.lower())), repr(text)
        templated = re.sub(r"%\([^)]+\)s", "{VAR}", re.sub(r"\$\{[^}]+\}", "{VAR}", re.sub(r"\{[^}]+\}", "{VAR}", text)))
        hashes = gp.compute_hashes(text, template_normalize=True)
        assert hashes["template_normalized_hash"] == gp.sha256_text(templated), repr(text)


@pytest.mark.parametrize("wide", ["", "\u0100", "\U0001f600"], ids=["bytes", "two-byte", "four-byte"])
def test_normalisation_in_each_storage_width(wide):
    # The normalisations work in the text's own storage width: texts of each
    # width, with placeholders and white space runs at the ends and inside.
    rng = random.Random(23)
    tokens = ["a", "B", " ", "\t\n", "\x85", "\xa0", ".", "!", ":", "{", "}", "{x}", "${y}", "$", "%(", ")s",
              "%(z)s", "(", ")", "s", "\xe9", "\u0130", "\u2028", "\ud800"]
    for _ in range(1500):
        text = "".join(rng.choice(tokens) for _ in range(rng.randint(0, 30)))
        text = text[:len(text) // 2] + wide + text[len(text) // 2:]
        normalized = re.sub(r"[.!?,;:\s]+$", "", re.sub(r"\s+", " ", text.lower()))
        assert gp.normalize_text(text) == normalized, repr(text)
        templated = re.sub(r"%\([^)]+\)s", "{VAR}", re.sub(r"\$\{[^}]+\}", "{VAR}", re.sub(r"\{[^}]+\}", "{VAR}", text)))
        if "\ud800" in text:
            continue  # a lone surrogate has no UTF-8 to hash
        hashes = gp.compute_hashes(text, template_normalize=True)
        assert hashes["template_normalized_hash"] == hashlib.sha256(templated.encode()).hexdigest(), repr(text)
