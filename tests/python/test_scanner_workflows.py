"""Workflow patterns of a file's detections and their classification."""

import pytest

import kestrix.scanner.core.ast_scanner as sm
from scanner_helpers import short_hash


def det(function, line, call_type="llm.call", callee="create", file="a.py", **extra):
    rec = {"file": file, "stage": "detection", "function": function, "call_type": call_type, "callee": callee,
           "line": line, "feature_id": f"{file}:{line}:{callee}"}
    rec.update(extra)
    return rec


def ctx(qualified_name, role, file="a.py", module="a"):
    return {"file": file, "stage": "context", "name": qualified_name.rsplit(".", 1)[-1],
            "qualified_name": f"{module}.{qualified_name}" if module else qualified_name,
            "module_context": module, "role": role}


def summary(workflows):
    return [(w["workflow_id"], w["pattern"], w["functions"], w["evidence_lines"]) for w in workflows]


@pytest.mark.parametrize("roles, context, expected", [
    (["llm"], "initialize_agent", "agentic_setup_workflow"),
    (["llm"], "setup_rag", "rag_initialization_workflow"),
    (["llm"], "configure", "initialization_workflow"),
    (["tool"], "configure_tools", "tool_initialization_workflow"),
    (["retriever"], "setup", "retriever_workflow"),
    (["retriever", "tool", "llm"], "setup", "agentic_initialization_workflow"),
    (["retriever", "llm", "retriever"], "bootstrap", "initialization_workflow"),
    (["retriever", "tool", "llm"], "answer", "complex_agentic_workflow"),
    (["retriever", "tool", "llm"], "rag_answer", "complex_rag_agentic_workflow"),
    (["retriever", "llm"], "<module>", "rag_chain"),
    (["retriever", "llm"], "RagAgent", "agentic_rag_chain"),
    (["retriever", "llm", "validator"], "answer", "rag_with_validation"),
    (["retriever", "llm", "validator"], "my_agent", "agentic_rag_with_validation"),
    (["tool", "llm"], "answer", "agentic_workflow"),
    (["tool", "llm"], "storage_loader", "rag_agentic_workflow"),
    (["llm", "tool"], "answer", "llm_tool_chain"),
    (["llm", "tool"], "paragraph_writer", "rag_llm_tool_chain"),
    (["validator"], "x", "evaluation_workflow"),
    (["llm", "validator"], "x", "llm_evaluation_chain"),
    (["llm", "validator"], "rag", "rag_evaluation_chain"),
    (["validator", "llm"], "x", "validator_llm_workflow"),
    (["agent", "llm"], "x", "agent_initialization_workflow"),
    (["agent", "task", "crew", "orchestration"], "x", "multi_agent_sequential_workflow"),
    (["crew", "orchestration"], "x", "multi_agent_orchestration_workflow"),
    (["agent", "llm", "tool"], "x", "complex_agentic_workflow"),
    (["llm", "retriever", "llm"], "x", "multi_step_workflow"),
    (["llm", "retriever", "llm"], "Agentic", "multi_step_agentic_workflow"),
    (["llm", "retriever", "llm"], "rag", "multi_step_rag_workflow"),
    (["llm"], "ChatBot", "chat_workflow"),
    (["llm"], "x", "llm_workflow"),
    (["tool"], "x", "tool_workflow"),
    (["graph"], "initial_state", "graph_workflow"),
    ([], "x", "_workflow"),
])
def test_classification(roles, context, expected):
    assert sm._classify_workflow(roles, context, "ignored.py", {"ignored"}) == expected


def test_record_shape_pattern_and_edges():
    dets = [det("run", 3, "tool.call", "invoke"), det("run", 1), det("run", 2), det("run", 5),
            det("run", 4, "llm.config", "ChatOpenAI")]
    [rec] = sm.detect_workflow_patterns(dets, [])
    assert rec == {
        "file": "a.py", "stage": "workflow", "workflow_id": "complex_agentic_workflow",
        "pattern": ["llm", "tool", "llm"], "functions": ["run"],
        "edges": [{"from": "llm", "to": "tool"}, {"from": "tool", "to": "llm"}],
        "evidence_lines": [1, 2, 3, 5], "confidence": 1.0,
        "hash": short_hash("a.py:complex_agentic_workflow:llm_tool_llm")}


