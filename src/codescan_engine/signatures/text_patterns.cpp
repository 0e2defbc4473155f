#include "signatures/text_patterns.hpp"

#include "py_ops.hpp"
#include "text.hpp"

#include <array>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kx::scan::sig {

namespace {

// A code point as IGNORECASE compares it with an ASCII letter of a pattern.
inline Py_UCS4 fold(Py_UCS4 c) {
    if (c < 128) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    switch (c) {
        case 0x130:
        case 0x131: return 'i';
        case 0x17F: return 's';
        case 0x212A: return 'k';
        default: return c;
    }
}

struct Choice {
    size_t pattern;
    const Literal* literal;
};

// The choices of a set by their first character, in pattern and choice order.
using FirstIndex = std::array<std::vector<Choice>, 128>;

FirstIndex index_of(const PatternSet& set) {
    FirstIndex index;
    for (size_t p = 0; p < set.patterns.size(); ++p)
        for (const Literal& lit : set.patterns[p].choices)
            index[static_cast<unsigned char>(lit.text[0]) & 127].push_back(Choice{p, &lit});
    return index;
}

template <typename Ch>
Py_ssize_t match_at(const Ch* s, Py_ssize_t n, Py_ssize_t i, const Literal& lit, bool ignore_case) {
    Py_ssize_t len = static_cast<Py_ssize_t>(lit.text.size());
    if (i + len > n) return -1;
    for (Py_ssize_t j = 0; j < len; ++j) {
        Py_UCS4 c = s[i + j];
        if (ignore_case) c = fold(c);
        if (c != static_cast<unsigned char>(lit.text[size_t(j)])) return -1;
    }
    Py_ssize_t e = i + len;
    if (!lit.then_paren) return e;
    while (e < n && kx::text::is_space(s[e])) ++e;
    return (e < n && s[e] == '(') ? e + 1 : -1;
}

template <typename Ch>
void scan(const Ch* s, Py_ssize_t n, const PatternSet& set, const FirstIndex& index,
          const std::function<bool(size_t, Py_ssize_t, Py_ssize_t)>& on_match) {
    std::vector<Py_ssize_t> free_from(set.patterns.size(), 0);  // end of each pattern's last match
    std::vector<Py_ssize_t> matched_at(set.patterns.size(), -1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = s[i];
        if (set.ignore_case) c = fold(c);
        if (c >= 128 || index[c].empty()) continue;
        for (const Choice& ch : index[c]) {
            if (i < free_from[ch.pattern] || matched_at[ch.pattern] == i) continue;
            Py_ssize_t e = match_at(s, n, i, *ch.literal, set.ignore_case);
            if (e < 0) continue;
            matched_at[ch.pattern] = i;
            free_from[ch.pattern] = e;
            if (!on_match(ch.pattern, i, e)) return;
        }
    }
}

// Several sets at once: the choices by first character, as they compare it
// (folded for the sets searched with IGNORECASE), each with its set and the
// index of its pattern's state among all patterns.
struct MultiChoice {
    size_t set, pattern, state;
    const Literal* literal;
    bool ignore_case;
};

struct MultiIndex {
    std::array<std::vector<MultiChoice>, 128> exact, folded;
    std::array<bool, 128> wanted{};  // an ASCII code point that may start a choice
    // For an ASCII code point followed by another: true when some choice may
    // start with the two (a choice of one character: with any second).
    std::array<std::array<bool, 128>, 128> pair{};
    std::vector<unsigned char> first_bytes;  // the code points of `wanted`
    size_t states = 0;
};

MultiIndex multi_index_of(const std::vector<const PatternSet*>& sets) {
    MultiIndex mi;
    for (size_t k = 0; k < sets.size(); ++k) {
        const PatternSet& set = *sets[k];
        for (size_t p = 0; p < set.patterns.size(); ++p, ++mi.states)
            for (const Literal& lit : set.patterns[p].choices) {
                unsigned char first = static_cast<unsigned char>(lit.text[0]) & 127;
                auto& table = set.ignore_case ? mi.folded : mi.exact;
                table[first].push_back(MultiChoice{k, p, mi.states, &lit, set.ignore_case});
            }
    }
    for (Py_UCS4 c = 0; c < 128; ++c) {
        mi.wanted[c] = !mi.exact[c].empty() || !mi.folded[fold(c)].empty();
        for (Py_UCS4 d = 0; d < 128; ++d) {
            bool any = false;
            for (const MultiChoice& ch : mi.exact[c])
                any = any || ch.literal->text.size() < 2 || static_cast<unsigned char>(ch.literal->text[1]) == d;
            for (const MultiChoice& ch : mi.folded[fold(c)])
                any = any || ch.literal->text.size() < 2 || static_cast<unsigned char>(ch.literal->text[1]) == fold(d);
            mi.pair[c][d] = any;
        }
        if (mi.wanted[c]) mi.first_bytes.push_back(static_cast<unsigned char>(c));
    }
    return mi;
}

template <typename Ch>
void scan_multi(const Ch* s, Py_ssize_t n, size_t nsets, const MultiIndex& mi,
                const std::function<bool(size_t, size_t, Py_ssize_t, Py_ssize_t)>& on_match) {
    std::vector<Py_ssize_t> free_from(mi.states, 0);
    std::vector<Py_ssize_t> matched_at(mi.states, -1);
    std::vector<char> done(nsets, 0);
    size_t active = nsets;
    auto try_choices = [&](const std::vector<MultiChoice>& choices, Py_ssize_t i) {
        for (const MultiChoice& ch : choices) {
            if (done[ch.set] || i < free_from[ch.state] || matched_at[ch.state] == i) continue;
            Py_ssize_t e = match_at(s, n, i, *ch.literal, ch.ignore_case);
            if (e < 0) continue;
            matched_at[ch.state] = i;
            free_from[ch.state] = e;
            if (!on_match(ch.set, ch.pattern, i, e)) {
                done[ch.set] = 1;
                --active;
            }
        }
    };
    // A start at i of an ASCII code point c that may start a choice.
    auto try_start = [&](Py_UCS4 c, Py_ssize_t i) {
        // The next character rules out most starts at once.
        if (i + 1 < n && s[i + 1] < 128 && !mi.pair[c][s[i + 1]]) return;
        if (!mi.exact[c].empty()) try_choices(mi.exact[c], i);
        Py_UCS4 f = fold(c);
        if (!mi.folded[f].empty()) try_choices(mi.folded[f], i);
    };
    Py_ssize_t start = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(Ch) == 1) {
        // Sixteen bytes at a time: the positions of the bytes that may start
        // a choice, in order. A byte from 128 on starts none (no code point
        // below 256 folds onto an ASCII letter).
        const size_t k = mi.first_bytes.size();  // at most 128
        __m128i wanted[128];
        for (size_t j = 0; j < k; ++j) wanted[j] = _mm_set1_epi8(static_cast<char>(mi.first_bytes[j]));
        for (; start + 16 <= n && active > 0; start += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start));
            __m128i hit = _mm_setzero_si128();
            for (size_t j = 0; j < k; ++j) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, wanted[j]));
            for (unsigned bits = unsigned(_mm_movemask_epi8(hit)); bits && active > 0; bits &= bits - 1) {
                Py_ssize_t i = start + __builtin_ctz(bits);
                try_start(s[i], i);
            }
        }
    }
