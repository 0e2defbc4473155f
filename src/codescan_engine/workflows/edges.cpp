// Call-graph edges: the role a call type stands for, the label and type of a
// workflow edge, its evidence, the data-flow edges between detections of one
// function, and the summary of a finished graph.
#include "workflows/internal.hpp"

#include "detection/scanner.hpp"
#include "log.hpp"
#include "py_ops.hpp"
#include "record_shape.hpp"
#include "scanner_core.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace kx::scan::wf {

// Builds the pieces of a call graph from detection records: the role a call type stands for, the
// label and type of a workflow edge, the evidence between two detections, "depends_on" data-flow
// edges among detections of one (file, function), and a summary dict of the finished graph. Roles
// for edge labels come from the module's `_infer_role_from_call_type` when that name has been
// rebound, otherwise from the native form. The data-flow pass groups detections, orders each group
// by line with stable_order, and feeds it to FunctionFlow. FunctionFlow appends to the caller's
// edges list and keeps the caller's edge set and (from, to) pair set up to date, so later groups
// and later callers skip pairs already joined.
py::object call(const py::object& f, std::initializer_list<py::handle> args) {
    py::tuple t(args.size());
    size_t i = 0;
    for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
    return kx::steal(PyObject_Call(f.ptr(), t.ptr(), nullptr));
}

// ---- shared helpers ---------------------------------------------------------

std::vector<Py_ssize_t> stable_order(const std::vector<py::object>& keys) {
    // Starts as the identity permutation. The fast path is taken only when every key is an exact
    // int that fits in long long; any other key, or one that overflows, sends all keys through
    // Python's sorted().
    std::vector<Py_ssize_t> order(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) order[i] = Py_ssize_t(i);
    std::vector<long long> values(keys.size());
    bool plain = true;
    for (size_t i = 0; i < keys.size() && plain; ++i) {
        if (!PyLong_CheckExact(keys[i].ptr())) {
            plain = false;
            break;
        }
        int overflow = 0;
        values[i] = PyLong_AsLongLongAndOverflow(keys[i].ptr(), &overflow);
        if (overflow) plain = false;
    }
    if (plain) {
        // stable_sort keeps equal keys in their original order, as sorted() does. For example,
        // keys [5, 3, 5] give [1, 0, 2].
        std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) { return values[a] < values[b]; });
        return order;
    }
    // sorted(range(n), key=keys.__getitem__): the interpreter's comparisons
    // and errors.
    py::list key_list(keys.size());
    // The list lets `__getitem__` serve as the key function, so each position is compared by its
    // own key with the interpreter's rules and exceptions.
    for (size_t i = 0; i < keys.size(); ++i) key_list[i] = keys[i];
    py::object sorted_fn = kx::cached_module("builtins").attr("sorted");
    py::object positions = sorted_fn(kx::cached_module("builtins").attr("range")(keys.size()),
                                     py::arg("key") = key_list.attr("__getitem__"));
    size_t i = 0;
    for (py::handle p : positions) order[i++] = p.cast<Py_ssize_t>();
    return order;
}

