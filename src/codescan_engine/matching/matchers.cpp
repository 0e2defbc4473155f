// The name-only matchers (tool, validation, agent, task, crew, orchestration,
// agent and graph invocations, method roles) and the method table of the class.
#include "matching/matchers.hpp"

#include "matching/match_text.hpp"
#include "scanner_core.hpp"
#include "text.hpp"
#include "matching/vocab.hpp"

#include <array>
#include <string_view>

namespace kx::scan {

namespace {

using vocab::Entry;
using vocab::Table;

// `entry in text` with Python's semantics.
bool entry_in(const Entry& e, const mt::Text& text) {
    if (e.is_str) return mt::contains(text.view(), e.text);
    return mt::py_contains(text.obj(), e.obj);
}

// `entry in segments` (a segment equal to the entry), Python's semantics.
bool entry_is_segment(const Entry& e, const std::vector<std::string_view>& parts) {
    if (e.is_str) {
        for (auto p : parts)
            if (p == e.text) return true;
        return false;
    }
    for (auto p : parts)
        if (kx::equal(mt::to_str(p), e.obj)) return true;
    return false;
}

// `segment in TABLE`, TABLE being the table's items.
bool segment_in(std::string_view segment, const vocab::List& table) {
    py::object seg_obj;
    for (const Entry& e : table.entries) {
        if (e.is_str) {
            if (e.text == segment) return true;
        } else {
            if (!seg_obj) seg_obj = mt::to_str(segment);
            if (kx::equal(e.obj, seg_obj)) return true;
        }
    }
    return false;
}

// `segment == entry or entry in segment`
bool entry_eq_or_in(const Entry& e, std::string_view segment, bool allow_contains) {
    if (e.is_str) return e.text == segment || (allow_contains && mt::contains(segment, e.text));
    py::str seg = mt::to_str(segment);
    if (kx::equal(e.obj, seg)) return true;
    return allow_contains && mt::py_contains(seg, e.obj);
}

template <size_t N>
bool any_in(const std::array<std::string_view, N>& needles, std::string_view hay) {
    for (auto n : needles)
        if (mt::contains(hay, n)) return true;
    return false;
}

template <size_t N>
bool any_equal(const std::array<std::string_view, N>& items, std::string_view s) {
    for (auto n : items)
        if (n == s) return true;
    return false;
}

// Tool constructor / registration: the first entry that is contained in the
// call and equals one of its segments.
const Entry* first_segment_entry(const vocab::List& table, const mt::Text& call) {
    std::vector<std::string_view> parts;
    bool split = false;
    for (const Entry& e : table.entries) {
        if (!entry_in(e, call)) continue;
        if (!split) {
            parts = mt::segments(call.view());
            split = true;
        }
        if (entry_is_segment(e, parts)) return &e;
    }
    return nullptr;
}

// Orchestration and agent invocation: method as written in `table`, object
// (lower-cased) holding an indicator.
template <size_t N>
bool method_on_object(const mt::Text& call, Table table, const std::array<std::string_view, N>& indicators) {
    mt::Tail parts = mt::tail_segments(call.view());
    if (!parts.two) return false;
    std::string_view method = parts.last;
    std::string object = mt::lower(parts.before_last);
    auto snap = vocab::list(table);
    if (!segment_in(method, *snap)) return false;
    return any_in(indicators, object);
}

constexpr std::array<std::string_view, 5> kOrchestrationIndicators{"crew", "team", "group", "swarm", "agent"};
constexpr std::array<std::string_view, 4> kAgentIndicators{"agent", "worker", "assistant", "bot"};
constexpr std::array<std::string_view, 14> kGraphPatterns{
    ".graph.invoke", ".graph.stream", ".graph.ainvoke", ".graph.astream", "CompiledGraph.invoke",
    "StateGraph.invoke", "compiled_graph.invoke", "compiled_graph.stream", ".app.invoke", ".app.stream",
    ".app.ainvoke", ".app.astream", "runnable.invoke", "runnable.stream"};
constexpr std::array<std::string_view, 6> kGraphIndicators{"graph", "workflow", "app", "compiled", "runnable", "chain"};
constexpr std::array<std::string_view, 6> kInvokeMethods{"invoke", "stream", "ainvoke", "astream", "run", "arun"};

struct RoleRow {
    const char* role;
    std::vector<std::string_view> keywords;
    std::vector<std::string_view> exclusions;
};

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

py::handle role_name(const char* role) {
    if (role[0] == 'r') return KX_NAME("retriever");
    if (role[0] == 'l') return KX_NAME("llm");
    if (role[0] == 'v') return KX_NAME("validator");
    return KX_NAME("agent");
}

}  // namespace

// ---- the tests without their log lines (shared by the matchers below and by
// the call verdicts)

namespace {

const Entry* find_tool_constructor(const mt::Text& call) {
    auto snap = vocab::list(Table::ToolConstructor);
    return first_segment_entry(*snap, call);
}

const Entry* find_tool_registration(const mt::Text& call) {
    auto snap = vocab::list(Table::ToolRegistration);
    return first_segment_entry(*snap, call);
}

bool is_tool_invocation(const mt::Text& call) {
    mt::Tail parts = mt::tail_segments(call.view());
    if (!parts.two) return false;
    auto snap = vocab::list(Table::ToolInvocation);
    if (!segment_in(parts.last, *snap)) return false;
    return mt::contains(mt::lower(parts.before_last), "tool");
}

const Entry* find_validation(const mt::Text& call) {
    auto snap = vocab::list(Table::Validation);
    for (const Entry& e : snap->entries)
        if (entry_in(e, call)) return &e;
    return nullptr;
}

const Entry* find_constructor(const mt::Text& call, Table table, bool allow_contains) {
    std::string_view last = mt::tail_segments(call.view()).last;
    auto snap = vocab::list(table);
    for (const Entry& e : snap->entries)
        if (entry_eq_or_in(e, last, allow_contains)) return &e;
    return nullptr;
}

const std::vector<std::string>& lowered_graph_patterns() {
    static const auto* lowered = [] {
        auto* v = new std::vector<std::string>();
        for (std::string_view p : kGraphPatterns) v->push_back(kx::text::lower_utf8(p));
        return v;
    }();
    return *lowered;
}

// 0: no graph invocation; 1 + i: by the i-th pattern; -1: by its object and
// method names.
int graph_test(const mt::Text& call) {
    const auto& lowered = lowered_graph_patterns();
    std::string call_lower = mt::lower(call.view());
    for (size_t i = 0; i < kGraphPatterns.size(); ++i)
        if (mt::contains(call_lower, lowered[i])) return static_cast<int>(i) + 1;
    mt::Tail parts = mt::tail_segments(call.view());
    if (!parts.two) return 0;
    std::string method = mt::lower(parts.last);
    std::string object = mt::lower(parts.before_last);
    if (any_in(kGraphIndicators, object) && any_equal(kInvokeMethods, method)) return -1;
    return 0;
}

py::object graph_answer(int found, py::handle call_string) {
    if (found > 0) {
        std::string_view pattern = kGraphPatterns[static_cast<size_t>(found - 1)];
        log_debug([&] {
            return kx::log::concat({py::str("Matched graph invocation pattern '"), py::str(pattern.data(),
                                    pattern.size()),
                                    py::str("' in '"), call_string, py::str("'")});
        });
        return py::bool_(true);
    }
    if (found < 0) {
        log_debug([&] { return kx::log::concat({py::str("Matched graph invocation '"), call_string, py::str("'")}); });
        return py::bool_(true);
    }
    return py::bool_(false);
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

py::object tool_constructor_answer(const Entry* e, py::handle call_string) {
    if (!e) return py::none();
    log_debug([&] {
        return kx::log::concat({py::str("Matched tool constructor '"), e->obj, py::str("' in '"), call_string,
                                py::str("'")});
    });
    return e->obj;
}

py::object tool_registration_answer(py::handle entry, py::handle call_string) {
    if (!entry) return py::none();
    log_debug([&] {
        return kx::log::concat({py::str("Matched tool registration '"), entry, py::str("' in '"), call_string,
                                py::str("'")});
    });
    return py::reinterpret_borrow<py::object>(call_string);
}

py::object tool_invocation_answer(bool found, py::handle call_string) {
    if (!found) return py::none();
    log_debug([&] { return kx::log::concat({py::str("Matched tool invocation '"), call_string, py::str("'")}); });
    return py::reinterpret_borrow<py::object>(call_string);
}

py::object validation_answer(py::handle entry, py::handle call_string) {
    if (!entry) return py::none();
    log_debug([&] {
        return kx::log::concat({py::str("Matched validation '"), entry, py::str("' in '"), call_string, py::str("'")});
    });
    return py::reinterpret_borrow<py::object>(call_string);
}

constexpr const char* kAgentConstructorWhat = "Matched agent constructor '";
constexpr const char* kTaskConstructorWhat = "Matched task constructor '";
constexpr const char* kCrewConstructorWhat = "Matched crew constructor '";

py::object constructor_answer(py::handle entry, py::handle call_string, const char* what) {
    if (!entry) return py::none();
    log_debug([&] { return kx::log::concat({py::str(what), entry, py::str("' in '"), call_string, py::str("'")}); });
    return py::reinterpret_borrow<py::object>(entry);
}

py::object orchestration_answer(bool found, py::handle call_string) {
    if (!found) return py::none();
    log_debug([&] { return kx::log::concat({py::str("Matched orchestration call '"), call_string, py::str("'")}); });
    return py::reinterpret_borrow<py::object>(call_string);
}

py::object agent_invocation_answer(bool found, py::handle call_string) {
    if (!found) return py::none();
    log_debug([&] { return kx::log::concat({py::str("Matched agent invocation '"), call_string, py::str("'")}); });
    return py::reinterpret_borrow<py::object>(call_string);
}

py::handle entry_obj(const Entry* e) { return e ? py::handle(e->obj) : py::handle(); }

}  // namespace

py::object match_tool_constructor(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return tool_constructor_answer(find_tool_constructor(call), call_string);
}

py::object match_tool_registration(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return tool_registration_answer(entry_obj(find_tool_registration(call)), call_string);
}

py::object match_tool_invocation(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return tool_invocation_answer(is_tool_invocation(call), call_string);
}

py::object match_validation(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return validation_answer(entry_obj(find_validation(call)), call_string);
}

py::object match_agent_constructor(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return constructor_answer(entry_obj(find_constructor(call, Table::AgentConstructor, true)), call_string,
                              kAgentConstructorWhat);
}

py::object match_task_constructor(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return constructor_answer(entry_obj(find_constructor(call, Table::TaskConstructor, false)), call_string,
                              kTaskConstructorWhat);
}

py::object match_crew_constructor(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return constructor_answer(entry_obj(find_constructor(call, Table::CrewConstructor, false)), call_string,
                              kCrewConstructorWhat);
}

py::object match_orchestration_call(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return orchestration_answer(method_on_object(call, Table::Orchestration, kOrchestrationIndicators), call_string);
}

py::object match_agent_invocation(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return agent_invocation_answer(method_on_object(call, Table::AgentInvocation, kAgentIndicators), call_string);
}

py::object match_graph_invocation(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    return graph_answer(graph_test(call), call_string);
}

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

struct VerdictStore {
    uint64_t generation = 0;
    py::dict index;  // full call -> position of its first verdict
    std::vector<std::shared_ptr<const CallVerdict>> verdicts;
};

VerdictStore& verdict_store() {
    static auto* store = new VerdictStore();  // kept for the process
    return *store;
}

constexpr size_t kVerdictLimit = 1 << 16;

CallVerdict compute_verdict(py::handle full_call, py::handle callee) {
    CallVerdict v;
    v.full_call = py::reinterpret_borrow<py::object>(full_call);
    v.callee = py::reinterpret_borrow<py::object>(callee);
    mt::Text call(full_call);
    legacy_llm_test(call, v.llm_library, v.llm_pattern);
    v.http_client = is_http_client_call(full_call);
    v.tool_constructor = py::reinterpret_borrow<py::object>(entry_obj(find_tool_constructor(call)));
    v.tool_registration = py::reinterpret_borrow<py::object>(entry_obj(find_tool_registration(call)));
    v.tool_invocation = is_tool_invocation(call);
    v.validation = py::reinterpret_borrow<py::object>(entry_obj(find_validation(call)));
    v.agent_constructor = py::reinterpret_borrow<py::object>(entry_obj(find_constructor(call, Table::AgentConstructor, true)));
    v.task_constructor = py::reinterpret_borrow<py::object>(entry_obj(find_constructor(call, Table::TaskConstructor, false)));
    v.crew_constructor = py::reinterpret_borrow<py::object>(entry_obj(find_constructor(call, Table::CrewConstructor, false)));
    v.orchestration = method_on_object(call, Table::Orchestration, kOrchestrationIndicators);
    v.agent_invocation = method_on_object(call, Table::AgentInvocation, kAgentIndicators);
    std::string buf;
    std::string callee_lower = mt::lower(mt::bytes_of(callee, buf));
    v.callee_tail_lower = mt::to_str(mt::tail_segments(callee_lower).last);
    v.role = role_of_lowered(callee_lower);
    v.graph = graph_test(call);
    return v;
}

bool same_text(PyObject* a, PyObject* b) { return a == b || PyUnicode_Compare(a, b) == 0; }

}  // namespace

std::shared_ptr<const CallVerdict> call_verdict(py::handle full_call, py::handle callee) {
    if (!PyUnicode_CheckExact(full_call.ptr()) || !PyUnicode_CheckExact(callee.ptr())) return nullptr;
    uint64_t generation = vocab::tables_generation();
    if (generation == 0) return nullptr;
    VerdictStore& st = verdict_store();
    if (generation != st.generation || st.verdicts.size() >= kVerdictLimit) {
        PyDict_Clear(st.index.ptr());
        st.verdicts.clear();
        st.generation = generation;
    }
    PyObject* first = PyDict_GetItemWithError(st.index.ptr(), full_call.ptr());
    if (!first && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t pos = first ? PyLong_AsSsize_t(first) : -1;
    Py_ssize_t last = -1;
    while (pos >= 0) {
        const auto& v = st.verdicts[static_cast<size_t>(pos)];
        if (same_text(v->callee.ptr(), callee.ptr())) return v;
        last = pos;
        pos = v->next;
    }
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

py::object verdict_tool_constructor(const CallVerdict& v, py::handle call_string) {
    return constructor_answer(v.tool_constructor, call_string, "Matched tool constructor '");
}
py::object verdict_tool_registration(const CallVerdict& v, py::handle call_string) {
    return tool_registration_answer(v.tool_registration, call_string);
}
py::object verdict_tool_invocation(const CallVerdict& v, py::handle call_string) {
    return tool_invocation_answer(v.tool_invocation, call_string);
}
py::object verdict_validation(const CallVerdict& v, py::handle call_string) {
    return validation_answer(v.validation, call_string);
}
py::object verdict_agent_constructor(const CallVerdict& v, py::handle call_string) {
    return constructor_answer(v.agent_constructor, call_string, kAgentConstructorWhat);
}
py::object verdict_task_constructor(const CallVerdict& v, py::handle call_string) {
    return constructor_answer(v.task_constructor, call_string, kTaskConstructorWhat);
}
py::object verdict_crew_constructor(const CallVerdict& v, py::handle call_string) {
    return constructor_answer(v.crew_constructor, call_string, kCrewConstructorWhat);
}
py::object verdict_orchestration(const CallVerdict& v, py::handle call_string) {
    return orchestration_answer(v.orchestration, call_string);
}
py::object verdict_agent_invocation(const CallVerdict& v, py::handle call_string) {
    return agent_invocation_answer(v.agent_invocation, call_string);
}
py::object verdict_graph_invocation(const CallVerdict& v, py::handle call_string) {
    return graph_answer(v.graph, call_string);
}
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
    kx::add_method(cls, "_match_tool_constructor", &match_tool_constructor, arg("call_string"));
    kx::add_method(cls, "_match_tool_registration", &match_tool_registration, arg("call_string"));
    kx::add_method(cls, "_match_tool_invocation", &match_tool_invocation, arg("call_string"));
    kx::add_method(cls, "_match_validation", &match_validation, arg("call_string"));
    kx::add_method(cls, "_match_agent_constructor", &match_agent_constructor, arg("call_string"));
    kx::add_method(cls, "_match_task_constructor", &match_task_constructor, arg("call_string"));
    kx::add_method(cls, "_match_crew_constructor", &match_crew_constructor, arg("call_string"));
    kx::add_method(cls, "_match_orchestration_call", &match_orchestration_call, arg("call_string"));
    kx::add_method(cls, "_match_agent_invocation", &match_agent_invocation, arg("call_string"));
    kx::add_method(cls, "_match_graph_invocation", &match_graph_invocation, arg("call_string"));
    kx::add_method(cls, "_infer_method_role", &infer_method_role, arg("full_call"), arg("callee"));
}

}  // namespace kx::scan