#endif
    for (Py_ssize_t i = start; i < n && active > 0; ++i) {
        Py_UCS4 c = s[i];
        if (c < 128) {
            if (mi.wanted[c]) try_start(c, i);
        } else if (sizeof(Ch) > 1) {
            Py_UCS4 f = fold(c);
            if (f < 128 && !mi.folded[f].empty()) try_choices(mi.folded[f], i);
        }
    }
}

// The compiled regex of a pattern, for texts that are not a str.
py::handle compiled(const char* regex, bool ignore_case) {
    static auto* cache = new std::unordered_map<std::string, PyObject*>();
    std::string key = std::string(ignore_case ? "i:" : "s:") + regex;
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
    py::handle re = kx::cached_module("re");
    py::object flags = ignore_case ? re.attr("IGNORECASE") : py::object(py::int_(0));
    PyObject* p = re.attr("compile")(py::str(regex), flags).release().ptr();  // kept for the process
    cache->emplace(key, p);
    return p;
}

}  // namespace

void find_matches(py::handle text, const PatternSet& set,
                  const std::function<bool(size_t, Py_ssize_t, Py_ssize_t)>& on_match) {
    PyObject* t = text.ptr();
    if (!PyUnicode_Check(t)) {
        // The re module raises what it raises for such an object.
        for (size_t p = 0; p < set.patterns.size(); ++p) {
            py::object it = kx::steal(PyObject_CallMethodOneArg(
                compiled(set.patterns[p].regex, set.ignore_case).ptr(), KX_NAME("finditer").ptr(), t));
            for (py::handle m : it) {
                py::tuple span(kx::steal(PyObject_CallMethodNoArgs(m.ptr(), KX_NAME("span").ptr())));
                if (!on_match(p, span[0].cast<Py_ssize_t>(), span[1].cast<Py_ssize_t>())) return;
            }
        }
        return;
    }
    static auto* indexes = new std::unordered_map<const PatternSet*, FirstIndex>();
    auto it = indexes->find(&set);
    if (it == indexes->end()) it = indexes->emplace(&set, index_of(set)).first;
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND: scan(PyUnicode_1BYTE_DATA(t), n, set, it->second, on_match); break;
        case PyUnicode_2BYTE_KIND: scan(PyUnicode_2BYTE_DATA(t), n, set, it->second, on_match); break;
        default: scan(PyUnicode_4BYTE_DATA(t), n, set, it->second, on_match); break;
    }
}

void find_matches_of(py::handle text, const std::vector<const PatternSet*>& sets,
                     const std::function<bool(size_t, size_t, Py_ssize_t, Py_ssize_t)>& on_match) {
    PyObject* t = text.ptr();
    if (!PyUnicode_Check(t)) kx::raise(PyExc_TypeError, "text must be a str");
    // Kept per list of sets (the sets are the rules' own, kept for the process).
    static auto* indexes = new std::vector<std::pair<std::vector<const PatternSet*>, MultiIndex>>();
    const MultiIndex* mi = nullptr;
    for (auto& kv : *indexes)
        if (kv.first == sets) mi = &kv.second;
    if (!mi) {
        indexes->emplace_back(sets, multi_index_of(sets));
        mi = &indexes->back().second;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND: scan_multi(PyUnicode_1BYTE_DATA(t), n, sets.size(), *mi, on_match); break;
        case PyUnicode_2BYTE_KIND: scan_multi(PyUnicode_2BYTE_DATA(t), n, sets.size(), *mi, on_match); break;
        default: scan_multi(PyUnicode_4BYTE_DATA(t), n, sets.size(), *mi, on_match); break;
    }
}

bool any_match(py::handle text, const PatternSet& set) {
    bool found = false;
    find_matches(text, set, [&](size_t, Py_ssize_t, Py_ssize_t) {
        found = true;
        return false;
    });
    return found;
}

}  // namespace kx::scan::sig
