// _write_scan_context: the scan context document next to the scan files and
// the update of the scanned folder's state file, each step best effort.
#include "service.hpp"

#include "log.hpp"
#include "source_file.hpp"

namespace kx::scan {
namespace {

using kx::log::concat;

bool is_set(py::handle value) { return !value.is_none() && kx::truthy(value); }

// The merger's scan version id in context.json, or None.
py::object read_scan_version_id(py::handle self, py::handle output_dir) {
    py::object context_file = output_dir.attr("__truediv__")(py::str("context.json"));
    if (!kx::truthy(context_file.attr("exists")())) return py::none();
    try {
        py::object document = global(KX_NAME("json")).attr("loads")(kx::files::read_text_utf8(context_file));
        if (!PyDict_Check(document.ptr())) {
            kx::raise(PyExc_TypeError, concat({KX_NAME("the top-level JSON value is "),
                                               py::str(Py_TYPE(document.ptr())->tp_name), KX_NAME(", not an object")}));
        }
        py::object version = document.attr("get")(py::str("scan_version_id"));
        if (is_set(version)) log(self, concat({KX_NAME("Found scan_version_id in context.json: "), version}));
        return version;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log(self, concat({KX_NAME("Warning: Could not read context.json: "), e.value()}));
        return py::none();
    }
}

py::str utc_timestamp() {
    py::handle dt = kx::cached_module("datetime");
    py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
    return concat({now.attr("replace")(py::arg("tzinfo") = py::none()).attr("isoformat")(), KX_NAME("Z")});
}

}  // namespace

void write_scan_context(py::object self, py::object output_dir, py::object scan_id, py::object repo_path) {
    py::object version = read_scan_version_id(self, output_dir);
    py::object context = self.attr("_project_context");

    if (!context.is_none()) {
        // Building the document is not guarded: its failure ends the scan.
        py::dict project = py::dict(context.attr("to_dict")());
        project["scan_version_id"] = version;  // keeps its place when present
        py::dict document;
        document["scan_id"] = scan_id;
        document["scan_timestamp"] = utc_timestamp();
        document["project_name"] = self.attr("_project_name");
        document["environment"] = self.attr("_environment");
        document["project_context"] = project;

        py::object path = output_dir.attr("__truediv__")(py::str("scan_context.json"));
        try {
            py::object text = global(KX_NAME("json")).attr("dumps")(document, py::arg("indent") = 2);
            kx::files::write_text_atomic(path, text);
            log(self, concat({KX_NAME("Written scan context to "), path}));
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            log(self, concat({KX_NAME("Warning: Could not write scan context: "), e.value()}));
        }
    }

    try {
        py::object update = service(kContextModule, "update_scan_state");
        py::object git_root = py::none();
        py::object commit = py::none();
        if (!context.is_none()) {
            commit = context.attr("commit_sha");
            if (kx::truthy(context.attr("is_git_repo"))) git_root = context.attr("project_root");
        }
        py::object state_version = is_set(version) ? version : scan_id;
        py::str repo_text = kx::str_of(repo_path);
        update(py::arg("project_root") = repo_text, py::arg("scan_version_id") = state_version,
               py::arg("commit_sha") = commit, py::arg("repo_path") = repo_text, py::arg("git_root") = git_root);
        log(self, concat({KX_NAME("Updated .kestrix/state.json with scan_version_id: "), state_version}));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log(self, concat({KX_NAME("Warning: Could not update state file: "), e.value()}));
    }
}

}  // namespace kx::scan
