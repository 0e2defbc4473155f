"""Feature grouping: groups by file and class, the helper pull, the class attachment,
links per group and the prompt library override."""

import pytest

from kestrix.scanner.core import stage1_classifier as sc


def node(node_id, path="app/a.py", cls=None, **fields):
    return {"node_id": node_id, "repo_relative_path": path, "class_context": cls, **fields}


def classify(nodes, links=()):
    return sc.classify_all_features({"ast_nodes": nodes, "links": list(links)})


def layout(records):
    """(path, class, source nodes, kind, has_tools) of each record."""
    return [(r["repo_relative_path"], r["class_context"], r["source_nodes"], r["feature_kind"], r["has_tools"])
            for r in records]


@pytest.mark.parametrize("merged", [{}, {"ast_nodes": []}, {"ast_nodes": [], "links": [{"ast_node_id": "x"}]}])
def test_no_nodes_no_features(merged):
    assert sc.classify_all_features(merged) == []


def test_groups_by_first_occurrence_of_path_and_class():
    nodes = [
        node("b1", "b.py"),
        node("a1", "a.py", "Zed"),
        node("b2", "b.py", ""),
        node("f1", None, None, file_path="from_file_path.py"),
        node("u1", None, None),
        {"qualified_name": "bare"},
        node("b3", "b.py", "GLOBAL"),
        node("a2", "a.py", "Zed"),
        node("a3", "a.py", "Alpha"),
    ]
    records = classify(nodes)
    assert [(r["repo_relative_path"], r["class_context"], r["source_nodes"]) for r in records] == [
        ("b.py", "GLOBAL", ["b1", "b2", "b3"]),
        ("a.py", "Zed", ["a1", "a2"]),
        ("from_file_path.py", "GLOBAL", ["f1"]),
        ("UNKNOWN", "GLOBAL", ["u1", "bare"]),
        ("a.py", "Alpha", ["a3"]),
    ]
    assert list(records[0]) == ["feature_id", "feature_kind", "has_retrieval", "has_tools", "has_llm_judge",
                                "has_loop", "source_nodes", "repo_relative_path", "class_context"]
    assert sc._feature_key_from_node({"repo_relative_path": 0, "file_path": [], "class_context": False}) == \
        ("UNKNOWN", "GLOBAL")


@pytest.mark.parametrize("fields,moves", [
    ({"qualified_name": "search_TOOL"}, True),
    ({"qualified_name": "DocRetriever.get"}, True),
    ({"qualified_name": "rewrite_query"}, True),
    ({"qualified_name": "ReRanker"}, True),
    ({"qualified_name": "load_and_process_docs"}, True),
    ({"qualified_name": "create_graph"}, True),
    ({"qualified_name": None, "name": "my_tool"}, True),
    ({"qualified_name": "format_answer", "name": "tool"}, False),
    ({"qualified_name": "fetch_docs"}, False),
    ({}, False),
])
def test_helper_pull_into_the_only_class(fields, moves):
    nodes = [node("m", cls="Agent", qualified_name="Agent.run"), node("g", **fields), node("keep")]
    records = classify(nodes)
    if moves:
        assert layout(records) == [("app/a.py", "Agent", ["m", "g"], "tool_agent", True),
                                   ("app/a.py", "GLOBAL", ["keep"], "generic_llm_feature", False)]
    else:
        assert layout(records) == [("app/a.py", "Agent", ["m"], "generic_llm_feature", False),
                                   ("app/a.py", "GLOBAL", ["g", "keep"], "generic_llm_feature", False)]


def test_no_helper_pull_without_a_single_class():
    nodes = [node("t", qualified_name="search_tool"), node("a", cls="A"), node("b", cls="B"),
             node("o", "other.py", qualified_name="tool")]
    assert [r["source_nodes"] for r in classify(nodes)] == [["t"], ["a"], ["b"], ["o"]]


def test_class_attachment_moves_method_detections_without_counting_them_as_tools():
    nodes = [
        node("A.run", cls="A", qualified_name="A.run"),
        node("B.go", cls="B", qualified_name="B.go"),
        node("call", function="A.run", call_type="llm.call"),
        node("handler", function="A.on_click (in handler)"),
        node("module", function="<module>"),
        node("nested", function="A"),
        node("other", function="Missing.run"),
        node("global", function="GLOBAL.x"),
        node("b_call", function="B.go.inner", call_type="agent.invocation"),
    ]
    assert layout(classify(nodes)) == [
        ("app/a.py", "A", ["A.run", "call", "handler"], "generic_llm_feature", False),
        ("app/a.py", "B", ["B.go", "b_call"], "generic_llm_feature", False),
        ("app/a.py", "GLOBAL", ["module", "nested", "other", "global"], "generic_llm_feature", False),
    ]


def test_helpers_pulled_before_attached_nodes_and_only_pulled_ones_count():
    nodes = [node("attached", function="A.m"), node("A.m", cls="A"), node("helper", qualified_name="rerank_docs")]
    [rest, a] = classify(nodes)
    assert (a["source_nodes"], a["has_tools"], a["feature_kind"]) == (["A.m", "helper", "attached"], True, "tool_agent")
    assert (rest["class_context"], rest["source_nodes"], rest["feature_id"]) == ("GLOBAL", [], "unknown_feature")


