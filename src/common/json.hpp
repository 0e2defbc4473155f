// JSON text through Python's json module, so that output is exactly what
// json.dumps gives (key order, float repr, escapes).
#pragma once

#include "py.hpp"

namespace kx::json {

// json.dumps(obj, indent=indent, ensure_ascii=ensure_ascii); indent < 0 means None.
py::str dumps(py::handle obj, int indent = -1, bool ensure_ascii = true);

// json.loads(text)
py::object loads(py::handle text);

// json.dumps(obj, indent=indent, ensure_ascii=ensure_ascii) encoded as UTF-8
// (indent >= 0). Plain JSON values (dicts with str keys, lists, tuples, str,
// int, float, bool, None) are written natively with the same bytes; anything
// else goes to Python's json module, whose errors reach the caller, as does the
// UnicodeEncodeError of a lone surrogate when ensure_ascii is false.
py::bytes dumps_utf8(py::handle obj, int indent, bool ensure_ascii);

}  // namespace kx::json
