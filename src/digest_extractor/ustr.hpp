// Direct, read-only access to the code points of a Python str without copying.
#pragma once

#include "py.hpp"
#include "text.hpp"

#include <cstdint>

namespace kx::digest {

// Calls f(const CharT* data, Py_ssize_t length) with the str's own storage
// (Py_UCS1, Py_UCS2 or Py_UCS4 code units, one per code point).
template <class F>
decltype(auto) with_chars(py::handle s, F&& f) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND:
            return f(static_cast<const Py_UCS1*>(PyUnicode_DATA(o)), n);
        case PyUnicode_2BYTE_KIND:
            return f(static_cast<const Py_UCS2*>(PyUnicode_DATA(o)), n);
        default:
            return f(static_cast<const Py_UCS4*>(PyUnicode_DATA(o)), n);
    }
}

// The character classes of Python's `re` on str patterns.
inline bool re_word(uint32_t c) {
    if (c < 128) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}
inline bool ascii_upper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_alpha(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }
inline bool ident_start(uint32_t c) { return ascii_alpha(c) || c == '_'; }
inline bool ident_char(uint32_t c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; }
inline bool upper_ident_char(uint32_t c) { return ascii_upper(c) || ascii_digit(c) || c == '_'; }

// `[A-Z][A-Z0-9_]{2,}\s*=` at s, not reaching `limit`: the end of the name, or -1.
// `eq` gets the position of the "=".
template <class C>
inline Py_ssize_t upper_assign_at(const C* d, Py_ssize_t s, Py_ssize_t limit, Py_ssize_t& eq) {
    if (s >= limit || !ascii_upper(d[s])) return -1;
    Py_ssize_t k = s + 1;
    while (k < limit && upper_ident_char(d[k])) ++k;
    if (k - (s + 1) < 2) return -1;
    Py_ssize_t q = k;
    while (q < limit && kx::text::is_space(d[q])) ++q;
    if (q >= limit || d[q] != '=') return -1;
    eq = q;
    return k;
}

// True when data[pos..] starts with the ASCII literal `lit`.
template <class C>
inline bool has_at(const C* data, Py_ssize_t n, Py_ssize_t pos, const char* lit) {
    for (Py_ssize_t i = 0; lit[i]; ++i) {
        if (pos + i >= n || static_cast<uint32_t>(data[pos + i]) != static_cast<unsigned char>(lit[i])) return false;
    }
    return true;
}

// A new str holding s[begin:end].
inline py::str slice(py::handle s, Py_ssize_t begin, Py_ssize_t end) {
    PyObject* r = PyUnicode_Substring(s.ptr(), begin, end);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// a + b for two str objects.
inline py::str concat(py::handle a, py::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// a + "." + b
inline py::str dotted(py::handle a, py::handle b) { return concat(concat(a, KX_NAME(".")), b); }

}  // namespace kx::digest
