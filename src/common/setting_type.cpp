/*
 * Checks a configuration value against the kind a setting expects and builds the message that
 * refuses it. problem decides the fit: None is judged only by null_allowed, and any other value by
 * fits. On a mismatch it joins the setting's name, expected's wording for the kind and kind_of's
 * naming of the value through log::concat. An empty py::object means the value fits.
 */
#include "setting_type.hpp"

#include "log.hpp"

namespace kx::setting {
namespace {

bool fits(py::handle value, Kind kind) {
    switch (kind) {
        case Kind::Text:
            return PyUnicode_Check(value.ptr());
        case Kind::Path: {
            if (PyUnicode_Check(value.ptr())) return true;
            // Path also takes any os.PathLike instance; isinstance can run Python code and fail,
            // and that error is thrown on.
            int is_path = PyObject_IsInstance(value.ptr(), kx::cached_module("os").attr("PathLike").ptr());
            if (is_path < 0) throw py::error_already_set();
            return is_path == 1;
        }
        case Kind::Flag:
            return PyBool_Check(value.ptr());
    }
    return false;
}

const char* expected(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "text";
        case Kind::Path:
            return "text (a folder path)";
        case Kind::Flag:
            return "true or false";
    }
    return "";
}

}  // namespace

py::str kind_of(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None) return py::str("null");
    if (PyUnicode_Check(v)) return py::str("text");
    // Tested before the number case because bool is a subclass of int: True would otherwise be
    // named "a number".
    if (PyBool_Check(v)) return py::str("a boolean");
    if (PyLong_Check(v) || PyFloat_Check(v)) return py::str("a number");
    if (PyList_Check(v) || PyTuple_Check(v)) return py::str("a list");
    if (PyDict_Check(v)) return py::str("an object");
    return kx::log::concat({KX_NAME("a value of type "), py::str(Py_TYPE(v)->tp_name)});
}

py::object problem(const char* name, py::handle value, Kind kind, bool null_allowed) {
    if (value.is_none() ? null_allowed : fits(value, kind)) return py::object();
    return kx::log::concat({KX_NAME("setting '"), py::str(name), KX_NAME("' must be "), py::str(expected(kind)),
                            KX_NAME(", not "), kind_of(value)});
}

}  // namespace kx::setting
