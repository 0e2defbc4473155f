#include "symbol_hints.hpp"

#include "digest_module.hpp"
#include "extract_internal.hpp"

#include <array>
#include <string_view>

namespace kx::digest {

using detail::at;
using detail::for_each_line_start;
using detail::is_ascii_upper;
using detail::is_ident_char;
using detail::is_ident_start;
using detail::is_space;
using detail::is_upper_ident_char;
using detail::substr;
using detail::upper_assign_at;
using detail::View;
using detail::with_view;

namespace {

constexpr std::array<std::string_view, 15> kPromptMarkers = {
    "PromptTemplate", "ChatPromptTemplate", "SystemMessage", "HumanMessage", "AIMessage",
    "from_template",  "PROMPT:",            "INSTRUCTION:",  "SYSTEM:",      "USER:",
    "ASSISTANT:",     "###",                "<system>",      "<user>",       "<assistant>"};

// The characters that start a keyword, each once. Where a character starts
// many words of ordinary code ('f', 'A'), only the characters listed after it
// may follow it in a keyword; an empty list takes any.
struct Start {
    char first;
    std::string_view then;
};
constexpr std::array<Start, 10> kStarts = {{{'P', ""}, {'C', ""}, {'S', ""}, {'H', ""}, {'A', "IS"},
                                            {'f', "r"}, {'I', ""}, {'U', ""}, {'#', ""}, {'<', ""}}};
constexpr bool starts_complete() {
    for (const Start& s : kStarts)
        if (s.then.size() > 2) return false;  // the scan below tests at most two
    for (std::string_view m : kPromptMarkers) {
        bool listed = false;
        for (const Start& s : kStarts) {
            if (s.first != m[0]) continue;
            bool follows = s.then.empty();
            for (char c : s.then) follows = follows || (m.size() > 1 && c == m[1]);
            listed = listed || follows;
        }
        if (!listed) return false;
    }
    return true;
}
static_assert(starts_complete(), "a keyword starts with characters not listed");

// Which prompt keywords occur in the text (substring tests), in one pass.
std::array<bool, kPromptMarkers.size()> keywords_present(py::handle content) {
    static const std::array<uint16_t, 128> by_first_char = [] {
        std::array<uint16_t, 128> t{};
        for (size_t k = 0; k < kPromptMarkers.size(); ++k)
            t[static_cast<unsigned char>(kPromptMarkers[k][0])] |= static_cast<uint16_t>(1u << k);
        return t;
    }();
    const uint16_t all = static_cast<uint16_t>((1u << kPromptMarkers.size()) - 1);
    uint16_t found = 0;
    with_view(content, [&](auto v) {
        auto check = [&](Py_ssize_t i) {
            uint32_t c = v[i];
            if (c >= 128) return;
            uint16_t candidates = by_first_char[c] & static_cast<uint16_t>(~found);
            while (candidates) {
                int k = __builtin_ctz(candidates);
                candidates &= static_cast<uint16_t>(candidates - 1);
                if (at(v, i, kPromptMarkers[k])) found |= static_cast<uint16_t>(1u << k);
            }
        };
        Py_ssize_t i = 0;
#if defined(__SSE2__)
        if constexpr (sizeof(*v.d) == 1) {
            // Sixteen characters at a time: only those that can start a
            // keyword (with the character after them where that is listed)
            // are looked at.
            __m128i first[kStarts.size()];
            __m128i then[kStarts.size()][2];
            for (size_t k = 0; k < kStarts.size(); ++k) {
                first[k] = _mm_set1_epi8(kStarts[k].first);
                for (size_t j = 0; j < kStarts[k].then.size() && j < 2; ++j)
                    then[k][j] = _mm_set1_epi8(kStarts[k].then[j]);
            }
            for (; i + 17 <= v.n && found != all; i += 16) {
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.d + i));
                __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.d + i + 1));
                __m128i hit = _mm_setzero_si128();
                for (size_t k = 0; k < kStarts.size(); ++k) {
                    __m128i h = _mm_cmpeq_epi8(x, first[k]);
                    const size_t nt = kStarts[k].then.size();
                    if (nt == 1) h = _mm_and_si128(h, _mm_cmpeq_epi8(next, then[k][0]));
                    if (nt == 2)
                        h = _mm_and_si128(h, _mm_or_si128(_mm_cmpeq_epi8(next, then[k][0]),
                                                          _mm_cmpeq_epi8(next, then[k][1])));
                    hit = _mm_or_si128(hit, h);
                }
                for (auto m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m && found != all; m &= m - 1)
                    check(i + __builtin_ctz(m));
            }
        }
#endif
        for (; i < v.n && found != all; ++i) check(i);
    });
    std::array<bool, kPromptMarkers.size()> present{};
    for (size_t k = 0; k < present.size(); ++k) present[k] = (found >> k) & 1u;
    return present;
}

