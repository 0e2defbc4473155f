// Native forms of the source-text searches of the schema and rubric rules,
// for ASCII windows. Each gives the first (leftmost) match that Python's `re`
// gives for the same pattern; other windows go to `re` itself.
//
// The name patterns all have the shape (\w*WORD\w*)\s*=\s*TAIL: the name
// group must end where its run of word characters ends (a word character can
// not start "\s*="), and the leftmost start of a match is the start of that
// run, so the first match is the first word run that holds WORD and is
// followed by "\s*=\s*TAIL". Each "=" closes at most one such run (the one
// before it, past spaces only) and the runs come in the order of their "=",
// so the search goes from "=" to "=" and looks back for the run.
#include "metadata/textsearch.hpp"

#include "text.hpp"

#include <cstring>

namespace kx::scan::md {

namespace {

struct Ascii {
    const char* s;
    Py_ssize_t n;
};

inline bool word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// \s on ASCII text.
inline bool space(char c) { return kx::text::is_space(static_cast<unsigned char>(c)); }

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Index after "\s*=\s*" starting at i, or -1.
Py_ssize_t after_equals(const Ascii& t, Py_ssize_t i) {
    while (i < t.n && space(t.s[i])) ++i;
    if (i >= t.n || t.s[i] != '=') return -1;
    ++i;
    while (i < t.n && space(t.s[i])) ++i;
    return i;
}

bool contains_at(const Ascii& t, Py_ssize_t b, Py_ssize_t e, const char* w, bool ignore_case) {
    size_t wl = std::strlen(w);
    for (Py_ssize_t p = b; p + static_cast<Py_ssize_t>(wl) <= e; ++p) {
        size_t k = 0;
        while (k < wl && (ignore_case ? lower(t.s[p + k]) == w[k] : t.s[p + k] == w[k])) ++k;
        if (k == wl) return true;
    }
    return false;
}

// A quote that opens a one-line string: ' or " not followed by "".
bool single_quote_at(const Ascii& t, Py_ssize_t i) {
    if (i >= t.n) return false;
    if (t.s[i] == '\'') return true;
    if (t.s[i] != '"') return false;
    return !(i + 2 < t.n && t.s[i + 1] == '"' && t.s[i + 2] == '"');
}

bool triple_quote_at(const Ascii& t, Py_ssize_t i) {
    return i + 2 < t.n && t.s[i] == '"' && t.s[i + 1] == '"' && t.s[i + 2] == '"';
}

struct AcceptAll {
    bool operator()(Py_ssize_t, Py_ssize_t, Py_ssize_t) const { return true; }
};

// The first name assigned with `=` that `holds` a wanted word and whose value
// starts as `tail` wants (at j, past the spaces); `accept` may pass one over
// and go on looking.
template <typename Holds, typename Tail, typename Accept = AcceptAll>
bool first_name(const Ascii& t, Holds holds, Tail tail, Span& out, Accept accept = Accept()) {
    const char* s = t.s;
    Py_ssize_t from = 0;
    while (from < t.n) {
        const void* hit = std::memchr(s + from, '=', static_cast<size_t>(t.n - from));
        if (!hit) return false;
        Py_ssize_t eq = static_cast<const char*>(hit) - s;
        from = eq + 1;
        Py_ssize_t e = eq;
        while (e > 0 && space(s[e - 1])) --e;
        if (e == 0 || !word(s[e - 1])) continue;
        Py_ssize_t b = e - 1;
        while (b > 0 && word(s[b - 1])) --b;
        Py_ssize_t j = from;
        while (j < t.n && space(s[j])) ++j;
        if (tail(j) && holds(b, e) && accept(b, e, j)) {
            out = {b, e};
            return true;
        }
    }
    return false;
}

bool ascii_view(py::handle text, Ascii& t) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return false;
    t.s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr()));
    t.n = PyUnicode_GET_LENGTH(text.ptr());
    return true;
}

