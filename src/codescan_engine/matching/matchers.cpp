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
        if (mt::py_equal(mt::to_str(p), e.obj)) return true;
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
            if (mt::py_equal(e.obj, seg_obj)) return true;
        }
    }
    return false;
}

// `segment == entry or entry in segment`
bool entry_eq_or_in(const Entry& e, std::string_view segment, bool allow_contains) {
    if (e.is_str) return e.text == segment || (allow_contains && mt::contains(segment, e.text));
    py::str seg = mt::to_str(segment);
    if (mt::py_equal(e.obj, seg)) return true;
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

// Writes a debug line; `message` builds it, and is only called when the
// module logger has debug output on.
template <typename Message>
void log_debug(Message&& message) {
    kx::log::Logger lg = logger();
    if (lg.enabled(kx::log::DEBUG)) lg.log(kx::log::DEBUG, message());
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

py::object constructor_match(py::handle call_string, Table table, bool allow_contains, const char* what) {
    mt::Text call(call_string);
    std::string_view last = mt::tail_segments(call.view()).last;
    auto snap = vocab::list(table);
    for (const Entry& e : snap->entries) {
        if (entry_eq_or_in(e, last, allow_contains)) {
            log_debug([&] {
                return kx::log::concat({py::str(what), e.obj, py::str("' in '"), call_string, py::str("'")});
            });
            return e.obj;
        }
    }
    return py::none();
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

py::object match_tool_constructor(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    auto snap = vocab::list(Table::ToolConstructor);
    if (const Entry* e = first_segment_entry(*snap, call)) {
        log_debug([&] {
            return kx::log::concat(
                {py::str("Matched tool constructor '"), e->obj, py::str("' in '"), call_string, py::str("'")});
        });
        return e->obj;
    }
    return py::none();
}

py::object match_tool_registration(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    auto snap = vocab::list(Table::ToolRegistration);
    if (const Entry* e = first_segment_entry(*snap, call)) {
        log_debug([&] {
            return kx::log::concat(
                {py::str("Matched tool registration '"), e->obj, py::str("' in '"), call_string, py::str("'")});
        });
        return py::reinterpret_borrow<py::object>(call_string);
    }
    return py::none();
}

py::object match_tool_invocation(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    mt::Tail parts = mt::tail_segments(call.view());
    if (!parts.two) return py::none();
    std::string_view method = parts.last;
    auto snap = vocab::list(Table::ToolInvocation);
    if (!segment_in(method, *snap)) return py::none();
    if (!mt::contains(mt::lower(parts.before_last), "tool")) return py::none();
    log_debug([&] { return kx::log::concat({py::str("Matched tool invocation '"), call_string, py::str("'")}); });
    return py::reinterpret_borrow<py::object>(call_string);
}

py::object match_validation(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    auto snap = vocab::list(Table::Validation);
    for (const Entry& e : snap->entries) {
        if (entry_in(e, call)) {
            log_debug([&] {
                return kx::log::concat(
                    {py::str("Matched validation '"), e.obj, py::str("' in '"), call_string, py::str("'")});
            });
            return py::reinterpret_borrow<py::object>(call_string);
        }
    }
    return py::none();
}

py::object match_agent_constructor(py::handle self, py::handle call_string) {
    return constructor_match(call_string, Table::AgentConstructor, true, "Matched agent constructor '");
}

py::object match_task_constructor(py::handle self, py::handle call_string) {
    return constructor_match(call_string, Table::TaskConstructor, false, "Matched task constructor '");
}

py::object match_crew_constructor(py::handle self, py::handle call_string) {
    return constructor_match(call_string, Table::CrewConstructor, false, "Matched crew constructor '");
}

py::object match_orchestration_call(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    if (!method_on_object(call, Table::Orchestration, kOrchestrationIndicators)) return py::none();
    log_debug([&] {
        return kx::log::concat({py::str("Matched orchestration call '"), call_string, py::str("'")});
    });
    return py::reinterpret_borrow<py::object>(call_string);
}

py::object match_agent_invocation(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    if (!method_on_object(call, Table::AgentInvocation, kAgentIndicators)) return py::none();
    log_debug([&] {
        return kx::log::concat({py::str("Matched agent invocation '"), call_string, py::str("'")});
    });
    return py::reinterpret_borrow<py::object>(call_string);
}

py::object match_graph_invocation(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    static const auto* lowered = [] {
        auto* v = new std::vector<std::string>();
        for (std::string_view p : kGraphPatterns) v->push_back(kx::text::lower_utf8(p));
        return v;
    }();
    std::string call_lower = mt::lower(call.view());
    for (size_t i = 0; i < kGraphPatterns.size(); ++i) {
        std::string_view pattern = kGraphPatterns[i];
        if (mt::contains(call_lower, (*lowered)[i])) {
            log_debug([&] {
                return kx::log::concat({py::str("Matched graph invocation pattern '"),
                                        py::str(pattern.data(), pattern.size()), py::str("' in '"), call_string,
                                        py::str("'")});
            });
            return py::bool_(true);
        }
    }
    mt::Tail parts = mt::tail_segments(call.view());
    if (!parts.two) return py::bool_(false);
    std::string method = mt::lower(parts.last);
    std::string object = mt::lower(parts.before_last);
    if (any_in(kGraphIndicators, object) && any_equal(kInvokeMethods, method)) {
        log_debug([&] {
            return kx::log::concat({py::str("Matched graph invocation '"), call_string, py::str("'")});
        });
        return py::bool_(true);
    }
    return py::bool_(false);
}

py::object infer_method_role(py::handle self, py::handle full_call, py::handle callee) {
    mt::require_str(callee, "callee");
    std::string buf;
    std::string callee_lower = mt::lower(mt::bytes_of(callee, buf));
    if (in_streamlit_event_patterns(mt::to_str(mt::tail_segments(callee_lower).last)))
        return py::reinterpret_borrow<py::object>(KX_NAME("ui.event"));
    for (const RoleRow& row : role_rows()) {
        if (!any_of(row.keywords, callee_lower)) continue;
        if (any_of(row.exclusions, callee_lower)) continue;
        return py::reinterpret_borrow<py::object>(role_name(row.role));
    }
    return py::none();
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
