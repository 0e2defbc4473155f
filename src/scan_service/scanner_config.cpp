// KestrixScanner: construction from the merged configuration, configure, the
// verbose printer, the configured-state guard, the scan identifier and the
// read-only properties.
#include "service.hpp"

#include "log.hpp"
#include "setting_type.hpp"

namespace kx::scan {
namespace {

using kx::log::concat;


// The project context services, or a null pair when they can't be loaded.
struct ContextServices {
    // Null when either service lookup raised ImportError or AttributeError; initialize_scanner
    // tests only this member before calling both.
    py::object get_context;
    py::object show_dirty_warning;
};

// Both lookups share one try, so a failure of either gives the empty pair, and errors of any other
// class reach the constructor.
ContextServices bind_context_services() {
    try {
        return {service(kContextModule, "get_customer_project_context"),
                service(kContextModule, "show_dirty_state_warning")};
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return {};
        throw;
    }
}

// The settings a scan reads from the configuration and what each must hold.
// A value of another type (a configuration file is written by hand) ends the
// construction with one ConfigurationError that names the setting; null
// stands for "not set" where the scan treats it so.
struct SettingRule {
    const char* name;
    kx::setting::Kind kind;
    // Handed with the kind to kx::setting::problem, which decides whether None passes for this
    // setting.
    bool null_allowed;
};

// check_setting_types raises at the first problem, so when several settings are wrong, the one
// earliest in this list is the one reported.
constexpr SettingRule kSettingRules[] = {
    {"api_key", kx::setting::Kind::Text, true},
    {"project_name", kx::setting::Kind::Text, true},
    {"backend_url", kx::setting::Kind::Text, false},
    {"scan_dir", kx::setting::Kind::Path, false},
    {"kestrix_intelligence", kx::setting::Kind::Flag, false},
    {"environment", kx::setting::Kind::Text, false},
    {"debug", kx::setting::Kind::Flag, false},
    {"dev_token", kx::setting::Kind::Text, true},
    {"trace_dir", kx::setting::Kind::Path, false},
    {"customer_project_id", kx::setting::Kind::Text, true},
};

void check_setting_types(py::handle config) {
    // A fresh object() as the default of get tells a missing key apart from a key set to None; it
    // is created once and kept for the process.
    static PyObject* absent = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));  // kept
    if (!absent) throw py::error_already_set();
    py::object get = config.attr("get");
    for (const auto& rule : kSettingRules) {
        py::object value = get(py::str(rule.name), py::handle(absent));
        // Missing settings are not checked; only values present in the configuration are.
        if (value.ptr() == absent) continue;
        py::object problem = kx::setting::problem(rule.name, value, rule.kind, rule.null_allowed);
        if (problem) raise_kit(KX_NAME("ConfigurationError"), problem);
    }
}

