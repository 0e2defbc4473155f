"""GlobalAnalyzer: the symbol, import and constant indexes."""

import ast
import logging
import textwrap
from pathlib import Path

import pytest

import kestrix.scanner.core.ast_scanner as sm
from repo_helpers import short_hash


def imports_of(src, rel="pkg/sub/mod.py", root="/repo"):
    a = sm.GlobalAnalyzer(root)
    a._index_imports(Path(root) / rel, textwrap.dedent(src), rel)
    return {k[1]: v for k, v in a.import_map.items()}


@pytest.mark.parametrize("stmt, local, target", [
    ("import os", "os", ("os", "os")),
    ("import a.b", "a.b", ("a.b", "a.b")),
    ("import a.b as c", "c", ("a.b", "a.b")),
    ("from m import x as y", "y", ("m", "x")),
    ("from m import *", "*", ("m", "*")),
    ("from . import x", "x", ("pkg.sub", "x")),
    ("from .util import x", "x", ("pkg.sub.util", "x")),
    ("from .. import x", "x", ("pkg", "x")),
    ("from ..core import x", "x", ("pkg.core", "x")),
    ("from ... import x", "x", ("", "x")),
    ("from ....lib import x", "x", ("lib", "x")),
    ("from __future__ import annotations", "annotations", ("__future__", "annotations")),
])
def test_import_targets(stmt, local, target):
    assert imports_of(stmt)[local] == target


@pytest.mark.parametrize("rel, stmt, target", [
    # A package's __init__.py is the package: its relative imports start there.
    ("pkg/__init__.py", "from . import x", ("pkg", "x")),
    ("pkg/__init__.py", "from .agents import Agent", ("pkg.agents", "Agent")),
    ("pkg/sub/__init__.py", "from .. import x", ("pkg", "x")),
    ("app.py", "from . import x", ("", "x")),
    ("app.py", "from .cfg import y", ("cfg", "y")),
])
def test_relative_imports_of_packages_and_top_level_files(rel, stmt, target):
    assert list(imports_of(stmt, rel).values()) == [target]


def test_import_order_keys_and_syntax_error(scanner_log):
    src = """
    import os
    def f():
        from shim import os
    import json, sys
    """
    a = sm.GlobalAnalyzer("/repo")
    a._index_imports(Path("/repo/app.py"), textwrap.dedent(src), "app.py")
    assert a.import_map == {("app.py", "os"): ("shim", "os"), ("app.py", "json"): ("json", "json"),
                            ("app.py", "sys"): ("sys", "sys")}
    # Without a file text, the path relative to the root; outside the root, the file name.
    a._index_imports(Path("/elsewhere/tool.py"), "import re\n")
    assert ("tool.py", "re") in a.import_map
    a._index_imports(Path("/repo/bad.py"), "def (:\n")
    assert scanner_log(logging.WARNING) == ["Syntax error parsing imports in /repo/bad.py"]


def constants_of(src, rel="pkg/prompts.py"):
    a = sm.GlobalAnalyzer("/repo")
    a._index_constants(Path("/repo") / rel, textwrap.dedent(src), rel)
    return a.constant_table


def hashes(value, normalized, template):
    return [short_hash(t) if t else "" for t in (value, normalized, template)]


