"""Call graphs: nodes, workflow and data-flow edges, evidence, summary and hash."""

import pytest

import kestrix.scanner.core.ast_scanner as sm
from scanner_helpers import short_hash


def det(fid, function, line, call_type="llm.call", callee="create", variables=None, file="a.py"):
    rec = {"file": file, "stage": "detection", "function": function, "call_type": call_type, "callee": callee,
           "line": line, "feature_id": fid}
    if variables is not None:
        rec["arguments"] = {"arg_variables": variables}
    return rec


def wf(functions, edges=(), workflow_id="w", file="a.py"):
    return {"file": file, "workflow_id": workflow_id, "pattern": ["llm"], "functions": list(functions),
            "edges": [{"from": a, "to": b} for a, b in edges]}


class Role(str):
    pass


def links(graph):
    return [(e["from"], e["to"], e["label"]) for e in graph["edges"]]


def test_empty_graph():
    assert sm.build_call_graph([], [], []) == {
        "stage": "call_graph", "graph_id": "call_graph", "nodes": [], "edges": [],
        "summary": {"node_count": 0, "edge_count": 0, "workflow_count": 0, "primary_pattern": "unknown"},
        "hash": short_hash("::")}


def test_nodes_edges_summary_and_hash():
    contexts = [{"file": "a.py", "stage": "context", "symbol_kind": "function", "name": "run",
                 "qualified_name": "app.a.run", "line": 1, "feature_id": "c1", "role": "other"}]
    dets = [det("d2", "run", 4, "tool.call", "pkg.search", ["x"]), det("d1", "run", 2, variables=["x", "q"]),
            det("c1", "run", 9, "validation", "check")]
    graph = sm.build_call_graph(dets, [wf(["run"], [("llm", "tool")], "llm_tool_chain")], contexts)
    assert graph["graph_id"] == "llm_tool_chain_graph"
    assert graph["nodes"] == [
        {"id": "c1", "name": "app.a.run", "display_name": "a.run", "type": "function", "role": "other",
         "file": "a.py", "line": 1, "class_context": None, "symbol_kind": "function"},
        {"id": "d2", "name": "pkg.search", "display_name": "pkg.search", "type": "tool", "role": "tool",
         "file": "a.py", "line": 4, "function": "run", "call_type": "tool.call"},
        {"id": "d1", "name": "create", "display_name": "create", "type": "llm", "role": "llm", "file": "a.py",
         "line": 2, "function": "run", "call_type": "llm.call"}]
    assert graph["edges"][0] == {
        "from": "d1", "to": "d2", "label": "invocation", "edge_type": "invocation", "from_name": "create",
        "to_name": "pkg.search", "from_line": 2, "to_line": 4, "workflow_id": "llm_tool_chain",
        "evidence": {"line_range": [2, 4], "source_function": "run", "target_function": "run",
                     "shared_arguments": ["x"]}}
    assert links(graph) == [("d1", "d2", "invocation"), ("d2", "c1", "invocation")]
    assert graph["summary"] == {"node_count": 3, "edge_count": 2, "workflow_count": 1, "function_nodes": 1,
                                "tool_nodes": 1, "llm_nodes": 1, "primary_pattern": "llm"}
    assert graph["hash"] == short_hash("c1|d1|d2::d1->d2|d2->c1")
    assert list(graph) == ["stage", "graph_id", "nodes", "edges", "summary", "hash"]


def test_first_record_of_an_identifier_makes_its_node():
    contexts = [{"feature_id": "x", "qualified_name": "m.f", "file": "a.py", "line": 1},
                {"feature_id": "x", "qualified_name": "m.g", "file": "a.py", "line": 2}]
    graph = sm.build_call_graph([det("x", "f", 3), det("y", "f", 4), det("y", "f", 5, callee="other")], [], contexts)
    assert [(n["id"], n["name"], n["type"]) for n in graph["nodes"]] == [("x", "m.f", "other"), ("y", "create", "llm")]
    assert graph["nodes"][0]["symbol_kind"] == "unknown" and graph["nodes"][0]["role"] == "other"


