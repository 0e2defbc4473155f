// Native scanners for the patterns of the prompt block passes. Each gives
// exactly the matches (start, end and groups, in code points) that Python's
// `re.finditer` gives for its pattern and flags, in linear time:
//
//   markers   r"<LIT>\s*(.*?)(?=\n[A-Z]+:|\Z)"            DOTALL|MULTILINE
//   markdown  r"###\s*(.*?)(?=\n###|\Z)"                  DOTALL|MULTILINE
//   tags      r"<tag>(.*?)</tag>"                         DOTALL|IGNORECASE
//   triple    r'["\'"]{3}(.*?)["\'"]{3}'                  DOTALL
//   fstring   r'(\w+)\s*=\s*f(["\'])((?:(?!\2).)*?)\2'    DOTALL
//   template  r'PromptTemplate\.from_template\s*\(\s*(["\'])(.+?)\1\s*\)'   DOTALL
//   pipeline  r'(\w+)\s*=\s*(["\'])(.+?)\2[^|]*\|[^|]*(?:llm|self\.llm)'   DOTALL
#pragma once

#include "extract_internal.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace kx::digest::patterns {

using detail::View;
using detail::is_space;
using detail::is_word;
using detail::skip_space;

struct Match {
    Py_ssize_t start, end;  // whole match
    Py_ssize_t g1s, g1e;    // first reported group (the text)
    Py_ssize_t g2s, g2e;    // second reported group (f-string: the name), else unused
};

inline bool is_quote(uint32_t c) { return c == '"' || c == '\''; }

// `\n[A-Z]+:` at i.
template <typename C>
inline bool marker_line_at(const View<C>& v, Py_ssize_t i) {
    if (i >= v.n || v[i] != '\n') return false;
    Py_ssize_t k = i + 1;
    while (k < v.n && detail::is_ascii_upper(v[k])) ++k;
    return k > i + 1 && k < v.n && v[k] == ':';
}

// A role marker ("SYSTEM:" ...) or, with markdown = true, "###" headers;
// `from` is a place at or before the first match (the literal's first place).
template <typename C>
std::vector<Match> find_markers(const View<C>& v, std::string_view lit, bool markdown, Py_ssize_t from = 0) {
    std::vector<Match> out;
    Py_ssize_t pos = from;
    const Py_ssize_t m = static_cast<Py_ssize_t>(lit.size());
    while (true) {
        Py_ssize_t p = detail::find(v, lit, pos);
        if (p < 0) break;
        Py_ssize_t gs = skip_space(v, p + m);
        Py_ssize_t e = gs;
        if (markdown) {
            while (e < v.n && !(v[e] == '\n' && detail::at(v, e + 1, "###"))) ++e;
        } else {
            while (e < v.n && !marker_line_at(v, e)) ++e;
        }
        out.push_back({p, e, gs, e, 0, 0});
        pos = e;
    }
    return out;
}

// The first place of each of `lits` in the text, or -1, where every literal
// ends with ":" right after a capital letter A-Z: one pass over the text that
// looks only at such places (sixteen characters at a time where they are
// bytes). Literal k is looked for at every such place until it is found, and
// the places come in order, so the first hit is its first place.
template <typename C, size_t N>
std::array<Py_ssize_t, N> first_colon_literals(const View<C>& v, const std::array<std::string_view, N>& lits) {
    std::array<Py_ssize_t, N> first;
    first.fill(-1);
    size_t left = N;
    auto at_colon = [&](Py_ssize_t c) {
        for (size_t k = 0; k < N; ++k) {
            if (first[k] >= 0) continue;
            const Py_ssize_t b = c + 1 - static_cast<Py_ssize_t>(lits[k].size());
            if (b >= 0 && detail::at(v, b, lits[k])) {
                first[k] = b;
                --left;
            }
        }
    };
    Py_ssize_t c = 1;  // the colon's place; a literal has a capital before it
#if defined(__SSE2__)
    if constexpr (sizeof(C) == 1) {
        const __m128i colon = _mm_set1_epi8(':'), a = _mm_set1_epi8('A'), z = _mm_set1_epi8(25);
        for (; c + 16 <= v.n && left; c += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.d + c));
            __m128i before = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v.d + c - 1)), a);
            __m128i capital = _mm_cmpeq_epi8(_mm_min_epu8(before, z), before);
            auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, colon), capital)));
            for (; m && left; m &= m - 1) at_colon(c + __builtin_ctz(m));
        }
    }
