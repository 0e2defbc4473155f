// Project context and local state: git answers for a folder, the repository
// fingerprint, the customer project identifier and the state file that ties a
// scanned folder to its last scan.
#pragma once

#include "overrides.hpp"
#include "py.hpp"

#include <string>

namespace kx::identity {

inline constexpr const char* kModuleName = "kestrix.common.project_context";
inline constexpr const char* kStateDir = ".kestrix";
inline constexpr const char* kStateFile = "state.json";

// The module's own namespace (see overrides.hpp), set first by its init.
kx::ModuleNamespace& names();

// An attribute of this module as it stands now (tests and callers may rebind names).
py::object self_attr(const char* name);

// pathlib.Path(value)
py::object to_path(py::handle value);

// Git context.
py::object run_git_command(py::object args, py::object cwd);
bool is_git_repo(py::object path);
py::object get_git_root(py::object path);
py::object get_commit_sha(py::object path);
py::object get_branch_name(py::object path);
py::object get_remote_url(py::object path);
bool is_dirty(py::object path);
py::dict get_git_context(py::object path);

// Fingerprint.
py::frozenset fingerprint_ignore_patterns();
void remember_include_fn(py::handle fn);
bool should_include_in_fingerprint(py::object path, py::object name);
py::str get_repo_fingerprint(py::object repo_path, long long max_depth);

// Customer project identifier and remote URLs.
py::str normalize_remote_url(py::object url);
py::str generate_customer_project_id(py::object remote_url, py::object fingerprint, py::object project_root);
py::object remove_url_userinfo(py::object url);

// State file.
py::object get_state_dir(py::object project_root);
py::object get_state_file_path(py::object project_root);
py::object read_kestrix_state(py::object project_root);
void write_kestrix_state(py::object project_root, py::object state);
void update_scan_state(py::object project_root, py::object scan_version_id, py::object commit_sha,
                       py::object repo_path, py::object git_root);
py::object get_latest_scan_id(py::object project_root);
py::str utc_timestamp();

// Customer project context.
void define_context_class(py::module_& m);
py::object get_customer_project_context(py::object path, py::object override_id);
void show_dirty_state_warning(py::object context);
void show_no_scan_warning();
bool get_debug_mode();
void debug_print(py::object message);

}  // namespace kx::identity
