// scan: one complete run (project context, output folder, pipeline, scan
// context, upload) and the pipeline step that lists the files it wrote.
#include "service.hpp"

#include "log.hpp"
#include "text.hpp"

namespace kx::scan {
namespace {

using kx::log::concat;


py::object make_result(py::handle self, const char* status, py::handle scan_id, py::handle output_dir,
                       py::list generated, py::list uploaded, py::handle response, py::handle error) {
    return global(KX_NAME("ScanResult"))(py::str(status), self.attr("_project_name"), scan_id,
                                         kx::str_of(output_dir), generated, uploaded, response, error);
}

// Step 4 and 5: the project context of the scanned folder, or None.
void capture_project_context(py::handle self, py::handle repo_text, py::handle repo) {
    try {
        py::object context = service(kContextModule, "get_customer_project_context")(py::arg("path") = repo_text);
        py::setattr(self, "_project_context", context);
        log(self, concat({KX_NAME("Captured project context from: "), repo}));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log(self, concat({KX_NAME("Warning: Could not capture project context: "), e.value()}));
        py::setattr(self, "_project_context", py::none());
    }
    py::object context = self.attr("_project_context");
    if (context.is_none()) return;
    log(self, concat({KX_NAME("Customer Project ID: "), context.attr("customer_project_id")}));
    py::object commit = context.attr("commit_sha");
    if (is_set(commit)) {
        log(self, concat({KX_NAME("Commit: "), commit[py::slice(py::none(), py::int_(8), py::none())]}));
    }
    py::object branch = context.attr("branch");
    if (is_set(branch)) log(self, concat({KX_NAME("Branch: "), branch}));
}

bool is_refused_key(py::error_already_set& e) {
    // Only the upload's own answer to 401 and 403 carries this class and text.
    if (!e.matches(global(KX_NAME("UploadError")))) return false;
    int eq = PyObject_RichCompareBool(kx::str_of(e.value()).ptr(), KX_NAME("API key invalid or missing").ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// The innermost operating-system error in the chain of causes of `error`
// that is not an error of the HTTP library itself (whose errors derive from
// OSError too); a null object when there is none.
py::object system_error_under(py::handle error, py::handle library_error) {
    py::object found;
    py::object current = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 32 && !current.is_none(); ++depth) {
        int system = PyObject_IsInstance(current.ptr(), PyExc_OSError);
        int library = system == 1 ? PyObject_IsInstance(current.ptr(), library_error.ptr()) : 0;
        if (system < 0 || library < 0) throw py::error_already_set();
        if (system == 1 && library == 0) found = current;
        py::object next = current.attr("__cause__");
        current = next.is_none() ? current.attr("__context__") : next;
    }
    return found;
}

// True when the scanner's backend URL holds credentials (user information),
// which the texts of the HTTP library's errors may show.
bool credentials_in_backend_url(py::handle self) {
    py::object url = self.attr("_backend_url");
    return !kx::is_str(url) || !kx::text::url_without_userinfo(url).equal(url);
}

// Why the upload failed, in one line: the answer's status code, or the kind
// of failure and the error's text. The HTTP library's texts may show the
// request's URL, so they are left out when the backend URL holds credentials.
py::str upload_failure_cause(py::handle self, py::error_already_set& e) {
    py::object error = e.value();
    py::object status = py::getattr(error, KX_NAME("status_code"), py::none());
    if (e.matches(global(KX_NAME("UploadError"))) && PyLong_Check(status.ptr())) {
        if (is_refused_key(e)) return concat({KX_NAME("HTTP "), status, KX_NAME(" (API key invalid or missing)")});
        return concat({KX_NAME("HTTP "), status});
    }
    py::str text = kx::str_of(error);
    py::str type_name(Py_TYPE(error.ptr())->tp_name);
    py::object http = global(KX_NAME("requests")).attr("exceptions");
    const char* kind = nullptr;
    if (e.matches(http.attr("Timeout"))) {
        kind = "time-out";
    } else if (e.matches(http.attr("ConnectionError"))) {
        kind = "connection failed";
        // The system's own error at the root of the chain says it best
        // ("[Errno 111] Connection refused").
        py::object root = system_error_under(error, http.attr("RequestException"));
        if (root) return concat({py::str(kind), KX_NAME(": "), root});
    } else if (e.matches(http.attr("InvalidURL")) || e.matches(http.attr("MissingSchema")) ||
               e.matches(http.attr("InvalidSchema")) || e.matches(http.attr("URLRequired"))) {
        kind = "malformed backend URL";
    }
    if (e.matches(http.attr("RequestException"))) {
        if (credentials_in_backend_url(self) || !kx::truthy(text)) return kind ? py::str(kind) : type_name;
        return kind ? concat({py::str(kind), KX_NAME(": "), text}) : text;
    }
    if (e.matches(service("kestrix.common.exceptions", "KestrixError")) && kx::truthy(text)) return text;
    return kx::truthy(text) ? concat({type_name, KX_NAME(": "), text}) : type_name;
}

void print_key_hint() {
    kx::print(py::str(""));
    kx::print(py::str("   \U0001F4A1 Get AI-powered insights for your scans!"));
    kx::print(concat({KX_NAME("      Configure your API key at: "), service(kConfigModule, "KESTRIX_SIGNUP_URL")}));
}

}  // namespace

py::object scan(py::object self, py::object repo_path, py::object skip_upload) {
    self.attr("_ensure_configured")();

    // Checked before anything in the output folder changes: a path that can
    // never be scanned leaves the earlier scan's output as it was.
    py::object repo = global(KX_NAME("Path"))(repo_path).attr("resolve")();
    if (!kx::truthy(repo.attr("exists")())) {
        raise_kit(KX_NAME("ScanError"), concat({KX_NAME("Repository path does not exist: "), repo}));
    }
    if (!kx::truthy(repo.attr("is_dir")())) {
        raise_kit(KX_NAME("ScanError"), concat({KX_NAME("Repository path is not a folder: "), repo}));
    }
    py::str repo_text = kx::str_of(repo);

    py::object scan_id = self.attr("_generate_scan_id")();
    log(self, concat({KX_NAME("Starting scan: "), scan_id}));
    log(self, concat({KX_NAME("Repository: "), repo}));

    capture_project_context(self, repo_text, repo);

    // Held until the run returns: no other scan may empty this folder meanwhile.
    OutputFolder folder;
    py::object output_dir = folder.prepare(global(KX_NAME("Path"))(self.attr("_local_output_dir")));
    log(self, concat({KX_NAME("Output directory: "), output_dir}));

    py::list generated;
    try {
        generated = py::list(self.attr("_run_local_pipeline")(repo, output_dir));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return make_result(self, "error", scan_id, output_dir, py::list(), py::list(), py::none(),
                           concat({KX_NAME("Local scan failed: "), e.value()}));
    }
    log(self, concat({KX_NAME("Local scan completed. Files generated: "), py::int_(py::len(generated))}));

    self.attr("_write_scan_context")(output_dir, scan_id, repo);

    py::str context_name("scan_context.json");
    if (kx::truthy(output_dir.attr("__truediv__")(context_name).attr("exists")()) &&
        !generated.contains(context_name)) {
        generated.append(context_name);
    }

    if (!kx::truthy(self.attr("_kestrix_intelligence")) || kx::truthy(skip_upload)) {
        log(self, py::str("Skipping upload (kestrix_intelligence=False or skip_upload=True)"));
        return make_result(self, "completed_local", scan_id, output_dir, generated, py::list(), py::none(),
                           py::none());
    }

    try {
        py::object response = self.attr("_upload_files")(scan_id, output_dir, generated);
        // The same names, in a list of its own.
        py::list uploaded = kx::steal<py::list>(PySequence_List(generated.ptr()));
        log(self, concat({KX_NAME("Upload completed. Files uploaded: "), py::int_(py::len(uploaded))}));
        return make_result(self, "uploaded", scan_id, output_dir, generated, uploaded, response, py::none());
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::str cause = upload_failure_cause(self, e);
        py::object http = global(KX_NAME("requests")).attr("exceptions");
        if (e.matches(http.attr("ConnectionError"))) {
            log(self, py::str("Backend not available - scan saved locally"));
        } else {
            // The error's own text, unless it may show the backend URL's credentials.
            bool hide = credentials_in_backend_url(self) && e.matches(http.attr("RequestException"));
            log(self, concat({KX_NAME("Upload failed: "), hide ? py::object(cause) : e.value()}));
            if (is_refused_key(e)) print_key_hint();
        }
        py::object result =
            make_result(self, "completed_local", scan_id, output_dir, generated, py::list(), py::none(), py::none());
        py::setattr(result, "upload_error", cause);
        return result;
    }
}

py::list run_local_pipeline(py::object self, py::object repo_path, py::object output_dir) {
    py::object pipeline = service(kPipelineModule, "run_local_pipeline");
    log(self, py::str("Running local pipeline..."));
    py::object result = pipeline(py::arg("repo_path") = kx::str_of(repo_path),
                                 py::arg("output_dir") = kx::str_of(output_dir),
                                 py::arg("verbose") = self.attr("_verbose"));
    py::list names;
    py::object path_cls = global(KX_NAME("Path"));
    for (py::handle value : result.attr("values")()) {
        if (!is_set(value)) continue;
        py::object path = path_cls(value);
        if (kx::truthy(path.attr("exists")())) names.append(path.attr("name"));
    }
    return names;
}

}  // namespace kx::scan
