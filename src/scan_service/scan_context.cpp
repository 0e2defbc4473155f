// _write_scan_context: the scan context document next to the scan files and
// the update of the scanned folder's state file, each step best effort.
#include "kit_files.hpp"
#include "service.hpp"

#include "log.hpp"
#include "source_file.hpp"

namespace kx::scan {
namespace {

using kx::log::concat;


// How much of context.json is read to find its leading scan version id.
constexpr long kHeadChars = 64 * 1024;

// The value of "scan_version_id" when it is the first member of the object
// that the head of a long file begins with, as the merger writes it; a null
// object when the head does not show it whole (the whole file is parsed
// then). The merged context of a large repository runs to many megabytes, and
// one leading value is all a scan needs of it, so the rest of such a file is
// not read.
py::object leading_version(py::handle head) {
    static PyObject* pattern = [] {
        PyObject* p = PyObject_CallMethod(kx::cached_module("re").ptr(), "compile", "s",
                                          "[ \\t\\n\\r]*\\{[ \\t\\n\\r]*\"scan_version_id\"[ \\t\\n\\r]*:[ \\t\\n\\r]*");
        if (!p) throw py::error_already_set();
        return p;  // kept for the process
    }();
    py::object match = py::handle(pattern).attr("match")(head);
    if (match.is_none()) return py::object();
    py::object decoder = global(KX_NAME("json")).attr("JSONDecoder")();
    py::object value;
    py::object end;
    try {
        py::tuple decoded = decoder.attr("raw_decode")(head, match.attr("end")());
        value = decoded[0];
        end = decoded[1];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::object();
    }
    // The member must be complete: a "," or the closing "}" follows it.
    py::object rest = head.attr("__getitem__")(py::slice(end, py::none(), py::none())).attr("lstrip")(py::str(" \t\n\r"));
    if (!kx::truthy(rest.attr("startswith")(py::make_tuple(py::str(","), py::str("}"))))) return py::object();
    return value;
}

py::object context_version(py::handle context_file) {
    py::object f = kx::cached_module("builtins").attr("open")(context_file, py::str("r"), py::arg("encoding") = "utf-8");
    py::object head;
    try {
        head = f.attr("read")(kHeadChars);
    } catch (py::error_already_set& e) {
        f.attr("close")();
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        head = py::object();
    }
    py::object text;
    if (head) {
        f.attr("close")();
        if (py::len(head) < static_cast<size_t>(kHeadChars)) {
            text = head;  // the whole file: parsed in full
        } else {
            py::object version = leading_version(head);
            if (version) return version;
        }
    }
    if (!text) text = kx::files::read_text_utf8(context_file);
    py::object document = global(KX_NAME("json")).attr("loads")(text);
    if (!PyDict_Check(document.ptr())) {
        kx::raise(PyExc_TypeError, concat({KX_NAME("the top-level JSON value is "),
                                           py::str(Py_TYPE(document.ptr())->tp_name), KX_NAME(", not an object")}));
    }
    return document.attr("get")(py::str("scan_version_id"));
}

// The merger's scan version id in context.json, or None.
py::object read_scan_version_id(py::handle self, py::handle output_dir) {
    py::object context_file = output_dir.attr("__truediv__")(py::str(kx::kit_files::kContext));
    if (!kx::truthy(context_file.attr("exists")())) return py::none();
    try {
        py::object version = context_version(context_file);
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
