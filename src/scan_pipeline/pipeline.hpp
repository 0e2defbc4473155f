// The local analysis pipeline: the stage runners, the customer prompt
// extraction, the kit's own repository digest and the driver that runs them
// in order into one output folder.
#pragma once

#include "overrides.hpp"
#include "py.hpp"

namespace kx::pipeline {

inline constexpr const char* kModuleName = "kestrix.scanner.pipeline";

// File names of the six outputs.
inline constexpr const char* kAstOutput = "ast_output.jsonl";
inline constexpr const char* kCustomerPrompts = "customer_prompts.json";
inline constexpr const char* kDigestText = "gitingest_output.txt";
inline constexpr const char* kDigestMetadata = "gitingest_metadata.json";
inline constexpr const char* kContext = "context.json";
inline constexpr const char* kFeature = "feature.json";

// The three standard loggers of the digest library, quieted in a non-verbose run.
inline constexpr const char* kDigestLoggers[] = {"gitingest", "gitingest.entrypoint", "gitingest.ingestion"};

// The module's own namespace (see overrides.hpp), set first by its init.
kx::ModuleNamespace& names();
// An attribute of the pipeline module as it stands now (tests and callers may rebind names).
py::object self_attr(const char* name);

// pathlib.Path(value) / name
py::object join_path(py::handle folder, const char* name);

// The log line printer.
void log_line(py::handle message, py::handle verbose, py::handle required_verbose);
// _log(message, verbose, required_verbose) through the module attribute.
void log_via_module(py::handle message, bool verbose, bool required_verbose);

// Stage runners.
py::object run_ast_scanner(py::object repo_path, py::object output_dir, py::object verbose);
py::object run_gitingest(py::object repo_path, py::object output_dir, py::object verbose);
py::object run_gitingest_preprocessor(py::object gitingest_file, py::object output_dir, py::object verbose);
py::object run_merger(py::object ast_file, py::object gitingest_file, py::object output_dir, py::object verbose);
py::object run_stage1_classifier(py::object context_file, py::object output_dir, py::object verbose);

// Customer prompt extraction: the output path, or None after a failure.
py::object extract_customer_prompts(py::object ast_file, py::object output_dir, py::object verbose);

// The kit's own digest of a repository folder, written to output_path; returns
// a short summary text.
py::str write_repository_digest(py::object repo_path, py::object output_path);

// Drops from a digest written by the digest library every file section that
// the kit's own digest would leave out (secrets, the kit's files, the output
// folder, version-control folders).
void filter_digest_sections(py::object repo_path, py::object digest_path);

// The driver.
py::dict run_local_pipeline(py::object repo_path, py::object output_dir, py::object verbose);

// Binds the digest library (or None) and the four stage functions of the other
// modules onto the pipeline module; an import error when one is missing.
void bind_stage_functions(py::module_& m);

}  // namespace kx::pipeline
