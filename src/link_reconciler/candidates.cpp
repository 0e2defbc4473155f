// Link candidates: for one scanner node, the artifacts that may describe the
// same prompt, symbol or file, each with its typed evidence, score and
// confidence.
#include "reconciler.hpp"
#include "records.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace kx::merger {

// The index types are named (not file-private): the classes below, which the
// header declares, hold them.
namespace index {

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

// What each piece of evidence adds to a candidate's score. The ranking of
// link choice looks at the kinds of evidence first (symbol, function, hash)
// and at the score only between candidates of the same kinds.
constexpr long long kSymbolScore = 1000;          // the node's prompt reference names the artifact's variable
constexpr long long kFunctionScore = 800;         // the node's function is the one around the artifact
constexpr long long kTemplateHashScore = 700;     // the prompt texts agree once their placeholders are masked
constexpr long long kRawHashScore = 650;          // the prompt texts agree as they are
constexpr long long kNormalizedHashScore = 600;   // the prompt texts agree once normalised
constexpr long long kSectionScore = 600;          // the reference names a section of the markdown artifact
constexpr long long kPromptFileScore = 500;       // the node's prompt file is the artifact's file
constexpr long long kPromptFileNameScore = 50;    // the two files have the same name only

// The values of the ten keys a normalised node starts with, read in place
// (no lookup) when the node is a plain dict that starts with those very keys
// in their order, as every node the loader makes does; false for any other.
bool read_leading(py::handle node, PyObject* (&values)[10]) {
    static PyObject* const keys[10] = {
        KX_NAME("node_id").ptr(),     KX_NAME("repo_relative_path").ptr(), KX_NAME("qualified_name").ptr(),
        KX_NAME("prompt_reference").ptr(), KX_NAME("prompt_file").ptr(), KX_NAME("function_context").ptr(),
        KX_NAME("node_type").ptr(),   KX_NAME("raw_hash").ptr(),           KX_NAME("normalized_hash").ptr(),
        KX_NAME("template_normalized_hash").ptr()};
    PyObject* o = node.ptr();
    if (!PyDict_CheckExact(o) || PyDict_GET_SIZE(o) < 10) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    for (int i = 0; i < 10; ++i)
        if (!PyDict_Next(o, &pos, &key, &values[i]) || key != keys[i]) return false;
    return true;
}

// What the gathering and the evidence steps read of a node.
struct NodeFacts {
    py::handle node;
    py::object node_id;  // its node_id, or "unknown"
    py::object prompt_file, repo_path, reference;
    bool has_path = false;
    bool leading = false;          // read in place (read_leading): `qualified` and `function` are set
    py::object qualified, function;  // its qualified_name and function_context, when `leading`
    NodeHashes hashes;

