// The service HTTP client: one session per client with the kit's default
// headers, JSON and multipart requests, one retry after a service-unavailable
// answer, the mapping of error answers and transport failures to the kit's
// exceptions, and the one-off request without a client.
#pragma once

#include "py.hpp"

namespace kx::http {

inline constexpr const char* kModuleName = "kestrix.common.http";
inline constexpr long kDefaultTimeout = 300;
inline constexpr const char* kDefaultUserAgent = "kestrix-sdk/1.0.0";

// Remembers the module's globals; names bound there (requests, time, the
// exception classes) are looked up at each use, as module-level names are.
void set_globals(py::handle module);

// A name of this module as it stands now.
py::object global(py::handle name);

// An exception class of the HTTP library (requests.exceptions.<name>), as it stands now.
py::object requests_error(const char* name);

// Raises the kit exception class `class_name` (a name of this module) built
// with `message` and the named values; `context`, when given, becomes the
// new exception's __context__, as a raise inside an except block does.
[[noreturn]] void raise_kit(py::handle class_name, py::handle message, py::kwargs fields = py::kwargs(),
                            py::error_already_set* context = nullptr);

// The response hook of every request of this module: reads the answer's body
// under the size limit MAX_RESPONSE_BYTES (a name of this module, read at each
// answer); an answer too large or cut short raises NetworkError "Request failed: ...".
py::handle answer_reader();

// The answer mapping: the decoded body for 200, 201, 202 and 204; raises the
// kit exception of every other status.
py::object handle_response(py::handle self, py::handle response);

// The client class and its operations.
void define_client_class(py::module_& m);

// make_request: one request to a full URL without a client.
py::object make_request(py::object method, py::object url, py::object headers, py::object json_data,
                        py::object files, py::object timeout);

}  // namespace kx::http
