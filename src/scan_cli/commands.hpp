// The `scan` command of the kit's command line (its declaration and handler)
// and its library twin for a caller that already holds a configuration.
#pragma once

#include "py.hpp"

namespace kx::scancli {

inline constexpr const char* kModuleName = "kestrix.scanner.commands";

// Remembers the module's globals; the names bound there when the module loads
// (load_config_file, KestrixScanner, the exception classes, cmd_scan) are
// looked up at each use, as module-level names are.
void set_globals(py::handle module);
py::object global(py::handle name);

void add_scanner_commands(py::object subparsers);
int cmd_scan(py::object args);
int run_scan(py::object args, py::object config);

}  // namespace kx::scancli
