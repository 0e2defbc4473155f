// The table of call rules and the name-only tests it names.
#include "matching/call_rules.hpp"

#include "matching/match_text.hpp"
#include "text.hpp"

#include <array>
#include <iterator>
#include <string_view>
#include <vector>

namespace kx::scan {

namespace {

using vocab::Entry;
using vocab::Table;

// ---- comparisons of table items with Python's semantics

// `entry in text`
bool entry_in(const Entry& e, const mt::Text& text) {
    if (e.is_str) return mt::contains(text.view(), e.text);
    return mt::py_contains(text.obj(), e.obj);
}

// `entry in segments` (a segment equal to the entry)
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

// A hit naming a table item; the snapshot that holds the item may be
// replaced before the answer is made, so the hit holds the item itself.
Hit named(const Entry* e) {
    if (!e) return {};
    return {true, e->obj};
}

// ---- the tests

// Tool constructor and registration: the first entry that is contained in the
// call and equals one of its segments.
Hit entry_is_a_segment(const mt::Text& call, Table table) {
    auto snap = vocab::list(table);
    std::vector<std::string_view> parts;
    bool split = false;
    for (const Entry& e : snap->entries) {
        if (!entry_in(e, call)) continue;
        if (!split) {
            parts = mt::segments(call.view());
            split = true;
        }
        if (entry_is_segment(e, parts)) return named(&e);
    }
    return {};
}

// Validation: the first entry contained in the call.
Hit entry_in_call(const mt::Text& call, Table table) {
    auto snap = vocab::list(table);
    for (const Entry& e : snap->entries)
        if (entry_in(e, call)) return named(&e);
    return {};
}

// Agent constructor: the first entry equal to or contained in the last segment.
Hit entry_in_last_segment(const mt::Text& call, Table table) {
    std::string_view last = mt::tail_segments(call.view()).last;
    auto snap = vocab::list(table);
    for (const Entry& e : snap->entries)
        if (entry_eq_or_in(e, last, true)) return named(&e);
    return {};
}

// Task and crew constructors: the first entry equal to the last segment.
Hit entry_is_last_segment(const mt::Text& call, Table table) {
    std::string_view last = mt::tail_segments(call.view()).last;
    auto snap = vocab::list(table);
    for (const Entry& e : snap->entries)
        if (entry_eq_or_in(e, last, false)) return named(&e);
    return {};
}

// Invocations: the method, as written, in `table` and the object, lower-cased,
// holding one of the indicators.
template <size_t N>
Hit method_on_object(const mt::Text& call, Table table, const std::array<std::string_view, N>& indicators) {
    mt::Tail parts = mt::tail_segments(call.view());
    if (!parts.two) return {};
    std::string object = mt::lower(parts.before_last);
    auto snap = vocab::list(table);
    if (!segment_in(parts.last, *snap)) return {};
    if (!any_in(indicators, object)) return {};
    return {true, py::object()};
}

constexpr std::array<std::string_view, 1> kToolIndicators{"tool"};
constexpr std::array<std::string_view, 5> kOrchestrationIndicators{"crew", "team", "group", "swarm", "agent"};
constexpr std::array<std::string_view, 4> kAgentIndicators{"agent", "worker", "assistant", "bot"};

Hit method_on_tool_object(const mt::Text& call, Table table) { return method_on_object(call, table, kToolIndicators); }
Hit method_on_crew_object(const mt::Text& call, Table table) {
    return method_on_object(call, table, kOrchestrationIndicators);
}
Hit method_on_agent_object(const mt::Text& call, Table table) {
    return method_on_object(call, table, kAgentIndicators);
}

constexpr std::array<std::string_view, 14> kGraphPatterns{
    ".graph.invoke", ".graph.stream", ".graph.ainvoke", ".graph.astream", "CompiledGraph.invoke",
    "StateGraph.invoke", "compiled_graph.invoke", "compiled_graph.stream", ".app.invoke", ".app.stream",
    ".app.ainvoke", ".app.astream", "runnable.invoke", "runnable.stream"};
constexpr std::array<std::string_view, 6> kGraphIndicators{"graph", "workflow", "app", "compiled", "runnable", "chain"};
constexpr std::array<std::string_view, 6> kInvokeMethods{"invoke", "stream", "ainvoke", "astream", "run", "arun"};

struct GraphPattern {
    std::string lower;
    PyObject* text;  // the pattern as listed, for the log line (kept for the process)
};

const std::vector<GraphPattern>& graph_patterns() {
    static const auto* patterns = [] {
        auto* v = new std::vector<GraphPattern>();
        for (std::string_view p : kGraphPatterns) {
            PyObject* s = PyUnicode_FromStringAndSize(p.data(), static_cast<Py_ssize_t>(p.size()));
            if (!s) throw py::error_already_set();
            v->push_back({kx::text::lower_utf8(p), s});
        }
        return v;
    }();
    return *patterns;
}

// Graph invocation: a built-in pattern in the lower-cased call (a hit naming
// the pattern), else an invoke method on an object named like a graph (a hit
// naming none).
Hit graph_call(const mt::Text& call, Table) {
    const auto& patterns = graph_patterns();
    std::string call_lower = mt::lower(call.view());
    for (const GraphPattern& p : patterns)
        if (mt::contains(call_lower, p.lower)) return {true, py::reinterpret_borrow<py::object>(p.text)};
    mt::Tail parts = mt::tail_segments(call.view());
    if (!parts.two) return {};
    std::string method = mt::lower(parts.last);
    std::string object = mt::lower(parts.before_last);
    if (any_in(kGraphIndicators, object) && any_equal(kInvokeMethods, method)) return {true, py::object()};
    return {};
}

}  // namespace

// ---- the table

namespace {

using K = RuleKind;
using A = Answer;

// Each row: the method and its kind; the table it reads, its test, its answer
// and its debug lines on a hit; the record's call type, callee shown, text
// hashed and confidence; the visitor's debug line; prompts after the record.
// The rows of the other kinds have their tests in their own files: the LLM
// call (the pattern registry, then LLM_PATTERNS) in llm_match.cpp, the HTTP
// endpoint in http_endpoint.cpp, the method role (STREAMLIT_EVENT_PATTERNS and
// the role keywords) in matchers.cpp.
constexpr CallRule kRules[] = {
    {"_match_llm_pattern", K::LlmCall, kNoTable, nullptr, A::Pair, nullptr, nullptr,
     "llm.call", From::Callee, From::Callee, kMatcherConfidence,
     "LLM detection at line {line}: {callee} (type={call_type})", false},
    {"_match_http_llm_endpoint", K::HttpEndpoint, kNoTable, nullptr, A::Pair, nullptr, nullptr,
     "llm.call", From::Callee, From::Callee, 0.9,
     "HTTP LLM endpoint detection at line {line}: {endpoint}", false},
    {"_match_tool_constructor", K::NameOnly, Table::ToolConstructor, &entry_is_a_segment, A::Pattern,
     "Matched tool constructor '{pattern}' in '{call_string}'", nullptr,
     "tool.definition", From::Answer, From::Answer, 1.0,
     "Tool constructor detection at line {line}: {answer}", false},
    {"_match_tool_registration", K::NameOnly, Table::ToolRegistration, &entry_is_a_segment, A::CallString,
     "Matched tool registration '{pattern}' in '{call_string}'", nullptr,
     "tool.definition", From::Answer, From::Answer, 1.0,
     "Tool registration detection at line {line}: {answer}", false},
    {"_match_tool_invocation", K::NameOnly, Table::ToolInvocation, &method_on_tool_object, A::CallString,
     "Matched tool invocation '{call_string}'", nullptr,
     "tool.call", From::FullCall, From::FullCall, 1.0,
     "Tool invocation detection at line {line}: {full_call}", false},
    {"_match_validation", K::NameOnly, Table::Validation, &entry_in_call, A::CallString,
     "Matched validation '{pattern}' in '{call_string}'", nullptr,
     "validation", From::Answer, From::Answer, 1.0,
     "Validation detection at line {line}: {answer}", false},
    {"_match_agent_constructor", K::NameOnly, Table::AgentConstructor, &entry_in_last_segment, A::Pattern,
     "Matched agent constructor '{pattern}' in '{call_string}'", nullptr,
     "agent.definition", From::Answer, From::Answer, 1.0,
     "Agent constructor detection at line {line}: {answer}", true},
    {"_match_task_constructor", K::NameOnly, Table::TaskConstructor, &entry_is_last_segment, A::Pattern,
     "Matched task constructor '{pattern}' in '{call_string}'", nullptr,
     "task.definition", From::Answer, From::Answer, 1.0,
     "Task constructor detection at line {line}: {answer}", true},
    {"_match_crew_constructor", K::NameOnly, Table::CrewConstructor, &entry_is_last_segment, A::Pattern,
     "Matched crew constructor '{pattern}' in '{call_string}'", nullptr,
     "crew.definition", From::Answer, From::Answer, 1.0,
     "Crew constructor detection at line {line}: {answer}", false},
    {"_match_orchestration_call", K::NameOnly, Table::Orchestration, &method_on_crew_object, A::CallString,
     "Matched orchestration call '{call_string}'", nullptr,
     "crew.invocation", From::FullCall, From::FullCall, 1.0,
     "Orchestration invocation detection at line {line}: {full_call}", false},
    {"_match_agent_invocation", K::NameOnly, Table::AgentInvocation, &method_on_agent_object, A::CallString,
     "Matched agent invocation '{call_string}'", nullptr,
     "agent.invocation", From::FullCall, From::FullCall, 1.0,
     "Agent invocation detection at line {line}: {full_call}", false},
    {"_infer_method_role", K::MethodRole, kNoTable, nullptr, A::Role, nullptr, nullptr,
     "{answer}.invocation", From::Callee, From::Callee, 0.8,
     "Method invocation detection at line {line}: {callee} \u2192 {answer}", false},
    {"_match_graph_invocation", K::NameOnly, kNoTable, &graph_call, A::Truth,
     "Matched graph invocation pattern '{pattern}' in '{call_string}'", "Matched graph invocation '{call_string}'",
     "graph.invocation", From::Callee, From::FullCall, 1.0,
     "Graph invocation detection at line {line}: {full_call}", false},
};

}  // namespace

CallRules call_rules() { return {kRules, std::size(kRules)}; }

// ---- the texts of the table, split once into literal parts and fields

namespace {

enum class Field { None, Pattern, CallString, Line, Callee, FullCall, Answer, CallType, Endpoint };

Field field_named(std::string_view name) {
    struct Row { std::string_view name; Field field; };
    static constexpr Row rows[] = {{"pattern", Field::Pattern},     {"call_string", Field::CallString},
                                   {"line", Field::Line},           {"callee", Field::Callee},
                                   {"full_call", Field::FullCall},  {"answer", Field::Answer},
                                   {"call_type", Field::CallType},  {"endpoint", Field::Endpoint}};
    for (const Row& r : rows)
        if (r.name == name) return r.field;
    return Field::None;
}

struct Part {
    PyObject* literal = nullptr;  // interned, kept for the process
    Field field = Field::None;
};

struct CompiledText {
    std::vector<Part> parts;
};

CompiledText compile(const char* text) {
    CompiledText t;
    if (!text) return t;
    std::string_view s(text);
    auto literal = [&](std::string_view piece) {
        if (piece.empty()) return;
        std::string owned(piece);
        PyObject* str = PyUnicode_InternFromString(owned.c_str());
        if (!str) throw py::error_already_set();
        t.parts.push_back({str, Field::None});
    };
    size_t at = 0;
    while (at < s.size()) {
        size_t open = s.find('{', at);
        if (open == std::string_view::npos) break;
        size_t close = s.find('}', open);
        Field f = close == std::string_view::npos ? Field::None : field_named(s.substr(open + 1, close - open - 1));
        if (f == Field::None) kx::raise(PyExc_RuntimeError, std::string("call rule text with an unknown field: ") + text);
        literal(s.substr(at, open - at));
        t.parts.push_back({nullptr, f});
        at = close + 1;
    }
    literal(s.substr(at));
    return t;
}

struct RuleTexts {
    PyObject* method = nullptr;  // interned
    CompiledText matched, matched_unnamed, call_type, detected;
    PyObject* confidence = nullptr;  // float, kept for the process; null: the matcher's own
};

const std::vector<RuleTexts>& rule_texts() {
    static const auto* texts = [] {
        const CallRules rules = call_rules();
        auto* all = new std::vector<RuleTexts>(rules.size());
        for (size_t i = 0; i < rules.size(); ++i) {
            const CallRule& r = rules[i];
            RuleTexts& t = (*all)[i];
            t.method = PyUnicode_InternFromString(r.method);
            if (!t.method) throw py::error_already_set();
            t.matched = compile(r.matched);
            t.matched_unnamed = compile(r.matched_unnamed);
            t.call_type = compile(r.call_type);
            t.detected = compile(r.detected);
            if (r.confidence != kMatcherConfidence) {
                t.confidence = PyFloat_FromDouble(r.confidence);
                if (!t.confidence) throw py::error_already_set();
            }
        }
        return all;
    }();
    return *texts;
}

py::handle field_value(Field f, const RuleFields& v) {
    switch (f) {
        case Field::Pattern: return v.pattern;
        case Field::CallString: return v.call_string;
        case Field::Line: return v.line;
        case Field::Callee: return v.callee;
        case Field::FullCall: return v.full_call;
        case Field::Answer: return v.answer;
        case Field::CallType: return v.call_type;
        case Field::Endpoint: return v.endpoint;
        case Field::None: break;
    }
    return py::handle();
}

py::object render(const CompiledText& t, const RuleFields& v) {
    if (t.parts.size() == 1 && t.parts[0].literal) return py::reinterpret_borrow<py::object>(t.parts[0].literal);
    py::list items(t.parts.size());
    for (size_t i = 0; i < t.parts.size(); ++i) {
        const Part& p = t.parts[i];
        py::handle value = p.literal ? py::handle(p.literal) : field_value(p.field, v);
        if (!value) kx::raise(PyExc_RuntimeError, "call rule text with a field not at hand");
        items[i] = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::object(kx::str_of(value));
    }
    PyObject* r = PyUnicode_Join(KX_NAME("").ptr(), items.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::handle rule_method(size_t row) { return rule_texts()[row].method; }

py::str matched_line(size_t row, const Hit& hit, const RuleFields& fields) {
    const RuleTexts& t = rule_texts()[row];
    const CompiledText& text = !hit.pattern && !t.matched_unnamed.parts.empty() ? t.matched_unnamed : t.matched;
    return py::reinterpret_steal<py::str>(render(text, fields).release());
}

py::object record_call_type(size_t row, const RuleFields& fields) { return render(rule_texts()[row].call_type, fields); }

py::str detected_line(size_t row, const RuleFields& fields) {
    return py::reinterpret_steal<py::str>(render(rule_texts()[row].detected, fields).release());
}

py::handle rule_confidence(size_t row) { return rule_texts()[row].confidence; }

}  // namespace kx::scan
