#include "source_file.hpp"

#include <fcntl.h>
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

namespace kx::files {

namespace {

// An OSError about the temporary file, told about the target instead (same
// kind, errno and text).
[[noreturn]] void raise_for_target(py::error_already_set& e, py::handle tmp, py::handle target) {
    if (e.matches(PyExc_OSError)) {
        py::object exc = e.value();
        py::object filename = exc.attr("filename");
        if (!filename.is_none() && filename.equal(tmp)) {
            py::object renamed = py::type::of(exc)(exc.attr("errno"), exc.attr("strerror"), target);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(renamed.ptr())), renamed.ptr());
            throw py::error_already_set();
        }
    }
    throw;
}

}  // namespace

void write_bytes_atomic(py::handle path, py::handle data) {
    py::handle os = kx::cached_module("os");
    py::object target = os.attr("fspath")(path);
    py::object folder = os.attr("path").attr("dirname")(target);
    py::object name = os.attr("path").attr("basename")(target);
    // An empty folder part means the working folder; the temporary name keeps
    // the type (str or bytes) of the path.
    bool is_bytes = PyBytes_Check(target.ptr());
    py::object token = py::bytes(os.attr("urandom")(6)).attr("hex")();
    py::object tmp_name = py::str(".{}.{}.tmp").format(is_bytes ? os.attr("fsdecode")(name) : name, token);
    if (is_bytes) tmp_name = os.attr("fsencode")(tmp_name);
    py::object tmp = os.attr("path").attr("join")(folder, tmp_name);
    py::object fd;
    try {
        fd = os.attr("open")(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } catch (py::error_already_set& e) {
        raise_for_target(e, tmp, target);
    }
    try {
        py::object f;
        try {
            f = kx::cached_module("builtins").attr("open")(fd, py::str("wb"));
        } catch (py::error_already_set&) {
            os.attr("close")(fd);
            throw;
        }
        try {
            f.attr("write")(data);
            f.attr("flush")();
            os.attr("fsync")(f.attr("fileno")());
        } catch (py::error_already_set&) {
            try { f.attr("close")(); } catch (py::error_already_set&) {}
            throw;
        }
        f.attr("close")();
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set& e) {
        // The leftover temporary file goes; the error names the target.
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        raise_for_target(e, tmp, target);
    }
}

void write_text_atomic(py::handle path, py::handle text, const char* encoding) {
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), encoding, "strict");
    if (!b) throw py::error_already_set();
    write_bytes_atomic(path, py::reinterpret_steal<py::object>(b));
}

}  // namespace kx::files
