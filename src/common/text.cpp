/*
 * Case changes, code-point conversion, URL userinfo removal and splitting for Python str objects
 * and UTF-8 strings. All-ASCII input is changed here byte by byte. Other text goes through the
 * str's own lower() or upper() method, and the UTF-8 variants convert to a str and back for that.
 * A method result that is not a str raises TypeError.
 */
#include "text.hpp"

namespace kx::text {

namespace {

// Calls the named method with no arguments. The new reference is stolen into `result`, checked to
// be a str, then handed to the returned str.
py::str call_method(py::handle s, py::handle name) {
    PyObject* r = PyObject_CallMethodNoArgs(s.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(r);
    require_str(result);
    return py::reinterpret_steal<py::str>(result.release());
}

// ASCII case change of an ASCII str; returns the same object when nothing changes.
py::str ascii_case(py::handle s, bool to_lower) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const Py_UCS1* d = PyUnicode_1BYTE_DATA(o);
    const Py_UCS1 lo = to_lower ? 'A' : 'a';
    const Py_UCS1 hi = to_lower ? 'Z' : 'z';
    Py_ssize_t i = 0;
    while (i < n && !(d[i] >= lo && d[i] <= hi)) ++i;
    if (i == n) return py::reinterpret_borrow<py::str>(s);
    // A maximum character of 127 gives a one-byte ASCII string of the same length. Each letter
    // moves by 32: 'A' (65) becomes 'a' (97).
    PyObject* r = PyUnicode_New(n, 127);
    if (!r) throw py::error_already_set();
    Py_UCS1* out = PyUnicode_1BYTE_DATA(r);
    for (Py_ssize_t k = 0; k < n; ++k) {
        Py_UCS1 c = d[k];
        out[k] = (c >= lo && c <= hi) ? static_cast<Py_UCS1>(to_lower ? c + 32 : c - 32) : c;
    }
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace

void require_str(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return;
    PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

py::str lower(py::handle s) {
    // Only a str that is all ASCII takes the fast path; any other object or non-ASCII text calls
    // its own lower().
    if (PyUnicode_Check(s.ptr()) && PyUnicode_IS_ASCII(s.ptr())) return ascii_case(s, true);
    return call_method(s, KX_NAME("lower"));
}

py::str upper(py::handle s) {
    if (PyUnicode_Check(s.ptr()) && PyUnicode_IS_ASCII(s.ptr())) return ascii_case(s, false);
    return call_method(s, KX_NAME("upper"));
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string lower_utf8(std::string_view s) {
    if (is_ascii(s)) {
        std::string r(s);
        for (auto& c : r)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return r;
    }
    py::str low = lower(make_str(s));
    return std::string(utf8(low));
}

std::string upper_utf8(std::string_view s) {
    if (is_ascii(s)) {
        std::string r(s);
        for (auto& c : r)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return r;
    }
    py::str up = upper(make_str(s));
    return std::string(utf8(up));
}

std::vector<uint32_t> code_points(py::handle s) {
    require_str(s);
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    std::vector<uint32_t> out(static_cast<size_t>(n));
    // PyUnicode_READ reads the string whether it stores 1, 2 or 4 bytes per character.
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

py::str from_code_points(const uint32_t* data, size_t n) {
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data, static_cast<Py_ssize_t>(n));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::object url_without_userinfo(py::handle url) {
    py::object same = py::reinterpret_borrow<py::object>(url);
    // A non-str, or a str without '@', is returned as the same object.
    if (!PyUnicode_Check(url.ptr()) || PySequence_Contains(url.ptr(), KX_NAME("@").ptr()) != 1) return same;
    std::vector<uint32_t> cps = code_points(url);
    size_t start = 0;
    // The authority starts after the first "://" found before any '/', '?', '#' or '@'. Without
    // one it starts at 0, so "user@host" is stripped too.
    for (size_t i = 0; i + 2 < cps.size(); ++i) {
        if (cps[i] == '/' || cps[i] == '?' || cps[i] == '#' || cps[i] == '@') break;
        if (cps[i] == ':' && cps[i + 1] == '/' && cps[i + 2] == '/') {
            start = i + 3;
            break;
        }
    }
    size_t end = start;
    while (end < cps.size() && cps[end] != '/' && cps[end] != '?' && cps[end] != '#') ++end;
    size_t at = end;
    for (size_t i = start; i < end; ++i) {
        if (cps[i] == '@') at = i;
    }
    if (at == end) return same;
    std::vector<uint32_t> out(cps.begin(), cps.begin() + static_cast<long>(start));
    out.insert(out.end(), cps.begin() + static_cast<long>(at + 1), cps.end());
    return from_code_points(out);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    // There is always at least one piece: "" gives one empty view and "a,,b" gives three. The
    // views point into `s`, which must outlive them.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

}  // namespace kx::text
