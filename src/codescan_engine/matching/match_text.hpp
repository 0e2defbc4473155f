// Text helpers of the matchers: byte views of str objects and case folding with
// Python's semantics.
//
// A str is viewed as its UTF-8 bytes; a str that holds a lone surrogate is
// viewed in the "surrogatepass" form instead. That form keeps code points
// distinct and self-synchronising, so substring and equality tests on the bytes
// give the same answers as Python's on the code points.
#pragma once

#include "py.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kx::scan::mt {

// A str argument seen as bytes. Raises TypeError for a non-str.
class Text {
public:
    explicit Text(py::handle s);
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    std::string_view view() const { return view_; }
    py::handle obj() const { return obj_; }

private:
    py::handle obj_;
    std::string buf_;
    std::string_view view_;
};

// Bytes of a str (see above); `buf` holds them when they are not the str's own.
std::string_view bytes_of(py::handle s, std::string& buf);
std::string bytes_copy(py::handle s);

// str.lower() of the text, as bytes.
std::string lower(std::string_view text);
// A str back from bytes made by the functions above.
py::str to_str(std::string_view bytes);

// text.split(".")
std::vector<std::string_view> segments(std::string_view text);

// The last two items of text.split(".") without building the list (a dot
// byte never occurs inside the encoding of another code point).
struct Tail {
    bool two = false;               // len(parts) >= 2
    std::string_view last;          // parts[-1]
    std::string_view before_last;   // parts[-2] when `two`
};
inline Tail tail_segments(std::string_view text) {
    Tail t;
    size_t p = text.rfind('.');
    if (p == std::string_view::npos) {
        t.last = text;
        return t;
    }
    t.two = true;
    t.last = text.substr(p + 1);
    size_t q = p == 0 ? std::string_view::npos : text.rfind('.', p - 1);
    t.before_last = q == std::string_view::npos ? text.substr(0, p) : text.substr(q + 1, p - q - 1);
    return t;
}

inline bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Python's `needle in hay` for a table item that is not a str.
bool py_contains(py::handle hay, py::handle needle);

// The argument must be a str (the matchers are only ever given text).
void require_str(py::handle obj, const char* what);

}  // namespace kx::scan::mt
