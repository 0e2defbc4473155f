// The call graph of a piece of code: a node per definition and per detection,
// workflow edges between consecutive detections of each workflow, data-flow
// edges within each function, a summary and a hash; and the binding of the
// workflow and call-graph functions.
#include "workflows/internal.hpp"
#include "workflows/workflows.hpp"

#include "detection/scanner.hpp"
#include "hash.hpp"
#include "log.hpp"
#include "py_ops.hpp"
#include "record_shape.hpp"
#include "scanner_core.hpp"

#include <algorithm>
#include <vector>

namespace kx::scan::wf {

namespace {

// Declared here so that build_call_graph, defined before its body, can fall back to the general
// pass when the plain pass does not apply or returns null.
py::object general_call_graph(py::handle detections, py::handle workflows, py::handle contexts);

// Each call below goes to the module function of that name as it stands.
py::object display_name(py::handle name) {
    // A non-null result from names().replaced means the module's _normalize_node_name now refers
    // to another function, so that function is called in its place. It is looked up on each call,
    // so a rebinding takes effect on the next node.
    if (py::object f = names().replaced(KX_NAME("_normalize_node_name"))) return call(f, {name});
    return normalize_node_name(name);
}

// qualified_name, file and line are read with item, so a context without one of them raises. role,
// class_context and symbol_kind fall back to "other", None and "unknown". The node's keys are put
// in a fixed order, which is also the order in which the node shows them.
py::dict context_node(py::handle ctx, py::handle id) {
    py::object qualified = item(ctx, KX_NAME("qualified_name"));
    py::dict node;
    put_item(node.ptr(), KX_NAME("id"), id);
    put_item(node.ptr(), KX_NAME("name"), qualified);
    put_item(node.ptr(), KX_NAME("display_name"), display_name(qualified));
    // The type helper is looked up only after display_name has run, so a replacement made by the
    // name helper is seen here.
    py::object f = names().replaced(KX_NAME("_infer_node_type_from_context"));
    put_item(node.ptr(), KX_NAME("type"), f ? call(f, {ctx}) : node_type_from_context(ctx));
    put_item(node.ptr(), KX_NAME("role"), get(ctx, KX_NAME("role"), KX_NAME("other")));
    put_item(node.ptr(), KX_NAME("file"), item(ctx, KX_NAME("file")));
    put_item(node.ptr(), KX_NAME("line"), item(ctx, KX_NAME("line")));
    put_item(node.ptr(), KX_NAME("class_context"), get(ctx, KX_NAME("class_context"), py::none()));
    put_item(node.ptr(), KX_NAME("symbol_kind"), get(ctx, KX_NAME("symbol_kind"), KX_NAME("unknown")));
    return node;
}

py::dict detection_node(py::handle det, py::handle id) {
    py::object callee = item(det, KX_NAME("callee"));
    py::object call_type = item(det, KX_NAME("call_type"));
    py::dict node;
    put_item(node.ptr(), KX_NAME("id"), id);
    put_item(node.ptr(), KX_NAME("name"), callee);
    put_item(node.ptr(), KX_NAME("display_name"), display_name(callee));
    py::object type_fn = names().replaced(KX_NAME("_infer_node_type_from_detection"));
    // role_fn is looked up only when the type helper is native. When either helper is replaced,
    // the else branch is taken, and it looks the role helper up again.
    py::object role_fn = type_fn ? py::object() : names().replaced(KX_NAME("_infer_role_from_call_type"));
    // The shared path needs an exact dict and an exact str callee, and both helpers must be
    // native. For example, when kind_of_call finds no kind (a null result), the type becomes
    // "call" and the role becomes "other", as the two fallbacks give them.
    if (!type_fn && !role_fn && PyDict_CheckExact(det.ptr()) && PyUnicode_CheckExact(callee.ptr())) {
        // Type and role are the kind of the call, each with its own fallback:
        // the lower-cased callee is made once for both.
        py::object kind = kind_of_call(call_type, lower_of(callee), py::handle());
        put_item(node.ptr(), KX_NAME("type"), kind ? kind : KX_STR("call"));
        put_item(node.ptr(), KX_NAME("role"), kind ? kind : KX_STR("other"));
    } else {
        // A replaced type helper gets the whole detection, and so does the native
        // node_type_from_detection.
        put_item(node.ptr(), KX_NAME("type"), type_fn ? call(type_fn, {det}) : node_type_from_detection(det));
        // This is read again with a "" default for the role call. The item read above has already
        // raised if callee was missing.
        py::object role_callee = get(det, KX_NAME("callee"), KX_NAME(""));
        // The type helper just called may have rebound the role helper, so the lookup is repeated
        // here rather than reusing the one above.
        role_fn = names().replaced(KX_NAME("_infer_role_from_call_type"));  // as it stands after the type
        put_item(node.ptr(), KX_NAME("role"),
                 role_fn ? call(role_fn, {call_type, role_callee}) : role_from_call_type(call_type, role_callee));
    }
    put_item(node.ptr(), KX_NAME("file"), item(det, KX_NAME("file")));
    put_item(node.ptr(), KX_NAME("line"), item(det, KX_NAME("line")));
    put_item(node.ptr(), KX_NAME("function"), item(det, KX_NAME("function")));
    put_item(node.ptr(), KX_NAME("call_type"), call_type);
    return node;
}

// The positions of the detections of a workflow's functions, in list order.
// A workflow record names its file: functions of equal name in other files
// are other functions. A record without a file is matched by name alone.
class FunctionIndex {
public:
    // Maps (file, function) to the list of positions in dets, in ascending order. A detection
    // without a file key is grouped under "", and one without a function raises through item. The
    // name-only map is built lazily by positions.
    explicit FunctionIndex(const std::vector<py::object>& dets) : dets_(dets) {
        for (size_t i = 0; i < dets.size(); ++i) {
            py::object key = py::make_tuple(get(dets[i], KX_NAME("file"), KX_NAME("")),
                                            item(dets[i], KX_NAME("function")));
            add(by_file_, key, Py_ssize_t(i));
        }
    }

