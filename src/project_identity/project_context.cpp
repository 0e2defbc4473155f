// The customer project context of a folder and the debug-mode hints.
#include "identity.hpp"

#include "debug_mode.hpp"

namespace kx::identity {
namespace {

// These names, in this order, are the keys that to_dict emits. They follow the order of the
// class's annotations.
constexpr const char* kFields[] = {
    "customer_project_id", "project_root", "commit_sha", "branch",      "remote_url",
    "is_dirty",            "is_git_repo",  "scan_version_id", "fingerprint",
};

// These are the five fields that trace metadata carries.
constexpr const char* kTraceFields[] = {
    "customer_project_id", "commit_sha", "branch", "is_dirty", "scan_version_id",
};

// Only None values are dropped. A context outside git keeps is_dirty False and is_git_repo False
// but loses commit_sha, branch and remote_url.
py::dict context_to_dict(py::object self) {
    py::dict out;
    for (const char* name : kFields) {
        py::object value = self.attr(name);
        if (!value.is_none()) out[name] = value;
    }
    return out;
}

// Unlike to_dict, this keeps None values, so each of the five keys is always present.
py::dict context_to_trace_metadata(py::object self) {
    py::dict out;
    for (const char* name : kTraceFields) out[name] = self.attr(name);
    return out;
}

// An empty string counts as unset, like None, so an override of "" falls through to the
// configuration.
bool is_set(py::handle value) { return !value.is_none() && kx::truthy(value); }

// get_config of the configuration module, bound now; None when that module
// (or the name) cannot be imported.
py::object bind_get_config() {
    PyObject* mod = PyImport_ImportModule("kestrix.common.config");
    if (!mod) {
        // ModuleNotFoundError is a subclass of ImportError, so an absent module also reads as no
        // configuration. Any other error raised while importing propagates.
        if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
            return py::none();
        }
        throw py::error_already_set();
    }
    py::object m = py::reinterpret_steal<py::object>(mod);
    PyObject* fn = PyObject_GetAttrString(m.ptr(), "get_config");
    if (!fn) {
        // A missing get_config name reads as no configuration. Any other error from the attribute
        // lookup is raised again.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return py::none();
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(fn);
}

}  // namespace

void define_context_class(py::module_& m) {
    py::handle typing = kx::cached_module("typing");
    py::object optional_str = typing.attr("Optional")[py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))];
    py::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));

    // dataclass builds __init__ from these annotations in order. customer_project_id and
    // project_root have no class default, so they are required, and they must stay ahead of the
    // defaulted fields or dataclass raises TypeError.
    py::dict annotations;
    annotations["customer_project_id"] = str_type;
    annotations["project_root"] = str_type;
    annotations["commit_sha"] = optional_str;
    annotations["branch"] = optional_str;
    annotations["remote_url"] = optional_str;
    annotations["is_dirty"] = bool_type;
    annotations["is_git_repo"] = bool_type;
    annotations["scan_version_id"] = optional_str;
    annotations["fingerprint"] = optional_str;

    py::dict ns;
    ns["__doc__"] = py::str(
        "Which customer project a folder belongs to, its git state and its last scan.");
    ns["__annotations__"] = annotations;
    ns["commit_sha"] = py::none();
    ns["branch"] = py::none();
    ns["remote_url"] = py::none();
    ns["is_dirty"] = py::bool_(false);
    ns["is_git_repo"] = py::bool_(false);
    ns["scan_version_id"] = py::none();
    ns["fingerprint"] = py::none();

    // The class is created with no bases and then passed through dataclasses.dataclass, which adds
    // __init__, __repr__ and __eq__ from the namespace above.
    py::object cls = kx::make_class("CustomerProjectContext", py::make_tuple(), kModuleName, ns);
    cls = kx::cached_module("dataclasses").attr("dataclass")(cls);
    kx::add_method(cls, "to_dict", &context_to_dict,
                   "The fields by name, in order, without those that are None.");
    kx::add_method(cls, "to_trace_metadata", &context_to_trace_metadata,
                   "The five fields that trace metadata carries.");
    m.attr("CustomerProjectContext") = cls;
}

