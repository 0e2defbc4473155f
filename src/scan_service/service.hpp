// The scanner service: a scanner object configured once that runs scans of a
// repository through the local pipeline into a fresh output folder, records
// the scan context and the repository's state file, and uploads the scan
// files; ScanResult is the outcome of one run.
#pragma once

#include "py.hpp"

namespace kx::scan {

inline constexpr const char* kModuleName = "kestrix.scanner.scanner";
inline constexpr const char* kPipelineModule = "kestrix.scanner.pipeline";
inline constexpr const char* kContextModule = "kestrix.common.project_context";
inline constexpr const char* kConfigModule = "kestrix.common.config";

// Remembers the module's globals; the names bound there when the module loads
// (requests, the configuration names, the exception classes, the classes of
// this module) are looked up at each use, as module-level names are.
void set_globals(py::handle module);
py::object global(py::handle name);

// An attribute of one of the kit's modules, imported now (sys.modules first),
// so that a replaced module or attribute takes effect at the next call.
py::object service(const char* module, const char* name);

// Raises the exception class `class_name` (a name of this module) built with
// the message as its only argument.
[[noreturn]] void raise_kit(py::handle class_name, py::handle message);

// True when the error that `e` holds is an ordinary error (an Exception, not
// an interruption or an exit request).
bool is_ordinary(py::error_already_set& e);

// A value that is given: not None and true.
inline bool is_set(py::handle value) { return !value.is_none() && kx::truthy(value); }

// self._log(message), through the attribute as it stands.
void log(py::handle self, py::handle message);

// Classes.
void define_result_class(py::module_& m);
void define_scanner_class(py::module_& m);

// Operations of the scanner (methods; `self` is the scanner).
py::object scan(py::object self, py::object repo_path, py::object skip_upload);
py::list run_local_pipeline(py::object self, py::object repo_path, py::object output_dir);
void write_scan_context(py::object self, py::object output_dir, py::object scan_id, py::object repo_path);
py::object upload_files(py::object self, py::object scan_id, py::object output_dir, py::object files);

// The output folder "latest" of a scan folder: held exclusively for one scan
// and emptied only when the kit made it.
class OutputFolder {
public:
    OutputFolder() = default;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder();

    // Takes the scan folder's lock (ScanError at once when another scan
    // holds it), then deletes the folder "latest" when the kit made it and
    // creates it afresh, marked as the kit's. Returns the folder's path.
    py::object prepare(py::handle scan_folder);

private:
    int lock_fd_ = -1;
};


}  // namespace kx::scan