def test_class_attachment_stays_within_its_file():
    nodes = [
        node("x.A", "x.py", "A"),
        node("y.A", "y.py", "A"),
        node("x.call", "x.py", function="A.m"),
        node("y.call", "y.py", function="A.m"),
        node("z.call", "z.py", function="A.m"),
    ]
    assert [(r["repo_relative_path"], r["class_context"], r["source_nodes"]) for r in classify(nodes)] == [
        ("x.py", "A", ["x.A", "x.call"]),
        ("y.py", "A", ["y.A", "y.call"]),
        ("x.py", "GLOBAL", []),
        ("y.py", "GLOBAL", []),
        ("z.py", "GLOBAL", ["z.call"]),
    ]


def test_emptied_global_groups_keep_their_place():
    nodes = [node("t1", qualified_name="tool_a"), node("C.m", cls="C"), node("t2", qualified_name="tool_b"),
             node("p", "lib/prompts.py", qualified_name="retriever_tool"), node("P.m", "lib/prompts.py", "P")]
    records = classify(nodes)
    empty = {"feature_id": "unknown_feature", "feature_kind": "generic_llm_feature", "has_retrieval": False,
             "has_tools": False, "has_llm_judge": False, "has_loop": False, "source_nodes": []}
    assert records[0] == {**empty, "repo_relative_path": "app/a.py", "class_context": "GLOBAL"}
    assert records[1]["source_nodes"] == ["C.m", "t1", "t2"]
    assert records[2] == {**empty, "feature_kind": "prompt_library", "repo_relative_path": "lib/prompts.py",
                          "class_context": "GLOBAL"}


@pytest.mark.parametrize("path,library", [
    ("app/prompts.py", True), ("app/myprompts.py", True), ("docs/prompts.md.bak", True), ("prompts.md/x.txt", True),
    ("app/Prompts.py", False), ("app/prompts.pyc", False), ("app/prompt.md", False),
])
def test_prompt_library_override(path, library):
    nodes = [node("p1", path, qualified_name="retriever_loop_iterate", workflow_stage="evaluate"),
             node("p2", path, prompt_reference=None, call_type="tool.definition")]
    [record] = classify(nodes, [{"ast_node_id": "p1", "gitingest_artifact_id": "judge"}])
    assert (record["has_retrieval"], record["has_tools"]) == (False, True)
    if library:
        assert (record["feature_kind"], record["has_loop"], record["has_llm_judge"]) == ("prompt_library", False, False)
    else:
        assert (record["feature_kind"], record["has_loop"], record["has_llm_judge"]) == ("tool_agent", True, True)


@pytest.mark.parametrize("reference,judge", [("SAFETY_Evaluator", True), ("my_JUDGE", True), ("rubric", False)])
def test_prompt_library_judge_comes_from_prompt_references(reference, judge):
    [record] = classify([node("p", "prompts.py"), node("q", "prompts.py", prompt_reference=reference)])
    assert (record["feature_kind"], record["has_llm_judge"]) == ("prompt_library", judge)


def test_each_group_gets_its_own_links_in_input_order(monkeypatch):
    calls = []
    original = sc.classify_feature

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(sc, "classify_feature", spy)
    nodes = [node("a1"), {"qualified_name": "named", "repo_relative_path": "app/a.py"}, node("b1", "b.py"),
             node("a1"), node("b1", "c.py")]
    links = [{"ast_node_id": "b1", "n": 1}, {"ast_node_id": "a1", "n": 2}, {"ast_node_id": "named", "n": 3},
             {"ast_node_id": "zz", "n": 4}, {"n": 5}, {"ast_node_id": "a1", "n": 6}, {"ast_node_id": "b1", "n": 7}]
    classify(nodes, links)
    assert [(len(args[0]), [l["n"] for l in args[1]], args[2], kwargs) for args, kwargs in calls] == [
        (3, [2, 3, 6], 0, {}),
        (1, [1, 7], 0, {}),
        (1, [1, 7], 0, {}),
    ]


def test_the_grouping_calls_the_key_function_of_the_moment(monkeypatch):
    monkeypatch.setattr(sc, "_feature_key_from_node", lambda n: ("one", n.get("kind", "GLOBAL")))
    records = classify([node("a", "x.py"), node("b", "y.py", "C"), node("c", "z.py", kind="K")])
    assert [(r["repo_relative_path"], r["class_context"], r["source_nodes"]) for r in records] == [
        ("one", "GLOBAL", ["a", "b"]), ("one", "K", ["c"])]


@pytest.mark.parametrize("merged,error", [
    ([], AttributeError),
    ({"ast_nodes": None}, TypeError),
    ({"ast_nodes": ["node"]}, AttributeError),
    ({"ast_nodes": [{"node_id": "n"}], "links": None}, TypeError),
    ({"ast_nodes": [{"node_id": "n"}], "links": [["ast_node_id"]]}, AttributeError),
    ({"ast_nodes": [{"node_id": "n"}], "links": [{"ast_node_id": ["n"]}]}, TypeError),
    ({"ast_nodes": [{"node_id": ["n"]}]}, TypeError),
    ({"ast_nodes": [{"repo_relative_path": ["a.py"]}]}, TypeError),
    ({"ast_nodes": [{"repo_relative_path": 7}]}, AttributeError),
    ({"ast_nodes": [{"calls": None}]}, TypeError),
])
def test_malformed_input_fails(merged, error):
    with pytest.raises(error):
        sc.classify_all_features(merged)
