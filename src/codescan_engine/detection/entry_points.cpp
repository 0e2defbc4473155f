// scan_file and scan_directory: the file and folder entry points.
#include "detection/scanner.hpp"
#include "scanner_core.hpp"
#include "source_file.hpp"

namespace kx::scan {

namespace {

void log_failure(int level, const char* prefix, py::handle file_path, py::handle error) {
    auto lg = logger();
    if (lg.enabled(level)) lg.log(level, kx::log::concat({py::str(prefix), file_path, KX_NAME(": "), error}));
}

}  // namespace

py::object scan_file(py::handle file_path) {
    kx::CollectorPause no_gc;
    try {
        ParseScope scope;
        py::str source = kx::files::read_python_source(file_path);
        py::object scanner_cls = module_attr(KX_NAME("ASTScanner"));
        py::object scanner = scanner_cls(file_path, source);
        // ASTScanner is looked up through module_attr at each call, so a class rebound on the
        // module is the one used.
        return scanner.attr("scan_source")();
    } catch (py::error_already_set& e) {
        // Syntax and decoding errors are logged as warnings and any other Exception as an error;
        // each returns an empty list, so one bad file leaves a directory scan running, while
        // interrupts and SystemExit are re-raised.
        if (e.matches(PyExc_SyntaxError)) {
            log_failure(kx::log::WARNING, "Syntax error in ", file_path, e.value());
            return py::list();
        }
        if (e.matches(PyExc_UnicodeDecodeError)) {
            log_failure(kx::log::WARNING, "Encoding error in ", file_path, e.value());
            return py::list();
        }
        if (e.matches(PyExc_Exception)) {
            log_failure(kx::log::ERROR, "Unexpected error scanning ", file_path, e.value());
            return py::list();
        }
        throw;
    }
}

py::object scan_directory(py::handle directory_path) {
    // The records of every file stay alive until the end (no cycles among
    // them): a collection would only walk them again and again.
    kx::CollectorPause no_gc;
    py::list results;
    py::object walker = module_attr(KX_NAME("FileWalker"));
    py::object files = walker.attr("walk_python_files")(directory_path);
    for (py::handle path : files) {
        log_lazy(kx::log::INFO, [&] { return kx::log::concat({KX_NAME("Scanning: "), path}); });
        // scan_file is looked up on the module for each file, so a rebound scan_file is the one
        // called.
        py::object records = module_attr(KX_NAME("scan_file"))(path);
        results.attr("extend")(records);
    }
    return results;
}

void bind_entry_points(py::module_ m) {
    m.def("scan_file", [](py::handle file_path) { return scan_file(file_path); }, py::arg("file_path"));
    m.def("scan_directory", [](py::handle directory_path) { return scan_directory(directory_path); },
          py::arg("directory_path"));
}

}  // namespace kx::scan
