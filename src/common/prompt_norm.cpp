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

// Replaces every match of  prefix "{" [^}]+ "}"  (prefix empty or "$") by {VAR}.
void replace_braces(std::vector<uint32_t>& in, bool dollar) {
    static const uint32_t VAR[] = {'{', 'V', 'A', 'R', '}'};
    std::vector<uint32_t> out;
    out.reserve(in.size());
    const size_t n = in.size();
    size_t i = 0;
    // Position of the next '}' at or after a given index, computed lazily so the
    // pass stays linear.
    size_t next_close = 0;
    bool close_valid = false;
    while (i < n) {
        size_t open = dollar ? i + 1 : i;
        bool head = dollar ? (in[i] == '$' && open < n && in[open] == '{') : (in[i] == '{');
        if (head) {
            if (!close_valid || next_close <= open) {
                next_close = open + 1;
                while (next_close < n && in[next_close] != '}') ++next_close;
                close_valid = true;
            }
            if (next_close < n && next_close > open + 1) {
                out.insert(out.end(), VAR, VAR + 5);
                i = next_close + 1;
                continue;
            }
        }
        out.push_back(in[i]);
        ++i;
    }
    in.swap(out);
}

// Replaces every match of  "%(" [^)]+ ")s"  by {VAR}.
void replace_percent(std::vector<uint32_t>& in) {
    static const uint32_t VAR[] = {'{', 'V', 'A', 'R', '}'};
    std::vector<uint32_t> out;
    out.reserve(in.size());
    const size_t n = in.size();
    size_t i = 0;
    size_t next_close = 0;
    bool close_valid = false;
    while (i < n) {
        if (in[i] == '%' && i + 1 < n && in[i + 1] == '(') {
            size_t open = i + 1;
            if (!close_valid || next_close <= open) {
                next_close = open + 1;
                while (next_close < n && in[next_close] != ')') ++next_close;
                close_valid = true;
            }
            if (next_close < n && next_close > open + 1 && next_close + 1 < n && in[next_close + 1] == 's') {
                out.insert(out.end(), VAR, VAR + 5);
                i = next_close + 2;
                continue;
            }
        }
        out.push_back(in[i]);
        ++i;
    }
    in.swap(out);
}

}  // namespace

py::str normalize(py::handle text_obj) {
    py::str low = text::lower(text_obj);
    Reader r(low);
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(r.n));
    bool in_space = false;
    for (Py_ssize_t i = 0; i < r.n; ++i) {
        uint32_t c = r[i];
        if (text::is_space(c)) {
            if (!in_space) out.push_back(' ');
            in_space = true;
        } else {
            out.push_back(c);
            in_space = false;
        }
    }
    size_t end = out.size();
    while (end > 0 && is_tail_char(out[end - 1])) --end;
    return text::from_code_points(out.data(), end);
}

py::str template_normalize(py::handle text_obj) {
    std::vector<uint32_t> cps = text::code_points(text_obj);
    replace_braces(cps, false);
    replace_braces(cps, true);
    replace_percent(cps);
    return text::from_code_points(cps);
}

}  // namespace kx::prompt