    // Collects the positions of every distinct function named by the workflow and sorts them into
    // list order. For example, with functions ["a", "b", "a"], a at [0, 3] and b at [1], the
    // result is [0, 1, 3]. The repeated "a" is skipped through seen, so no position is added
    // twice.
    std::vector<Py_ssize_t> positions(py::handle workflow, py::handle functions) {
        bool has_file = has(workflow, KX_NAME("file"));
        py::object file = has_file ? item(workflow, KX_NAME("file")) : py::object();
        // The name-only map is built on the first workflow that has no file key and is then reused
        // for the rest of the graph.
        if (!has_file && !by_name_built_) {
            for (size_t i = 0; i < dets_.size(); ++i) add(by_name_, item(dets_[i], KX_NAME("function")), Py_ssize_t(i));
            by_name_built_ = true;
        }
        std::vector<Py_ssize_t> out;
        py::set seen;
        for (py::handle fn : functions) {
            if (PySet_Contains(seen.ptr(), fn.ptr()) == 1) continue;
            seen.add(fn);
            // A workflow whose file is None keys on (None, fn), so it matches only detections
            // whose file value is None, not those without a file key.
            py::object key = has_file ? py::object(py::make_tuple(file, fn)) : py::reinterpret_borrow<py::object>(fn);
            PyObject* found = PyDict_GetItemWithError((has_file ? by_file_ : by_name_).ptr(), key.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            // found is the borrowed list of positions stored by add.
            for (py::handle p : py::handle(found)) out.push_back(p.cast<Py_ssize_t>());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    // Appends pos to the key's existing list, or starts a new one-item list. Because positions are
    // added in rising order, each list stays sorted.
    static void add(py::dict& index, py::handle key, Py_ssize_t pos) {
        PyObject* found = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            append_item(found, py::int_(pos));
            return;
        }
        py::list positions;
        positions.append(py::int_(pos));
        set_item(index, key, positions);
    }

    // This is a reference to the caller's vector, so the index must not outlive it;
    // general_call_graph keeps dets alive for the whole pass.
    const std::vector<py::object>& dets_;
    py::dict by_file_, by_name_;
    bool by_name_built_ = false;
};

// The ids and the "from->to" texts are each sorted before being joined, so the hash does not
// depend on node or edge order. For example, ids b and a with one edge a to b hash the text
// "a|b::a->b".
py::str graph_hash(py::handle nodes, py::handle edges) {
    py::list ids;
    for (py::handle node : nodes) ids.append(item(node, KX_NAME("id")));
    py::list links;
    for (py::handle edge : edges)
        links.append(kx::log::concat({text(item(edge, KX_NAME("from"))), KX_NAME("->"), text(item(edge, KX_NAME("to")))}));
    if (PyList_Sort(ids.ptr()) < 0 || PyList_Sort(links.ptr()) < 0) throw py::error_already_set();
    py::object a = kx::steal(PyUnicode_Join(KX_NAME("|").ptr(), ids.ptr()));
    py::object b = kx::steal(PyUnicode_Join(KX_NAME("|").ptr(), links.ptr()));
    return kx::hash::short_hash_str(kx::log::concat({a, KX_NAME("::"), b}));
}


// ---- the graph of plain records
//
// When the records are exact dicts in exact lists and every helper function
// is still the module's own, nothing the graph does can run the caller's code
// between two reads of a record: each field is read once, the positions and
// groups are kept natively, argument sets and roles are made once per
// detection, and the hash is taken over the texts natively. A missing field
// raises the KeyError the dict itself gives, at the point where the general
// pass would have raised it.

bool plain_records(py::handle seq) {
    // Requires an exact list whose items are all exact dicts. An empty list qualifies.
    if (!PyList_CheckExact(seq.ptr())) return false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(seq.ptr()); i < n; ++i)
        if (!PyDict_CheckExact(PyList_GET_ITEM(seq.ptr(), i))) return false;
    return true;
}

// The plain pass calls the native helpers directly, so a replacement of any of these nine names
// sends the whole graph to the general pass, which calls each replacement.
bool graph_helpers_native() {
    for (py::handle name : {KX_NAME("_normalize_node_name"), KX_NAME("_infer_node_type_from_context"),
                            KX_NAME("_infer_node_type_from_detection"), KX_NAME("_infer_role_from_call_type"),
                            KX_NAME("_get_edge_label_from_workflow"), KX_NAME("_categorize_edge_type"),
                            KX_NAME("_extract_edge_evidence"), KX_NAME("_infer_data_flow_edges"),
                            KX_NAME("_generate_graph_summary")})
        if (names().replaced(name)) return false;
    return true;
}

// A field of a record, null when absent.
py::object field(py::handle rec, py::handle key) {
    // This is a borrowed lookup: it gives null for an absent key, and it throws only when the
    // lookup itself fails.
    PyObject* v = PyDict_GetItemWithError(rec.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

// A field read before, or the dict's own KeyError when it was absent.
const py::object& need(const py::object& v, py::handle rec, py::handle key) {
    // When the field was absent, the lookup is repeated only so that the dict raises its own
    // KeyError. The returned reference is the caller's object, so it lives as long as the Det that
    // holds it.
    if (!v) kx::steal(PyObject_GetItem(rec.ptr(), key.ptr()));  // raises
    return v;
}

// Holds the five fields of one detection record, each read once when the Det is built. A null
// member means the field is absent.
struct Det {
    py::handle rec;
    py::object feature_id, callee, call_type, line, function;
    py::object role;  // the role of its call type in a workflow edge, made on first use

    explicit Det(py::handle r)
        : rec(r),
          feature_id(field(r, KX_NAME("feature_id"))),
          callee(field(r, KX_NAME("callee"))),
          call_type(field(r, KX_NAME("call_type"))),
          line(field(r, KX_NAME("line"))),
          function(field(r, KX_NAME("function"))) {}

    // Each accessor raises the missing field's KeyError only when that field is first needed,
    // which matches the point at which the general pass's item read would raise.
    const py::object& id() const { return need(feature_id, rec, KX_NAME("feature_id")); }
    const py::object& type() const { return need(call_type, rec, KX_NAME("call_type")); }
    const py::object& name() const { return need(callee, rec, KX_NAME("callee")); }
    const py::object& at() const { return need(line, rec, KX_NAME("line")); }
    const py::object& in() const { return need(function, rec, KX_NAME("function")); }
    // Kept only for a text, whose tests run no code of the caller's.
    py::object edge_role() {
        // A cached role is reused for each later edge that has this detection as its source or
        // target.
        if (role) return role;
        // type() raises here if call_type is absent. The callee is passed as "", as in the general
        // pass's edge labelling.
        py::object r = role_from_call_type(type(), KX_NAME(""));
        if (PyUnicode_CheckExact(call_type.ptr())) role = r;
        return r;
    }
};

// Builds the same node as context_node, but it calls normalize_node_name and node_type_of
// directly. role and symbol_kind are read once each and serve both the type and the node's own
// fields.
py::dict plain_context_node(py::handle ctx, py::handle id) {
    static const kx::RecordShape shape{KX_NAME("id"),   KX_NAME("name"), KX_NAME("display_name"),
                                       KX_NAME("type"), KX_NAME("role"), KX_NAME("file"),
                                       KX_NAME("line"), KX_NAME("class_context"), KX_NAME("symbol_kind")};
    py::object qualified = item(ctx, KX_NAME("qualified_name"));
    py::dict node = shape.make();
    put_item(node.ptr(), KX_NAME("id"), id);
    put_item(node.ptr(), KX_NAME("name"), qualified);
    put_item(node.ptr(), KX_NAME("display_name"), normalize_node_name(qualified));
    py::object role = get(ctx, KX_NAME("role"), KX_NAME("other"));
    py::object kind = get(ctx, KX_NAME("symbol_kind"), KX_NAME("unknown"));
    put_item(node.ptr(), KX_NAME("type"), node_type_of(role, kind));
    put_item(node.ptr(), KX_NAME("role"), role);
    put_item(node.ptr(), KX_NAME("file"), item(ctx, KX_NAME("file")));
    put_item(node.ptr(), KX_NAME("line"), item(ctx, KX_NAME("line")));
    put_item(node.ptr(), KX_NAME("class_context"), get(ctx, KX_NAME("class_context"), py::none()));
    put_item(node.ptr(), KX_NAME("symbol_kind"), kind);
    return node;
}

// name() is read before type(), the same order in which detection_node reads callee and call_type,
// so a record missing both raises the same KeyError in either pass.
py::dict plain_detection_node(const Det& d, py::handle id) {
    static const kx::RecordShape shape{KX_NAME("id"),   KX_NAME("name"), KX_NAME("display_name"),
                                       KX_NAME("type"), KX_NAME("role"), KX_NAME("file"),
                                       KX_NAME("line"), KX_NAME("function"), KX_NAME("call_type")};
    const py::object& callee = d.name();
    const py::object& call_type = d.type();
    py::dict node = shape.make();
    put_item(node.ptr(), KX_NAME("id"), id);
    put_item(node.ptr(), KX_NAME("name"), callee);
    put_item(node.ptr(), KX_NAME("display_name"), normalize_node_name(callee));
    // This branch and the shared path in detection_node give the same result. A callee that is not
    // a str goes through the two general helpers instead.
    if (PyUnicode_CheckExact(callee.ptr())) {
        py::object kind = kind_of_call(call_type, lower_of(callee), py::handle());
        put_item(node.ptr(), KX_NAME("type"), kind ? kind : KX_STR("call"));
        put_item(node.ptr(), KX_NAME("role"), kind ? kind : KX_STR("other"));
    } else {
        // node_type_from_detection reads the record again, with "" defaults for call_type and
        // callee.
        put_item(node.ptr(), KX_NAME("type"), node_type_from_detection(d.rec));
        put_item(node.ptr(), KX_NAME("role"), role_from_call_type(call_type, callee));
    }
    put_item(node.ptr(), KX_NAME("file"), item(d.rec, KX_NAME("file")));
    put_item(node.ptr(), KX_NAME("line"), d.at());
    put_item(node.ptr(), KX_NAME("function"), d.in());
    put_item(node.ptr(), KX_NAME("call_type"), call_type);
    return node;
}

// FunctionIndex over plain records: groups of places by (file, function) in
// order of first appearance, which are also the data-flow pass's groups.
class PlainFunctionIndex {
public:
    // by_file_ maps (file, function) to an index in groups_. The groups are created in order of
    // first appearance, and each group's positions ascend because they are added in list order.
    explicit PlainFunctionIndex(const std::vector<Det>& dets) : dets_(dets) {
        for (size_t i = 0; i < dets.size(); ++i) {
            py::object file = field(dets[i].rec, KX_NAME("file"));
            // An absent file groups under "", as in FunctionIndex. The earlier check in
            // plain_call_graph has already ensured that file and function are exact strs whenever
            // they are present.
            py::object key = py::make_tuple(file ? file : py::reinterpret_borrow<py::object>(KX_NAME("")), dets[i].in());
            add(by_file_, groups_, key, Py_ssize_t(i));
        }
    }

    const std::vector<std::vector<Py_ssize_t>>& groups() const { return groups_; }

    std::vector<Py_ssize_t> positions(py::handle workflow, py::handle functions) {
        // The workflow is an exact dict here, so a null field means the key is absent, just as has
        // reports it in FunctionIndex. A present None is non-null and keys as (None, fn).
        py::object file = field(workflow, KX_NAME("file"));
        if (!file && !by_name_built_) {
            for (size_t i = 0; i < dets_.size(); ++i) add(by_name_, name_groups_, dets_[i].in(), Py_ssize_t(i));
            by_name_built_ = true;
        }
        std::vector<Py_ssize_t> out;
        py::set seen;
        for (py::handle fn : functions) {
            if (PySet_Contains(seen.ptr(), fn.ptr()) == 1) continue;
            seen.add(fn);
            py::object key = file ? py::object(py::make_tuple(file, fn)) : py::reinterpret_borrow<py::object>(fn);
            PyObject* found = PyDict_GetItemWithError((file ? by_file_ : by_name_).ptr(), key.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            // found is the int stored by add, which picks this function's group of positions.
            const auto& g = (file ? groups_ : name_groups_)[PyLong_AsSize_t(found)];
            out.insert(out.end(), g.begin(), g.end());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    static void add(py::dict& index, std::vector<std::vector<Py_ssize_t>>& groups, py::handle key, Py_ssize_t pos) {
        PyObject* found = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            groups[PyLong_AsSize_t(found)].push_back(pos);
            return;
        }
        // A new key's value is the index of the group about to be pushed, so by_file_ and groups_
        // stay in step.
        set_item(index, key, py::int_(groups.size()));
        groups.push_back({pos});
    }

    const std::vector<Det>& dets_;
    py::dict by_file_, by_name_;
    std::vector<std::vector<Py_ssize_t>> groups_, name_groups_;
    bool by_name_built_ = false;
};

// line_range is [source line, target line]. shared_arguments appears only when the two detections'
// argument sets intersect, and it is sorted. The sets come from the ArgumentSets object shared
// with the data-flow pass, keyed by position.
py::dict plain_evidence(Det& source, size_t source_pos, Det& target, size_t target_pos, ArgumentSets& sets) {
    py::list line_range;
    line_range.append(source.at());
    line_range.append(target.at());
    py::dict evidence;
    put_item(evidence.ptr(), KX_NAME("line_range"), line_range);
    put_item(evidence.ptr(), KX_NAME("source_function"), source.in());
    put_item(evidence.ptr(), KX_NAME("target_function"), target.in());
    py::object a = sets.of(source_pos, source.rec);
    py::object b = sets.of(target_pos, target.rec);
    py::object shared = kx::steal(PyNumber_And(a.ptr(), b.ptr()));
    if (PySet_GET_SIZE(shared.ptr()) > 0) put_item(evidence.ptr(), KX_NAME("shared_arguments"), sorted_list(shared));
    return evidence;
}

// graph_hash over ASCII texts, natively (UTF-8 bytes sort as the code points
// do); null when a text is of another kind, for graph_hash to take.
py::object plain_graph_hash(py::handle nodes, py::handle edges) {
    // The view points into the str's own ASCII data. That data stays alive because the node and
    // edge lists still hold the strs while the text is built.
    auto ascii = [](PyObject* v, std::string_view& out) {
        if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_ASCII(v)) return false;
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(v)), size_t(PyUnicode_GET_LENGTH(v)));
        return true;
    };
    std::vector<std::string_view> ids;
    ids.reserve(size_t(PyList_GET_SIZE(nodes.ptr())));
    // The 2 is for "::", and each id or link adds its size plus one for a "|". This bounds the
    // joined text's length so that a single reserve covers it.
    size_t total = 2;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.ptr()); ++i) {
        PyObject* id = PyDict_GetItemWithError(PyList_GET_ITEM(nodes.ptr(), i), KX_NAME("id").ptr());
        std::string_view v;
        // Returns null if any id is missing or is not an exact ASCII str, so that graph_hash
        // handles the whole graph instead.
        if (!id || !ascii(id, v)) return py::object();
        ids.push_back(v);
        total += v.size() + 1;
    }
    std::vector<std::string> links;
    links.reserve(size_t(PyList_GET_SIZE(edges.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(edges.ptr()); ++i) {
        PyObject* edge = PyList_GET_ITEM(edges.ptr(), i);
        // The edges include those added by the data-flow pass, so each edge is checked again here.
        if (!PyDict_CheckExact(edge)) return py::object();
        PyObject* from = PyDict_GetItemWithError(edge, KX_NAME("from").ptr());
        PyObject* to = from ? PyDict_GetItemWithError(edge, KX_NAME("to").ptr()) : nullptr;
        std::string_view f, t;
        if (!to || !ascii(from, f) || !ascii(to, t)) return py::object();
        std::string link;
        link.reserve(f.size() + t.size() + 2);
        link.append(f).append("->").append(t);
        total += link.size() + 1;
        links.push_back(std::move(link));
    }
    // Bytewise order of ASCII texts equals code point order, so these sorts agree with PyList_Sort
    // in graph_hash, and both hashes are taken over the same text.
    std::sort(ids.begin(), ids.end());
    std::sort(links.begin(), links.end());
    std::string text;
    text.reserve(total);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) text.push_back('|');
        text.append(ids[i]);
    }
    text.append("::");
    for (size_t i = 0; i < links.size(); ++i) {
        if (i) text.push_back('|');
        text.append(links[i]);
    }
    std::string h = kx::hash::short_hash(text);
    return kx::steal(PyUnicode_FromStringAndSize(h.data(), Py_ssize_t(h.size())));
}

// Returns null, before building any node, when a detection's file or function is present but is
// not an exact str. The caller then runs the general pass.
py::object plain_call_graph(py::handle detections, py::handle workflows, py::handle contexts) {
    std::vector<py::object> recs;
    std::vector<Det> dets;
    const Py_ssize_t n = PyList_GET_SIZE(detections.ptr());
    recs.reserve(size_t(n));
    dets.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle rec = PyList_GET_ITEM(detections.ptr(), i);
        recs.push_back(py::reinterpret_borrow<py::object>(rec));
        // Each Det borrows its record, and recs keeps that record alive for the rest of the pass.
        dets.emplace_back(rec);
        // The grouping keys are hashed and compared once here where the
        // general pass does it twice: texts only, whose hashes run no code.
        PyObject* file = PyDict_GetItemWithError(rec.ptr(), KX_NAME("file").ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject* function = dets.back().function.ptr();
        // Any fallback happens while only Dets have been made, so the general pass starts from
        // untouched records.
        if ((file && !PyUnicode_CheckExact(file)) || (function && !PyUnicode_CheckExact(function))) return py::object();
    }

    // The nodes are keyed by feature_id, and the first record with an id makes its node. Dict
    // order then puts context nodes before detection nodes in node_list.
    py::dict nodes;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(contexts.ptr()); ++i) {
        py::handle ctx = PyList_GET_ITEM(contexts.ptr(), i);
        // A context without feature_id raises its KeyError here.
        py::object id = item(ctx, KX_NAME("feature_id"));
        if (has(nodes, id)) continue;
        set_item(nodes, id, plain_context_node(ctx, id));
    }
    for (const Det& d : dets) {
        const py::object& id = d.id();
        if (has(nodes, id)) continue;
        set_item(nodes, id, plain_detection_node(d, id));
    }

