#include "prompt_norm.hpp"

#include "text.hpp"

#include <algorithm>
#include <vector>

namespace kx::prompt {

namespace {

// Calls f(d, n) with the code units of a str in its own storage width (1, 2
// or 4 bytes a character). The results are built in the same width: every
// character they hold comes from the text or is ASCII, so it fits.
template <typename F>
decltype(auto) with_units(py::handle s, F&& f) {
    PyObject* o = s.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND: return f(PyUnicode_1BYTE_DATA(o), n);
        case PyUnicode_2BYTE_KIND: return f(PyUnicode_2BYTE_DATA(o), n);
        default: return f(PyUnicode_4BYTE_DATA(o), n);
    }
}

// A str of code units of width sizeof(C), in its canonical (narrowest) form.
template <typename C>
py::str str_of_units(const C* d, size_t n) {
    constexpr int kind = sizeof(C) == 1 ? PyUnicode_1BYTE_KIND : sizeof(C) == 2 ? PyUnicode_2BYTE_KIND
                                                                               : PyUnicode_4BYTE_KIND;
    return kx::steal<py::str>(PyUnicode_FromKindAndData(kind, d, static_cast<Py_ssize_t>(n)));
}

bool is_tail_char(uint32_t c) {
    switch (c) {
        case '.': case '!': case '?': case ',': case ';': case ':': return true;
        default: return text::is_space(c);
    }
}

// Replaces every match of  lead open [^close]+ close trail  by {VAR}, where
// `lead` and `trail` are optional single characters (0 for none). The first
// `close` after an `open` ends the only possible match there, so one forward
// pass with the position of the next `close` kept is linear. A text without
// `open` is left as it is.
template <typename C>
void replace_placeholders(std::vector<C>& in, uint32_t lead, uint32_t open, uint32_t close, uint32_t trail) {
    static const C VAR[] = {'{', 'V', 'A', 'R', '}'};
    if (std::find(in.begin(), in.end(), static_cast<C>(open)) == in.end()) return;
    std::vector<C> out;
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

// d[first:last] with every run of whitespace turned into one blank.
template <typename C>
std::vector<C> collapse_spaces(const C* d, Py_ssize_t first, Py_ssize_t last) {
    std::vector<C> out;
    out.reserve(static_cast<size_t>(last - first));
    bool in_space = false;
    for (Py_ssize_t i = first; i < last; ++i) {
        const C c = d[i];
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
    return with_units(low, [](const auto* d, Py_ssize_t n) {
        auto out = collapse_spaces(d, 0, n);
        size_t end = out.size();
        while (end > 0 && is_tail_char(out[end - 1])) --end;
        return str_of_units(out.data(), end);
    });
}

py::str template_normalize(py::handle text_obj) {
    text::require_str(text_obj);
    return with_units(text_obj, [](const auto* d, Py_ssize_t n) {
        using C = std::remove_const_t<std::remove_pointer_t<decltype(d)>>;
        std::vector<C> cps(d, d + n);
        replace_placeholders(cps, 0, '{', '}', 0);
        replace_placeholders(cps, '$', '{', '}', 0);
        replace_placeholders(cps, '%', '(', ')', 's');
        return str_of_units(cps.data(), cps.size());
    });
}

py::str normalize_stripped(py::handle text_obj) {
    py::str low = text::lower(text_obj);
    return with_units(low, [](const auto* d, Py_ssize_t n) {
        Py_ssize_t first = 0, last = n;
        while (first < last && text::is_space(d[first])) ++first;
        while (last > first && text::is_space(d[last - 1])) --last;
        auto out = collapse_spaces(d, first, last);
        size_t end = out.size();
        while (end > 0) {
            const uint32_t c = out[end - 1];
            if (c != '.' && c != '!' && c != '?' && c != ';' && c != ',') break;
            --end;
        }
        return str_of_units(out.data(), end);
    });
}

py::str braces_to_var(py::handle text_obj) {
    text::require_str(text_obj);
    return with_units(text_obj, [](const auto* d, Py_ssize_t n) {
        using C = std::remove_const_t<std::remove_pointer_t<decltype(d)>>;
        std::vector<C> cps(d, d + n);
        replace_placeholders(cps, 0, '{', '}', 0);
        return str_of_units(cps.data(), cps.size());
    });
}

}  // namespace kx::prompt
