// Trait inference: which of the seven traits (retrieval, tools, judge, loop,
// agent, task, crew) one feature has, from the fields of its nodes and links.
#include "classifier.hpp"
#include "fields.hpp"

namespace kx::classifier {

namespace {

// The seven traits as plain booleans; every pass only ever sets a flag, so a trait found through
// any node stays set.
struct Flags {
    bool retrieval = false, tools = false, judge = false, loop = false, agent = false, task = false, crew = false;
};

py::object empty_text() { return py::reinterpret_borrow<py::object>(KX_NAME("")); }

// Pass 1: call kinds, node types / roles / call types, definitions.
void pass_kinds(py::handle node, Flags& f) {
    // A node without calls reads an empty tuple; each call kind is lowered and searched, so a kind
    // of "RetrieverTool" sets both retrieval and tools.
    py::object calls = get(node, KX_NAME("calls"), py::tuple());
    for_each(calls, [&](py::handle call) {
        Lowered kind(get(call, KX_NAME("kind"), empty_text()));
        if (kind.contains(KX_NAME("retriever"))) f.retrieval = true;
        if (kind.contains(KX_NAME("tool"))) f.tools = true;
    });
    py::object call_type = get(node, KX_NAME("call_type"));
    // Each of the three fields is lowered once through text_form, so a missing or falsy field
    // tests as empty text and a non-str value is tested by its str().
    Lowered forms[] = {text_form(get(node, KX_NAME("node_type"))), text_form(get(node, KX_NAME("role"))),
                       text_form(call_type)};
    for (const Lowered& form : forms)
        if (form.contains(KX_NAME("retriever"))) f.retrieval = true;
    for (const Lowered& form : forms)
        if (form.contains(KX_NAME("tool"))) f.tools = true;
    // Definitions are matched exactly, not by containment: "agent.definition" sets agent, but
    // "Agent.Definition" does not.
    if (equal_text(call_type, KX_NAME("agent.definition"))) f.agent = true;
    if (equal_text(call_type, KX_NAME("task.definition"))) f.task = true;
    if (equal_text(call_type, KX_NAME("crew.definition")) || equal_text(call_type, KX_NAME("crew.invocation"))) f.crew = true;
}

// The field's value when set, lowered; an unset value gives no text to test.
bool set_text_contains(py::handle node, py::handle key, std::initializer_list<py::handle> words) {
    // Unlike text_form, this lowers the raw value with its own lower(), so a set non-str value
    // such as a number raises AttributeError.
    py::object value = get(node, key);
    if (!kx::truthy(value)) return false;
    Lowered low(value);
    for (py::handle w : words)
        if (low.contains(w)) return true;
    return false;
}

// Pass 2: a judge by workflow stage, name or prompt reference.
void pass_judge(py::handle node, Flags& f) {
    // The stage must equal "evaluate" exactly; a missing stage reads as None and never matches.
    if (equal_text(get(node, KX_NAME("workflow_stage")), KX_NAME("evaluate"))) f.judge = true;
    if (set_text_contains(node, KX_NAME("qualified_name"), {KX_NAME("judge")})) f.judge = true;
    if (set_text_contains(node, KX_NAME("prompt_reference"), {KX_NAME("evaluator"), KX_NAME("judge")})) f.judge = true;
}

// Pass 4: a loop by name or workflow stage.
void pass_loop(py::handle node, Flags& f) {
    // The needle is "rewriter", so a name like query_rewrite does not set the loop by name; the
    // stage test below matches "rewrite" exactly instead.
    if (set_text_contains(node, KX_NAME("qualified_name"),
                          {KX_NAME("rewriter"), KX_NAME("rerank"), KX_NAME("refine"), KX_NAME("iterate")}))
        f.loop = true;
    py::object stage = get(node, KX_NAME("workflow_stage"));
    if (equal_text(stage, KX_NAME("rewrite")) || equal_text(stage, KX_NAME("refine")) || equal_text(stage, KX_NAME("iterate")))
        f.loop = true;
}

// A node counts as a model call by its exact call type or node type, or by "llm" anywhere in its
// lowered role.
bool is_model_node(py::handle node) {
    py::object call_type = get(node, KX_NAME("call_type"));
    if (equal_text(call_type, KX_NAME("llm.call")) || equal_text(call_type, KX_NAME("agent.invocation"))) return true;
    if (equal_text(get(node, KX_NAME("node_type")), KX_NAME("llm"))) return true;
    return text_form(get(node, KX_NAME("role"))).contains(KX_NAME("llm"));
}

// Pass 5 (agents only): a model node, or an agent defined with tools or delegation.
void pass_agent_tools(py::handle nodes, Flags& f) {
    bool model = false;
    for_each(nodes, [&](py::handle node) {
        // Once one node has matched, is_model_node is no longer called, although the iteration
        // still visits the remaining nodes.
        if (!model && is_model_node(node)) model = true;
    });
    if (model) f.tools = true;
    for_each(nodes, [&](py::handle node) {
        if (!equal_text(get(node, KX_NAME("call_type")), KX_NAME("agent.definition"))) return;
        // Missing arguments or keyword_args read as empty dicts; only the presence of a key
        // matters, so tools=[] still sets the tools trait.
        py::object keyword_args = get(get(node, KX_NAME("arguments"), py::dict()), KX_NAME("keyword_args"), py::dict());
        for (py::handle key : {KX_NAME("tools"), KX_NAME("allow_delegation"), KX_NAME("tool_names")}) {
            if (kx::has(keyword_args, key)) {
                f.tools = true;
                break;
            }
        }
    });
}

Flags infer(py::handle nodes, py::handle links) {
    Flags f;
    for_each(nodes, [&](py::handle node) { pass_kinds(node, f); });
    for_each(nodes, [&](py::handle node) { pass_judge(node, f); });
    // Pass 3 reads the links given for this feature: an artifact id containing evaluator or judge
    // marks a judge, and a missing id reads as empty text.
    for_each(links, [&](py::handle link) {
        Lowered id(get(link, KX_NAME("gitingest_artifact_id"), empty_text()));
        if (id.contains(KX_NAME("evaluator")) || id.contains(KX_NAME("judge"))) f.judge = true;
    });
    for_each(nodes, [&](py::handle node) { pass_loop(node, f); });
    // Pass 5 needs pass 1 to have found an agent definition first, and it can only add tools.
    if (f.agent) pass_agent_tools(nodes, f);
    return f;
}

}  // namespace

py::dict infer_flags_from_nodes(py::handle feature_nodes, py::handle links) {
    // A new dict is built on each call and always holds all seven keys, so the required lookups in
    // determine_feature_kind succeed on it.
    Flags f = infer(feature_nodes, links);
    py::dict flags;
    flags[KX_NAME("has_retrieval")] = py::bool_(f.retrieval);
    flags[KX_NAME("has_tools")] = py::bool_(f.tools);
    flags[KX_NAME("has_llm_judge")] = py::bool_(f.judge);
    flags[KX_NAME("has_loop")] = py::bool_(f.loop);
    flags[KX_NAME("has_agent")] = py::bool_(f.agent);
    flags[KX_NAME("has_task")] = py::bool_(f.task);
    flags[KX_NAME("has_crew")] = py::bool_(f.crew);
    return flags;
}

void register_traits(py::module_& m) {
    m.def(
        "_infer_flags_from_nodes",
        [](py::object feature_nodes, py::object links) { return infer_flags_from_nodes(feature_nodes, links); },
        py::arg("feature_nodes"), py::arg("links"),
        "The seven trait flags of one feature, from its nodes and the links given.");
}

}  // namespace kx::classifier
