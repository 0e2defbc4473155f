"""LLM call metadata: model settings, prompt values and literal messages lists."""
import ast
import hashlib
import math

import pytest

from kestrix.scanner.core import ast_scanner as m


def sh(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def llm_meta(src, kwargs=None, line=1, arg_data=None):
    sc = m.ASTScanner("t.py", src)
    ltn = sc._build_line_to_node_map(ast.parse(src))
    if arg_data is None:
        arg_data = {"arguments": {"keyword_args": kwargs or {}}}
    return sc._extract_llm_metadata(line, ltn, arg_data, src)


def expr(text):
    return ast.parse(text, mode="eval").body


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"model": "a" * 200}, {"model": "a" * 200}),
        ({"model": "a" * 201}, {}),
        ({"model": '"' + "a" * 199 + '"'}, {}),  # length counted before the quotes go
        ({"model": "'gpt-4\""}, {"model": "gpt-4"}),
        ({"model": "g'p\"t"}, {"model": "g'p\"t"}),
        ({"temperature": "0.7", "max_tokens": "1024"}, {"temperature": 0.7, "max_tokens": 1024}),
        ({"temperature": "temp", "max_tokens": "1024.0", "top_p": "0.9"}, {"top_p": 0.9}),
        ({"temperature": "True", "max_tokens": "1e3"}, {}),
        ({"max_tokens": " 1_000 ", "top_p": "1"}, {"top_p": 1.0, "max_tokens": 1000}),
        ({"temperature": None, "max_tokens": None}, {}),
        ({"max_tokens": "5", "temperature": "1", "model": "m"}, {"model": "m", "temperature": 1.0, "max_tokens": 5}),
    ],
)
def test_model_settings(kwargs, expected):
    got = llm_meta("x = 1\n", kwargs)
    assert got == expected
    assert list(got) == list(expected)
    for v in got.values():
        assert type(v) is not bool


def test_nan_and_infinity_are_kept():
    got = llm_meta("x = 1\n", {"temperature": "nan", "top_p": "-inf"})
    assert math.isnan(got["temperature"]) and got["top_p"] == float("-inf")


def test_prompt_facts_follow_keyword_order_after_settings():
    src = (
        'client.chat.completions.create(prompt="Question: why", model="gpt-4",\n'
        '    messages=[{"role": "system", "content": "You are terse"}])\n'
    )
    got = llm_meta(src, {"model": "gpt-4"})
    assert list(got) == [
        "model", "prompt_hash", "prompt_pattern", "prompt_role",
        "prompt_roles", "few_shot_count", "system_prompt_hash", "system_prompt_pattern",
    ]
    assert got["prompt_role"] == "user" and got["prompt_hash"] == sh("Question: why")
    assert got["system_prompt_hash"] == sh("You are terse")
    # The call spans two lines: it is found under its first line only.
    assert llm_meta(src, {}, line=2) == {}


@pytest.mark.parametrize(
    "src, line, arg_data, expected",
    [
        # The outer call of the line is the one read.
        ('print(llm(prompt="hello"))\n', 1, {}, {}),
        ('llm(prompt="hello")\n', 1, {"arguments": {}}, {"prompt_hash": sh("hello"), "prompt_pattern": "hello"}),
        ('llm(prompt="hello")\n', 0, {}, {}),
        ('llm(prompt="hello")\n', 7, {}, {}),
        ('x = [llm(prompt="a"), llm(prompt="b")]\n', 1, {}, {"prompt_hash": sh("a"), "prompt_pattern": "a"}),
    ],
)
def test_prompt_call_on_line(src, line, arg_data, expected):
    assert llm_meta(src, line=line, arg_data=arg_data) == expected


@pytest.mark.parametrize(
    "code, expected",
    [
        ('""', {}),
        ('"' + "a" * 200 + '"', {"prompt_hash": sh("a" * 200), "prompt_pattern": "a" * 200}),
        ('"' + "a" * 201 + '"', {"prompt_hash": sh("a" * 201)}),
        ('"You are kind. Question: hi"', {"prompt_hash": sh("You are kind. Question: hi"),
                                          "prompt_pattern": "You are kind. Question: hi", "prompt_role": "system"}),
        ('"Question: hi"', {"prompt_hash": sh("Question: hi"), "prompt_pattern": "Question: hi", "prompt_role": "user"}),
        ('"SYSTEM: go"', {"prompt_hash": sh("SYSTEM: go"), "prompt_pattern": "SYSTEM: go", "prompt_role": "system"}),
        ('"  Hi {name}  "', {"prompt_hash": sh("  Hi {name}  "), "prompt_pattern": "  Hi {name}  "}),
        ("None", {"prompt_hash": sh("None"), "prompt_pattern": "None"}),
        ("b'x'", {"prompt_hash": sh("b'x'"), "prompt_pattern": "b'x'"}),
        ("SYSTEM_PROMPT", {"prompt_template_var": "SYSTEM_PROMPT", "prompt_role": "system"}),
        ("user_template", {"prompt_template_var": "user_template", "prompt_role": "user"}),
        ("system_user_prompt", {"prompt_template_var": "system_user_prompt", "prompt_role": "system"}),
        ("prompt", {"prompt_template_var": "prompt"}),
        ("question", {}),
        ('PromptTemplate.from_template("Hi {x}")', {"uses_prompt_template": True}),
        ('PromptTemplate.from_template(template="Hi {x}")',
         {"uses_prompt_template": True, "prompt_template_hash": sh("Hi {x}"), "prompt_template_pattern": "Hi {x}"}),
        ('PromptTemplate(template="Hi")', {}),
        ('lc.PromptTemplate(template="Hi")',
         {"uses_prompt_template": True, "prompt_template_hash": sh("Hi"), "prompt_template_pattern": "Hi"}),
        ('ChatPromptTemplate.from_messages(template="x")', {}),
        ("PromptTemplate.from_template(template=t)", {"uses_prompt_template": True}),
        ('PromptTemplate.from_template(template="")', {"uses_prompt_template": True}),
        ('P.from_template(template="' + "a" * 20 + '", text="' + "b" * 250 + '")',
         {"uses_prompt_template": True, "prompt_template_hash": sh("b" * 250), "prompt_template_pattern": "a" * 20}),
        ('f"Hi {x}"', {}),
        ('"a" + "b"', {}),
        ("obj.prompt", {}),
    ],
)
def test_prompt_from_node(code, expected):
    got = m.ASTScanner("t.py", "")._extract_prompt_from_node(expr(code))
    assert got == expected
    assert list(got) == list(expected)