// Unanchored non-overlapping scan for NAME\s*=\s*<literal>. `upper` selects
// [A-Z][A-Z0-9_]{2,} names, else [a-zA-Z_][a-zA-Z0-9_]* names. Every match
// ends with the literal, so only the literal's places are looked at (a fast
// search), each walked back over white space, "=", white space and the run of
// name characters before it, never past the end of the previous match. A
// forward scan would start the name at the first character of that run that
// may start a name, and take the run up to its end; that is the match here too.
template <class C>
void scan_template_assign(const View<C>& v, bool upper, std::string_view literal, py::handle s, py::list& out) {
    const auto m = static_cast<Py_ssize_t>(literal.size());
    Py_ssize_t done = 0;  // where the previous match ended
    for (Py_ssize_t lit = detail::find(v, literal, 0); lit >= 0; lit = detail::find(v, literal, lit + 1)) {
        if (lit < done) continue;
        Py_ssize_t j = lit;
        while (j > done && is_space(v[j - 1])) --j;
        if (j <= done || v[j - 1] != '=') continue;
        Py_ssize_t e = j - 1;
        while (e > done && is_space(v[e - 1])) --e;
        Py_ssize_t r = e;
        if (upper) {
            while (r > done && is_upper_ident_char(v[r - 1])) --r;
        } else {
            while (r > done && is_ident_char(v[r - 1])) --r;
        }
        Py_ssize_t b = r;
        while (b < e && !(upper ? is_ascii_upper(v[b]) : is_ident_start(v[b]))) ++b;
        if (b == e || (upper && e - b < 3)) continue;
        out.append(substr(s, b, e));
        done = lit + m;
    }
}

// Position of the next line start at or after pos (MULTILINE "^"), or -1.
template <class C>
Py_ssize_t line_start_from(const View<C>& v, Py_ssize_t pos) {
    if (pos == 0 || (pos <= v.n && v[pos - 1] == '\n')) return pos;
    pos = detail::next_line_feed(v, pos);
    return pos < v.n ? pos + 1 : -1;
}

// <kw>\s+NAME\s*<closer> at q (a line start past its white space);
// `upper_name` selects [A-Z][a-zA-Z0-9_]* names, else [a-zA-Z_][a-zA-Z0-9_]*.
// `closers` lists the accepted characters after the name. Returns the
// closer's position, or -1; [nb, ne) gets the name.
template <class C>
Py_ssize_t definition_at(const View<C>& v, Py_ssize_t q, std::string_view kw, bool upper_name, const char* closers,
                         Py_ssize_t& nb, Py_ssize_t& ne) {
    const Py_ssize_t n = v.n;
    if (!at(v, q, kw)) return -1;
    Py_ssize_t k = q + static_cast<Py_ssize_t>(kw.size());
    if (k >= n || !is_space(v[k])) return -1;
    k = detail::skip_space(v, k);
    if (k >= n || !(upper_name ? is_ascii_upper(v[k]) : is_ident_start(v[k]))) return -1;
    nb = k;
    while (k < n && is_ident_char(v[k])) ++k;
    ne = k;
    k = detail::skip_space(v, k);
    if (k >= n) return -1;
    for (const char* c = closers; *c; ++c) {
        if (v[k] == static_cast<unsigned char>(*c)) return k;
    }
    return -1;
}

