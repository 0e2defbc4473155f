"""Trait inference, the feature kind by priority, and the record of one feature."""

import pytest

from kestrix.scanner.core import stage1_classifier as sc

class AnyText(str):
    """A text equal to every other."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


FLAGS = ["has_retrieval", "has_tools", "has_llm_judge", "has_loop", "has_agent", "has_task", "has_crew"]
AGENT = {"node_id": "a", "call_type": "agent.definition"}

# (nodes, links, flags that end true)
TRAITS = {
    "nothing": ([], [], set()),
    "role retriever in capitals": ([{"role": "Vector_RETRIEVER"}], [], {"has_retrieval"}),
    "role retrieval is not retriever": ([{"role": "retrieval"}], [], set()),
    "node_type retriever": ([{"node_type": "retriever.query"}], [], {"has_retrieval"}),
    "call kinds in any case": ([{"calls": [{"kind": "x"}, {"kind": "Retriever.Call"}, {"kind": "TOOL.call"}]}], [],
                               {"has_retrieval", "has_tools"}),
    "call entry without kind": ([{"calls": [{}]}], [], set()),
    "tool definition call type": ([{"call_type": "tool.definition"}], [], {"has_tools"}),
    "tool registry call type": ([{"call_type": "tool_registry.register"}], [], {"has_tools"}),
    "non-text role in text form": ([{"role": ["Tool"], "node_type": 7, "call_type": None}], [], {"has_tools"}),
    "agent call type is exact": ([{"call_type": "Agent.Definition"}], [], set()),
    "task and crew without agent": ([{"call_type": "task.definition"}, {"call_type": "crew.invocation"}], [],
                                    {"has_task", "has_crew"}),
    "crew definition": ([{"call_type": "crew.definition"}], [], {"has_crew"}),
    "evaluate stage is exact": ([{"workflow_stage": "Evaluate"}], [], set()),
    "evaluate stage": ([{"workflow_stage": "evaluate"}], [], {"has_llm_judge"}),
    "judge in name": ([{"qualified_name": "AnswerJUDGE.score"}], [], {"has_llm_judge"}),
    "evaluator prompt reference": ([{"prompt_reference": "FAITHFULNESS_EVALUATOR"}], [], {"has_llm_judge"}),
    "judge artifact, no judge node": ([{"node_id": "n"}], [{"gitingest_artifact_id": "git:prompts/JUDGE.md:prompt_block"}],
                                      {"has_llm_judge"}),
    "link without artifact id": ([], [{"ast_node_id": "n"}], set()),
    "rewriter in name, any case": ([{"qualified_name": "Query_REWRITER"}], [], {"has_loop"}),
    "rewrite in name is no loop": ([{"qualified_name": "rewrite_query"}], [], set()),
    "rewrite stage": ([{"workflow_stage": "rewrite"}], [], {"has_loop"}),
    "rerank, refine, iterate names": ([{"qualified_name": "x.ReRank"}, {"qualified_name": "refine_answer"}], [],
                                      {"has_loop"}),
    "iterate stage": ([{"workflow_stage": "iterate"}], [], {"has_loop"}),
    "falsy name and reference": ([{"qualified_name": 0, "prompt_reference": [], "workflow_stage": None}], [], set()),
    "agent alone": ([AGENT], [], {"has_agent"}),
    "agent with a model node": ([AGENT, {"call_type": "llm.call"}], [], {"has_agent", "has_tools"}),
    "model node without agent": ([{"call_type": "llm.call"}], [], set()),
    "agent with invocation": ([AGENT, {"call_type": "agent.invocation"}], [], {"has_agent", "has_tools"}),
    "agent with llm node type": ([AGENT, {"node_type": "llm"}], [], {"has_agent", "has_tools"}),
    "agent with llm role": ([AGENT, {"role": "LLM_caller"}], [], {"has_agent", "has_tools"}),
    "agent delegating": ([{"call_type": "agent.definition", "arguments": {"keyword_args": {"allow_delegation": "False"}}}],
                         [], {"has_agent", "has_tools"}),
    "agent tool names": ([{"call_type": "agent.definition", "arguments": {"keyword_args": {"tool_names": "[]"}}}], [],
                         {"has_agent", "has_tools"}),
    "agent other keywords": ([{"call_type": "agent.definition", "arguments": {"keyword_args": {"role": "'x'"}}}], [],
                             {"has_agent"}),
    "agent, task, crew": ([AGENT, {"call_type": "task.definition"}, {"call_type": "crew.definition"}], [],
                          {"has_agent", "has_task", "has_crew"}),
    "exact texts: a part or more is no match": ([{"workflow_stage": s} for s in ("rewrit", "refined", "eval", "")]
                                                + [{"call_type": c} for c in ("agent.def", "crew.definitions", "task")],
                                                [], set()),
    "exact texts with their own equality": ([{"workflow_stage": AnyText("x")}, {"call_type": AnyText("y")}], [],
                                            {"has_llm_judge", "has_loop", "has_agent", "has_task", "has_crew", "has_tools"}),
    "exact texts that are no str": ([{"workflow_stage": b"evaluate", "call_type": 1}], [], set()),
    "long name, the word at its end": ([{"qualified_name": "Pipeline." * 30 + "ReRanker"}], [], {"has_loop"}),
    "long name, the word cut by its end": ([{"qualified_name": "Pipeline." * 30 + "ReRan"}], [], set()),
    "long node type": ([{"node_type": "Q" * 200 + "Retriever"}], [], {"has_retrieval"}),
}


@pytest.mark.parametrize("nodes,links,true_flags", TRAITS.values(), ids=TRAITS.keys())
def test_trait_rules(nodes, links, true_flags):
    flags = sc._infer_flags_from_nodes(nodes, links)
    assert list(flags) == FLAGS
    assert {k for k, v in flags.items() if v is True} == true_flags
    assert all(v is False for k, v in flags.items() if k not in true_flags)


# (flags that are true, kind); every flag not named is false.
KINDS = [
    (set(), "generic_llm_feature"),
    ({"has_agent", "has_crew"}, "multi_agent_orchestration"),
    ({"has_agent", "has_task", "has_retrieval", "has_loop"}, "multi_agent_orchestration"),
    ({"has_agent"}, "generic_llm_feature"),
    ({"has_agent", "has_tools"}, "tool_agent"),
    ({"has_task", "has_crew"}, "generic_llm_feature"),
    ({"has_retrieval", "has_loop", "has_tools"}, "agentic_rag"),
    ({"has_retrieval", "has_tools"}, "simple_rag"),
    ({"has_llm_judge", "has_tools"}, "tool_agent"),
    ({"has_llm_judge", "has_retrieval"}, "validation_pipeline"),
    ({"has_llm_judge", "has_tools", "has_retrieval"}, "simple_rag"),
    ({"has_loop"}, "generic_llm_feature"),
    ({"has_retrieval"}, "simple_rag"),
]


@pytest.mark.parametrize("true_flags,kind", KINDS)
def test_kind_priority(true_flags, kind):
    assert sc._determine_feature_kind({k: k in true_flags for k in FLAGS}) == kind


def test_kind_reads_flags_only_as_needed():
    four = {"has_retrieval": False, "has_tools": True, "has_llm_judge": False, "has_loop": False}
    assert sc._determine_feature_kind(four) == "tool_agent"
    assert sc._determine_feature_kind({"has_agent": 1, "has_task": "yes"}) == "multi_agent_orchestration"
    assert sc._determine_feature_kind({"has_retrieval": 0, "has_tools": 0, "has_llm_judge": 0}) == "generic_llm_feature"
    with pytest.raises(KeyError, match="has_retrieval"):
        sc._determine_feature_kind({"has_agent": True, "has_loop": True, "has_tools": True, "has_llm_judge": True})


@pytest.mark.parametrize("nodes,links,error", [
    ([{"calls": None}], [], TypeError),
    ([{"calls": [{"kind": None}]}], [], AttributeError),
    ([{"calls": [{"kind": 3}]}], [], AttributeError),
    ([{"calls": ["tool"]}], [], AttributeError),
    (["node"], [], AttributeError),
    ([{"qualified_name": 5}], [], AttributeError),
    ([{"prompt_reference": True}], [], AttributeError),
    ([], [{"gitingest_artifact_id": None}], AttributeError),
    ([], [None], AttributeError),
    ([{"call_type": "agent.definition", "arguments": None}], [], AttributeError),
    ([{"call_type": "agent.definition", "arguments": {"keyword_args": None}}], [], TypeError),
])
def test_values_of_the_wrong_kind_fail(nodes, links, error):
    with pytest.raises(error):
        sc._infer_flags_from_nodes(nodes, links)
    with pytest.raises(error):
        sc.classify_feature(nodes, links)


def test_null_role_and_non_text_types_do_not_fail():
    nodes = [{"role": None, "node_type": None, "call_type": None, "workflow_stage": 3, "qualified_name": None}]
    assert not any(sc._infer_flags_from_nodes(feature_nodes=nodes, links=[]).values())


def test_non_ascii_text_is_lowered_fully():
    # KELVIN SIGN lowers to "k"; DOTTED CAPITAL I lowers to two code points.
    flags = sc._infer_flags_from_nodes([{"qualified_name": "RERAN\u212a"}, {"role": "\u0130 tool"}], [])
    assert (flags["has_loop"], flags["has_tools"]) == (True, True)


def test_feature_record():
    nodes = [{"node_id": "n1", "qualified_name": "q1", "role": "retriever"},
             {"qualified_name": "q2"}, {"node_id": None, "qualified_name": "q3"}, {}, {"node_id": "n1"}]
    links = [{"ast_node_id": "elsewhere", "gitingest_artifact_id": "judge"}]
    record = sc.classify_feature(nodes, links, 0)
    assert record == {"feature_id": "n1", "feature_kind": "validation_pipeline", "has_retrieval": True, "has_tools": False,
                      "has_llm_judge": True, "has_loop": False, "source_nodes": ["n1", "q2", None, None, "n1"]}
    assert list(record) == ["feature_id", "feature_kind", "has_retrieval", "has_tools", "has_llm_judge", "has_loop",
                            "source_nodes"]
    assert sc.classify_feature([{"node_id": None}], [])["feature_id"] is None
    assert sc.classify_feature([{"node_id": ""}], [])["feature_id"] == ""


@pytest.mark.parametrize("count,tools,kind", [(0, False, "generic_llm_feature"), (1, True, "tool_agent"),
                                              (-3, False, "generic_llm_feature"), (0.5, True, "tool_agent")])
def test_pulled_helpers_count_as_tools(count, tools, kind):
    record = sc.classify_feature(feature_nodes=[], links=[], pulled_helper_count=count)
    assert record == {"feature_id": "unknown_feature", "feature_kind": kind, "has_retrieval": False,
                      "has_tools": tools, "has_llm_judge": False, "has_loop": False, "source_nodes": []}


@pytest.mark.parametrize("count", [None, "1"])
def test_pulled_helper_count_that_is_no_number_fails(count):
    with pytest.raises(TypeError):
        sc.classify_feature([], [], count)


def test_classify_feature_calls_the_module_functions_of_the_moment(monkeypatch):
    seen = []

    def infer(feature_nodes, links):
        seen.append((feature_nodes, links))
        return {"has_retrieval": "r", "has_tools": 0, "has_llm_judge": 0, "has_loop": 0}

    monkeypatch.setattr(sc, "_infer_flags_from_nodes", infer)
    monkeypatch.setattr(sc, "_determine_feature_kind", lambda flags: f"kind:{sorted(flags.items())}")
    record = sc.classify_feature([{"node_id": "x"}], ["L"], 2)
    assert seen == [([{"node_id": "x"}], ["L"])]
    assert record["feature_kind"] == ("kind:[('has_llm_judge', 0), ('has_loop', 0), ('has_retrieval', 'r'), "
                                      "('has_tools', True)]")
    assert (record["has_retrieval"], record["has_tools"]) == ("r", True)