py::object get_customer_project_context(py::object path, py::object override_id) {
    py::object root;
    // A given path is resolved to an absolute string. Otherwise os.getcwd() is used as it stands.
    if (is_set(path)) {
        root = kx::str_of(to_path(path).attr("resolve")());
    } else {
        root = kx::cached_module("os").attr("getcwd")();
    }

    py::object git = self_attr("_get_git_context")(root);
    py::object git_root = git[py::str("git_root")];
    // Inside a repository the root moves to its top. For example, path /r/src with git root /r
    // gives /r, so the fingerprint, the derived identifier and the state file all belong to /r.
    if (is_set(git_root)) root = git_root;

    // The fingerprint is computed even inside git, but it is passed on and stored only when the
    // folder is not a repository.
    py::object fingerprint = self_attr("_get_repo_fingerprint")(to_path(root));
    bool in_git = kx::truthy(git[py::str("is_git_repo")]);

    // The identifier is taken from the first set source: the override argument, then the
    // configuration's customer_project_id, then KESTRIX_CUSTOMER_PROJECT_ID, then derivation.
    py::object project_id = py::none();
    if (is_set(override_id)) project_id = override_id;
    if (project_id.is_none()) {
        py::object get_config = bind_get_config();
        if (!get_config.is_none()) {
            py::object value = get_config().attr("get")(py::str("customer_project_id"));
            if (is_set(value)) project_id = value;
        }
    }
    if (project_id.is_none()) {
        py::object value =
            kx::cached_module("os").attr("environ").attr("get")(py::str("KESTRIX_CUSTOMER_PROJECT_ID"));
        if (is_set(value)) project_id = value;
    }
    py::object remote_url = git[py::str("remote_url")];
    if (project_id.is_none()) {
        // Derived from the remote as configured, credentials and all, so that
        // the identifier does not depend on how the remote was written.
        project_id = self_attr("_generate_customer_project_id")(
            py::arg("remote_url") = remote_url,
            py::arg("fingerprint") = in_git ? py::object(py::none()) : fingerprint,
            py::arg("project_root") = root);
    }

    // The last scan is read from the state file under the root chosen above, which is the git root
    // when there is one.
    py::object scan_version_id = self_attr("get_latest_scan_id")(root);

    py::object commit_sha = git[py::str("commit_sha")];
    py::object branch = git[py::str("branch")];
    py::object dirty = git[py::str("is_dirty")];
    py::object is_repo = git[py::str("is_git_repo")];
    // Handed on to files that leave the machine: never with credentials.
    py::object shown_remote = remove_url_userinfo(remote_url);
    // Inside git this is None, so to_dict leaves fingerprint out.
    py::object stored_fingerprint = in_git ? py::object(py::none()) : fingerprint;
    return self_attr("CustomerProjectContext")(
        py::arg("customer_project_id") = project_id, py::arg("project_root") = root,
        py::arg("commit_sha") = commit_sha, py::arg("branch") = branch, py::arg("remote_url") = shown_remote,
        py::arg("is_dirty") = dirty, py::arg("is_git_repo") = is_repo,
        py::arg("scan_version_id") = scan_version_id, py::arg("fingerprint") = stored_fingerprint);
}

// The result comes from the shared debug_mode helper.
bool get_debug_mode() { return kx::debug::enabled(); }

void debug_print(py::object message) {
    // The debug flag is looked up through the namespace on every call, so rebinding
    // _get_debug_mode switches printing on or off without touching this function.
    if (kx::truthy(self_attr("_get_debug_mode")())) {
        kx::print(message);
    }
}

// context only names what may be out of step with the scan; it is formatted into the message,
// which prints in debug mode only.
void show_dirty_state_warning(py::object context) {
    py::str text = py::str("[WARN] Kestrix: Working directory has uncommitted changes - {} may not match scan accurately")
                       .format(context);
    self_attr("_debug_print")(text);
}

void show_no_scan_warning() {
    self_attr("_debug_print")(py::str(
        "[INFO] Kestrix: No scan found for this project. Run 'kestrix scan' to enable AI-driven insights "
        "from Kestrix Intelligence"));
}

}  // namespace kx::identity