    static const kx::RecordShape edge_shape{
        KX_NAME("from"),      KX_NAME("to"),        KX_NAME("label"),   KX_NAME("edge_type"),   KX_NAME("from_name"),
        KX_NAME("to_name"),   KX_NAME("from_line"), KX_NAME("to_line"), KX_NAME("workflow_id"), KX_NAME("evidence")};
    py::list edges;
    py::set edge_set, pairs;
    PlainFunctionIndex index(dets);
    // This holds one slot per detection position, filled on demand. It is shared by the workflow
    // evidence and the data-flow pass.
    ArgumentSets sets(dets.size());
    for (Py_ssize_t w = 0; w < PyList_GET_SIZE(workflows.ptr()); ++w) {
        py::handle wf = PyList_GET_ITEM(workflows.ptr(), w);
        py::object wf_edges = get(wf, KX_NAME("edges"), py::list());
        py::object wf_functions = get(wf, KX_NAME("functions"), py::list());
        std::vector<Py_ssize_t> positions = index.positions(wf, wf_functions);
        // A workflow that matches fewer than two detections has no consecutive pair, so it gives
        // no edge.
        if (positions.size() < 2) continue;
        std::vector<py::object> lines;
        lines.reserve(positions.size());
        for (Py_ssize_t p : positions) lines.push_back(dets[size_t(p)].at());
        // Consecutive entries of order give each edge. For example, positions [2, 5, 7] with order
        // [1, 0, 2] give the edges 5→2 and 2→7.
        std::vector<Py_ssize_t> order = stable_order(lines);
        for (size_t i = 0; i + 1 < order.size(); ++i) {
            size_t sp = size_t(positions[size_t(order[i])]), tp = size_t(positions[size_t(order[i + 1])]);
            Det& source = dets[sp];
            Det& target = dets[tp];
            // Both call types are forced before the roles are made, so a missing call_type raises
            // for the source first and then for the target, as the general pass's two item reads
            // do.
            source.type();
            target.type();
            py::object source_role = source.edge_role();
            // The cached roles are used here, so the role of a detection's call type is worked out
            // only once per detection.
            py::object label = edge_label_of_roles(source_role, target.edge_role(), wf_edges);
            const py::object& from = source.id();
            const py::object& to = target.id();
            // Only an identical (from, to, label) triple is skipped. The same pair with another
            // label, or from another workflow with another label, still adds an edge.
            py::object key = py::make_tuple(from, to, label);
            int present = PySet_Contains(edge_set.ptr(), key.ptr());
            if (present < 0) throw py::error_already_set();
            if (present) continue;
            py::dict edge = edge_shape.make();
            put_item(edge.ptr(), KX_NAME("from"), from);
            put_item(edge.ptr(), KX_NAME("to"), to);
            put_item(edge.ptr(), KX_NAME("label"), label);
            put_item(edge.ptr(), KX_NAME("edge_type"), categorize_edge_type(label));
            put_item(edge.ptr(), KX_NAME("from_name"), source.name());
            put_item(edge.ptr(), KX_NAME("to_name"), target.name());
            put_item(edge.ptr(), KX_NAME("from_line"), source.at());
            put_item(edge.ptr(), KX_NAME("to_line"), target.at());
            put_item(edge.ptr(), KX_NAME("workflow_id"), item(wf, KX_NAME("workflow_id")));
            put_item(edge.ptr(), KX_NAME("evidence"), plain_evidence(source, sp, target, tp, sets));
            if (PyList_Append(edges.ptr(), edge.ptr()) < 0) throw py::error_already_set();
            edge_set.add(key);
            // The data-flow pass gets pairs, which holds each linked (from, to) pair whatever its
            // label.
            pairs.add(py::make_tuple(from, to));
        }
    }

