// The `scan` command: its arguments, its handler and the library entry.
#include "commands.hpp"

#include "log.hpp"
#include "setting_type.hpp"
#include "text.hpp"

#include <type_traits>

namespace kx::scancli {
namespace {

using kx::log::concat;

bool is_set(py::handle value) { return !value.is_none() && kx::truthy(value); }

// `first or (second())`: the second source is consulted only when the first
// is empty, as a chain of `or` would.
template <typename Next>
py::object first_set(py::object first, Next next) {
    static_assert(std::is_same_v<decltype(next()), py::object>, "the second source must give an owned object");
    if (kx::truthy(first)) return first;
    return next();
}

py::object key_of(py::handle config, const char* key) { return config.attr("get")(py::str(key)); }

// The value of a setting that has the type it must have; any other value
// (a configuration file is written by hand) ends the command with a
// ConfigurationError that names the setting.
py::object checked(py::object value, const char* key, kx::setting::Kind kind, bool null_allowed) {
    py::object problem = kx::setting::problem(key, value, kind, null_allowed);
    if (problem) kx::raise_instance(global(KX_NAME("ConfigurationError"))(problem));
    return value;
}

// A text setting of a configuration (a null counts as not set).
py::object text_setting(py::handle config, const char* key) {
    return checked(key_of(config, key), key, kx::setting::Kind::Text, true);
}

void say(py::handle line) { kx::print(line); }

// The report of a finished run: 1 after a failed local scan, else the two
// lines every good run prints, and 0.
bool report_failed_run(py::handle result) {
    int failed = PyObject_RichCompareBool(result.attr("status").ptr(), KX_NAME("error").ptr(), Py_EQ);
    if (failed < 0) throw py::error_already_set();
    if (!failed) return false;
    say(concat({KX_NAME("\u274C Scan failed: "), result.attr("error")}));
    return true;
}

void report_completed_run(py::handle result) {
    say(concat({KX_NAME("\u2705 Scan completed: "), result.attr("scan_id")}));
    say(concat({KX_NAME("   Output directory: "), result.attr("local_output_dir")}));
}

// After the report of a run whose wanted upload failed: one line with the
// cause, and true (the command then ends with 1; the local files stay).
bool report_failed_upload(py::handle result) {
    py::object cause = py::getattr(result, KX_NAME("upload_error"), py::none());
    if (!is_set(cause)) return false;
    say(concat({KX_NAME("\u274C Upload failed: "), cause}));
    return true;
}

// The three handlers shared by the command and the library entry; returns
// the exit status, or rethrows what is not an ordinary error.
int report_error(py::error_already_set& e, bool trace) {
    if (e.matches(global(KX_NAME("ConfigurationError")))) {
        say(concat({KX_NAME("\u274C Configuration error: "), e.value()}));
    } else if (e.matches(global(KX_NAME("ScanError")))) {
        say(concat({KX_NAME("\u274C Scan error: "), e.value()}));
    } else if (e.matches(PyExc_Exception)) {
        say(concat({KX_NAME("\u274C Unexpected error: "), e.value()}));
        if (trace) kx::cached_module("traceback").attr("print_exception")(e.type(), e.value(), e.trace());
    } else {
        throw;
    }
    return 1;
}

py::object configured_scanner(py::handle api_key, py::handle project_name, py::handle backend_url,
                              py::handle output_dir, py::handle verbose) {
    py::object scanner = global(KX_NAME("KestrixScanner"))();
    scanner.attr("configure")(py::arg("api_key") = api_key, py::arg("project_name") = project_name,
                              py::arg("backend_url") = backend_url, py::arg("local_output_dir") = output_dir,
                              py::arg("verbose") = verbose);
    return scanner;
}

// The project name a path gives: its last component as typed, unless that
// is empty or ".." (".", "..", "../", "/"): then the name of the folder the
// path resolves to.
py::object folder_name(py::handle path) {
    py::object typed = kx::cached_module("pathlib").attr("Path")(path);
    py::object name = typed.attr("name");
    if (kx::truthy(name) && !name.equal(py::str(".."))) return name;
    return typed.attr("resolve")().attr("name");
}

int cmd_scan_steps(py::object args) {
    py::object config = global(KX_NAME("load_config_file"))();

    py::object api_key = first_set(args.attr("api_key"), [&] { return text_setting(config, "api_key"); });
    py::object project_name = first_set(args.attr("project"), [&] {
        return first_set(text_setting(config, "project_name"), [&] { return folder_name(args.attr("path")); });
    });
    py::object backend_url = first_set(args.attr("backend_url"), [&] { return text_setting(config, "backend_url"); });
    py::object output_dir =
        first_set(args.attr("output_dir"), [&] { return text_setting(config, "scan_output_dir"); });

    py::object skip_upload = args.attr("skip_upload");
    // A key in the environment counts as the configuration counts it, so
    // that it never has to be typed on the command line.
    if (!kx::truthy(api_key) && !kx::truthy(skip_upload)) {
        py::object env_key = kx::cached_module("os").attr("environ").attr("get")(py::str("KESTRIX_API_KEY"));
        if (!is_set(env_key)) {
            say(py::str("\u274C API key required. Use --api-key or configure with 'kestrix init'"));
            return 1;
        }
    }

    py::object scanner = configured_scanner(api_key, project_name, backend_url, output_dir, args.attr("verbose"));
    py::object path = args.attr("path");
    say(concat({KX_NAME("\U0001F50D Scanning "), path, KX_NAME("...")}));
    py::object result = scanner.attr("scan")(path, py::arg("skip_upload") = skip_upload);
    if (report_failed_run(result)) return 1;
    report_completed_run(result);
    if (!kx::truthy(skip_upload)) {
        say(concat({KX_NAME("   Files uploaded: "), py::int_(py::len(result.attr("files_uploaded")))}));
        // Credentials in the backend URL are never shown.
        py::object shown = kx::text::url_without_userinfo(scanner.attr("backend_url"));
        say(concat({KX_NAME("   Status URL: "), shown, KX_NAME("/scans/"),
                    result.attr("scan_id"), KX_NAME("/status")}));
    }
    return report_failed_upload(result) ? 1 : 0;
}

}  // namespace

void add_scanner_commands(py::object subparsers) {
    py::object parser = subparsers.attr("add_parser")(py::str("scan"), py::arg("help") = "Run AST context scan");
    py::object add = parser.attr("add_argument");
    add(py::str("path"), py::arg("help") = "Path to repository to scan");
    add(py::str("--api-key"), py::arg("help") = "API key for authentication");
    add(py::str("--project"), py::arg("help") = "Project name");
    add(py::str("--backend-url"), py::arg("help") = "Backend URL");
    add(py::str("--output-dir"), py::arg("help") = "Local output directory");
    add(py::str("--skip-upload"), py::arg("action") = "store_true", py::arg("help") = "Skip upload to backend");
    add(py::str("-v"), py::str("--verbose"), py::arg("action") = "store_true", py::arg("help") = "Verbose output");
    parser.attr("set_defaults")(py::arg("func") = global(KX_NAME("cmd_scan")));
}

int cmd_scan(py::object args) {
    try {
        return cmd_scan_steps(args);
    } catch (py::error_already_set& e) {
        return report_error(e, false);
    }
}

int run_scan(py::object args, py::object config) {
    bool verbose = false;
    try {
        py::object path = py::getattr(args, "path", py::none());
        if (!is_set(path)) path = py::str(".");
        py::object verbose_flag = py::getattr(args, "verbose", py::bool_(false));
        verbose = kx::truthy(verbose_flag);

        py::object api_key = text_setting(config, "api_key");
        py::object project_name = first_set(text_setting(config, "project_name"), [&]() -> py::object {
            return kx::cached_module("pathlib").attr("Path")(path).attr("resolve")().attr("name");
        });
        py::object backend_url = text_setting(config, "backend_url");
        py::object scan_dir = checked(key_of(config, "scan_dir"), "scan_dir", kx::setting::Kind::Path, true);
        py::object output_dir = first_set(scan_dir, []() -> py::object { return py::str("kestrix_output/scans"); });
        py::object intelligence = checked(config.attr("get")(py::str("kestrix_intelligence"), py::bool_(true)),
                                          "kestrix_intelligence", kx::setting::Kind::Flag, false);
        bool skip_upload = !kx::truthy(intelligence) || !is_set(api_key);

        py::object scanner = configured_scanner(api_key, project_name, backend_url, output_dir, verbose_flag);
        say(concat({KX_NAME("\U0001F50D Scanning "), path, KX_NAME("...")}));
        py::object result = scanner.attr("scan")(path, py::arg("skip_upload") = py::bool_(skip_upload));
        if (report_failed_run(result)) return 1;
        say(py::str(""));
        report_completed_run(result);
        py::object uploaded = result.attr("files_uploaded");
        if (kx::truthy(uploaded)) say(concat({KX_NAME("   Files uploaded: "), py::int_(py::len(uploaded))}));
        return report_failed_upload(result) ? 1 : 0;
    } catch (py::error_already_set& e) {
        return report_error(e, verbose);
    }
}

}  // namespace kx::scancli
