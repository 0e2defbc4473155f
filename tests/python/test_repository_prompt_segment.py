"""GlobalAnalyzer._extract_prompt_content on values that it cuts out of the
source text: the same text, None and exception as ast.get_source_segment, for
any line ends, columns and text, and the library's own function whenever ast's
functions were replaced."""

import ast
import logging
import os
import sys
import sysconfig
import warnings

import pytest

import kestrix.scanner.core.ast_scanner as sm


def library_content(value, source):
    """What _extract_prompt_content gives for a value that it cuts out of the
    text, made with ast.get_source_segment: (text, debug message or None)."""
    try:
        seg = ast.get_source_segment(source, value)
    except Exception as exc:  # the extraction logs it and gives ""
        return "", f"Error extracting prompt content: {exc}"
    if not seg:
        return "", None
    if "from_template" not in seg:
        return seg, None
    start, end = seg.find("("), seg.rfind(")")
    if start == -1 or end == -1:
        return seg, None
    inner = seg[start + 1:end].strip()
    return (inner[1:-1] if inner.startswith(('"', "'")) else inner), None


def cut_from_text(value):
    """True for the values whose text the extraction cuts out of the source."""
    if isinstance(value, ast.JoinedStr):
        return False
    if isinstance(value, ast.Constant):
        return not isinstance(value.value, str)
    if isinstance(value, ast.Call):
        if value.args:
            return not isinstance(value.args[0], ast.Constant)
        for kw in value.keywords:
            if kw.arg == "template":
                return not isinstance(kw.value, ast.Constant)
    return True


def extracted(analyzer, value, source, caplog):
    caplog.clear()
    text = analyzer._extract_prompt_content(value, source)
    errors = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Error extracting")]
    return text, (errors[0] if errors else None)


def binop(lineno, col, end_lineno, end_col):
    """A node cut out of the text, with the given positions."""
    node = ast.BinOp(left=ast.Name("a"), op=ast.Add(), right=ast.Name("b"))
    for key, v in (("lineno", lineno), ("col_offset", col), ("end_lineno", end_lineno), ("end_col_offset", end_col)):
        if v != "missing":
            setattr(node, key, v)
    return node


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger=sm.__name__)
    return caplog


# Texts with every kind of line end and character width; each assignment value
# of each is compared.
TEXTS = [
    "X = a + b\n",
    "X = a + b",
    "X = (a +\n  b)\n",
    "X = (a +\r\n  b)\r\nY = [1,\r\n 2]\r\n",
    "X = (a +\r  b)\rY = {1:\r 2}\r",
    "X = (a +\r\r\n\n b)\n",
    "\fX = a + b\n",
    "X = (a\f+ '\x0b' + '\x1c' + c)\nY = (a\f\n + b)\n",
    "X = ('\x85' + '\u2028' +\n '\u2029' + x)\n",
    "X = 'é' + b\nY = ('ü' +\n  'ö' + x)\n",
    "X = '€' + '中文' + b\nY = ('中' +\r\n '文' + x)\r\n",
    "X = '😀' + b\nY = ('𝔘' +\n  'ü' +\n  '😀' + x)\n",
    "X = ('😀' +\r '\u2028' +\r\n '中') # é\r",
    "if x:\n    X = [\n        'é',\n        y,\n    ]\n",
    "X = P.from_template(BASE +\n 'é')\nY = P.from_template(t).partial(x, '😀')\n",
    "X = a + b\n\n\n",
    "X = f(x)\nY = f(template=t)\nZ = g(*a)\n",
]


@pytest.mark.parametrize("source", TEXTS)
def test_values_of_texts_match_the_library(source, debug_log):
    analyzer = sm.GlobalAnalyzer(".")
    values = [n.value for n in ast.walk(ast.parse(source)) if isinstance(n, ast.Assign)]
    assert values
    for value in values:
        assert extracted(analyzer, value, source, debug_log) == library_content(value, source)


TEXT = "X = (é +\r\n  '😀' + ab)\rY = 1\n"


