// Calls between the module's functions: natively while the module still holds
// the function bound at import, through Python once it has been replaced.
#include "reconciler.hpp"
#include "records.hpp"

namespace kx::merger {

// The namespace is allocated once on the first call and reached only through a pointer, so no
// destructor runs for it at program exit.
kx::ModuleNamespace& functions() {
    static kx::ModuleNamespace* f = new kx::ModuleNamespace();
    return *f;
}

// Each function field holds what `replaced` returns for that name, and the `_of` wrappers treat a
// false value as "call the native version". The two tables are read with `get` instead.
// `deny_members` takes its own reference to each element of `DENYLIST_IDENTIFIERS`, so that table
// must be iterable.
Ops Ops::current() {
    const kx::ModuleNamespace& f = functions();
    Ops o;
    o.normalize_ast_node = f.replaced(KX_NAME("_normalize_ast_node"));
    o.normalize_path = f.replaced(KX_NAME("normalize_path"));
    o.normalize_symbol = f.replaced(KX_NAME("normalize_symbol"));
    o.norm_repo_path = f.replaced(KX_NAME("norm_repo_path"));
    o.same_path = f.replaced(KX_NAME("same_path"));
    o.artifact_key = f.replaced(KX_NAME("artifact_key"));
    o.prefer_triple_quoted = f.replaced(KX_NAME("prefer_triple_quoted"));
    o.symbol_match = f.replaced(KX_NAME("symbol_match"));
    o.function_match = f.replaced(KX_NAME("function_match"));
    o.hash_agree = f.replaced(KX_NAME("hash_agree"));
    o.section_match = f.replaced(KX_NAME("section_match"));
    o.is_non_prompt = f.replaced(KX_NAME("is_non_prompt"));
    o.build_artifact_indices = f.replaced(KX_NAME("build_artifact_indices"));
    o.link_candidates = f.replaced(KX_NAME("link_candidates"));
    o.choose_best_links = f.replaced(KX_NAME("choose_best_links"));
    o.validate_links = f.replaced(KX_NAME("validate_links"));
    o.load_ast_nodes = f.replaced(KX_NAME("load_ast_nodes"));
    o.merge = f.replaced(KX_NAME("merge"));
    o.denylist = f.get(KX_NAME("DENYLIST_IDENTIFIERS"));
    o.linkable = f.get(KX_NAME("LINKABLE_ARTIFACT_TYPES"));
    for (py::handle member : o.denylist) o.deny_members.push_back(py::reinterpret_borrow<py::object>(member));
    return o;
}

// This is true only when no function at all has been replaced. It adds `load_ast_nodes`, which
// `all_native_but_loading` leaves out.
bool Ops::all_native() const { return all_native_but_loading() && !load_ast_nodes; }

// This covers only the functions that the linking step calls. Replacing `_normalize_ast_node`,
// `artifact_key` or the later stages does not make it false.
bool Ops::linking_native() const {
    return !normalize_path && !normalize_symbol && !norm_repo_path && !same_path && !symbol_match &&
           !function_match && !hash_agree && !section_match && !is_non_prompt && !build_artifact_indices;
}

bool Ops::all_native_but_loading() const {
    return linking_native() && !normalize_ast_node && !artifact_key && !prefer_triple_quoted && !link_candidates &&
           !choose_best_links && !validate_links && !merge;
}

namespace {

// What `make()` gives for the exact text `key`, kept in `memo` for the rest of
// the merge: the nodes of one file ask for the same paths again and again.
template <typename Make>
py::object remembered(const py::dict& memo, py::handle key, Make make) {
    // `PyDict_GetItemWithError` returns a borrowed reference, or null on a miss. The error check
    // separates a real miss from a failure while hashing or comparing the key.
    PyObject* hit = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    // The result is stored under the input text, so equal texts share one entry even when they are
    // different objects.
    py::object r = make();
    if (PyDict_SetItem(memo.ptr(), key.ptr(), r.ptr()) < 0) throw py::error_already_set();
    return r;
}

}  // namespace

py::object Ops::normalize_path_of(py::handle path) const {
    // A replacement is always called directly and its results are never memoized.
    if (normalize_path) return normalize_path(path);
    // Only exact `str` keys go into the memo. Subclasses and other types go straight to the native
    // function, which rejects non-text.
    if (!PyUnicode_CheckExact(path.ptr())) return merger::normalize_path(path);
    return remembered(path_memo, path, [&] { return merger::normalize_path(path); });
}

py::object Ops::normalize_symbol_of(py::handle symbol) const {
    return normalize_symbol ? normalize_symbol(symbol) : py::object(merger::normalize_symbol(symbol));
}

py::object Ops::norm_repo_path_of(py::handle p) const {
    if (norm_repo_path) return norm_repo_path(p);
    if (!PyUnicode_CheckExact(p.ptr())) return merger::norm_repo_path(p);
    return remembered(norm_memo, p, [&] { return merger::norm_repo_path(p); });
}

std::pair<bool, bool> Ops::same_path_of(py::handle a, py::handle b) const {
    if (same_path) {
        py::object r = same_path(a, b);
        // The replacement must return something indexable whose items 0 and 1 are the exact-match
        // flag and the basename-match flag.
        return {kx::truthy(item(r, py::int_(0))), kx::truthy(item(r, py::int_(1)))};
    }
    return same_normalized(norm_repo_path_of(a), norm_repo_path_of(b));
}

bool Ops::is_non_prompt_of(py::handle artifact) const {
    if (is_non_prompt) return kx::truthy(is_non_prompt(artifact));
    auto it = non_prompt_memo.find(artifact.ptr());
    if (it != non_prompt_memo.end()) return it->second.second;
    bool r = merger::is_non_prompt(*this, artifact);
    non_prompt_memo.emplace(artifact.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(artifact), r));
    return r;
}

