#include "fields.hpp"

#include <cstring>

namespace kx::classifier {

py::object get(py::handle obj, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt ? dflt : py::none());
    }
    py::object method = kx::steal(PyObject_GetAttr(obj.ptr(), KX_NAME("get").ptr()));
    return dflt ? method(key, dflt) : method(key);
}

py::object get_set_or(py::handle obj, py::handle key, py::handle fallback) {
    py::object v = get(obj, key);
    return kx::truthy(v) ? v : py::reinterpret_borrow<py::object>(fallback);
}



namespace {

inline unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// needle (lower-case ASCII) in the ASCII text, compared with the text lowered.
bool ascii_icontains(const unsigned char* hay, size_t n, const unsigned char* needle, size_t m) {
    if (m == 0) return true;
    if (m > n) return false;
    const unsigned char first = needle[0];
    for (size_t i = 0; i + m <= n; ++i) {
        if (ascii_lower(hay[i]) != first) continue;
        size_t k = 1;
        while (k < m && ascii_lower(hay[i + k]) == needle[k]) ++k;
        if (k == m) return true;
    }
    return false;
}

py::object call_lower(py::handle value) {
    return kx::steal(PyObject_CallMethodNoArgs(value.ptr(), KX_NAME("lower").ptr()));
}

}  // namespace

Lowered::Lowered(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr()) && PyUnicode_IS_ASCII(value.ptr())) {
        text_ = py::reinterpret_borrow<py::object>(value);
    } else {
        text_ = call_lower(value);
    }
    ascii_ = PyUnicode_CheckExact(text_.ptr()) && PyUnicode_IS_ASCII(text_.ptr());
}

bool Lowered::contains(py::handle needle) const {
    if (!text_) return PyUnicode_GET_LENGTH(needle.ptr()) == 0;
    PyObject* t = text_.ptr();
    if (ascii_) {
        return ascii_icontains(PyUnicode_1BYTE_DATA(t), static_cast<size_t>(PyUnicode_GET_LENGTH(t)),
                               PyUnicode_1BYTE_DATA(needle.ptr()), static_cast<size_t>(PyUnicode_GET_LENGTH(needle.ptr())));
    }
    int r = PySequence_Contains(t, needle.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

Lowered text_form(py::handle value) {
    if (!kx::truthy(value)) return Lowered();
    if (PyUnicode_CheckExact(value.ptr())) return Lowered(value);
    return Lowered(kx::str_of(value));
}

}  // namespace kx::classifier
