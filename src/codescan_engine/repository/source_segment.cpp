// ast.get_source_segment(source, node) without padding, cut natively.
//
// The library splits the whole text into lines on every call (a loop over its
// characters in 3.11, a regular expression later) and then cuts the node's
// lines by the UTF-8 byte offsets of its columns. Here the line starts of a
// text are found once and kept while the same text is asked about again (the
// prompt assignments of one file), and the segment is cut straight out of the
// text: the first line from the column, the lines between, the last line up to
// the end column are one contiguous slice.
//
// Only the plain case is cut here: an exact str, int positions inside the
// text's lines, columns that fall on character boundaries of lines that encode
// to UTF-8. Anything else (and a replaced ast function) goes to the library,
// so that its own result or exception stands.
#include "repository/internal.hpp"

#include <vector>

namespace kx::scan::repo {

namespace {

// The ast functions as they were when the scanner was loaded.
PyObject* g_segment_fn = nullptr;
PyObject* g_split_fn = nullptr;

// The line starts of the last text asked about (held, so that its address is
// not reused while kept). starts[i] is the code point index where line i
// begins; starts.back() is the text's length. Lines end after "\r\n", "\r" or
// "\n" only (not after form feeds or other line breaks of str.splitlines), and
// a final line without an end counts when it is not empty.
struct Lines {
    py::object source;
    std::vector<Py_ssize_t> starts;
    Py_ssize_t count() const { return static_cast<Py_ssize_t>(starts.size()) - 1; }
};

template <typename Ch> void find_starts(const Ch* s, Py_ssize_t n, std::vector<Py_ssize_t>& starts) {
    starts.push_back(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ch c = s[i];
        if (c == '\n') {
            starts.push_back(i + 1);
        } else if (c == '\r') {
            if (i + 1 < n && s[i + 1] == '\n') ++i;
            starts.push_back(i + 1);
        }
    }
    if (starts.back() != n) starts.push_back(n);
}

const Lines& lines_of(PyObject* source) {
    static Lines* kept = new Lines();
    if (kept->source.ptr() == source) return *kept;
    kept->source = py::reinterpret_borrow<py::object>(source);
    kept->starts.clear();
    Py_ssize_t n = PyUnicode_GET_LENGTH(source);
    switch (PyUnicode_KIND(source)) {
        case PyUnicode_1BYTE_KIND: find_starts(PyUnicode_1BYTE_DATA(source), n, kept->starts); break;
        case PyUnicode_2BYTE_KIND: find_starts(PyUnicode_2BYTE_DATA(source), n, kept->starts); break;
        default: find_starts(PyUnicode_4BYTE_DATA(source), n, kept->starts); break;
    }
    return *kept;
}

// The code point index in line [begin, end) of `source` at which the UTF-8
// encoding of the line reaches `byte_col`; -1 when the line does not encode
// (a lone surrogate anywhere in it), when the offset falls inside a character
// or lies beyond the line.
Py_ssize_t column_index(PyObject* source, Py_ssize_t begin, Py_ssize_t end, Py_ssize_t byte_col) {
    if (PyUnicode_IS_ASCII(source)) return byte_col <= end - begin ? begin + byte_col : -1;
    int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    Py_ssize_t at = -1, bytes = 0;
    for (Py_ssize_t i = begin; i < end; ++i) {
        if (bytes == byte_col) at = i;
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return -1;
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    if (bytes == byte_col) at = end;
    return at;
}

// An attribute of the node: true with `out` set, false when it is missing.
bool node_field(PyObject* node, py::handle name, py::object& out) {
    PyObject* v = PyObject_GetAttr(node, name.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = py::reinterpret_steal<py::object>(v);
    return true;
}

// An exact int that fits; false for anything else.
bool small_int(const py::object& v, Py_ssize_t& out) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || x < -(1LL << 40) || x > (1LL << 40)) return false;
    out = static_cast<Py_ssize_t>(x);
    return true;
}

// True while `ast` still has the functions it had when the scanner was loaded.
py::object library_function(bool& original) {
    py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule("ast"));
    if (!mod) throw py::error_already_set();
    py::object fn = mod.attr("get_source_segment");
    original = false;
    if (fn.ptr() == g_segment_fn && g_segment_fn) {
        PyObject* split = PyObject_GetAttrString(mod.ptr(), "_splitlines_no_ff");
        if (!split) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        original = split == g_split_fn;
        Py_XDECREF(split);
    }
    return fn;
}

}  // namespace

void remember_segment_function() {
    py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule("ast"));
    if (!mod) throw py::error_already_set();
    g_segment_fn = py::object(mod.attr("get_source_segment")).release().ptr();  // kept for the process
    PyObject* split = PyObject_GetAttrString(mod.ptr(), "_splitlines_no_ff");
    if (!split) throw py::error_already_set();
    g_split_fn = split;
}

py::object source_segment(py::handle source, py::handle node) {
    bool original = false;
    py::object fn = library_function(original);
    auto library = [&]() { return fn(source, node); };
    if (!original || !PyUnicode_CheckExact(source.ptr())) return library();

    // The fields in the library's order; a missing one gives None.
    py::object end_lineno, end_col, lineno, col;
    PyObject* n = node.ptr();
    if (!node_field(n, KX_NAME("end_lineno"), end_lineno)) return py::none();
    if (end_lineno.is_none()) return py::none();
    if (!node_field(n, KX_NAME("end_col_offset"), end_col)) return py::none();
    if (end_col.is_none()) return py::none();
    if (!node_field(n, KX_NAME("lineno"), lineno)) return py::none();
    Py_ssize_t first, last, c0, c1;
    if (!small_int(lineno, first) || !small_int(end_lineno, last) || !small_int(end_col, c1)) return library();
    if (!node_field(n, KX_NAME("col_offset"), col)) return py::none();
    if (!small_int(col, c0)) return library();

    PyObject* s = source.ptr();
    const Lines& lines = lines_of(s);
    if (first < 1 || last < first || last > lines.count() || c0 < 0 || c1 < 0) return library();
    if (first == last && c0 > c1) return library();
    Py_ssize_t a = column_index(s, lines.starts[size_t(first - 1)], lines.starts[size_t(first)], c0);
    if (a < 0) return library();
    Py_ssize_t b = column_index(s, lines.starts[size_t(last - 1)], lines.starts[size_t(last)], c1);
    if (b < 0) return library();
    return owned(PyUnicode_Substring(s, a, b));
}

}  // namespace kx::scan::repo