@pytest.mark.parametrize("record, node_type", [
    ({"role": "retriever", "symbol_kind": "method"}, "retriever"),
    ({"role": "state", "symbol_kind": "class"}, "state"),
    ({"role": "other", "symbol_kind": "method"}, "function"),
    ({"role": "other", "symbol_kind": "class"}, "class"),
    ({"role": "other"}, "other"),
    ({}, "other"),
    ({"role": "workflow", "symbol_kind": "function"}, "workflow"),
    ({"role": "Tool", "symbol_kind": "function"}, "function"),
    ({"role": "tools", "symbol_kind": "class"}, "class"),
    ({"role": None, "symbol_kind": "method"}, "function"),
    ({"role": Role("agent")}, "agent"),
])
def test_context_node_type(record, node_type):
    assert sm._infer_node_type_from_context(record) == node_type
    # The same type on the node of a graph, as a text of its own class.
    [node] = sm.build_call_graph([], [], [{"feature_id": "c", "qualified_name": "m.f", "file": "a.py", "line": 1,
                                           **record}])["nodes"]
    assert node["type"] == node_type and type(node["type"]) is str


@pytest.mark.parametrize("call_type, callee, node_type, role", [
    ("llm.call", "judge_answer", "validator", "validator"),
    ("llm.call", "get_judge", "llm", "llm"),
    ("llm.call", "Has_Score", "llm", "llm"),
    ("llm.call", "", "llm", "llm"),
    ("tool.definition", "@tool", "tool", "tool"),
    ("retriever.invocation", "invoke", "retriever", "retriever"),
    ("validation", "x", "validator", "validator"),
    ("validator.invocation", "x", "validator", "validator"),
    ("agent.definition", "Agent", "call", "other"),
    ("graph.invocation", "invoke", "call", "other"),
    ("prompt.definition", "=p", "call", "other"),
])
def test_detection_node_type_and_role(call_type, callee, node_type, role):
    assert sm._infer_node_type_from_detection({"call_type": call_type, "callee": callee}) == node_type
    assert sm._infer_role_from_call_type(call_type, callee) == role
    assert sm._infer_role_from_call_type("llm.call") == "llm"
    [node] = sm.build_call_graph([det("d", "f", 1, call_type=call_type, callee=callee)], [], [])["nodes"]
    assert (node["type"], node["role"]) == (node_type, role)


@pytest.mark.parametrize("source, target, pairs, label", [
    ("llm.call", "validation", [], "invocation"),
    ("llm.call", "validation", [("llm", "validator")], "validation"),
    ("llm.call", "validation", [("llm", "tool")], "invocation"),
    ("validation", "llm.call", [("validator", "llm")], "regeneration"),
    ("retriever.invocation", "llm.call", [("retriever", "llm")], "data_flow"),
    ("tool.call", "retriever.invocation", [("tool", "retriever")], "data_flow"),
    ("tool.call", "llm.call", [("tool", "llm")], "invocation"),
    ("agent.definition", "llm.call", [("agent", "llm")], "invocation"),
    ("llm.call", "validation", [("llm", "tool"), ("tool", "validator"), ("llm", "validator")], "validation"),
    ("tool.call", "llm.call", [("tool", "llm"), ("llm", "validator")], "invocation"),
    ("llm.call", "tool.call", [("x", "tool"), ("llm", "x"), ("llm", "tool")], "invocation"),
])
def test_edge_label(source, target, pairs, label):
    wf_edges = [{"from": a, "to": b} for a, b in pairs]
    assert sm._get_edge_label_from_workflow(source, target, wf_edges) == label
    # Any iterable of pairs, read in order until the first that joins the roles.
    read = []
    def pairs_read():
        for e in wf_edges:
            read.append(e)
            yield e
    assert sm._get_edge_label_from_workflow(source, target, pairs_read()) == label
    assert sm._get_edge_label_from_workflow(source, target, tuple(wf_edges)) == label
    joined = [e for e in wf_edges if (e["from"], e["to"]) == (sm._infer_role_from_call_type(source),
                                                            sm._infer_role_from_call_type(target))]
    assert read == (wf_edges[:wf_edges.index(joined[0]) + 1] if joined else wf_edges)


@pytest.mark.parametrize("label, edge_type", [
    ("depends_on", "data_flow"), ("check_data", "validation"), ("RETRY", "regeneration"),
    ("invocation", "invocation"), ("Feedback_Loop", "regeneration"), ("validation", "validation"),
    ("data_flow", "data_flow"), ("regeneration", "regeneration"), ("".join(["data", "_flow"]), "data_flow"),
])
def test_edge_type(label, edge_type):
    assert sm._categorize_edge_type(label) == edge_type


