// The state file ".kestrix/state.json" of a scanned folder.
#include "identity.hpp"

#include "json.hpp"
#include "source_file.hpp"


namespace kx::identity {
namespace {

py::object normalize_path(py::object p) {
    if (p.is_none()) return p;
    if (!PyUnicode_Check(p.ptr()) && PyObject_HasAttrString(p.ptr(), "__fspath__")) {
        p = kx::cached_module("os").attr("fspath")(p);
    }
    return p.attr("replace")(py::str("\\"), py::str("/"));
}

// True when `path`, every symbolic link followed, lies inside the project
// folder (itself resolved the same way). The state belongs to the scanned
// folder: a state file or folder that leads out of it is none of the kit's.
bool lies_inside(py::handle project_root, py::handle path) {
    py::handle os_path = kx::cached_module("os.path");
    py::object root = os_path.attr("realpath")(to_path(project_root));
    py::object real = os_path.attr("realpath")(path);
    if (real.equal(root)) return true;
    py::object prefix = os_path.attr("join")(root, py::str(""));
    return kx::truthy(real.attr("startswith")(prefix));
}

// The state folder carries a .gitignore that ignores the whole folder, so that
// the kit's own files never show as uncommitted changes of the repository. An
// existing entry of that name (the user's own file, or a link) is left alone.
void ignore_state_dir(py::handle state_dir) {
    py::object ignore_file = state_dir.attr("__truediv__")(py::str(".gitignore"));
    if (kx::truthy(ignore_file.attr("exists")()) || kx::truthy(ignore_file.attr("is_symlink")())) return;
    kx::files::write_text_atomic(ignore_file, py::str("# Local state of the Kestrix kit; not part of the repository.\n*\n"));
}

}  // namespace

py::object get_state_dir(py::object project_root) {
    return to_path(project_root).attr("__truediv__")(self_attr("KESTRIX_STATE_DIR"));
}

py::object get_state_file_path(py::object project_root) {
    return self_attr("_get_state_dir")(project_root).attr("__truediv__")(self_attr("KESTRIX_STATE_FILE"));
}

py::object read_kestrix_state(py::object project_root) {
    py::object state_file = self_attr("_get_state_file_path")(project_root);
    if (!kx::truthy(state_file.attr("exists")())) return py::dict();
    // A state file (or folder) that links out of the project is not read.
    if (!lies_inside(project_root, state_file)) return py::dict();
    py::handle json = kx::cached_module("json");
    py::object value;
    try {
        // Platform default text encoding; undecodable bytes reach the caller.
        value = json.attr("loads")(kx::files::read_text(state_file));
    } catch (py::error_already_set& e) {
        if (!e.matches(json.attr("JSONDecodeError")) && !e.matches(PyExc_OSError)) throw;
        return py::dict();
    }
    // Only an object is a state; anything else reads as no state and is
    // replaced at the next write.
    if (!PyDict_Check(value.ptr())) return py::dict();
    return value;
}

py::str utc_timestamp() {
    py::handle dt = kx::cached_module("datetime");
    py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
    py::object naive = now.attr("replace")(py::arg("tzinfo") = py::none());
    py::str iso = naive.attr("isoformat")();
    PyObject* s = PyUnicode_Concat(iso.ptr(), py::str("Z").ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void write_kestrix_state(py::object project_root, py::object state) {
    py::object state_dir = self_attr("_get_state_dir")(project_root);
    state_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    // Nothing is written through a state folder that links out of the project.
    if (!lies_inside(project_root, state_dir))
        kx::raise(PyExc_OSError, py::str("Refusing to write the state file: {} leads outside the project folder {}")
                                     .format(state_dir, project_root));
    ignore_state_dir(state_dir);

    py::object existing = self_attr("read_kestrix_state")(project_root);
    existing.attr("update")(state);
    existing[py::str("last_updated")] = self_attr("_utc_timestamp")();
    py::str text = kx::json::dumps(existing, 2, true);

    // Written beside the old file and renamed over it, so that the state file
    // is never seen half-written. Whatever stands at the state file's place in
    // the scanned folder (a link, a FIFO, a device node) is replaced, never
    // followed or written into.
    kx::files::write_text_atomic(self_attr("_get_state_file_path")(project_root), text, "utf-8", 0666,
                                 kx::files::Target::replace);
}

void update_scan_state(py::object project_root, py::object scan_version_id, py::object commit_sha,
                       py::object repo_path, py::object git_root) {
    py::object repo = normalize_path(repo_path);
    py::object root = normalize_path(git_root);
    py::dict update;
    update["last_scan_version_id"] = scan_version_id;
    update["last_scan_id"] = scan_version_id;
    update["last_scan_commit"] = commit_sha;
    update["last_scan_timestamp"] = self_attr("_utc_timestamp")();
    if (kx::truthy(repo)) update["repo_path"] = repo;
    if (kx::truthy(root)) {
        int eq = PyObject_RichCompareBool(root.ptr(), repo.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) update["git_root"] = root;
    }
    self_attr("write_kestrix_state")(project_root, update);
}

py::object get_latest_scan_id(py::object project_root) {
    py::object state = self_attr("read_kestrix_state")(project_root);
    py::object version = state.attr("get")(py::str("last_scan_version_id"));
    if (kx::truthy(version)) return version;
    return state.attr("get")(py::str("last_scan_id"));
}

}  // namespace kx::identity
