// Internals shared by the workflow and call-graph sources.
//
// The module functions call each other through the module's namespace, looked
// up at each call (names().replaced, see overrides.hpp): while a name still
// holds the function bound at load the native code runs directly, otherwise
// whatever it holds now is called.
#pragma once

#include "py.hpp"
#include "scanner_core.hpp"

#include <initializer_list>
#include <vector>

namespace kx::scan::wf {

// f(*args) for a replaced function.
py::object call(const py::object& f, std::initializer_list<py::handle> args);

// ---- native forms of the module functions
py::object detect_workflow_patterns(py::handle detections, py::handle contexts);
py::object classify_workflow(py::handle roles, py::handle context_name, py::handle file_path, py::handle functions);
py::object build_call_graph(py::handle detections, py::handle workflows, py::handle contexts);
py::object node_type_from_context(py::handle ctx);
py::object node_type_from_detection(py::handle det);
// The node type of a definition of the given role and symbol kind.
py::object node_type_of(py::handle role, py::handle kind);
py::object normalize_node_name(py::handle name);
py::object role_from_call_type(py::handle call_type, py::handle callee);
py::object edge_label(py::handle source_type, py::handle target_type, py::handle wf_edges);
// edge_label once the roles of both call types are known.
py::object edge_label_of_roles(py::handle source_role, py::handle target_role, py::handle wf_edges);
py::object categorize_edge_type(py::handle label);
py::object edge_evidence(py::handle source, py::handle target);
// `pairs`, when given, is the set of (from, to) tuples of every edge in
// `edges`, kept up to date; without it the set is made from `edges`.
void infer_data_flow_edges(py::handle detections, py::handle edges, py::handle edge_set, py::handle pairs);
py::object graph_summary(py::handle nodes, py::handle edges, py::handle workflows);

// ---- shared helpers

// The kind a call type stands for: "llm" (or "validator" when the lower-cased
// callee names a judging step), "tool", "retriever", "validator", else
// `fallback`.
py::object kind_of_call(py::handle call_type, py::handle callee_lower, py::handle fallback);

// The positions 0..n-1 ordered by `keys` ascending, stable, as sorted() with
// a key compares them (natively for plain integers).
std::vector<Py_ssize_t> stable_order(const std::vector<py::object>& keys);

// sorted(iterable) as a new list.
py::list sorted_list(py::handle iterable);

// The argument variables of a detection, as a set:
// set(det.get("arguments", {}).get("arg_variables", [])).
py::object argument_variables(py::handle det);

// The argument-variable sets of one call's detections, by place in its list:
// a set is kept and given again when making it anew could not differ (plain
// records, see plain_arguments), else made at each asking.
class ArgumentSets {
public:
    explicit ArgumentSets(size_t n) : sets_(n) {}
    py::object of(size_t pos, py::handle det);

private:
    std::vector<py::object> sets_;
};

// The data-flow pass (infer_data_flow_edges) over detections already grouped
// by (file, function), groups in order of first appearance, each holding
// places in `dets` in list order; `pairs` is the set of (from, to) of every
// edge in `edges`.
void infer_data_flow_grouped(const std::vector<py::object>& dets, const std::vector<std::vector<Py_ssize_t>>& groups,
                             ArgumentSets& sets, py::handle edges, py::handle edge_set, py::handle pairs);

// f"{value}" of a value (a str itself when it is one).
py::object text(py::handle v);

}  // namespace kx::scan::wf
