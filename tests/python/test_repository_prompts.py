"""GlobalAnalyzer: prompt definitions, links from graph nodes, prompt text and
role."""

import ast
import logging
import subprocess
import sys
import textwrap

import pytest

import kestrix.scanner.core.ast_scanner as sm
from repo_helpers import install_stand_ins, short_hash, write_tree


def value_of(src):
    return ast.parse(src).body[0].value


@pytest.mark.parametrize("src, text", [
    ("X = 'plain'", "plain"),
    ("X = ''", ""),
    ("X = T('lit', x)", "lit"),
    ("X = getenv(42)", "42"),
    ("X = f(None)", "None"),
    ("X = T(template='tpl')", "tpl"),
    ("X = T(template=name)", "T(template=name)"),
    ("X = f'Hello {a}, {b!r:>10}'", "Hello {...}, {...}"),
    ("X = BASE + 'more'", "BASE + 'more'"),
    ("X = P.from_template(BASE + 'x')", "BASE + 'x'"),
    ("X = P.from_template(f'Hi {n}')", "f'Hi {n}'"),
    ("X = P.from_template('''triple''')", "triple"),
    ("X = P.from_template(t).partial('lit')", "lit"),
    ("X = P.from_template(t).partial(name='lit')", "t).partial(name='lit'"),
    ("X = P.from_template(t).partial(\"lit\", 2)", "lit"),
    ("X = P.from_template(t).partial(x, 'lit')", "t).partial(x, 'lit'"),
    ("X = [1, 2]", "[1, 2]"),
])
def test_prompt_content(src, text):
    assert sm.GlobalAnalyzer(".")._extract_prompt_content(value_of(src), src) == text


def test_prompt_content_failure_is_logged(scanner_log):
    assert sm.GlobalAnalyzer(".")._extract_prompt_content(value_of("X = a + b"), 42) == ""
    assert scanner_log(logging.DEBUG)[0].startswith("Error extracting prompt content: ")


@pytest.mark.parametrize("context, role", [
    ("SystemMessage(content=P)", "system"),
    ("anything(system=P)", "system"),
    ("HumanMessage(P)", "user"),
    ("AIMessage(P)", "assistant"),
    ("ChatOpenAI(P)", "assistant"),
    ("ask_ai(P)", "assistant"),
    # "ai" inside a longer word is no role.
    ("main(P)", "unknown"),
    ("explain(P)", "unknown"),
    ("msgs = [{'role': 'system', 'content': P}]", "unknown"),
    ("x = 1\nmsgs.append(SystemMessage(P.format(a=1)))", "system"),
    ("x = SystemMessage(P_V2)", "unknown"),
    ("HumanMessage(P)\nclass A:\n    def f(self):\n        SystemMessage(P)", "user"),
    ("def f():\n    SystemMessage(P)\nHumanMessage(P)", "user"),
    ("    indented(P)  # SystemMessage", "unknown"),
])
def test_prompt_role(context, role):
    assert sm.GlobalAnalyzer(".")._detect_prompt_role(context, "P") == role


PROMPT_REPO = {
    "prompts.py": """
        SYSTEM_PROMPT = 'You are a careful assistant.'
        SYSTEM_PROMPT_V2 = 'You are terse.'
        USER_TEMPLATE = f'Question: {q}'
        def override():
            SYSTEM_PROMPT = 'Nested wins.'
        RUBRIC_TEXT = 'not a prompt constant'
    """,
    "chat.py": """
        from openai import OpenAI
        from prompts import SYSTEM_PROMPT_V2

        def ask(q):
            client = OpenAI()
            return client.chat.completions.create(model="gpt-4", messages=[SystemMessage(SYSTEM_PROMPT_V2)])
    """,
}


