// Tool call metadata: endpoint, credentials, timeout and retry count from the
// recorded keyword texts.
#include "metadata_internal.hpp"

namespace kx::scan::md {

namespace {

// Endpoint texts whose cp_len is over this limit are skipped.
constexpr Py_ssize_t kTextMax = 200;

}  // namespace

py::dict extract_tool_metadata(py::handle arg_data) {
    py::dict metadata;
    py::object kwargs = kwargs_of(arg_data);

    // Keys are tried in this order, and the first whose stripped text fits the limit wins. For
    // example, an 300-long endpoint with a short url stores the url text under "endpoint".
    for (py::handle key : {MD_KEY("endpoint"), MD_KEY("url"), MD_KEY("api_url"), MD_KEY("base_url")}) {
        if (!has(kwargs, key)) continue;
        py::str endpoint_val = strip_quotes(text_of(item(kwargs, key)));
        if (cp_len(endpoint_val) <= kTextMax) {
            metadata[MD_KEY("endpoint")] = endpoint_val;
            break;
        }
    }
    // Only the presence of a key is checked, not its value. With none of the four keys, "has_auth"
    // is absent rather than false.
    for (py::handle key : {MD_KEY("auth"), MD_KEY("api_key"), MD_KEY("token"), MD_KEY("authorization")}) {
        if (has(kwargs, key)) {
            metadata[MD_KEY("has_auth")] = py::bool_(true);
            break;
        }
    }
    // timeout is stored only when try_float accepts its text.
    if (has(kwargs, MD_KEY("timeout"))) {
        py::object v;
        if (try_float(item(kwargs, MD_KEY("timeout")), v)) metadata[MD_KEY("timeout")] = v;
    }
    // The first of the three keys whose value try_int accepts is stored under the single name
    // "max_retries". A key whose value is rejected falls through to the next one.
    for (py::handle key : {MD_KEY("retries"), MD_KEY("max_retries"), MD_KEY("retry_count")}) {
        if (!has(kwargs, key)) continue;
        py::object v;
        if (try_int(item(kwargs, key), v)) {
            metadata[MD_KEY("max_retries")] = v;
            break;
        }
    }
    return metadata;
}

void add_tool_methods(py::handle cls) {
    kx::add_method(
        cls, "_extract_tool_metadata",
        [](py::object, py::object line, py::object line_to_nodes, py::object arg_data, py::object source_code) {
            return extract_tool_metadata(arg_data);
        },
        py::arg("line"), py::arg("line_to_nodes"), py::arg("arg_data"), py::arg("source_code"));
}

}  // namespace kx::scan::md
