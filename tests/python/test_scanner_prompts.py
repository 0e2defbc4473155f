"""Prompt text, fingerprints, prompt-definition records and Streamlit handlers."""

import ast
import re

import pytest

import kestrix.scanner.core.ast_scanner as sm
from scanner_helpers import scan, short_hash

pytestmark = pytest.mark.usefixtures("builtin_tables_only")


def prompts(src):
    return [r for r in scan(src) if r["call_type"] == "prompt.definition"]


def expr(text):
    return ast.parse(text, mode="eval").body


# ---------------------------------------------------------------------------
# Reading prompt text

@pytest.mark.parametrize("value, expected", [
    ("'plain'", ("plain", False)),
    ("b'bytes'", ("", False)),
    ("42", ("", False)),
    ("f'Hi {name}!'", ("Hi {name}!", True)),
    ("f'Hi {user.name} {x[0]} {f(y)}'", ("Hi {...} {...} {...}", True)),
    ("f'{name!r:>10}'", ("{name}", True)),
    ("f'{name=}'", ("name={name}", True)),
    ("f'no fields {{x}}'", ("no fields {x}", False)),
    ("f''", ("", False)),
    ("PromptTemplate.from_template('Q: {q}')", ("Q: {q}", False)),
    ("FewShotPromptTemplate(3)", ("3", False)),
    ("loader.from_template_file(None)", ("None", False)),
    ("PromptTemplate.from_template(f'{q}')", ("", False)),
    ("PromptTemplate.from_template(template='x')", ("", False)),
    ("ChatPromptTemplate.from_messages('x')", ("", False)),
    ("'a' + 'b'", ("", False)),
    ("name", ("", False)),
])
def test_extract_prompt_from_value(value, expected):
    assert sm.ASTScanner("m.py", "")._extract_prompt_from_value(expr(value)) == expected


def reference_fingerprint(text):
    normalized = re.sub(r"[.!?,;:\s]+$", "", re.sub(r"\s+", " ", text.lower()))
    templ = re.sub(r"%\([^)]+\)s", "{VAR}", re.sub(r"\$\{[^}]+\}", "{VAR}", re.sub(r"\{[^}]+\}", "{VAR}", text)))
    return {"raw_text": text, "normalized_text": normalized, "raw_hash": short_hash(text),
            "normalized_hash": short_hash(normalized), "template_normalized_hash": short_hash(templ)}


@pytest.mark.parametrize("text", [
    "Hello World!!  ", "  \nLeading blanks, inside? stays", ".!?,;: \t", "\u0130stanbul \u03a3\u03a3",
    "Use {name}, ${var} and %(x)s but not %(y)d or {} or {open", "{{name}} and {a{b}",
    "tabs\tand\u00a0nbsp\u2028end\u3000",
])
def test_fingerprint_fields(text):
    (record,) = prompts("my_prompt = %r\n" % text)
    assert {k: record[k] for k in reference_fingerprint(text)} == reference_fingerprint(text)


def test_fstrings_differing_in_field_names_share_the_template_hash():
    a, b = prompts("p1_prompt = f'Hi {name}'\np2_prompt = f'Hi {other.x}'\n")
    assert a["raw_hash"] != b["raw_hash"] and a["normalized_hash"] != b["normalized_hash"]
    assert a["template_normalized_hash"] == b["template_normalized_hash"]


# ---------------------------------------------------------------------------
# Assignment prompts

PROMPT_KEYS = ["file", "stage", "function", "call_type", "callee", "variable_name", "prompt_reference",
               "prompt_file", "line", "confidence", "is_fstring", "raw_text", "normalized_text", "raw_hash",
               "normalized_hash", "template_normalized_hash", "feature_id"]


def test_assignment_prompt_record(scanner_log):
    (record,) = prompts("def f():\n    SYSTEM_PROMPT = (\n        'Be brief'\n    )\n")
    assert list(record) == PROMPT_KEYS
    assert record["file"] == record["prompt_file"] == "m.py"
    assert (record["function"], record["callee"], record["variable_name"], record["prompt_reference"]) == (
        "f", "=SYSTEM_PROMPT", "SYSTEM_PROMPT", "SYSTEM_PROMPT")
    assert (record["line"], record["confidence"], record["is_fstring"]) == (2, 1.0, False)
    assert record["feature_id"] == short_hash("m.py:2:prompt_var_SYSTEM_PROMPT")
    assert "Prompt variable detection at line 2: SYSTEM_PROMPT (fstring=False)" in scanner_log()


