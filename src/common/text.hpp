// Text helpers with Python's semantics: code points, Unicode case mapping,
// whitespace. ASCII fast paths give results identical to Python's str methods.
#pragma once

#include "py.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::text {

// Python's str.isspace() for one code point (the 29 code points of "\s" in
// Python's re on str patterns).
inline bool is_space(uint32_t cp) {
    if (cp < 128) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(cp));
}

// Length in code points of a str; len(s) for anything else (TypeError for a
// value without a length).
inline Py_ssize_t cp_len(py::handle s) {
    if (PyUnicode_Check(s.ptr())) return PyUnicode_GET_LENGTH(s.ptr());
    Py_ssize_t n = PyObject_Length(s.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// str.lower() / str.upper(): full Unicode mappings (final sigma, one to many).
// A value that is not a str gets its own lower()/upper() called, so that it
// fails as it would in Python (AttributeError); one whose result is no str
// (bytes) raises TypeError.
py::str lower(py::handle s);
py::str upper(py::handle s);

// The same for valid UTF-8 text (identifiers, dotted names); ASCII is done natively.
std::string lower_utf8(std::string_view s);
std::string upper_utf8(std::string_view s);
bool is_ascii(std::string_view s);

// Code points of a str (TypeError for anything else), and a str from code
// points.
std::vector<uint32_t> code_points(py::handle s);
py::str from_code_points(const uint32_t* data, size_t n);
inline py::str from_code_points(const std::vector<uint32_t>& v) { return from_code_points(v.data(), v.size()); }

// TypeError "expected str, not <type>" unless `obj` is a str.
void require_str(py::handle obj);

// A URL without the user information of its authority, the credentials
// before the last "@" ahead of the first "/", "?" or "#", with or without a
// scheme: "https://user:token@host/x" -> "https://host/x", "user:token@host"
// -> "host". A str without it, and any other value, comes back as it is.
py::object url_without_userinfo(py::handle url);

// Byte-string helpers for ASCII / UTF-8 text.
std::vector<std::string_view> split(std::string_view s, char sep);
inline bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace kx::text