py::object Ops::symbol_match_of(py::handle node, py::handle artifact) const {
    return symbol_match ? symbol_match(node, artifact) : merger::symbol_match(node, artifact);
}

py::object Ops::function_match_of(py::handle node, py::handle artifact) const {
    return function_match ? function_match(node, artifact) : merger::function_match(node, artifact);
}

py::object Ops::section_match_of(py::handle node, py::handle artifact) const {
    return section_match ? section_match(node, artifact) : merger::section_match(node, artifact);
}

Ops::Hashes Ops::hash_agree_of(py::handle node, py::handle artifact) const {
    if (!hash_agree) return merger::hash_agree(node, artifact);
    // The replacement must return a mapping with the three hash keys read below. A missing key
    // fails in `item` and does not default to false.
    py::object r = hash_agree(node, artifact);
    Hashes h;
    h.raw = kx::truthy(item(r, KX_NAME("raw_hash")));
    h.normalized = kx::truthy(item(r, KX_NAME("normalized_hash")));
    h.templ = kx::truthy(item(r, KX_NAME("template_normalized_hash")));
    return h;
}

py::object Ops::artifact_key_of(py::handle artifact) const {
    return artifact_key ? artifact_key(artifact) : py::object(merger::artifact_key(*this, artifact));
}

py::object Ops::prefer_triple_quoted_of(py::handle a, py::handle b) const {
    return prefer_triple_quoted ? prefer_triple_quoted(a, b) : merger::prefer_triple_quoted(a, b);
}

std::pair<py::object, py::object> Ops::build_artifact_indices_of(py::handle artifacts) const {
    if (!build_artifact_indices) {
        auto [p, s] = merger::build_artifact_indices(*this, artifacts);
        return {std::move(p), std::move(s)};
    }
    // The replacement's result is read as a pair: the first item and the second item come back in
    // that order.
    py::object r = build_artifact_indices(artifacts);
    return {item(r, py::int_(0)), item(r, py::int_(1))};
}

}  // namespace kx::merger