// Whether t[b, e) holds one of the rubric words, case ignored: one pass,
// each position tried against the word its letter can start.
bool holds_rubric_word(const Ascii& t, Py_ssize_t b, Py_ssize_t e) {
    auto rest_at = [&](Py_ssize_t p, const char* w, Py_ssize_t len) {
        if (p + len > e) return false;
        for (Py_ssize_t k = 1; k < len; ++k)
            if (lower(t.s[p + k]) != w[k]) return false;
        return true;
    };
    for (Py_ssize_t p = b; p < e; ++p) {
        switch (lower(t.s[p])) {
            case 'e':
                if (rest_at(p, "evaluator", 9)) return true;
                break;
            case 'r':
                if (rest_at(p, "rubric", 6)) return true;
                break;
            case 'c':
                if (rest_at(p, "criteria", 8)) return true;
                break;
            case 'j':
                if (rest_at(p, "judge", 5)) return true;
                break;
            case 'g':
                if (rest_at(p, "grading", 7)) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

bool is_ascii_text(py::handle text) { return PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr()); }

bool find_schema_name(py::handle text, Span& out) {
    Ascii t;
    if (!ascii_view(text, t)) return false;
    auto holds = [&](Py_ssize_t b, Py_ssize_t e) {
        return contains_at(t, b, e, "Schema", false) || contains_at(t, b, e, "schema", false);
    };
    auto tail = [&](Py_ssize_t j) { return j < t.n && (t.s[j] == '{' || t.s[j] == '['); };
    return first_name(t, holds, tail, out);
}

bool find_rubric_name(py::handle text, bool triple, Span& out) {
    Ascii t;
    if (!ascii_view(text, t)) return false;
    auto holds = [&](Py_ssize_t b, Py_ssize_t e) { return holds_rubric_word(t, b, e); };
    if (triple) return first_name(t, holds, [&](Py_ssize_t j) { return triple_quote_at(t, j); }, out);
    return first_name(t, holds, [&](Py_ssize_t j) { return single_quote_at(t, j); }, out);
}

bool find_rubric_name_either(py::handle text, Span& out, bool& triple) {
    Ascii t;
    if (!ascii_view(text, t)) return false;
    auto holds = [&](Py_ssize_t b, Py_ssize_t e) { return holds_rubric_word(t, b, e); };
    // The tails exclude each other; the first docstring-rule name is kept
    // while the one-line rule is looked for further on.
    bool have_triple = false;
    Span first_triple;
    auto tail = [&](Py_ssize_t j) { return single_quote_at(t, j) || (!have_triple && triple_quote_at(t, j)); };
    auto found = [&](Py_ssize_t b, Py_ssize_t e, Py_ssize_t j) {
        if (single_quote_at(t, j)) return true;
        have_triple = true;
        first_triple = {b, e};
        return false;
    };
    if (first_name(t, holds, tail, out, found)) {
        triple = false;
        return true;
    }
    if (!have_triple) return false;
    out = first_triple;
    triple = true;
    return true;
}

bool find_rubric_content(py::handle text, py::handle name, bool triple, Span& out) {
    Ascii t, nm;
    if (!ascii_view(text, t) || !ascii_view(name, nm) || nm.n == 0) return false;
    for (Py_ssize_t p = 0; p + nm.n <= t.n; ++p) {
        const void* at = memmem(t.s + p, static_cast<size_t>(t.n - p), nm.s, static_cast<size_t>(nm.n));
        if (!at) break;
        p = static_cast<const char*>(at) - t.s;
        Py_ssize_t j = after_equals(t, p + nm.n);
        if (j < 0) continue;
        if (triple) {
            if (!triple_quote_at(t, j)) continue;
            Py_ssize_t b = j + 3, e = b;
            while (e < t.n && t.s[e] != '"') ++e;
            if (triple_quote_at(t, e)) {
                out = {b, e};
                return true;
            }
        } else {
            if (!single_quote_at(t, j)) continue;
            Py_ssize_t b = j + 1, e = b;
            while (e < t.n && t.s[e] != '"' && t.s[e] != '\'') ++e;
            if (e < t.n) {
                out = {b, e};
                return true;
            }
        }
    }
    return false;
}

}  // namespace kx::scan::md
