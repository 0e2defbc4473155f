// JSON text through Python's json module, so that output is exactly what
// json.dumps gives (key order, float repr, escapes).
#pragma once

#include "py.hpp"

#include <string>

namespace kx::json {

// json.dumps(obj, indent=indent, ensure_ascii=ensure_ascii); indent < 0 means None.
py::str dumps(py::handle obj, int indent = -1, bool ensure_ascii = true);

// json.dumps(obj, indent=indent) (ensure_ascii on, indent >= 0), the same text
// built natively for dicts with str keys, lists, tuples, str, int, float, bool
// and None; anything else (or very deep nesting) goes to json.dumps whole.
py::str dumps_ascii_indented(py::handle obj, int indent);

// The same text written into `out` (replacing what it held), without making a
// str of it; false, with `out` untouched, for a value that only json.dumps
// writes (see above).
bool write_ascii_indented(py::handle obj, int indent, std::string& out);

// json.dumps(obj, indent=indent, ensure_ascii=ensure_ascii) as UTF-8 bytes in
// `out`, built natively for the same values as above (with ensure_ascii off,
// text without a UTF-8 form goes to json.dumps too); false, with `out`
// untouched, for a value that only json.dumps writes.
bool write_indented(py::handle obj, int indent, bool ensure_ascii, std::string& out);

// json.loads(text)
py::object loads(py::handle text);

}  // namespace kx::json