def test_prompt_hash_of_lone_surrogate_raises():
    with pytest.raises(UnicodeEncodeError):
        m.ASTScanner("t.py", "")._extract_prompt_from_node(expr('"\\ud800"'))


@pytest.mark.parametrize(
    "text, role",
    [("you are", "system"), ("Your role is x", "system"), ("INPUT: and act as", "system"),
     ("Query: q", "user"), ("say hi", None), ("", None)],
)
def test_role_from_text(text, role):
    assert m.ASTScanner("t.py", "")._infer_prompt_role_from_text(text) == role


def M(role, content):
    return "{" + f'"role": {role}, "content": {content}' + "}"


@pytest.mark.parametrize(
    "code, expected",
    [
        ("[" + M('"system"', '"S"') + ", " + M('"user"', '"U"') + "]",
         {"prompt_roles": ["system", "user"], "few_shot_count": 0, "system_prompt_hash": sh("S"),
          "system_prompt_pattern": "S", "user_prompt_hash": sh("U"), "user_prompt_pattern": "U"}),
        ("[" + ", ".join([M('"system"', '"S"'), M('"user"', '"e1"'), M('"assistant"', '"a1"'),
                          M('"user"', '"e2"'), M('"assistant"', '"a2"'), M('"user"', '"Q"')]) + "]",
         {"prompt_roles": ["system", "user", "assistant", "user", "assistant", "user"], "few_shot_count": 2,
          "system_prompt_hash": sh("S"), "system_prompt_pattern": "S", "user_prompt_hash": sh("Q"),
          "user_prompt_pattern": "Q", "assistant_prompt_hash": sh("a2"), "assistant_prompt_pattern": "a2"}),
        ("[" + M('"system"', '"S"') + "]",
         {"prompt_roles": ["system"], "few_shot_count": -1, "system_prompt_hash": sh("S"),
          "system_prompt_pattern": "S"}),
        ("[" + M('"user"', '"A"') + ", " + M('"user"', "text") + ", " + M('"user"', 'f"{x}"') + "]",
         {"prompt_roles": ["user", "user", "user"], "few_shot_count": 2, "user_prompt_hash": sh("A"),
          "user_prompt_pattern": "A"}),
        ("[" + M("role", '"A"') + "]", {}),
        ("[" + M('"user"', '""') + "]", {"prompt_roles": ["user"], "few_shot_count": 0}),
        ('[{"content": "C", **extra, "role": "user"}]',
         {"prompt_roles": ["user"], "few_shot_count": 0, "user_prompt_hash": sh("C"), "user_prompt_pattern": "C"}),
        ("[" + M('"user"', '"' + "L" * 300 + '"') + ", " + M('"system"', '"S"') + ", " + M('"user"', '"u"') + "]",
         {"prompt_roles": ["user", "system", "user"], "few_shot_count": 1, "user_prompt_hash": sh("u"),
          "system_prompt_hash": sh("S"), "system_prompt_pattern": "S", "user_prompt_pattern": "u"}),
        ("[" + M('"user"', '"u"') + ", " + M('"user"', '"' + "L" * 300 + '"') + "]",
         {"prompt_roles": ["user", "user"], "few_shot_count": 1, "user_prompt_hash": sh("L" * 300),
          "user_prompt_pattern": "u"}),
        ("[" + M('"User"', '"x"') + ", " + M("1", '"y"') + "]",
         {"prompt_roles": ["User", "1"], "few_shot_count": -1, "User_prompt_hash": sh("x"),
          "User_prompt_pattern": "x", "1_prompt_hash": sh("y"), "1_prompt_pattern": "y"}),
        ('[{"role": "user", "role": "system", "content": "z"}]',
         {"prompt_roles": ["user", "system"], "few_shot_count": 0, "system_prompt_hash": sh("z"),
          "system_prompt_pattern": "z"}),
        ("[]", {}),
        ('({"role": "user", "content": "x"},)', {}),
        ("msgs", {}),
        ('[Message(role="user", content="x"), ("user", "x"), [' + M('"user"', '"x"') + "]]", {}),
    ],
)
def test_messages_list(code, expected):
    got = m.ASTScanner("t.py", "")._analyze_messages_list(expr(code))
    assert got == expected
    assert list(got) == list(expected)