// Takes the caller's configuration or builds one, checks its setting types, and only then reads
// each setting with its default into the scanner's attributes.
void initialize_scanner(py::object self, py::object project_name, py::object given_config) {
    py::dict overrides;
    // An empty or None project_name is not passed as an override, so the configuration's own value
    // stays.
    if (is_set(project_name)) overrides["project_name"] = project_name;
    // A caller's configuration is used as it is, held by reference.
    py::object config = is_set(given_config) ? given_config : global(KX_NAME("get_config"))(**overrides);
    py::setattr(self, "_config", config);
    check_setting_types(config);

    py::object get = config.attr("get");
    py::setattr(self, "_api_key", get(py::str("api_key")));
    py::setattr(self, "_project_name", get(py::str("project_name")));
    // These defaults apply only to absent keys: a present None for backend_url, scan_dir,
    // kestrix_intelligence, environment or debug was already refused by check_setting_types.
    py::setattr(self, "_backend_url", get(py::str("backend_url"), global(KX_NAME("DEFAULT_BACKEND_URL"))));
    py::setattr(self, "_local_output_dir", get(py::str("scan_dir"), global(KX_NAME("DEFAULT_SCAN_DIR"))));
    py::setattr(self, "_kestrix_intelligence", get(py::str("kestrix_intelligence"), py::bool_(true)));
    py::setattr(self, "_environment", get(py::str("environment"), py::str("development")));
    py::object debug = get(py::str("debug"), py::bool_(false));
    py::setattr(self, "_debug", debug);
    // _verbose starts equal to debug; configure may later change either.
    py::setattr(self, "_verbose", debug);
    // The scanner counts as configured from construction only when the project name is non-empty;
    // otherwise configure must run before scan.
    py::setattr(self, "_configured", py::bool_(is_set(self.attr("_project_name"))));
    py::setattr(self, "_project_context", py::none());
    // The bearer token of uploads without an API key: a setting, whose
    // default the configuration module holds.
    py::object token = get(py::str("dev_token"));
    // An empty token falls back to the default as well as a missing one.
    py::setattr(self, "_dev_token", is_set(token) ? token : global(KX_NAME("DEFAULT_DEV_TOKEN")));

    ContextServices services = bind_context_services();
    if (services.get_context) {
        // Unlike the lookups, errors from this call are not caught and end the construction; scan
        // later replaces this context with that of the scanned folder.
        py::object context = services.get_context();
        py::setattr(self, "_project_context", context);
        if (kx::truthy(context.attr("is_dirty")) && kx::truthy(self.attr("_verbose"))) {
            // The dirty-state warning is shown only when verbose.
            services.show_dirty_warning(py::str("scan"));
        }
    }

    global(KX_NAME("ensure_output_dirs"))(config);
}

// Each argument left None (or empty, for texts) keeps the current value, so the required-name
// check is met by a name from construction too.
py::object configure(py::object self, py::object api_key, py::object project_name, py::object backend_url,
                     py::object local_output_dir, py::object kestrix_intelligence, py::object environment,
                     py::object debug, py::object verbose) {
    if (is_set(api_key)) py::setattr(self, "_api_key", api_key.attr("strip")());
    if (is_set(project_name)) {
        // Example: " my app/x " becomes "my_app_x".
        py::object name = project_name.attr("strip")();
        name = name.attr("replace")(py::str(" "), py::str("_"));
        name = name.attr("replace")(py::str("/"), py::str("_"));
        py::setattr(self, "_project_name", name);
    }
    // A name that strips to empty, such as "   ", raises here; the key and name already set above
    // stay on the scanner.
    if (!is_set(self.attr("_project_name"))) {
        raise_kit(KX_NAME("ConfigurationError"), py::str("project_name is required"));
    }
    if (is_set(backend_url)) py::setattr(self, "_backend_url", backend_url.attr("rstrip")(py::str("/")));
    if (is_set(local_output_dir)) py::setattr(self, "_local_output_dir", local_output_dir);
    // Tested against None, not truthiness, so an explicit False turns the intelligence flag off.
    if (!kestrix_intelligence.is_none()) py::setattr(self, "_kestrix_intelligence", kestrix_intelligence);
    if (is_set(environment)) py::setattr(self, "_environment", environment);
    // debug sets both flags; verbose counts only when debug is None, and a false verbose never
    // turns verbose output off.
    if (!debug.is_none()) {
        py::setattr(self, "_debug", debug);
        py::setattr(self, "_verbose", debug);
    } else if (kx::truthy(verbose)) {
        py::setattr(self, "_verbose", verbose);
    }
    py::setattr(self, "_configured", py::bool_(true));

    py::object folder = self.attr("_local_output_dir");
    // The folder and its parents are created; an existing folder is kept.
    global(KX_NAME("Path"))(folder).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    if (kx::truthy(self.attr("_verbose"))) {
        kx::print(concat({KX_NAME("[KestrixSDK] Configured for project: "), self.attr("_project_name")}));
        kx::print(concat({KX_NAME("[KestrixSDK] Environment: "), self.attr("_environment")}));
        kx::print(concat({KX_NAME("[KestrixSDK] Scan output: "), folder}));
        if (kx::truthy(self.attr("_kestrix_intelligence"))) {
            kx::print(py::str("[KestrixSDK] Kestrix Intelligence: Enabled"));
        }
    }
    // Returning the scanner lets configure be chained with scan.
    return self;
}

