// Workflow patterns and call graphs: the module functions that group a
// file's detections into named workflows and build its call graph.
#pragma once

#include "py.hpp"

namespace kx::scan::wf {

// Binds, in this order: detect_workflow_patterns, build_call_graph,
// _infer_node_type_from_context, _infer_node_type_from_detection,
// _infer_role_from_call_type, _normalize_node_name, _categorize_edge_type,
// _get_edge_label_from_workflow, _infer_data_flow_edges,
// _extract_edge_evidence, _generate_graph_summary, _classify_workflow.
void bind_workflow_functions(py::module_ m);

}  // namespace kx::scan::wf
