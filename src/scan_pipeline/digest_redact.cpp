// Credential redaction and header escaping for the repository digest.
//
// One pass over the bytes stops only where three bytes can start a rule
// (text_secrets.hpp): three that a credential word holds ("key", "oke" of
// token, "cre" of secret and credential, ...; in any letter case), "FILE: "
// and the starts of the rules of any text (URLs, private keys, token forms),
// which are shared with the scanner's output. Around a stop it looks at the
// name that holds it and what follows the name (an "=" or ":" and a literal
// or value), or at the token. Nothing is parsed as a whole, so the pass keeps
// pace with reading the files. The ranges found are replaced afterwards in
// the one copy that the digest makes anyway, and the line headers escaped
// there.
#include "digest_redact.hpp"

#include "credentials.hpp"
#include "text_secrets.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kx::pipeline::digest {

using kx::cred::best_isa;
using kx::cred::for_each_start;
using kx::cred::kCredentialBits;
using kx::cred::kStarts;
using kx::cred::Span;

namespace {

constexpr size_t npos = std::string_view::npos;

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Identifier bytes (a byte of a non-ASCII character counts: the credential
// rule splits words there anyway).
inline bool is_alpha(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
inline bool is_ident(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_' || c >= 0x80; }
// Bytes of a bare configuration key.
inline bool is_key_char(unsigned char c) { return is_ident(c) || c == '-' || c == '.'; }
inline bool is_eol(unsigned char c) { return c == '\n' || c == '\r'; }
inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
inline bool is_quote(unsigned char c) { return c == '"' || c == '\''; }

// Where a bare value that stands inside a line ends (URL queries, flow
// mappings, arguments).
inline bool ends_inline_value(unsigned char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case ',': case ';': case '&': case ')': case '}': case ']':
        case '"': case '\'': case '<': case '>': case '`': case '#':
            return true;
        default:
            return false;
    }
}

bool is_python_path(std::string_view path) {
    auto ends = [&](std::string_view s) {
        if (path.size() < s.size()) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if ((path[path.size() - s.size() + i] | 0x20) != s[i]) return false;
        return true;
    };
    return ends(".py") || ends(".pyi");
}
class Scanner : public kx::cred::TextRules {
public:
    Scanner(std::string_view text, bool python) : TextRules(text), python_(python) {}

    void run() { for_each_start(t_, n_, best_isa(), [this](size_t i) { stop(i); }); }

    std::vector<size_t> headers;  // where "FILE: " stands

private:
    bool python_;
    size_t resume_ = 0;  // where the rules found so far leave off

    // A stop of the scan at `i`. Every "FILE: " is noted, also within what a
    // rule has passed over; the other rules start where the last one left off.
    void stop(size_t i) {
        if (t_[i] == 'F') {
            if (starts(i, "FILE: ")) headers.push_back(i);
        } else if (i >= resume_) {
            resume_ = std::max(handle(i), i + 1);
        }
    }

    // The rules that can start at `i`; returns where scanning goes on.
    size_t handle(size_t i) {
        if (size_t r = any_text(i); r != npos) return r;
        if ((kStarts.rules(u(i), at(i + 1), at(i + 2)) & kCredentialBits) == 0) return i + 1;
        return python_ ? py_name(i) : text_name(i);
    }

    bool names(size_t b, size_t e) const { return kx::cred::names_credential(std::string_view(t_ + b, e - b)); }

    // ---- Python

    // Skips blanks and backslash line continuations; with `lines`, also line
    // breaks and comments (inside parentheses).
    size_t py_skip(size_t i, bool lines) const {
        for (;;) {
            unsigned char c = at(i);
            if (c == ' ' || c == '\t' || c == '\f') {
                ++i;
            } else if (c == '\\' && is_eol(at(i + 1))) {
                i = after_eol(i + 1);
            } else if (lines && is_eol(c)) {
                i = after_eol(i);
            } else if (lines && c == '#') {
                i = line_end(i);
            } else {
                return i;
            }
        }
    }

    // A string literal (with its prefix) that starts at `j`: its body [b, e)
    // and the position after its closing quote.
    bool py_literal(size_t j, size_t& b, size_t& e, size_t& after) const {
        size_t k = j;
        bool fstring = false;
        while (k < n_ && k - j < 2) {
            unsigned char c = static_cast<unsigned char>(t_[k] | 0x20);
            if (c != 'r' && c != 'b' && c != 'u' && c != 'f' && c != 't') break;
            if (c == 'f' || c == 't') fstring = true;
            ++k;
        }
        unsigned char q = at(k);
        if (!is_quote(q)) return false;
        bool triple = at(k + 1) == q && at(k + 2) == q;
        b = k + (triple ? 3 : 1);
        size_t p = b;
        int depth = 0;  // replacement fields of an f-string
        while (p < n_) {
            unsigned char c = u(p);
            if (c == '\\') {
                p += 2;
                continue;
            }
            if (fstring) {
                if (c == '{') {
                    if (depth == 0 && at(p + 1) == '{') {
                        p += 2;  // "{{" is a brace of the text
                        continue;
                    }
                    ++depth;
                    ++p;
                    continue;
                }
                if (c == '}') {
                    if (depth > 0) --depth;
                    ++p;
                    continue;
                }
                if (depth > 0 && is_quote(c)) {
                    // A string inside a replacement field.
                    size_t r = p + 1;
                    while (r < n_ && u(r) != c && !is_eol(u(r)))
                        ++r;
                    p = (r < n_ && u(r) == c) ? r + 1 : r;
                    continue;
                }
            }
            if (c == q) {
                if (!triple) {
                    e = p;
                    after = p + 1;
                    return true;
                }
                if (at(p + 1) == q && at(p + 2) == q) {
                    e = p;
                    after = p + 3;
                    return true;
                }
            } else if (!triple && is_eol(c)) {
                e = after = p;  // unterminated: the line ends it
                return true;
            }
            ++p;
        }
        e = after = n_;
        return true;
    }

    // The value of a binding whose "=" (or ":") is at `op`: when it is a
    // string literal (perhaps in parentheses, perhaps the value of a chain
    // `a = b = "..."`), redacts it and the literals written right after it
    // (implicit concatenation) and returns the position after the last one;
    // else npos.
    size_t py_value(size_t op, bool chain) {
        size_t j = op + 1;
        for (int links = 0; links < 8; ++links) {
            j = py_skip(j, false);
            int parens = 0;
            while (at(j) == '(') {
                ++parens;
                j = py_skip(j + 1, true);
            }
            size_t b, e, after;
            if (py_literal(j, b, e, after)) {
                for (;;) {
                    push(b, e);
                    size_t k = py_skip(after, parens > 0);
                    size_t b2, e2, after2;
                    if (!py_literal(k, b2, e2, after2)) return after;
                    b = b2;
                    e = e2;
                    after = after2;
                }
            }
            if (!chain || parens) return npos;
            // Another target: name(.name)* =
            size_t k = j;
            while (k < n_ && (is_ident(u(k)) || t_[k] == '.')) ++k;
            if (k == j) return npos;
            k = skip_blanks(k);
            if (at(k) != '=' || at(k + 1) == '=') return npos;
            j = k + 1;
        }
        return npos;
    }

    // The first "=" of an annotated binding after its ":" at `colon`: on the
    // same line, within a short plain annotation (names, dots, subscripts);
    // with `param`, before the parameter's "," or ")".
    size_t py_annotation_end(size_t colon, bool param) const {
        int depth = 0;
        size_t limit = std::min(n_, colon + 160);  // an annotation is short
        for (size_t p = colon + 1; p < limit; ++p) {
            unsigned char c = u(p);
            if (is_eol(c) || c == '#') return npos;
            if (c == '(' || c == '{') {
                return npos;  // a call or a display: no plain annotation
            } else if (c == '[') {
                ++depth;
            } else if (c == ']' || c == ')' || c == '}') {
                if (depth == 0) return npos;
                --depth;
            } else if (c == ',' && depth == 0 && param) {
                return npos;
            } else if (c == '=' && depth == 0) {
                unsigned char pv = u(p - 1);
                if (at(p + 1) == '=' || pv == '!' || pv == '<' || pv == '>' || pv == '=') return npos;
                return p;
            } else if (is_quote(c)) {
                return npos;
            }
        }
        return npos;
    }

    // A name in Python text holding three bytes of a credential word at `i`: a
    // target or keyword bound to a literal (name = "...", obj.name = "...",
    // name: type = "...", f(name="..."), name := "..."), a string key bound
    // to one ({"name": "..."}, env["name"] = "...").
    size_t py_name(size_t i) {
        // What follows the name decides first: most names are followed by
        // nothing that binds them.
        size_t e = i;
        while (e < n_ && is_ident(u(e))) ++e;
        if (at(e) == '-' || at(e) == '.') {
            // Perhaps a string key with more than an identifier in it: "x-api-key".
            size_t k = e;
            while (k < n_ && is_key_char(u(k))) ++k;
            if (is_quote(at(k))) e = k;
        }
        size_t q = skip_blanks(e);
        unsigned char c = at(q);
        if (c != '=' && c != ':' && !is_quote(c)) return e;
        size_t s = i;
        if (is_quote(c)) {
            // "name" as a dictionary key or a subscript.
            while (s > 0 && is_key_char(u(s - 1))) --s;
            if (q != e || s == 0 || u(s - 1) != c) return e;
            size_t r = npos;
            q = skip_blanks(e + 1);
            if (at(q) == ']') {
                q = skip_blanks(q + 1);
                if (at(q) == '=' && at(q + 1) != '=' && names(s, e)) r = py_value(q, true);
            } else if (at(q) == ':' && at(q + 1) != '=' && names(s, e)) {
                r = py_value(q, false);
            }
            return r == npos ? e + 1 : r;
        }
        while (s > 0 && is_ident(u(s - 1))) --s;
        size_t op = npos;
        if (c == '=' && at(q + 1) != '=') {
            op = q;
        } else if (c == ':' && at(q + 1) == '=') {
            op = q + 1;  // :=
        } else if (c == ':') {
            // An annotation: of a statement's target (name.attr: type = ...)
            // or of a parameter (def f(name: type = ...)).
            size_t p = s;
            while (p > 0 && (is_ident(u(p - 1)) || t_[p - 1] == '.')) --p;
            size_t before = skip_blanks_back(p);
            bool statement = before == 0 || is_eol(u(before - 1));
            bool param = !statement && (t_[before - 1] == '(' || t_[before - 1] == ',');
            if (statement || param) op = py_annotation_end(q, param);
        }
        if (op == npos || !names(s, e)) return e;
        size_t r = py_value(op, c == '=');
        return r == npos ? e : r;
    }

    // ---- key/value pairs of configuration and other text
    // A bare scalar that is no text: a number, a boolean, null.
    bool plain_constant(size_t b, size_t e) const {
        std::string_view v(t_ + b, e - b);
        static constexpr std::string_view kWords[] = {"true", "false", "null", "none", "nil", "yes",
                                                      "no",   "on",    "off",  "~"};
        for (std::string_view w : kWords) {
            if (w.size() != v.size()) continue;
            bool same = true;
            for (size_t i = 0; i < w.size() && same; ++i) same = (v[i] | 0x20) == w[i] || v[i] == w[i];
            if (same) return true;
        }
        size_t p = 0;
        if (p < v.size() && (v[p] == '-' || v[p] == '+')) ++p;
        if (p == v.size()) return false;
        if (v.size() - p > 2 && v[p] == '0' && (v[p + 1] | 0x20) == 'x') {
            for (size_t q = p + 2; q < v.size(); ++q)
                if (!is_digit(v[q]) && !((v[q] | 0x20) >= 'a' && (v[q] | 0x20) <= 'f') && v[q] != '_') return false;
            return true;
        }
        bool digits = false, exp = false;
        for (; p < v.size(); ++p) {
            unsigned char c = static_cast<unsigned char>(v[p]);
            if (is_digit(c)) {
                digits = true;
            } else if (c == '_' || c == '.') {
            } else if ((c | 0x20) == 'e' && digits && !exp) {
                exp = true;
                if (p + 1 < v.size() && (v[p + 1] == '-' || v[p + 1] == '+')) ++p;
            } else {
                return false;
            }
        }
        return digits;
    }

    // The lines of a YAML block scalar ("key: |") under a key at column
    // `col`: from the next line while lines are blank or indented deeper.
    size_t yaml_block(size_t eol, size_t col) {
        size_t first = npos, last = npos;
        size_t p = after_eol(eol);
        while (p < n_) {
            size_t le = line_end(p);
            size_t s = skip_blanks(p);
            if (s < le) {
                if (s - p <= col) break;
                if (first == npos) first = s;
                last = le;
            }
            if (le >= n_) break;
            p = after_eol(le);
        }
        if (first == npos) return after_eol(eol);
        push(first, last);
        return last;
    }

    // The items of a YAML sequence under a credential key at column `col`
    // ("api_keys:" then "- sk-..." lines), up to the first line that is no
    // such item: a mapping item or anything else is left to its own keys.
    void yaml_items(size_t eol, size_t col) {
        size_t p = after_eol(eol);
        size_t item_col = npos;
        while (p < n_) {
            size_t s = skip_blanks(p);
            size_t q = s;
            while (q < n_ && !is_eol(u(q)) && t_[q] != ':') ++q;
            if (at(q) == ':') return;  // a mapping (or no plain item)
            size_t le = line_end(q);
            if (s < le && t_[s] != '#') {
                size_t ind = s - p;
                bool item = t_[s] == '-' && (s + 1 == le || is_blank(at(s + 1)));
                if (!item || ind < col || (item_col != npos && ind != item_col)) return;
                item_col = ind;
                size_t v = skip_blanks(s + 1);
                if (v < le) value(v, true, false, 0);
            }
            if (le >= n_) return;
            p = after_eol(le);
        }
    }

    // Redacts the value that starts at or after `j` (blanks first); `line`:
    // the pair stands alone on its line, so a bare value runs to the end of
    // the line (less a comment); `colon`: the pair is "key: value" (YAML
    // block scalars and sequences apply). Returns where scanning goes on.
    size_t value(size_t j, bool line, bool colon, size_t col) {
        size_t p = skip_blanks(j);
        unsigned char v = at(p);
        if (p >= n_ || is_eol(v) || (line && v == '#')) {
            if (line && colon) yaml_items(line_end(p), col);
            return p;
        }
        if (is_quote(v)) {
            if (at(p + 1) == v && at(p + 2) == v) {
                // A triple-quoted (TOML) string, over as many lines as it takes.
                size_t e = p + 3;
                while (e < n_ && !(u(e) == v && at(e + 1) == v && at(e + 2) == v))
                    e += (t_[e] == '\\' && v == '"') ? 2 : 1;
                push(p + 3, e);
                return e + 3;
            }
            size_t e = p + 1;
            while (e < n_ && !is_eol(u(e))) {
                unsigned char c = u(e);
                if (c == '\\' && v == '"' && !is_eol(at(e + 1))) {
                    e += 2;
                    continue;
                }
                if (c == v) {
                    if (v == '\'' && at(e + 1) == '\'') {
                        e += 2;
                        continue;
                    }
                    break;
                }
                ++e;
            }
            if (e > n_) e = n_;
            push(p + 1, e);
            return e + 1;
        }
        if (v == '\\' && is_quote(at(p + 1))) {
            // A quoted value inside a quoted text: \"value\" (a notebook cell, JSON in JSON).
            unsigned char q = at(p + 1);
            size_t e = p + 2;
            while (e < n_ && !is_eol(u(e)) && !(t_[e] == '\\' && at(e + 1) == q)) {
                if (t_[e] == '\\') ++e;
                ++e;
            }
            if (e > n_) e = n_;
            push(p + 2, e);
            return e;
        }
        if (v == '`') {
            size_t e = p + 1;
            while (e < n_ && t_[e] != '`' && !is_eol(u(e))) ++e;
            push(p + 1, e);
            return e + 1;
        }
        if (v == '[') {
            // A sequence on one line: all of it.
            size_t le = line_end(p);
            const void* close = std::memchr(t_ + p, ']', le - p);
            size_t e = close ? static_cast<size_t>(static_cast<const char*>(close) - t_) : le;
            push(p + 1, e);
            return e;
        }
        if (v == '{') return p;  // its pairs are found on their own
        size_t le = line_end(p);
        if (line && colon && (v == '|' || v == '>')) {
            size_t q = p + 1;
            while (q < le && (t_[q] == '+' || t_[q] == '-' || is_digit(u(q)))) ++q;
            q = skip_blanks(q);
            if (q == le || t_[q] == '#') return yaml_block(le, col);
        }
        size_t e = p;
        if (line) {
            for (e = p; e < le; ++e)
                if (t_[e] == '#' && is_blank(u(e - 1))) break;
            while (e > p && is_blank(u(e - 1))) --e;
        } else {
            while (e < n_ && !ends_inline_value(u(e))) ++e;
        }
        if (e == p || plain_constant(p, e)) return e;
        push(p, e);
        return e;
    }

    // A key in other text holding three bytes of a credential word at `i`:
    // "key = value", "key: value", "export KEY=value", "?key=value",
    // "\"key\": value", "{key: value}", "KEY := value".
    size_t text_name(size_t i) {
        // What follows the key decides first: most words are followed by
        // nothing that makes them a key.
        size_t e = i;
        while (e < n_ && is_key_char(u(e))) ++e;
        unsigned char q = at(e);
        size_t after = e;
        if (is_quote(q)) {
            after = e + 1;
        } else if (q == '\\' && at(e + 1) == '"') {
            after = e + 2;  // \"key\" in a quoted text
            q = '"';
        } else {
            q = 0;
        }
        size_t p = skip_blanks(after);
        unsigned char c = at(p);
        if (c != '=' && c != ':' && c != '?') return after;
        size_t s = i;
        while (s > 0 && is_key_char(u(s - 1))) --s;
        size_t start = s;
        bool quoted = false;
        if (q) {
            // The key must be quoted on both sides.
            if (s == 0 || u(s - 1) != q) return after;
            if (after == e + 2 && !(s >= 2 && t_[s - 2] == '\\')) return after;
            start = after == e + 2 ? s - 2 : s - 1;
            quoted = true;
        }
        bool colon = false;
        if (c == '=') {
            unsigned char nx = at(p + 1);
            if (nx == '=' || nx == '>' || nx == '~') return after;
        } else if (at(p + 1) == '=') {
            ++p;  // Makefile ":=" and "?="
        } else if (c == ':' && at(p + 1) != ':') {
            colon = true;
        } else {
            return after;
        }
        // Does the pair stand alone on its line (after indentation, a shell
        // "export" or a list marker)? Looked at backwards from the key, so
        // that a long line is not read again for every key on it.
        auto word_before = [&](size_t k, std::string_view w) {
            return k >= w.size() && std::memcmp(t_ + k - w.size(), w.data(), w.size()) == 0 &&
                   (k == w.size() || is_blank(u(k - w.size() - 1)) ||
                    is_eol(u(k - w.size() - 1)));
        };
        size_t k = skip_blanks_back(start);
        for (std::string_view w : {std::string_view("export"), std::string_view("set")})
            if (k != start && word_before(k, w)) {
                k = skip_blanks_back(k - w.size());
                break;
            }
        if (k != start && word_before(k, "-")) k = skip_blanks_back(k - 1);
        bool line = k == 0 || is_eol(u(k - 1));
        if (colon && !quoted) {
            unsigned char nx = at(p + 1);
            if (line) {
                if (nx == '/') return after;
            } else {
                // Within a line, a bare "key:" only opens a flow mapping entry.
                size_t b = skip_blanks_back(start);
                if (b == 0 || (t_[b - 1] != '{' && t_[b - 1] != ',')) return after;
                if (!(nx == 0 || is_blank(nx) || is_eol(nx))) return after;
            }
        }
        if (!names(s, e)) return after;
        return std::max(after, value(p + 1, line, colon, start - k));
    }
};

// True when `p` begins a line: at the start, or after a line break of any
// kind that a line splitter knows (\n, \r, \v, \f, \x1c-\x1e, U+0085, U+2028,
// U+2029).
bool line_begins(std::string_view s, size_t p) {
    if (p == 0) return true;
    unsigned char c = static_cast<unsigned char>(s[p - 1]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return true;
    if (c == 0x85 && p >= 2 && static_cast<unsigned char>(s[p - 2]) == 0xC2) return true;
    if ((c == 0xA8 || c == 0xA9) && p >= 3 && static_cast<unsigned char>(s[p - 2]) == 0x80 &&
        static_cast<unsigned char>(s[p - 3]) == 0xE2)
        return true;
    return false;
}

}  // namespace

bool detail::isa_available(detail::Isa isa) { return kx::cred::isa_available(isa); }

detail::Isa detail::best_isa() { return kx::cred::best_isa(); }

std::vector<size_t> detail::scan_stops(std::string_view text, detail::Isa isa) { return kx::cred::scan_stops(text, isa); }

void append_escaped(std::string_view text, std::string& out) {
    static constexpr std::string_view kHeader = "FILE: ";
    size_t pos = 0;
    size_t from = 0;
    for (;;) {
        size_t hit = text.find(kHeader, from);
        if (hit == npos) break;
        if (line_begins(text, hit)) {
            out.append(text.data() + pos, hit - pos);
            out.push_back('\\');
            pos = hit;
        }
        from = hit + kHeader.size();
    }
    out.append(text.data() + pos, text.size() - pos);
}

void append_file_text(std::string_view path, std::string_view text, std::string& out) {
    Scanner scan(text, is_python_path(path));
    scan.run();
    std::vector<Span>& spans = scan.spans;
    const std::vector<size_t>& headers = scan.headers;
    if (spans.empty() && headers.empty()) {
        out.append(text);
        return;
    }
    kx::cred::join_spans(spans);
    size_t h = 0;  // the next header to look at
    // Copies text [from, to), which follows a replaced value when `after_value`,
    // with a backslash before each "FILE: " that begins a line.
    auto copy = [&](size_t from, size_t to, bool after_value) {
        for (; h < headers.size() && headers[h] < to; ++h) {
            size_t p = headers[h];
            if (p < from) continue;  // within a replaced value
            bool begins;
            if (p == from && after_value)
                begins = out.back() == '\n' || out.back() == '\r';
            else
                begins = line_begins(text, p);
            if (!begins) continue;
            out.append(text.data() + from, p - from);
            out.push_back('\\');
            from = p;
        }
        out.append(text.data() + from, to - from);
    };
    size_t pos = 0;
    bool after_value = false;
    for (const Span& sp : spans) {
        copy(pos, sp.b, after_value);
        // The value's line breaks stay, so that every line keeps its number.
        kx::cred::append_marker(text, sp.b, sp.e, out);
        pos = sp.e;
        after_value = true;
    }
    copy(pos, text.size(), after_value);
}

}  // namespace kx::pipeline::digest
