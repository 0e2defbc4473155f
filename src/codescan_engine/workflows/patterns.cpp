// Workflow patterns: the detections of each file are grouped by enclosing
// function and by class, each detection gets the role it plays in a chain,
// and every group with roles becomes a named workflow record. Records that
// rest on the same evidence are merged under a keyword preference.
#include "workflows/internal.hpp"

#include "hash.hpp"
#include "log.hpp"
#include "py_ops.hpp"
#include "record_shape.hpp"
#include "scanner_core.hpp"
#include "detection/scanner.hpp"
#include "text.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx::scan::wf {

namespace {

bool is_stage(py::handle record, py::handle stage) {
    return equal(get(record, KX_NAME("stage"), py::none()), stage);
}

// The module prefix "module." of the last module met (the context records of
// a file share one module text).
struct ModulePrefix {
    py::object module, prefix;
};

// The name of a definition within its file: its qualified name without the
// module part.
py::object local_name(py::handle ctx, py::handle qualified, ModulePrefix& last) {
    py::object module = get(ctx, KX_NAME("module_context"), py::none());
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(qualified.ptr()) || !kx::truthy(module))
        return py::reinterpret_borrow<py::object>(qualified);
    if (module.ptr() != last.module.ptr()) {
        last.prefix = kx::log::concat({module, KX_NAME(".")});
        last.module = module;
    }
    PyObject* prefix = last.prefix.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
    if (PyUnicode_Tailmatch(qualified.ptr(), prefix, 0, n, -1) != 1) return py::reinterpret_borrow<py::object>(qualified);
    return kx::steal(PyUnicode_Substring(qualified.ptr(), n, PyUnicode_GET_LENGTH(qualified.ptr())));
}

// (file, name within the file) -> semantic role, from every context record.
py::dict build_role_map(py::handle contexts) {
    py::dict roles;
    ModulePrefix last;
    for (py::handle ctx : contexts) {
        if (!is_stage(ctx, KX_NAME("context"))) continue;
        py::object qualified = get(ctx, KX_NAME("qualified_name"), KX_NAME(""));
        if (!kx::truthy(qualified)) continue;
        py::object key = py::make_tuple(get(ctx, KX_NAME("file"), KX_NAME("")), local_name(ctx, qualified, last));
        set_item(roles, key, get(ctx, KX_NAME("role"), KX_NAME("other")));
    }
    return roles;
}