@pytest.mark.parametrize("dets, expected", [
    ([], []),
    ([det("f", 1), det("g", 2), {"stage": "context"}, {"file": "a.py"}], []),
    ([det("f", 1, "prompt.definition", "=p"), det("f", 2, "prompt.definition", "=q")], []),
    ([det("f", 1, "llm.config", "ChatOpenAI"), det("f", 2)], [("llm_workflow", ["llm"], ["f"], [2])]),
    ([det("f", 1), det("f", 2), det("f", 3)], [("llm_workflow", ["llm"], ["f"], [1, 2, 3])]),
    ([det("f", 4), det("f", 4, "tool.call", "run")], [("llm_tool_chain", ["llm", "tool"], ["f"], [4, 4])]),
    ([{"stage": "detection", "call_type": "llm.call", "line": 1}, {"stage": "detection", "call_type": "llm.call"}],
     [("llm_workflow", ["llm"], [""], [0, 1])]),
    # One call each in two methods: only the class group has two detections.
    ([det("A.b", 1), det("A.c", 2)], [("llm_workflow", ["llm"], ["A.b", "A.c"], [1, 2])]),
])
def test_groups_and_roles(dets, expected):
    assert summary(sm.detect_workflow_patterns(dets, [])) == expected


@pytest.mark.parametrize("detection, role", [
    (det("f", 1, "prompt.definition", "=search_prompt"), "retriever"),
    (det("f", 1, "llm.call", "web_search"), "llm"),
    (det("f", 1, "tool.call", "Retriever"), "retriever"),
    (det("f", 1, "graph.invocation", "invoke"), "graph"),
    (det("f", 1, "ui.event.invocation", "on_click"), "ui"),
    (det("f", 1, "crew.invocation", "kickoff"), "orchestration"),
])
def test_detection_roles(detection, role):
    [rec] = sm.detect_workflow_patterns([detection, det("f", 9, "validation", "check")], [])
    assert rec["pattern"][0] == role


class Text(str):
    pass


@pytest.mark.parametrize("call_type", ["tool.call", "tool.definition", "agent.definition", "crew.invocation",
                                       Text("tool.call"), Text("crew.invocation"), "tool.calls", "Tool.call"])
@pytest.mark.parametrize("callee", ["Retriever.get", "RESEARCH", "reSeArch_docs", "store.similarity_search",
                                    "retrieve", "RETRIEv", "retrie", "fetch", "", "\uff32etriever",
                                    "RETR\u0130EV", "SEARCH\u00e9", "s\u00e9arch", "\u212aRETRIEVE", "se-arch"])
def test_retriever_callees_and_call_types(call_type, callee):
    # Case folding of any text and the rows of call types, against the rule
    # itself: a callee naming a search or retrieval plays the retriever
    # unless the call is an LLM's.
    rows = {"tool.call": "tool", "tool.definition": "tool", "agent.definition": "agent",
            "crew.invocation": "orchestration"}
    role = rows.get(call_type) or (call_type.split(".")[0] if ".invocation" in call_type else None)
    if "retriev" in callee.lower() or "search" in callee.lower():
        role = "retriever"
    recs = sm.detect_workflow_patterns([det("f", 1, call_type, callee), det("f", 9, "validation", "check")], [])
    assert [r["pattern"] for r in recs] == [[role, "validator"] if role else ["validator"]]


def test_a_method_and_its_class_with_the_same_evidence_keep_the_preferred_id():
    dets = [det("RagAgent.initialize", 10), det("RagAgent.initialize", 12, "tool.call", "run")]
    [rec] = sm.detect_workflow_patterns(dets, [])
    assert rec["workflow_id"] == "agentic_initialization_workflow" and rec["functions"] == ["RagAgent.initialize"]


