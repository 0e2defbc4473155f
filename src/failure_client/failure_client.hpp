// The client of the service's failure analysis API: analysis runs (at once or
// as background jobs), their status, results, inputs and tags, the failure
// taxonomy, insights, trends, projects, security insights and the playground.
#pragma once

#include "log.hpp"
#include "py.hpp"

#include <initializer_list>

namespace kx::fa {

inline constexpr const char* kModuleName = "kestrix.failure_analysis.client";
inline constexpr const char* kUserAgent = "kestrix-sdk/1.0.0 (failure_analysis)";
inline constexpr long kDefaultTimeout = 300;

// --- the module's names (module.cpp) ----------------------------------------

void set_globals(py::handle module);

// A name of this module as it stands now (models, exceptions, parsers and the
// bound neighbours are looked up at each use, so they can be replaced).
py::object global(py::handle name);

// --- requests and answers (requests.cpp) ------------------------------------

// A string or list argument that counts as given: present and not empty.
bool given(py::handle value);

// "/" + the client's API_VERSION + the given parts, each part a fixed text
// or an identifier made by `segment`.
py::str endpoint(py::handle self, std::initializer_list<py::handle> parts);

// One path segment made from a caller's identifier: its text form,
// percent-encoded with nothing kept. An empty id, "." and ".." (which the
// HTTP layer would resolve against the path) raise ValidationError.
py::str segment(py::handle value, const char* name);

// The client's HTTP client (its `_http`).
py::object http(py::handle self);

// `params` with "project_name" added by the client-wide rule: the argument
// when given, else the client's default project, and nothing when both are empty.
void add_project(py::handle self, py::dict& params, py::handle project_name);

// Raises the kit exception `class_name` built with `message` and `fields`;
// `context`, when given, becomes its __context__.
[[noreturn]] void raise_kit(py::handle class_name, py::handle message, py::kwargs fields = py::kwargs(),
                            py::error_already_set* context = nullptr);

// APIError "Unexpected response from server: " + `what`, carrying the answer.
[[noreturn]] void unexpected_answer(py::handle what, py::handle answer);

// The list rule: an array answer itself, else the object's `member` ([] when
// missing); anything else raises APIError.
py::object answer_list(py::handle answer, py::handle member);

// The list rule with each element turned into a model by `parser`.
py::list parse_list(py::handle answer, py::handle member, py::handle parser);

// The str forms of `parts`, joined.
using kx::log::concat;

// --- operations -------------------------------------------------------------

void define_client_class(py::module_& m);

py::object parse_summary(py::handle data);

// runs.cpp
void add_run_methods(py::handle cls);
void add_run_internals(py::handle cls);
// queries.cpp
void add_result_methods(py::handle cls);      // get_run, get_run_inputs, list_runs, get_run_count
void add_taxonomy_methods(py::handle cls);    // get_taxonomy, get_subcategories, get_bucket
void add_tag_methods(py::handle cls);         // get_tags, update_tag
void add_insight_methods(py::handle cls);     // get_insights, get_trends, get_projects, get_security_insights
// playground.cpp
void add_playground_method(py::handle cls);

}  // namespace kx::fa