// True when no context record can give a detection the retriever role
// through the role map, so that the map (which is read for nothing else)
// need not be built: exact dicts whose fields the map reads are exact texts
// (or absent), and no context's role is "retriever". Reading the map then
// finds nothing that counts, just as an empty one.
bool no_retriever_roles(py::handle contexts) {
    if (!PyList_CheckExact(contexts.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(contexts.ptr()); ++i) {
        PyObject* ctx = PyList_GET_ITEM(contexts.ptr(), i);
        if (!PyDict_CheckExact(ctx)) return false;
        auto text_or_absent = [&](py::handle key, PyObject*& v) {
            v = PyDict_GetItemWithError(ctx, key.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            return !v || PyUnicode_CheckExact(v);
        };
        PyObject *stage, *qualified, *file, *module, *role;
        if (!text_or_absent(KX_NAME("stage"), stage)) return false;
        if (!stage || PyUnicode_CompareWithASCIIString(stage, "context") != 0) continue;
        if (!text_or_absent(KX_NAME("qualified_name"), qualified) || !text_or_absent(KX_NAME("file"), file) ||
            !text_or_absent(KX_NAME("role"), role))
            return false;
        module = PyDict_GetItemWithError(ctx, KX_NAME("module_context").ptr());
        if (!module && PyErr_Occurred()) throw py::error_already_set();
        if (module && module != Py_None && !PyUnicode_CheckExact(module)) return false;
        if (role && PyUnicode_CompareWithASCIIString(role, "retriever") == 0) return false;
    }
    return true;
}

// The roles the call types play, row by row.
const char* const kTypedCalls[] = {"llm.call",         "tool.definition", "tool.call",       "validation",
                                   "agent.definition", "task.definition", "crew.definition", "crew.invocation"};
const char* const kPlayedRoles[] = {"llm", "tool", "tool", "validator", "agent", "task", "crew", "orchestration"};

// The same rows as a dict from exact text to role, for a call type that is
// an exact text (whose comparisons with the rows run no code of the caller's).
PyObject* role_table() {
    static PyObject* table = [] {
        static const Words call_types(kTypedCalls), roles(kPlayedRoles);
        PyObject* d = PyDict_New();
        if (!d) throw py::error_already_set();
        for (size_t i = call_types.items().size(); i-- > 0;)  // the first row of a type stands
            if (PyDict_SetItem(d, call_types.items()[i], roles.items()[i]) < 0) throw py::error_already_set();
        return d;
    }();
    return table;
}

// `word` (lower-case ASCII) in text.lower() for an ASCII text, without making
// the lower-cased text; -1 when the text is not ASCII.
int ascii_contains_folded(py::handle text, std::string_view word) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return -1;
    const char* s = static_cast<const char*>(PyUnicode_DATA(text.ptr()));
    size_t n = size_t(PyUnicode_GET_LENGTH(text.ptr()));
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (size_t i = 0; i + word.size() <= n; ++i) {
        size_t j = 0;
        while (j < word.size() && fold(s[i + j]) == word[j]) ++j;
        if (j == word.size()) return 1;
    }
    return 0;
}

// The workflow role of one detection; None when it plays none.
py::object detection_role(py::handle det, py::handle file, py::handle role_map) {
    py::object call_type = get(det, KX_NAME("call_type"), KX_NAME(""));
    py::object role = py::none();
    bool matched = false;
    if (PyUnicode_CheckExact(call_type.ptr())) {
        PyObject* found = PyDict_GetItemWithError(role_table(), call_type.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            role = py::reinterpret_borrow<py::object>(found);
            matched = true;
        }
    } else {
        static const Words call_types(kTypedCalls), roles(kPlayedRoles);
        for (size_t i = 0; i < call_types.items().size(); ++i) {
            if (equal(call_type, call_types.items()[i])) {
                role = py::reinterpret_borrow<py::object>(roles.items()[i]);
                matched = true;
                break;
            }
        }
    }
    if (!matched && contains(call_type, KX_NAME(".invocation"))) {
        py::object parts = kx::steal(
            PyObject_CallMethodOneArg(call_type.ptr(), KX_NAME("split").ptr(), KX_NAME(".").ptr()));
        role = item(parts, py::int_(0));
    }

    py::object function = get(det, KX_NAME("function"), KX_NAME(""));
    bool retriever = false;
    // An empty map answers None to a key of plain texts (whose hashing runs
    // no code and cannot fail) without the key being made.
    bool nothing_mapped = PyDict_CheckExact(role_map.ptr()) && PyDict_GET_SIZE(role_map.ptr()) == 0 &&
                          PyUnicode_CheckExact(file.ptr()) && PyUnicode_CheckExact(function.ptr());
    if (!nothing_mapped && kx::truthy(function)) {
        py::object mapped = get(role_map, py::make_tuple(file, function), py::none());
        retriever = equal(mapped, KX_NAME("retriever"));
    }
    if (!retriever) {
        py::object callee = get(det, KX_NAME("callee"), KX_NAME(""));
        int found = ascii_contains_folded(callee, "retriev");
        if (found == 0) found = ascii_contains_folded(callee, "search");
        if (found < 0) {
            py::object lower = lower_of(callee);
            found = contains(lower, KX_NAME("retriev")) || contains(lower, KX_NAME("search"));
        }
        retriever = found && !equal(role, KX_NAME("llm"));
    }
    if (retriever) return KX_STR("retriever");
    return role;
}

// The position in the keyword list of the first keyword an id contains; 999
// for none.
int keyword_rank(py::handle workflow_id) {
    static const char* const keywords[] = {"setup", "initialization", "rag", "agentic", "evaluation", "tool", "llm"};
    static const Words words(keywords);
    int rank = 0;
    for (PyObject* w : words.items()) {
        if (contains(workflow_id, w)) return rank;
        ++rank;
    }
    return 999;
}

py::str joined(py::handle sep, py::handle items) { return kx::steal<py::str>(PyUnicode_Join(sep.ptr(), items.ptr())); }

struct Group {
    py::object key;
    std::vector<Py_ssize_t> members;  // positions in the file's sorted detections
};

// Function groups in creation order, each followed at its place by the
// detections of the class of the same name (nested definitions included),
// in line order; then the class groups that match no function group.
std::vector<Group> group_detections(const std::vector<py::object>& dets) {
    py::dict function_index, class_index;
    std::vector<Group> functions, classes;
    auto add = [](py::dict& index, std::vector<Group>& groups, py::handle key, Py_ssize_t pos) {
        PyObject* found = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            groups[PyLong_AsSize_t(found)].members.push_back(pos);
            return;
        }
        set_item(index, key, py::int_(groups.size()));
        groups.push_back(Group{py::reinterpret_borrow<py::object>(key), {pos}});
    };
    // The key read once from an exact dict serves both passes.
    std::vector<py::object> keys(dets.size());
    for (size_t i = 0; i < dets.size(); ++i) {
        py::object key = get(dets[i], KX_NAME("function"), KX_NAME("module_level"));
        add(function_index, functions, key, Py_ssize_t(i));
        if (PyDict_CheckExact(dets[i].ptr())) keys[i] = std::move(key);
    }
    for (size_t i = 0; i < dets.size(); ++i) {
        py::object key = keys[i] ? std::move(keys[i]) : get(dets[i], KX_NAME("function"), KX_NAME("module_level"));
        if (!contains(key, KX_NAME("."))) continue;
        py::object parts = kx::steal(PyObject_CallMethodObjArgs(key.ptr(), KX_NAME("split").ptr(),
                                                                     KX_NAME(".").ptr(), py::int_(1).ptr(), nullptr));
        add(class_index, classes, item(parts, py::int_(0)), Py_ssize_t(i));
    }

    std::vector<Group> out;
    std::vector<bool> merged(classes.size(), false);
    for (Group& g : functions) {
        PyObject* found = PyDict_GetItemWithError(class_index.ptr(), g.key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            size_t c = PyLong_AsSize_t(found);
            merged[c] = true;
            std::vector<Py_ssize_t> both;
            both.reserve(g.members.size() + classes[c].members.size());
            std::merge(g.members.begin(), g.members.end(), classes[c].members.begin(), classes[c].members.end(),
                       std::back_inserter(both));
            g.members = std::move(both);
        }
        out.push_back(std::move(g));
    }
    for (size_t c = 0; c < classes.size(); ++c)
        if (!merged[c]) out.push_back(std::move(classes[c]));
    return out;
}