def test_own_detections_stay_with_nested_ones_in_line_order():
    # A class body's own detections and a function's own ones stay in the group
    # that also holds the detections of its methods or nested functions.
    dets = [det("A", 1), det("A.run", 5, "tool.call", "t"), det("A", 9, "validation", "v"),
            det("f", 20), det("f.inner", 21, "tool.call", "t"), det("f", 22, "tool.call", "u")]
    assert summary(sm.detect_workflow_patterns(dets, [])) == [
        ("complex_agentic_workflow", ["llm", "tool", "validator"], ["A", "A.run"], [1, 5, 9]),
        ("llm_tool_chain", ["llm", "tool"], ["f", "f.inner"], [20, 21, 22]),
    ]


def test_retriever_definitions_are_matched_by_file_and_name_within_the_file():
    contexts = [ctx("DocStore.fetch", "retriever"), ctx("lookup", "retriever"), ctx("run", "retriever", file="b.py",
                                                                                 module="b")]
    dets = [det("DocStore.fetch", 1), det("DocStore.fetch", 2, "tool.call", "t"),  # the method's own role
            det("fetch", 10), det("fetch", 11, "tool.call", "t"),  # a function named like the method
            det("lookup", 20), det("lookup", 21, "tool.call", "t"),
            det("run", 30), det("run", 31, "tool.call", "t")]  # named like a retriever of another file
    patterns = [w["pattern"] for w in sm.detect_workflow_patterns(dets, contexts)]
    assert patterns == [["retriever"], ["llm", "tool"], ["retriever"], ["llm", "tool"]]


def test_several_files_in_one_call():
    dets = [det("run", 2, file="b.py"), det("run", 1), det("run", 1, "tool.call", "t", file="b.py"), det("run", 5)]
    recs = sm.detect_workflow_patterns(dets, [])
    assert [(r["file"], r["pattern"], r["evidence_lines"]) for r in recs] == [
        ("b.py", ["tool", "llm"], [1, 2]), ("a.py", ["llm"], [1, 5])]


def test_classification_is_looked_up_on_the_module(monkeypatch):
    seen = []

    def classify(roles, context_name, file_path, functions):
        seen.append((list(roles), context_name, file_path, sorted(functions)))
        return "custom"

    monkeypatch.setattr(sm, "_classify_workflow", classify)
    [rec] = sm.detect_workflow_patterns([det("f", 1), det("f", 2, "tool.call", "t")], [])
    assert rec["workflow_id"] == "custom" and rec["hash"] == short_hash("a.py:custom:llm_tool")
    assert seen == [(["llm", "tool"], "f", "a.py", ["f"])]


def test_bad_records_raise():
    with pytest.raises(AttributeError):
        sm.detect_workflow_patterns([det("f", 1, callee=3), det("f", 2)], [])
    with pytest.raises(TypeError):
        sm.detect_workflow_patterns([det("f", "1"), det("f", 2)], [])


class Role(str):
    pass


class Record(dict):
    pass


@pytest.mark.parametrize("contexts, pattern", [
    ([ctx("fetch", "retriever")], ["retriever"]),
    ([ctx("fetch", "tool")], ["llm", "tool"]),
    ([ctx("fetch", "retriever"), ctx("fetch", "tool")], ["llm", "tool"]),  # the last definition of a name counts
    ([ctx("fetch", "tool"), ctx("fetch", "retriever")], ["retriever"]),
    ([ctx("fetch", Role("retriever"))], ["retriever"]),
    ([Record(ctx("fetch", "retriever"))], ["retriever"]),
    ([ctx("fetch", "retriever", module=None)], ["retriever"]),
    ([ctx("fetch", "retriever", file="b.py")], ["llm", "tool"]),
    ([{**ctx("fetch", "retriever"), "stage": "signature"}], ["llm", "tool"]),
    ([{**ctx("fetch", "tool"), "role": None}, ctx("other", "retriever")], ["llm", "tool"]),
    ([], ["llm", "tool"]),
])
def test_retriever_roles_of_definitions(contexts, pattern):
    # Only a context record naming the detections' function as a retriever
    # makes them retrievers, whatever else the records hold.
    dets = [det("fetch", 1), det("fetch", 2, "tool.call", "t")]
    assert [w["pattern"] for w in sm.detect_workflow_patterns(dets, contexts)] == [pattern]
