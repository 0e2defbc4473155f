// kestrix.common.project_context: project identity and local scan state.
#include "identity.hpp"

namespace ki = kx::identity;

namespace kx::identity {

// Created on the first call and never freed, so every lookup through self_attr shares this one
// namespace, and it stays usable for as long as the process runs.
kx::ModuleNamespace& names() {
    static auto* ns = new kx::ModuleNamespace();  // kept for the process
    return *ns;
}

// Each internal call goes through the module attribute of that name, looked up at call time, not
// straight to the C++ function. For example, get_git_context reaches the git queries as
// "_is_git_repo" and the rest, so rebinding the attribute changes what it calls.
py::object self_attr(const char* name) { return names().get(name); }

py::object to_path(py::handle value) { return kx::cached_module("pathlib").attr("Path")(value); }

}  // namespace kx::identity

// set_module runs before anything else, because later steps, such as the state-file helpers,
// resolve names through the namespace it fills.
PYBIND11_MODULE(KESTRIX_MODULE_NAME, m) {
    ki::names().set_module(m);
    m.doc() = "Which customer project a folder belongs to, its git state, and the local scan state file.";

    // The state folder and file names are module attributes that get_state_dir and
    // get_state_file_path read through self_attr, so rebinding either one moves the state file.
    m.attr("FINGERPRINT_IGNORE_PATTERNS") = ki::fingerprint_ignore_patterns();
    m.attr("KESTRIX_STATE_DIR") = py::str(ki::kStateDir);
    m.attr("KESTRIX_STATE_FILE") = py::str(ki::kStateFile);

    // Git context.
    m.def("_run_git_command", &ki::run_git_command, py::arg("args"), py::arg("cwd") = py::none(),
          "Runs git with the arguments; its stripped output, or None on any failure.");
    // A path of None reaches subprocess as its cwd, so git runs in the process's current working
    // folder.
    m.def("_is_git_repo", &ki::is_git_repo, py::arg("path") = py::none());
    m.def("_get_git_root", &ki::get_git_root, py::arg("path") = py::none());
    m.def("_get_commit_sha", &ki::get_commit_sha, py::arg("path") = py::none());
    m.def("_get_branch_name", &ki::get_branch_name, py::arg("path") = py::none());
    m.def("_get_remote_url", &ki::get_remote_url, py::arg("path") = py::none());
    m.def("_is_dirty", &ki::is_dirty, py::arg("path") = py::none());
    m.def("_get_git_context", &ki::get_git_context, py::arg("path") = py::none(),
          "is_git_repo, commit_sha, branch, remote_url, is_dirty and git_root of a folder.");

    // Fingerprint and identifier.
    m.def("_should_include_in_fingerprint", &ki::should_include_in_fingerprint, py::arg("path"),
          py::arg("name"));
    // This runs after the def above because it needs the bound function object that the def has
    // just placed on the module.
    ki::remember_include_fn(m.attr("_should_include_in_fingerprint"));
    // With max_depth 3, the tree walk behind the fingerprint stops three levels below repo_path.
    m.def("_get_repo_fingerprint", &ki::get_repo_fingerprint, py::arg("repo_path"), py::arg("max_depth") = 3,
          "32 hexadecimal digits summarising the folder's tree and its key project files.");
    m.def("_normalize_remote_url", &ki::normalize_remote_url, py::arg("url"));
    m.def("_generate_customer_project_id", &ki::generate_customer_project_id,
          py::arg("remote_url") = py::none(), py::arg("fingerprint") = py::none(),
          py::arg("project_root") = py::none());
    m.def("_remove_url_userinfo", &ki::remove_url_userinfo, py::arg("url"),
          "The URL without the user name and password before its host.");

    // State file.
    m.def("_get_state_dir", &ki::get_state_dir, py::arg("project_root"));
    m.def("_get_state_file_path", &ki::get_state_file_path, py::arg("project_root"));
    m.def("_utc_timestamp", &ki::utc_timestamp);
    m.def("read_kestrix_state", &ki::read_kestrix_state, py::arg("project_root"),
          "The stored state of a folder; {} when there is none or it cannot be read.");
    m.def("write_kestrix_state", &ki::write_kestrix_state, py::arg("project_root"), py::arg("state"),
          "Merges the keys into the stored state and rewrites the state file.");
    m.def("update_scan_state", &ki::update_scan_state, py::arg("project_root"), py::arg("scan_version_id"),
          py::arg("commit_sha") = py::none(), py::arg("repo_path") = py::none(), py::arg("git_root") = py::none(),
          "Records a finished scan in the folder's state file.");
    m.def("get_latest_scan_id", &ki::get_latest_scan_id, py::arg("project_root"),
          "The version identifier of the folder's last scan, or None.");
    // This binds the same C++ function as get_latest_scan_id under a second name, so both names
    // give identical results.
    m.def("get_latest_scan_version_id", &ki::get_latest_scan_id, py::arg("project_root"),
          "The version identifier of the folder's last scan, or None.");

    // Customer project context.
    ki::define_context_class(m);
    // Both arguments default to None. In get_customer_project_context, None or an empty value
    // sends path to the working folder and sends the identifier on to config, the environment and
    // finally derivation.
    m.def("get_customer_project_context", &ki::get_customer_project_context, py::arg("path") = py::none(),
          py::arg("customer_project_id_override") = py::none(),
          "The CustomerProjectContext of a folder (default: the working folder).");
    // The argument is only formatted into the warning text, so the default gives "trace may not
    // match scan accurately".
    m.def("show_dirty_state_warning", &ki::show_dirty_state_warning, py::arg("context") = py::str("trace"));
    m.def("show_no_scan_warning", &ki::show_no_scan_warning);
    // Both names are exposed because debug_print looks up _get_debug_mode through the namespace,
    // and the warnings call _debug_print the same way.
    m.def("_get_debug_mode", &ki::get_debug_mode);
    m.def("_debug_print", &ki::debug_print, py::arg("message"));
}