#endif
    for (; c < v.n && left; ++c)
        if (v[c] == ':' && detail::is_ascii_upper(v[c - 1])) at_colon(c);
    return first;
}

// Case-insensitive comparison of one character with a lower-case ASCII tag
// character, as Python's IGNORECASE does it ("s" also matches U+017F, "i"
// also U+0130 and U+0131).
inline bool ci_eq(uint32_t c, char lower) {
    uint32_t l = static_cast<unsigned char>(lower);
    if (c == l) return true;
    if (l >= 'a' && l <= 'z' && c == l - 32) return true;
    if (l == 's' && c == 0x17F) return true;
    if (l == 'i' && (c == 0x130 || c == 0x131)) return true;
    return false;
}

template <typename C>
inline bool ci_at(const View<C>& v, Py_ssize_t i, std::string_view lit) {
    if (i + static_cast<Py_ssize_t>(lit.size()) > v.n) return false;
    for (size_t k = 0; k < lit.size(); ++k)
        if (!ci_eq(v[i + static_cast<Py_ssize_t>(k)], lit[k])) return false;
    return true;
}

template <typename C>
Py_ssize_t ci_find(const View<C>& v, std::string_view lit, Py_ssize_t from) {
    const Py_ssize_t last = v.n - static_cast<Py_ssize_t>(lit.size());
    for (Py_ssize_t i = from; i <= last; ++i) {
        if constexpr (sizeof(C) == 1) {
            // Every tag starts with "<", which only matches itself: jump to the next one.
            const void* lt = std::memchr(v.d + i, '<', static_cast<size_t>(last - i + 1));
            if (!lt) return -1;
            i = static_cast<const C*>(lt) - v.d;
        } else if (v[i] != '<') {
            continue;
        }
        if (ci_at(v, i, lit)) return i;
    }
    return -1;
}

// "<tag>(.*?)</tag>" with `open` = "<tag>" and `close` = "</tag>" in lower case.
template <typename C>
std::vector<Match> find_tags(const View<C>& v, std::string_view open, std::string_view close) {
    std::vector<Match> out;
    Py_ssize_t pos = 0;
    while (true) {
        Py_ssize_t p = ci_find(v, open, pos);
        if (p < 0) break;
        Py_ssize_t gs = p + static_cast<Py_ssize_t>(open.size());
        Py_ssize_t c = ci_find(v, close, gs);
        if (c < 0) break;  // no closing tag after any later opening either
        Py_ssize_t end = c + static_cast<Py_ssize_t>(close.size());
        out.push_back({p, end, gs, c, 0, 0});
        pos = end;
    }
    return out;
}

// First i >= from with three quote characters at i, i+1, i+2; -1 if none.
template <typename C>
Py_ssize_t find_three_quotes(const View<C>& v, Py_ssize_t from) {
    Py_ssize_t i = from;
#if defined(__SSE2__)
    if constexpr (sizeof(C) == 1) {
        // Sixteen starts at a time: the quote masks of the bytes at, one after
        // and two after each.
        const __m128i dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\'');
        auto quotes = [&](Py_ssize_t k) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.d + k));
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, dq), _mm_cmpeq_epi8(x, sq))));
        };
        for (; i >= 0 && i + 18 <= v.n; i += 16)
            if (unsigned m = quotes(i) & quotes(i + 1) & quotes(i + 2)) return i + __builtin_ctz(m);
    }
#endif
    Py_ssize_t run = 0;
    for (; i < v.n; ++i) {
        if (is_quote(v[i])) {
            if (++run == 3) return i - 2;
        } else {
            run = 0;
        }
    }
    return -1;
}

template <typename C>
std::vector<Match> find_triple_quoted(const View<C>& v) {
    std::vector<Match> out;
    Py_ssize_t pos = 0;
    while (true) {
        Py_ssize_t p = find_three_quotes(v, pos);
        if (p < 0) break;
        Py_ssize_t e = find_three_quotes(v, p + 3);
        if (e < 0) break;  // no later opening can close either
        out.push_back({p, e + 3, p + 3, e, 0, 0});
        pos = e + 3;
    }
    return out;
}