@pytest.mark.parametrize("source, node", [
    # positions the library reads as missing
    (TEXT, binop(1, 4, None, 5)),
    (TEXT, binop(1, 4, 1, None)),
    (TEXT, binop(1, 4, "missing", 5)),
    (TEXT, binop(1, 4, 1, "missing")),
    (TEXT, binop("missing", 4, 1, 5)),
    (TEXT, binop(1, "missing", 1, 5)),
    # positions outside the lines, columns outside or inside a character
    (TEXT, binop(1, 5, 1, 6)),   # cuts é
    (TEXT, binop(1, 4, 1, 200)),
    (TEXT, binop(1, 9, 1, 4)),
    (TEXT, binop(1, -3, 1, -1)),
    (TEXT, binop(0, 0, 1, 3)),
    (TEXT, binop(2, 3, 1, 3)),
    (TEXT, binop(3, 0, 3, 5)),   # one past the last line
    (TEXT, binop(4, 0, 4, 1)),
    (TEXT, binop(-1, 0, -1, 2)),
    (TEXT, binop(1, 4, 2, 11)),  # cuts 😀
    (TEXT, binop(1, 4, 2, 13)),
    (TEXT, binop(1, 4, 2, 99)),
    (TEXT, binop(1, 99, 2, 3)),
    (TEXT, binop(1, 4, 3, 5)),
    (TEXT, binop(1, True, 1, 5)),
    (TEXT, binop(1.0, 4, 1, 5)),
    (TEXT, binop("1", 4, 1, 5)),
    (TEXT, binop(1, 4, 2 ** 70, 5)),
    ("", binop(1, 0, 1, 0)),
    ("X = a", binop(2, 0, 2, 0)),
    ("X = a\n", binop(2, 0, 2, 0)),
    # lone surrogates: on a line that is encoded, and on one that is not
    ("X = \ud800 + b\n", binop(1, 4, 1, 5)),
    ("X = (a +\n \udfff +\n b)\n", binop(1, 4, 3, 3)),
    ("X = (a +\n \udfff +\n b)\n", binop(1, 4, 2, 3)),
    # other source objects
    (type("Text", (str,), {})("X = a + b\n"), binop(1, 4, 1, 9)),
    (b"X = a + b\n", binop(1, 4, 1, 9)),
    (None, binop(1, 4, 1, 9)),
])
def test_odd_positions_and_texts_match_the_library(source, node, debug_log):
    analyzer = sm.GlobalAnalyzer(".")
    assert extracted(analyzer, node, source, debug_log) == library_content(node, source)


def test_no_python_call_per_value():
    """The plain case is cut without running the library's Python code."""
    source = "X = ('é' +\r\n  b)\n" * 3
    value = ast.parse(source).body[1].value
    analyzer = sm.GlobalAnalyzer(".")
    seen = []

    def profile(frame, event, arg):
        if event == "call":
            seen.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        text = analyzer._extract_prompt_content(value, source)
    finally:
        sys.setprofile(None)
    assert text == "'é' +\r\n  b"
    assert "get_source_segment" not in seen and "_splitlines_no_ff" not in seen


def test_replaced_library_functions_are_called(monkeypatch):
    source = "X = (a +\n  b)\n"
    value = ast.parse(source).body[0].value
    analyzer = sm.GlobalAnalyzer(".")
    calls = []
    monkeypatch.setattr(ast, "get_source_segment", lambda s, n, **kw: calls.append(n) or "replaced")
    assert analyzer._extract_prompt_content(value, source) == "replaced"
    assert calls == [value]
    monkeypatch.undo()
    # The library's function with a replaced line splitter: its result stands.
    original = ast._splitlines_no_ff
    monkeypatch.setattr(ast, "_splitlines_no_ff", lambda s, *a, **kw: ["(", *original(s, *a, **kw)])
    shifted = analyzer._extract_prompt_content(value, source)
    assert shifted == ast.get_source_segment(source, value) == "X ="
    monkeypatch.undo()
    assert analyzer._extract_prompt_content(value, source) == "a +\n  b"


def stdlib_files():
    root = sysconfig.get_paths()["stdlib"]
    for dirpath, dirnames, filenames in os.walk(root):
        # The library itself (its own test suite, shipped by some installs only, aside).
        dirnames[:] = sorted(d for d in dirnames if d not in (
            "site-packages", "dist-packages", "__pycache__", "test", "tests", "idle_test"))
        for name in sorted(filenames):
            if name.endswith(".py"):
                yield os.path.join(dirpath, name)


def test_every_assignment_value_of_the_standard_library(monkeypatch, debug_log):
    analyzer = sm.GlobalAnalyzer(".")
    # The library's results, with its line splitter remembered per text (the
    # same lines; it would otherwise split the whole file for every value).
    original = ast._splitlines_no_ff
    memo = {}

    def split_once(source, maxlines=None):
        if memo.get("source") is not source:
            memo["source"], memo["lines"] = source, original(source)
        return memo["lines"] if maxlines is None else memo["lines"][:maxlines]

    checked = 0
    for path in stdlib_files():
        with open(path, "rb") as fh:
            data = fh.read()
        try:
            source = data.decode("utf-8")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", SyntaxWarning)
                tree = ast.parse(source)
        except (SyntaxError, ValueError):
            continue
        values = [n.value for n in ast.walk(tree) if isinstance(n, ast.Assign) and cut_from_text(n.value)]
        monkeypatch.setattr(ast, "_splitlines_no_ff", split_once)
        expected = [library_content(v, source) for v in values]
        monkeypatch.undo()
        got = [extracted(analyzer, v, source, debug_log) for v in values]
        assert got == expected, path
        checked += len(values)
    assert checked > 10000
