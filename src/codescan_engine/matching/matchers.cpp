// The name-only matchers (tool, validation, agent, task, crew, orchestration,
// agent and graph invocations) from the table of call rules, the method roles,
// the kept answers of a call and the method table of the class.
#include "matching/matchers.hpp"

#include "matching/match_text.hpp"
#include "scanner_core.hpp"
#include "text.hpp"
#include "matching/vocab.hpp"

#include <string_view>

namespace kx::scan {

namespace {

// A callee takes a row's role when it contains any keyword and no exclusion.
struct RoleRow {
    const char* role;
    std::vector<std::string_view> keywords;
    std::vector<std::string_view> exclusions;
};

// An exclusion skips only its own row. For example, "fetch_config_and_generate" hits "fetch" but
// also "config", so the retriever row is skipped, and the llm row answers through "generate".
const std::vector<RoleRow>& role_rows() {
    static const auto* rows = new std::vector<RoleRow>{
        {"retriever", {"retrieve", "search", "fetch", "query", "get_context", "find"}, {"config", "param", "setting", "option"}},
        {"llm", {"generate", "complete", "answer", "respond", "create_answer", "synthesize"}, {"_id", "_key", "_hash", "uuid"}},
        {"validator", {"judge", "validate", "evaluate", "verify", "assess", "score"}, {"exists", "is_valid", "has_"}},
        {"agent", {"orchestrate", "coordinate", "run_agent", "execute_workflow"}, {}},
    };
    return *rows;
}

bool any_of(const std::vector<std::string_view>& needles, std::string_view hay) {
    for (auto n : needles)
        if (mt::contains(hay, n)) return true;
    return false;
}

// The role is chosen by its first letter alone, which works because the four row roles differ
// there; any other letter gives "agent".
py::handle role_name(const char* role) {
    if (role[0] == 'r') return KX_NAME("retriever");
    if (role[0] == 'l') return KX_NAME("llm");
    if (role[0] == 'v') return KX_NAME("validator");
    return KX_NAME("agent");
}

// The role of a callee from the keyword rows, for its lower-cased bytes.
py::object role_of_lowered(const std::string& callee_lower) {
    for (const RoleRow& row : role_rows()) {
        if (!any_of(row.keywords, callee_lower)) continue;
        if (any_of(row.exclusions, callee_lower)) continue;
        return py::reinterpret_borrow<py::object>(role_name(row.role));
    }
    return py::none();
}

}  // namespace

// ---- the name-only matchers

py::object name_only_answer(size_t row, const Hit& hit, py::handle call_string) {
    // A miss gives False for a Truth rule and None otherwise. A hit gives the matched pattern, the
    // call string itself, or True, according to the rule's answer kind. The debug line is built
    // only when DEBUG is enabled.
    const CallRule& rule = call_rules()[row];
    if (!hit.found) {
        if (rule.answer == Answer::Truth) return py::bool_(false);
        return py::none();
    }
    kx::log::Logger lg = logger();
    if (lg.enabled(kx::log::DEBUG)) {
        RuleFields fields;
        fields.pattern = hit.pattern;
        fields.call_string = call_string;
        lg.log(kx::log::DEBUG, matched_line(row, hit, fields));
    }
    if (rule.answer == Answer::Pattern) return hit.pattern;
    if (rule.answer == Answer::CallString) return py::reinterpret_borrow<py::object>(call_string);
    return py::bool_(true);
}

py::object match_name_only(size_t row, py::handle call_string) {
    mt::Text call(call_string);
    return name_only_answer(row, run_test(call_rules()[row], call), call_string);
}

// A last dotted segment found in the Streamlit event patterns gives "ui.event" ahead of any
// keyword role.
py::object infer_method_role(py::handle self, py::handle full_call, py::handle callee) {
    mt::require_str(callee, "callee");
    std::string buf;
    std::string callee_lower = mt::lower(mt::bytes_of(callee, buf));
    if (in_streamlit_event_patterns(mt::to_str(mt::tail_segments(callee_lower).last)))
        return py::reinterpret_borrow<py::object>(KX_NAME("ui.event"));
    return role_of_lowered(callee_lower);
}

// ---- call verdicts

namespace {

// Verdicts for one full call with different callees form a chain: the index holds the first
// position, and each verdict's next holds the following one.
struct VerdictStore {
    uint64_t generation = 0;
    py::dict index;  // full call -> position of its first verdict
    std::vector<std::shared_ptr<const CallVerdict>> verdicts;
};

VerdictStore& verdict_store() {
    static auto* store = new VerdictStore();  // kept for the process
    return *store;
}

// Reaching 65536 verdicts clears the whole store instead of evicting single entries.
constexpr size_t kVerdictLimit = 1 << 16;

// Only rows of the NameOnly kind get a computed hit; the other rows keep a default Hit.
CallVerdict compute_verdict(py::handle full_call, py::handle callee) {
    CallVerdict v;
    v.full_call = py::reinterpret_borrow<py::object>(full_call);
    v.callee = py::reinterpret_borrow<py::object>(callee);
    mt::Text call(full_call);
    legacy_llm_test(call, v.llm_library, v.llm_pattern);
    v.http_client = is_http_client_call(full_call);
    const CallRules rules = call_rules();
    v.hits.resize(rules.size());
    for (size_t i = 0; i < rules.size(); ++i)
        if (rules[i].kind == RuleKind::NameOnly) v.hits[i] = run_test(rules[i], call);
    std::string buf;
    std::string callee_lower = mt::lower(mt::bytes_of(callee, buf));
    v.callee_tail_lower = mt::to_str(mt::tail_segments(callee_lower).last);
    v.role = role_of_lowered(callee_lower);
    return v;
}

// The identity test avoids a comparison when both names are the same object.
bool same_text(PyObject* a, PyObject* b) { return a == b || PyUnicode_Compare(a, b) == 0; }

}  // namespace

// Only exact str objects are cached, and a generation of 0 turns caching off, returning null. A
// change of generation, or a full store, empties the store before the lookup.
std::shared_ptr<const CallVerdict> call_verdict(py::handle full_call, py::handle callee, bool tables_known) {
    if (!PyUnicode_CheckExact(full_call.ptr()) || !PyUnicode_CheckExact(callee.ptr())) return nullptr;
    uint64_t generation = tables_known ? vocab::last_tables_generation() : vocab::tables_generation();
    if (generation == 0) return nullptr;
    VerdictStore& st = verdict_store();
    if (generation != st.generation || st.verdicts.size() >= kVerdictLimit) {
        PyDict_Clear(st.index.ptr());
        st.verdicts.clear();
        st.generation = generation;
    }
    PyObject* first = PyDict_GetItemWithError(st.index.ptr(), full_call.ptr());
    if (!first && PyErr_Occurred()) throw py::error_already_set();
    // A position of -1 means the full call has no chain yet.
    Py_ssize_t pos = first ? PyLong_AsSsize_t(first) : -1;
    Py_ssize_t last = -1;
    while (pos >= 0) {
        const auto& v = st.verdicts[static_cast<size_t>(pos)];
        if (same_text(v->callee.ptr(), callee.ptr())) return v;
        last = pos;
        pos = v->next;
    }
    // For example, ("a.b", "x") stored at 0 then ("a.b", "y") gives index "a.b" -> 0, and verdict
    // 0's next is set to 1, where the new verdict is appended.
    auto fresh = std::make_shared<CallVerdict>(compute_verdict(full_call, callee));
    // Computing runs no interpreter code (every table item is a str), so the
    // store is still as it was.
    Py_ssize_t at = static_cast<Py_ssize_t>(st.verdicts.size());
    if (last >= 0) {
        std::const_pointer_cast<CallVerdict>(st.verdicts[static_cast<size_t>(last)])->next = at;
    } else {
        py::int_ where(at);
        if (PyDict_SetItem(st.index.ptr(), full_call.ptr(), where.ptr()) < 0) throw py::error_already_set();
    }
    st.verdicts.push_back(fresh);
    return fresh;
}

// Gives the same answer as infer_method_role, using the tail and role kept in the verdict.
py::object verdict_method_role(const CallVerdict& v) {
    if (in_streamlit_event_patterns(v.callee_tail_lower)) return py::reinterpret_borrow<py::object>(KX_NAME("ui.event"));
    return v.role;
}

// ---------------------------------------------------------------------------
// Python-visible methods

py::object py_match_llm_pattern(py::handle self, py::handle call_string);
py::object py_match_http_llm_endpoint(py::handle self, py::handle call_string, py::handle arguments);
py::object py_get_last_pattern_result(py::handle self);
void py_check_tool_decorators(py::handle self, py::handle node);
py::object py_get_decorator_name(py::handle self, py::handle decorator);

// Each name-only row's method is a lambda that captures the row index, so the Python method
// reaches its rule by position in the call rules.
void register_matcher_methods(py::handle cls) {
    using py::arg;
    kx::add_method(cls, "_match_llm_pattern", &py_match_llm_pattern, arg("call_string"));
    kx::add_method(cls, "_match_llm_pattern_legacy", &match_llm_pattern_legacy, arg("call_string"));
    kx::add_method(cls, "get_last_pattern_result", &py_get_last_pattern_result);
    kx::add_method(cls, "_match_http_llm_endpoint", &py_match_http_llm_endpoint, arg("call_string"),
                   arg("arguments"));
    kx::add_method(cls, "_check_tool_decorators", &py_check_tool_decorators, arg("node"));
    kx::add_method(cls, "_get_decorator_name", &py_get_decorator_name, arg("decorator"));
    kx::add_method(
        cls, "_is_tool_decorator",
        [](py::handle self, py::handle name) -> py::object { return py::bool_(is_tool_decorator(self, name)); },
        arg("decorator_name"));
    const CallRules rules = call_rules();
    for (size_t row = 0; row < rules.size(); ++row) {
        if (rules[row].kind != RuleKind::NameOnly) continue;
        kx::add_method(
            cls, rules[row].method,
            [row](py::handle self, py::handle call_string) -> py::object { return match_name_only(row, call_string); },
            arg("call_string"));
    }
    kx::add_method(cls, "_infer_method_role", &infer_method_role, arg("full_call"), arg("callee"));
}

}  // namespace kx::scan
