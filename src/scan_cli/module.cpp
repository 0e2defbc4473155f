// kestrix.scanner.commands: the `scan` command and run_scan.
#include "commands.hpp"

#include "overrides.hpp"

namespace kx::scancli {
namespace {

kx::ModuleNamespace& names() {
    static auto* module = new kx::ModuleNamespace();  // kept for the process
    return *module;
}

}  // namespace

void set_globals(py::handle module) { names().set_module(module); }

py::object global(py::handle name) { return names().get(name); }

}  // namespace kx::scancli

namespace kc = kx::scancli;

PYBIND11_MODULE(KESTRIX_MODULE_NAME, m) {
    m.doc() = "The `scan` command of the kit's command line and its library twin run_scan.";
    kc::set_globals(m);

    // Bound when the module loads, as module-level imports are; used through
    // these names at each call.
    m.attr("load_config_file") = py::module_::import("kestrix.common").attr("load_config_file");
    m.attr("KestrixScanner") = py::module_::import("kestrix.scanner.scanner").attr("KestrixScanner");
    py::module_ exceptions = py::module_::import("kestrix.common.exceptions");
    for (const char* name : {"ConfigurationError", "ScanError"}) m.attr(name) = exceptions.attr(name);

    py::list all;
    for (const char* name : {"add_scanner_commands", "cmd_scan", "run_scan"}) all.append(py::str(name));
    m.attr("__all__") = all;

    m.def("add_scanner_commands", &kc::add_scanner_commands, py::arg("subparsers"),
          "Adds the `scan` sub-command to the front end's sub-command collection.");
    m.def("cmd_scan", &kc::cmd_scan, py::arg("args"),
          "Handler of `scan`: runs the scan with the options and .kestrixrc; returns the exit status.");
    m.def("run_scan", &kc::run_scan, py::arg("args"), py::arg("config"),
          "Runs the scan of args.path with the settings of a configuration dictionary; returns the exit status.");
}
