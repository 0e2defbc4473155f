// kestrix.common.http: the client of the analysis service's JSON API.
#include "transport.hpp"

#include "http_guard.hpp"
#include "overrides.hpp"

namespace kx::http {
namespace {

kx::ModuleNamespace& names() {
    static auto* module = new kx::ModuleNamespace();  // kept for the process
    return *module;
}

constexpr const char* kExceptionNames[] = {
    "KestrixError",     "AuthenticationError",     "AccountDeactivatedError", "ValidationError",
    "TimeoutError",     "NetworkError",            "DatasetTooLargeError",    "RateLimitError",
    "QuotaExceededError", "TokenQuotaExceededError", "ServiceUnavailableError", "APIError",
};

}  // namespace

void set_globals(py::handle module) { names().set_module(module); }

py::object global(py::handle name) { return names().get(name); }

py::object requests_error(const char* name) {
    return global(KX_NAME("requests")).attr("exceptions").attr(name);
}

py::handle answer_reader() {
    static PyObject* reader = kx::http_guard::make_reader([] {
                                  return kx::http_guard::ReaderSettings{global(KX_NAME("MAX_RESPONSE_BYTES")),
                                                                        global(KX_NAME("NetworkError")),
                                                                        KX_NAME("Request failed: ")};
                              }).release().ptr();  // kept for the process
    return reader;
}

void raise_kit(py::handle class_name, py::handle message, py::kwargs fields, py::error_already_set* context) {
    kx::raise_instance(global(class_name)(message, **fields), context);
}

}  // namespace kx::http

namespace kh = kx::http;

PYBIND11_MODULE(KESTRIX_MODULE_NAME, m) {
    m.doc() = "The client of the analysis service: authenticated JSON and multipart requests, one retry "
              "after a service-unavailable answer, error answers mapped to the kit's exceptions.";
    kh::set_globals(m);

    // Bound when the module loads, as module-level imports are; used through
    // these names at each call.
    m.attr("requests") = py::module_::import("requests");
    m.attr("time") = py::module_::import("time");
    py::module_ exceptions = py::module_::import("kestrix.common.exceptions");
    for (const char* name : kh::kExceptionNames) m.attr(name) = exceptions.attr(name);

    // The largest answer body read, in bytes (received and decoded alike): a
    // setting that callers may change; read at each answer, by the scan upload too.
    m.attr(kx::http_guard::kLimitName) = py::int_(kx::http_guard::kDefaultLimit);

    // The web dashboard's account page, named in the deactivation message: a
    // setting of the configuration module.
    m.attr("ACCOUNT_PAGE_URL") = py::module_::import("kestrix.common.config").attr("ACCOUNT_PAGE_URL");

    py::list all;
    for (const char* name : {"HTTPClient", "make_request"}) all.append(py::str(name));
    m.attr("__all__") = all;

    kh::define_client_class(m);
    m.def("make_request", &kh::make_request, py::arg("method"), py::arg("url"), py::arg("headers") = py::none(),
          py::arg("json_data") = py::none(), py::arg("files") = py::none(), py::arg("timeout") = 30,
          "Sends one request to a full URL without a session and returns its decoded JSON body "
          "({} when it has none); failures become NetworkError, a 401 answer AuthenticationError.");
}
