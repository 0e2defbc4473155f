// The call matchers of the scanner: the methods of ASTScanner that decide from a
// call's dotted name (and, for HTTP requests, its arguments) whether the call is
// an LLM call, an HTTP LLM endpoint, a tool, validation, agent, task, crew,
// orchestration, agent or graph invocation, or a method with a workflow role;
// and the tool-decorator check of function definitions.
#pragma once

#include "py.hpp"
#include "matching/call_rules.hpp"

#include <memory>
#include <vector>

namespace kx::scan {

namespace mt {
class Text;
}

// Adds to ASTScanner, in this order: _match_llm_pattern,
// _match_llm_pattern_legacy, get_last_pattern_result, _match_http_llm_endpoint,
// _check_tool_decorators, _get_decorator_name, _is_tool_decorator, the methods
// of the name-only call rules in the table's order (_match_tool_constructor,
// _match_tool_registration, _match_tool_invocation, _match_validation,
// _match_agent_constructor, _match_task_constructor, _match_crew_constructor,
// _match_orchestration_call, _match_agent_invocation,
// _match_graph_invocation), then _infer_method_role.
//
// Called through Python, these methods reach their sibling methods through
// attribute lookups on `self` (so overrides are honoured).
void register_matcher_methods(py::handle cls);

// Native forms for the walk of a scanner whose methods are not overridden. Same
// results and log lines as the Python methods; they call each other natively.
// `call_string`, `full_call` and `callee` are str objects.
py::object match_llm_pattern(py::handle self, py::handle call_string);         // (library, 1.0) | None
py::object match_llm_pattern_legacy(py::handle self, py::handle call_string);  // (library, 1.0) | None
py::object match_http_llm_endpoint(py::handle self, py::handle call_string,
                                   py::handle arguments);                      // (library, url) | None
// The first test of match_http_llm_endpoint: whether the call names an HTTP
// client at all (the arguments are not looked at otherwise).
bool is_http_client_call(py::handle call_string);
// The name-only matcher of a row of the call rules (the row's method).
py::object match_name_only(size_t row, py::handle call_string);
py::object infer_method_role(py::handle self, py::handle full_call,
                             py::handle callee);                               // role str | None
void check_tool_decorators(py::handle self, py::handle node);
py::object get_decorator_name(py::handle self, py::handle decorator);         // str | None
bool is_tool_decorator(py::handle self, py::handle decorator_name);

// The built-in LLM table's test of match_llm_pattern_legacy without its log
// line: the library and the matched table item, or two null objects.
void legacy_llm_test(const mt::Text& call, py::object& library, py::object& pattern);

// What the tests of a call that look at its names alone answer for one (full
// call, callee) pair: the built-in LLM table, whether the call names an HTTP
// client, the role keywords and the hit of every name-only row of the call
// rules. Held for the process while the tables stay as they are (see
// vocab::tables_generation).
struct CallVerdict {
    py::object full_call, callee;
    py::object llm_library, llm_pattern;  // null: no match
    bool http_client = false;
    py::object callee_tail_lower;  // for the test against STREAMLIT_EVENT_PATTERNS, made at each use
    py::object role;               // from the role keywords, or None
    std::vector<Hit> hits;         // by row; rows of other kinds stay empty
    Py_ssize_t next = -1;          // the next verdict kept for the same full call
};

// The verdict for a call whose names are exact str objects, when the tables
// allow keeping answers (else null).
// `tables_known`: no interpreter code has run since the last look at the
// tables (which then need no new one).
std::shared_ptr<const CallVerdict> call_verdict(py::handle full_call, py::handle callee, bool tables_known = false);

// The answers (and log lines) of the matchers above from a verdict; each is
// what the matcher itself returns for the verdict's call, given as
// `call_string`.
py::object verdict_llm_pattern_legacy(const CallVerdict& v, py::handle call_string);
// The pattern registry's step of match_llm_pattern: its answer, or a null
// object when the built-in table is to answer (call_string is a str).
// `token`: the registry's quiet token in and out (see registry_api.hpp), or
// null.
py::object ask_llm_registry(py::handle self, py::handle call_string, uint64_t* token = nullptr);
py::object verdict_method_role(const CallVerdict& v);

// What a name-only matcher returns (and logs) for its hit on `call_string`.
py::object name_only_answer(size_t row, const Hit& hit, py::handle call_string);

}  // namespace kx::scan
