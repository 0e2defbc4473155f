/*
 * Gives the matchers byte views of Python str objects and Python-compatible lower-casing. A str is
 * read as its cached UTF-8, or as a surrogatepass copy when it holds a lone surrogate. Lower-cased
 * bytes turn back into a str through to_str.
 */
#include "matching/match_text.hpp"

#include "text.hpp"

namespace kx::scan::mt {

void require_str(py::handle obj, const char* what) {
    if (!PyUnicode_Check(obj.ptr()))
        kx::raise(PyExc_TypeError, std::string(what) + " must be str, not " + Py_TYPE(obj.ptr())->tp_name);
}

// The returned view points either into the str's own UTF-8 cache, valid while `s` lives, or into
// `buf`, valid while `buf` is unchanged.
std::string_view bytes_of(py::handle s, std::string& buf) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p) return std::string_view(p, static_cast<size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    buf.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return buf;
}

std::string bytes_copy(py::handle s) {
    std::string buf;
    std::string_view v = bytes_of(s, buf);
    return std::string(v);
}

// view_ may point into buf_, which is why copying is deleted.
Text::Text(py::handle s) : obj_(s) {
    require_str(s, "call_string");
    view_ = bytes_of(s, buf_);
}

py::str to_str(std::string_view bytes) {
    return kx::steal<py::str>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass"));
}

// Non-ASCII text goes through Python's str.lower, which can change the length, e.g. "İ" becomes
// two code points.
std::string lower(std::string_view text) {
    if (kx::text::is_ascii(text)) {
        std::string r(text);
        for (auto& c : r)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return r;
    }
    py::str low = kx::text::lower(to_str(text));
    return bytes_copy(low);
}

std::vector<std::string_view> segments(std::string_view text) { return kx::text::split(text, '.'); }

bool py_contains(py::handle hay, py::handle needle) {
    int r = PySequence_Contains(hay.ptr(), needle.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}


}  // namespace kx::scan::mt