// `(\w+)\s*=\s*` then (with fprefix) "f", then a quote. Returns the position of
// the quote or -1; `r` is the end of the word run.
template <typename C>
inline Py_ssize_t assignment_quote(const View<C>& v, Py_ssize_t r, bool fprefix) {
    Py_ssize_t k = skip_space(v, r);
    if (k >= v.n || v[k] != '=') return -1;
    k = skip_space(v, k + 1);
    if (fprefix) {
        if (k >= v.n || v[k] != 'f') return -1;
        ++k;
    }
    if (k >= v.n || !is_quote(v[k])) return -1;
    return k;
}

// A maximal `\w` run [s, r) followed by `\s*=\s*`, then (fstring) "f", then the
// quote at qpos: where the f-string and pipeline patterns can match.
struct Assignment {
    Py_ssize_t s, r, qpos;
    bool fstring;
};

// Every such run, in text order (one pass serves both patterns). Each ends,
// after white space, right before an "=", so the runs are found from the "="
// signs back: white space, then the word characters before it. A run
// reached that way is maximal (a character before it is none of them), and
// no two signs reach the same run (the second would have the first, which is
// neither white space nor a word character, before it).
template <typename C>
std::vector<Assignment> find_assignments(const View<C>& v) {
    std::vector<Assignment> out;
    for (Py_ssize_t e = detail::next_char(v, '=', 0); e < v.n; e = detail::next_char(v, '=', e + 1)) {
        Py_ssize_t r = e;
        while (r > 0 && is_space(v[r - 1])) --r;
        Py_ssize_t s = r;
        while (s > 0 && is_word(v[s - 1])) --s;
        if (s == r) continue;
        Py_ssize_t q = assignment_quote(v, r, false);
        if (q >= 0) {
            out.push_back({s, r, q, false});
        } else {
            q = assignment_quote(v, r, true);
            if (q >= 0) out.push_back({s, r, q, true});
        }
    }
    return out;
}

// Walks the starts that a left-to-right search for `(\w+)\s*=\s*` (with fstring
// also "f") and a quote tries. `at_quote(s, r, qpos)` gets the word run [s, r) and
// the quote's position; it returns where the search goes on after a match, or -1
// when this start fails. A start inside a word run has the run's tail, so after a
// match the search resumes inside a later run (or part of one) with the same tail,
// and a failed start fails for every start inside its run.
template <typename AtQuote>
void scan_assignments(const std::vector<Assignment>& runs, bool fstring, AtQuote&& at_quote) {
    Py_ssize_t pos = 0;
    for (const Assignment& a : runs) {
        if (a.fstring != fstring || a.r <= pos) continue;
        Py_ssize_t next = at_quote(std::max(a.s, pos), a.r, a.qpos);
        if (next >= 0) pos = next;
    }
}

template <typename C>
std::vector<Match> find_fstrings(const View<C>& v, const std::vector<Assignment>& runs) {
    std::vector<Match> out;
    // Last search for each quote character: (from, result), so that repeated
    // searches stay linear.
    Py_ssize_t memo_from[2] = {-1, -1}, memo_res[2] = {-1, -1};
    auto next_quote = [&](uint32_t q, Py_ssize_t from) -> Py_ssize_t {
        int qi = q == '"' ? 0 : 1;
        if (memo_from[qi] >= 0 && from >= memo_from[qi] && (memo_res[qi] < 0 || memo_res[qi] >= from))
            return memo_res[qi];
        Py_ssize_t i = from;
        while (i < v.n && v[i] != q) ++i;
        Py_ssize_t res = i < v.n ? i : -1;
        memo_from[qi] = from;
        memo_res[qi] = res;
        return res;
    };
    scan_assignments(runs, true, [&](Py_ssize_t s, Py_ssize_t r, Py_ssize_t qpos) -> Py_ssize_t {
        Py_ssize_t e = next_quote(v[qpos], qpos + 1);
        if (e < 0) return -1;
        out.push_back({s, e + 1, qpos + 1, e, s, r});
        return e + 1;
    });
    return out;
}

// Positions e (ascending) of quote `q` that are followed by optional
// whitespace and ")".
template <typename C>
std::vector<Py_ssize_t> quote_then_paren(const View<C>& v, uint32_t q) {
    std::vector<Py_ssize_t> out;
    for (Py_ssize_t i = 0; i < v.n; ++i) {
        if (v[i] != q) continue;
        Py_ssize_t k = skip_space(v, i + 1);
        if (k < v.n && v[k] == ')') out.push_back(i);
    }
    return out;
}

