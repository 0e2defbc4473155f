// Markdown prompt sections, configuration keys and schema entities.
#include "extract_internal.hpp"

#include <string_view>
#include <vector>

namespace kx::digest {

using namespace detail;

namespace {

// Smallest line start >= from (0, or a position right after "\n"); n if none.
template <typename C>
Py_ssize_t next_line_start(const View<C>& v, Py_ssize_t from) {
    // Any from <= 0 gives 0; otherwise the first position after a "\n", where position n counts
    // when the text ends with "\n", as MULTILINE "^" allows. v.n + 1 means no line start remains.
    // Example: "a\nb" from 1 gives 2.
    if (from <= 0) return 0;
    for (Py_ssize_t i = from; i <= v.n; ++i)
        if (v[i - 1] == '\n') return i;
    return v.n + 1;
}

// Whole match [start, end) and captured group [gs, ge), in code points.
struct Span {
    Py_ssize_t start, end, gs, ge;
};

// End of an identifier starting at i, or -1 when v[i] cannot start one.
template <typename C>
Py_ssize_t ident_end(const View<C>& v, Py_ssize_t i) {
    if (i >= v.n || !is_ident_start(v[i])) return -1;
    ++i;
    while (i < v.n && is_ident_char(v[i])) ++i;
    return i;
}

// "^([a-zA-Z_][a-zA-Z0-9_]*)\s*<sep>" with MULTILINE.
template <typename C>
std::vector<Span> line_keys(const View<C>& v, uint32_t sep) {
    std::vector<Span> out;
    Py_ssize_t pos = 0;
    while (true) {
        Py_ssize_t L = next_line_start(v, pos);
        if (L > v.n) break;
        Py_ssize_t e = ident_end(v, L);
        if (e >= 0) {
            Py_ssize_t k = skip_space(v, e);
            if (k < v.n && v[k] == sep) {
                out.push_back({L, k + 1, L, e});
                // The next search starts after the separator, which is never "\n", so the next key
                // begins on a later line; a failed line moves the search past L.
                pos = k + 1;
                continue;
            }
        }
        // L == n is the empty line after a trailing newline; nothing can follow it.
        if (L >= v.n) break;
        pos = L + 1;
    }
    return out;
}

// `"([a-zA-Z_][a-zA-Z0-9_]*)"\s*:`
template <typename C>
std::vector<Span> json_keys(const View<C>& v) {
    std::vector<Span> out;
    Py_ssize_t pos = 0;
    while (pos < v.n) {
        Py_ssize_t p = pos;
        while (p < v.n && v[p] != '"') ++p;
        if (p >= v.n) break;
        Py_ssize_t e = ident_end(v, p + 1);
        if (e >= 0 && e < v.n && v[e] == '"') {
            Py_ssize_t k = skip_space(v, e + 1);
            if (k < v.n && v[k] == ':') {
                out.push_back({p, k + 1, p + 1, e});
                pos = k + 1;
                continue;
            }
        }
        // On failure the search restarts after this quote, so a rejected string's closing quote is
        // tried as an opening one, as the regex tries every position. Example: in "a b": "c": the
        // key c is still found.
        pos = p + 1;
    }
    return out;
}

// ASCII-only case fold; enough for "create" and "table", whose letters have no non-ASCII case
// partners.
inline bool ci_ascii(uint32_t c, char lower) {
    return c == static_cast<unsigned char>(lower) || c == static_cast<unsigned char>(lower) - 32u;
}

// Characters that `[a-zA-Z_]` / `[a-zA-Z0-9_]` match under IGNORECASE.
inline bool ci_ident_start(uint32_t c) {
    // Adds the non-ASCII characters that Python's case-insensitive matching pairs with ASCII
    // letters: U+0130 and U+0131 with i, U+017F with s, U+212A with k.
    return is_ident_start(c) || c == 0x130 || c == 0x131 || c == 0x17F || c == 0x212A;
}
inline bool ci_ident_char(uint32_t c) { return ci_ident_start(c) || is_ascii_digit(c); }

// "CREATE\s+TABLE\s+([a-zA-Z_][a-zA-Z0-9_]*)" with IGNORECASE.
template <typename C>
std::vector<Span> sql_tables(const View<C>& v) {
    auto ci_at = [&](Py_ssize_t i, std::string_view lit) {
        if (i + static_cast<Py_ssize_t>(lit.size()) > v.n) return false;
        for (size_t k = 0; k < lit.size(); ++k)
            if (!ci_ascii(v[i + static_cast<Py_ssize_t>(k)], lit[k])) return false;
        return true;
    };
    std::vector<Span> out;
    Py_ssize_t pos = 0;
    for (Py_ssize_t p = pos; p + 6 <= v.n; ++p) {
        if (!ci_at(p, "create")) continue;
        Py_ssize_t k = p + 6;
        // "\s+" needs at least one white-space character, hence this check before skip_space.
        if (k >= v.n || !is_space(v[k])) continue;
        k = skip_space(v, k);
        if (!ci_at(k, "table")) continue;
        k += 5;
        if (k >= v.n || !is_space(v[k])) continue;
        k = skip_space(v, k);
        if (k >= v.n || !ci_ident_start(v[k])) continue;
        Py_ssize_t e = k + 1;
        while (e < v.n && ci_ident_char(v[e])) ++e;
        out.push_back({p, e, k, e});
        // Resumes at e, since the next match must start after this one.
        p = e - 1;
    }
    return out;
}

// "<word>\s+([A-Z][a-zA-Z0-9_]*)" without flags.
template <typename C>
std::vector<Span> keyword_names(const View<C>& v, std::string_view word) {
    std::vector<Span> out;
    Py_ssize_t pos = 0;
    while (true) {
        // Case-sensitive; the name must begin with an ASCII capital, so "message User" matches but
        // "message user" does not.
        Py_ssize_t p = find(v, word, pos);
        if (p < 0) break;
        Py_ssize_t k = p + static_cast<Py_ssize_t>(word.size());
        if (k < v.n && is_space(v[k])) {
            k = skip_space(v, k);
            if (k < v.n && is_ascii_upper(v[k])) {
                Py_ssize_t e = k + 1;
                while (e < v.n && is_ident_char(v[e])) ++e;
                out.push_back({p, e, k, e});
                pos = e;
                continue;
            }
        }
        pos = p + 1;
    }
    return out;
}

// Turns each span's group into a substring of the original content; spans are code-point offsets.
py::list captures(py::handle content, const std::vector<Span>& spans) {
    py::list out;
    for (const Span& s : spans) out.append(substr(content, s.gs, s.ge));
    return out;
}

}  // namespace

// A header needs white space right after "##", so "###" lines are not headers. A section runs from
// the end of the header name to the next header's line start, so words after the name belong to
// it; it is stripped and dropped if empty. Example: "## SYSTEM\nBe brief\n## USER\n" gives
// [("SYSTEM", "Be brief")].
py::list split_markdown_prompt_sections(py::handle content) {
    require_text(content);
    // "^##\s+([A-Z0-9_]+)" with MULTILINE.
    std::vector<Span> heads = with_view(content, [&](auto v) {
        std::vector<Span> out;
        Py_ssize_t pos = 0;
        while (true) {
            Py_ssize_t L = next_line_start(v, pos);
            if (L > v.n) break;
            if (at(v, L, "##") && L + 2 < v.n && is_space(v[L + 2])) {
                Py_ssize_t k = skip_space(v, L + 2);
                Py_ssize_t e = k;
                while (e < v.n && is_upper_ident_char(v[e])) ++e;
                if (e > k) {
                    out.push_back({L, e, k, e});
                    pos = e;
                    continue;
                }
            }
            if (L >= v.n) break;
            pos = L + 1;
        }
        return out;
    });
    py::list sections;
    const Py_ssize_t n = kx::text::cp_len(content);
    for (size_t i = 0; i < heads.size(); ++i) {
        Py_ssize_t start_pos = heads[i].end;
        Py_ssize_t end_pos = i + 1 < heads.size() ? heads[i + 1].start : n;
        py::str text = strip(substr(content, start_pos, end_pos));
        if (kx::text::cp_len(text) == 0) continue;
        sections.append(py::make_tuple(substr(content, heads[i].gs, heads[i].ge), text));
    }
    return sections;
}

// Scanner is chosen by extension: YAML keys before ":", quoted JSON keys before ":", TOML and INI
// keys before "="; other extensions give an empty list without checking content. sorted_unique
// lists repeated keys once.
py::list extract_config_keys(py::handle content, py::handle file_path) {
    py::list keys;
    if (obj_ends_with(file_path, ".yaml") || obj_ends_with(file_path, ".yml")) {
        require_text(content);
        keys = with_view(content, [&](auto v) { return captures(content, line_keys(v, ':')); });
    } else if (obj_ends_with(file_path, ".json")) {
        require_text(content);
        keys = with_view(content, [&](auto v) { return captures(content, json_keys(v)); });
    } else if (obj_ends_with(file_path, ".toml") || obj_ends_with(file_path, ".ini")) {
        require_text(content);
        keys = with_view(content, [&](auto v) { return captures(content, line_keys(v, '=')); });
    }
    return sorted_unique(keys);
}

// Same dispatch for schemas: SQL CREATE TABLE names, protobuf message names, GraphQL type names;
// other files yield an empty list.
py::list extract_schema_entities(py::handle content, py::handle file_path) {
    py::list entities;
    if (obj_ends_with(file_path, ".sql") || obj_ends_with(file_path, ".ddl")) {
        require_text(content);
        entities = with_view(content, [&](auto v) { return captures(content, sql_tables(v)); });
    } else if (obj_ends_with(file_path, ".proto")) {
        require_text(content);
        entities = with_view(content, [&](auto v) { return captures(content, keyword_names(v, "message")); });
    } else if (obj_ends_with(file_path, ".graphql")) {
        require_text(content);
        entities = with_view(content, [&](auto v) { return captures(content, keyword_names(v, "type")); });
    }
    return sorted_unique(entities);
}

}  // namespace kx::digest