def test_prompt_definitions_and_links(tmp_path, monkeypatch, builtin_tables_only, scanner_log):
    install_stand_ins(monkeypatch)
    root = write_tree(tmp_path, PROMPT_REPO)
    a = sm.GlobalAnalyzer(root)
    graph = a.scan_all("legacy")
    table = a.constant_table
    # Definitions re-hash from the last assignment in walk order.
    assert table["prompts.SYSTEM_PROMPT"]["value_hash"] == short_hash("Nested wins.")
    assert table["prompts.SYSTEM_PROMPT"]["content"] == "Nested wins."
    assert table["prompts.USER_TEMPLATE"]["value_hash"] == short_hash("Question: {...}")
    assert table["prompts.USER_TEMPLATE"]["value_hash_template_normalized"] == short_hash("Question: {VAR}")
    assert table["prompts.RUBRIC_TEXT"]["value_hash"] == short_hash("not a prompt constant")
    # The function ask names SYSTEM_PROMPT_V2 only: it links to that one, never to SYSTEM_PROMPT.
    linked = {n["name"]: n["metadata"] for n in graph["nodes"] if "metadata" in n}
    chat_refs = {n["metadata"]["prompt_reference"] for n in graph["nodes"] if "metadata" in n and n["file"] == "chat.py"}
    assert chat_refs == {"SYSTEM_PROMPT_V2"}
    md = linked["chat.ask"]
    assert md == {"prompt_reference": "SYSTEM_PROMPT_V2", "prompt_file": "prompts.py",
                  "prompt_hash": short_hash("You are terse."), "prompt_hash_normalized": short_hash("you are terse"),
                  "prompt_role": "system"}
    assert graph["summary"]["prompt_links"] == len(linked)
    assert graph["summary"]["prompt_definitions"] == 3
    assert f"Prompt linking complete: 3 definitions, {len(linked)} links created" in scanner_log(logging.INFO)
    # Linked again later, from the files on disk: the same links.
    before = [dict(n.get("metadata", {})) for n in graph["nodes"]]
    a._link_and_hash_prompts(graph)
    assert [n.get("metadata", {}) for n in graph["nodes"]] == before


def test_link_windows_and_failures(tmp_path, scanner_log):
    lines = ["x = 0"] * 50
    lines[2] = "use(MY_PROMPT)"
    write_tree(tmp_path, {"p.py": "MY_PROMPT = 'hi'\n", "f.py": "\n".join(lines) + "\n"})
    a = sm.GlobalAnalyzer(tmp_path)
    a.constant_table["p.MY_PROMPT"] = {"name": "MY_PROMPT", "file": "p.py"}
    a.constant_table["gone.OTHER_PROMPT"] = {"name": "OTHER_PROMPT", "file": "gone.py"}
    nodes = [{"name": n, "role": "function", "file": "f.py", "line": line} for n, line in
             (("near", 5), ("top", 0), ("edge", 22), ("far", 23), ("past", 100))]
    nodes += [{"name": "other", "role": "other", "file": "f.py", "line": 3},
              {"name": "nofile", "role": "llm", "line": 3},
              {"name": "missing", "role": "llm", "file": "nope.py", "line": 1},
              {"name": "badline", "role": "llm", "file": "f.py", "line": "x"}]
    graph = {"nodes": nodes, "summary": {}}
    a._link_and_hash_prompts(graph)
    assert [n["name"] for n in nodes if "metadata" in n] == ["near", "top", "edge"]
    assert graph["summary"] == {"prompt_definitions": 1, "prompt_links": 3}
    debug = scanner_log(logging.DEBUG)
    assert any(m.startswith("Error extracting prompt OTHER_PROMPT from gone.py: ") for m in debug)
    assert any(m.startswith("Error linking prompts for node missing: ") for m in debug)
    assert any(m.startswith("Error linking prompts for node badline: ") for m in debug)


def test_links_follow_the_lines_of_the_name(tmp_path):
    # A node is linked when the name stands within 20 lines of it.
    lines = ["x = 0"] * 90
    lines[5] = "use(MY_PROMPT_TEMPLATE, XMY_PROMPT)  # PROMPT TEMPLATE"
    lines[30] = "use(TEMPLATE_X, \u00e9MY_PROMPT, MY_PROMPT)"
    lines[31] = "y = 'PROMPT'"
    lines[75] = "use(A_PROMPT, MY_PROMPT)"
    source = "\n".join(lines) + "\n"
    write_tree(tmp_path, {"p.py": "MY_PROMPT = 'hi'\n", "f.py": source})
    a = sm.GlobalAnalyzer(tmp_path)
    a.constant_table["p.MY_PROMPT"] = {"name": "MY_PROMPT", "file": "p.py"}
    numbers = list(range(-3, 95)) + [True]
    nodes = [{"name": str(n), "role": "function", "file": "f.py", "line": n} for n in numbers]
    a._link_and_hash_prompts({"nodes": nodes, "summary": {}})
    count = len(source.split("\n"))
    found = on_lines(source, "MY_PROMPT")
    assert found == {30, 75}
    expected = [any(max(0, n - 20) <= line < min(count, n + 20) for line in found) for n in numbers]
    assert ["metadata" in node for node in nodes] == expected


