"""The scanner on hostile input: values of the wrong type where the native code
expects text, nesting deeper than the C stack allows, and calls with very many
names. Anything that could kill the interpreter runs in a child interpreter."""

import os

import pytest

from hostile_helpers import check_python, run_python

pytestmark = pytest.mark.usefixtures("builtin_tables_only")

# ---------------------------------------------------------------------------
# Values that are not text

WRONG_TYPES = r"""
import ast, json
import kestrix.scanner.core.ast_scanner as sm
sm.PATTERN_LOADER_AVAILABLE = False
N, C, A = ast.Name, ast.Constant, ast.Attribute
LONG = C("x" * 60)

def module(*body):
    return ast.Module(body=[ast.Expr(b, lineno=1) if isinstance(b, ast.expr) else b for b in body],
                      type_ignores=[])

def call(func, *args, **keywords):
    return ast.Call(func=func, args=list(args), lineno=1,
                    keywords=[ast.keyword(arg=k, value=v) for k, v in keywords.items()])

CASES = {
    "assigned name is bytes": module(ast.Assign(targets=[N(id=b"prompt")], value=LONG, lineno=1)),
    # Bytes whose first byte, read as the flags of a str, says "compact ASCII":
    # read as text, the name would seem to hold SYSTEM_PROMPT.
    "assigned name is bytes that look like text": module(ast.Assign(
        targets=[N(id=b"\x60" + b"\0" * 15 + b"SYSTEM_PROMPT")], value=C("short"), lineno=1)),
    "assigned name is a node": module(ast.Assign(targets=[N(id=N(id="p"))], value=LONG, lineno=1)),
    "assigned name is a number": module(ast.Assign(targets=[N(id=7)], value=LONG, lineno=1)),
    "called name is bytes": module(call(N(id=b"openai"))),
    "attribute is bytes": module(call(A(value=N(id="openai"), attr=b"create"))),
    "argument names are not text": module(call(A(value=N(id="client"), attr="run"), N(id=b"q"), A(value=N(id=3), attr=b"x"),
                                               k=ast.List(elts=[N(id=None)]))),
    "import names are not text": module(ast.Import(names=[ast.alias(name=b"openai", asname=5)]),
                                        ast.ImportFrom(module=N(id="m"), names=[ast.alias(name=b"x", asname=None)], level=0)),
    "prompt keyword value is not text": module(call(N(id="Agent"), instructions=C(b"x" * 40))),
    "class and function names are not text": module(ast.ClassDef(name=b"K", bases=[], keywords=[], decorator_list=[],
                                                                  body=[ast.Pass()], lineno=1)),
    "decorator is not a node": module(ast.FunctionDef(name="f", args=ast.arguments(posonlyargs=[], args=[], kwonlyargs=[],
                                                      kw_defaults=[], defaults=[]), body=[ast.Pass()],
                                                      decorator_list=[b"tool", A(value=N(id=1), attr=None)], lineno=1)),
    "handler label is not text": module(ast.If(test=call(A(value=N(id="st"), attr=b"button"), C(b"Go")), body=[ast.Pass()],
                                               orelse=[], lineno=1)),
    "f-string parts are not nodes": module(ast.Assign(targets=[N(id="prompt")],
                                                      value=ast.JoinedStr(values=[b"x", ast.FormattedValue(value=N(id=b"v"),
                                                      conversion=-1), C(5)]), lineno=1)),
}

class BytesPrompt(sm.ASTScanner):
    def _extract_prompt_from_value(self, node):
        return (b"a prompt\n" * 10, False)

class NumberPrompt(sm.ASTScanner):
    def _extract_prompt_from_value(self, node):
        return (12345, True)

class OddFlag(sm.ASTScanner):
    def _extract_prompt_from_value(self, node):
        return ("a prompt " * 10, b"flag")

outcomes = {}
for name, tree in CASES.items():
    for cls in (sm.ASTScanner, BytesPrompt):
        try:
            cls("f.py", "").visit(tree)
            outcomes[name + " / " + cls.__name__] = "ok"
        except Exception as e:
            outcomes[name + " / " + cls.__name__] = type(e).__name__
SOURCE = "my_prompt = 'x'\nAgent(role='r', instructions='y' * 30)\n"
for cls in (BytesPrompt, NumberPrompt, OddFlag):
    try:
        outcomes[cls.__name__] = len(cls("f.py", SOURCE).scan_source())
    except Exception as e:
        outcomes[cls.__name__] = type(e).__name__
print(json.dumps(outcomes))
"""


def test_values_that_are_not_text_raise_ordinary_errors():
    (line,) = check_python(WRONG_TYPES)
    import json
    outcomes = json.loads(line)
    assert set(outcomes.values()) <= {"ok", "TypeError", "AttributeError", 3}, outcomes
    # The prompt text itself must be text; the flag is only tested for truth.
    assert outcomes["BytesPrompt"] == "TypeError"
    assert outcomes["NumberPrompt"] == "AttributeError"
    assert outcomes["OddFlag"] == 3
    # What `"prompt" in name.lower()` raises in Python.
    assert outcomes["assigned name is bytes / ASTScanner"] == "TypeError"
    assert outcomes["assigned name is bytes that look like text / ASTScanner"] == "TypeError"
    assert outcomes["assigned name is a node / ASTScanner"] == "AttributeError"
    assert outcomes["assigned name is a number / ASTScanner"] == "AttributeError"


# ---------------------------------------------------------------------------
# Nesting deeper than a small thread stack allows