@pytest.mark.parametrize("stmt, value, normalized, template", [
    ("SYSTEM_PROMPT = 'You are a helpful assistant.\\n'", "You are a helpful assistant.\n",
     "you are a helpful assistant", "You are a helpful assistant.\n"),
    ("GREETING = f'Hi {user}, today is {day!r}: {get_day()}!'", "Hi {user}, today is {day}: {...}!",
     "hi {user}, today is {day}: {...}", "Hi {VAR}, today is {VAR}: {VAR}!"),
    ("QA = PromptTemplate.from_template('Answer ${q} with %(ctx)s.')", "Answer ${q} with %(ctx)s.",
     "answer ${q} with %(ctx)s", "Answer {VAR} with {VAR}."),
    ("MAX_RETRIES = 3", "3", "3", "3"),
    ("DEBUG = None", "None", "none", "None"),
    ("DOTS = '...'", "...", "", "..."),
    ("MODELS = ['a', 'b']", "", "", ""),
    ("PROMPT = 'Hello {name}' + suffix", "", "", ""),
    ("PROMPT = PromptTemplate(template='Hi')", "", "", ""),
    ("EMPTY = ''", "", "", ""),
])
def test_constant_entries(stmt, value, normalized, template):
    entry = next(iter(constants_of(stmt).values()))
    assert [entry["value_hash"], entry["value_hash_normalized"], entry["value_hash_template_normalized"]] == \
        hashes(value, normalized, template)
    assert entry["content"] == value[:200] and entry["line"] == 1
    assert list(entry) == ["file", "module", "name", "value_hash", "value_hash_normalized",
                           "value_hash_template_normalized", "content", "line"]


@pytest.mark.parametrize("src", [
    "x = 1\n" * 5 + "LAST = 'v'",
    "x = 1\n" * 5 + "LAST = 'v'\n",
    "x = 1\n" * 5 + "LAST = 'v'  # \u0100\n\n",
    "x = '\u00e9'\n" * 5 + "LAST = 'v'",
])
def test_constant_on_the_last_line(src):
    entry = constants_of(src)["pkg.prompts.LAST"]
    assert entry["line"] == 6 and entry["content"] == "v" and entry["value_hash"] == short_hash("v")


@pytest.mark.parametrize("name", ["A", "A1", "_A_", "__", "_1", "A_b", "aB", "X2Y_Z", "\u00c0B", "\u00c0b", "\u01c5X"])
def test_constants_are_upper_case_names(name):
    assert ("pkg.prompts." + name in constants_of(f"{name} = 'v'\n")) == name.isupper()


def test_constant_keys_targets_and_walk_order():
    src = """
    class Agent:
        PROMPT = 'class body'
    def build():
        PROMPT = 'inside a function'
    PROMPT = 'module level'
    A = B = 'x'
    C, D = 'x', 'y'
    ANNOTATED: str = 'x'
    lower_case = 'x'
    LONG = '""" + "y" * 250 + """'
    """
    table = constants_of(src)
    assert list(table) == ["pkg.prompts.PROMPT", "pkg.prompts.A", "pkg.prompts.B", "pkg.prompts.LONG"]
    # The nested assignments come later in walk order and win.
    assert table["pkg.prompts.PROMPT"]["content"] == "inside a function"
    assert table["pkg.prompts.A"]["value_hash"] == table["pkg.prompts.B"]["value_hash"]
    assert len(table["pkg.prompts.LONG"]["content"]) == 200
    assert table["pkg.prompts.LONG"]["value_hash"] == short_hash("y" * 250)


EVERY_BLOCK = """
A01 = 1
import m01
class K:
    A02 = 1
    def f(self):
        A03 = 1
async def g():
    async for x in y:
        A04 = 1
    else:
        from m02 import n
    async with z:
        A05 = 1
for x in y:
    A06 = 1
else:
    A07 = 1
while x:
    import m03
else:
    A08 = 1
if x:
    A09 = 1
elif y:
    A10 = 1
else:
    A11 = 1
with z as w:
    A12 = 1
try:
    A13 = 1
except E:
    A14 = 1
else:
    A15 = 1
finally:
    A16 = 1
try:
    A17 = 1
except* E:
    import m04
match x:
    case 1:
        A18 = 1
    case _:
        if y:
            A19 = 1
A20 = 1
"""


def test_constants_and_imports_of_every_block_in_walk_order():
    tree = ast.parse(EVERY_BLOCK)
    assigns = [n.targets[0].id for n in ast.walk(tree) if isinstance(n, ast.Assign)]
    imports = [(n.names[0].name) for n in ast.walk(tree) if isinstance(n, (ast.Import, ast.ImportFrom))]
    assert len(assigns) == 20 and len(imports) == 4
    assert list(constants_of(EVERY_BLOCK)) == ["pkg.prompts." + a for a in assigns]
    assert list(imports_of(EVERY_BLOCK)) == imports


