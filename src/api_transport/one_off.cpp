// make_request: one request to a full URL, without a session, default
// headers or retry, and a simpler mapping of failures than the client's.
#include "transport.hpp"

#include "http_guard.hpp"

namespace kx::http {
namespace {

[[noreturn]] void raise_network(py::handle prefix, py::handle detail, const char* suffix,
                                py::error_already_set& context) {
    py::str message = py::str("{}{}{}").format(prefix, detail, py::str(suffix));
    raise_kit(KX_NAME("NetworkError"), message, py::kwargs(), &context);
}

py::object send(py::object method, py::object url, py::object headers, py::object json_data, py::object files,
                py::object timeout) {
    // The caller's headers are tested first: the HTTP layer's own refusal
    // would quote the value, which may be a key.
    kx::http_guard::check_headers(headers, requests_error("InvalidHeader"));
    py::kwargs options;
    options["headers"] = headers;
    // A multipart form is the whole body: the JSON body is not sent with it.
    if (!files.is_none() && kx::truthy(files)) {
        options["files"] = files;
    } else {
        options["json"] = json_data;
    }
    options["timeout"] = timeout;
    // The body is read by the hook, in pieces under the size limit.
    options["stream"] = py::bool_(true);
    options["hooks"] = kx::http_guard::response_hooks(answer_reader());
    py::object response = global(KX_NAME("requests")).attr("request")(method, url, **options);

    long status = py::getattr(response, KX_NAME("status_code")).cast<long>();
    if (status == 401) raise_kit(KX_NAME("AuthenticationError"), KX_NAME("Invalid API key or unauthorized"));
    if (status >= 400 && status <= 599) response.attr("raise_for_status")();
    py::object content = py::getattr(response, KX_NAME("content"));
    if (!content.is_none() && kx::truthy(content)) return response.attr("json")();
    return py::dict();
}

}  // namespace

py::object make_request(py::object method, py::object url, py::object headers, py::object json_data,
                        py::object files, py::object timeout) {
    try {
        return send(method, url, headers, json_data, files, timeout);
    } catch (py::error_already_set& e) {
        // A time-out while connecting counts as both: it is reported as a time-out.
        if (e.matches(requests_error("Timeout"))) raise_network(KX_NAME("Request timeout after "), timeout, "s", e);
        if (e.matches(requests_error("ConnectionError")))
            raise_network(KX_NAME("Connection failed: "), e.value(), "", e);
        if (e.matches(requests_error("HTTPError"))) raise_network(KX_NAME("HTTP error: "), e.value(), "", e);
        if (e.matches(global(KX_NAME("KestrixError"))) || !e.matches(PyExc_Exception)) throw;
        raise_network(KX_NAME("Request failed: "), e.value(), "", e);
    }
}

}  // namespace kx::http
