// Helpers shared by the extraction sources of this module (not part of the
// module's interface).
#pragma once

#include "extract.hpp"
#include "digest_module.hpp"
#include "text.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kx::digest {
// The module's initial denylist set, and sha256_text(normalize_text(content))
// through the module's current functions.
py::set make_denylist();
py::object hash_normalized(py::handle content);

// While one is open, the normalised hash of a text (de-duplication's and
// compute_hashes') is worked out once per text object; the last to close
// forgets them.
class NormalizedHashScope {
public:
    NormalizedHashScope();
    ~NormalizedHashScope();
    NormalizedHashScope(const NormalizedHashScope&) = delete;
    NormalizedHashScope& operator=(const NormalizedHashScope&) = delete;
};
}

namespace kx::digest::detail {

// Code-point view of a str in its canonical storage (1, 2 or 4 bytes a
// character), so offsets are Python indices and any str (lone surrogates
// included) can be scanned.
template <typename C>
struct View {
    const C* d;
    Py_ssize_t n;
    uint32_t operator[](Py_ssize_t i) const { return static_cast<uint32_t>(d[i]); }
    // The first `end` characters: scans through it stop at `end`.
    View head(Py_ssize_t end) const { return View{d, end}; }
};

// Calls f(View<C>) for the storage kind of `s`.
template <typename F>
decltype(auto) with_view(py::handle s, F&& f) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND: return f(View<Py_UCS1>{PyUnicode_1BYTE_DATA(o), n});
        case PyUnicode_2BYTE_KIND: return f(View<Py_UCS2>{PyUnicode_2BYTE_DATA(o), n});
        default: return f(View<Py_UCS4>{PyUnicode_4BYTE_DATA(o), n});
    }
}

// Python's "\s" on str patterns (== str.isspace for one character).
using kx::text::is_space;
// Python's "\w" on str patterns: alphanumeric or underscore. The first 256 code
// points come from a table filled by the same test.
inline bool is_word_slow(uint32_t c) {
    if (c < 128) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}
struct WordTable {
    bool word[256];
    WordTable() {
        for (uint32_t c = 0; c < 256; ++c) word[c] = is_word_slow(c);
    }
};
inline const WordTable kWordTable;
inline bool is_word(uint32_t c) { return c < 256 ? kWordTable.word[c] : is_word_slow(c); }
inline bool is_ascii_upper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ident_start(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool is_ident_char(uint32_t c) { return is_ident_start(c) || is_ascii_digit(c); }
// [A-Z0-9_]
inline bool is_upper_ident_char(uint32_t c) { return is_ascii_upper(c) || is_ascii_digit(c) || c == '_'; }

// Does the text at i start with the ASCII literal `lit`?
template <typename C>
inline bool at(const View<C>& v, Py_ssize_t i, std::string_view lit) {
    if (i < 0 || i + static_cast<Py_ssize_t>(lit.size()) > v.n) return false;
    for (size_t k = 0; k < lit.size(); ++k)
        if (v.d[i + static_cast<Py_ssize_t>(k)] != static_cast<unsigned char>(lit[k])) return false;
    return true;
}

// The first place of `needle` in the bytes [hay, hay + n), or null. Sixteen
// starts at a time are tested on their first and last byte (where the
// processor has SSE2), and only those that pass are compared whole: the
// literals looked for are rare in the text, and most blocks have no start.
inline const char* find_bytes(const char* hay, size_t n, std::string_view needle) {
    const size_t m = needle.size();
    if (m == 0) return hay;
    if (n < m) return nullptr;
    if (m == 1) return static_cast<const char*>(std::memchr(hay, needle[0], n));
    const size_t starts = n - m + 1;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[m - 1]);
    // A block's last bytes end at i + m - 1 + 15 < starts + m - 1 == n.
    for (; i + 16 <= starts; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + m - 1));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        for (; mask; mask &= mask - 1) {
            size_t k = i + static_cast<size_t>(__builtin_ctz(mask));
            if (std::memcmp(hay + k + 1, needle.data() + 1, m - 2) == 0) return hay + k;
        }
    }
#endif
    for (; i < starts; ++i)
        if (hay[i] == needle[0] && std::memcmp(hay + i, needle.data(), m) == 0) return hay + i;
    return nullptr;
}

// The first place of the ASCII character `c` in [from, n), or n.
template <typename C>
inline Py_ssize_t next_char(const View<C>& v, char c, Py_ssize_t from) {
    if constexpr (sizeof(C) == 1) {
        if (from >= v.n) return v.n;
        const void* hit = std::memchr(v.d + from, c, static_cast<size_t>(v.n - from));
        return hit ? static_cast<Py_ssize_t>(static_cast<const C*>(hit) - v.d) : v.n;
    } else {
        while (from < v.n && v.d[from] != static_cast<C>(c)) ++from;
        return from;
    }
}

// The first line feed in [from, n), or n.
template <typename C>
inline Py_ssize_t next_line_feed(const View<C>& v, Py_ssize_t from) {
    return next_char(v, '\n', from);
}