// The record of one group, or null when the group yields none.
py::object group_record(const Group& g, const std::vector<py::object>& dets, py::handle file, py::handle role_map) {
    if (g.members.size() < 2) return py::object();
    py::list roles, lines;
    py::set functions;
    for (Py_ssize_t pos : g.members) {
        py::handle det = dets[size_t(pos)];
        py::object role = detection_role(det, file, role_map);
        if (!kx::truthy(role)) continue;
        roles.append(role);
        lines.append(get(det, KX_NAME("line"), py::int_(0)));
        functions.add(get(det, KX_NAME("function"), KX_NAME("")));
    }
    if (PyList_GET_SIZE(roles.ptr()) == 0) return py::object();

    py::list pattern;
    for (py::handle role : roles) {
        Py_ssize_t n = PyList_GET_SIZE(pattern.ptr());
        if (n > 0 && equal(PyList_GET_ITEM(pattern.ptr(), n - 1), role)) continue;
        pattern.append(role);
    }
    py::list edges;
    for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(pattern.ptr()); ++i) {
        py::dict edge;
        put_item(edge.ptr(), KX_NAME("from"), PyList_GET_ITEM(pattern.ptr(), i));
        put_item(edge.ptr(), KX_NAME("to"), PyList_GET_ITEM(pattern.ptr(), i + 1));
        edges.append(edge);
    }

    py::object workflow_id;
    if (py::object f = names().replaced(KX_NAME("_classify_workflow")))
        workflow_id = call(f, {pattern, g.key, file, functions});
    else
        workflow_id = classify_workflow(pattern, g.key, file, functions);

    py::str hash_text = kx::log::concat({text(file), KX_NAME(":"), text(workflow_id), KX_NAME(":"),
                                         joined(KX_NAME("_"), pattern)});
    static const kx::RecordShape shape{KX_NAME("file"),      KX_NAME("stage"),          KX_NAME("workflow_id"),
                                       KX_NAME("pattern"),   KX_NAME("functions"),      KX_NAME("edges"),
                                       KX_NAME("evidence_lines"), KX_NAME("confidence"), KX_NAME("hash")};
    py::dict rec = shape.make();
    put_item(rec.ptr(), KX_NAME("file"), file);
    put_item(rec.ptr(), KX_NAME("stage"), KX_NAME("workflow"));
    put_item(rec.ptr(), KX_NAME("workflow_id"), workflow_id);
    put_item(rec.ptr(), KX_NAME("pattern"), pattern);
    put_item(rec.ptr(), KX_NAME("functions"), sorted_list(functions));
    put_item(rec.ptr(), KX_NAME("edges"), edges);
    put_item(rec.ptr(), KX_NAME("evidence_lines"), sorted_list(lines));
    put_item(rec.ptr(), KX_NAME("confidence"), float_one());
    put_item(rec.ptr(), KX_NAME("hash"), kx::hash::short_hash_str(hash_text));
    return rec;
}

