/*
 * Matches call strings against shell-style patterns on Unicode code points and scores how specific
 * each pattern is. prepare turns a pattern's text into a Pattern once: written and lower-cased
 * code points, a wildcard flag, a compiled regex only when "[" appears, and the base score. fits
 * then tests a lower-cased call against that Pattern: the regex first, else plain equality when
 * there is no wildcard, else the glob matcher. head_of and head_bonus give the call's first dotted
 * part and whether a pattern starts with it.
 */
#include "wildcard.hpp"

#include "text.hpp"

namespace kx::preg {

U32 code_points(py::handle s) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    U32 out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

// ASCII strings are lowered by adding 32 to A to Z; any other string goes through str.lower(),
// whose result can differ in length from the input.
U32 lowered_code_points(py::handle s) {
    PyObject* o = s.ptr();
    if (PyUnicode_IS_ASCII(o)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        const Py_UCS1* d = PyUnicode_1BYTE_DATA(o);
        U32 out(static_cast<size_t>(n), U'\0');
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS1 c = d[i];
            out[static_cast<size_t>(i)] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        }
        return out;
    }
    return code_points(kx::text::lower(s));
}

// Example: "openai.chat" has no wildcard and one dot, so it scores 1000 + 10*11 + 50 = 1160;
// "openai.*" scores 10*(8-1) + 50 - 100 = 20.
long long base_specificity(const U32& p) {
    long long score = 0;
    long long stars = 0, qmarks = 0, dots = 0;
    for (char32_t c : p) {
        if (c == U'*')
            ++stars;
        else if (c == U'?')
            ++qmarks;
        else if (c == U'.')
            ++dots;
    }
    if (stars == 0 && qmarks == 0) score += 1000;
    score += 10 * (static_cast<long long>(p.size()) - stars - qmarks);
    score += 50 * dots;
    score -= 100 * stars;
    score -= 50 * qmarks;
    return score;
}

// "openai.chat.create" gives "openai"; a call with no dot is its own head.
U32 head_of(const U32& call) {
    size_t dot = call.find(U'.');
    return dot == U32::npos ? call : call.substr(0, dot);
}

// True when the pattern begins with the head; an empty head always counts.
bool head_bonus(const U32& pattern, const U32& head) {
    return pattern.size() >= head.size() && pattern.compare(0, head.size(), head) == 0;
}

namespace {

// "*" and "?" only: "?" is any one code point, "*" any run (line breaks included).
bool glob(const U32& p, const U32& s) {
    // Greedy matching with one backtrack point: on a mismatch, the last "*" seen takes one more
    // code point and matching resumes just after it.
    size_t pi = 0, si = 0;
    size_t star = U32::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == U'*') {  // before the literal test: "*" also fits a "*"
            star = pi++;
            mark = si;
        } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == s[si])) {
            ++pi;
            ++si;
        } else if (star != U32::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    // Trailing stars match the empty rest, so "a*" fits "a".
    return pi == p.size();
}

}  // namespace

Pattern prepare(py::handle text) {
    Pattern p;
    p.text = py::reinterpret_borrow<py::object>(text);
    p.written = code_points(text);
    p.lower = lowered_code_points(text);
    p.wild = p.written.find_first_of(U"*?") != U32::npos;
    // A "[" anywhere sends the pattern to the regex path, so its fnmatch meaning as a bracket set
    // is kept.
    if (p.lower.find(U'[') != U32::npos) {
        // Bracket sets follow the interpreter's own translation exactly.
        py::object lowered = kx::text::lower(text);
        py::object translated = kx::cached_module("fnmatch").attr("translate")(lowered);
        p.regex = kx::cached_module("re").attr("compile")(translated).attr("match");
    }
    p.base = base_specificity(p.written);
    return p;
}

bool fits(const Pattern& p, const U32& call_lower, py::handle call_text) {
    if (p.regex) {
        // Calls the compiled pattern's match; any non-None result counts as a hit, and an error
        // raised by the call propagates.
        PyObject* m = PyObject_CallOneArg(p.regex.ptr(), call_text.ptr());
        if (!m) throw py::error_already_set();
        bool hit = m != Py_None;
        Py_DECREF(m);
        return hit;
    }
    // Without wildcards the lowered texts must be equal as whole strings.
    if (!p.wild) return p.lower == call_lower;
    return glob(p.lower, call_lower);
}

}  // namespace kx::preg