py::list sorted_list(py::handle iterable) {
    // PySequence_List copies the items into a new list, so the caller's iterable is not reordered.
    // A failing comparison during the sort surfaces as an exception.
    py::list out = py::reinterpret_borrow<py::list>(kx::steal(PySequence_List(iterable.ptr())));
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

py::object argument_variables(py::handle det) {
    // A missing "arguments" or "arg_variables" falls back to an empty dict or list, so a record
    // without them yields an empty set.
    py::object arguments = get(det, KX_NAME("arguments"), py::dict());
    py::object names = get(arguments, KX_NAME("arg_variables"), py::list());
    return kx::steal(PySet_New(names.ptr()));
}

namespace {

// True when making the set runs no code of the caller's: plain records and a
// list or tuple of texts and integers (whose hashes and comparisons are the
// interpreter's own), so that a set made once stands for every later one.
bool plain_arguments(py::handle det) {
    // A non-exact dict may run caller code on lookup, so it is never treated as plain.
    if (!PyDict_CheckExact(det.ptr())) return false;
    PyObject* arguments = PyDict_GetItemWithError(det.ptr(), KX_NAME("arguments").ptr());
    // With no "arguments", the defaults are used and nothing of the caller runs, so this is plain.
    // A lookup error is left pending for ArgumentSets::of to raise.
    if (!arguments) return !PyErr_Occurred();
    if (!PyDict_CheckExact(arguments)) return false;
    PyObject* names = PyDict_GetItemWithError(arguments, KX_NAME("arg_variables").ptr());
    if (!names) return !PyErr_Occurred();
    if (!PyList_CheckExact(names) && !PyTuple_CheckExact(names)) return false;
    // PySequence_Fast_ITEMS reads list and tuple items directly, which the exact-type check above
    // makes valid.
    PyObject** items = PySequence_Fast_ITEMS(names);
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(names); i < n; ++i)
        if (!PyUnicode_CheckExact(items[i]) && !PyLong_CheckExact(items[i])) return false;
    return true;
}

}  // namespace

py::object ArgumentSets::of(size_t pos, py::handle det) {
    // A kept set is handed out as the same object each time, so callers only read it. `pos` must
    // be below the size given at construction.
    if (sets_[pos]) return sets_[pos];
    py::object made = argument_variables(det);
    bool keep = plain_arguments(det);
    // A lookup error that plain_arguments left pending is raised here, after the set has already
    // been made.
    if (PyErr_Occurred()) throw py::error_already_set();
    // Sets of non-plain records are not kept, so each asking rebuilds them and runs the caller's
    // code again.
    if (keep) sets_[pos] = made;
    return made;
}

// ---- roles, labels and edge types -------------------------------------------

namespace {

const Words& validator_keywords() {
    // Callee words that turn an llm call into a validator role.
    static const char* const w[] = {"judge", "validate", "verify", "evaluate", "assess", "check", "score"};
    static const Words words(w);
    return words;
}

const Words& exclude_patterns() {
    // Callee patterns that overrule the keywords above, so a callee matching both stays "llm".
    static const char* const w[] = {"check_exists", "is_valid", "has_", "get_", "fetch_"};
    static const Words words(w);
    return words;
}

}  // namespace

// The kind a call type stands for: "llm" (or "validator" for a judging
// callee), "tool", "retriever", "validator", else `fallback`.
py::object kind_of_call(py::handle call_type, py::handle callee_lower, py::handle fallback) {
    // "llm" is tested first, so a call type that also mentions a tool or retriever counts as llm.
    // An empty callee skips the keyword checks.
    if (contains(call_type, KX_NAME("llm"))) {
        if (kx::truthy(callee_lower) && validator_keywords().any_in(callee_lower) &&
            !exclude_patterns().any_in(callee_lower))
            return KX_STR("validator");
        return KX_STR("llm");
    }
    if (contains(call_type, KX_NAME("tool"))) return KX_STR("tool");
    if (contains(call_type, KX_NAME("retriever"))) return KX_STR("retriever");
    // Both spellings, "validation" and "validator", map to the validator role.
    if (contains(call_type, KX_NAME("validation")) || contains(call_type, KX_NAME("validator")))
        return KX_STR("validator");
    return py::reinterpret_borrow<py::object>(fallback);
}

py::object role_from_call_type(py::handle call_type, py::handle callee) {
    // The callee is lowered only when truthy. Otherwise the empty text fails kind_of_call's truthy
    // test, and an llm call type stays "llm".
    py::object callee_lower = kx::truthy(callee) ? lower_of(callee) : KX_STR("");
    return kind_of_call(call_type, callee_lower, KX_NAME("other"));
}

