// JSON text through Python's json module, so that output is exactly what
// json.dumps gives (key order, float repr, escapes).
#pragma once

#include "py.hpp"

namespace kx::json {

// json.dumps(obj, indent=indent, ensure_ascii=ensure_ascii); indent < 0 means None.
py::str dumps(py::handle obj, int indent = -1, bool ensure_ascii = true);

// json.loads(text)
py::object loads(py::handle text);

}  // namespace kx::json
