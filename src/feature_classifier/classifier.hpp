// The feature classifier: groups the merged scanner nodes into features by file
// and class, infers each feature's traits from node fields and links, assigns
// its kind, and writes the feature file.
#pragma once

#include "overrides.hpp"
#include "py.hpp"

namespace kx::classifier {

// The module's functions as they call each other (looked up at call time).
kx::ModuleNamespace& functions();

// Trait inference: the seven trait booleans of one feature, a new dict.
py::dict infer_flags_from_nodes(py::handle feature_nodes, py::handle links);

// The feature kind chosen by the fixed priority from a flags mapping.
py::str determine_feature_kind(py::handle flags);

// One feature record (identifier, kind, four traits, source nodes).
py::object classify_feature(py::handle feature_nodes, py::handle links, py::handle pulled_helper_count);

// The (path, class) group key of one node.
py::tuple feature_key_from_node(py::handle node);

// Every feature of a merged context, one record per (path, class) group.
py::object classify_all_features(py::handle merged_data);

// The feature file's text: JSON, two-space indentation, ASCII with escapes,
// no final line end; an empty result is written as the placeholder record.
py::list with_placeholder(py::handle classifications);
py::str render_features(py::handle classifications);

// Entry points.
py::str run_classifier(py::handle context_path, py::handle output_path);
void main_entry();

void register_traits(py::module_& m);
void register_kind(py::module_& m);
void register_grouping(py::module_& m);
void register_entry_points(py::module_& m);

}  // namespace kx::classifier
