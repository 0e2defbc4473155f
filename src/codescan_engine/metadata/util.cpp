// Helpers of the metadata extraction with the interpreter's own semantics.
#include "hash.hpp"
#include "metadata/internal.hpp"
#include "text.hpp"

#include <cstring>
#include <vector>

namespace kx::scan::md {

// A missing "arguments" or "keyword_args" falls back to an empty dict at each level, so callers
// can test keys without a None check.
py::object kwargs_of(py::handle arg_data) {
    py::dict empty1;
    py::object arguments = get(arg_data, MD_KEY("arguments"), empty1);
    py::dict empty2;
    return get(arguments, MD_KEY("keyword_args"), empty2);
}

py::object nodes_at(py::handle line_to_nodes, py::handle line) {
    py::list empty;
    return get(line_to_nodes, line, empty);
}

// An exact type match is the fast path; isinstance is asked only when the stored kind object is a
// type, otherwise a mismatch is simply false.
bool is_kind(py::handle obj, kx::astn::Kind k) {
    PyObject* tp = kx::astn::type_of(k).ptr();
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == tp) return true;
    if (!PyType_Check(tp)) return false;
    int r = PyObject_IsInstance(obj.ptr(), tp);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object attr(py::handle obj, py::handle name) { return kx::steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }


// Strips every leading and trailing quote of either kind, not a matched pair: "'a\"" gives a, and
// a text of quotes only becomes empty. Returns the same object when nothing was stripped.
py::str strip_quotes(py::handle s) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    auto q = [&](Py_ssize_t i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        return c == '"' || c == '\'';
    };
    Py_ssize_t b = 0, e = n;
    while (b < e && q(b)) ++b;
    while (e > b && q(e - 1)) --e;
    if (b == 0 && e == n) return py::reinterpret_borrow<py::str>(s);
    return kx::steal<py::str>(PyUnicode_Substring(o, b, e));
}