def test_constant_syntax_error_and_surrogate(scanner_log):
    assert constants_of("X = (\n") == {}
    assert scanner_log(logging.WARNING) == ["Syntax error parsing constants in /repo/pkg/prompts.py"]
    with pytest.raises(UnicodeEncodeError):
        constants_of("A = 'ok'\nB = '\\ud800'\n")


def test_symbol_keys_carry_the_module_once():
    a = sm.GlobalAnalyzer("/repo")
    contexts = [{"qualified_name": "pkg.agents.Agent.answer", "module_context": "pkg.agents", "role": "agent",
                 "feature_id": "f1", "line": 3, "symbol_kind": "method"},
                {"qualified_name": "pkg.agents.run", "module_context": "pkg.agents", "line": 9}]
    detections = [{"function": "Agent.answer", "call_type": "llm.call", "line": 12, "feature_id": "d1"},
                  {"function": "Agent.answer", "call_type": "tool.call", "line": 30, "feature_id": "d2"},
                  {"function": "helper", "call_type": "tool.call", "line": 40},
                  {"function": "<module>", "line": 50}]
    a._index_symbols(Path("/repo/pkg/agents.py"), detections, contexts, "", "pkg/agents.py")
    assert list(a.symbol_table) == ["pkg.agents.Agent.answer", "pkg.agents.run", "pkg.agents.helper",
                                    "pkg.agents.<module>"]
    assert a.symbol_table["pkg.agents.Agent.answer"] == {"file": "pkg/agents.py", "module": "pkg.agents",
                                                         "feature_id": "f1", "role": "agent", "line": 3,
                                                         "symbol_kind": "method"}
    assert a.symbol_table["pkg.agents.run"]["role"] == "function"
    assert a.symbol_table["pkg.agents.helper"] == {"file": "pkg/agents.py", "module": "pkg.agents",
                                                   "feature_id": "", "role": "tool.call", "line": 40,
                                                   "symbol_kind": "detection"}
    assert a.symbol_table["pkg.agents.<module>"]["role"] == "unknown"
    # A package's __init__.py defines the package's own names.
    a._index_symbols(Path("/repo/pkg/__init__.py"), [],
                     [{"qualified_name": "pkg.__init__.setup", "module_context": "pkg.__init__"}], "", "pkg/__init__.py")
    assert "pkg.setup" in a.symbol_table
    with pytest.raises(KeyError):
        a._index_symbols(Path("/repo/x.py"), [], [{"name": "no qualified name"}], "", "x.py")


def test_symbol_keys_of_contexts_of_several_modules_in_one_file():
    # The prefix taken off follows each context's own module, however they
    # alternate; equal function names of other objects give equal keys.
    a = sm.GlobalAnalyzer("/repo")
    contexts = [{"qualified_name": q, "module_context": m} for q, m in [
        ("pkg.agents.A.f", "pkg.agents"), ("pkg.agents.g", "pkg"), ("pkg.h", "pkg"), ("pkg.agents.k", "pkg.agents"),
        ("other.x", "pkg.agents"), ("pkg.agents.", "pkg.agents"), ("pkg.y", ""), ("pkg.z", None)]]
    names = ["Agent.run", "".join(["Agent.", "run"]), "helper", "Agent.run"]
    a._index_symbols(Path("/repo/pkg/agents.py"), [{"function": n, "line": i} for i, n in enumerate(names)],
                     contexts, "", "pkg/agents.py")
    assert list(a.symbol_table) == [
        "pkg.agents.A.f", "pkg.agents.agents.g", "pkg.agents.h", "pkg.agents.k", "pkg.agents.other.x",
        "pkg.agents.pkg.agents.", "pkg.agents.pkg.y", "pkg.agents.pkg.z", "pkg.agents.Agent.run",
        "pkg.agents.helper"]
    assert a.symbol_table["pkg.agents.Agent.run"]["line"] == 0
