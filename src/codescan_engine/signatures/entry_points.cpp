// extract_signatures_from_file/_directory and extract_context_from_file/
// _directory: one file's records, or every Python file's under a folder.
#include "signatures/extractor.hpp"

#include "log.hpp"
#include "py_ops.hpp"
#include "scanner_core.hpp"
#include "source_file.hpp"

namespace kx::scan::sig {

namespace {

// The file's text, read as the interpreter reads Python source (what is not
// a regular file is refused before a byte is read), and a new extractor.
std::pair<py::object, py::object> open_file(py::handle file_path) {
    py::object source = kx::files::read_python_source(file_path);
    py::object extractor = module_attr(KX_NAME("FeatureSignatureExtractor"))(file_path);
    return {source, extractor};
}

py::object signatures_from_file(py::handle file_path) {
    try {
        ParseScope scope;
        auto [source, extractor] = open_file(file_path);
        return call_self(extractor, KX_NAME("extract_from_source"), {source});
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_UnicodeDecodeError)) {
            log_line(kx::log::WARNING, {KX_NAME("Encoding error in "), file_path, KX_NAME(": "), e.value()});
            return py::list();
        }
        if (!e.matches(PyExc_Exception)) throw;
        log_line(kx::log::ERROR,
                 {KX_NAME("Unexpected error extracting signatures from "), file_path, KX_NAME(": "), e.value()});
        return py::list();
    }
}

py::object context_from_file(py::handle file_path) {
    try {
        ParseScope scope;  // the context pass reuses the signature pass's tree
        auto [source, extractor] = open_file(file_path);
        py::object signatures = call_self(extractor, KX_NAME("extract_from_source"), {source});
        return call_self(extractor, KX_NAME("extract_context"), {signatures, source});
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) {
            log_line(kx::log::ERROR, {KX_NAME("File not found: "), file_path});
            return py::list();
        }
        if (!e.matches(PyExc_Exception)) throw;
        log_line(kx::log::ERROR,
                 {KX_NAME("Unexpected error extracting context from "), file_path, KX_NAME(": "), e.value()});
        return py::list();
    }
}

// The file function `file_fn` (looked up on the module at each call) over
// the walker's files, concatenated.
py::object from_directory(py::handle directory_path, py::handle file_fn, py::handle debug_prefix) {
    py::list results;
    py::object walker = module_attr(KX_NAME("FileWalker"));
    py::object files = walker.attr("walk_python_files")(directory_path);
    for (py::handle path : files) {
        log_line(kx::log::DEBUG, {debug_prefix, path});
        py::object records = module_attr(file_fn)(path);
        kx::steal(PyObject_CallMethodOneArg(results.ptr(), KX_NAME("extend").ptr(), records.ptr()));
    }
    return results;
}

}  // namespace

void bind_entry_points(py::module_ m) {
    m.def("extract_signatures_from_file", [](py::handle file_path) { return signatures_from_file(file_path); },
          py::arg("file_path"));
    m.def("extract_signatures_from_directory",
          [](py::handle directory_path) {
              return from_directory(directory_path, KX_NAME("extract_signatures_from_file"),
                                    KX_NAME("Extracting signatures from: "));
          },
          py::arg("directory_path"));
    m.def("extract_context_from_file", [](py::handle file_path) { return context_from_file(file_path); },
          py::arg("file_path"));
    m.def("extract_context_from_directory",
          [](py::handle directory_path) {
              return from_directory(directory_path, KX_NAME("extract_context_from_file"),
                                    KX_NAME("Extracting context from: "));
          },
          py::arg("directory_path"));
}

}  // namespace kx::scan::sig
