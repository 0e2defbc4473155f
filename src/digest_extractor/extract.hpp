// Digest extraction routines of the digest preprocessor: text utilities, the
// digest reader and file classifier, prompt block extraction and
// de-duplication, markdown sections, configuration keys, schema entities,
// dependencies and compliance tags.
//
// Every routine is available twice: as a native C++ function below (for
// callers inside this module) and as a module-level Python function bound by
// the register functions. Calls from one module function to another (for
// example extract_prompt_blocks -> find_function_context, _debug_print,
// dedupe_prompt_blocks) look the callee up in the module namespace at call
// time, so that a replaced module attribute is honoured.
#pragma once

#include "py.hpp"

namespace kx::digest {

// ---------------------------------------------------------------------------
// Registration. Each call binds the listed names, in the listed order, as
// module attributes of `m`.
//
//   register_text_utils:            DENYLIST_IDENTIFIERS, is_denylisted_identifier,
//                                   sha256_text, normalize_text, compute_hashes
//   register_digest_reader:         parse_gitingest_output, classify_file_type
//   register_prompt_dedupe:         dedupe_prompt_blocks
//   register_prompt_extraction:     extract_prompt_blocks
//   register_structured_extractors: split_markdown_prompt_sections,
//                                   extract_config_keys, extract_schema_entities
//   register_dependency_extractors: extract_dependencies, extract_compliance_tags
//   register_extract_functions:     all of the above, in that order
//   register_digest_parse:          = register_digest_reader
//   register_extractors:            dedupe, extraction, structured and dependency
//                                   extractors, in that order
//
// register_extract_name binds one of these names alone (throws
// std::invalid_argument for an unknown name), for any other order.
// Call-time look-ups go through the module object that module.cpp records
// with set_module_object (digest_module.hpp), so set it before calling any of
// these.
void register_text_utils(py::module_& m);
void register_digest_reader(py::module_& m);
void register_digest_parse(py::module_& m);
void register_prompt_dedupe(py::module_& m);
void register_prompt_extraction(py::module_& m);
void register_structured_extractors(py::module_& m);
void register_dependency_extractors(py::module_& m);
void register_extractors(py::module_& m);
void register_extract_functions(py::module_& m);
void register_extract_name(py::module_& m, const char* name);

// ---------------------------------------------------------------------------
// Native entry points. Arguments are Python objects; results are new objects
// owned by the caller. Errors are Python exceptions (py::error_already_set).

// Text utilities.
bool is_denylisted_identifier(py::handle variable_name);
py::str sha256_text(py::handle text);
py::str normalize_text(py::handle text);
py::dict compute_hashes(py::handle content, bool normalize = true, bool template_normalize = false);

// Digest reader. Library-safe: never ends the process. A missing digest file
// or any other failure to open or read it raises RuntimeError (chained from
// the underlying error, if any) whose str() is exactly the one-line message
// that the command line prints before exiting with status 1:
//   "Error: Gitingest file '<path>' not found."
//   "Error parsing Gitingest file: <reason>"
py::dict parse_gitingest_output(py::handle txt_path);
py::str classify_file_type(py::handle file_path);

// Prompt blocks.
py::list dedupe_prompt_blocks(py::handle artifacts);
py::list extract_prompt_blocks(py::handle content, py::handle file_path);

// Structured extractors.
py::list split_markdown_prompt_sections(py::handle content);  // list of (name, text) tuples
py::list extract_config_keys(py::handle content, py::handle file_path);
py::list extract_schema_entities(py::handle content, py::handle file_path);
py::tuple extract_dependencies(py::handle content, py::handle file_path);  // (names, flags)
py::list extract_compliance_tags(py::handle content, py::handle file_path);

}  // namespace kx::digest