// ^\s*<kw>\s+NAME\s*<closer> in MULTILINE mode (see definition_at).
template <class C>
void scan_definitions(const View<C>& v, std::string_view kw, bool upper_name, const char* closers, py::handle s,
                      py::list& out) {
    const Py_ssize_t n = v.n;
    Py_ssize_t p = 0;
    while (p >= 0 && p <= n) {
        // Every line start in [p, q] reaches q after its whitespace.
        Py_ssize_t q = detail::skip_space(v, p);
        Py_ssize_t nb = 0, ne = 0;
        Py_ssize_t k = definition_at(v, q, kw, upper_name, closers, nb, ne);
        if (k >= 0) {
            out.append(substr(s, nb, ne));
            p = line_start_from(v, k + 1);
        } else {
            if (q >= n) break;
            p = line_start_from(v, q + 1);
        }
    }
}

// ^([A-Z][A-Z0-9_]{2,})\s*= in MULTILINE mode.
template <class C>
void scan_upper_assign(const View<C>& v, py::handle s, py::list& out) {
    Py_ssize_t p = 0;
    while (p >= 0 && p < v.n) {
        Py_ssize_t q = 0;
        Py_ssize_t e = upper_assign_at(v, p, q);
        if (e >= 0) {
            out.append(substr(s, p, e));
            p = line_start_from(v, q + 1);
            continue;
        }
        p = line_start_from(v, p + 1);
    }
}

// One line-anchored pattern of the single pass below: where its own scan
// would try next, and the position past the white space where it last
// failed (every line start that reaches that position fails the same way).
struct LinePattern {
    Py_ssize_t from = 0;
    Py_ssize_t failed_at = -1;

    bool due(Py_ssize_t line_start) const { return line_start >= from; }
};

// The line-anchored hints in one pass over the line starts (MULTILINE):
// with `upper`, ^([A-Z][A-Z0-9_]{2,})\s*= appended to `variables`; with
// `definitions`, the names of ^\s*def\s+NAME\s*\( and then those of
// ^\s*class\s+NAME\s*[:(] appended to `functions`. Each pattern tries the
// line starts from the end of its own last match, as a scan of its own
// would, so each gives the same names as hint_findall.
template <class C>
void scan_line_hints(const View<C>& v, bool upper, bool definitions, py::handle s, py::list& variables,
                     py::list& functions) {
    if (!upper && !definitions) return;
    LinePattern upper_assign, def, cls;
    detail::LineIndent<C> indent{v};
    py::list classes;
    for_each_line_start(v, [&](Py_ssize_t line) {
        if (upper && upper_assign.due(line) && line < v.n) {
            Py_ssize_t eq = 0;
            Py_ssize_t e = upper_assign_at(v, line, eq);
            if (e >= 0) {
                variables.append(substr(s, line, e));
                upper_assign.from = eq + 1;
            }
        }
        if (!definitions || (!def.due(line) && !cls.due(line))) return;
        const Py_ssize_t q = indent(line);
        auto attempt = [&](LinePattern& pattern, std::string_view kw, bool upper_name, const char* closers,
                           py::list& out) {
            if (!pattern.due(line) || pattern.failed_at == q) return;
            Py_ssize_t nb = 0, ne = 0;
            Py_ssize_t k = definition_at(v, q, kw, upper_name, closers, nb, ne);
            if (k < 0) {
                pattern.failed_at = q;
                return;
            }
            out.append(substr(s, nb, ne));
            pattern.from = k + 1;
        };
        attempt(def, "def", false, "(", functions);
        attempt(cls, "class", true, ":(", classes);
    });
    for (py::handle name : classes) functions.append(name);
}

py::str replace_all(py::handle s, const char* from, const char* to) {
    return kx::steal<py::str>(PyUnicode_Replace(s.ptr(), py::str(from).ptr(), py::str(to).ptr(), -1));
}

}  // namespace

