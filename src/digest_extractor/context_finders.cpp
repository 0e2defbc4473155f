#include "context_finders.hpp"

#include "digest_module.hpp"
#include "extract_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx::digest {

using detail::at;
using detail::is_space;
using detail::skip_space;
using detail::substr;
using detail::View;
using detail::with_view;

namespace {

constexpr int32_t kBodyStep = 4;
constexpr Py_ssize_t kFirstLineCut = 60;
constexpr Py_ssize_t kWindow = 5;
constexpr Py_ssize_t kLookBack = 5;

int32_t clamp32(Py_ssize_t v) {
    return v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
}

// Range minimum / maximum over a fixed array in O(1) per query.
class SparseTable {
public:
    void build(const std::vector<int32_t>& v, bool want_min) {
        want_min_ = want_min;
        levels_.clear();
        levels_.push_back(v);
        for (size_t w = 1; (w << 1) <= v.size(); w <<= 1) {
            const std::vector<int32_t>& prev = levels_.back();
            std::vector<int32_t> next(prev.size() - w);
            for (size_t i = 0; i < next.size(); ++i) next[i] = pick(prev[i], prev[i + w]);
            levels_.push_back(std::move(next));
        }
    }
    // Inclusive range [lo, hi], lo <= hi.
    int32_t query(size_t lo, size_t hi) const {
        size_t k = static_cast<size_t>(63 - __builtin_clzll(static_cast<unsigned long long>(hi - lo + 1)));
        return pick(levels_[k][lo], levels_[k][hi + 1 - (size_t(1) << k)]);
    }
    // Largest j < end with v[j] < bound (for a minimum table), or -1.
    long last_below(long end, int32_t bound) const {
        if (end <= 0 || query(0, static_cast<size_t>(end - 1)) >= bound) return -1;
        long hi = end;
        for (size_t k = levels_.size(); k-- > 0;) {
            long len = 1L << k;
            if (hi - len >= 0 && query(static_cast<size_t>(hi - len), static_cast<size_t>(hi - 1)) >= bound) hi -= len;
        }
        return hi - 1;
    }

private:
    int32_t pick(int32_t a, int32_t b) const { return want_min_ ? std::min(a, b) : std::max(a, b); }
    bool want_min_ = true;
    std::vector<std::vector<int32_t>> levels_;
};

enum : int8_t { kVarUnknown = -1, kVarNone = 0, kVarFound = 1 };

// Per-text tables, built once for the last text seen.
struct LineTables {
    py::object text;                    // the str these tables describe (strong reference)
    std::vector<Py_ssize_t> start;      // offset of each line
    std::vector<Py_ssize_t> length;     // length of each line (without the "\n")
    std::vector<int32_t> indent;        // leading whitespace count
    std::vector<uint8_t> blank;         // only whitespace
    // Function-context tables (built on first use).
    bool ctx_ready = false;
    std::vector<int32_t> def_at;        // per line: index into the name spans when a def line, else -1
    std::vector<uint32_t> classes;      // line numbers of class lines, ascending
    std::vector<int32_t> class_name;    // parallel to classes: index into the name spans
    std::vector<Py_ssize_t> name_begin, name_end;  // captured def and class names
    SparseTable ender_min;              // per line: indent when the line can end a function, else +inf
    SparseTable body_max;               // per line: indent when not blank, else -1
    // Variable tables (filled lazily per line).
    std::vector<int8_t> var_state;
    std::vector<Py_ssize_t> var_begin, var_end;
    std::vector<uint32_t> next_var;     // smallest assignment line >= i (size = lines; npos when none)
};

constexpr uint32_t kNoLine = std::numeric_limits<uint32_t>::max();

LineTables& tables_for(py::handle content) {
    static LineTables* cache = new LineTables();
    if (cache->text && cache->text.ptr() == content.ptr()) return *cache;
    LineTables fresh;
    fresh.text = py::reinterpret_borrow<py::object>(content);
    with_view(content, [&](auto v) {
        const Py_ssize_t n = v.n;
        Py_ssize_t s = 0;
        while (true) {
            Py_ssize_t e = detail::next_line_feed(v, s);
            Py_ssize_t k = skip_space(v.head(e), s);
            fresh.start.push_back(s);
            fresh.length.push_back(e - s);
            fresh.indent.push_back(clamp32(k - s));
            fresh.blank.push_back(k == e ? 1 : 0);
            if (e >= n) break;
            s = e + 1;
        }
    });
    fresh.var_state.assign(fresh.start.size(), kVarUnknown);
    fresh.var_begin.assign(fresh.start.size(), 0);
    fresh.var_end.assign(fresh.start.size(), 0);
    *cache = std::move(fresh);
    return *cache;
}

// re.match(r"\s*<kw>\s+", line): leading whitespace, the keyword, at least one whitespace.
// `line` ends at the end of the line.
template <class C>
bool keyword_line(const View<C>& line, Py_ssize_t s, std::string_view kw) {
    Py_ssize_t k = skip_space(line, s);
    if (!at(line, k, kw)) return false;
    k += static_cast<Py_ssize_t>(kw.size());
    return k < line.n && is_space(line[k]);
}

// re.match(r"\s*<kw>\s+([a-zA-Z_][a-zA-Z0-9_]*)", line) -> name span.
template <class C>
bool named_line(const View<C>& line, Py_ssize_t s, std::string_view kw, Py_ssize_t& nb, Py_ssize_t& ne) {
    const Py_ssize_t e = line.n;
    Py_ssize_t k = skip_space(line, s);
    if (!at(line, k, kw)) return false;
    k += static_cast<Py_ssize_t>(kw.size());
    if (k >= e || !is_space(line[k])) return false;
    k = skip_space(line, k);
    if (k >= e || !detail::is_ident_start(line[k])) return false;
    nb = k;
    while (k < e && detail::is_ident_char(line[k])) ++k;
    ne = k;
    return true;
}

void build_context_tables(LineTables& t) {
    if (t.ctx_ready) return;
    size_t nl = t.start.size();
    std::vector<int32_t> ender(nl), body(nl);
    t.def_at.assign(nl, -1);
    with_view(t.text, [&](auto v) {
        for (size_t i = 0; i < nl; ++i) {
            Py_ssize_t s = t.start[i], e = s + t.length[i];
            const auto line = v.head(e);
            if (t.blank[i]) {
                ender[i] = std::numeric_limits<int32_t>::max();
                body[i] = -1;
                continue;
            }
            body[i] = t.indent[i];
            Py_ssize_t first = s + t.indent[i];
            Py_ssize_t last = e - 1;
            while (last > first && is_space(v[last])) --last;
            bool comment = v[first] == '#';
            bool strong = t.indent[i] == 0 || keyword_line(line, s, "def") || keyword_line(line, s, "class") ||
                          keyword_line(line, s, "if") || keyword_line(line, s, "for") ||
                          keyword_line(line, s, "while") || v[last] == ':';
            ender[i] = (!comment && strong) ? t.indent[i] : std::numeric_limits<int32_t>::max();
            Py_ssize_t nb = 0, ne = 0;
            if (named_line(line, s, "def", nb, ne)) {
                t.def_at[i] = static_cast<int32_t>(t.name_begin.size());
                t.name_begin.push_back(nb);
                t.name_end.push_back(ne);
            } else if (named_line(line, s, "class", nb, ne)) {
                t.classes.push_back(static_cast<uint32_t>(i));
                t.class_name.push_back(static_cast<int32_t>(t.name_begin.size()));
                t.name_begin.push_back(nb);
                t.name_end.push_back(ne);
            }
        }
    });
    t.ender_min.build(ender, true);
    t.body_max.build(body, false);
    t.ctx_ready = true;
}

// re.match(r"^([A-Z][A-Z0-9_]{2,})\s*=", line), then
// re.match(r"^(\w+)\s*=\s*(?:ChatPromptTemplate|PromptTemplate)", line).
// `line` ends at the end of the line that starts at s.
template <class C>
bool assignment_line(const View<C>& line, Py_ssize_t s, Py_ssize_t& nb, Py_ssize_t& ne) {
    const Py_ssize_t e = line.n;
    Py_ssize_t eq = 0;
    Py_ssize_t upper_end = detail::upper_assign_at(line, s, eq);
    if (upper_end >= 0) {
        nb = s;
        ne = upper_end;
        return true;
    }
    Py_ssize_t k = s;
    while (k < e && detail::is_word(line[k])) ++k;
    if (k == s) return false;
    Py_ssize_t q = skip_space(line, k);
    if (q >= e || line[q] != '=') return false;
    q = skip_space(line, q + 1);
    if (at(line, q, "ChatPromptTemplate") || at(line, q, "PromptTemplate")) {
        nb = s;
        ne = k;
        return true;
    }
    return false;
}

bool var_match(LineTables& t, size_t line) {
    if (t.var_state[line] == kVarUnknown) {
        Py_ssize_t nb = 0, ne = 0;
        bool found = with_view(t.text, [&](auto v) {
            return assignment_line(v.head(t.start[line] + t.length[line]), t.start[line], nb, ne);
        });
        t.var_state[line] = found ? kVarFound : kVarNone;
        t.var_begin[line] = nb;
        t.var_end[line] = ne;
    }
    return t.var_state[line] == kVarFound;
}

size_t line_of_offset(const LineTables& t, Py_ssize_t off) {
    auto it = std::upper_bound(t.start.begin(), t.start.end(), off);
    return static_cast<size_t>(it - t.start.begin()) - 1;
}

void build_next_var(LineTables& t) {
    if (!t.next_var.empty() || t.start.empty()) return;
    size_t nl = t.start.size();
    t.next_var.assign(nl, kNoLine);
    uint32_t next = kNoLine;
    for (size_t i = nl; i-- > 0;) {
        if (var_match(t, i)) next = static_cast<uint32_t>(i);
        t.next_var[i] = next;
    }
}

// The answer of find_variable_for_block given the ascending lines on which the
// block's first line occurs: window i (an occurrence in lines i..i+4) tests lines
// max(0, i-5)..i and the topmost assignment there wins.
py::object variable_from_occurrences(LineTables& t, const std::vector<uint32_t>& lines) {
    build_next_var(t);
    long next_window = 0;
    for (uint32_t L : lines) {
        long lo = std::max<long>(next_window, static_cast<long>(L) - (kWindow - 1));
        for (long i = lo; i <= static_cast<long>(L); ++i) {
            uint32_t m = t.next_var[static_cast<size_t>(std::max<long>(0, i - kLookBack))];
            if (m != kNoLine && static_cast<long>(m) <= i) return substr(t.text, t.var_begin[m], t.var_end[m]);
        }
        next_window = static_cast<long>(L) + 1;
    }
    return py::none();
}

// block_content.strip().split("\n")[0][:60] as a span of block_content.
std::pair<Py_ssize_t, Py_ssize_t> first_line_span(py::handle block_content) {
    Py_ssize_t fb = 0, fe = 0;
    with_view(block_content, [&](auto v) {
        Py_ssize_t e = v.n;
        Py_ssize_t b = skip_space(v, 0);
        while (e > b && is_space(v[e - 1])) --e;
        Py_ssize_t k = b;
        while (k < e && v[k] != '\n') ++k;
        fb = b;
        fe = std::min(k, b + kFirstLineCut);
    });
    return {fb, fe};
}

// For each needle (code points, none longer than the first-line cut), the ascending
// distinct lines of `t.text` on which it occurs. One rolling-hash pass per distinct
// needle length, so the cost stays linear in the text.
std::vector<std::vector<uint32_t>> occurrence_lines(LineTables& t, const std::vector<std::vector<uint32_t>>& needles) {
    std::vector<std::vector<uint32_t>> out(needles.size());
    const uint64_t base = 0x9E3779B97F4A7C15ULL | 1;
    std::vector<std::vector<size_t>> by_length(kFirstLineCut + 1);
    for (size_t k = 0; k < needles.size(); ++k) by_length[needles[k].size()].push_back(k);
    size_t nl = t.start.size();
    if (!by_length[0].empty()) {
        std::vector<uint32_t> all(nl);
        for (size_t i = 0; i < nl; ++i) all[i] = static_cast<uint32_t>(i);
        for (size_t k : by_length[0]) out[k] = all;
    }
    with_view(t.text, [&](auto v) {
        const auto* d = v.d;
        const Py_ssize_t n = v.n;
        if constexpr (sizeof(*d) == 1) {
            // One byte a character: each needle is searched for as bytes, and
            // once found on a line, from the start of the next line on (a line
            // is counted once).
            const char* bytes = reinterpret_cast<const char*>(d);
            std::string needle;
            for (size_t k = 0; k < needles.size(); ++k) {
                const size_t m = needles[k].size();
                if (m == 0 || static_cast<Py_ssize_t>(m) > n) continue;
                needle.clear();
                bool narrow = true;
                for (uint32_t c : needles[k]) {
                    narrow = narrow && c < 256;
                    needle.push_back(static_cast<char>(c));
                }
                if (!narrow) continue;  // a character the text cannot hold
                std::vector<uint32_t>& lines = out[k];
                Py_ssize_t from = 0;
                while (from < n) {
                    const char* hit = detail::find_bytes(bytes + from, static_cast<size_t>(n - from), needle);
                    if (!hit) break;
                    Py_ssize_t p = hit - bytes;
                    size_t line = static_cast<size_t>(std::upper_bound(t.start.begin(), t.start.end(), p) - t.start.begin());
                    line = line > 0 ? line - 1 : 0;
                    lines.push_back(static_cast<uint32_t>(line));
                    if (line + 1 >= nl) break;
                    from = std::max(t.start[line + 1], p + 1);
                }
            }
            return;
        }
        for (size_t m = 1; m < by_length.size(); ++m) {
            if (by_length[m].empty() || static_cast<Py_ssize_t>(m) > n) continue;
            uint64_t top = 1;  // base^(m-1)
            for (size_t i = 1; i < m; ++i) top *= base;
            std::unordered_map<uint64_t, std::vector<size_t>> ids;
            std::vector<uint64_t> filter(1024, 0);  // 65536 bits on the hash's top 16 bits
            for (size_t k : by_length[m]) {
                uint64_t h = 0;
                for (uint32_t c : needles[k]) h = h * base + c;
                ids[h].push_back(k);
                filter[(h >> 48) >> 6] |= uint64_t(1) << ((h >> 48) & 63);
            }
            uint64_t h = 0;
            for (size_t i = 0; i < m; ++i) h = h * base + static_cast<uint32_t>(d[i]);
            size_t line = 0;
            for (Py_ssize_t p = 0;; ++p) {
                while (line + 1 < nl && t.start[line + 1] <= p) ++line;
                if (filter[(h >> 48) >> 6] & (uint64_t(1) << ((h >> 48) & 63))) {
                    auto it = ids.find(h);
                    if (it != ids.end()) {
                        for (size_t k : it->second) {
                            std::vector<uint32_t>& lines = out[k];
                            if (!lines.empty() && lines.back() == line) continue;
                            bool same = true;
                            for (size_t i = 0; i < m && same; ++i) same = static_cast<uint32_t>(d[p + i]) == needles[k][i];
                            if (same) lines.push_back(static_cast<uint32_t>(line));
                        }
                    }
                }
                if (p + static_cast<Py_ssize_t>(m) >= n) break;
                h = (h - static_cast<uint32_t>(d[p]) * top) * base + static_cast<uint32_t>(d[p + m]);
            }
        }
    });
    return out;
}

}  // namespace

