// The call matchers of the scanner: the methods of ASTScanner that decide from a
// call's dotted name (and, for HTTP requests, its arguments) whether the call is
// an LLM call, an HTTP LLM endpoint, a tool, validation, agent, task, crew,
// orchestration, agent or graph invocation, or a method with a workflow role;
// and the tool-decorator check of function definitions.
#pragma once

#include "py.hpp"

namespace kx::scan {

// Adds to ASTScanner, in this order: _match_llm_pattern,
// _match_llm_pattern_legacy, get_last_pattern_result, _match_http_llm_endpoint,
// _check_tool_decorators, _get_decorator_name, _is_tool_decorator,
// _match_tool_constructor, _match_tool_registration, _match_tool_invocation,
// _match_validation, _match_agent_constructor, _match_task_constructor,
// _match_crew_constructor, _match_orchestration_call, _match_agent_invocation,
// _match_graph_invocation, _infer_method_role.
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
py::object match_tool_constructor(py::handle self, py::handle call_string);    // table entry | None
py::object match_tool_registration(py::handle self, py::handle call_string);   // call_string | None
py::object match_tool_invocation(py::handle self, py::handle call_string);     // call_string | None
py::object match_validation(py::handle self, py::handle call_string);          // call_string | None
py::object match_agent_constructor(py::handle self, py::handle call_string);   // table entry | None
py::object match_task_constructor(py::handle self, py::handle call_string);    // table entry | None
py::object match_crew_constructor(py::handle self, py::handle call_string);    // table entry | None
py::object match_orchestration_call(py::handle self, py::handle call_string);  // call_string | None
py::object match_agent_invocation(py::handle self, py::handle call_string);    // call_string | None
py::object match_graph_invocation(py::handle self, py::handle call_string);    // True | False
py::object infer_method_role(py::handle self, py::handle full_call,
                             py::handle callee);                               // role str | None
void check_tool_decorators(py::handle self, py::handle node);
py::object get_decorator_name(py::handle self, py::handle decorator);         // str | None
bool is_tool_decorator(py::handle self, py::handle decorator_name);

}  // namespace kx::scan
