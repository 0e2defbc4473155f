"""Retriever metadata and the vector-store schema found around a retriever call."""
import ast
import hashlib
import re

import pytest

from kestrix.scanner.core import ast_scanner as m


def sh(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def retr(src, kwargs=None, line=1):
    sc = m.ASTScanner("t.py", src)
    ltn = sc._build_line_to_node_map(ast.parse(src))
    return sc._extract_retriever_metadata(line, ltn, {"arguments": {"keyword_args": kwargs or {}}}, src)


def schema(src, kwargs=None, line=1):
    sc = m.ASTScanner("t.py", src)
    ltn = sc._build_line_to_node_map(ast.parse(src))
    return sc._extract_vectorstore_schema(line, ltn, src, kwargs or {})


PLAIN = "docs = retriever.retrieve(q)\n"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"index": "docs", "similarity_top_k": "5"}, {"index_name": "docs", "similarity_top_k": 5}),
        ({"index": "'\"docs\"''"}, {"index_name": "docs"}),
        ({"index": "i" * 200}, {"index_name": "i" * 200}),
        ({"index": "i" * 201}, {}),
        ({"index": '"' + "i" * 200 + '"'}, {"index_name": "i" * 200}),  # measured after the quotes go
        ({"similarity_top_k": "k"}, {}),
        ({"similarity_top_k": "5.0"}, {}),
        ({"similarity_top_k": " 7 "}, {"similarity_top_k": 7}),
        ({"similarity_top_k": 3.9}, {"similarity_top_k": 3}),
        ({"filters": "{'a': 1}"}, {}),
        ({"filters": {f"k{i}": i for i in range(12)}}, {"filter_keys": [f"k{i}" for i in range(10)]}),
        ({"filters": {}, "filter": {"x": 1, "y": 2}}, {"filter_keys": ["x", "y"]}),
        ({"filters": {}, "filter": {}}, {"filter_keys": []}),
        ({"filter": {"z": 0}}, {"filter_keys": ["z"]}),
        ({}, {}),
    ],
)
def test_keyword_settings(kwargs, expected):
    got = retr(PLAIN, kwargs)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize(
    "src, expected",
    [
        ('a(embedding_model="m1"); b(embedding_model="m2")\n', {"embedding_model": "m2"}),
        ('a(embedding_model="m1"); b(embedding_model="' + "x" * 201 + '")\n', {"embedding_model": "m1"}),
        ('a(embedding_model="m1", embedding_model2=1)\n', {"embedding_model": "m1"}),
        ("a(embedding_model=name)\n", {}),
        ("a(embedding_model=None)\n", {"embedding_model": "None"}),
        ("a(**kw)\n", {}),
        ('a(\n  embedding_model="m")\n', {"embedding_model": "m"}),  # the call starts on the line
    ],
)
def test_embedding_model_from_calls_on_line(src, expected):
    assert retr(src) == expected


def test_keys_order_and_schema_last():
    src = 'r.query(q, spec={"vector": 1}, embedding_model="e")\n'
    got = retr(src, {"similarity_top_k": "2", "index": "ix"})
    assert list(got) == ["index_name", "similarity_top_k", "embedding_model", "schema_fields",
                         "vectorstore_schema_hash"]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"schema": {"b": 1, "a": 2}}, {"schema_fields": ["b", "a"], "vectorstore_schema_hash": sh("['a', 'b']")}),
        ({"schema": {}}, {"schema_fields": [], "vectorstore_schema_hash": sh("[]")}),
        ({"schema": {f"f{i:02d}": 0 for i in range(25, 0, -1)}},
         {"schema_fields": [f"f{i:02d}" for i in range(25, 5, -1)],
          "vectorstore_schema_hash": sh(str(sorted(f"f{i:02d}" for i in range(25, 5, -1))))}),
        ({"schema": {2: "x", 1: "y"}}, {"schema_fields": [2, 1], "vectorstore_schema_hash": sh("[1, 2]")}),
        ({"schema": "{'a': 1}"}, {}),
    ],
)
def test_schema_keyword(kwargs, expected):
    got = schema(PLAIN, kwargs)
    assert got == expected and list(got) == list(expected)


def test_schema_keyword_with_unorderable_keys_raises():
    with pytest.raises(TypeError):
        schema(PLAIN, {"schema": {"a": 1, 2: 1}})


@pytest.mark.parametrize(
    "line_src, fields, rendered",
    [
        ('q(spec={"id": "int64", "vector": [1], "meta": {"a": 1}})',
         ["id", "vector", "meta"], "{id:int64,vector:[...],meta:{...}}"),
        ('q(spec={"Vector_ID": dim, k: 1, 3: (1,), None: x.y, **more})',
         ["Vector_ID", "3", "None"], "{Vector_ID:?,3:?,None:?}"),
        ('q(f={"metadata.source": "web"})', ["metadata.source"], "{metadata.source:web}"),
        # 21 constant keys: passed over for the next display on the line
        ("q({" + ", ".join(f'"vector{i}": 1' for i in range(21)) + '}, {"field": True})',
         ["field"], "{field:True}"),
        ('q({"name": 1, "age": 2}, {"column": 2})', ["column"], "{column:2}"),
    ],
)
def test_schema_dict_display(line_src, fields, rendered):
    got = schema(line_src + "\n")
    assert got == {"schema_fields": fields, "vectorstore_schema_hash": sh(rendered)}