    // The data-flow pass gets the same groups, argument sets, edges, edge_set and pairs, so it
    // sees every workflow edge made above.
    infer_data_flow_grouped(recs, index.groups(), sets, edges, edge_set, pairs);

    // PyDict_Values keeps insertion order, so the node order is fixed by the two loops above.
    py::list node_list(kx::steal(PyDict_Values(nodes.ptr())));
    py::object summary = graph_summary(node_list, edges, workflows);
    py::object graph_id = KX_STR("call_graph");
    // For example, a first workflow_id of 3 gives "3_graph". With no workflows, the id stays
    // "call_graph".
    if (PyList_GET_SIZE(workflows.ptr()) > 0)
        graph_id = kx::log::concat({text(item(PyList_GET_ITEM(workflows.ptr(), 0), KX_NAME("workflow_id"))),
                                    KX_NAME("_graph")});
    // A null result from the native hash means some id or link is not ASCII text, so the same hash
    // is taken through Python objects instead.
    py::object hash = plain_graph_hash(node_list, edges);
    if (!hash) hash = graph_hash(node_list, edges);

    static const kx::RecordShape shape{KX_NAME("stage"),   KX_NAME("graph_id"), KX_NAME("nodes"),
                                       KX_NAME("edges"),   KX_NAME("summary"),  KX_NAME("hash")};
    py::dict rec = shape.make();
    put_item(rec.ptr(), KX_NAME("stage"), KX_NAME("call_graph"));
    put_item(rec.ptr(), KX_NAME("graph_id"), graph_id);
    put_item(rec.ptr(), KX_NAME("nodes"), node_list);
    put_item(rec.ptr(), KX_NAME("edges"), edges);
    put_item(rec.ptr(), KX_NAME("summary"), summary);
    put_item(rec.ptr(), KX_NAME("hash"), hash);
    return rec;
}

}  // namespace

