/*
 * Implements the record helpers from records.hpp on the Python C API: type checks that raise
 * TypeError, shared empty defaults for absent or null fields, and small text and dict builders.
 */
#include "records.hpp"

namespace kx::merger {

// PyDict_Check also accepts dict subclasses; the error is set before throwing so it reaches Python
// as a TypeError.
bool record_has(py::handle obj, py::handle key) {
    if (!PyDict_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected an object, got %s", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    return kx::has(obj, key);
}

namespace {
py::handle empty_dict() {
    // Never handed out for writing: the merger only reads hints and hashes.
    static PyObject* d = PyDict_New();
    return py::handle(d);
}
py::handle empty_tuple() {
    // Made once on first use and kept for the process, so every absent list field gets this same
    // empty tuple.
    static PyObject* t = PyTuple_New(0);
    return py::handle(t);
}
}  // namespace

py::object object_or_empty(py::handle v) {
    if (!v || v.is_none()) return py::reinterpret_borrow<py::object>(empty_dict());
    return py::reinterpret_borrow<py::object>(v);
}

py::object hints_of(py::handle artifact) { return object_or_empty(get(artifact, KX_NAME("symbol_hints"))); }

py::object list_or_empty(py::handle v) {
    if (!v || v.is_none()) return py::reinterpret_borrow<py::object>(empty_tuple());
    return py::reinterpret_borrow<py::object>(v);
}

void require_str(py::handle v, const char* field) {
    if (PyUnicode_Check(v.ptr())) return;
    PyErr_Format(PyExc_TypeError, "%s must be a text, not %s", field, Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

py::str last_part(py::handle s, Py_UCS4 sep) {
    require_str(s, "name");
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    // Direction -1 searches from the end, so the last separator wins: "a.b.c" with '.' gives 3,
    // then "c"; -2 means an error is set.
    Py_ssize_t at = PyUnicode_FindChar(s.ptr(), sep, 0, n, -1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return py::reinterpret_borrow<py::str>(s);
    return kx::steal<py::str>(PyUnicode_Substring(s.ptr(), at + 1, n));
}

py::str concat(py::handle a, py::handle b) {
    return kx::steal<py::str>(PyUnicode_Concat(a.ptr(), b.ptr()));
}

py::dict make_dict(std::initializer_list<std::pair<py::handle, py::handle>> items) {
    py::dict d;
    // A repeated key keeps its first place but takes the later value.
    for (const auto& kv : items)
        if (PyDict_SetItem(d.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
    return d;
}

}  // namespace kx::merger
