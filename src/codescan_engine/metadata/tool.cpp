// Tool call metadata: endpoint, credentials, timeout and retry count from the
// recorded keyword texts.
#include "metadata/internal.hpp"

namespace kx::scan::md {

// Reads only the call's keyword texts. The endpoint keys are tried in the order listed, and the
// first present one whose quote-stripped text fits kMaxCopiedText is kept; a longer value does not
// stop the loop, so the next key still gets a chance.
py::dict extract_tool_metadata(const Ctx&, py::handle, py::handle, py::handle arg_data, py::handle) {
    py::dict metadata;
    py::object kwargs = kwargs_of(arg_data);

    for (py::handle key : {MD_KEY("endpoint"), MD_KEY("url"), MD_KEY("api_url"), MD_KEY("base_url")}) {
        if (!has(kwargs, key)) continue;
        py::str endpoint_val = strip_quotes(text_of(item(kwargs, key)));
        if (cp_len(endpoint_val) <= kMaxCopiedText) {
            metadata[MD_KEY("endpoint")] = endpoint_val;
            break;
        }
    }
    // Credentials are only tested for presence; no value is read or copied into the metadata.
    for (py::handle key : {MD_KEY("auth"), MD_KEY("api_key"), MD_KEY("token"), MD_KEY("authorization")}) {
        if (has(kwargs, key)) {
            metadata[MD_KEY("has_auth")] = py::bool_(true);
            break;
        }
    }
    put_number(metadata, MD_KEY("timeout"), kwargs, MD_KEY("timeout"), try_float);
    // put_number fails both on a missing key and on a value that will not convert, so the first
    // convertible key wins: retries="x", max_retries=3 gives 3.
    for (py::handle key : {MD_KEY("retries"), MD_KEY("max_retries"), MD_KEY("retry_count")})
        if (put_number(metadata, MD_KEY("max_retries"), kwargs, key, try_int)) break;
    return metadata;
}

void add_tool_methods(py::handle cls) { add_kind_extractor(cls, "_extract_tool_metadata", extract_tool_metadata); }

}  // namespace kx::scan::md