// The plain pass runs only when all three lists are exact lists of exact dicts and no helper has
// been replaced. It can still return null, and then the general pass runs.
py::object build_call_graph(py::handle detections, py::handle workflows, py::handle contexts) {
    if (plain_records(detections) && plain_records(workflows) && plain_records(contexts) && graph_helpers_native())
        if (py::object graph = plain_call_graph(detections, workflows, contexts)) return graph;
    return general_call_graph(detections, workflows, contexts);
}

namespace {

py::object general_call_graph(py::handle detections, py::handle workflows, py::handle contexts) {
    std::vector<py::object> dets;
    // The vector holds strong references for the whole pass, and FunctionIndex keeps a reference
    // to it.
    for (py::handle det : detections) dets.push_back(py::reinterpret_borrow<py::object>(det));

    // 1-2. Nodes: definitions first, then detections; the first record of a
    // feature identifier makes its node.
    py::dict nodes;
    for (py::handle ctx : contexts) {
        py::object id = item(ctx, KX_NAME("feature_id"));
        if (has(nodes, id)) continue;
        set_item(nodes, id, context_node(ctx, id));
    }
    for (const py::object& det : dets) {
        py::object id = item(det, KX_NAME("feature_id"));
        if (has(nodes, id)) continue;
        set_item(nodes, id, detection_node(det, id));
    }

    // 3-4. Workflow edges between consecutive detections of each workflow.
    py::list edges;
    py::set edge_set, pairs;
    FunctionIndex index(dets);
    // The three edge helpers are looked up once per graph, so a rebinding made during the loop
    // takes effect only on the next graph.
    py::object label_fn = names().replaced(KX_NAME("_get_edge_label_from_workflow"));
    py::object type_fn = names().replaced(KX_NAME("_categorize_edge_type"));
    py::object evidence_fn = names().replaced(KX_NAME("_extract_edge_evidence"));
    for (py::handle wf : workflows) {
        py::object wf_edges = get(wf, KX_NAME("edges"), py::list());
        py::object wf_functions = get(wf, KX_NAME("functions"), py::list());
        std::vector<Py_ssize_t> positions = index.positions(wf, wf_functions);
        if (positions.size() < 2) continue;
        std::vector<py::object> lines;
        // Lines are read with item, so a matched detection without a line raises before any of
        // this workflow's edges is made.
        for (Py_ssize_t p : positions) lines.push_back(item(dets[size_t(p)], KX_NAME("line")));
        std::vector<Py_ssize_t> order = stable_order(lines);
        for (size_t i = 0; i + 1 < order.size(); ++i) {
            py::handle source = dets[size_t(positions[size_t(order[i])])];
            py::handle target = dets[size_t(positions[size_t(order[i + 1])])];
            py::object source_type = item(source, KX_NAME("call_type"));
            py::object target_type = item(target, KX_NAME("call_type"));
            py::object label = label_fn ? call(label_fn, {source_type, target_type, wf_edges})
                                        : edge_label(source_type, target_type, wf_edges);
            py::object from = item(source, KX_NAME("feature_id"));
            py::object to = item(target, KX_NAME("feature_id"));
            py::object key = py::make_tuple(from, to, label);
            // This is the same duplicate rule as in the plain pass: only an identical (from, to,
            // label) triple is skipped.
            if (has(edge_set, key)) continue;
            py::dict edge;
            put_item(edge.ptr(), KX_NAME("from"), from);
            put_item(edge.ptr(), KX_NAME("to"), to);
            put_item(edge.ptr(), KX_NAME("label"), label);
            put_item(edge.ptr(), KX_NAME("edge_type"), type_fn ? call(type_fn, {label}) : categorize_edge_type(label));
            put_item(edge.ptr(), KX_NAME("from_name"), item(source, KX_NAME("callee")));
            put_item(edge.ptr(), KX_NAME("to_name"), item(target, KX_NAME("callee")));
            put_item(edge.ptr(), KX_NAME("from_line"), item(source, KX_NAME("line")));
            put_item(edge.ptr(), KX_NAME("to_line"), item(target, KX_NAME("line")));
            put_item(edge.ptr(), KX_NAME("workflow_id"), item(wf, KX_NAME("workflow_id")));
            put_item(edge.ptr(), KX_NAME("evidence"),
                     evidence_fn ? call(evidence_fn, {source, target}) : edge_evidence(source, target));
            edges.append(edge);
            edge_set.add(key);
            pairs.add(py::make_tuple(from, to));
        }
    }

    // 5. Data-flow edges.
    if (py::object f = names().replaced(KX_NAME("_infer_data_flow_edges")))
        call(f, {detections, edges, edge_set});
    else
        infer_data_flow_edges(detections, edges, edge_set, pairs);

    // 6-9. Summary, hash, identifier and the record.
    py::list node_list(kx::steal(PyDict_Values(nodes.ptr())));
    // The summary helper is looked up only after the data-flow edges exist, so a replacement made
    // by the data-flow helper is seen.
    py::object summary_fn = names().replaced(KX_NAME("_generate_graph_summary"));
    py::object summary =
        summary_fn ? call(summary_fn, {node_list, edges, workflows}) : graph_summary(node_list, edges, workflows);
    py::object graph_id = KX_STR("call_graph");
    // Any truthy workflows value counts, and its item 0 must carry a workflow_id, or item raises.
    if (kx::truthy(workflows))
        graph_id = kx::log::concat({text(item(item(workflows, py::int_(0)), KX_NAME("workflow_id"))), KX_NAME("_graph")});

    py::dict rec;
    put_item(rec.ptr(), KX_NAME("stage"), KX_NAME("call_graph"));
    put_item(rec.ptr(), KX_NAME("graph_id"), graph_id);
    put_item(rec.ptr(), KX_NAME("nodes"), node_list);
    put_item(rec.ptr(), KX_NAME("edges"), edges);
    put_item(rec.ptr(), KX_NAME("summary"), summary);
    // The general pass always hashes through graph_hash, whatever the kind of its ids.
    put_item(rec.ptr(), KX_NAME("hash"), graph_hash(node_list, edges));
    return rec;
}

}  // namespace

