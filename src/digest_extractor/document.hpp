// The digest metadata document: summary counts, the document itself and its JSON writer.
#pragma once

#include "py.hpp"

namespace kx::digest {

// Artifacts of every non-blank file of `files` (a path -> text mapping), in order.
py::list collect_artifacts(py::handle files);

// The eight summary counts for the digest's files and the collected artifacts.
py::dict summary_counts(py::handle files, py::handle artifacts);

// {"stage": "external_metadata", "source": ..., "summary": ..., "artifacts": ...}
py::dict build_document(py::handle source, py::handle summary, py::handle artifacts);

// write_output_json(output_path, data): raises RuntimeError("Error writing output file: ...")
// on any failure (the command line turns it into its message and exit status 1).
void write_output_json(py::handle output_path, py::handle data);

void register_document(py::module_& m);

}  // namespace kx::digest