def test_schema_dict_rendering_limit_falls_back_to_assignment():
    # "{vector:" + value + "}" is exactly 1000 characters: fields stored, no hash.
    value = "v" * (1000 - len("{vector:}"))
    src = f'my_schema = {{"a": 1}}\nq({{"vector": "{value}"}})\n'
    got = schema(src, line=2)
    ctx = src  # the window is the whole file
    assert list(got) == ["schema_fields", "vectorstore_schema_hash", "schema_variable"]
    assert got["schema_fields"] == ["vector"]
    assert got["schema_variable"] == "my_schema"
    assert got["vectorstore_schema_hash"] == sh(ctx[0:500])
    value = value[:-1]  # 999 characters: hashed
    got = schema(f'q({{"vector": "{value}"}})\n')
    assert got["vectorstore_schema_hash"] == sh("{vector:" + value + "}")


@pytest.mark.parametrize(
    "assign, name",
    [
        ("user_schema = {", "user_schema"),
        ("MySchema = [", "MySchema"),
        ("build(schema={", "schema"),
        ("MY_SCHEMA = {", None),
        ("schema: dict = {", None),
        ("schema == {", None),
        ("schema = dict(", None),
    ],
)
def test_schema_assignment_names(assign, name):
    src = "x = 1\n# " + assign + "\nr = retriever.get(q)\n"
    got = schema(src, line=3)
    if name is None:
        assert got == {}
    else:
        assert got == {"vectorstore_schema_hash": sh(src), "schema_variable": name}


def test_schema_snippet_starts_before_first_occurrence():
    head = "# " + "p" * 60 + " doc_schema here\n"
    src = head + "z = 2\n" + "doc_schema = {'a': 1}\n" + "r = retriever.get(q)\n"
    ctx = src
    pos = ctx.find("doc_schema")
    got = schema(src, line=4)
    assert got["schema_variable"] == "doc_schema"
    assert got["vectorstore_schema_hash"] == sh(ctx[pos - 50: pos + 500])


@pytest.mark.parametrize("offset, found", [(-9, True), (-10, False), (10, True), (11, False)])
def test_schema_window_edges(offset, found):
    line = 30
    lines = ["pass"] * 60
    lines[line - 1 + offset] = "s_schema = {}"
    got = schema("\n".join(lines) + "\n", line=line)
    assert ("schema_variable" in got) is found


def test_schema_hash_from_keyword_skips_window():
    src = "s_schema = {}\nr = retriever.get(q)\n"
    got = schema(src, {"schema": {"a": 1}}, line=2)
    assert got == {"schema_fields": ["a"], "vectorstore_schema_hash": sh("['a']")}


@pytest.mark.parametrize(
    "code, text",
    [("1", "1"), ("[1]", "[...]"), ("{}", "{...}"), ("(1,)", "?"), ("x", "?"), ("f()", "?"), ("'s'", "s")],
)
def test_node_to_string(code, text):
    assert m.ASTScanner("t.py", "")._node_to_string(ast.parse(code, mode="eval").body) == text


def test_dict_to_string_swallows_failures():
    sc = m.ASTScanner("t.py", "")
    assert sc._dict_to_string(ast.parse('{"a": [1], b: 2, 3: None}', mode="eval").body) == "{a:[...],3:None}"
    assert sc._dict_to_string(object()) == ""
    assert sc._dict_to_string(ast.Dict(keys=[ast.Constant(value="a")], values=None)) == ""


SCHEMA_TEXTS = [
    "user_schema = {", "MySchema=[", "SCHEMA = {", "x_SCHEMA_schema = {", "schemas = [", "a.schema = {",
    "schema =\n{", "schema = (", "schema: dict = {", "Schema1 = {}\nschema = []", "uschema = 1\nschema = {",
    "schema\x1c=\x0c[", "# schema = {", "'schema = ['", "f(schema={", "schemaschema={", "chema = {", "s_chema = {",
    "x = 1\n" * 5 + "pre schema text\nmy_schema = {", "", "nothing",
]


@pytest.mark.parametrize("text", SCHEMA_TEXTS)
@pytest.mark.parametrize("prefix", ["", "# caf\u00e9\n"])  # ASCII and non-ASCII windows
def test_schema_search_matches_python_re(text, prefix):
    src = prefix + text + "\n"
    names = re.findall(r"(\w*[Ss]chema\w*)\s*=\s*[{\[]", src)
    expected = {}
    if names:
        pos = src.find(names[0])
        expected = {"vectorstore_schema_hash": sh(src[max(0, pos - 50):pos + 500]), "schema_variable": names[0]}
    assert m.ASTScanner("t.py", src)._extract_vectorstore_schema(1, {}, src, {}) == expected