void hint_findall(int pattern, py::handle content, py::list& out) {
    with_view(content, [&](auto v) {
        switch (pattern) {
            case 0: scan_template_assign(v, true, "PromptTemplate", content, out); break;
            case 1: scan_template_assign(v, true, "ChatPromptTemplate", content, out); break;
            case 2: scan_template_assign(v, false, "PromptTemplate", content, out); break;
            case 3: scan_upper_assign(v, content, out); break;
            case 4: scan_definitions(v, "def", false, "(", content, out); break;
            case 5: scan_definitions(v, "class", true, ":(", content, out); break;
            default: kx::raise(PyExc_ValueError, "unknown pattern");
        }
    });
}

py::str path_stem(py::handle path) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, n, -1);
    if (slash == -2) throw py::error_already_set();
    Py_ssize_t b = slash + 1;  // -1 + 1 == 0 when there is no slash
    Py_ssize_t dot = PyUnicode_FindChar(path.ptr(), '.', b, n, -1);
    if (dot == -2) throw py::error_already_set();
    Py_ssize_t len = n - b;
    if (dot >= 0 && dot - b > 0 && dot - b < len - 1) return substr(path, b, dot);
    return substr(path, b, n);
}

py::dict extract_symbolic_hints(py::handle content, py::handle file_path, py::handle file_type) {
    py::dict hints;
    py::str stem = path_stem(file_path);
    hints[KX_NAME("file_name")] = stem;
    hints[KX_NAME("repo_relative_path")] = file_path;
    py::str module_name("");
    py::str dotted_path("");
    bool is_py = PyUnicode_Check(file_path.ptr()) && detail::ends_with(file_path, ".py");
    if (is_py) {
        module_name = path_stem(file_path);
        py::str t = replace_all(file_path, "/", ".");
        t = replace_all(t, "\\", ".");
        t = replace_all(t, ".py", "");
        Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
        Py_ssize_t b = 0;
        while (b < n && PyUnicode_READ_CHAR(t.ptr(), b) == '.') ++b;
        dotted_path = substr(t, b, n);
    }
    hints[KX_NAME("module_name")] = module_name;
    hints[KX_NAME("dotted_module_path")] = dotted_path;
    py::list variable_names, function_names, prompt_keywords;
    hints[KX_NAME("variable_names")] = variable_names;
    hints[KX_NAME("function_names")] = function_names;
    hints[KX_NAME("prompt_keywords")] = prompt_keywords;
    hints[KX_NAME("function_context")] = py::none();
    hints[KX_NAME("qualified_var")] = py::none();

    bool python_file = kx::str_is(file_type, "python_file");
    std::array<bool, kPromptMarkers.size()> present = keywords_present(content);
    if (python_file) {
        // The template patterns need their literal: skip their scans when it is absent.
        if (present[0]) hint_findall(0, content, variable_names);
        if (present[1]) hint_findall(1, content, variable_names);
        if (present[0]) hint_findall(2, content, variable_names);
    }
    // The upper-case assignments and the definitions, in one pass over the lines.
    with_view(content, [&](auto v) {
        scan_line_hints(v, python_file, is_py, content, variable_names, function_names);
    });
    for (size_t k = 0; k < kPromptMarkers.size(); ++k) {
        if (present[k]) prompt_keywords.append(py::str(kPromptMarkers[k].data(), kPromptMarkers[k].size()));
    }
    if (PyList_GET_SIZE(variable_names.ptr()) > 0 && PyUnicode_GET_LENGTH(module_name.ptr()) > 0) {
        py::str first = py::reinterpret_borrow<py::str>(PyList_GET_ITEM(variable_names.ptr(), 0));
        hints[KX_NAME("qualified_var")] = detail::dotted(module_name, first);
    }
    hints[KX_NAME("variable_names")] = detail::sorted_unique(variable_names);
    hints[KX_NAME("function_names")] = detail::sorted_unique(function_names);
    hints[KX_NAME("prompt_keywords")] = detail::sorted_unique(prompt_keywords);
    return hints;
}

void register_symbol_hints(py::module_& m) {
    m.def(
        "extract_symbolic_hints",
        [](py::str content, py::str file_path, py::object file_type) {
            return extract_symbolic_hints(content, file_path, file_type);
        },
        py::arg("content"), py::arg("file_path"), py::arg("file_type"),
        "Symbolic hints (file, module, variable and function names, prompt keywords) of one digest file.");
}

}  // namespace kx::digest