// Defaults: role "other" and symbol_kind "unknown", which node_type_of maps on through the kind
// alone.
py::object node_type_from_context(py::handle ctx) {
    py::object role = get(ctx, KX_NAME("role"), KX_NAME("other"));
    py::object kind = get(ctx, KX_NAME("symbol_kind"), KX_NAME("unknown"));
    return node_type_of(role, kind);
}

// A role equal to one of the seven names is itself the type. Otherwise the kind decides. For
// example, role "tool" gives "tool"; role "other" with kind "method" gives "function"; and kind
// "module" gives "other".
py::object node_type_of(py::handle role, py::handle kind) {
    static const char* const typed[] = {"llm", "tool", "retriever", "validator", "agent", "workflow", "state"};
    static const Words role_types(typed);
    if (PyUnicode_CheckExact(role.ptr())) {
        // An exact text equals a row exactly when it is found among them.
        static PyObject* rows = [] {
            PyObject* d = PyDict_New();
            if (!d) throw py::error_already_set();
            for (PyObject* t : role_types.items())
                if (PyDict_SetItem(d, t, t) < 0) throw py::error_already_set();
            return d;
        }();
        PyObject* found = PyDict_GetItemWithError(rows, role.ptr());
        // The stored name object is returned rather than the caller's role, as the loop below also
        // returns t.
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        // A role that is not an exact str is compared through equal, in the order of the names.
        for (PyObject* t : role_types.items())
            if (equal(role, t)) return py::reinterpret_borrow<py::object>(t);
    }
    if (equal(kind, KX_NAME("function")) || equal(kind, KX_NAME("method"))) return KX_STR("function");
    if (equal(kind, KX_NAME("class"))) return KX_STR("class");
    return KX_STR("other");
}

