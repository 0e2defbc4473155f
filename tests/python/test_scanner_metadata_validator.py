"""Validator and judge metadata, and the rubric prompt variable search."""
import ast
import hashlib
import re

import pytest

from kestrix.scanner.core import ast_scanner as m

TERMS = ["correctness", "relevance", "hallucination", "accuracy", "completeness", "coverage", "precision",
         "recall", "coherence", "fluency", "factuality", "consistency", "grounding", "faithfulness", "quality",
         "clarity"]


def sh(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def val(src, line=1, kwargs=None):
    sc = m.ASTScanner("t.py", src)
    ltn = sc._build_line_to_node_map(ast.parse(src))
    return sc._extract_validator_metadata(line, ltn, {"arguments": {"keyword_args": kwargs or {}}}, src)


def rubric(src, line):
    return m.ASTScanner("t.py", src)._extract_rubric_prompt_variables(line, src)


@pytest.mark.parametrize(
    "name, expected",
    [("llm_judge.grade", True), ("Scorer", True), ("invalidate_cache", True), ("checkpoint", True),
     ("reassess", True), ("VERIFY", True), ("review", False), ("grade", False), ("", False),
     # long, non-ASCII (the Kelvin sign lowers to "k") and ASCII texts up to 256 characters
     ("x" * 300 + "Judge", True), ("x" * 300, False), ("CHEC\u212a", True), ("j\u00fcdge", False),
     ("a" * 251 + "SCORE", True), ("a" * 252 + "SCORE", True), ("a" * 256, False)],
)
def test_is_validator_function(name, expected):
    assert m.ASTScanner("t.py", "")._is_validator_function(name) is expected


def test_terms_sorted_and_cut_to_fifteen():
    src = "judge(x)\n# " + " ".join(t.upper() for t in TERMS) + "\n"
    assert val(src) == {"rubric_terms": sorted(TERMS)[:15]}
    assert "relevance" not in sorted(TERMS)[:15]


def test_terms_match_inside_words():
    assert val("judge(x)  # inconsistency, recalled\n") == {"rubric_terms": ["consistency", "recall"]}


@pytest.mark.parametrize("offset, found", [(-5, False), (-4, True), (10, True), (11, False)])
def test_terms_window_edges(offset, found):
    line = 20
    lines = ["pass"] * 40
    lines[line - 1] = "judge(x)"
    lines[line - 1 + offset] = "# accuracy"
    got = val("\n".join(lines), line=line)
    assert (got == {"rubric_terms": ["accuracy"]}) is found


@pytest.mark.parametrize("text", [
    "accuracy", "ACCURACY at the end: clarity", "coherencecoverage and completenesscorrectness",
    "recal recall relevanc relevance", "faithfulnes factualit fluenc", "groundingquality consistency",
    "caf\u00e9 precision, qualit\u00e9", "\u00e9hallucination\u00e9", "\u0100 accuracy \u0100 clarity",
    "\U0001f600precision\U0001f600", "c", "", "the quick brown fox",
    "\u00c0CCURACY \u00c9CLARITY Clarity", "QuAlItY\u00df", "\u00ff\u00dfrecall", "\u212aoherence",
    "\u0130ccuracy \u0131ccuracy", "FLUENCY\n# GROUNDING\n# faithfulness",
    " ".join(t[:-1] for t in TERMS), "".join(TERMS), "".join(reversed(TERMS)),
])
def test_terms_match_python_substring_search(text):
    src = f"judge(x)  # {text}\n"
    terms = sorted(t for t in TERMS if t in src.lower())[:15]
    assert val(src) == ({"rubric_terms": terms} if terms else {})


def test_terms_window_starts_at_file_start():
    assert val("# accuracy\npass\njudge(x)\n", line=3) == {"rubric_terms": ["accuracy"]}


def test_rubric_keyword_on_one_line_call():
    s = "Score the faithfulness of the answer"
    got = val(f'result = judge(answer, rubric="{s}")\n')
    assert got == {"rubric_prompt_variable": "rubric", "rubric_prompt_hash": sh(s), "rubric_prompt_pattern": s,
                   "rubric_prompt_content": s, "rubric_terms": ["faithfulness"]}


def test_rubric_keyword_with_apostrophe_keeps_whole_hash():
    s = "Rate the answer's accuracy"
    got = val(f'judge(answer, rubric="{s}")\n')
    assert got == {"rubric_prompt_variable": "rubric", "rubric_prompt_hash": sh(s),
                   "rubric_prompt_pattern": "Rate the answer", "rubric_prompt_content": "Rate the answer",
                   "rubric_terms": ["accuracy"]}


def test_rubric_keyword_far_below_contributes_terms():
    src = "judge(answer,\n" + "\n" * 12 + '      instruction="check coherence")\n'
    assert val(src) == {"rubric_prompt_hash": sh("check coherence"), "rubric_terms": ["coherence"]}


@pytest.mark.parametrize(
    "src, expected",
    [
        ("judge(a, rubric=text)\n", {}),
        ('judge(a, rubric=f"{x}")\n', {}),
        # the keyword is not read, but the rubric variable search sees an assignment
        ('judge(a, rubric="a" + "b")\n', {"rubric_prompt_variable": "rubric", "rubric_prompt_hash": sh("a"),
                                          "rubric_prompt_pattern": "a", "rubric_prompt_content": "a"}),
        ("judge(a, rubric=0)\n", {"rubric_prompt_hash": sh("0")}),
        ("judge(a, criteria=None)\n", {"rubric_prompt_hash": sh("None")}),
        ('judge(a, rubric="")\n', {"rubric_prompt_variable": "rubric", "rubric_prompt_hash": sh(""),
                                   "rubric_prompt_pattern": "", "rubric_prompt_content": ""}),
        ('judge(llm(prompt="inner"), prompt="outer")\n', {"rubric_prompt_hash": sh("inner")}),
        ('judge(a, Rubric="x", **{"rubric": "y"})\n',
         {"rubric_prompt_variable": "Rubric", "rubric_prompt_hash": sh("x"), "rubric_prompt_pattern": "x",
          "rubric_prompt_content": "x"}),
    ],
)
def test_rubric_keywords(src, expected):
    got = val(src)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize(
    "src, keys",
    [
        ('JUDGE_NAME = "gpt"\njudge(a, prompt=0)\n',
         ["rubric_prompt_variable", "rubric_prompt_hash", "rubric_prompt_pattern", "rubric_prompt_content"]),
        ('RUBRIC = """say "hi" now"""\njudge(a, prompt=0)\n', ["rubric_prompt_variable", "rubric_prompt_hash"]),
    ],
)
def test_rubric_keyword_hash_place(src, keys):
    got = val(src, line=2)
    assert list(got) == keys and got["rubric_prompt_hash"] == sh("0")


@pytest.mark.parametrize(
    "kwargs, expected",
    [({"threshold": "0.75"}, {"threshold": 0.75}), ({"threshold": "t"}, {}), ({"threshold": "True"}, {}),
     ({"threshold": " 1e-1 "}, {"threshold": 0.1})],
)
def test_threshold(kwargs, expected):
    assert val("judge(x)\n", kwargs=kwargs) == expected


@pytest.mark.parametrize(
    "src, scheme",
    [
        ("judge(x, scale=[1, 2, 3, 4, 5])", ["1", "2", "3", "4", "5"]),
        ('judge(x, scale=["pass", "fail", v])', ["pass", "fail"]),
        ("judge(x, scale=[-1, 0, 1])", ["0", "1"]),
        ("judge(x, scale=[" + ", ".join(str(i) for i in range(11)) + "], other=[None, True])", ["None", "True"]),
        ("judge(x, scale=[[1, 2], [3]])", ["1", "2"]),
        ("judge(x, scale=[v, w])", None),
    ],
)
def test_grading_scheme(src, scheme):
    got = val(src + "\n")
    assert got.get("grading_scheme") == scheme


def test_nothing_found_gives_empty_and_no_metadata_key():
    src = "check(x)\n"
    assert val(src) == {}
    det = {"call_type": "validation", "callee": "check", "line": 1, "feature_id": "f"}
    out = m.ASTScanner("t.py", src).extract_metadata([det], [], src)
    assert out == [det] and "metadata" not in out[0]


# ---- rubric prompt variables ---------------------------------------------------------


def test_rubric_variable_three_lines_above():
    s = "x" * 120
    src = f'JUDGE_PROMPT = "{s}"\n\n\njudge(a)\n'
    assert rubric(src, 4) == {"rubric_prompt_variable": "JUDGE_PROMPT", "rubric_prompt_hash": sh(s),
                              "rubric_prompt_pattern": s, "rubric_prompt_content": s}


@pytest.mark.parametrize(
    "assignment, expected",
    [
        ("RUBRIC = '" + "r" * 300 + "'", {"rubric_prompt_variable": "RUBRIC", "rubric_prompt_hash": sh("r" * 300),
                                          "rubric_prompt_content": "r" * 300}),
        ("RUBRIC = '" + "r" * 600 + "'", {"rubric_prompt_variable": "RUBRIC", "rubric_prompt_hash": sh("r" * 500),
                                          "rubric_prompt_content": "r" * 500}),
        ('grading_rubric = "it\'s fine"', {"rubric_prompt_variable": "grading_rubric", "rubric_prompt_hash": sh("it"),
                                           "rubric_prompt_pattern": "it", "rubric_prompt_content": "it"}),
        ('Evaluator = ""', {"rubric_prompt_variable": "Evaluator", "rubric_prompt_hash": sh(""),
                            "rubric_prompt_pattern": "", "rubric_prompt_content": ""}),
        ('judge_model="gpt-4"', {"rubric_prompt_variable": "judge_model", "rubric_prompt_hash": sh("gpt-4"),
                                 "rubric_prompt_pattern": "gpt-4", "rubric_prompt_content": "gpt-4"}),
        ('RUBRIC = """Line one\nit\'s line two"""',
         {"rubric_prompt_variable": "RUBRIC", "rubric_prompt_hash": sh("Line one\nit's line two"),
          "rubric_prompt_content": "Line one\nit's line two"}),
        ('RUBRIC = """say "hi" now"""', {"rubric_prompt_variable": "RUBRIC"}),
        ('RUBRIC = """' + "d" * 600 + '"""', {"rubric_prompt_variable": "RUBRIC", "rubric_prompt_hash": sh("d" * 500),
                                               "rubric_prompt_content": "d" * 500}),
        ('RUBRIC = """doc"""\nx = f(criteria=\'crisp\')',
         {"rubric_prompt_variable": "criteria", "rubric_prompt_hash": sh("crisp"), "rubric_prompt_pattern": "crisp",
          "rubric_prompt_content": "crisp"}),
        ('RUBRIC = f"x"', {}),
        ('RUBRIC = r"x"', {}),
        ('RUBRIC = b"x"', {}),
        ('RUBRIC = ("x")', {}),
        ('RUBRIC: str = "x"', {}),
        ('if RUBRIC == "x": pass', {}),
    ],
)
def test_rubric_variable_forms(assignment, expected):
    got = rubric(assignment + "\njudge(a)\n", 1)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize("offset, found", [(-19, True), (-20, False), (20, True), (21, False)])
def test_rubric_window_edges(offset, found):
    line = 30
    lines = ["pass"] * 60
    lines[line - 1 + offset] = 'RUBRIC = "r"'
    assert bool(rubric("\n".join(lines), line)) is found


@pytest.mark.parametrize("line, last_found", [(0, 20), (1, 21)])
def test_rubric_window_at_file_start(line, last_found):
    for where, found in ((last_found, True), (last_found + 1, False)):
        lines = ["pass"] * 40
        lines[where - 1] = 'RUBRIC = "r"'
        assert bool(rubric("\n".join(lines), line)) is found


# The rubric rules as stated: Python regular expressions, first match that counts.
_NAME = r"(\w*(?:EVALUATOR|RUBRIC|CRITERIA|JUDGE|GRADING)\w*)\s*=\s*"


def _first_counting(pattern, text, quote_at):
    for mt in pattern.finditer(text):
        q = quote_at(mt)
        if not (text[q] == '"' and text[q + 1:q + 3] == '""'):
            return mt
    return None


def _reference_rubric(text):
    out = {}
    mt = _first_counting(re.compile(_NAME + "[\"']", re.I), text, lambda x: x.end() - 1)
    if mt:
        name = out["rubric_prompt_variable"] = mt.group(1)
        ct = _first_counting(re.compile(re.escape(name) + r"\s*=\s*[\"']([^\"']*)[\"']"), text,
                             lambda x: x.start(1) - 1)
        if ct:
            content = ct.group(1)[:500]
            out["rubric_prompt_hash"] = sh(content)
            if len(content) <= 200:
                out["rubric_prompt_pattern"] = content
            out["rubric_prompt_content"] = content
        return out
    mt = re.search(_NAME + '"""', text, re.I)
    if mt:
        name = out["rubric_prompt_variable"] = mt.group(1)
        ct = re.search(re.escape(name) + r'\s*=\s*"""([^"]*)"""', text)
        if ct:
            content = ct.group(1)[:500]
            out["rubric_prompt_hash"] = sh(content)
            out["rubric_prompt_content"] = content
    return out


RUBRIC_TEXTS = [
    'JUDGE = "x"', "judge_model='m'", 'x = 1  # RUBRIC = "c"', 'my_rubric_v2 = """doc"""\nrubric = "r"',
    'grading = """a"b"""', "Criteria=\"a'b\"", 'CRITERIA =\n "multi"', "RUBRIC = ''", 'RUBRIC = """"""',
    'RUBRIC=""""x"""', 'aRUBRICb = "v"', 'RUBRIC1 = "v"; RUBRIC = "w"', '0judge = "d"', 'x.judge = "att"',
    'f(judge_prompt = "kw")', 'RUBRIC == "no"', 'RUBRIC: str = "no"', 'RUBRIC\t=\t"tab"',
    'RUBRIC = "unterminated\nfoo', 'judge = "a"\njudge = "b"', 'JUDGE = x\nJUDGE = "later"',
    'RUBRIC_X = "a"\nRUBRIC = "b"', 'RUBRIC = """x"""\nRUBRIC = "y"', 'judge = 1\nprejudge = "p"',
    'myJUDGE = """t"""\nJUDGE = "a"', 'jUdGe = "x"', 'RUBRIC\x0c=\x1c"ws"', 'GRADING = """x""" + """y"""',
    'EVALUATOR = """one\n"two"\n"""', 'evaluator = """unclosed', 'judge=""', 'judge=""""', "judge = '\"\"\"'",
    'RUBRIC = "' + "z" * 600 + '"', 'CRITERIA = """' + "q" * 300 + '"""', "rubricX = 'a' if x else 'b'",
    "no names here", "",
    # each "=" and the word run before it
    '= "lead"\nRUBRIC = "r"', '  = "x"', '=RUBRIC = "a"', 'a=b=RUBRIC="c"', 'RUBRIC=="x" or JUDGE = "j"',
    'x = y == judge = "z"', 'judge= \'q\'', 'rubric  \n  = "nl"', 'rubri = "p"\nevaluato = "q"\ncriteri = "s"',
    'grad = "g"\njudg = "j"', 'xxgradingxx = "in"', 'r_u_b_r_i_c = "n"\nEVALUATORjudge = "y"',
    'ju dge = "split"', 'a = "RUBRIC = 1"\nb = 2', '"judge" = "s"', 'judge"=""',
    # the one-line rule before the docstring rule, whatever their order
    'RUBRIC = """a"""\nGRADING = """b"""', 'RUBRIC = """a"""\nx = "s"\nGRADING = """b"""\njudge = \'c\'',
    'x = "s"\nJUDGE = """t"""', 'JUDGE = """t"""\nRUBRIC = """u"""\nCRITERIA = "v"',
    'JUDGE = """t"""\nJUDGE = "v"', 'judge = """unclosed\nRUBRIC = """ok"""',
]


@pytest.mark.parametrize("text", RUBRIC_TEXTS)
@pytest.mark.parametrize("prefix", ["", "# caf\u00e9\n"])  # ASCII and non-ASCII windows
def test_rubric_search_matches_python_re(text, prefix):
    src = prefix + text + "\n"
    assert rubric(src, 1) == _reference_rubric(src)