py::list find_variables_for_blocks(py::handle content, const std::vector<py::object>& block_contents) {
    LineTables& t = tables_for(content);
    std::vector<std::vector<uint32_t>> needles;
    needles.reserve(block_contents.size());
    for (const py::object& b : block_contents) {
        auto [fb, fe] = first_line_span(b);
        std::vector<uint32_t> cps;
        cps.reserve(static_cast<size_t>(fe - fb));
        with_view(b, [&](auto v) {
            for (Py_ssize_t i = fb; i < fe; ++i) cps.push_back(v[i]);
        });
        needles.push_back(std::move(cps));
    }
    std::vector<std::vector<uint32_t>> lines = occurrence_lines(t, needles);
    py::list out;
    for (const auto& l : lines) out.append(variable_from_occurrences(t, l));
    return out;
}

py::str find_function_context(py::handle content, Py_ssize_t block_start_pos) {
    LineTables& t = tables_for(content);
    build_context_tables(t);
    // Block line: the first line that starts at or after the offset; line 0 when none does.
    auto it = std::lower_bound(t.start.begin(), t.start.end(), block_start_pos);
    size_t b = it == t.start.end() ? 0 : static_cast<size_t>(it - t.start.begin());
    int32_t block_indent = t.indent[b];
    // The scan runs from the block upwards to line 0 and later finds replace earlier
    // ones, so the topmost qualifying def and the topmost qualifying class win.
    //
    // Def: a def line i qualifies when indent(i) + 4 <= block_indent and no line in
    // (i, block) can end it, i.e. every such "ender" has an indent > indent(i). A def
    // line is itself an ender, so the qualifying defs are found by walking up from
    // enders to the next ender of strictly smaller indent.
    long func = -1;
    {
        int32_t bound = std::numeric_limits<int32_t>::max();
        long cur = static_cast<long>(b);
        while (true) {
            long j = t.ender_min.last_below(cur, bound);
            if (j < 0) break;
            int32_t lj = t.indent[static_cast<size_t>(j)];
            if (t.def_at[static_cast<size_t>(j)] >= 0 && static_cast<int64_t>(lj) + kBodyStep <= block_indent)
                func = t.def_at[static_cast<size_t>(j)];
            bound = lj;
            cur = j;
        }
    }
    // Class: the first class line from the top with indent < block_indent whose body
    // (any deeper line before the block) or the block itself is indented enough.
    long cls = -1;
    for (size_t k = 0; k < t.classes.size() && t.classes[k] < b; ++k) {
        size_t i = t.classes[k];
        int32_t li = t.indent[i];
        if (li >= block_indent) continue;
        int64_t expected_body = static_cast<int64_t>(li) + kBodyStep;
        bool body = i + 1 <= b - 1 && static_cast<int64_t>(t.body_max.query(i + 1, b - 1)) >= expected_body;
        if (body || static_cast<int64_t>(block_indent) >= expected_body) {
            cls = t.class_name[k];
            break;
        }
    }
    auto name = [&](long k) { return substr(t.text, t.name_begin[k], t.name_end[k]); };
    if (func >= 0 && cls >= 0) return detail::dotted(name(cls), name(func));
    if (func >= 0) return name(func);
    if (cls >= 0) return name(cls);
    return py::str("__main__");
}

