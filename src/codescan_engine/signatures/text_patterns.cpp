#include "signatures/text_patterns.hpp"

#include "py_ops.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KX_ANCHORS_AVX2 1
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

    // The search of one-byte texts by anchors: each choice is looked for
    // where its anchor pair (Literal::anchor) stands, every choice under one
    // anchor only. It finds every occurrence of every choice, which is what
    // finditer finds when no two occurrences of a pattern's choices can
    // overlap (nor start at one place); `anchored` is false when some could.
    struct Anchor {
        // The two characters with bit 0x20 set; the text's are compared so
        // too (an ASCII letter in either case, and a few other pairs of
        // characters alike: the choices then check each character).
        unsigned char first, second;
        std::vector<std::pair<MultiChoice, Py_ssize_t>> choices;  // with the anchor's offset in the choice
    };
    static constexpr size_t kMaxAnchors = 16;
    bool anchored = false;
    std::vector<Anchor> anchors;
};

// True when an occurrence of `b` may start inside one of `a` (at its start
// too, when they are two choices): a suffix of `a`'s text (all of it for two
// choices, a proper one for one) equal to a prefix of `b`'s, or `b`
// starting with what may follow `a` (blanks, a parenthesis).
bool may_overlap(const Literal& a, const Literal& b, bool same, bool ignore_case) {
    auto eq = [&](char x, char y) {
        return ignore_case ? fold(static_cast<unsigned char>(x)) == fold(static_cast<unsigned char>(y)) : x == y;
    };
    const std::string& s = a.text;
    const std::string& t = b.text;
    if (a.then_paren && (t[0] == '(' || kx::text::is_space(static_cast<unsigned char>(t[0])))) return true;
    for (size_t from = same ? 1 : 0; from < s.size(); ++from) {
        size_t len = std::min(s.size() - from, t.size());
        bool all = true;
        for (size_t j = 0; j < len && all; ++j) all = eq(s[from + j], t[j]);
        if (all) return true;
    }
    return false;
}

void add_anchors(MultiIndex& mi, const std::vector<const PatternSet*>& sets) {
    mi.anchored = true;
    for (size_t k = 0; k < sets.size(); ++k)
        for (const TextPattern& p : sets[k]->patterns)
            for (const Literal& a : p.choices) {
                if (a.text.size() < 2 || a.anchor + 2 > a.text.size()) mi.anchored = false;
                for (const Literal& b : p.choices)
                    if (may_overlap(a, b, &a == &b, sets[k]->ignore_case)) mi.anchored = false;
            }
    if (!mi.anchored) return;
    auto add = [&](const MultiChoice& ch) {
        const std::string& t = ch.literal->text;
        size_t at = ch.literal->anchor;
        MultiIndex::Anchor a{static_cast<unsigned char>(t[at] | 0x20), static_cast<unsigned char>(t[at + 1] | 0x20), {}};
        for (MultiIndex::Anchor& b : mi.anchors)
            if (b.first == a.first && b.second == a.second) {
                b.choices.emplace_back(ch, static_cast<Py_ssize_t>(at));
                return;
            }
        a.choices.emplace_back(ch, static_cast<Py_ssize_t>(at));
        mi.anchors.push_back(std::move(a));
    };
    for (const auto& table : {&mi.exact, &mi.folded})
        for (const auto& choices : *table)
            for (const MultiChoice& ch : choices) add(ch);
    if (mi.anchors.size() > MultiIndex::kMaxAnchors) mi.anchored = false;
}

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
    add_anchors(mi, sets);
    return mi;
}

#if defined(__SSE2__)
// Sixteen places at a time: try_at(i) for each place i where one of the K
// anchor pairs stands (both characters compared with bit 0x20 set), in
// order, while `active`; returns where the places not looked at begin.
template <size_t K, typename TryAt>
Py_ssize_t anchor_blocks(const unsigned char* s, Py_ssize_t n, Py_ssize_t start, const __m128i* firsts,
                         const __m128i* seconds, const size_t& active, TryAt& try_at) {
    const __m128i bit = _mm_set1_epi8(0x20);
    for (; start + 17 <= n && active > 0; start += 16) {
        __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start)), bit);
        __m128i w = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start + 1)), bit);
        __m128i hit = _mm_setzero_si128();
#pragma GCC unroll 16
        for (size_t j = 0; j < K; ++j)
            hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v, firsts[j]), _mm_cmpeq_epi8(w, seconds[j])));
        for (unsigned bits = unsigned(_mm_movemask_epi8(hit)); bits && active > 0; bits &= bits - 1)
            try_at(start + __builtin_ctz(bits));
    }
    return start;
}
#endif

#if defined(KX_ANCHORS_AVX2)
// The same thirty-two places at a time, where the processor has AVX2.
template <size_t K, typename TryAt>
__attribute__((target("avx2"))) Py_ssize_t anchor_blocks_avx2(const unsigned char* s, Py_ssize_t n,
                                                              const unsigned char* firsts,
                                                              const unsigned char* seconds, const size_t& active,
                                                              TryAt& try_at) {
    __m256i f[K], g[K];
    for (size_t j = 0; j < K; ++j) {
        f[j] = _mm256_set1_epi8(static_cast<char>(firsts[j]));
        g[j] = _mm256_set1_epi8(static_cast<char>(seconds[j]));
    }
    const __m256i bit = _mm256_set1_epi8(0x20);
    Py_ssize_t start = 0;
    for (; start + 33 <= n && active > 0; start += 32) {
        __m256i v = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + start)), bit);
        __m256i w = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + start + 1)), bit);
        __m256i hit = _mm256_setzero_si256();
