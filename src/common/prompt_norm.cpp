#include "prompt_norm.hpp"

#include "text.hpp"

#include <vector>

namespace kx::prompt {

namespace {

struct Reader {
    int kind;
    const void* data;
    Py_ssize_t n;
    explicit Reader(py::handle s)
        : kind(PyUnicode_KIND(s.ptr())), data(PyUnicode_DATA(s.ptr())), n(PyUnicode_GET_LENGTH(s.ptr())) {}
    uint32_t operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

bool is_tail_char(uint32_t c) {
    switch (c) {
        case '.': case '!': case '?': case ',': case ';': case ':': return true;
        default: return text::is_space(c);
    }
}

// Replaces every match of  lead open [^close]+ close trail  by {VAR}, where
// `lead` and `trail` are optional single characters (0 for none). The first
// `close` after an `open` ends the only possible match there, so one forward
// pass with the position of the next `close` kept is linear.
void replace_placeholders(std::vector<uint32_t>& in, uint32_t lead, uint32_t open, uint32_t close, uint32_t trail) {
    static const uint32_t VAR[] = {'{', 'V', 'A', 'R', '}'};
    std::vector<uint32_t> out;
    out.reserve(in.size());
    const size_t n = in.size();
    const size_t lead_len = lead ? 1 : 0;
    size_t next_close = 0;
    bool close_valid = false;
    size_t i = 0;
    while (i < n) {
        const size_t o = i + lead_len;
        if ((!lead || in[i] == lead) && o < n && in[o] == open) {
            if (!close_valid || next_close <= o) {
                next_close = o + 1;
                while (next_close < n && in[next_close] != close) ++next_close;
                close_valid = true;
            }
            const size_t end = next_close + (trail ? 1 : 0);
            if (next_close < n && next_close > o + 1 && (!trail || (end < n && in[end] == trail))) {
                out.insert(out.end(), VAR, VAR + 5);
                i = end + 1;
                continue;
            }
        }
        out.push_back(in[i]);
        ++i;
    }
    in.swap(out);
}

// r[first:last] with every run of whitespace turned into one blank.
std::vector<uint32_t> collapse_spaces(const Reader& r, Py_ssize_t first, Py_ssize_t last) {
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(last - first));
    bool in_space = false;
    for (Py_ssize_t i = first; i < last; ++i) {
        uint32_t c = r[i];
        if (text::is_space(c)) {
            if (!in_space) out.push_back(' ');
            in_space = true;
        } else {
            out.push_back(c);
            in_space = false;
        }
    }
    return out;
}

}  // namespace

py::str normalize(py::handle text_obj) {
    py::str low = text::lower(text_obj);
    Reader r(low);
    std::vector<uint32_t> out = collapse_spaces(r, 0, r.n);
    size_t end = out.size();
    while (end > 0 && is_tail_char(out[end - 1])) --end;
    return text::from_code_points(out.data(), end);
}

py::str template_normalize(py::handle text_obj) {
    std::vector<uint32_t> cps = text::code_points(text_obj);
    replace_placeholders(cps, 0, '{', '}', 0);
    replace_placeholders(cps, '$', '{', '}', 0);
    replace_placeholders(cps, '%', '(', ')', 's');
    return text::from_code_points(cps);
}

py::str normalize_stripped(py::handle text_obj) {
    py::str low = text::lower(text_obj);
    Reader r(low);
    Py_ssize_t first = 0, last = r.n;
    while (first < last && text::is_space(r[first])) ++first;
    while (last > first && text::is_space(r[last - 1])) --last;
    std::vector<uint32_t> out = collapse_spaces(r, first, last);
    size_t end = out.size();
    while (end > 0) {
        uint32_t c = out[end - 1];
        if (c != '.' && c != '!' && c != '?' && c != ';' && c != ',') break;
        --end;
    }
    return text::from_code_points(out.data(), end);
}

py::str braces_to_var(py::handle text_obj) {
    std::vector<uint32_t> cps = text::code_points(text_obj);
    replace_placeholders(cps, 0, '{', '}', 0);
    return text::from_code_points(cps);
}

}  // namespace kx::prompt