namespace {

// The labels of workflow edges, as edge_label gives them.
const std::array<py::handle, 4>& own_labels() {
    // These exact objects are what label_of_joined returns, which lets categorize_edge_type
    // recognise them by identity.
    static const std::array<py::handle, 4> labels{KX_NAME("data_flow"), KX_NAME("invocation"), KX_NAME("validation"),
                                                  KX_NAME("regeneration")};
    return labels;
}

py::object role_of_type(py::handle call_type) {
    // A rebound module function gets only the call type. The native path passes an empty callee,
    // so an llm type never becomes a validator here.
    if (py::object f = names().replaced(KX_NAME("_infer_role_from_call_type"))) return call(f, {call_type});
    return role_from_call_type(call_type, KX_NAME(""));
}

}  // namespace

py::object edge_label(py::handle source_type, py::handle target_type, py::handle wf_edges) {
    py::object source_role = role_of_type(source_type);
    py::object target_role = role_of_type(target_type);
    return edge_label_of_roles(source_role, target_role, wf_edges);
}

namespace {

// The label of a pair of roles that a workflow edge joins.
py::object label_of_joined(py::handle source_role, py::handle target_role);

// Whether the workflow edge `pair` joins the two roles.
bool joins(py::handle pair, py::handle source_role, py::handle target_role) {
    // A pair counts only when both its "from" and "to" compare equal to the given roles.
    return equal(item(pair, KX_NAME("from")), source_role) && equal(item(pair, KX_NAME("to")), target_role);
}

}  // namespace

py::object edge_label_of_roles(py::handle source_role, py::handle target_role, py::handle wf_edges) {
    if (PyList_CheckExact(wf_edges.ptr())) {
        // By place, as the list's own iterator goes (it sees the length as it stands).
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wf_edges.ptr()); ++i) {
            py::object pair = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(wf_edges.ptr(), i));
            // The first joining pair decides. The label then depends only on the two roles, not on
            // anything else in the pair.
            if (joins(pair, source_role, target_role)) return label_of_joined(source_role, target_role);
        }
        // Roles that no workflow edge joins are labelled "invocation".
        return KX_STR("invocation");
    }
    // Any other iterable is walked with the generic iterator, with the same first-match rule and
    // the same default.
    for (py::handle pair : wf_edges)
        if (joins(pair, source_role, target_role)) return label_of_joined(source_role, target_role);
    return KX_STR("invocation");
}

namespace {

py::object label_of_joined(py::handle source_role, py::handle target_role) {
    struct Row {
        const char* from;
        const char* to;
        const char* label;
    };
    // For example, llm→validator gives "validation" and validator→llm gives "regeneration". A
    // joined pair not in this table, such as tool→retriever, falls through to "data_flow".
    static const Row rows[] = {{"retriever", "llm", "data_flow"},
                               {"tool", "llm", "invocation"},
                               {"llm", "tool", "invocation"},
                               {"llm", "validator", "validation"},
                               {"validator", "llm", "regeneration"}};
    for (const Row& r : rows) {
        if (!equal(source_role, r.from) || !equal(target_role, r.to)) continue;
        // The row's C text is swapped for the shared label object, so the result is identical to
        // what own_labels holds.
        for (py::handle label : own_labels())
            if (equal(label, r.label)) return py::reinterpret_borrow<py::object>(label);
    }
    return KX_STR("data_flow");
}

}  // namespace

py::object categorize_edge_type(py::handle label) {
    // Each label that edge_label gives is its own type.
    for (py::handle own : own_labels())
        if (label.ptr() == own.ptr()) return py::reinterpret_borrow<py::object>(own);
    // The groups are tried in order validation, regeneration, data flow, so a label matching words
    // of two groups takes the earlier group. A label matching none is "invocation".
    static const char* const validation[] = {"validat", "check", "verify", "assess"};
    static const char* const regeneration[] = {"regener", "retry", "feedback", "loop"};
    static const char* const data_flow[] = {"feed", "flow", "pass", "data", "depend"};
    static const Words v(validation), r(regeneration), d(data_flow);
    py::object lower = lower_of(label);
    if (v.any_in(lower)) return KX_STR("validation");
    if (r.any_in(lower)) return KX_STR("regeneration");
    if (d.any_in(lower)) return KX_STR("data_flow");
    return KX_STR("invocation");
}