ROLE_SAMPLE = '''
from langchain.schema import SystemMessage, HumanMessage
P = "prompt"

class Bot:
    def ask(self, q):
        msgs = [SystemMessage(
            # the system prompt
            content=P), HumanMessage(q)]
        other = {"role": "system", "content": P}
        return chat(msgs,  # comment
                    P)

def main(x):
    explain(x) ; run(
        P)
    y = P.format(a=1)  # SystemMessage
    z = [P] + \\
        [P]
    send(human=P)
    return AIMessage(P) if x else ask_ai(user=P)

def last():
    return AIMessage(P)

x = P
self.value = P
if x == P or x <= P:
    y = (z := P)
SystemMessage(
    content = P)
HumanMessage(a,
             b = P)
AIMessage(x,  # note
          P)
'''


def test_prompt_role_without_parse_matches_the_parse(caplog):
    # With debugging on every window is parsed; the answers must not differ.
    a = sm.GlobalAnalyzer(".")
    lines = ROLE_SAMPLE.split("\n")
    windows = ["\n".join(lines[s:e]) for s in range(len(lines)) for e in range(s + 1, len(lines) + 1)]
    caplog.set_level(logging.WARNING, logger=sm.__name__)
    fast = [a._detect_prompt_role(w, "P") for w in windows]
    caplog.set_level(logging.DEBUG, logger=sm.__name__)
    slow = [a._detect_prompt_role(w, "P") for w in windows]
    assert fast == slow
    assert {"system", "user", "assistant", "unknown"} <= set(slow)


def test_prompt_reference_through_a_reexport(tmp_path, builtin_tables_only):
    root = write_tree(tmp_path, {
        "pkg/__init__.py": "from .prompts import SYSTEM_PROMPT\n",
        "pkg/prompts.py": "SYSTEM_PROMPT = 'You answer in one line.'\n",
        "chat.py": """
            import openai
            from pkg import SYSTEM_PROMPT

            def ask():
                return openai.Completion.create(model="m", prompt=SYSTEM_PROMPT)
        """,
    })
    a = sm.GlobalAnalyzer(root)
    graph = a.scan_all("legacy")
    chat = next(r for r in a.file_results if r["file"] == "chat.py")
    md = next(d["metadata"] for d in chat["detections"] if d.get("metadata", {}).get("prompt_template_var"))
    assert md["prompt_reference"] == "pkg.prompts.SYSTEM_PROMPT"
    assert md["prompt_hash"] == short_hash("You answer in one line.") and md["prompt_file"] == "pkg/prompts.py"
    linked = [n for n in graph["nodes"] if n["file"] == "chat.py" and "metadata" in n]
    assert linked and all(n["metadata"]["prompt_reference"] == "SYSTEM_PROMPT" for n in linked)


def test_linked_roles_without_parse_match_the_parse(tmp_path, caplog):
    source = ROLE_SAMPLE.replace("P", "MY_PROMPT") + "\n" * 30 + ROLE_SAMPLE.replace("P", "MY_PROMPT")
    write_tree(tmp_path, {"f.py": source})

    def link(level):
        caplog.set_level(level, logger=sm.__name__)
        a = sm.GlobalAnalyzer(tmp_path)
        a.constant_table["f.MY_PROMPT"] = {"name": "MY_PROMPT", "file": "f.py"}
        nodes = [{"name": str(n), "role": "function", "file": "f.py", "line": n} for n in range(len(source.split("\n")) + 5)]
        a._link_and_hash_prompts({"nodes": nodes, "summary": {}})
        return [n.get("metadata", {}).get("prompt_role") for n in nodes]

    fast, slow = link(logging.WARNING), link(logging.DEBUG)
    assert fast == slow and {"system", "user", "unknown"} <= set(slow)