// A missing call_type or callee counts as "", and "call" is the type when kind_of_call finds no
// kind.
py::object node_type_from_detection(py::handle det) {
    py::object call_type = get(det, KX_NAME("call_type"), KX_NAME(""));
    py::object callee = lower_of(get(det, KX_NAME("callee"), KX_NAME("")));
    return kind_of_call(call_type, callee, KX_NAME("call"));
}

py::object normalize_node_name(py::handle name) {
    // A falsy name, such as "" or None, is returned unchanged.
    if (!kx::truthy(name)) return py::reinterpret_borrow<py::object>(name);
    if (PyUnicode_CheckExact(name.ptr())) {
        // The last two parts are the text after the last dot but one.
        PyObject* s = name.ptr();
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        // PyUnicode_FindChar returns -1 when nothing is found and -2 on an error, so only values
        // below -1 raise.
        Py_ssize_t last = PyUnicode_FindChar(s, '.', 0, n, -1);
        if (last < -1) throw py::error_already_set();
        // For example, "pkg.mod.Cls.run" gives "Cls.run", while "a.b" and "run" come back
        // unchanged because they have fewer than two dots.
        if (last < 0) return py::reinterpret_borrow<py::object>(name);
        Py_ssize_t before = PyUnicode_FindChar(s, '.', 0, last, -1);
        if (before < -1) throw py::error_already_set();
        if (before < 0) return py::reinterpret_borrow<py::object>(name);
        return kx::steal(PyUnicode_Substring(s, before + 1, n));
    }
    // For a name that is not a str, the object's own split(".") is called, and the last two parts
    // are joined with ".". A single part gives back the name itself.
    py::object parts = kx::steal(PyObject_CallMethodOneArg(name.ptr(), KX_NAME("split").ptr(), KX_NAME(".").ptr()));
    Py_ssize_t n = PyObject_Length(parts.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 1) return py::reinterpret_borrow<py::object>(name);
    py::list last_two;
    last_two.append(item(parts, py::int_(n - 2)));
    last_two.append(item(parts, py::int_(n - 1)));
    return kx::steal(PyUnicode_Join(KX_NAME(".").ptr(), last_two.ptr()));
}

