// The feature kind by fixed priority, and the record of one classified feature.
#include "classifier.hpp"
#include "fields.hpp"

namespace kx::classifier {

// The shared namespace through which the module's functions call each other by name; it is
// allocated once and never deleted, so the reference stays valid for the whole process.
kx::ModuleNamespace& functions() {
    static kx::ModuleNamespace* fns = new kx::ModuleNamespace();  // kept for the process
    return *fns;
}

namespace {

// flags[key], read for its truth value (KeyError when absent).
bool required(py::handle flags, py::handle key) {
    // Unlike optional, a missing key raises KeyError here, so a flags mapping must carry the four
    // core traits.
    PyObject* v = PyObject_GetItem(flags.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return kx::truthy(py::reinterpret_steal<py::object>(v));
}

// flags.get(key), read for its truth value (absent counts as false).
bool optional(py::handle flags, py::handle key) { return kx::truthy(get(flags, key)); }

py::object item(py::handle mapping, py::handle key) {
    PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

}  // namespace

py::str determine_feature_kind(py::handle flags) {
    auto kind = [](py::handle name) { return py::reinterpret_borrow<py::str>(name); };
    // The first rule that matches wins: with has_agent and has_crew true the kind is
    // multi_agent_orchestration even if retrieval and loop are also set. The agent, task and crew
    // flags are read as optional, so mappings without them still classify.
    if (optional(flags, KX_NAME("has_agent")) &&
        (optional(flags, KX_NAME("has_task")) || optional(flags, KX_NAME("has_crew"))))
        return kind(KX_NAME("multi_agent_orchestration"));
    // From here on the four core flags are required; retrieval with a loop is tested before the
    // tool rule, so it takes precedence.
    if (required(flags, KX_NAME("has_retrieval")) && required(flags, KX_NAME("has_loop")))
        return kind(KX_NAME("agentic_rag"));
    // Tools count only without retrieval; retrieval and tools without a loop fall through to
    // simple_rag.
    if (required(flags, KX_NAME("has_tools")) && !required(flags, KX_NAME("has_retrieval")))
        return kind(KX_NAME("tool_agent"));
    // A judge gives a validation pipeline only when no tools are present.
    if (required(flags, KX_NAME("has_llm_judge")) && !required(flags, KX_NAME("has_tools")))
        return kind(KX_NAME("validation_pipeline"));
    if (required(flags, KX_NAME("has_retrieval")) && !required(flags, KX_NAME("has_loop")))
        return kind(KX_NAME("simple_rag"));
    // Reached when no rule matched, e.g. when all four core flags are false.
    return kind(KX_NAME("generic_llm_feature"));
}

py::object classify_feature(py::handle feature_nodes, py::handle links, py::handle pulled_helper_count) {
    const kx::ModuleNamespace& fns = functions();
    // The trait and kind steps go through the module namespace by name, so a module-level
    // replacement of either function is the one that runs.
    py::object flags = fns.call(
        KX_NAME("_infer_flags_from_nodes"), [&] { return infer_flags_from_nodes(feature_nodes, links); },
        feature_nodes, links);
    // Any count above zero, compared with Python's >, forces has_tools before the kind is chosen;
    // e.g. a count of 2 turns a group with no other traits into tool_agent.
    int pulled = PyObject_RichCompareBool(pulled_helper_count.ptr(), py::int_(0).ptr(), Py_GT);
    if (pulled < 0) throw py::error_already_set();
    if (pulled) {
        if (PyObject_SetItem(flags.ptr(), KX_NAME("has_tools").ptr(), Py_True) < 0) throw py::error_already_set();
    }
    py::object kind = fns.call(KX_NAME("_determine_feature_kind"), [&] { return determine_feature_kind(flags); }, flags);

    // A node names itself by its node_id whenever it has that key, else by its qualified name.
    py::list source_nodes;
    for_each(feature_nodes, [&](py::handle node) {
        py::object id = has_key(node, KX_NAME("node_id")) ? get(node, KX_NAME("node_id")) : get(node, KX_NAME("qualified_name"));
        source_nodes.append(id);
    });

    py::dict record;
    // An empty group gets "unknown_feature"; otherwise the first node's id, which is None when
    // that node has neither key.
    record[KX_NAME("feature_id")] = py::len(source_nodes) ? py::object(source_nodes[0])
                                                          : py::reinterpret_borrow<py::object>(KX_NAME("unknown_feature"));
    record[KX_NAME("feature_kind")] = kind;
    for (py::handle key : {KX_NAME("has_retrieval"), KX_NAME("has_tools"), KX_NAME("has_llm_judge"), KX_NAME("has_loop")})
        record[key] = item(flags, key);
    record[KX_NAME("source_nodes")] = source_nodes;
    return std::move(record);
}

void register_kind(py::module_& m) {
    m.def(
        "_determine_feature_kind", [](py::object flags) { return determine_feature_kind(flags); }, py::arg("flags"),
        "The feature kind that the trait flags give, by fixed priority.");
    // pulled_helper_count defaults to 0, so callers may pass just nodes and links.
    m.def(
        "classify_feature",
        [](py::object feature_nodes, py::object links, py::object pulled_helper_count) {
            return classify_feature(feature_nodes, links, pulled_helper_count);
        },
        py::arg("feature_nodes"), py::arg("links"), py::arg("pulled_helper_count") = 0,
        "The feature record of one group of nodes; pulled helpers count as tools.");
}

}  // namespace kx::classifier