@pytest.mark.parametrize("content", [
    "You are helpful.", "  Mixed\tCASE  text \u2003with\u00a0spaces ?!  ", "Ends with colon:", "Hi .", "{a} and {} and {{b}",
    "${x} %(y)s {z}", "Straße ΣΑΣ", "", "...", "trail ; , .",
])
def test_prompt_definition_hashes(tmp_path, content):
    import re
    write_tree(tmp_path, {"p.py": f"MY_PROMPT = {content!r}\n"})
    a = sm.GlobalAnalyzer(tmp_path)
    a.scan_all()
    entry = a.constant_table["p.MY_PROMPT"]
    if not content:
        return
    norm = re.sub(r"[.!?;,]+$", "", re.sub(r"\s+", " ", content.lower().strip()))
    assert entry["value_hash"] == short_hash(content)
    assert entry["value_hash_normalized"] == short_hash(norm)
    assert entry["value_hash_template_normalized"] == short_hash(re.sub(r"\{[^}]+\}", "{VAR}", content))


def replace_role_on_subclass(monkeypatch):
    class Analyzer(sm.GlobalAnalyzer):
        def _detect_prompt_role(self, context, prompt_name):
            return "replaced"
    return Analyzer


def replace_role_on_class(monkeypatch):
    monkeypatch.setattr(sm.GlobalAnalyzer, "_detect_prompt_role", lambda self, context, name: "replaced")
    return sm.GlobalAnalyzer


def replace_role_on_instance(monkeypatch):
    class Analyzer(sm.GlobalAnalyzer):
        def __init__(self, root):
            super().__init__(root)
            self._detect_prompt_role = lambda context, name: "replaced"
    return Analyzer


@pytest.mark.parametrize("replace", [replace_role_on_subclass, replace_role_on_class, replace_role_on_instance])
def test_replaced_role_detection_decides_every_link(tmp_path, monkeypatch, builtin_tables_only, replace):
    # Natively the window has no role ("unknown" without a parse); a replaced
    # _detect_prompt_role is asked all the same.
    root = write_tree(tmp_path, {"app.py": """
        import openai
        SYSTEM_PROMPT = 'Be brief.'

        def ask():
            text = SYSTEM_PROMPT
            return openai.Completion.create(model="m", prompt=text)
    """})
    assert sm.GlobalAnalyzer(".")._detect_prompt_role(
        (root / "app.py").read_text(), "SYSTEM_PROMPT") == "unknown"
    graph = replace(monkeypatch)(root).scan_all("legacy")
    roles = [n["metadata"]["prompt_role"] for n in graph["nodes"] if "prompt_role" in n.get("metadata", {})]
    assert roles and set(roles) == {"replaced"}


UNREADABLE_FACTS = """
import sys
import kestrix.scanner.core.ast_scanner as sm

class Unreadable:
    def get(self, *args):
        raise TypeError("facts unreadable")
    __getitem__ = __contains__ = get

a = sm.GlobalAnalyzer(sys.argv[1])
graph = a.scan_all("legacy")
a._file_facts = Unreadable()
print(a._link_and_hash_prompts(graph)["summary"]["prompt_links"])
"""