#pragma GCC unroll 16
        for (size_t j = 0; j < K; ++j)
            hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(v, f[j]), _mm256_cmpeq_epi8(w, g[j])));
        for (unsigned bits = unsigned(_mm256_movemask_epi8(hit)); bits && active > 0; bits &= bits - 1)
            try_at(start + __builtin_ctz(bits));
    }
    return start;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// scan_multi for a text of one-byte characters by the anchors of `mi`.
void scan_anchored(const unsigned char* s, Py_ssize_t n, size_t nsets, const MultiIndex& mi,
                   const std::function<bool(size_t, size_t, Py_ssize_t, Py_ssize_t)>& on_match) {
    std::vector<char> done(nsets, 0);
    size_t active = nsets;
    // The choices under the anchors that stand at i (i + 1 < n).
    auto try_at = [&](Py_ssize_t i) {
        unsigned char c0 = s[i], c1 = s[i + 1];
        for (const MultiIndex::Anchor& a : mi.anchors) {
            if ((c0 | 0x20) != a.first || (c1 | 0x20) != a.second) continue;
            for (const auto& [ch, offset] : a.choices) {
                if (done[ch.set] || i < offset) continue;
                Py_ssize_t from = i - offset;
                Py_ssize_t e = match_at(s, n, from, *ch.literal, ch.ignore_case);
                if (e < 0) continue;
                if (!on_match(ch.set, ch.pattern, from, e)) {
                    done[ch.set] = 1;
                    --active;
                }
            }
        }
    };
    Py_ssize_t start = 0;
#if defined(__SSE2__)
    const size_t k = mi.anchors.size();
    __m128i firsts[MultiIndex::kMaxAnchors], seconds[MultiIndex::kMaxAnchors];
    for (size_t j = 0; j < k; ++j) {
        firsts[j] = _mm_set1_epi8(static_cast<char>(mi.anchors[j].first));
        seconds[j] = _mm_set1_epi8(static_cast<char>(mi.anchors[j].second));
    }
    unsigned char first_bytes[MultiIndex::kMaxAnchors], second_bytes[MultiIndex::kMaxAnchors];
    for (size_t j = 0; j < k; ++j) {
        first_bytes[j] = mi.anchors[j].first;
        second_bytes[j] = mi.anchors[j].second;
    }
    auto blocks = [&](auto count) {
        constexpr size_t K = decltype(count)::value;
#if defined(KX_ANCHORS_AVX2)
        if (has_avx2()) start = anchor_blocks_avx2<K>(s, n, first_bytes, second_bytes, active, try_at);
#endif
        start = anchor_blocks<K>(s, n, start, firsts, seconds, active, try_at);
    };
    switch (k) {
#define KX_ANCHOR_CASE(K) \
    case K: blocks(std::integral_constant<size_t, K>()); break;
        KX_ANCHOR_CASE(1) KX_ANCHOR_CASE(2) KX_ANCHOR_CASE(3) KX_ANCHOR_CASE(4) KX_ANCHOR_CASE(5) KX_ANCHOR_CASE(6)
        KX_ANCHOR_CASE(7) KX_ANCHOR_CASE(8) KX_ANCHOR_CASE(9) KX_ANCHOR_CASE(10) KX_ANCHOR_CASE(11) KX_ANCHOR_CASE(12)
        KX_ANCHOR_CASE(13) KX_ANCHOR_CASE(14) KX_ANCHOR_CASE(15) KX_ANCHOR_CASE(16)
#undef KX_ANCHOR_CASE
        default: break;
    }
#endif
    for (Py_ssize_t i = start; i + 1 < n && active > 0; ++i) try_at(i);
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
        case PyUnicode_1BYTE_KIND:
            if (mi->anchored)
                scan_anchored(PyUnicode_1BYTE_DATA(t), n, sets.size(), *mi, on_match);
            else
                scan_multi(PyUnicode_1BYTE_DATA(t), n, sets.size(), *mi, on_match);
            break;
        case PyUnicode_2BYTE_KIND: scan_multi(PyUnicode_2BYTE_DATA(t), n, sets.size(), *mi, on_match); break;
        default: scan_multi(PyUnicode_4BYTE_DATA(t), n, sets.size(), *mi, on_match); break;
    }
}

void find_word(const unsigned char* s, Py_ssize_t n, std::string_view word,
               const std::function<Py_ssize_t(Py_ssize_t)>& on_hit) {
    const Py_ssize_t len = static_cast<Py_ssize_t>(word.size());
    Py_ssize_t next = 0;  // where to go on looking
    auto try_at = [&](Py_ssize_t i) {
        if (i >= next && i + len <= n && std::memcmp(s + i, word.data(), word.size()) == 0) next = on_hit(i);
    };
    Py_ssize_t start = 0;
#if defined(__SSE2__)
    // Sixteen places at a time: where the first two characters stand.
    const __m128i first = _mm_set1_epi8(word[0]), second = _mm_set1_epi8(word[1]);
    for (; start + 17 <= n; start += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start));
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start + 1));
        unsigned bits = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, first), _mm_cmpeq_epi8(w, second))));
        for (; bits; bits &= bits - 1) try_at(start + __builtin_ctz(bits));
    }
#endif
    for (; start + 1 < n; ++start) try_at(start);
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
