#include "source_file.hpp"

#include <sys/stat.h>

namespace kx::files {

py::str read_text(py::handle path, const char* encoding) {
    // The builtin open() gives the interpreter's exact errors and newline
    // translation; reading happens in one call.
    py::handle builtins = kx::cached_module("builtins");
    py::object f = encoding ? builtins.attr("open")(path, py::str("r"), py::arg("encoding") = encoding)
                            : builtins.attr("open")(path, py::str("r"));
    py::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        try { f.attr("close")(); } catch (py::error_already_set&) {}
        throw;
    }
    f.attr("close")();
    return py::reinterpret_borrow<py::str>(text);
}

py::str read_text_utf8(py::handle path) { return read_text(path, "utf-8"); }

py::str read_source_utf8(py::handle path) {
    py::str text = read_text_utf8(path);
    PyObject* o = text.ptr();
    if (PyUnicode_GET_LENGTH(o) > 0 && PyUnicode_READ_CHAR(o, 0) == 0xFEFF) {
        PyObject* r = PyUnicode_Substring(o, 1, PyUnicode_GET_LENGTH(o));
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(r);
    }
    return text;
}

bool is_regular_file(py::handle path) {
    py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fs) throw py::error_already_set();
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(fs.ptr(), &encoded)) throw py::error_already_set();
    py::object b = py::reinterpret_steal<py::object>(encoded);
    struct stat st;
    if (::stat(PyBytes_AS_STRING(b.ptr()), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

}  // namespace kx::files