// Messages are printed only while _verbose is true.
void log_line(py::object self, py::object message) {
    if (kx::truthy(self.attr("_verbose"))) kx::print(concat({KX_NAME("[KestrixSDK] "), message}));
}

void ensure_configured(py::object self) {
    if (kx::truthy(self.attr("_configured"))) return;
    raise_kit(KX_NAME("ConfigurationError"),
              py::str("Scanner not configured. Call configure(api_key, project_name) first."));
}

// Local time to the second, as "<project>_%Y%m%d_%H%M%S"; two scans started in the same second get
// the same id.
py::str generate_scan_id(py::object self) {
    py::object stamp = global(KX_NAME("datetime")).attr("now")().attr("strftime")(py::str("%Y%m%d_%H%M%S"));
    return concat({self.attr("_project_name"), KX_NAME("_"), stamp});
}

// A property with a getter only, so assignment through it raises AttributeError; the getter reads
// the attribute at each access.
py::object read_only(const char* attribute, const char* doc) {
    py::cpp_function getter([attribute](py::object self) { return self.attr(attribute); });
    return kx::cached_module("builtins").attr("property")(getter, py::none(), py::none(), py::str(doc));
}

}  // namespace

void define_scanner_class(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "Runs scans of a repository: the local pipeline into <scan folder>/latest, the scan context and "
        "state file, and the upload of the scan files to the analysis service.");
    py::object cls = kx::make_class("KestrixScanner", py::make_tuple(), kModuleName, ns);

    // The Python __init__ accepts and drops any further keyword arguments; _config reaches
    // initialize_scanner as given_config.
    kx::set_python_init(cls, py::cpp_function(&initialize_scanner, py::name("_initialize")),
                        R"(def __init__(self, project_name=None, _config=None, **kwargs):
    """project_name: handed to the configuration as an override when non-empty; _config: a configuration
    dictionary to use instead of building one. Further keyword arguments are ignored."""
    _initialize(self, project_name, _config)
)");

    py::object none = py::none();
    // All defaults are None except verbose, which is False, matching the None and truthiness tests
    // in configure.
    kx::add_method(cls, "configure", &configure, py::arg("api_key") = none, py::arg("project_name") = none,
                   py::arg("backend_url") = none, py::arg("local_output_dir") = none,
                   py::arg("kestrix_intelligence") = none, py::arg("environment") = none,
                   py::arg("debug") = none, py::arg("verbose") = py::bool_(false),
                   py::doc("Applies the non-empty settings given, creates the scan folder and returns the scanner."));
    kx::add_method(cls, "_log", &log_line, py::arg("message"));
    kx::add_method(cls, "_ensure_configured", &ensure_configured);
    kx::add_method(cls, "_generate_scan_id", &generate_scan_id);
    // scan calls these through the attributes, so a replaced method on the class or instance takes
    // effect in the run.
    kx::add_method(cls, "_write_scan_context", &write_scan_context, py::arg("output_dir"), py::arg("scan_id"),
                   py::arg("repo_path"));
    kx::add_method(cls, "scan", &scan, py::arg("repo_path"), py::arg("skip_upload") = py::bool_(false),
                   py::doc("Scans the repository folder into <scan folder>/latest and returns a ScanResult."));
    kx::add_method(cls, "_run_local_pipeline", &run_local_pipeline, py::arg("repo_path"), py::arg("output_dir"));
    kx::add_method(cls, "_upload_files", &upload_files, py::arg("scan_id"), py::arg("output_dir"),
                   py::arg("files"));
    // is_configured reads _configured, which configure always sets to true.
    cls.attr("is_configured") = read_only("_configured", "True once the scanner has a project name.");
    cls.attr("project_name") = read_only("_project_name", "The project name scans are recorded under.");
    cls.attr("backend_url") = read_only("_backend_url", "The base URL of the analysis service.");
    m.attr("KestrixScanner") = cls;
}

}  // namespace kx::scan
