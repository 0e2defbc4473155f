// Link candidates: for one scanner node, the artifacts that may describe the
// same prompt, symbol or file, each with its typed evidence, score and
// confidence.
#include "reconciler.hpp"
#include "records.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace kx::merger {

namespace {

bool ends_with_md(py::handle path) {
    if (!path || !PyUnicode_Check(path.ptr())) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(path.ptr(), KX_NAME(".md").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Py_ssize_t count_slashes(py::handle s) {
    require_str(s, "path");
    Py_ssize_t n = PyUnicode_Count(s.ptr(), KX_NAME("/").ptr(), 0, PY_SSIZE_T_MAX);
    if (n < 0) throw py::error_already_set();
    return n;
}

// What the gathering and the evidence steps read of a node.
struct NodeFacts {
    py::handle node;
    py::object node_id;  // its node_id, or "unknown"
    py::object prompt_file, repo_path, reference;
    bool has_path = false;
    NodeHashes hashes;

    explicit NodeFacts(py::handle n) : node(n), hashes(n) {
        py::object id = get(n, KX_NAME("node_id"));
        node_id = non_empty(id) ? id : py::reinterpret_borrow<py::object>(KX_NAME("unknown"));
        prompt_file = get(n, KX_NAME("prompt_file"));
        repo_path = get(n, KX_NAME("repo_relative_path"));
        reference = get(n, KX_NAME("prompt_reference"));
        has_path = non_empty(prompt_file) || non_empty(repo_path);
    }
};

// The candidate that one artifact gives one node, if any.
std::optional<Candidate> evaluate(const Ops& ops, const NodeFacts& n, py::handle art) {
    Candidate c;
    std::vector<EvidenceItem>& ev = c.evidence;
    auto add = [&](py::handle type, py::handle value) {
        ev.push_back({type, py::reinterpret_borrow<py::object>(value), py::object(), py::object()});
    };
    auto add_path = [&](py::handle type, py::handle ast, py::handle git) {
        ev.push_back({type, py::object(), ops.norm_repo_path_of(ast), ops.norm_repo_path_of(git)});
    };
    bool is_hard = false, full_path = false, basename_only = false;
    py::object git_path = get(hints_of(art), KX_NAME("repo_relative_path"));
    const bool git_set = non_empty(git_path);

    py::object symbol = ops.symbol_match_of(n.node, art);
    if (kx::truthy(symbol)) {
        add(KX_NAME("symbol_match"), symbol);
        c.score += 1000;
        c.has_symbol = is_hard = true;
    }
    if (non_empty(n.prompt_file) && git_set) {
        auto [full, name_only] = ops.same_path_of(n.prompt_file, git_path);
        if (full || name_only) {
            add_path(full ? KX_NAME("path_match") : KX_NAME("path_match_basename_only"), n.prompt_file, git_path);
            c.score += full ? 500 : 50;
            (full ? full_path : basename_only) = true;
        }
    }
    py::object function = ops.function_match_of(n.node, art);
    if (kx::truthy(function)) {
        add(KX_NAME("function_match"), function);
        c.score += 800;
        c.has_function = true;
        if (non_empty(n.repo_path) && git_set && ops.same_path_of(n.repo_path, git_path).first) {
            full_path = true;
            bool listed = false;
            for (const EvidenceItem& e : ev) listed = listed || e.type.ptr() == KX_NAME("path_match").ptr();
            if (!listed) add_path(KX_NAME("path_match"), n.repo_path, git_path);
            is_hard = true;
        }
    }
    py::object section = ops.section_match_of(n.node, art);
    const bool has_section = kx::truthy(section);
    if (has_section) {
        add(KX_NAME("section_match"), section);
        c.score += 600;
        if (ends_with_md(get(art, KX_NAME("path")))) {
            py::object node_path = non_empty(n.repo_path) ? n.repo_path : n.prompt_file;
            if (non_empty(node_path) && git_set) {
                if (ops.same_path_of(node_path, git_path).first) full_path = is_hard = true;
            } else {
                is_hard = true;
            }
        }
    }
    Ops::Hashes h = ops.hash_agree ? ops.hash_agree_of(n.node, art) : hash_agree_with(n.hashes, art);
    if (h.raw || h.normalized || h.templ) {
        if (h.templ) {
            add(KX_NAME("template_normalized_hash_equal"), Py_True);
            c.score += 700;
        } else if (h.raw) {
            add(KX_NAME("raw_hash_equal"), Py_True);
            c.score += 650;
        } else {
            add(KX_NAME("normalized_hash_equal"), Py_True);
            c.score += 600;
        }
        c.has_hash = true;
        if (full_path || basename_only || !n.has_path) is_hard = true;
    }
    if (!is_hard && !(full_path && (h.normalized || h.templ || has_section))) return std::nullopt;
    c.path_depth = git_set ? count_slashes(ops.norm_repo_path_of(git_path)) : 0;
    if (ev.empty()) return std::nullopt;
    py::object art_id = get(art, KX_NAME("artifact_id"));
    c.artifact_id = non_empty(art_id) ? art_id : py::reinterpret_borrow<py::object>(KX_NAME("unknown"));
    c.node_id = n.node_id;
    c.hard = is_hard;
    return c;
}

// Keys (texts, or tuples of texts) to artifact positions.
struct KeyHash {
    size_t operator()(PyObject* o) const { return static_cast<size_t>(PyObject_Hash(o)); }
};
struct KeyEq {
    bool operator()(PyObject* a, PyObject* b) const { return a == b || PyObject_RichCompareBool(a, b, Py_EQ) == 1; }
};
class KeyIndex {
public:
    void add(py::handle key, Py_ssize_t position) {
        auto it = map_.find(key.ptr());
        if (it == map_.end()) {
            keep_.push_back(py::reinterpret_borrow<py::object>(key));
            it = map_.emplace(key.ptr(), std::vector<Py_ssize_t>()).first;
        }
        it->second.push_back(position);
    }
    void collect(py::handle key, std::vector<Py_ssize_t>& out) const {
        auto it = map_.find(key.ptr());
        if (it != map_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }

private:
    std::unordered_map<PyObject*, std::vector<Py_ssize_t>, KeyHash, KeyEq> map_;
    std::vector<py::object> keep_;
};

bool text_or_absent(py::handle v) { return !v || v.is_none() || PyUnicode_Check(v.ptr()); }

// A list of texts (null entries allowed when `none_ok`), absent or null.
bool text_list_or_absent(py::handle v, bool none_ok) {
    if (!v || v.is_none()) return true;
    if (!PyList_Check(v.ptr())) return false;
    for (py::handle e : v)
        if (!PyUnicode_Check(e.ptr()) && !(none_ok && e.is_none())) return false;
    return true;
}

py::object head16(py::handle h) {
    if (PyUnicode_GET_LENGTH(h.ptr()) <= 16) return py::reinterpret_borrow<py::object>(h);
    return kx::steal(PyUnicode_Substring(h.ptr(), 0, 16));
}

const char* const kHashKinds[3] = {"raw_hash", "normalized_hash", "template_normalized_hash"};

}  // namespace

// The artifacts that can give a candidate to a node without index hits, and
// so the only ones such a node is compared with; the results are those of a
// comparison with every linkable artifact. A candidate needs symbol, function,
// section or hash evidence:
//  - symbol evidence never reaches such a node: a reference equal to an
//    artifact's qualified name, its last part or one of its variable names (so
//    also a markdown section name) is an index hit;
//  - function evidence counts only together with a full match of the node's
//    path, so functions are keyed by context and canonical artifact path;
//  - hash evidence is keyed by the hashes' first 16 characters, section
//    evidence by the section named in a markdown artifact's file references;
//  - artifacts whose fields are not plain texts are always compared, so that
//    their errors stay those of the full comparison.
struct FallbackIndex {
    KeyIndex functions, hashes[3], section_refs;
    std::vector<Py_ssize_t> irregular;

    void add(const Ops& ops, py::handle art, Py_ssize_t pos) {
        py::object sh_raw = get(art, KX_NAME("symbol_hints"));
        py::object hashes_raw = get(art, KX_NAME("hashes"));
        py::object path = get(art, KX_NAME("path"));
        py::object refs = get(art, KX_NAME("references_files"));
        bool regular = text_or_absent(path) && text_list_or_absent(refs, false) &&
                       (!sh_raw || sh_raw.is_none() || PyDict_Check(sh_raw.ptr())) &&
                       (!hashes_raw || hashes_raw.is_none() || PyDict_Check(hashes_raw.ptr()));
        py::object sh = object_or_empty(sh_raw), hs = object_or_empty(hashes_raw);
        py::object names;
        py::object art_hashes[3];
        if (regular) {
            names = get(sh, KX_NAME("variable_names"));
            regular = text_or_absent(get(sh, KX_NAME("function_context"))) &&
                      text_or_absent(get(sh, KX_NAME("repo_relative_path"))) &&
                      text_or_absent(get(sh, KX_NAME("qualified_var"))) && text_list_or_absent(names, true);
            for (int k = 0; k < 3 && regular; ++k) {
                py::str kind(kHashKinds[k]);
                art_hashes[k] = get(hs, kind);
                if (!is_set(art_hashes[k])) art_hashes[k] = get(art, kind);
                regular = text_or_absent(art_hashes[k]);
            }
        }
        if (!regular) {
            irregular.push_back(pos);
            return;
        }
        py::object fc = get(sh, KX_NAME("function_context"));
        py::object git_path = get(sh, KX_NAME("repo_relative_path"));
        if (is_set(fc) && non_empty(git_path)) functions.add(py::make_tuple(fc, ops.norm_repo_path_of(git_path)), pos);
        for (int k = 0; k < 3; ++k)
            if (is_set(art_hashes[k])) hashes[k].add(head16(art_hashes[k]), pos);
        if (ends_with_md(path)) {
            for (py::handle entry : list_or_empty(refs))
                if (PyUnicode_FindChar(entry.ptr(), '#', 0, PyUnicode_GET_LENGTH(entry.ptr()), 1) >= 0)
                    section_refs.add(last_part(entry, '#'), pos);
        }
    }

    // Positions of the artifacts that may give the node evidence, in list order;
    // false when the node's fields are not plain texts.
    bool positions(const Ops& ops, py::handle node, std::vector<Py_ssize_t>& out) const {
        py::object qn = get(node, KX_NAME("qualified_name")), fc = get(node, KX_NAME("function_context"));
        py::object ref = get(node, KX_NAME("prompt_reference"));
        py::object path = get(node, KX_NAME("repo_relative_path"));
        NodeHashes node_hashes(node);
        bool regular = text_or_absent(qn) && text_or_absent(fc) && text_or_absent(ref) && text_or_absent(path);
        for (int k = 0; k < 3 && regular; ++k) regular = text_or_absent(node_hashes.kind[k]);
        if (!regular) return false;
        out = irregular;
        if (non_empty(path)) {
            py::object canonical = ops.norm_repo_path_of(path);
            if (is_set(qn)) functions.collect(py::make_tuple(qn, canonical), out);
            if (is_set(fc)) functions.collect(py::make_tuple(fc, canonical), out);
        }
        for (int k = 0; k < 3; ++k)
            if (is_set(node_hashes.kind[k])) hashes[k].collect(head16(node_hashes.kind[k]), out);
        if (ref && PyUnicode_Check(ref.ptr())) section_refs.collect(ref, out);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return true;
    }
};

struct ArtifactTable::Impl {
    const Ops& ops;
    py::object path_index, symbol_index;
    std::vector<py::object> arts;
    std::vector<bool> prompt_block;
    py::dict id_map;  // artifact_id -> position of the last artifact with it
    bool prune;
    mutable std::unique_ptr<FallbackIndex> fallback;
    mutable std::vector<Py_ssize_t> linkable;

    Impl(const Ops& o, py::handle artifacts, py::handle pi, py::handle si, bool prune_fallback)
        : ops(o), path_index(py::reinterpret_borrow<py::object>(pi)),
          symbol_index(py::reinterpret_borrow<py::object>(si)), prune(prune_fallback) {
        Py_ssize_t pos = 0;
        for (py::handle art : artifacts) {
            arts.push_back(py::reinterpret_borrow<py::object>(art));
            prompt_block.push_back(str_is(get(art, KX_NAME("type")), "prompt_block"));
            if (PyObject_SetItem(id_map.ptr(), item(art, KX_NAME("artifact_id")).ptr(), py::int_(pos).ptr()) < 0)
                throw py::error_already_set();
            ++pos;
        }
    }

    const FallbackIndex& fallback_index() const {
        if (!fallback) {
            auto f = std::make_unique<FallbackIndex>();
            for (size_t i = 0; i < arts.size(); ++i)
                if (!ops.is_non_prompt_of(arts[i])) f->add(ops, arts[i], static_cast<Py_ssize_t>(i));
            fallback = std::move(f);
        }
        return *fallback;
    }

    // Index hits: false when there were none at all.
    bool gather(const NodeFacts& n, std::vector<Py_ssize_t>& out) const {
        bool any = false;
        auto lookup = [&](py::handle index, py::handle key) {
            py::object hits = get(index, key);
            if (!hits) return;
            for (py::handle art : hits) {
                py::object id = item(art, KX_NAME("artifact_id"));
                if (PyObject_Hash(id.ptr()) == -1) throw py::error_already_set();
                any = true;
                PyObject* pos = PyDict_GetItemWithError(id_map.ptr(), id.ptr());
                if (pos) out.push_back(PyLong_AsSsize_t(pos));
                else if (PyErr_Occurred()) throw py::error_already_set();
            }
        };
        if (non_empty(n.prompt_file)) lookup(path_index, ops.normalize_path_of(n.prompt_file));
        if (non_empty(n.repo_path)) lookup(path_index, ops.normalize_path_of(n.repo_path));
        if (non_empty(n.reference)) lookup(symbol_index, ops.normalize_symbol_of(n.reference));
        return any;
    }
};

ArtifactTable::ArtifactTable(const Ops& ops, py::handle artifacts, py::handle path_index, py::handle symbol_index,
                             bool prune_fallback)
    : impl_(new Impl(ops, artifacts, path_index, symbol_index, prune_fallback)) {}

ArtifactTable::~ArtifactTable() { delete impl_; }

std::vector<Candidate> ArtifactTable::candidates(py::handle node) const {
    const Impl& t = *impl_;
    NodeFacts n(node);
    std::vector<Py_ssize_t> positions;
    std::vector<Candidate> out;
    auto visit = [&](Py_ssize_t pos) {
        if (auto c = evaluate(t.ops, n, t.arts[static_cast<size_t>(pos)])) out.push_back(std::move(*c));
    };
    if (t.gather(n, positions)) {
        // One visit per artifact: prompt blocks first, then the others, each in list order.
        std::sort(positions.begin(), positions.end(), [&](Py_ssize_t a, Py_ssize_t b) {
            bool pa = t.prompt_block[static_cast<size_t>(a)], pb = t.prompt_block[static_cast<size_t>(b)];
            return pa != pb ? pa : a < b;
        });
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        for (Py_ssize_t pos : positions) visit(pos);
        return out;
    }
    if (t.prune && t.fallback_index().positions(t.ops, node, positions)) {
        for (Py_ssize_t pos : positions) visit(pos);
        return out;
    }
    for (size_t i = 0; i < t.arts.size(); ++i)
        if (!t.ops.is_non_prompt_of(t.arts[i])) visit(static_cast<Py_ssize_t>(i));
    return out;
}

}  // namespace kx::merger
