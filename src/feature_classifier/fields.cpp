/*
 * Provides the field readers declared in fields.hpp. get behaves like dict.get: it reads exact
 * dicts through the C API and asks any other object through its own get method. Lowered lowers a
 * value once so that callers can test several needles against the same field cheaply. equal_text
 * and text_form supply the exact-match and str(value or "") forms that the trait rules use.
 */
#include "fields.hpp"

#include <cstring>
#include <string_view>

namespace kx::classifier {

// For an exact dict, a missing key returns dflt, or None when dflt is null; a lookup error such as
// an unhashable key is re-raised rather than treated as missing.
py::object get(py::handle obj, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt ? dflt : py::none());
    }
    // Any other object is asked through its own get, and dflt is passed only when given; an object
    // with no get fails on the attribute lookup.
    py::object method = kx::steal(PyObject_GetAttr(obj.ptr(), KX_NAME("get").ptr()));
    return dflt ? method(key, dflt) : method(key);
}

py::object get_set_or(py::handle obj, py::handle key, py::handle fallback) {
    py::object v = get(obj, key);
    // Any falsy value gives fallback, not only a missing key: an empty string or 0 stored under
    // key also yields fallback.
    return kx::truthy(v) ? v : py::reinterpret_borrow<py::object>(fallback);
}



namespace {

inline unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// needle (lower-case ASCII) in the ASCII text, compared with the text lowered.
bool ascii_icontains(const unsigned char* hay, size_t n, const unsigned char* needle, size_t m) {
    if (m == 0) return true;
    if (m > n) return false;
    const unsigned char first = needle[0];
    // Each start position is tried after a cheap first-character test; e.g. "tool" in "MyTool"
    // matches at position 2 once 'T' is lowered.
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
    // An exact ASCII str is kept as is and lowered byte by byte below; anything else goes through
    // its own lower(), so non-ASCII text and subclasses follow Python's rules.
    if (PyUnicode_CheckExact(value.ptr()) && PyUnicode_IS_ASCII(value.ptr())) {
        text_ = py::reinterpret_borrow<py::object>(value);
    } else {
        text_ = call_lower(value);
    }
    ascii_ = PyUnicode_CheckExact(text_.ptr()) && PyUnicode_IS_ASCII(text_.ptr());
    if (!ascii_) return;
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text_.ptr()));
    // Longer ASCII texts are not copied; contains lowers them byte by byte on every call instead.
    if (n > kInline) return;  // lowered on the fly
    const unsigned char* data = PyUnicode_1BYTE_DATA(text_.ptr());
    for (size_t i = 0; i < n; ++i) low_[i] = static_cast<char>(ascii_lower(data[i]));
    size_ = n;
}

bool Lowered::contains(py::handle needle) const {
    // A default-built Lowered, which text_form gives for a falsy value, stands for the empty text,
    // so only an empty needle matches it.
    if (!text_) return PyUnicode_GET_LENGTH(needle.ptr()) == 0;
    PyObject* t = text_.ptr();
    const size_t m = static_cast<size_t>(PyUnicode_GET_LENGTH(needle.ptr()));
    const char* nd = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(needle.ptr()));
    if (ascii_) {
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(t));
        // Short texts are searched in the pre-lowered buffer; e.g. "VectorRetriever" is held as
        // "vectorretriever", which contains "retriever".
        if (n <= kInline) return std::string_view(low_, size_).find(std::string_view(nd, m)) != std::string_view::npos;
        return ascii_icontains(PyUnicode_1BYTE_DATA(t), n, PyUnicode_1BYTE_DATA(needle.ptr()), m);
    }
    int r = PySequence_Contains(t, needle.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equal_text(py::handle value, py::handle name) {
    PyObject *a = value.ptr(), *b = name.ptr();
    if (a == b) return true;
    if (a == Py_None) return false;
    if (PyUnicode_CheckExact(a)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        // Two exact strs are equal when length, storage kind and raw data all match; CPython
        // stores each str in its narrowest kind, so equal texts share a kind.
        return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
               std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
    }
    // Other types, str subclasses included, are compared through Python's ==.
    return kx::equal(value, name);
}

Lowered text_form(py::handle value) {
    // None, "", 0 or an empty container all give the empty text.
    if (!kx::truthy(value)) return Lowered();
    if (PyUnicode_CheckExact(value.ptr())) return Lowered(value);
    return Lowered(kx::str_of(value));
}

}  // namespace kx::classifier
