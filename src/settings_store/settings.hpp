// The kit's configuration: the ".kestrixrc" file, its upward search, and the
// merged configuration dictionary built from defaults, file, environment and
// explicit overrides.
#pragma once

#include "overrides.hpp"
#include "py.hpp"

namespace kx::settings {

inline constexpr const char* kModuleName = "kestrix.common.config";

inline constexpr const char* kConfigFile = ".kestrixrc";
inline constexpr const char* kDefaultBackendUrl = "https://api.kestrix.ai";
inline constexpr const char* kSignupUrl = "https://app.kestrix.ai";
// The web dashboard's account page, named in the deactivation message.
inline constexpr const char* kAccountPageUrl = "https://app.kestrix.ai/account";
// Every service API key begins with this prefix.
inline constexpr const char* kApiKeyPrefix = "kx_";
inline constexpr const char* kTraceUploadEndpoint = "/api/v1/traces/upload";
inline constexpr const char* kScanUploadEndpoint = "/api/v1/scans/upload";
inline constexpr const char* kDefaultTraceDir = "kestrix_output/traces";
inline constexpr const char* kDefaultScanDir = "kestrix_output/scans";
// Bearer token of scan uploads made without an API key (the development
// service accepts it); the configuration key "dev_token" replaces it.
inline constexpr const char* kDefaultDevToken = "loc-tok-70418";

// The module's own namespace (see overrides.hpp), set first by its init.
kx::ModuleNamespace& names();

// An attribute of this module as it stands now (callers may rebind names).
py::object self_attr(const char* name);

// pathlib.Path(value)
py::object to_path(py::handle value);

// Configuration file.
py::object get_config_path();
py::object find_config_file(py::object start_path);
py::object load_config_file(py::object config_path);

// Configuration assembly and the operations on a configuration.
py::dict get_config(py::object config_file, py::kwargs overrides);
void ensure_output_dirs(py::object config);
py::object should_upload(py::object config);
py::str get_intelligence_message();
bool save_config(py::object config, py::object path);

}  // namespace kx::settings
