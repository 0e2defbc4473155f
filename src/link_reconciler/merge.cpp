// The merge: artifact identifiers, prompt-block de-duplication, links for every
// node, the quality gates, the link order and the statistics.
#include "reconciler.hpp"
#include "records.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace kx::merger {

namespace {

void add(py::handle set, py::handle value) {
    // Raises for unhashable values instead of ignoring them.
    if (PySet_Add(set.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

[[noreturn]] void gate_failure(py::handle message) { kx::raise(PyExc_ValueError, message); }

py::str text(const char* s) { return py::str(s); }

// The current UTC time in ISO 8601 form (fraction left out when zero), "_" and
// the first eight hexadecimal digits of a random UUID.
py::str scan_version_id() {
    py::handle datetime = kx::cached_module("datetime");
    py::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    // The time zone is removed before formatting, so the text carries no UTC offset. The result is
    // the timestamp text, an underscore and eight hexadecimal digits.
    py::object stamp = now.attr("replace")(py::arg("tzinfo") = py::none()).attr("isoformat")();
    py::object hex = kx::cached_module("uuid").attr("uuid4")().attr("hex");
    return concat(concat(stamp, KX_NAME("_")), kx::steal(PySequence_GetSlice(hex.ptr(), 0, 8)));
}

// Every artifact that is not a prompt block, in list order, then one prompt
// block per key, at the place of the key's first appearance.
py::list merged_artifacts(const Ops& ops, py::handle artifacts) {
    py::list merged;
    py::dict by_key;
    for (py::handle art : artifacts) {
        // Artifacts of any other type are kept whatever is_non_prompt would say. Only prompt
        // blocks are filtered and de-duplicated.
        if (!str_is(get(art, KX_NAME("type")), "prompt_block")) {
            merged.append(art);
            continue;
        }
        if (ops.is_non_prompt_of(art)) continue;
        py::object key = ops.artifact_key_of(art);
        PyObject* stored = PyDict_GetItemWithError(by_key.ptr(), key.ptr());
        if (!stored && PyErr_Occurred()) throw py::error_already_set();
        // A repeated key keeps whichever block prefer_triple_quoted_of returns from the stored
        // block and the new one.
        py::object keep = stored ? ops.prefer_triple_quoted_of(stored, art) : py::reinterpret_borrow<py::object>(art);
        // Replacing the value of an existing key keeps its dict position. For example, [A, P1(k),
        // B, P2(k), P3(j)] becomes [A, B, the winner of P1 and P2, P3].
        if (PyDict_SetItem(by_key.ptr(), key.ptr(), keep.ptr()) < 0) throw py::error_already_set();
    }
    py::list blocks = kx::steal<py::list>(PyDict_Values(by_key.ptr()));
    for (py::handle b : blocks) merged.append(b);
    return merged;
}

bool is_hard(py::handle link) { return equal(item(link, KX_NAME("link_confidence")), KX_NAME("hard")); }

// Hard links first, then by node id and artifact id.
void sort_links(py::list& links) {
    // soft is false for hard links, so hard links sort first. link holds its own reference while
    // the list is rewritten.
    struct Key {
        bool soft;
        py::object node, artifact, link;
    };
    std::vector<Key> keys;
    for (py::handle l : links)
        keys.push_back({!is_hard(l), item(l, KX_NAME("ast_node_id")), item(l, KX_NAME("gitingest_artifact_id")),
                        py::reinterpret_borrow<py::object>(l)});
    auto less = [](py::handle a, py::handle b) {
        // Exact strings are compared directly. Other values use Python's "<", which raises for
        // types that cannot be ordered.
        if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
            int c = PyUnicode_Compare(a.ptr(), b.ptr());
            if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
            return c < 0;
        }
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    // stable_sort keeps the merge order for links with equal keys.
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.soft != b.soft) return !a.soft;
        if (less(a.node, b.node)) return true;
        if (less(b.node, a.node)) return false;
        return less(a.artifact, b.artifact);
    });
    // PyList_SetItem steals a reference, hence inc_ref. The item it replaces is released, but keys
    // still holds a reference to it.
    for (size_t i = 0; i < keys.size(); ++i)
        if (PyList_SetItem(links.ptr(), static_cast<Py_ssize_t>(i), keys[i].link.inc_ref().ptr()) < 0)
            throw py::error_already_set();
}

// {'a', 'b'} in order of first appearance, or set() when empty.
py::str set_text(const std::vector<py::object>& items) {
    // Written in the form of a Python set repr, but in order of first appearance so the error
    // message is reproducible.
    if (items.empty()) return text("set()");
    py::str out = text("{");
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out = concat(out, KX_NAME(", "));
        out = concat(out, kx::repr_of(items[i]));
    }
    return concat(out, KX_NAME("}"));
}

}  // namespace

