// The four evidence predicates between one scanner node and one artifact.
#include "reconciler.hpp"
#include "records.hpp"

#include <algorithm>

namespace kx::merger {

namespace {

// `first` when set, else `second` (a null handle for no second key).
py::object first_set(py::handle rec, py::handle first, py::handle second) {
    // Falls back to the second key only when the first value fails is_set. With no second key, the
    // first value is returned even when unset.
    py::object v = get(rec, first);
    if (is_set(v) || !second) return v;
    return get(rec, second);
}

// Two hashes agree when their first 16 characters (all of a shorter one) are equal.
bool agree(py::handle a, py::handle b) {
    // An unset hash on either side never agrees.
    if (!is_set(a) || !is_set(b)) return false;
    require_str(a, "hash");
    require_str(b, "hash");
    PyObject *x = a.ptr(), *y = b.ptr();
    // Lengths are compared after capping at 16. "abc" and "abcd" therefore disagree, while two
    // 20-character hashes sharing their first 16 characters agree.
    Py_ssize_t n = std::min<Py_ssize_t>(PyUnicode_GET_LENGTH(x), 16);
    if (n != std::min<Py_ssize_t>(PyUnicode_GET_LENGTH(y), 16)) return false;
    // Code points are read through each string's own storage kind, so strings stored in different
    // widths compare correctly.
    const int kx_ = PyUnicode_KIND(x), ky = PyUnicode_KIND(y);
    const void *dx = PyUnicode_DATA(x), *dy = PyUnicode_DATA(y);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kx_, dx, i) != PyUnicode_READ(ky, dy, i)) return false;
    return true;
}

// ref == the text after the last "." of the qualified name.
bool equals_last_part(py::handle ref, py::handle qv) {
    // Non-string values fall back to generic equality with the text after the last ".".
    if (!PyUnicode_Check(ref.ptr()) || !PyUnicode_Check(qv.ptr())) return equal(ref, last_part(qv, '.'));
    Py_ssize_t n = PyUnicode_GET_LENGTH(qv.ptr());
    // Direction -1 searches from the end. -2 signals an error and -1 means no ".".
    Py_ssize_t at = PyUnicode_FindChar(qv.ptr(), '.', 0, n, -1);
    if (at == -2) throw py::error_already_set();
    Py_ssize_t start = at + 1;  // 0 without a "."
    // The length check turns the suffix test into an exact comparison. For qv "a.b.run" and ref
    // "run": at is 3, start is 4, 7-4 equals 3, and Tailmatch compares qv[4:7] with "run".
    if (PyUnicode_GET_LENGTH(ref.ptr()) != n - start) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(qv.ptr(), ref.ptr(), start, n, 1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

// Returns the matching value or None. qualified_var is returned on a whole or last-part match;
// otherwise the reference itself is returned when it is listed among the artifact's
// variable_names.
py::object symbol_match(py::handle node, py::handle artifact) {
    py::object ref = get(node, KX_NAME("prompt_reference"));
    if (!is_set(ref)) return py::none();
    py::object sh = hints_of(artifact);
    py::object qv = get(sh, KX_NAME("qualified_var"));
    if (is_set(qv)) {
        if (equal(ref, qv)) return qv;
        if (equals_last_part(ref, qv)) return qv;
    }
    if (kx::has(list_or_empty(get(sh, KX_NAME("variable_names"))), ref)) return ref;
    return py::none();
}

// The artifact's function_context is tried against the node's qualified_name first, then the
// node's own function_context. The matching node value is returned.
py::object function_match(py::handle node, py::handle artifact) {
    py::object fc = get(hints_of(artifact), KX_NAME("function_context"));
    if (!is_set(fc)) return py::none();
    py::object qn = get(node, KX_NAME("qualified_name"));
    if (is_set(qn) && equal(qn, fc)) return qn;
    py::object nfc = get(node, KX_NAME("function_context"));
    if (is_set(nfc) && equal(nfc, fc)) return nfc;
    return py::none();
}

// Slot 0 holds the raw hash, 1 the normalized hash and 2 the template-normalized hash. The first
// two fall back to the prompt_hash fields.
NodeHashes::NodeHashes(py::handle node) {
    kind[0] = first_set(node, KX_NAME("raw_hash"), KX_NAME("prompt_hash"));
    kind[1] = first_set(node, KX_NAME("normalized_hash"), KX_NAME("prompt_hash_normalized"));
    kind[2] = first_set(node, KX_NAME("template_normalized_hash"), py::handle());
}

// Takes hashes already computed by the caller. Only the template slot has no fallback field.
NodeHashes::NodeHashes(py::handle node, py::object raw, py::object normalized, py::object templ) {
    kind[0] = is_set(raw) ? std::move(raw) : get(node, KX_NAME("prompt_hash"));
    kind[1] = is_set(normalized) ? std::move(normalized) : get(node, KX_NAME("prompt_hash_normalized"));
    kind[2] = std::move(templ);
}

Ops::Hashes hash_agree_with(const NodeHashes& node, py::handle artifact) {
    py::object hashes = object_or_empty(get(artifact, KX_NAME("hashes")));
    // An artifact hash is looked up in its "hashes" object first, then in the top-level field of
    // the same name.
    auto art_value = [&](py::handle kind) {
        py::object v = get(hashes, kind);
        return is_set(v) ? v : get(artifact, kind);
    };
    Ops::Hashes h;
    h.raw = agree(node.kind[0], art_value(KX_NAME("raw_hash")));
    h.normalized = agree(node.kind[1], art_value(KX_NAME("normalized_hash")));
    h.templ = agree(node.kind[2], art_value(KX_NAME("template_normalized_hash")));
    return h;
}

Ops::Hashes hash_agree(py::handle node, py::handle artifact) { return hash_agree_with(NodeHashes(node), artifact); }

py::dict hashes_dict(const Ops::Hashes& h) {
    return make_dict({{KX_NAME("raw_hash"), py::bool_(h.raw)},
                      {KX_NAME("normalized_hash"), py::bool_(h.normalized)},
                      {KX_NAME("template_normalized_hash"), py::bool_(h.templ)}});
}

py::object section_match(py::handle node, py::handle artifact) {
    py::object path = get(artifact, KX_NAME("path"));
    if (!path || path.is_none()) return py::none();
    require_str(path, "path");
    // Only artifacts whose path ends in ".md" (case-sensitive) can have a section match. A missing
    // or None path gives None.
    Py_ssize_t r = PyUnicode_Tailmatch(path.ptr(), KX_NAME(".md").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw py::error_already_set();
    if (r == 0) return py::none();
    py::object ref = get(node, KX_NAME("prompt_reference"));
    // A reference listed among the artifact's variable names matches before any file reference is
    // examined.
    if (is_set(ref) && kx::has(list_or_empty(get(hints_of(artifact), KX_NAME("variable_names"))), ref)) return ref;
    // Entries without "#" are skipped. For the others, the text after the last "#" is compared
    // with the reference, so "docs/guide.md#setup" matches a reference "setup".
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
