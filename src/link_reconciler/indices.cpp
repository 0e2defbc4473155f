// Which artifacts may be linked, and the path and symbol indices over them.
#include "reconciler.hpp"
#include "records.hpp"

#include "text.hpp"

namespace kx::merger {

namespace {

py::object upper_of(py::handle name) {
    // Strings go through the text helper. Any other object must supply its own upper method.
    if (PyUnicode_Check(name.ptr())) return kx::text::upper(name);
    return name.attr("upper")();
}

// True when some member of the denylist occurs in the upper-cased name.
bool denylisted(py::handle name, const std::vector<py::object>& denylist) {
    // A match is a containment test of each member in the upper-cased name, and the first hit ends
    // the search.
    py::object up = upper_of(name);
    for (const py::object& member : denylist)
        if (kx::has(up, member)) return true;
    return false;
}

void append_under(py::dict& index, py::handle key, py::handle art) {
    // A borrowed reference. A new list is created on the key's first use.
    PyObject* list = PyDict_GetItemWithError(index.ptr(), key.ptr());
    if (!list) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::list fresh;
        if (PyDict_SetItem(index.ptr(), key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
        // The dict now holds a reference to fresh, so the pointer stays valid after fresh goes out
        // of scope.
        list = fresh.ptr();
    }
    if (PyList_Append(list, art.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

bool is_non_prompt(const Ops& ops, py::handle artifact) {
    const std::vector<py::object>& denylist = ops.deny_members;
    py::object type = get(artifact, KX_NAME("type"));
    // Types outside ops.linkable are always non-prompt, and a missing type is looked up as None.
    if (!kx::has(ops.linkable, type ? type : py::none())) return true;
    py::object sh = hints_of(artifact);
    py::object qv = get(sh, KX_NAME("qualified_var"));
    if (non_empty(qv) && denylisted(qv, denylist)) return true;
    for (py::handle name : list_or_empty(get(sh, KX_NAME("variable_names")))) {
        // Falsy names are skipped instead of being tested against the denylist.
        if (!kx::truthy(name)) continue;
        if (denylisted(name, denylist)) return true;
    }
    return false;
}

// Non-prompt artifacts are left out of both indices. An artifact is filed under its path and its
// repo-relative path. When both normalize to the same key, it appears twice in that key's list.
std::pair<py::dict, py::dict> build_artifact_indices(const Ops& ops, py::handle artifacts) {
    py::dict path_index, symbol_index;
    for (py::handle art : artifacts) {
        if (ops.is_non_prompt_of(art)) continue;
        py::object path = get(art, KX_NAME("path"));
        if (non_empty(path)) append_under(path_index, ops.normalize_path_of(path), art);
        py::object sh = hints_of(art);
        py::object rel = get(sh, KX_NAME("repo_relative_path"));
        if (non_empty(rel)) append_under(path_index, ops.normalize_path_of(rel), art);
        py::object qv = get(sh, KX_NAME("qualified_var"));
        if (non_empty(qv)) {
            append_under(symbol_index, ops.normalize_symbol_of(qv), art);
            // A qualified variable is indexed in full and by its last part. For example,
            // "cfg.PROMPT" is filed under the normalized forms of "cfg.PROMPT" and "PROMPT".
            append_under(symbol_index, ops.normalize_symbol_of(last_part(qv, '.')), art);
        }
        for (py::handle name : list_or_empty(get(sh, KX_NAME("variable_names"))))
            append_under(symbol_index, ops.normalize_symbol_of(name), art);
    }
    return {path_index, symbol_index};
}

}  // namespace kx::merger
