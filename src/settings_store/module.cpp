// kestrix.common.config: the kit's configuration.
#include "settings.hpp"

namespace ks = kx::settings;

PYBIND11_MODULE(KESTRIX_MODULE_NAME, m) {
    ks::names().set_module(m);
    m.doc() = "The kit's configuration: the .kestrixrc file, environment variables and defaults.";

    m.attr("CONFIG_FILE") = py::str(ks::kConfigFile);
    m.attr("DEFAULT_BACKEND_URL") = py::str(ks::kDefaultBackendUrl);
    m.attr("TRACE_UPLOAD_ENDPOINT") = py::str(ks::kTraceUploadEndpoint);
    m.attr("SCAN_UPLOAD_ENDPOINT") = py::str(ks::kScanUploadEndpoint);
    m.attr("DEFAULT_TRACE_DIR") = py::str(ks::kDefaultTraceDir);
    m.attr("DEFAULT_SCAN_DIR") = py::str(ks::kDefaultScanDir);
    m.attr("DEFAULT_DEV_TOKEN") = py::str(ks::kDefaultDevToken);
    m.attr("KESTRIX_CLOUD_API") = py::str(ks::kDefaultBackendUrl);
    m.attr("KESTRIX_CLOUD_TRACES_API") = py::str(std::string(ks::kDefaultBackendUrl) + "/api/v1/traces");
    m.attr("KESTRIX_CLOUD_SCANS_API") = py::str(std::string(ks::kDefaultBackendUrl) + "/api/v1/scans");
    m.attr("KESTRIX_SIGNUP_URL") = py::str(ks::kSignupUrl);
    m.attr("ACCOUNT_PAGE_URL") = py::str(ks::kAccountPageUrl);
    m.attr("API_KEY_PREFIX") = py::str(ks::kApiKeyPrefix);

    py::list all;
    for (const char* name :
         {"CONFIG_FILE", "DEFAULT_BACKEND_URL", "TRACE_UPLOAD_ENDPOINT", "SCAN_UPLOAD_ENDPOINT",
          "DEFAULT_TRACE_DIR", "DEFAULT_SCAN_DIR", "get_config_path", "find_config_file",
          "load_config_file", "get_config", "ensure_output_dirs", "should_upload",
          "get_intelligence_message", "save_config"})
        all.append(py::str(name));
    m.attr("__all__") = all;

    m.def("get_config_path", &ks::get_config_path,
          "The path of .kestrixrc in the working directory (whether or not it exists).");
    m.def("find_config_file", &ks::find_config_file, py::arg("start_path") = py::none(),
          "The nearest .kestrixrc from start_path (default: the working directory) up to the root, or None.");
    m.def("load_config_file", &ks::load_config_file, py::arg("config_path") = py::none(),
          "The parsed content of the configuration file; {} when there is none or it cannot be read.");
    m.def("get_config", &ks::get_config, py::arg("config_file") = py::none(),
          "The merged configuration: defaults, then the file, then the environment, then overrides.");
    m.def("ensure_output_dirs", &ks::ensure_output_dirs, py::arg("config") = py::none(),
          "Creates the trace and scan folders that the configuration names.");
    m.def("should_upload", &ks::should_upload, py::arg("config"),
          "The configuration's kestrix_intelligence switch (True when absent).");
    m.def("get_intelligence_message", &ks::get_intelligence_message,
          "The hint on configuring an API key.");
    m.def("save_config", &ks::save_config, py::arg("config") = py::none(), py::arg("path") = py::none(),
          "Writes the configuration as .kestrixrc; False after an operating-system error.");
}
