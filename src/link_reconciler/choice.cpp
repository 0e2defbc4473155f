// Link choice: one hard link per node, or up to three soft links that carry
// justifying evidence.
#include "reconciler.hpp"
#include "records.hpp"

#include <algorithm>

namespace kx::merger {

namespace {

// Classifies a given link's "link_confidence". Any value other than "hard" or "soft" becomes
// other, and candidates_from_python drops those before any of their fields are read.
enum class Kind { hard, soft, other };

// Only these three evidence types justify a soft link. Symbol, function and raw-hash evidence
// alone never do.
bool justifying(py::handle type) {
    return str_is(type, "normalized_hash_equal") || str_is(type, "template_normalized_hash_equal") ||
           str_is(type, "section_match");
}

// A soft link is justified by a normalised or template hash agreement or a
// section match.
bool link_justified(py::handle link) {
    // The result is true when any evidence record has a justifying type. Empty evidence gives
    // false.
    bool justified = false;
    for (py::handle e : item(link, KX_NAME("evidence"))) {
        py::object type = item(e, KX_NAME("type"));
        // Every type is hashed, even after a justifying one has been found. An unhashable type
        // therefore raises instead of being skipped.
        if (PyObject_Hash(type.ptr()) == -1) throw py::error_already_set();
        justified = justified || justifying(type);
    }
    return justified;
}

// Accepts any object with __index__, so bool and int both work. Other types raise TypeError, and
// values beyond long long raise OverflowError.
long long as_integer(py::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    long long r = PyLong_AsLongLong(i);
    Py_DECREF(i);
    // -1 is a legal result, so only a pending Python error marks a failure.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Sort key order: symbol evidence first, then function, then hash evidence,
// then the higher score, then the deeper artifact path.
bool better(const Candidate& a, const Candidate& b) {
    // Returns true when a must come before b. For example, a candidate with symbol evidence beats
    // one with function and hash evidence and score 100. Candidates equal on all five keys compare
    // false, so stable_sort keeps their input order.
    if (a.has_symbol != b.has_symbol) return a.has_symbol;
    if (a.has_function != b.has_function) return a.has_function;
    if (a.has_hash != b.has_hash) return a.has_hash;
    if (a.score != b.score) return a.score > b.score;
    return a.path_depth > b.path_depth;
}

}  // namespace

py::object Candidate::link() const {
    // Candidates read from Python carry their link dict and hand it back unchanged. The native
    // form below is built only otherwise.
    if (given_link) return given_link;
    py::list records;
    for (const EvidenceItem& e : evidence) {
        // Evidence without a value is recorded as True.
        py::handle value = e.value ? py::handle(e.value) : py::handle(Py_True);
        // "ast" and "git" are written only when the item has an ast value.
        records.append(e.ast ? make_dict({{KX_NAME("type"), e.type}, {KX_NAME("value"), value},
                                          {KX_NAME("ast"), e.ast}, {KX_NAME("git"), e.git}})
                             : make_dict({{KX_NAME("type"), e.type}, {KX_NAME("value"), value}}));
    }
    return make_dict({{KX_NAME("ast_node_id"), node_id},
                      {KX_NAME("gitingest_artifact_id"), artifact_id},
                      {KX_NAME("link_confidence"), hard ? KX_NAME("hard") : KX_NAME("soft")},
                      {KX_NAME("evidence"), records}});
}

bool Candidate::soft_justified() const {
    // Uses the same rule as candidates_from_python for given links, and the evidence items' types
    // for native ones.
    if (given_link) return link_justified(given_link);
    for (const EvidenceItem& e : evidence)
        if (justifying(e.type)) return true;
    return false;
}

// Writes exactly the keys that candidates_from_python reads back.
py::dict Candidate::to_dict() const {
    return make_dict({{KX_NAME("link"), link()},
                      {KX_NAME("score"), py::int_(score)},
                      {KX_NAME("has_symbol_match"), py::bool_(has_symbol)},
                      {KX_NAME("has_function_match"), py::bool_(has_function)},
                      {KX_NAME("has_hash_match"), py::bool_(has_hash)},
                      {KX_NAME("path_depth"), py::int_(path_depth)}});
}

py::list candidates_to_python(const std::vector<Candidate>& candidates) {
    py::list out;
    for (const Candidate& c : candidates) out.append(c.to_dict());
    return out;
}

std::vector<Candidate> candidates_from_python(py::handle candidates) {
    std::vector<Candidate> out;
    for (py::handle c : candidates) {
        py::object link = item(c, KX_NAME("link"));
        py::object confidence = item(link, KX_NAME("link_confidence"));
        Kind kind = equal(confidence, KX_NAME("hard"))   ? Kind::hard
                    : equal(confidence, KX_NAME("soft")) ? Kind::soft
                                                         : Kind::other;
        // Only the links that reach the sort are asked for its fields.
        if (kind == Kind::other || (kind == Kind::soft && !link_justified(link))) continue;
        Candidate k;
        k.given_link = link;
        k.hard = kind == Kind::hard;
        // Any nonzero integer counts as a match, so 2 is treated like 1.
        k.has_symbol = as_integer(item(c, KX_NAME("has_symbol_match"))) != 0;
        k.has_function = as_integer(item(c, KX_NAME("has_function_match"))) != 0;
        k.has_hash = as_integer(item(c, KX_NAME("has_hash_match"))) != 0;
        k.score = as_integer(item(c, KX_NAME("score")));
        k.path_depth = as_integer(item(c, KX_NAME("path_depth")));
        out.push_back(std::move(k));
    }
    return out;
}

// Candidates are taken by value because they are moved into the hard and soft groups.
std::vector<py::object> choose_best_links(std::vector<Candidate> candidates) {
    std::vector<Candidate> hard, soft;
    for (Candidate& c : candidates) {
        if (c.hard) hard.push_back(std::move(c));
        else if (c.soft_justified()) soft.push_back(std::move(c));
    }
    std::vector<py::object> out;
    // One hard candidate is enough to ignore every soft one. Exactly one link, the best hard one,
    // is returned.
    if (!hard.empty()) {
        std::stable_sort(hard.begin(), hard.end(), better);
        out.push_back(hard.front().link());
        return out;
    }
    std::stable_sort(soft.begin(), soft.end(), better);
    // Returns at most three soft links. For example, five justified soft candidates yield the
    // first three after sorting by better.
    for (size_t i = 0; i < soft.size() && i < 3; ++i) out.push_back(soft[i].link());
    return out;
}

}  // namespace kx::merger