@pytest.mark.parametrize("name, display", [
    ("base_agent_2.RagMysqlAgent.answer", "RagMysqlAgent.answer"), ("a.b.c.d", "c.d"), ("simple", "simple"),
    ("", ""), (None, None), ("a.b", "a.b"), ("a.", "a."), (".a", ".a"), ("..", "."), ("...", "."), ("a..b", ".b"),
    ("é.ü.ß", "ü.ß"), ("x.\udcff.\U0001f600", "\udcff.\U0001f600"),
])
def test_display_name(name, display):
    assert sm._normalize_node_name(name) == display
    dets = [det("d", "f", 1, callee=name)] if isinstance(name, str) else []
    graph = sm.build_call_graph(dets, [], [{"feature_id": "c", "qualified_name": name, "file": "a.py", "line": 1}])
    assert [n["display_name"] for n in graph["nodes"]] == [display] * (1 + len(dets))


def test_workflow_edges_follow_line_order_and_are_not_repeated():
    dets = [det("c", "f", 30), det("a", "f", 10), det("b", "f", 20), det("s1", "g", 5), det("s2", "g", 5)]
    graph = sm.build_call_graph(dets, [wf(["f", "g"], workflow_id="first"), wf(["f"], workflow_id="second")], [])
    wf_edges = [(e["from"], e["to"], e["workflow_id"]) for e in graph["edges"] if "workflow_id" in e]
    assert wf_edges == [("s1", "s2", "first"), ("s2", "a", "first"), ("a", "b", "first"), ("b", "c", "first")]
    lonely = sm.build_call_graph([det("a", "f", 1)], [wf(["f"], workflow_id="only")], [])
    assert lonely["graph_id"] == "only_graph" and lonely["edges"] == []


def test_data_flow_edges():
    dets = [det("A", "f", 1, variables=["x", "y", "z"]), det("B", "f", 3, variables=[]),
            det("C", "f", 7, variables=["z", "y", "w"]), det("D", "g", 8, variables=["x"])]
    graph = sm.build_call_graph(dets, [], [])
    assert links(graph) == [("A", "B", "depends_on"), ("A", "C", "depends_on"), ("B", "C", "depends_on")]
    a_c = graph["edges"][1]
    assert a_c == {"from": "A", "to": "C", "label": "depends_on", "edge_type": "data_flow", "from_name": "create",
                   "to_name": "create", "from_line": 1, "to_line": 7,
                   "evidence": {"shared_variables": ["y", "z"], "line_proximity": 6}}
    assert graph["edges"][0]["evidence"] == {"shared_variables": [], "line_proximity": 2}


def test_data_flow_skips_joined_pairs_and_self_links():
    dets = [det("A", "f", 1), det("B", "f", 2), det("C", "f", 3, "tool.call"), det("C", "f", 4, "tool.call")]
    # The workflow joins A->B (any label stops a data-flow edge in the same
    # direction); C->B is joined the other way round only.
    graph = sm.build_call_graph(dets, [wf(["f"], [("llm", "tool")])], [])
    assert [(e["from"], e["to"], e["edge_type"]) for e in graph["edges"]] == [
        ("A", "B", "invocation"), ("B", "C", "invocation"), ("C", "C", "invocation")]
    edges, edge_set = [{"from": "B", "to": "A"}], set()
    sm._infer_data_flow_edges(dets[:2] + dets[2:], edges, edge_set)
    assert [(e["from"], e["to"]) for e in edges] == [("B", "A"), ("A", "B"), ("B", "C")]
    assert edge_set == {("A", "B", "depends_on"), ("B", "C", "depends_on")}


def test_functions_of_equal_name_in_other_files_are_not_joined():
    dets = [det("a1", "main", 1), det("b1", "main", 2, file="b.py"), det("a2", "main", 3),
            det("b2", "<module>", 1, file="b.py"), det("a3", "<module>", 9)]
    graph = sm.build_call_graph(dets, [wf(["main"]), wf(["main"], file="b.py")], [])
    assert [(e["from"], e["to"]) for e in graph["edges"]] == [("a1", "a2")]
    # A workflow without a file is matched by name alone.
    unfiled = {"workflow_id": "w", "functions": ["main"], "edges": []}
    assert links(sm.build_call_graph(dets[:3], [unfiled], []))[:2] == [("a1", "b1", "invocation"),
                                                                    ("b1", "a2", "invocation")]