// The two public functions are defined without remembering their names. Each of the underscore
// names is passed to names().remember, and the graph code asks names().replaced about those names.
void bind_workflow_functions(py::module_ m) {
    m.def("detect_workflow_patterns", &detect_workflow_patterns, py::arg("detections"), py::arg("contexts"));
    m.def("build_call_graph", &build_call_graph, py::arg("detections"), py::arg("workflows"), py::arg("contexts"));
    m.def("_infer_node_type_from_context", &node_type_from_context, py::arg("ctx"));
    m.def("_infer_node_type_from_detection", &node_type_from_detection, py::arg("det"));
    // callee defaults to "", the same value that the edge roles pass.
    m.def("_infer_role_from_call_type", &role_from_call_type, py::arg("call_type"), py::arg("callee") = "");
    m.def("_normalize_node_name", &normalize_node_name, py::arg("qualified_name"));
    m.def("_categorize_edge_type", &categorize_edge_type, py::arg("label"));
    m.def("_get_edge_label_from_workflow", &edge_label, py::arg("source_type"), py::arg("target_type"),
          py::arg("wf_edges"));
    m.def(
        "_infer_data_flow_edges",
        [](py::handle detections, py::handle edges, py::handle edge_set) {
            // Called through the module, the pass gets a null pairs handle, because the
            // three-argument form has no pairs set to give.
            infer_data_flow_edges(detections, edges, edge_set, py::handle());
        },
        py::arg("detections"), py::arg("edges"), py::arg("edge_set"));
    m.def("_extract_edge_evidence", &edge_evidence, py::arg("source"), py::arg("target"));
    m.def("_generate_graph_summary", &graph_summary, py::arg("nodes"), py::arg("edges"), py::arg("workflows"));
    m.def("_classify_workflow", &classify_workflow, py::arg("roles"), py::arg("context_name"), py::arg("file_path"),
          py::arg("functions"));
    for (const char* name :
         {"_infer_node_type_from_context", "_infer_node_type_from_detection", "_infer_role_from_call_type",
          "_normalize_node_name", "_categorize_edge_type", "_get_edge_label_from_workflow", "_infer_data_flow_edges",
          "_extract_edge_evidence", "_generate_graph_summary", "_classify_workflow"})
        names().remember(name);
}

// An exact str is returned as is. Anything else goes through format with an empty spec, so a
// workflow_id of 3 becomes "3".
py::object text(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return kx::steal(PyObject_Format(v.ptr(), nullptr));
}

}  // namespace kx::scan::wf