DEEP = r"""
import ast, logging, sys, threading
import kestrix.scanner.core.ast_scanner as sm
sm.PATTERN_LOADER_AVAILABLE = False
logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="%(message)s")
path, stack_kib = sys.argv[1], int(sys.argv[2])
sys.setrecursionlimit(100000)
threading.stack_size(stack_kib << 10)

class Dispatching(sm.ASTScanner):
    def _match_validation(self, call_string):
        return super()._match_validation(call_string)

results = []
def run():
    source = open(path).read()
    try:
        ast.NodeVisitor().visit(ast.parse(source))   # the interpreter's own walk survives
    except RecursionError:
        pass                                         # or its parser refuses the depth (3.12)
    results.append(len(sm.scan_file(path)))
    results.append(len(sm.extract_metadata_from_file(path)))
    try:
        results.append(len(Dispatching(path, source).scan_source()))
    except RecursionError:
        results.append("RecursionError")
t = threading.Thread(target=run)
t.start()
t.join()
print(results)
"""


# The interpreter alone: parses, walks and frees the tree in the same thread.
DEEP_INTERPRETER_ONLY = r"""
import ast, sys, threading
sys.setrecursionlimit(100000)
threading.stack_size(int(sys.argv[2]) << 10)
def run():
    try:
        ast.NodeVisitor().visit(ast.parse(open(sys.argv[1]).read()))
    except RecursionError:
        pass
t = threading.Thread(target=run)
t.start()
t.join()
"""


@pytest.mark.parametrize("stack_kib", [512, 1024])
@pytest.mark.parametrize("source", [
    pytest.param("x = a" + ".m()" * 2000 + "\n", id="method-chain"),
    pytest.param("openai.ChatCompletion.create(" + "[" * 180 + "q" + "]" * 180 + ")\n" +
                 "SYSTEM_PROMPT = f'{" + "f(" * 180 + "x" + ")" * 180 + "}'\n", id="nested-arguments"),
])
def test_deep_nesting_in_a_thread_with_a_small_stack(tmp_path, source, stack_kib):
    path = tmp_path / "deep.py"
    path.write_text(source)
    if run_python(DEEP_INTERPRETER_ONLY, path, stack_kib).returncode < 0:
        # CPython 3.13.0 overflows a 512 KiB thread stack freeing the method chain's tree.
        pytest.skip("the interpreter alone overflows this thread's stack on this source")
    out = check_python(DEEP, path, stack_kib)
    results = out[-1].strip("[]").split(", ")
    assert len(results) == 3
    # Whatever could be walked is reported; a walk cut short says so.
    for line in out[:-1]:
        assert line.startswith("Recursion limit reached while scanning") or "maximum recursion depth" in line, line


WALKER = r"""
import os, sys, threading
import kestrix.scanner.core.ast_scanner as sm
root = sys.argv[1]
threading.stack_size(512 << 10)
found = []
t = threading.Thread(target=lambda: found.extend(sm.FileWalker.walk_python_files(root)))
t.start()
t.join()
print(len(found), found[0][len(root):] if found else "")
"""


def test_folder_walk_of_a_very_deep_tree_in_a_small_thread(tmp_path):
    # Made and removed through folder descriptors: the full path of the
    # deepest folders is longer than the system takes.
    root = tmp_path / "root"
    root.mkdir()
    fds = [os.open(root, os.O_RDONLY | os.O_DIRECTORY)]
    try:
        for level in range(2040):
            os.mkdir("d", dir_fd=fds[-1])
            fds.append(os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
            if level in (3, 2039):
                os.close(os.open("m.py", os.O_WRONLY | os.O_CREAT, dir_fd=fds[-1]))
        out = check_python(WALKER, root)
        assert out == ["1 /d/d/d/d/m.py"]
    finally:
        for level in range(len(fds) - 1, 0, -1):
            if level == 2040:
                os.unlink("m.py", dir_fd=fds[level])
            if level == 4:
                os.unlink("m.py", dir_fd=fds[level])
            os.close(fds[level])
            os.rmdir("d", dir_fd=fds[level - 1])
        os.close(fds[0])


# ---------------------------------------------------------------------------
# A call with very many names

MANY_NAMES = r"""
import json, sys
import kestrix.scanner.core.ast_scanner as sm
sm.PATTERN_LOADER_AVAILABLE = False
(record,) = sm.scan_file(sys.argv[1])
(enriched,) = sm.extract_metadata_from_file(sys.argv[1])
a = record["arguments"]
print(json.dumps([a["arg_variables"], a["nested_variables"], a["constants"][:3], len(a["constants"]),
                  enriched["arguments"] == a]))
"""


def test_call_with_many_distinct_names(tmp_path):
    names = ["v%d" % i for i in range(120_000)]
    items = names + names[:50]
    path = tmp_path / "many.py"
    # One item per line: the parser's cost grows with the square of a line's length.
    path.write_text("openai.ChatCompletion.create([%s], %s, model=m, messages=(%s), k='%s')\n" % (
        ",\n".join(items), ",\n".join("'c%d'" % i for i in range(30_000)), ",\n".join(names[::-1]), "z"))
    import json
    variables, nested, first_constants, constant_count, same = json.loads(check_python(MANY_NAMES, path,
                                                                                       timeout=300)[0])
    # arg_variables: the list's names, then the messages' names not seen yet,
    # then m; the nested names of each argument once each, first place kept.
    assert variables == names + ["m"]
    assert nested == {"__pos_0": names, "model": ["m"], "messages": names[::-1]}
    assert first_constants == ["c0", "c1", "c2"] and constant_count == 30_001 and same
