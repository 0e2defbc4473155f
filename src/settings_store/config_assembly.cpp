// Building the merged configuration dictionary and the small operations on it.
#include "settings.hpp"

#include "json.hpp"
#include "source_file.hpp"

namespace kx::settings {
namespace {

struct EnvText {
    const char* var;
    const char* key;
};

constexpr EnvText kTextVariables[] = {
    {"KESTRIX_PROJECT_NAME", "project_name"},   {"KESTRIX_API_KEY", "api_key"},
    {"KESTRIX_OPENAI_API_KEY", "openai_api_key"}, {"KESTRIX_TRACE_DIR", "trace_dir"},
    {"KESTRIX_SCAN_DIR", "scan_dir"},           {"KESTRIX_BACKEND_URL", "backend_url"},
    {"KESTRIX_ENVIRONMENT", "environment"},
};

constexpr EnvText kFlagVariables[] = {
    {"KESTRIX_INTELLIGENCE", "kestrix_intelligence"},
    {"KESTRIX_DEBUG", "debug"},
};

// os.environ.get(name), read at the moment of the call.
py::object env_get(const char* name) {
    return kx::cached_module("os").attr("environ").attr("get")(py::str(name));
}

bool is_true_word(py::handle value) {
    py::object low = value.attr("lower")();
    for (const char* word : {"true", "1", "yes"}) {
        int eq = PyObject_RichCompareBool(low.ptr(), py::str(word).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return true;
    }
    return false;
}

// The base address as text followed by the endpoint constant `endpoint_name`
// of this module, as it stands now.
py::str upload_url(py::handle backend, const char* endpoint_name) {
    py::str endpoint = kx::str_of(self_attr(endpoint_name));
    PyObject* s = PyUnicode_Concat(kx::str_of(backend).ptr(), endpoint.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::dict defaults() {
    // The module constants are read at each call, so that a rebound constant
    // takes effect as it would for a module-level name.
    py::object backend = self_attr("DEFAULT_BACKEND_URL");
    py::dict config;
    config["project_name"] = py::str("");
    config["api_key"] = py::str("");
    config["openai_api_key"] = py::str("");
    config["trace_dir"] = self_attr("DEFAULT_TRACE_DIR");
    config["scan_dir"] = self_attr("DEFAULT_SCAN_DIR");
    config["kestrix_intelligence"] = py::bool_(true);
    config["environment"] = py::str("development");
    config["debug"] = py::bool_(false);
    config["customer_project_id"] = py::str("");
    config["backend_url"] = backend;
    config["trace_upload_url"] = upload_url(backend, "TRACE_UPLOAD_ENDPOINT");
    config["scan_upload_url"] = upload_url(backend, "SCAN_UPLOAD_ENDPOINT");
    py::list providers;
    providers.append(py::str("openai"));
    providers.append(py::str("langchain"));
    providers.append(py::str("anthropic"));
    config["auto_providers"] = providers;
    config["enabled"] = py::bool_(true);
    config["app_version"] = py::str("1.0.0");
    return config;
}

}  // namespace

py::dict get_config(py::object config_file, py::kwargs overrides) {
    py::dict config = defaults();

    py::object load = self_attr("load_config_file");
    py::object file_config;
    bool named_file = !config_file.is_none() && kx::truthy(config_file);
    if (named_file) {
        file_config = load(to_path(config_file));
    } else {
        file_config = load();
    }
    // Only a JSON object holds settings; any other top-level value makes the
    // file malformed, warned about like unreadable JSON and contributing nothing.
    if (PyDict_Check(file_config.ptr())) {
        config.attr("update")(file_config);
    } else {
        py::object path = named_file ? to_path(config_file) : self_attr("find_config_file")();
        kx::print(py::str("Warning: Could not read config file {}: the top-level JSON value is not an object")
                      .format(path));
    }

    for (const auto& v : kTextVariables) {
        py::object value = env_get(v.var);
        if (kx::truthy(value)) config[v.key] = value;
    }
    for (const auto& v : kFlagVariables) {
        py::object value = env_get(v.var);
        if (kx::truthy(value)) config[v.key] = py::bool_(is_true_word(value));
    }

    py::object project_name = config.attr("get")(py::str("project_name"));
    if (kx::truthy(project_name)) config["app_name"] = project_name;

    for (auto item : overrides) {
        if (item.second.is_none()) continue;
        config[item.first] = item.second;
    }

    py::object backend = config[py::str("backend_url")];
    config["trace_upload_url"] = upload_url(backend, "TRACE_UPLOAD_ENDPOINT");
    config["scan_upload_url"] = upload_url(backend, "SCAN_UPLOAD_ENDPOINT");
    return config;
}

void ensure_output_dirs(py::object config) {
    if (config.is_none()) config = self_attr("get_config")();
    py::object trace_dir =
        to_path(config.attr("get")(py::str("trace_dir"), self_attr("DEFAULT_TRACE_DIR")));
    py::object scan_dir =
        to_path(config.attr("get")(py::str("scan_dir"), self_attr("DEFAULT_SCAN_DIR")));
    trace_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    scan_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
}

py::object should_upload(py::object config) {
    return config.attr("get")(py::str("kestrix_intelligence"), py::bool_(true));
}

py::str get_intelligence_message() {
    py::str url = py::str(self_attr("KESTRIX_SIGNUP_URL"));
    return py::str("\U0001F4A1 Get AI-powered insights for your traces & scans!\n"
                   "   Configure your API key at: {}")
        .format(url);
}

bool save_config(py::object config, py::object path) {
    if (config.is_none()) config = self_attr("get_config")();
    if (path.is_none()) path = get_config_path();
    // The whole text first: a value without a JSON form must not cost the
    // existing file its content. The file holds the API key: it is replaced
    // whole (never left half written) and readable by its owner only. A link
    // to the configuration file is kept and its file replaced; the key is
    // never written into a FIFO, a device or anything else that is not a
    // regular file.
    py::str text = kx::json::dumps(config, 2, true);
    try {
        kx::files::write_text_atomic(path, text, "utf-8", 0600, kx::files::Target::regular_only);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::str message = kx::str_of(e.value());
        kx::print(py::str("Error: Could not save config file {}: {}").format(path, message));
        return false;
    }
    return true;
}

}  // namespace kx::settings