// file:lines:pattern, the evidence a record rests on.
py::object evidence_key(py::handle rec) {
    py::list lines;
    for (py::handle line : item(rec, KX_NAME("evidence_lines"))) lines.append(kx::str_of(line));
    return kx::log::concat({text(item(rec, KX_NAME("file"))), KX_NAME(":"), joined(KX_NAME(","), lines), KX_NAME(":"),
                            joined(KX_NAME(","), item(rec, KX_NAME("pattern")))});
}

}  // namespace

py::object detect_workflow_patterns(py::handle detections, py::handle contexts) {
    // Detections by file, files in order of first appearance.
    py::dict file_index;
    std::vector<std::pair<py::object, std::vector<py::object>>> files;
    for (py::handle det : detections) {
        if (!is_stage(det, KX_NAME("detection"))) continue;
        py::object file = get(det, KX_NAME("file"), KX_NAME(""));
        PyObject* found = PyDict_GetItemWithError(file_index.ptr(), file.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            files[PyLong_AsSize_t(found)].second.push_back(py::reinterpret_borrow<py::object>(det));
        } else {
            set_item(file_index, file, py::int_(files.size()));
            files.push_back({file, {py::reinterpret_borrow<py::object>(det)}});
        }
    }
    py::dict role_map = no_retriever_roles(contexts) ? py::dict() : build_role_map(contexts);

    // Records by evidence key, in order of first appearance.
    py::dict by_evidence;
    for (auto& [file, raw] : files) {
        std::vector<py::object> lines;
        lines.reserve(raw.size());
        for (const py::object& det : raw) lines.push_back(get(det, KX_NAME("line"), py::int_(0)));
        std::vector<py::object> dets;
        dets.reserve(raw.size());
        for (Py_ssize_t pos : stable_order(lines)) dets.push_back(raw[size_t(pos)]);

        for (const Group& g : group_detections(dets)) {
            py::object rec = group_record(g, dets, file, role_map);
            if (!rec) continue;
            py::object key = evidence_key(rec);
            PyObject* stored = PyDict_GetItemWithError(by_evidence.ptr(), key.ptr());
            if (!stored && PyErr_Occurred()) throw py::error_already_set();
            if (!stored || keyword_rank(item(rec, KX_NAME("workflow_id"))) <
                               keyword_rank(item(py::handle(stored), KX_NAME("workflow_id"))))
                set_item(by_evidence, key, rec);
        }
    }
    return py::list(kx::steal(PyDict_Values(by_evidence.ptr())));
}