inline Py_ssize_t first_at_least(const std::vector<Py_ssize_t>& xs, Py_ssize_t x) {
    auto it = std::lower_bound(xs.begin(), xs.end(), x);
    return it == xs.end() ? -1 : *it;
}

template <typename C>
std::vector<Match> find_prompt_templates(const View<C>& v) {
    static constexpr std::string_view kLit = "PromptTemplate.from_template";
    std::vector<Match> out;
    bool prepared = false;
    std::vector<Py_ssize_t> closers[2];
    Py_ssize_t pos = 0;
    while (true) {
        Py_ssize_t p = detail::find(v, kLit, pos);
        if (p < 0) break;
        Py_ssize_t k = skip_space(v, p + static_cast<Py_ssize_t>(kLit.size()));
        bool ok = k < v.n && v[k] == '(';
        Py_ssize_t gs = 0;
        uint32_t q = 0;
        if (ok) {
            k = skip_space(v, k + 1);
            ok = k < v.n && is_quote(v[k]);
            if (ok) {
                q = v[k];
                gs = k + 1;
            }
        }
        if (ok) {
            if (!prepared) {
                closers[0] = quote_then_paren(v, '"');
                closers[1] = quote_then_paren(v, '\'');
                prepared = true;
            }
            Py_ssize_t e = first_at_least(closers[q == '"' ? 0 : 1], gs + 1);
            if (e >= 0) {
                Py_ssize_t end = skip_space(v, e + 1) + 1;
                out.push_back({p, end, gs, e, 0, 0});
                pos = end;
                continue;
            }
        }
        pos = p + 1;
    }
    return out;
}

template <typename C>
std::vector<Match> find_llm_pipelines(const View<C>& v, const std::vector<Assignment>& runs) {
    std::vector<Match> out;
    bool prepared = false;
    // For each quote character, the positions e of that quote whose next bar
    // opens a segment (up to the following bar or the end) that holds "llm";
    // and for each such e, where the match ends (after the segment's last "llm").
    std::vector<Py_ssize_t> good[2], good_end[2];
    auto prepare = [&]() {
        std::vector<Py_ssize_t> bars;
        for (Py_ssize_t i = detail::next_char(v, '|', 0); i < v.n; i = detail::next_char(v, '|', i + 1))
            bars.push_back(i);
        // seg_end_llm[b] = end of the last "llm" in the segment after bar b, or -1.
        std::vector<Py_ssize_t> bar_end(bars.size(), -1);
        for (size_t b = 0; b < bars.size(); ++b) {
            Py_ssize_t seg_start = bars[b] + 1;
            Py_ssize_t seg_end = b + 1 < bars.size() ? bars[b + 1] : v.n;
            for (Py_ssize_t j = seg_end - 3; j >= seg_start; --j) {
                if (v[j] == 'l' && v[j + 1] == 'l' && v[j + 2] == 'm') {
                    bar_end[b] = j + 3;
                    break;
                }
            }
        }
        size_t b = 0;
        for (Py_ssize_t i = 0; i < v.n; ++i) {
            uint32_t c = v[i];
            if (!is_quote(c)) continue;
            while (b < bars.size() && bars[b] < i) ++b;
            if (b == bars.size()) break;
            if (bar_end[b] < 0) continue;
            int qi = c == '"' ? 0 : 1;
            good[qi].push_back(i);
            good_end[qi].push_back(bar_end[b]);
        }
        prepared = true;
    };
    scan_assignments(runs, false, [&](Py_ssize_t s, Py_ssize_t r, Py_ssize_t qpos) -> Py_ssize_t {
        if (!prepared) prepare();
        int qi = v[qpos] == '"' ? 0 : 1;
        auto& g = good[qi];
        auto it = std::lower_bound(g.begin(), g.end(), qpos + 2);
        if (it == g.end()) return -1;
        Py_ssize_t e = *it;
        Py_ssize_t end = good_end[qi][static_cast<size_t>(it - g.begin())];
        out.push_back({s, end, qpos + 1, e, s, r});
        return end;
    });
    return out;
}

}  // namespace kx::digest::patterns
