// scan_file and scan_directory: the file and folder entry points.
#include "detection/scanner.hpp"
#include "scanner_core.hpp"
#include "source_file.hpp"

#include <errno.h>
#include <sys/stat.h>

namespace kx::scan {

namespace {

void log_failure(int level, const char* prefix, py::handle file_path, py::handle error) {
    auto lg = logger();
    if (lg.enabled(level)) lg.log(level, kx::log::concat({py::str(prefix), file_path, KX_NAME(": "), error}));
}

}  // namespace

// Refuses, without opening it, a path that exists but is no regular file (a
// folder, a FIFO, a device): reading such a thing could block forever.
void require_regular_file(py::handle file_path) {
    PyObject* fsp = PyOS_FSPath(file_path.ptr());
    if (!fsp) throw py::error_already_set();
    py::object p = py::reinterpret_steal<py::object>(fsp);
    PyObject* b = PyUnicode_Check(p.ptr()) ? PyUnicode_EncodeFSDefault(p.ptr()) : (Py_INCREF(p.ptr()), p.ptr());
    if (!b) throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(b);
    if (!PyBytes_Check(b)) return;
    struct stat st;
    if (::stat(PyBytes_AS_STRING(b), &st) != 0) return;  // the read reports the missing file
    if (S_ISREG(st.st_mode)) return;
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    const char* msg = S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file";
    py::object exc_type = py::reinterpret_borrow<py::object>(S_ISDIR(st.st_mode) ? PyExc_IsADirectoryError
                                                                                  : PyExc_OSError);
    PyErr_SetObject(exc_type.ptr(), py::make_tuple(err, py::str(msg), file_path).ptr());
    throw py::error_already_set();
}

py::object scan_file(py::handle file_path) {
    try {
        require_regular_file(file_path);
        py::str source = kx::files::read_source_utf8(file_path);
        py::object scanner_cls = module_attr(KX_NAME("ASTScanner"));
        py::object scanner = scanner_cls(file_path, source);
        return scanner.attr("scan_source")();
    } catch (py::error_already_set& e) {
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
    py::list results;
    py::object walker = module_attr(KX_NAME("FileWalker"));
    py::object files = walker.attr("walk_python_files")(directory_path);
    for (py::handle path : files) {
        auto lg = logger();
        if (lg.enabled(kx::log::INFO)) lg.log(kx::log::INFO, kx::log::concat({KX_NAME("Scanning: "), path}));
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