// Raises ValueError at the first failing gate: an unknown node id, an unknown artifact id, a
// repeated node and artifact pair, or a hard link without any required evidence type.
void validate_links(py::handle links, py::handle ast_nodes, py::handle artifacts) {
    py::set node_ids, artifact_ids, pairs;
    for (py::handle n : ast_nodes) {
        py::object id = get(n, KX_NAME("node_id"));
        // A record without an id is recorded as None, so a link whose id is None passes when any
        // record lacks its id.
        add(node_ids, id ? id : py::none());
    }
    for (py::handle a : artifacts) {
        py::object id = get(a, KX_NAME("artifact_id"));
        add(artifact_ids, id ? id : py::none());
    }
    for (py::handle link : links) {
        py::object node_id = item(link, KX_NAME("ast_node_id"));
        if (!kx::has(node_ids, node_id))
            gate_failure(concat(text("Link references unknown AST node: "), kx::str_of(node_id)));
        py::object artifact_id = item(link, KX_NAME("gitingest_artifact_id"));
        if (!kx::has(artifact_ids, artifact_id))
            gate_failure(concat(text("Link references unknown artifact: "), kx::str_of(artifact_id)));
        py::tuple pair = py::make_tuple(node_id, artifact_id);
        if (kx::has(pairs, pair)) gate_failure(concat(text("Duplicate link found: "), kx::str_of(pair)));
        add(pairs, pair);
        // Soft links are not checked for evidence here.
        if (!is_hard(link)) continue;
        std::vector<py::object> types;
        bool required = false;
        for (py::handle e : item(link, KX_NAME("evidence"))) {
            py::object type = item(e, KX_NAME("type"));
            // Hashing first makes an unhashable type raise before any comparison.
            if (PyObject_Hash(type.ptr()) == -1) throw py::error_already_set();
            // Types are kept once each and only feed the failure message.
            if (std::none_of(types.begin(), types.end(), [&](const py::object& t) { return equal(t, type); }))
                types.push_back(type);
            for (const char* r : {"symbol_match", "function_match", "section_match", "raw_hash_equal",
                                  "normalized_hash_equal", "template_normalized_hash_equal"})
                if (str_is(type, r)) required = true;
        }
        if (!required) {
            py::str msg = concat(text("Hard link missing required evidence: "), kx::str_of(node_id));
            msg = concat(concat(msg, KX_NAME(" -> ")), kx::str_of(artifact_id));
            gate_failure(concat(concat(msg, KX_NAME(", evidence types: ")), set_text(types)));
        }
    }
}

py::dict merge(const Ops& ops, py::handle ast_nodes, py::handle gitingest_data, py::handle ast_source,
               py::handle gitingest_source) {
    // Generated once per merge, before any artifact is read.
    py::str version = scan_version_id();
    py::object artifacts = get(gitingest_data, KX_NAME("artifacts"));
    if (!artifacts) artifacts = py::list();
    // Identifiers are assigned over all artifacts before prompt blocks are de-duplicated.
    assign_identifiers(artifacts);
    py::list merged = merged_artifacts(ops, artifacts);
    // gitingest_data is changed in place. Its artifacts become the merged list, and the key is
    // created when it was missing.
    if (PyObject_SetItem(gitingest_data.ptr(), KX_NAME("artifacts").ptr(), merged.ptr()) < 0)
        throw py::error_already_set();

    auto [path_index, symbol_index] = ops.build_artifact_indices_of(merged);
    std::unique_ptr<ArtifactTable> table;
    // The native table is built only when candidates are not generated by an override.
    if (!ops.link_candidates)
        table = std::make_unique<ArtifactTable>(ops, merged, path_index, symbol_index, ops.linking_native());
    py::list links;
    py::set pairs;
    for (py::handle node : ast_nodes) {
        std::vector<py::object> chosen;
        // With no override for either step, candidates never pass through Python dicts.
        if (!ops.link_candidates && !ops.choose_best_links) {
            chosen = choose_best_links(table->deciding_candidates(node));
        } else {
            py::object candidates = ops.link_candidates
                                        ? ops.link_candidates(node, merged, path_index, symbol_index)
                                        : py::object(candidates_to_python(table->candidates(node)));
            if (ops.choose_best_links) {
                for (py::handle l : ops.choose_best_links(candidates)) chosen.push_back(py::reinterpret_borrow<py::object>(l));
            } else {
                chosen = choose_best_links(candidates_from_python(candidates));
            }
        }
        for (const py::object& link : chosen) {
            py::tuple pair = py::make_tuple(item(link, KX_NAME("ast_node_id")), item(link, KX_NAME("gitingest_artifact_id")));
            // A pair already linked for an earlier node is skipped silently. The first node to
            // claim it keeps it.
            if (kx::has(pairs, pair)) continue;
            add(pairs, pair);
            links.append(link);
        }
    }

    // Validation runs on the links in merge order, before sorting.
    if (ops.validate_links) ops.validate_links(links, ast_nodes, merged);
    else validate_links(links, ast_nodes, merged);
    sort_links(links);

    Py_ssize_t hard = 0, soft = 0;
    for (py::handle l : links) {
        py::object confidence = item(l, KX_NAME("link_confidence"));
        // Confidences other than "hard" and "soft" count in neither total, so links_hard plus
        // links_soft can be lower than links_total.
        if (equal(confidence, KX_NAME("hard"))) ++hard;
        else if (equal(confidence, KX_NAME("soft"))) ++soft;
    }
    py::dict doc = make_dict({{KX_NAME("scan_version_id"), version},
                              {KX_NAME("ast_source"), ast_source},
                              {KX_NAME("gitingest_source"), gitingest_source},
                              {KX_NAME("ast_nodes"), ast_nodes},
                              {KX_NAME("gitingest_data"), gitingest_data},
                              {KX_NAME("links"), links}});
    // Works for any sized ast_nodes, not only lists. A failed length raises.
    Py_ssize_t node_count = PyObject_Length(ast_nodes.ptr());
    if (node_count < 0) throw py::error_already_set();
    py::dict stats = make_dict({{KX_NAME("ast_nodes"), py::int_(node_count)},
                                {KX_NAME("gitingest_artifacts"), py::int_(PyList_GET_SIZE(merged.ptr()))},
                                {KX_NAME("links_total"), py::int_(PyList_GET_SIZE(links.ptr()))},
                                {KX_NAME("links_hard"), py::int_(hard)},
                                {KX_NAME("links_soft"), py::int_(soft)}});
    // stats is added after the other keys, so it is the document's last key.
    doc[KX_NAME("stats")] = stats;
    return doc;
}

}  // namespace kx::merger
