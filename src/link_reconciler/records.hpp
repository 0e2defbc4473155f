// Reading the merger's JSON-shaped records (scanner nodes, digest artifacts,
// links) with the presence tests the merger uses.
#pragma once

#include "py.hpp"

namespace kx::merger {

// `key in obj` for a record: TypeError for an object that is not a dict.
bool record_has(py::handle obj, py::handle key);

// Present and true by Python's truth test: not null, false, 0, "", [] or {}.
inline bool non_empty(py::handle v) { return v && kx::truthy(v); }

// Present, not null and not the empty text.
inline bool is_set(py::handle v) {
    return v && !v.is_none() && !(PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0);
}

// An artifact's `symbol_hints`, and a record's `hashes`: an empty dict when
// absent or null.
py::object hints_of(py::handle artifact);
py::object object_or_empty(py::handle v);

// A list-valued field: an empty tuple when absent or null.
py::object list_or_empty(py::handle v);

// Record access is kx::get/kx::item/kx::has, equality kx::equal/kx::str_is.

// The text after the last `sep` of a str (all of it without one); TypeError for
// any other value.
py::str last_part(py::handle s, Py_UCS4 sep);

// TypeError naming the field when `v` is not a str.
void require_str(py::handle v, const char* field);

// a + b for strs.
py::str concat(py::handle a, py::handle b);

// A new dict with the items in the given order.
py::dict make_dict(std::initializer_list<std::pair<py::handle, py::handle>> items);

}  // namespace kx::merger