py::object find_variable_for_block(py::handle content, py::handle block_content) {
    auto [fb, fe] = first_line_span(block_content);
    py::str first = substr(block_content, fb, fe);
    LineTables& t = tables_for(content);
    Py_ssize_t n = PyUnicode_GET_LENGTH(content.ptr());
    size_t nl = t.start.size();
    // Windows i = L-4 .. L hold an occurrence on line L; each window's walk tests
    // lines max(0, i-5) .. i in ascending order.
    long next_window = 0;  // windows before this one were tested already
    Py_ssize_t from = 0;
    while (from <= n) {
        Py_ssize_t off = PyUnicode_Find(content.ptr(), first.ptr(), from, n, 1);
        if (off == -2) throw py::error_already_set();
        if (off < 0) break;
        size_t L = line_of_offset(t, off);
        long lo = std::max<long>(next_window, static_cast<long>(L) - (kWindow - 1));
        for (long i = lo; i <= static_cast<long>(L); ++i) {
            for (long j = std::max<long>(0, i - kLookBack); j <= i; ++j) {
                if (var_match(t, static_cast<size_t>(j))) {
                    return substr(t.text, t.var_begin[j], t.var_end[j]);
                }
            }
        }
        next_window = static_cast<long>(L) + 1;
        if (L + 1 >= nl) break;
        from = t.start[L + 1];
    }
    return py::none();
}

py::object call_find_function_context(py::handle content, Py_ssize_t block_start_pos) {
    return call_module_function(
        KX_NAME("find_function_context"), PyUnicode_Check(content.ptr()),
        [&] { return find_function_context(content, block_start_pos); }, content, block_start_pos);
}

py::object call_find_variable_for_block(py::handle content, py::handle block_content) {
    return call_module_function(
        KX_NAME("find_variable_for_block"), PyUnicode_Check(content.ptr()) && PyUnicode_Check(block_content.ptr()),
        [&] { return find_variable_for_block(content, block_content); }, content, block_content);
}

void register_context_finders(py::module_& m) {
    m.def(
        "find_function_context",
        [](py::str content, Py_ssize_t block_start_pos) { return find_function_context(content, block_start_pos); },
        py::arg("content"), py::arg("block_start_pos"),
        "Names the function and class that enclose the given offset, judged by indentation.");
    m.def(
        "find_variable_for_block",
        [](py::str content, py::str block_content) { return find_variable_for_block(content, block_content); },
        py::arg("content"), py::arg("block_content"),
        "Names the module-level variable assigned near the block's first line, or None.");
}

}  // namespace kx::digest