@pytest.mark.parametrize("src, names", [
    ("PromptText = 'x'\n", ["PromptText"]),
    ("text = '%s'\n" % ("a" * 50), []),
    ("text = '%s'\n" % ("a" * 51), ["text"]),
    ("text = 'a\\nb'\n", ["text"]),
    ("path = f'{root}/x'\n", ["path"]),
    ("text = f'short'\n", []),
    ("my_prompt = ''\nmy_prompt = name\nmy_prompt = a + b\nmy_prompt = ['x']\n", []),
    ("a = b = 'x\\ny'\n", ["a", "b"]),
    ("(x, y) = z = 'a\\nb'\nself.prompt = 'a\\nb'\n", ["z"]),
    ("long_prompt: str = 'a\\nb'\nx_prompt += 'a'\n", []),
])
def test_assignment_keep_rule(src, names):
    assert [r["variable_name"] for r in prompts(src)] == names


def test_chained_assignment_and_template_call_order():
    records = scan("a = b = validate.from_template('Line one\\nline two')\n")
    assert [(r["call_type"], r["callee"]) for r in records] == [
        ("prompt.definition", "=a"), ("prompt.definition", "=b"), ("validation", "validate.from_template")]
    a, b = records[:2]
    assert a["raw_text"] == "Line one\nline two" and a["raw_hash"] == b["raw_hash"]
    assert a["line"] == b["line"] == 1 and a["feature_id"] != b["feature_id"]


# ---------------------------------------------------------------------------
# Constructor keyword prompts

def test_keyword_prompts_of_agent_and_task_constructors(scanner_log):
    twenty = "x" * 20
    records = scan("""
        Agent(
            role="%s",
            instructions="%s",
            description="%s",
            Prompt="%s",
            context=f"{a}",
            **extra,
            backstory="%s",
            system_prompt="%s",
        )
        Task(expected_output="%s")
        Crew(description="%s")
    """ % (twenty * 2, twenty, twenty + "y", twenty * 2, twenty * 2, twenty * 2 + "!", twenty + "z",
           twenty * 2))
    summary = [(r["call_type"], r["callee"], r["line"]) for r in records]
    assert summary == [
        ("agent.definition", "Agent", 2), ("prompt.definition", "Agent.description", 2),
        ("prompt.definition", "Agent.system_prompt", 2),
        ("task.definition", "Task", 12), ("prompt.definition", "Task.expected_output", 12),
        ("crew.definition", "Crew", 13)]
    desc = records[1]
    assert list(desc) == PROMPT_KEYS
    assert (desc["variable_name"], desc["prompt_reference"]) == ("description", "description")
    assert desc["feature_id"] == short_hash("m.py:2:prompt_kwarg_description")
    assert "Prompt kwarg detection at line 2: Agent.description (fstring=False)" in scanner_log()


# ---------------------------------------------------------------------------
# Streamlit event handlers

@pytest.mark.parametrize("test_expr, handler", [
    ("st.button('Click me')", "button:Click_me"),
    ("st.form_submit_button()", "form_submit_button:handler"),
    ("st.sidebar.button('Generate a summary of the uploaded document')", "button:Generate_a_summary_of_the_uplo"),
    ("st.button(\"It's done\")", "button:Its_done"),
    ("st.button('')", "button:handler"),
    ("st.button(label='Go')", "button:handler"),
    ("st.button(f'Go {x}')", "button:handler"),
    ("st.button('\"\"')", "button:"),
    ("button('x' * 3)", "button:handler"),
    ("st.button('%s')" % ("a" * 29 + " b"), "button:" + "a" * 29 + "_"),
    ("st.button('%s')" % ("a" * 30), "button:" + "a" * 30),
    ("uploaded_file", None),
    ("st.button('Go') and x", None),
    ("not st.button('Go')", None),
    ("st.write('Go')", None),
    ("st.Button('Go')", None),
    ("make().chat_input()", "chat_input:handler"),
])
def test_detect_streamlit_handler(test_expr, handler):
    node = ast.parse("if %s:\n    pass\n" % test_expr).body[0]
    assert sm.ASTScanner("m.py", "")._detect_streamlit_handler(node) == handler


def test_handler_scopes_cover_test_body_and_else(scanner_log):
    records = scan("""
        if st.button("A"):
            x.search()
        elif st.button("B"):
            y.search()
        else:
            z.search()
        while st.button("Go"):
            w.search()
        v = x.search() if st.button("C") else None
    """)
    assert [r["function"] for r in records] == [
        "<handler:button:A>", "<handler:button:A>", "<handler:button:B>", "<handler:button:B>",
        "<handler:button:B>", "<module>", "<module>", "<module>", "<module>"]
    messages = [m for m in scanner_log() if "Streamlit" in m]
    assert messages == ["Entering Streamlit handler: button:A", "Entering Streamlit handler: button:B",
                        "Exiting Streamlit handler: button:B", "Exiting Streamlit handler: button:A"]