def test_edge_evidence():
    a, b = det("A", "f", 1, variables=["q", "m", "k"]), det("B", "g", 5, variables=["k", "q"])
    assert sm._extract_edge_evidence(a, b) == {"line_range": [1, 5], "source_function": "f",
                                               "target_function": "g", "shared_arguments": ["k", "q"]}
    assert list(sm._extract_edge_evidence(a, det("C", "f", 2))) == ["line_range", "source_function",
                                                                   "target_function"]


def test_summary():
    nodes = [{"type": "function"}, {"type": "llm"}, {"type": "function"}]
    first, second = {"pattern": ["retriever", "llm"]}, {"pattern": ["tool"]}
    assert sm._generate_graph_summary(nodes, [1], [first, second]) == {
        "node_count": 3, "edge_count": 1, "workflow_count": 2, "function_nodes": 2, "llm_nodes": 1,
        "primary_pattern": "retriever \u2192 llm"}
    assert sm._generate_graph_summary([], [], [{}, second])["primary_pattern"] == "unknown"


def test_edge_and_summary_steps_are_looked_up_on_the_module(monkeypatch):
    monkeypatch.setattr(sm, "_categorize_edge_type", lambda label: "custom-" + label)
    monkeypatch.setattr(sm, "_generate_graph_summary", lambda nodes, edges, workflows: {"n": len(nodes)})
    calls = []
    monkeypatch.setattr(sm, "_infer_data_flow_edges", lambda d, e, s: calls.append(set(s)))
    graph = sm.build_call_graph([det("A", "f", 1), det("B", "f", 2)], [wf(["f"])], [])
    assert graph["edges"][0]["edge_type"] == "custom-invocation" and graph["summary"] == {"n": 2}
    assert calls == [{("A", "B", "invocation")}]


def test_missing_keys_raise():
    with pytest.raises(KeyError):
        sm.build_call_graph([{"function": "f", "line": 1}], [], [])
    with pytest.raises(KeyError):
        sm.build_call_graph([det("A", "f", 1), det("B", "f", 2)], [{"functions": ["f"], "file": "a.py"}], [])


def ctx(fid, qualified, line=1, **extra):
    return {"file": "a.py", "stage": "context", "qualified_name": qualified, "line": line, "feature_id": fid,
            **extra}


def without(rec, key):
    return {k: v for k, v in rec.items() if k != key}


_MIXED = [det("d2", "run", 4, "tool.call", "pkg.search", ["x"]), det("d1", "run", 2, variables=["x", "q"]),
          det("c1", "run", 9, "validation", "check", ("q", 3)), det("r", "run", 1, "retriever.call", "Store.find"),
          det("e", "other", 3, "llm.call", "Judge.evaluate", ["x"]), det("f", "other", 5, variables=["x"]),
          det("g", "other", 5, "tool.call", variables=["x", "y"], file="b.py")]

