// Shell-style wildcard patterns and their specificity scores, on code points.
#pragma once

#include "py.hpp"

#include <string>

namespace kx::preg {

using U32 = std::u32string;

// Code points of a str, as written and lower-cased (str.lower()).
U32 code_points(py::handle s);
U32 lowered_code_points(py::handle s);

// One pattern prepared for matching call strings.
struct Pattern {
    py::object text;     // the pattern as written in the entry
    U32 written;         // its code points
    U32 lower;           // lower-cased
    bool wild = false;   // contains "*" or "?"
    py::object regex;    // compiled match function for patterns with "[" (else null)
    long long base = 0;  // specificity without the head bonus
};

Pattern prepare(py::handle text);

// Whole-string wildcard match of lower-cased texts (Python's fnmatch rules).
// `call_text` is the lower-cased call string as a str, used by bracket patterns.
bool fits(const Pattern& p, const U32& call_lower, py::handle call_text);

// Specificity without and with the head bonus.
long long base_specificity(const U32& pattern);
U32 head_of(const U32& call);
bool head_bonus(const U32& pattern, const U32& head);

}  // namespace kx::preg
