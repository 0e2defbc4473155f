// Detection metadata extraction: the ASTScanner methods that enrich detection
// records with model settings, prompt facts, retriever schema, validator rubric
// and tool endpoint settings, and the file/folder entry points.
#pragma once

#include "py.hpp"

namespace kx::scan {

// Adds, in class order: extract_metadata, _build_line_to_node_map,
// _extract_llm_metadata, _extract_prompt_metadata, _extract_prompt_from_node,
// _infer_prompt_role_from_text, _analyze_messages_list,
// _extract_retriever_metadata, _extract_vectorstore_schema,
// _extract_validator_metadata, _extract_rubric_prompt_variables,
// _extract_tool_metadata, _is_validator_function, _dict_to_string,
// _node_to_string.
void register_metadata_methods(py::handle cls);

// Binds extract_metadata_from_file and extract_metadata_from_directory.
void register_metadata_functions(py::module_ m);

}  // namespace kx::scan
