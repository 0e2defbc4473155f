// The four evidence predicates between one scanner node and one artifact.
#include "reconciler.hpp"
#include "records.hpp"

namespace kx::merger {

namespace {

bool contains(py::handle seq, py::handle value) {
    int r = PySequence_Contains(seq.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The first 16 characters of a hash (all of it when shorter).
py::object head16(py::handle h) {
    require_str(h, "hash");
    if (PyUnicode_GET_LENGTH(h.ptr()) <= 16) return py::reinterpret_borrow<py::object>(h);
    PyObject* r = PyUnicode_Substring(h.ptr(), 0, 16);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `first` when set, else `second` (a null handle for no second key).
py::object first_set(py::handle rec, py::handle first, py::handle second) {
    py::object v = get(rec, first);
    if (is_set(v) || !second) return v;
    return get(rec, second);
}

bool agree(py::handle a, py::handle b) { return is_set(a) && is_set(b) && equal(head16(a), head16(b)); }

}  // namespace

py::object symbol_match(py::handle node, py::handle artifact) {
    py::object ref = get(node, KX_NAME("prompt_reference"));
    if (!is_set(ref)) return py::none();
    py::object sh = hints_of(artifact);
    py::object qv = get(sh, KX_NAME("qualified_var"));
    if (is_set(qv)) {
        if (equal(ref, qv)) return qv;
        if (equal(ref, last_part(qv, '.'))) return qv;
    }
    if (contains(list_or_empty(get(sh, KX_NAME("variable_names"))), ref)) return ref;
    return py::none();
}

py::object function_match(py::handle node, py::handle artifact) {
    py::object fc = get(hints_of(artifact), KX_NAME("function_context"));
    if (!is_set(fc)) return py::none();
    py::object qn = get(node, KX_NAME("qualified_name"));
    if (is_set(qn) && equal(qn, fc)) return qn;
    py::object nfc = get(node, KX_NAME("function_context"));
    if (is_set(nfc) && equal(nfc, fc)) return nfc;
    return py::none();
}

Ops::Hashes hash_agree(py::handle node, py::handle artifact) {
    py::object hashes = object_or_empty(get(artifact, KX_NAME("hashes")));
    auto art_value = [&](py::handle kind) {
        py::object v = get(hashes, kind);
        return is_set(v) ? v : get(artifact, kind);
    };
    Ops::Hashes h;
    h.raw = agree(first_set(node, KX_NAME("raw_hash"), KX_NAME("prompt_hash")), art_value(KX_NAME("raw_hash")));
    h.normalized = agree(first_set(node, KX_NAME("normalized_hash"), KX_NAME("prompt_hash_normalized")),
                         art_value(KX_NAME("normalized_hash")));
    h.templ = agree(first_set(node, KX_NAME("template_normalized_hash"), py::handle()),
                    art_value(KX_NAME("template_normalized_hash")));
    return h;
}

py::dict hashes_dict(const Ops::Hashes& h) {
    return make_dict({{KX_NAME("raw_hash"), py::bool_(h.raw)},
                      {KX_NAME("normalized_hash"), py::bool_(h.normalized)},
                      {KX_NAME("template_normalized_hash"), py::bool_(h.templ)}});
}

py::object section_match(py::handle node, py::handle artifact) {
    py::object path = get(artifact, KX_NAME("path"));
    if (!path || path.is_none()) return py::none();
    require_str(path, "path");
    Py_ssize_t r = PyUnicode_Tailmatch(path.ptr(), KX_NAME(".md").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw py::error_already_set();
    if (r == 0) return py::none();
    py::object ref = get(node, KX_NAME("prompt_reference"));
    if (is_set(ref) && contains(list_or_empty(get(hints_of(artifact), KX_NAME("variable_names"))), ref)) return ref;
    for (py::handle entry : list_or_empty(get(artifact, KX_NAME("references_files")))) {
        require_str(entry, "references_files entry");
        Py_ssize_t at = PyUnicode_FindChar(entry.ptr(), '#', 0, PyUnicode_GET_LENGTH(entry.ptr()), -1);
        if (at == -2) throw py::error_already_set();
        if (at < 0) continue;
        py::str piece = last_part(entry, '#');
        if (ref && equal(ref, piece)) return std::move(piece);
    }
    return py::none();
}

}  // namespace kx::merger