// Calls f(L) for every line start of the text, in order: 0, and the place
// after each line feed (the text's length when it ends with one). Sixteen
// characters at a time where they are bytes, without a call per line.
template <typename C, typename F>
inline void for_each_line_start(const View<C>& v, F&& f) {
    f(Py_ssize_t(0));
    Py_ssize_t i = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(C) == 1) {
        const __m128i lf = _mm_set1_epi8('\n');
        for (; i + 16 <= v.n; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.d + i));
            for (auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lf))); m; m &= m - 1)
                f(i + __builtin_ctz(m) + 1);
        }
    }
#endif
    for (; i < v.n; ++i)
        if (v.d[i] == static_cast<C>('\n')) f(i + 1);
}

// First position >= from where the ASCII literal starts, or -1.
template <typename C>
Py_ssize_t find(const View<C>& v, std::string_view lit, Py_ssize_t from) {
    const Py_ssize_t m = static_cast<Py_ssize_t>(lit.size());
    if (m == 0) return from <= v.n ? from : -1;
    if constexpr (sizeof(C) == 1) {
        // One byte a character: a plain byte search finds the same place.
        if (from + m > v.n) return -1;
        const char* base = reinterpret_cast<const char*>(v.d);
        const char* hit = find_bytes(base + from, static_cast<size_t>(v.n - from), lit);
        return hit ? static_cast<Py_ssize_t>(hit - base) : -1;
    }
    const C first = static_cast<C>(static_cast<unsigned char>(lit[0]));
    for (Py_ssize_t i = from; i + m <= v.n; ++i) {
        if (v.d[i] != first) continue;
        if (at(v, i, lit)) return i;
    }
    return -1;
}

// skip_space past its first character (kept out of line: most calls stop at once).
template <typename C>
[[gnu::noinline]] Py_ssize_t skip_space_run(const View<C>& v, Py_ssize_t i) {
    const C* d = v.d;
    const Py_ssize_t n = v.n;
#if defined(__SSE2__)
    if constexpr (sizeof(C) == 1) {
        // Runs of blanks (indentation) sixteen at a time; any other character
        // is given to the full test.
        const __m128i blank = _mm_set1_epi8(' ');
        while (i + 16 <= n) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            auto other = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(x, blank))) & 0xFFFFu;
            if (!other) {
                i += 16;
                continue;
            }
            i += __builtin_ctz(other);
            if (!is_space(d[i])) return i;
            ++i;
        }
    }
#endif
    while (i < n && is_space(d[i])) ++i;
    return i;
}

// Skips Python "\s" characters from i.
template <typename C>
inline Py_ssize_t skip_space(const View<C>& v, Py_ssize_t i) {
    // Most calls stop at once, at a printable ASCII character.
    if (i < v.n && v.d[i] > ' ' && v.d[i] < 0x7F) return i;
    return skip_space_run(v, i);
}

// The first position past the white space from each line start, for line
// starts given in increasing order: a line start inside a run of white space
// that an earlier one crossed gets the same answer without crossing it again.
template <typename C>
struct LineIndent {
    const View<C>& v;
    Py_ssize_t last = -1;
    Py_ssize_t operator()(Py_ssize_t line_start) {
        if (line_start > last) last = skip_space(v, line_start);
        return last;
    }
};

// `[A-Z][A-Z0-9_]{2,}\s*=` at s: the end of the name, or -1; `eq` gets the
// position of the "=".
template <typename C>
inline Py_ssize_t upper_assign_at(const View<C>& v, Py_ssize_t s, Py_ssize_t& eq) {
    if (s >= v.n || !is_ascii_upper(v[s])) return -1;
    Py_ssize_t k = s + 1;
    while (k < v.n && is_upper_ident_char(v[k])) ++k;
    if (k - (s + 1) < 2) return -1;
    Py_ssize_t q = skip_space(v, k);
    if (q >= v.n || v[q] != '=') return -1;
    eq = q;
    return k;
}

// s[start:end] as a new str.
py::str substr(py::handle s, Py_ssize_t start, Py_ssize_t end);
// a + b for two strs.
inline py::str concat(py::handle a, py::handle b) {
    return kx::steal<py::str>(PyUnicode_Concat(a.ptr(), b.ptr()));
}
// a + "." + b
inline py::str dotted(py::handle a, py::handle b) { return concat(concat(a, KX_NAME(".")), b); }
// s.strip() (Python whitespace) as a new str.
py::str strip(py::handle s);
// s.endswith(suffix) for a str s (case-sensitive).
bool ends_with(py::handle s, const char* suffix);
// suffix test with any object: Python's `obj.endswith(suffix)`.
bool obj_ends_with(py::handle obj, const char* suffix);
// `needle in hay` for an ASCII needle.
bool contains(py::handle hay, const char* needle);
// Returns for a str; otherwise raises the TypeError that a regular-expression
// search on `content` raises.
void require_text(py::handle content);


// The module attribute `name`, looked up at call time (NameError if missing).
py::object global(const char* name);

// A sorted (ascending code point) list of the distinct strs of `items`.
py::list sorted_unique(py::handle items);

}  // namespace kx::digest::detail