namespace {

// ValueError and TypeError mean the value is not a number and are cleared so the caller can try
// another key; any other error propagates.
bool try_convert(PyObject* (*conv)(PyObject*), py::handle v, py::object& out) {
    PyObject* r = conv(v.ptr());
    if (r) {
        out = py::reinterpret_steal<py::object>(r);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

}  // namespace

bool try_float(py::handle v, py::object& out) { return try_convert(PyNumber_Float, v, out); }
bool try_int(py::handle v, py::object& out) { return try_convert(PyNumber_Long, v, out); }

// Sets out[out_key] only after a successful conversion; the result tells a caller walking
// alternative keys when to stop.
bool put_number(py::handle out, py::handle out_key, py::handle kwargs, py::handle key,
                bool (*conv)(py::handle, py::object&)) {
    if (!has(kwargs, key)) return false;
    py::object v;
    if (!conv(item(kwargs, key), v)) return false;
    set_item(out, out_key, v);
    return true;
}

// ctx_for(self) is evaluated on every call, not once at registration.
void add_kind_extractor(py::handle cls, const char* name, KindExtractor fn) {
    kx::add_method(
        cls, name,
        [fn](py::object self, py::object line, py::object line_to_nodes, py::object arg_data, py::object source_code) {
            return fn(ctx_for(self), line, line_to_nodes, arg_data, source_code);
        },
        py::arg("line"), py::arg("line_to_nodes"), py::arg("arg_data"), py::arg("source_code"));
}

// Only two exact dicts merge through the C API; a subclass goes through its own update method so
// an override still runs.
void update(py::handle d, py::handle other) {
    if (PyDict_CheckExact(d.ptr()) && PyDict_CheckExact(other.ptr())) {
        if (PyDict_Update(d.ptr(), other.ptr()) < 0) throw py::error_already_set();
        return;
    }
    kx::steal(PyObject_CallMethodOneArg(d.ptr(), KX_NAME("update").ptr(), other.ptr()));
}

// An exact str is returned as is; a str subclass or any other value goes through str().
py::str text_of(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    return kx::steal<py::str>(PyObject_Str(v.ptr()));
}

py::str short_hash_of(py::handle text) {
    if (PyUnicode_Check(text.ptr())) return kx::hash::short_hash_str(text);
    py::str s = text_of(text);
    return kx::hash::short_hash_str(s);
}

// ---- line windows ------------------------------------------------------------

namespace {

// Start offsets (in code points) of the lines of one text, kept for the last
// text asked about: a file's records all use the same source text.
struct LineIndex {
    py::object source;                 // keeps the text alive so its identity stays valid
    std::vector<Py_ssize_t> starts;    // starts[i]: offset of line i; starts.size() == number of lines
};

// One index for the whole process, allocated on first use and never freed; forget_line_index only
// empties it.
LineIndex* g_line_index = nullptr;

// Matched by object identity, so an equal text in another object rebuilds the index; holding
// source keeps that address from being reused by a different text while cached.
LineIndex& index_for(py::handle source) {
    if (!g_line_index) g_line_index = new LineIndex();
    LineIndex* idx = g_line_index;
    if (idx->source.ptr() == source.ptr()) return *idx;
    idx->source = py::reinterpret_borrow<py::object>(source);
    idx->starts.clear();
    idx->starts.push_back(0);
    add_line_starts(source.ptr(), idx->starts);
    return *idx;
}

// The same window computed with Python objects, for line values that are not
// plain integers (the interpreter then decides what works and what raises).
py::object generic_window(py::handle source, py::handle line, long before, long after) {
    // Does source.split("\n")[max(0, line-before):min(line+after, len(lines))] and rejoins with
    // "\n", the same result the native span gives for integers.
    py::object lines = kx::steal(PyObject_CallMethodOneArg(source.ptr(), KX_NAME("split").ptr(), py::str("\n").ptr()));
    py::handle builtins = kx::cached_module("builtins");
    py::object lo = builtins.attr("max")(0, kx::steal(PyNumber_Subtract(line.ptr(), py::int_(before).ptr())));
    py::object hi = builtins.attr("min")(kx::steal(PyNumber_Add(line.ptr(), py::int_(after).ptr())),
                                         py::int_(PyList_GET_SIZE(lines.ptr())));
    py::object sl = kx::steal(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
    py::object part = kx::steal(PyObject_GetItem(lines.ptr(), sl.ptr()));
    return kx::steal(PyUnicode_Join(py::str("\n").ptr(), part.ptr()));
}

}  // namespace

void forget_line_index() {
    if (!g_line_index) return;
    g_line_index->source = py::object();
    // Swapping with an empty vector releases its storage, which clear() would keep.
    std::vector<Py_ssize_t>().swap(g_line_index->starts);
}

bool line_window_span(py::handle source, py::handle line, long before, long after, Py_ssize_t& b, Py_ssize_t& e) {
    if (!PyUnicode_Check(source.ptr()) || !PyLong_Check(line.ptr())) return false;
    int overflow = 0;
    long long ln = PyLong_AsLongLongAndOverflow(line.ptr(), &overflow);
    // The ±2^60 bound keeps ln - before and ln + after from overflowing long long; such lines take
    // the generic path.
    if (overflow || (ln == -1 && PyErr_Occurred()) || ln > (1LL << 60) || ln < -(1LL << 60)) {
        PyErr_Clear();
        return false;
    }
    LineIndex& idx = index_for(source);
    const long long n = static_cast<long long>(idx.starts.size());
    long long lo = ln - before;
    if (lo < 0) lo = 0;
    long long hi = ln + after;
    if (hi > n) hi = n;
    // Slice semantics of lines[lo:hi]: a negative end counts from the end.
    if (hi < 0) {
        hi += n;
        if (hi < 0) hi = 0;
    }
    if (lo >= hi) {
        b = e = 0;
        return true;
    }
    b = idx.starts[static_cast<size_t>(lo)];
    e = (hi == n) ? PyUnicode_GET_LENGTH(source.ptr()) : idx.starts[static_cast<size_t>(hi)] - 1;
    return true;
}

py::object line_window(py::handle source, py::handle line, long before, long after) {
    Py_ssize_t b = 0, e = 0;
    if (!line_window_span(source, line, before, after, b, e)) return generic_window(source, line, before, after);
    if (b == e) return py::str("");
    return kx::steal(PyUnicode_Substring(source.ptr(), b, e));
}

}  // namespace kx::scan::md