def test_node_file_that_cannot_be_opened_fails_each_of_its_nodes(tmp_path):
    # The first node of the file meets the error and is logged; the next node
    # of the same file tries again instead of reading a half-opened file.
    root = write_tree(tmp_path, {"app.py": """
        import openai

        def ask():
            return openai.Completion.create(model="m", prompt="Be brief.")

        def ask_again():
            return openai.Completion.create(model="m", prompt="Be long.")
    """})
    done = subprocess.run([sys.executable, "-c", UNREADABLE_FACTS, str(root)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "0"


def on_lines(text, name):
    """The lines of `text` on which `name` stands as a whole identifier."""
    def ident(c):
        return c.isalnum() or c in "_\u00b7"
    lines = set()
    for number, line in enumerate(text.split("\n")):
        start = line.find(name)
        while start >= 0:
            end = start + len(name)
            if (start == 0 or not ident(line[start - 1])) and (end == len(line) or not ident(line[end])):
                lines.add(number)
            start = line.find(name, start + 1)
    return lines


@pytest.mark.parametrize("name, line", [
    ("MY_PROMPT", "use(MY_PROMPT)"),
    ("MY_PROMPT", "use(MY_PROMPTS)"),
    ("MY_PROMPT", "use(MY_PROMPT\u00b7x)"),            # a middle dot continues a name
    ("MY_PROMPT", "use(MY_PROMPT\u0660)"),             # so does any digit
    ("MY_PROMPT", "use(MY_PROMPT)  # \U0001d518"),     # text of four-byte characters
    ("PROMPT_\u00c4", "use(PROMPT_\u00c4)  # \u00e9"),
    ("PROMPT_\u00c4", "use(PROMPT_\u00c4x)"),
    ("PROMPT_\u00c4", "use(xPROMPT_\u00c4)"),
    ("PROMPT_\u00c4", "use(PROMPT_A)"),
    ("PROMPT_\u4e2d", "use(PROMPT_\u4e2d, PROMPT_\u4e2e)"),
    ("PROMPT_\u4e2d", "use(PROMPT_\u4e2e)"),
    ("PROMPT_\U00020000", "use(PROMPT_\U00020000)"),
    ("PROMPT_\U00020000", "use(PROMPT_\U00020001)"),
    ("MY_PROMPT", "use(MY_PROMPT_TEMPLATE, XMY_PROMPT)"),   # the name inside longer words
    ("MY_PROMPT", "use(TEMPLATE_X, \u00e9MY_PROMPT, MY_PROMPT\u00e9)"),
    ("MY_PROMPT", "use(TEMPLATE_MY_PROMPT, MY_PROMPT)"),
    ("PROMPT_TEMPLATE", "use(PROMPT_TEMPLATE)"),
])
def test_link_needs_the_name_as_a_whole_identifier(tmp_path, name, line):
    source = "x = 0\n" * 3 + line + "\n"
    write_tree(tmp_path, {"p.py": f"{name} = 'hi'\n", "f.py": source})
    a = sm.GlobalAnalyzer(tmp_path)
    a.constant_table["p." + name] = {"name": name, "file": "p.py"}
    nodes = [{"name": "n", "role": "function", "file": "f.py", "line": 1}]
    graph = {"nodes": nodes, "summary": {}}
    a._link_and_hash_prompts(graph)
    assert ("metadata" in nodes[0]) == bool(on_lines(source, name))
    assert graph["summary"]["prompt_links"] == len(on_lines(source, name) and nodes)


def test_links_of_repeated_windows_match_the_parse(tmp_path, caplog):
    # Nodes of two files alternate and repeat lines: linked without the parse
    # (a window's role found once per file) they get what the parse gives them
    # one by one.
    sample = ROLE_SAMPLE.replace("P", "MY_PROMPT")
    write_tree(tmp_path, {"f.py": sample + "\n" * 30 + sample, "g.py": "\n" * 7 + sample})
    numbers = list(range(0, 80, 3))

    def link(level):
        caplog.set_level(level, logger=sm.__name__)
        a = sm.GlobalAnalyzer(tmp_path)
        a.constant_table["f.MY_PROMPT"] = {"name": "MY_PROMPT", "file": "f.py"}
        nodes = [{"name": f"{file}{n}", "role": "function", "file": file, "line": n}
                 for n in numbers for file in ("f.py", "g.py", "f.py")]
        nodes.insert(5, {"name": "gone", "role": "llm", "file": "gone.py", "line": 3})
        graph = {"nodes": nodes, "summary": {}}
        a._link_and_hash_prompts(graph)
        return [n.get("metadata") for n in nodes], graph["summary"]

    fast, slow = link(logging.WARNING), link(logging.DEBUG)
    assert fast == slow
    assert {"system", "user", "unknown"} <= {md["prompt_role"] for md in slow[0] if md}


WINDOW_SAMPLE = '''
import os; import sys
from langchain.schema import SystemMessage, \\
    HumanMessage

@decorate(
    SystemMessage(MY_PROMPT))
@again
def first(a,
          b=MY_PROMPT):
    # a comment before the body
    return SystemMessage(MY_PROMPT)

TEXT = """
def not_code(x):
SystemMessage(MY_PROMPT,
"""
x = 1; y = HumanMessage(
MY_PROMPT)
class Bot(Base,
          metaclass=Meta):

    @property
    def ask(self):
        if self.ready:
            pass
        elif self.x: return HumanMessage(MY_PROMPT)
        else:
            for m in self.models:
                send(m, MY_PROMPT)
            else:
                print("none")
        try:
            call(system=MY_PROMPT)
        except (ValueError,
                KeyError):
            pass
        finally:
            ask_ai(user=MY_PROMPT)

with open(p) as f, \\
        other() as g:
    SystemMessage(content=MY_PROMPT)
while check(MY_PROMPT
            ):
    break
total = [HumanMessage(MY_PROMPT)
         for _ in range(3)]
match command:
    case "a":
        AIMessage(MY_PROMPT)
    case _:
        pass
lam = lambda: SystemMessage(MY_PROMPT)
async def run():
    async with lock:
        await chat(MY_PROMPT)
'''


def test_windows_decided_without_a_parse_match_the_parse(tmp_path, caplog, monkeypatch):
    # A window that starts between statements of the module and ends inside
    # a statement (its brackets, string, continued line, or a header before
    # its block) cannot parse: the scan's facts of the file tell so without
    # the parse. Each window's role must stay what the parse gives.
    root = write_tree(tmp_path, {"p.py": "MY_PROMPT = 'hi'\n"})
    lines = (WINDOW_SAMPLE * 2).split("\n")
    texts = ["\n".join(lines[:size]) for size in (len(WINDOW_SAMPLE.split("\n")) + 25, 30, 46)]
    # The window of line 21 starts inside a string and ends where another one
    # opens: it parses, though it ends inside a statement of the text.
    texts.append('A = """\nSystemMessage(MY_PROMPT)\n"""\n' + "x = 1\n" * 37 + 'B = """\ntext\n"""\n')
    # Line ends of other kinds, which the parser counts as lines too.
    texts.append(texts[0].replace("\n", "\r\n", 12).replace("\n", "\r", 1))
    texts.append("A = 1\rB = 2\n" + "y = 1\n" * 17 + "SystemMessage(MY_PROMPT,\n    x)\n" + "z = 1\n" * 10)
    for k, text in enumerate(texts):
        ast.parse(text)
        (root / f"f{k}.py").write_bytes(text.encode())
    sizes = [len(text.split("\n")) for text in texts]
    parses = []
    parse = ast.parse

    def counted(source, *args, **kwargs):
        if not args and not kwargs:
            parses.append(source)
        return parse(source, *args, **kwargs)

    monkeypatch.setattr(ast, "parse", counted)

    def link(level, facts):
        caplog.set_level(level, logger=sm.__name__)
        a = sm.GlobalAnalyzer(root)
        a.constant_table["p.MY_PROMPT"] = {"name": "MY_PROMPT", "file": "p.py"}
        nodes = []
        for k, size in enumerate(sizes):
            rel = f"f{k}.py"
            if facts:
                a._index_symbols(root / rel, [], [], (root / rel).read_bytes().decode(), rel)
            nodes += [{"name": f"{rel}:{n}", "role": "function", "file": rel, "line": n} for n in range(size + 3)]
        del parses[:]
        a._link_and_hash_prompts({"nodes": nodes, "summary": {}})
        assert not hasattr(a, "_window_facts")
        return [n.get("metadata", {}).get("prompt_role") for n in nodes], len(parses)

    # Without the scan's facts the files are read again (line ends made
    # plain), so each way is held against the parse of its own text.
    (slow, _), (fast, parsed_fast) = link(logging.DEBUG, True), link(logging.WARNING, True)
    (slow_plain, _), (plain, parsed_plain) = link(logging.DEBUG, False), link(logging.WARNING, False)
    assert fast == slow and plain == slow_plain
    assert {"system", "user", "unknown"} <= set(slow)
    assert parsed_fast < parsed_plain


TAIL_SAMPLE = '''def first():
    return HumanMessage(MY_PROMPT)
SystemMessage(MY_PROMPT)
class Later:
    def ask(self):
        try:
            AIMessage(MY_PROMPT)
        except ValueError:
            pass
        else:
            send(MY_PROMPT)
        return ask_ai(user=MY_PROMPT)
if ready:
    chat(system=MY_PROMPT)
else:
    chat(MY_PROMPT)
# HumanMessage: MY_PROMPT
value = [HumanMessage(MY_PROMPT)
         for _ in range(2)]
try:
    run(MY_PROMPT)
finally:
    pass
'''


def linking_every_line(tmp_path, caplog, monkeypatch, source):
    # f.py holds `source`; every line of it gets a node, linked to the prompt
    # MY_PROMPT of p.py. Returns link(level), which gives each node's prompt
    # role with the scanner's log at that level, and the texts that the
    # linking (not the indexing) hands to ast.parse.
    write_tree(tmp_path, {"p.py": "MY_PROMPT = 'hi'\n", "f.py": source})
    parses = []
    parse = ast.parse

    def counted(text, *args, **kwargs):
        if not args and not kwargs:
            parses.append(text)
        return parse(text, *args, **kwargs)

    monkeypatch.setattr(ast, "parse", counted)

    def link(level):
        caplog.set_level(level, logger=sm.__name__)
        a = sm.GlobalAnalyzer(tmp_path)
        a.constant_table["p.MY_PROMPT"] = {"name": "MY_PROMPT", "file": "p.py"}
        a._index_symbols(tmp_path / "f.py", [], [], source, "f.py")
        nodes = [{"name": str(n), "role": "function", "file": "f.py", "line": n}
                 for n in range(len(source.split("\n")) + 3)]
        del parses[:]
        a._link_and_hash_prompts({"nodes": nodes, "summary": {}})
        return [n.get("metadata", {}).get("prompt_role") for n in nodes]

    return link, parses


def test_windows_read_from_the_statement_of_the_prompt(tmp_path, caplog, monkeypatch):
    # A window that starts between statements of the module is parsed from
    # the statement where the prompt may first be an argument (and, when it
    # also ends between statements, up to the last such statement). Each
    # window's role must stay what the parse of the whole window gives.
    fill = "".join(f"FILL_{k} = {k}\n" if k % 4 else "\n# note\n" for k in range(24))
    source = fill + TAIL_SAMPLE + fill + TAIL_SAMPLE.replace("SystemMessage", "AIMessage") + fill
    ast.parse(source)
    link, parses = linking_every_line(tmp_path, caplog, monkeypatch, source)

    slow = link(logging.DEBUG)
    assert any(text.startswith("FILL_") for text in parses)
    fast = link(logging.WARNING)
    assert fast == slow
    assert {"system", "user", "assistant", "unknown"} <= set(slow)
    assert parses and not any(text.startswith("FILL_") or text.startswith("\n# note") for text in parses)


def with_helpers(sample, every):
    # Statements of the module that do not name the prompt, put between the
    # sample's own ones (each of which starts at the margin).
    out, k = [], 0
    for line in sample.split("\n"):
        if line and not line[0].isspace() and not line.startswith(("else", "elif", "except", "finally", "#")):
            if k % every == 0:
                out += [f"def helper_{k}(x):", "    y = call(x)", "    return y", f"HELPER_{k} = helper_{k}(1)"]
            k += 1
        out.append(line)
    return "\n".join(out)


CUT_SAMPLE = '''class Multi(Base):
    a = 1; b = 2
    c = 3; d = (
        4)
    @staticmethod
    @other(
        5)
    def m():
        return HumanMessage(MY_PROMPT)
    def n(self): return 1
    e = [
        6]
def g(x):
    """Doc."""
    x = 1; y = [
        1]
    if x:
        pass
    else:
        z = 2
    return SystemMessage(MY_PROMPT)
async def h():
    await run(MY_PROMPT)
    w = 1
'''


@pytest.mark.parametrize("sample", [
    with_helpers(TAIL_SAMPLE, 1),
    with_helpers(CUT_SAMPLE + TAIL_SAMPLE, 2),
    with_helpers(TAIL_SAMPLE.replace("SystemMessage", "AIMessage"), 2),
    # A call that takes the prompt deeper in an earlier statement comes after
    # a shallower one in a later statement, in every order of the two.
    with_helpers("def first():\n    return HumanMessage(MY_PROMPT)\nSystemMessage(MY_PROMPT)\n"
                 "if x:\n    AIMessage(MY_PROMPT)\n" + TAIL_SAMPLE, 1),
    with_helpers("SystemMessage(MY_PROMPT)\ndef first():\n    return HumanMessage(MY_PROMPT)\n"
                 "class C:\n    def f(self):\n        x = 1\n        y = 2\n" + TAIL_SAMPLE, 3),
])
def test_windows_read_from_the_statements_that_name_the_prompt(tmp_path, caplog, monkeypatch, sample):
    # Of the statements of the module in a window, only those where the prompt
    # may be an argument and the one the window's end cuts are parsed, each
    # once per file; the role of every window must stay what the parse of the
    # whole window gives.
    source = sample + "\n" + sample.replace("(MY_PROMPT)", "(MY_PROMPT, 1)")
    ast.parse(source)
    parse = ast.parse
    link, parses = linking_every_line(tmp_path, caplog, monkeypatch, source)

    slow = link(logging.DEBUG)
    fast = link(logging.WARNING)
    assert fast == slow
    assert {"system", "unknown"} <= set(slow)
    # A helper is read only as the statement that a window's end cuts (or
    # in a window that does not start between statements, which fails).
    def parsed_with_helper(text):
        try:
            parse(text)
        except SyntaxError:
            return False
        return "HELPER_" in text or "    return y\n" in text

    assert parses and not any(parsed_with_helper(text) for text in parses)
    # Nor when a window's end cuts it between the statements of its body.
    assert not any(text.startswith("def helper_") for text in parses)


class Text(str):
    pass


@pytest.mark.parametrize("extra, kept", [
    ("", str),
    ("# caf\u00e9 \u00ff\n", str),
    ("# \u03a9mega \u2003\n", str),
    ("# \U0001f600 \u03a9\n", str),
    ("# \u03a9\n", Text),
])
def test_linked_roles_of_every_kind_of_text_match_the_parse(tmp_path, caplog, extra, kept):
    # The lines of the kept text are found in its code points of any width
    # (and in a str subclass); the roles must stay what the parse gives.
    source = "\n".join(extra + line if k % 7 == 3 else line for k, line in enumerate(
        with_helpers(TAIL_SAMPLE, 2).split("\n"))) + "\nvalue = '\u00e9\u03a9'\n"
    ast.parse(source)
    write_tree(tmp_path, {"p.py": "MY_PROMPT = 'hi'\n", "f.py": source})

    def link(level):
        caplog.set_level(level, logger=sm.__name__)
        a = sm.GlobalAnalyzer(tmp_path)
        a.constant_table["p.MY_PROMPT"] = {"name": "MY_PROMPT", "file": "p.py"}
        a._index_symbols(tmp_path / "f.py", [], [], kept(source), "f.py")
        nodes = [{"name": str(n), "role": "function", "file": "f.py", "line": n}
                 for n in range(len(source.split("\n")) + 3)]
        a._link_and_hash_prompts({"nodes": nodes, "summary": {}})
        return [n.get("metadata", {}).get("prompt_role") for n in nodes]

    slow = link(logging.DEBUG)
    assert link(logging.WARNING) == slow
    assert {"system", "unknown"} <= set(slow)
    # A replaced role detection is asked about each window's very lines.
    seen = []
    lines = source.split("\n")
    windows = {"\n".join(lines[s:e]) for s in range(len(lines)) for e in range(s + 1, min(len(lines), s + 41) + 1)}

    class Recording(sm.GlobalAnalyzer):
        def _detect_prompt_role(self, context, prompt_name):
            seen.append(context)
            return super()._detect_prompt_role(context, prompt_name)

    caplog.set_level(logging.WARNING, logger=sm.__name__)
    a = Recording(tmp_path)
    a.constant_table["p.MY_PROMPT"] = {"name": "MY_PROMPT", "file": "p.py"}
    a._index_symbols(tmp_path / "f.py", [], [], kept(source), "f.py")
    a._link_and_hash_prompts({"nodes": [{"name": "n", "role": "llm", "file": "f.py", "line": n}
                                        for n in range(len(lines))], "summary": {}})
    assert seen and all(type(text) is str and text in windows for text in seen)


@pytest.mark.parametrize("role, linked", [
    ("tool", True), ("retriever", True), ("".join(["wo", "rkflow"]), True), (Text("agent"), True),
    (Text("Agent"), False), ("".join(["to", "ols"]), False), ("class", False), ("", False), (None, False), (7, False),
])
def test_nodes_linked_by_role(tmp_path, role, linked):
    write_tree(tmp_path, {"p.py": "MY_PROMPT = 'hi'\n", "f.py": "x = MY_PROMPT\n"})
    a = sm.GlobalAnalyzer(tmp_path)
    a.constant_table["p.MY_PROMPT"] = {"name": "MY_PROMPT", "file": "p.py"}
    node = {"name": "n", "role": role, "file": "f.py", "line": 1}
    graph = {"nodes": [node], "summary": {}}
    a._link_and_hash_prompts(graph)
    assert ("metadata" in node) == linked and graph["summary"]["prompt_links"] == int(linked)
