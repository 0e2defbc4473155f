// kestrix.scanner.scanner: the scanner service.
#include "service.hpp"

#include "overrides.hpp"
#include "multipart_body.hpp"

namespace kx::scan {
namespace {

// This namespace holds the module whose globals global() reads; it is created on first use and
// kept for the process.
kx::ModuleNamespace& names() {
    static auto* module = new kx::ModuleNamespace();  // kept for the process
    return *module;
}

// These names are copied from kestrix.common onto the module when it loads, so the service reads
// them as its own globals.
constexpr const char* kConfigNames[] = {
    "DEFAULT_BACKEND_URL", "DEFAULT_SCAN_DIR",        "SCAN_UPLOAD_ENDPOINT", "ensure_output_dirs",
    "get_config",          "get_intelligence_message", "should_upload",       "DEFAULT_DEV_TOKEN",
};

// NetworkError: an upload answer too large or cut short.
constexpr const char* kExceptionNames[] = {"ConfigurationError", "ScanError", "UploadError", "NetworkError"};

}  // namespace

// This must run before any call to global(); the module init calls it first.
void set_globals(py::handle module) { names().set_module(module); }

py::object global(py::handle name) { return names().get(name); }

// The module is imported at each call, by name, through importlib.
py::object service(const char* module, const char* name) {
    return kx::cached_module("importlib").attr("import_module")(py::str(module)).attr(name);
}

// The exception class is looked up by name among the module's globals, so the classes bound from
// kestrix.common.exceptions are the ones raised.
void raise_kit(py::handle class_name, py::handle message) { kx::raise_instance(global(class_name)(message)); }

// True only for Exception subclasses; KeyboardInterrupt and SystemExit do not match.
bool is_ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

void log(py::handle self, py::handle message) { self.attr("_log")(message); }

}  // namespace kx::scan

namespace ks = kx::scan;

PYBIND11_MODULE(KESTRIX_MODULE_NAME, m) {
    m.doc() = "The scanner service: runs a scan of a repository through the local pipeline, records the scan "
              "context and state, and uploads the scan files.";
    ks::set_globals(m);

    // Bound when the module loads, as module-level imports are; used through
    // these names at each call.
    m.attr("json") = py::module_::import("json");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("requests") = py::module_::import("requests");
    py::module_ common = py::module_::import("kestrix.common");
    for (const char* name : ks::kConfigNames) m.attr(name) = common.attr(name);
    py::module_ exceptions = py::module_::import("kestrix.common.exceptions");
    for (const char* name : ks::kExceptionNames) m.attr(name) = exceptions.attr(name);

    py::list all;
    // Only the two public classes are exported; _MultipartBody stays private.
    for (const char* name : {"ScanResult", "KestrixScanner"}) all.append(py::str(name));
    m.attr("__all__") = all;

    // The multipart body class is registered first, then the result class, then the scanner class.
    ks::define_multipart_body(m);
    ks::define_result_class(m);
    ks::define_scanner_class(m);
}