namespace {

// The str of a literal text, made on first use and kept for the process.
py::handle literal(const char* text) {
    static auto* made = new std::unordered_map<const char*, PyObject*>();
    auto it = made->find(text);
    if (it != made->end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    made->emplace(text, s);
    return s;
}

}  // namespace

py::object classify_workflow(py::handle roles, py::handle context_name, py::handle file_path, py::handle functions) {
    (void)file_path;
    (void)functions;
    py::object context = lower_of(context_name);
    std::vector<py::object> r;
    for (py::handle role : roles) r.push_back(py::reinterpret_borrow<py::object>(role));

    auto ctx_has = [&](std::initializer_list<const char*> words) {
        for (const char* w : words)
            if (contains(context, literal(w))) return true;
        return false;
    };
    bool agentic = ctx_has({"agent", "agentic"});
    bool rag = ctx_has({"rag"});
    bool chat = ctx_has({"chat"});
    bool setup = ctx_has({"initialize", "setup", "create_tools", "configure", "init", "bootstrap"});
    // Each text role lower-cased once for the three questions below.
    std::vector<py::object> lowered;
    for (const py::object& role : r)
        if (PyUnicode_Check(role.ptr())) lowered.push_back(kx::text::lower(role));
    auto role_has = [&](std::initializer_list<const char*> words) {
        for (const py::object& lower : lowered)
            for (const char* w : words)
                if (contains(lower, literal(w))) return true;
        return false;
    };
    bool has_agent = role_has({"agent"});
    bool has_task = role_has({"task"});
    bool has_crew = role_has({"crew", "team"});
    auto is = [&](std::initializer_list<const char*> pattern) {
        if (r.size() != pattern.size()) return false;
        size_t i = 0;
        for (const char* p : pattern)
            if (!equal(r[i++], literal(p))) return false;
        return true;
    };
    auto includes = [&](const char* role) {
        py::handle want = literal(role);
        for (const py::object& x : r)
            if (equal(x, want)) return true;
        return false;
    };
    auto id = [](const char* s) { return py::reinterpret_borrow<py::object>(literal(s)); };

    if (setup) {
        if (agentic && is({"llm"})) return id("agentic_setup_workflow");
        if (rag && is({"llm"})) return id("rag_initialization_workflow");
        if (is({"llm"})) return id("initialization_workflow");
        if (is({"tool"})) return id("tool_initialization_workflow");
        if (includes("llm") && includes("tool")) return id("agentic_initialization_workflow");
        if (includes("llm")) return id("initialization_workflow");
    }
    if (is({"retriever", "llm"})) return id(agentic ? "agentic_rag_chain" : "rag_chain");
    if (is({"retriever", "llm", "validator"})) return id(agentic ? "agentic_rag_with_validation" : "rag_with_validation");
    if (is({"tool", "llm"})) return id(rag ? "rag_agentic_workflow" : "agentic_workflow");
    if (is({"llm", "tool"})) return id(rag ? "rag_llm_tool_chain" : "llm_tool_chain");
    if (includes("tool") && includes("llm") && r.size() >= 3)
        return id(rag ? "complex_rag_agentic_workflow" : "complex_agentic_workflow");
    if (is({"validator"})) return id("evaluation_workflow");
    if (is({"llm", "validator"})) return id(rag ? "rag_evaluation_chain" : "llm_evaluation_chain");
    if (has_crew || (has_agent && has_task))
        return id(has_agent && has_task ? "multi_agent_sequential_workflow" : "multi_agent_orchestration_workflow");
    if (has_agent && r.size() < 3) return id("agent_initialization_workflow");
    if (r.size() >= 3)
        return id(agentic ? "multi_step_agentic_workflow" : rag ? "multi_step_rag_workflow" : "multi_step_workflow");
    if (is({"llm"})) return id(chat ? "chat_workflow" : "llm_workflow");
    if (is({"tool"})) return id("tool_workflow");
    py::list all;
    for (const py::object& x : r) all.append(x);
    return kx::log::concat({joined(KX_NAME("_"), all), KX_NAME("_workflow")});
}

}  // namespace kx::scan::wf