py::object edge_evidence(py::handle source, py::handle target) {
    py::list line_range;
    // line_range holds the source line, then the target line, each taken as stored.
    line_range.append(item(source, KX_NAME("line")));
    line_range.append(item(target, KX_NAME("line")));
    py::dict evidence;
    put_item(evidence.ptr(), KX_NAME("line_range"), line_range);
    put_item(evidence.ptr(), KX_NAME("source_function"), item(source, KX_NAME("function")));
    put_item(evidence.ptr(), KX_NAME("target_function"), item(target, KX_NAME("function")));
    // Intersection of the two argument sets. It is added, sorted, only when non-empty, so records
    // with nothing in common lack the "shared_arguments" key.
    py::object shared = kx::steal(
        PyNumber_And(argument_variables(source).ptr(), argument_variables(target).ptr()));
    if (PySet_GET_SIZE(shared.ptr()) > 0) put_item(evidence.ptr(), KX_NAME("shared_arguments"), sorted_list(shared));
    return evidence;
}

// ---- data-flow edges --------------------------------------------------------

namespace {

void add_to_set(py::handle set, py::handle value) {
    // Real sets are added to directly. Any other container is used through its own `add` method.
    if (PySet_Check(set.ptr())) {
        if (PySet_Add(set.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    kx::steal(PyObject_CallMethodOneArg(set.ptr(), KX_NAME("add").ptr(), value.ptr()));
}

// The data-flow pass over one function's detections, in line order. Pairs are
// found through an index from each argument variable to the detections that
// use it, so the work follows the number of joined pairs, not of all pairs.
class FunctionFlow {
public:
    // Holds references to the caller's id map and name list; both must outlive this object. They
    // are shared across groups, so an id names the same variable throughout one pass.
    FunctionFlow(py::handle edges, py::handle edge_set, py::handle pairs, py::dict& var_ids,
                 std::vector<py::object>& var_names)
        : edges_(edges), edge_set_(edge_set), pairs_(pairs), var_ids_(var_ids), var_names_(var_names) {}

    // `positions` and `sets`, when given, are the detections' places in the
    // call's list and the argument sets kept by those places.
    void run(const std::vector<py::object>& dets, const std::vector<Py_ssize_t>* positions = nullptr,
             ArgumentSets* sets = nullptr) {
        const size_t m = dets.size();
        // Fewer than two detections form no pair.
        if (m < 2) return;
        // Each detection's variables as ids, and where each id is used.
        std::vector<std::vector<int>> vars(m);
        std::unordered_map<int, std::vector<Py_ssize_t>> users;
        for (size_t i = 0; i < m; ++i) {
            // When `sets` is given, `positions` must be given too, with one place per detection.
            py::object names = sets ? sets->of(size_t((*positions)[i]), dets[i]) : argument_variables(dets[i]);
            for (py::handle v : names) {
                int id = var_id(v);
                vars[i].push_back(id);
                // Each detection's set holds a variable once, and i rises, so every users list is
                // strictly ascending, which upper_bound below relies on.
                users[id].push_back(Py_ssize_t(i));
            }
        }
        // seen_at stamps each target with the current source index, so targets need no reset
        // between sources.
        std::vector<Py_ssize_t> seen_at(m, -1);
        std::vector<std::vector<int>> shared(m);
        std::vector<Py_ssize_t> targets;
        for (size_t i = 0; i + 1 < m; ++i) {
            targets.clear();
            auto touch = [&](Py_ssize_t j) {
                if (seen_at[size_t(j)] == Py_ssize_t(i)) return;
                seen_at[size_t(j)] = Py_ssize_t(i);
                shared[size_t(j)].clear();
                targets.push_back(j);
            };
            for (int v : vars[i]) {
                const std::vector<Py_ssize_t>& u = users[v];
                // Only detections after i are targets, so edges always point forward in line
                // order.
                for (auto it = std::upper_bound(u.begin(), u.end(), Py_ssize_t(i)); it != u.end(); ++it) {
                    touch(*it);
                    shared[size_t(*it)].push_back(v);
                }
            }
            // The next detection is always a target, with an empty shared list when nothing is
            // shared. For example, A(x), B(y), C(x) give A→B [], A→C [x] and B→C [].
            touch(Py_ssize_t(i + 1));
            // Sorting the targets adds the edges in line order, not in variable order.
            std::sort(targets.begin(), targets.end());
            for (Py_ssize_t j : targets) add_edge(dets[i], dets[size_t(j)], shared[size_t(j)]);
        }
    }

private:
    int var_id(py::handle v) {
        // A lookup error is raised rather than taken as a new variable. A new variable gets the
        // next free id, which indexes var_names.
        PyObject* found = PyDict_GetItemWithError(var_ids_.ptr(), v.ptr());
        if (found) return int(PyLong_AsLong(found));
        if (PyErr_Occurred()) throw py::error_already_set();
        int id = int(var_names_.size());
        set_item(var_ids_, v, py::int_(id));
        var_names_.push_back(py::reinterpret_borrow<py::object>(v));
        return id;
    }

    void add_edge(py::handle source, py::handle target, const std::vector<int>& shared_ids) {
        py::object from = item(source, KX_NAME("feature_id"));
        py::object to = item(target, KX_NAME("feature_id"));
        // A detection joined to itself (two records of one feature) says nothing.
        if (equal(from, to)) return;
        py::object key = py::make_tuple(from, to, KX_NAME("depends_on"));
        // A pair already joined, by this label or by any other edge in `pairs`, gets no data-flow
        // edge.
        if (has(edge_set_, key)) return;
        py::object pair = py::make_tuple(from, to);
        if (has(pairs_, pair)) return;

        py::list shared_vars;
        for (int id : shared_ids) shared_vars.append(var_names_[size_t(id)]);
        // Sorting makes the variable list independent of the set iteration order in which ids were
        // collected.
        if (PyList_Sort(shared_vars.ptr()) < 0) throw py::error_already_set();
        py::object source_line = item(source, KX_NAME("line"));
        py::object target_line = item(target, KX_NAME("line"));
        py::dict evidence;
        put_item(evidence.ptr(), KX_NAME("shared_variables"), shared_vars);
        // line_proximity is the target line minus the source line, which is non-negative for
        // integer lines ordered by run.
        put_item(evidence.ptr(), KX_NAME("line_proximity"),
                 kx::steal(PyNumber_Subtract(target_line.ptr(), source_line.ptr())));

        static const kx::RecordShape shape{KX_NAME("from"),      KX_NAME("to"),        KX_NAME("label"),
                                           KX_NAME("edge_type"), KX_NAME("from_name"), KX_NAME("to_name"),
                                           KX_NAME("from_line"), KX_NAME("to_line"),   KX_NAME("evidence")};
        py::dict edge = shape.make();
        put_item(edge.ptr(), KX_NAME("from"), from);
        put_item(edge.ptr(), KX_NAME("to"), to);
        put_item(edge.ptr(), KX_NAME("label"), KX_NAME("depends_on"));
        put_item(edge.ptr(), KX_NAME("edge_type"), KX_NAME("data_flow"));
        put_item(edge.ptr(), KX_NAME("from_name"), item(source, KX_NAME("callee")));
        put_item(edge.ptr(), KX_NAME("to_name"), item(target, KX_NAME("callee")));
        put_item(edge.ptr(), KX_NAME("from_line"), source_line);
        put_item(edge.ptr(), KX_NAME("to_line"), target_line);
        put_item(edge.ptr(), KX_NAME("evidence"), evidence);
        // Appending and updating both sets together keeps later pairs, including those in later
        // groups, from repeating this edge.
        append_item(edges_, edge);
        add_to_set(edge_set_, key);
        add_to_set(pairs_, pair);
    }

    py::handle edges_, edge_set_, pairs_;
    py::dict& var_ids_;
    std::vector<py::object>& var_names_;
};

}  // namespace

void infer_data_flow_edges(py::handle detections, py::handle edges, py::handle edge_set, py::handle pairs) {
    py::object pair_set;
    // A null handle means no pair set was given. The set built below is local, so it is not kept
    // for the caller.
    if (pairs) {
        pair_set = py::reinterpret_borrow<py::object>(pairs);
    } else {
        pair_set = py::set();
        for (py::handle e : edges) add_to_set(pair_set, py::make_tuple(item(e, KX_NAME("from")), item(e, KX_NAME("to"))));
    }

    // Detections by file and function, groups in order of first appearance.
    py::dict group_index;
    std::vector<std::vector<py::object>> groups;
    for (py::handle det : detections) {
        // A record without "file" is grouped under the empty text. "function" is read with item,
        // not get.
        py::object key = py::make_tuple(get(det, KX_NAME("file"), KX_NAME("")), item(det, KX_NAME("function")));
        PyObject* found = PyDict_GetItemWithError(group_index.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            // The stored value is the group's index in `groups`.
            groups[PyLong_AsSize_t(found)].push_back(py::reinterpret_borrow<py::object>(det));
        } else {
            set_item(group_index, key, py::int_(groups.size()));
            groups.push_back({py::reinterpret_borrow<py::object>(det)});
        }
    }

    // One id map serves every group in this call.
    py::dict var_ids;
    std::vector<py::object> var_names;
    FunctionFlow flow(edges, edge_set, pair_set, var_ids, var_names);
    for (const auto& group : groups) {
        std::vector<py::object> lines;
        lines.reserve(group.size());
        for (const py::object& det : group) lines.push_back(item(det, KX_NAME("line")));
        std::vector<py::object> ordered;
        ordered.reserve(group.size());
        // Each group is ordered by line, with ties kept in order of appearance.
        for (Py_ssize_t pos : stable_order(lines)) ordered.push_back(group[size_t(pos)]);
        // No positions or sets are passed, so argument sets are rebuilt for every detection.
        flow.run(ordered);
    }
}

void infer_data_flow_grouped(const std::vector<py::object>& dets, const std::vector<std::vector<Py_ssize_t>>& groups,
                             ArgumentSets& sets, py::handle edges, py::handle edge_set, py::handle pairs) {
    py::dict var_ids;
    std::vector<py::object> var_names;
    // The buffers below are reused across groups, so they are cleared at the start of each one.
    FunctionFlow flow(edges, edge_set, pairs, var_ids, var_names);
    std::vector<py::object> lines, ordered;
    std::vector<Py_ssize_t> positions;
    for (const auto& group : groups) {
        lines.clear();
        for (Py_ssize_t p : group) lines.push_back(item(dets[size_t(p)], KX_NAME("line")));
        ordered.clear();
        positions.clear();
        for (Py_ssize_t pos : stable_order(lines)) {
            ordered.push_back(dets[size_t(group[size_t(pos)])]);
            // positions runs parallel to ordered, giving each detection's place in `dets` so
            // ArgumentSets can keep its set.
            positions.push_back(group[size_t(pos)]);
        }
        flow.run(ordered, &positions, &sets);
    }
}

// ---- summary ----------------------------------------------------------------

namespace {

// The node types of a list of exact dicts whose types are exact texts,
// counted natively in order of first appearance; false (nothing counted)
// for anything else.
bool count_plain_types(py::handle nodes, std::vector<std::pair<PyObject*, Py_ssize_t>>& counts) {
    // Any node outside the plain shape stops the count. graph_summary then discards these counts
    // and recounts generically.
    if (!PyList_CheckExact(nodes.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.ptr()); ++i) {
        PyObject* node = PyList_GET_ITEM(nodes.ptr(), i);
        if (!PyDict_CheckExact(node)) return false;
        PyObject* type = PyDict_GetItemWithError(node, KX_NAME("type").ptr());
        if (!type) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        if (!PyUnicode_CheckExact(type)) return false;
        bool found = false;
        for (auto& c : counts) {
            // The pointer test catches shared text objects before the text comparison. The linear
            // scan suits the few types a graph holds.
            if (c.first == type || PyUnicode_Compare(c.first, type) == 0) {
                ++c.second;
                found = true;
                break;
            }
        }
        if (!found) counts.emplace_back(type, 1);
    }
    return true;
}

// type + "_nodes" for a type text, kept for the texts met (a few kinds).
py::object type_count_key(py::handle type) {
    // The static dict lives for the whole process. It keeps at most 256 types; further types get a
    // new key text at each call.
    static PyObject* made = PyDict_New();
    PyObject* hit = PyDict_GetItemWithError(made, type.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object key = kx::log::concat({type, KX_NAME("_nodes")});
    if (PyDict_GET_SIZE(made) < 256 && PyDict_SetItem(made, type.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return key;
}

}  // namespace

py::object graph_summary(py::handle nodes, py::handle edges, py::handle workflows) {
    py::dict counts;
    std::vector<std::pair<PyObject*, Py_ssize_t>> plain;  // the nodes hold the types
    // The PyObject pointers in `plain` are borrowed from the nodes, which stay alive for this
    // call.
    bool native = count_plain_types(nodes, plain);
    if (native) {
        for (auto& c : plain) put_item(counts.ptr(), c.first, py::int_(c.second));
    } else {
        // The generic path adds with Python's `+`. A node without "type" fails through item.
        for (py::handle node : nodes) {
            py::object type = item(node, KX_NAME("type"));
            py::object n = get(counts, type, py::int_(0));
            set_item(counts, type, kx::steal(PyNumber_Add(n.ptr(), py::int_(1).ptr())));
        }
    }
    auto length = [](py::handle seq) {
        Py_ssize_t n = PyObject_Length(seq.ptr());
        // A container with no length raises here.
        if (n < 0) throw py::error_already_set();
        return py::int_(n);
    };
    py::dict summary;
    put_item(summary.ptr(), KX_NAME("node_count"), length(nodes));
    put_item(summary.ptr(), KX_NAME("edge_count"), length(edges));
    py::int_ workflow_count = length(workflows);
    put_item(summary.ptr(), KX_NAME("workflow_count"), workflow_count);
    // Per-type keys follow the three counts. For example, two "llm" nodes give "llm_nodes": 2.
    for (auto kv : counts) {
        if (PyUnicode_CheckExact(kv.first.ptr())) {
            put_item(summary.ptr(), type_count_key(kv.first), kv.second);
            continue;
        }
        // Non-text types are formatted as format() would format them before "_nodes" is added.
        py::object text = kx::steal(PyObject_Format(kv.first.ptr(), nullptr));
        put_item(summary.ptr(), kx::log::concat({text, KX_NAME("_nodes")}), kv.second);
    }
    py::object primary = KX_STR("unknown");
    // With no workflows, or an empty first pattern, the primary pattern stays "unknown".
    if (workflow_count.cast<Py_ssize_t>() > 0) {
        py::object first = item(workflows, py::int_(0));
        py::object pattern = get(first, KX_NAME("pattern"), py::list());
        // The first workflow's pattern items are joined with the separator text and must all be
        // texts.
        if (kx::truthy(pattern)) primary = kx::steal(PyUnicode_Join(KX_NAME(" \xe2\x86\x92 ").ptr(), pattern.ptr()));
    }
    put_item(summary.ptr(), KX_NAME("primary_pattern"), primary);
    return summary;
}

}  // namespace kx::scan::wf