    explicit NodeFacts(py::handle n) : node(n) {
        PyObject* v[10];
        py::object id;
        if (read_leading(n, v)) {
            auto at = [&](int i) { return py::reinterpret_borrow<py::object>(v[i]); };
            leading = true;
            id = at(0);
            repo_path = at(1);
            qualified = at(2);
            reference = at(3);
            prompt_file = at(4);
            function = at(5);
            hashes = NodeHashes(n, at(7), at(8), at(9));
        } else {
            hashes = NodeHashes(n);
            id = get(n, KX_NAME("node_id"));
            prompt_file = get(n, KX_NAME("prompt_file"));
            repo_path = get(n, KX_NAME("repo_relative_path"));
            reference = get(n, KX_NAME("prompt_reference"));
        }
        node_id = non_empty(id) ? id : py::reinterpret_borrow<py::object>(KX_NAME("unknown"));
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
        c.score += kSymbolScore;
        c.has_symbol = is_hard = true;
    }
    if (non_empty(n.prompt_file) && git_set) {
        auto [full, name_only] = ops.same_path_of(n.prompt_file, git_path);
        if (full || name_only) {
            add_path(full ? KX_NAME("path_match") : KX_NAME("path_match_basename_only"), n.prompt_file, git_path);
            c.score += full ? kPromptFileScore : kPromptFileNameScore;
            (full ? full_path : basename_only) = true;
        }
    }
    py::object function = ops.function_match_of(n.node, art);
    if (kx::truthy(function)) {
        add(KX_NAME("function_match"), function);
        c.score += kFunctionScore;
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
        c.score += kSectionScore;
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
            c.score += kTemplateHashScore;
        } else if (h.raw) {
            add(KX_NAME("raw_hash_equal"), Py_True);
            c.score += kRawHashScore;
        } else {
            add(KX_NAME("normalized_hash_equal"), Py_True);
            c.score += kNormalizedHashScore;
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
// An interpreter error in a key's hash or comparison is passed on, never taken for an answer.
struct KeyHash {
    size_t operator()(PyObject* o) const {
        Py_hash_t h = PyObject_Hash(o);
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<size_t>(h);
    }
};
struct KeyEq {
    bool operator()(PyObject* a, PyObject* b) const {
        if (a == b) return true;
        int r = PyObject_RichCompareBool(a, b, Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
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
        if (const std::vector<Py_ssize_t>* hits = find(key)) out.insert(out.end(), hits->begin(), hits->end());
    }
    // The positions under `key` in the order they were added, or null.
    const std::vector<Py_ssize_t>* find(py::handle key) const {
        auto it = map_.find(key.ptr());
        return it == map_.end() ? nullptr : &it->second;
    }

private:
    std::unordered_map<PyObject*, std::vector<Py_ssize_t>, KeyHash, KeyEq> map_;
    std::vector<py::object> keep_;
};

// Exact types only: a subclass may compare or hash in its own way.
bool text_or_absent(py::handle v) { return !v || v.is_none() || PyUnicode_CheckExact(v.ptr()); }

// A list of texts (null entries allowed when `none_ok`), absent or null.
bool text_list_or_absent(py::handle v, bool none_ok) {
    if (!v || v.is_none()) return true;
    if (!PyList_CheckExact(v.ptr())) return false;
    for (py::handle e : v)
        if (!PyUnicode_CheckExact(e.ptr()) && !(none_ok && e.is_none())) return false;
    return true;
}

bool dict_or_absent(py::handle v) { return !v || v.is_none() || PyDict_CheckExact(v.ptr()); }

py::object head16(py::handle h) {
    if (PyUnicode_GET_LENGTH(h.ptr()) <= 16) return py::reinterpret_borrow<py::object>(h);
    return kx::steal(PyUnicode_Substring(h.ptr(), 0, 16));
}

py::handle hash_kind(int k) {
    switch (k) {
        case 0: return KX_NAME("raw_hash");
        case 1: return KX_NAME("normalized_hash");
        default: return KX_NAME("template_normalized_hash");
    }
}

// What the evidence steps read of one artifact, worked out once. Two hashes
// agree exactly when their first 16 characters (all of a shorter one) are
// the same text, so the heads stand for them in lookups. An artifact is
// regular when it is a plain dict and every field those steps read is a
// plain text, list of texts or dict (or absent, or null): only then do these
// facts tell its evidence; any other artifact is always compared in full, so
// that its errors stay those of the full comparison.
struct ArtFacts {
    bool regular = false;
    py::object canon;                // norm_repo_path of the git path, when that is non-empty
    py::object base;                 // the last part of `canon`, when not empty
    long long depth = 0;             // the "/" in `canon`
    py::object function;             // the hints' function context, when set
    py::object heads[3];             // the head of each hash kind, when set
    bool md = false;                 // the path ends with ".md"
    std::vector<py::object> names;   // the hints' variable names that are texts
    std::vector<py::object> pieces;  // markdown: the section of each file reference with a "#"
};

ArtFacts describe(const Ops& ops, py::handle art) {
    ArtFacts f;
    if (!PyDict_CheckExact(art.ptr())) return f;
    py::object sh_raw = get(art, KX_NAME("symbol_hints"));
    py::object hashes_raw = get(art, KX_NAME("hashes"));
    py::object path = get(art, KX_NAME("path"));
    py::object refs = get(art, KX_NAME("references_files"));
    if (!text_or_absent(path) || !text_list_or_absent(refs, false) || !dict_or_absent(sh_raw) ||
        !dict_or_absent(hashes_raw))
        return f;
    py::object sh = object_or_empty(sh_raw), hs = object_or_empty(hashes_raw);
    py::object names = get(sh, KX_NAME("variable_names"));
    py::object fc = get(sh, KX_NAME("function_context"));
    py::object git = get(sh, KX_NAME("repo_relative_path"));
    py::object qv = get(sh, KX_NAME("qualified_var"));
    if (!text_or_absent(fc) || !text_or_absent(git) || !text_or_absent(qv) || !text_list_or_absent(names, true))
        return f;
    py::object art_hashes[3];
    for (int k = 0; k < 3; ++k) {
        art_hashes[k] = get(hs, hash_kind(k));
        if (!is_set(art_hashes[k])) art_hashes[k] = get(art, hash_kind(k));
        if (!text_or_absent(art_hashes[k])) return f;
    }
    f.regular = true;
    if (non_empty(git)) {
        f.canon = ops.norm_repo_path_of(git);
        f.depth = count_slashes(f.canon);
        py::str base = last_part(f.canon, '/');
        if (PyUnicode_GET_LENGTH(base.ptr()) > 0) f.base = std::move(base);
    }
    if (is_set(fc)) f.function = fc;
    for (int k = 0; k < 3; ++k)
        if (is_set(art_hashes[k])) f.heads[k] = head16(art_hashes[k]);
    f.md = ends_with_md(path);
    for (py::handle name : list_or_empty(names))
        if (PyUnicode_CheckExact(name.ptr())) f.names.push_back(py::reinterpret_borrow<py::object>(name));
    if (f.md) {
        for (py::handle entry : list_or_empty(refs))
            if (PyUnicode_FindChar(entry.ptr(), '#', 0, PyUnicode_GET_LENGTH(entry.ptr()), 1) >= 0)
                f.pieces.push_back(last_part(entry, '#'));
    }
    return f;
}

// What the evidence steps read of a node, when all of it is plain text (or
// absent, or null); false for any other node, which is compared in full.
struct NodeKeys {
    py::object qualified, function, reference, path, prompt_file;
    py::object heads[3];
};

bool node_keys(const NodeFacts& n, NodeKeys& k) {
    if (!PyDict_CheckExact(n.node.ptr())) return false;
    py::object qn = n.leading ? n.qualified : get(n.node, KX_NAME("qualified_name"));
    py::object fc = n.leading ? n.function : get(n.node, KX_NAME("function_context"));
    if (!text_or_absent(qn) || !text_or_absent(fc) || !text_or_absent(n.reference) || !text_or_absent(n.repo_path))
        return false;
    if (non_empty(n.prompt_file) && !PyUnicode_CheckExact(n.prompt_file.ptr())) return false;
    for (int i = 0; i < 3; ++i) {
        if (!text_or_absent(n.hashes.kind[i])) return false;
        if (is_set(n.hashes.kind[i])) k.heads[i] = head16(n.hashes.kind[i]);
    }
    if (is_set(qn)) k.qualified = qn;
    if (is_set(fc)) k.function = fc;
    if (is_set(n.reference)) k.reference = n.reference;
    if (non_empty(n.repo_path)) k.path = n.repo_path;
    if (non_empty(n.prompt_file)) k.prompt_file = n.prompt_file;
    return true;
}

// Whether a regular node (`k`) and an artifact may give a candidate: false
// only when neither symbol, function, section nor hash evidence can arise
// between them, without which no candidate is made. The node has no
// reference (which symbol and section evidence need), agrees with the
// artifact's function on neither its name nor its context, and has no hash
// whose head is the artifact's. An artifact that is not regular may always
// give one.
bool may_give(const NodeKeys& k, const ArtFacts& f) {
    if (!f.regular || k.reference) return true;
    auto same = [](const py::object& a, const py::object& b) { return a && b && kx::equal(a, b); };
    if (f.function && (same(k.qualified, f.function) || same(k.function, f.function))) return true;
    for (int i = 0; i < 3; ++i)
        if (same(k.heads[i], f.heads[i])) return true;
    return false;
}

}  // namespace index

using namespace index;

// The artifacts that can give a candidate to a node without index hits, and
// so the only ones such a node is compared with; the results are those of a
// comparison with every linkable artifact. A candidate needs symbol, function,
// section or hash evidence:
//  - symbol evidence never reaches such a node: a reference equal to an
//    artifact's qualified name, its last part or one of its variable names (so
//    also a markdown section name) is an index hit;
//  - function evidence counts only together with a full match of the node's
//    path, so functions are keyed by context and canonical artifact path;
//  - hash evidence is keyed by the hashes' heads, section evidence by the
//    section named in a markdown artifact's file references;
//  - artifacts that are not regular are always compared.
struct FallbackIndex {
    KeyIndex functions, hashes[3], section_refs;
    std::vector<Py_ssize_t> irregular;

    void add(const ArtFacts& f, Py_ssize_t pos) {
        if (!f.regular) {
            irregular.push_back(pos);
            return;
        }
        if (f.function && f.canon) functions.add(py::make_tuple(f.function, f.canon), pos);
        for (int k = 0; k < 3; ++k)
            if (f.heads[k]) hashes[k].add(f.heads[k], pos);
        for (const py::object& piece : f.pieces) section_refs.add(piece, pos);
    }

    // Positions of the artifacts that may give the node evidence, in list order;
    // false when the node is not regular.
    bool positions(const Ops& ops, const NodeFacts& n, std::vector<Py_ssize_t>& out) const {
        NodeKeys k;
        if (!node_keys(n, k)) return false;
        out = irregular;
        if (k.path) {
            py::object canonical = ops.norm_repo_path_of(k.path);
            if (k.qualified) functions.collect(py::make_tuple(k.qualified, canonical), out);
            if (k.function) functions.collect(py::make_tuple(k.function, canonical), out);
        }
        for (int i = 0; i < 3; ++i)
            if (k.heads[i]) hashes[i].collect(k.heads[i], out);
        if (n.reference && PyUnicode_Check(n.reference.ptr())) section_refs.collect(n.reference, out);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return true;
    }
};

// The artifacts listed under one key of the symbol index, for the nodes whose
// reference has that key. A common name (every agent module's SYSTEM_PROMPT)
// lists artifacts from all over the repository, most of which agree with a
// node on the symbol alone. Such an artifact gives a hard candidate with the
// symbol evidence, perhaps the evidence that the node's prompt file has its
// file name, and nothing else; of those, the link choice can only take the
// one with the deepest path, the first in visiting order among equals. So a
// node is compared in full only with the artifacts that may give it more
// (looked up by the node's prompt file, function, hashes and section, and
// the artifacts that are not regular), and with the best of the rest that
// have its prompt file's name and the best of all the rest: the links chosen
// are those of a comparison with every artifact listed. Each walk to a best
// passes over fully compared artifacts only.
struct SymbolBucket {
    bool any = false;                      // the index lists something under the key
    std::vector<Py_ssize_t> members;       // the artifacts listed, once each, in visiting order
    std::vector<Py_ssize_t> irregular;
    KeyIndex by_path, by_function, by_head[3], by_section;

    // For one reference: the regular members that agree with it on the symbol,
    // best first (deeper path, then visiting order), and the same list for
    // each file name.
    struct Agreeing {
        std::vector<Py_ssize_t> best;
        KeyIndex by_name;
    };
    std::unordered_map<PyObject*, std::unique_ptr<Agreeing>, KeyHash, KeyEq> agreeing;
    std::vector<py::object> keep;
};

struct ArtifactTable::Impl {
    const Ops& ops;
    py::object path_index, symbol_index;
    std::vector<py::object> arts;
    std::vector<bool> prompt_block;
    py::dict id_map;  // artifact_id -> position of the last artifact with it
    bool prune;
    mutable std::unique_ptr<FallbackIndex> fallback;
    mutable std::vector<std::unique_ptr<ArtFacts>> facts;
    mutable std::unordered_map<PyObject*, std::unique_ptr<SymbolBucket>, KeyHash, KeyEq> buckets;
    mutable std::vector<py::object> bucket_keys;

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
        facts.resize(arts.size());
    }

    // Visiting order: prompt blocks first, then the others, each in list order.
    bool visits_before(Py_ssize_t a, Py_ssize_t b) const {
        bool pa = prompt_block[static_cast<size_t>(a)], pb = prompt_block[static_cast<size_t>(b)];
        return pa != pb ? pa : a < b;
    }
    void visiting_order(std::vector<Py_ssize_t>& positions) const {
        std::sort(positions.begin(), positions.end(), [&](Py_ssize_t a, Py_ssize_t b) { return visits_before(a, b); });
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    }

    const ArtFacts& facts_of(Py_ssize_t pos) const {
        std::unique_ptr<ArtFacts>& f = facts[static_cast<size_t>(pos)];
        if (!f) f = std::make_unique<ArtFacts>(describe(ops, arts[static_cast<size_t>(pos)]));
        return *f;
    }

    const FallbackIndex& fallback_index() const {
        if (!fallback) {
            auto f = std::make_unique<FallbackIndex>();
            for (size_t i = 0; i < arts.size(); ++i)
                if (!ops.is_non_prompt_of(arts[i])) f->add(facts_of(static_cast<Py_ssize_t>(i)), static_cast<Py_ssize_t>(i));
            fallback = std::move(f);
        }
        return *fallback;
    }

    // The positions of the artifacts that `index` lists under `key`; true when
    // it lists any (also when none of their ids names an artifact).
    bool lookup(py::handle index, py::handle key, std::vector<Py_ssize_t>& out) const {
        py::object hits = get(index, key);
        if (!hits) return false;
        // The nodes of one file, or with one reference, ask for the same list
        // again and again. With the indices built natively (`prune`) nothing
        // changes a list while the table lives, and a list of plain dicts with
        // text identifiers gives the same positions every time, its reading
        // running no Python code: such a list is read once.
        const bool memo = prune && PyList_CheckExact(hits.ptr());
        if (memo) {
            auto it = listed.find(hits.ptr());
            if (it != listed.end()) {
                out.insert(out.end(), it->second.positions.begin(), it->second.positions.end());
                return it->second.any;
            }
        }
        const size_t first = out.size();
        bool any = false, plain = true;
        for (py::handle art : hits) {
            plain = plain && PyDict_CheckExact(art.ptr());
            py::object id = item(art, KX_NAME("artifact_id"));
            plain = plain && PyUnicode_CheckExact(id.ptr());
            if (PyObject_Hash(id.ptr()) == -1) throw py::error_already_set();
            any = true;
            PyObject* pos = PyDict_GetItemWithError(id_map.ptr(), id.ptr());
            if (pos) out.push_back(PyLong_AsSsize_t(pos));
            else if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (memo && plain) {
            Listed& l = listed[hits.ptr()];
            l.list = std::move(hits);
            l.positions.assign(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
            l.any = any;
        }
        return any;
    }
    struct Listed {
        py::object list;  // held, so that its address stays its own
        std::vector<Py_ssize_t> positions;
        bool any = false;
    };
    mutable std::unordered_map<PyObject*, Listed> listed;

    // Index hits by the node's two paths: false when there were none at all.
    bool gather_paths(const NodeFacts& n, std::vector<Py_ssize_t>& out) const {
        bool any = false;
        if (non_empty(n.prompt_file)) any |= lookup(path_index, ops.normalize_path_of(n.prompt_file), out);
        if (non_empty(n.repo_path)) any |= lookup(path_index, ops.normalize_path_of(n.repo_path), out);
        return any;
    }

    // Index hits, by paths and symbol: false when there were none at all.
    bool gather(const NodeFacts& n, std::vector<Py_ssize_t>& out) const {
        bool any = gather_paths(n, out);
        if (non_empty(n.reference)) any |= lookup(symbol_index, ops.normalize_symbol_of(n.reference), out);
        return any;
    }

    SymbolBucket& bucket(py::handle key) const {
        auto it = buckets.find(key.ptr());
        if (it != buckets.end()) return *it->second;
        auto b = std::make_unique<SymbolBucket>();
        b->any = lookup(symbol_index, key, b->members);
        visiting_order(b->members);
        for (Py_ssize_t pos : b->members) {
            const ArtFacts& f = facts_of(pos);
            if (!f.regular) {
                b->irregular.push_back(pos);
                continue;
            }
            if (f.canon) b->by_path.add(f.canon, pos);
            if (f.function) b->by_function.add(f.function, pos);
            for (int k = 0; k < 3; ++k)
                if (f.heads[k]) b->by_head[k].add(f.heads[k], pos);
            if (f.md) {
                for (const py::object& name : f.names) b->by_section.add(name, pos);
                for (const py::object& piece : f.pieces) b->by_section.add(piece, pos);
            }
        }
        bucket_keys.push_back(py::reinterpret_borrow<py::object>(key));
        return *buckets.emplace(key.ptr(), std::move(b)).first->second;
    }

    const SymbolBucket::Agreeing& agreeing(SymbolBucket& b, const NodeFacts& n) const {
        auto it = b.agreeing.find(n.reference.ptr());
        if (it != b.agreeing.end()) return *it->second;
        auto a = std::make_unique<SymbolBucket::Agreeing>();
        for (Py_ssize_t pos : b.members)
            if (facts_of(pos).regular && !symbol_match(n.node, arts[static_cast<size_t>(pos)]).is_none())
                a->best.push_back(pos);
        // Stable: among equal depths the visiting order stays.
        std::stable_sort(a->best.begin(), a->best.end(),
                         [&](Py_ssize_t x, Py_ssize_t y) { return facts_of(x).depth > facts_of(y).depth; });
        for (Py_ssize_t pos : a->best)
            if (const py::object& name = facts_of(pos).base) a->by_name.add(name, pos);
        b.keep.push_back(n.reference);
        return *b.agreeing.emplace(n.reference.ptr(), std::move(a)).first->second;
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
        t.visiting_order(positions);
        for (Py_ssize_t pos : positions) visit(pos);
        return out;
    }
    if (t.prune && t.fallback_index().positions(t.ops, n, positions)) {
        for (Py_ssize_t pos : positions) visit(pos);
        return out;
    }
    for (size_t i = 0; i < t.arts.size(); ++i)
        if (!t.ops.is_non_prompt_of(t.arts[i])) visit(static_cast<Py_ssize_t>(i));
    return out;
}

std::vector<Candidate> ArtifactTable::deciding_candidates(py::handle node) const {
    const Impl& t = *impl_;
    if (!t.prune) return candidates(node);
    NodeFacts n(node);
    std::vector<Py_ssize_t> positions;
    bool any = t.gather_paths(n, positions);
    SymbolBucket* b = nullptr;
    if (non_empty(n.reference)) {
        b = &t.bucket(t.ops.normalize_symbol_of(n.reference));
        any |= b->any;
    }
    if (!any) return candidates(node);
    NodeKeys k;
    const bool keyed = node_keys(n, k);
    // Most artifacts of a node's file give it nothing: those that cannot are
    // passed over without a full comparison.
    auto visit_all = [&](std::vector<Py_ssize_t>& ps) {
        t.visiting_order(ps);
        std::vector<Candidate> out;
        for (Py_ssize_t pos : ps) {
            if (keyed && !may_give(k, t.facts_of(pos))) continue;
            if (auto c = evaluate(t.ops, n, t.arts[static_cast<size_t>(pos)])) out.push_back(std::move(*c));
        }
        return out;
    };
    if (!b || b->members.empty() || !keyed) {
        if (b) positions.insert(positions.end(), b->members.begin(), b->members.end());
        return visit_all(positions);
    }
    // The members that may give more than the symbol and the prompt file's name.
    std::vector<Py_ssize_t> full = positions;
    full.insert(full.end(), b->irregular.begin(), b->irregular.end());
    py::object name;  // the node's prompt file's name, when it has one
    if (k.prompt_file) {
        py::object canon = t.ops.norm_repo_path_of(k.prompt_file);
        b->by_path.collect(canon, full);
        py::str base = last_part(canon, '/');
        if (PyUnicode_GET_LENGTH(base.ptr()) > 0) name = std::move(base);
    }
    if (k.qualified) b->by_function.collect(k.qualified, full);
    if (k.function) b->by_function.collect(k.function, full);
    for (int i = 0; i < 3; ++i)
        if (k.heads[i]) b->by_head[i].collect(k.heads[i], full);
    if (k.reference) b->by_section.collect(k.reference, full);
    std::sort(full.begin(), full.end());
    full.erase(std::unique(full.begin(), full.end()), full.end());
    auto compared = [&](Py_ssize_t pos) { return std::binary_search(full.begin(), full.end(), pos); };
    // The best of the rest with the prompt file's name, and the best of all
    // the rest (which, when it has another name, only wins without the first).
    const SymbolBucket::Agreeing& a = t.agreeing(*b, n);
    std::vector<Py_ssize_t> chosen = full;
    auto best_of = [&](const std::vector<Py_ssize_t>& ordered) {
        for (Py_ssize_t pos : ordered)
            if (!compared(pos)) {
                chosen.push_back(pos);
                return;
            }
    };
    if (name) {
        if (const std::vector<Py_ssize_t>* same = a.by_name.find(name)) best_of(*same);
    }
    best_of(a.best);
    return visit_all(chosen);
}

}  // namespace kx::merger
