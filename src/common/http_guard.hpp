// What the kit's HTTP requests share against answers and values they cannot
// trust: an answer's body read in pieces under a size limit, a body shorter
// than its announced length refused, and header values tested (before they
// are sent, or once the HTTP layer has refused one) so that no message ever
// quotes one (an API key, say).
#pragma once

#include "py.hpp"

namespace kx::http_guard {

// The size limit of an answer: an attribute of the service client's module,
// read at each answer, so that a caller can change it.
inline constexpr const char* kLimitModule = "kestrix.common.http";
inline constexpr const char* kLimitName = "MAX_RESPONSE_BYTES";
inline constexpr long long kDefaultLimit = 64LL * 1024 * 1024;

// Reads the whole body of an answer sent with stream=True (a
// requests.Response) in pieces and keeps it as the answer's content, so that
// .content, .text and .json() give it as usual. The limit (`limit`, the
// setting's value: a non-negative integer) bounds both the bytes received
// and the bytes they decode to. An answer announced or found larger than the
// limit, or one that ends before the length it announced (or inside its
// chunked framing), is closed and `error` is raised with `prefix` followed by
// "Answer larger than the size limit of N bytes (...)" or "Answer cut short: ...".
// Other failures of the HTTP layer while reading pass as it raises them.
void read_answer(py::handle response, py::handle limit, py::handle error, py::handle prefix);

// What a reader hook passes to read_answer, looked up at each answer.
struct ReaderSettings {
    py::object limit;   // the value of the size limit setting
    py::object error;   // the exception class raised
    py::handle prefix;  // the text before the description
};

// A response hook for the HTTP layer (a native function of one answer that
// takes and ignores the layer's keywords) that reads every answer with
// read_answer and the settings `settings` gives at that answer. Kept for the
// process by the caller.
py::object make_reader(ReaderSettings (*settings)());

// Hooks for a request of the HTTP layer ({"response": [reader, ...]}): `reader`
// first, then the response hooks of `session` (when given), which a request's
// own hooks would otherwise replace.
py::dict response_hooks(py::handle reader, py::handle session = py::handle());

// Why the HTTP layer would refuse to send the header `name`: `value`, told
// without the value (the header's name is shown); a null object when it can
// be sent. The test is at least as strict as the layer's (requests' check of
// the types and of values, then the Latin-1 encoding of the wire), so a
// header that passes never makes the layer quote its value.
py::object header_fault(py::handle name, py::handle value);

// Tests every header of the mapping `headers` whose value is not None (entries
// named in `overridden`, a mapping, are left out when it is given) and raises
// `error` with the fault of the first that cannot be sent. A `headers` that
// is no mapping is left to the HTTP layer.
void check_headers(py::handle headers, py::handle error, py::handle overridden = py::handle());

}  // namespace kx::http_guard
