// File-level symbolic hints: file, module, variable, function and class names,
// prompt keywords and the module-qualified variable of one digest file.
#pragma once

#include "py.hpp"

namespace kx::digest {

// extract_symbolic_hints(content, file_path, file_type) -> dict of nine keys.
py::dict extract_symbolic_hints(py::handle content, py::handle file_path, py::handle file_type);

// The final component of a "/"-separated path without its last extension.
py::str path_stem(py::handle path);

// Native scans with the results of Python's re.findall on these patterns
// (exposed for the equivalence tests):
//   0: ([A-Z][A-Z0-9_]{2,})\s*=\s*PromptTemplate
//   1: ([A-Z][A-Z0-9_]{2,})\s*=\s*ChatPromptTemplate
//   2: ([a-zA-Z_][a-zA-Z0-9_]*)\s*=\s*PromptTemplate
//   3: ^([A-Z][A-Z0-9_]{2,})\s*=                                 (MULTILINE)
//   4: ^\s*def\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*\(                   (MULTILINE)
//   5: ^\s*class\s+([A-Z][a-zA-Z0-9_]*)\s*[:\(]                  (MULTILINE)
void hint_findall(int pattern, py::handle content, py::list& out);

void register_symbol_hints(py::module_& m);

}  // namespace kx::digest