# Each case runs once with plain lists (the records read once each) and once
# with the same records in tuples (the general pass): graphs and errors agree.
GRAPH_CASES = [
    ("mixed", _MIXED,
     [wf(["run"], [("llm", "tool"), ("retriever", "llm")], "rag"), wf(["other", "run", "other"], [], "two")],
     [ctx("c1", "app.a.run", symbol_kind="function", role="other"), ctx("k", "app.a.K", 7, symbol_kind="class"),
      ctx("t", "t", 8, role="tool", class_context="K")]),
    ("texts beyond ASCII", [det("\u00e9", "f", 1, callee="\u00fcber.call"), det("b", "f", 2, "tool.call")],
     [wf(["f"], workflow_id="\u00e9t\u00e9")], [ctx("\u00e9", "m.\u00e9")]),
    ("unfiled workflow, repeated and unknown functions",
     [det("a", "main", 3), det("b", "main", 1, file="b.py"), det("c", "aux", 2)],
     [{"workflow_id": "w", "functions": ["main", "aux", "main", "none"], "edges": [{"from": "llm", "to": "llm"}]}],
     []),
    ("identifiers repeated", [det("c1", "f", 2), det("c1", "f", 3, "tool.call"), det("x", "f", 3)],
     [wf(["f"], [("tool", "llm")])], [ctx("c1", "m.f"), ctx("c1", "m.g")]),
    ("lines that are not integers", [det("a", "f", 2.5), det("b", "f", 1), det("c", "f", True)], [wf(["f"])], []),
    ("lines that do not compare", [det("a", "f", "2"), det("b", "f", 1)], [wf(["f"])], []),
    ("functions that are not texts", [det("a", 7, 1), det("b", 7, 2)], [wf([7])], []),
    ("arguments of other shapes",
     [dict(det("a", "f", 1), arguments={}), dict(det("b", "f", 2), arguments={"arg_variables": "xy"}),
      dict(det("c", "f", 3), arguments={"arg_variables": ["x", 1]}), det("d", "f", 4, variables=["y", 1])],
     [wf(["f"])], []),
    ("arguments that are not a mapping", [dict(det("a", "f", 1), arguments=[]), det("b", "f", 2)], [wf(["f"])], []),
    ("call type that is not a text", [det("a", "f", 1, None), det("b", "f", 2)], [wf(["f"])], []),
    ("callee that is not a text", [det("a", "f", 1, callee=None), det("b", "f", 2)], [wf(["f"])], []),
    ("no function", [det("a", "f", 1), without(det("b", "f", 2), "function")], [], []),
    ("no line in a workflow", [det("a", "f", 1), without(det("b", "f", 2), "line")], [wf(["f"])], []),
    ("no line outside workflows", [det("a", "f", 1), without(det("b", "g", 2), "line")], [wf(["f"])], []),
    ("no feature id", [without(det("a", "f", 1), "feature_id")], [], []),
    ("no callee on a repeated identifier", [det("a", "f", 1), without(det("a", "f", 2), "callee")],
     [wf(["f"])], []),
    ("no call type on a repeated identifier", [det("a", "f", 1), without(det("a", "f", 2), "call_type")],
     [wf(["f"])], []),
    ("no call type after one that is not a text",
     [det("a", "f", 5), det("b", "f", 6), det("a", "f", 1, None), without(det("b", "f", 2), "call_type")],
     [wf(["f"])], []),
    ("no file", [without(det("a", "f", 1), "file"), det("b", "f", 2)], [wf(["f"])], []),
    ("no workflow id", [det("a", "f", 1), det("b", "f", 2)], [without(wf(["f"]), "workflow_id")], []),
    ("no qualified name", [], [], [without(ctx("a", "m.f"), "qualified_name")]),
]


@pytest.mark.parametrize("dets, workflows, contexts", [c[1:] for c in GRAPH_CASES], ids=[c[0] for c in GRAPH_CASES])
def test_plain_records_give_what_the_general_pass_gives(dets, workflows, contexts):
    outcomes = []
    for wrap in (list, tuple):
        try:
            outcomes.append(repr(sm.build_call_graph(wrap(dets), wrap(workflows), wrap(contexts))))
        except Exception as e:  # the same error, raised at the same point
            outcomes.append((type(e), e.args))
    assert outcomes[0] == outcomes[1]


class Kind(str):
    pass


class Node(dict):
    pass


def reference_type_counts(nodes):
    counts = {}
    for node in nodes:
        counts[node["type"]] = counts.get(node["type"], 0) + 1
    return {f"{t}_nodes": n for t, n in counts.items()}


@pytest.mark.parametrize("nodes", [
    [{"type": "llm"}, {"type": "tool"}, {"type": "llm"}, {"type": "function"}, {"type": "tool"}],
    [{"type": "llm"}, {"type": "".join(["l", "lm"])}],  # equal texts, other objects
    [{"type": "llm"}, {"type": Kind("llm")}, {"type": Kind("tool")}],
    [{"type": 1}, {"type": 1.0}, {"type": True}, {"type": "1"}],
    [Node(type="llm"), {"type": "llm"}],
    [{"type": "\udc80"}, {"type": "\udc80"}, {"type": "é"}],
    [{"type": "x" * 300}] * 3,
])
def test_summary_counts_node_types_in_order(nodes):
    summary = sm._generate_graph_summary(nodes, [], [])
    counts = {k: v for k, v in summary.items() if k.endswith("_nodes")}
    assert list(counts.items()) == list(reference_type_counts(nodes).items())
    assert list(summary) == ["node_count", "edge_count", "workflow_count", *counts, "primary_pattern"]


def test_summary_needs_node_types():
    with pytest.raises(KeyError):
        sm._generate_graph_summary([{"type": "llm"}, {"name": "untyped"}], [], [])
