// Per-file artifact assembly: one digest file -> its list of artifacts.
#pragma once

#include "py.hpp"

namespace kx::digest {

// extract_artifacts_from_content(file_path, content) -> list of artifact dicts.
py::list extract_artifacts_from_content(py::handle file_path, py::handle content);

// The module's current extract_artifacts_from_content (native when unpatched).
py::object call_extract_artifacts(py::handle file_path, py::handle content);

void register_assembly(py::module_& m);

}  // namespace kx::digest
