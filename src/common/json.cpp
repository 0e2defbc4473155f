#include "json.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace kx::json {

py::str dumps(py::handle obj, int indent, bool ensure_ascii) {
    py::handle json = kx::cached_module("json");
    py::object ind = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
    return json.attr("dumps")(obj, py::arg("indent") = ind, py::arg("ensure_ascii") = ensure_ascii);
}

py::object loads(py::handle text) {
    py::handle json = kx::cached_module("json");
    return json.attr("loads")(text);
}

}  // namespace kx::json

namespace kx::json {

namespace {

// Nesting deeper than this goes to json.dumps, which finds cycles and recursion limits.
constexpr int kMaxNativeDepth = 64;

struct Unsupported {};

class IndentedWriter {
public:
    IndentedWriter(int indent, bool ascii) : indent_(indent), ascii_(ascii) {}

    std::string& text() { return out_; }

    void value(PyObject* o, int depth) {
        if (o == Py_None) {
            out_ += "null";
        } else if (o == Py_True) {
            out_ += "true";
        } else if (o == Py_False) {
            out_ += "false";
        } else if (PyUnicode_CheckExact(o)) {
            string(o);
        } else if (PyLong_CheckExact(o)) {
            PyObject* r = PyObject_Repr(o);
            if (!r) throw py::error_already_set();
            py::object keep = py::reinterpret_steal<py::object>(r);
            out_ += kx::utf8(keep);
        } else if (PyFloat_CheckExact(o)) {
            number(PyFloat_AS_DOUBLE(o));
        } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            array(o, depth);
        } else if (PyDict_CheckExact(o)) {
            object(o, depth);
        } else {
            throw Unsupported{};
        }
    }

private:
    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth), ' ');
    }

    void array(PyObject* o, int depth) {
        if (depth >= kMaxNativeDepth) throw Unsupported{};
        bool list = PyList_CheckExact(o);
        Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        if (n == 0) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(o) : n); ++i) {
            if (i) out_ += ',';
            newline(depth + 1);
            value(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i), depth + 1);
        }
        newline(depth);
        out_ += ']';
    }

    void object(PyObject* o, int depth) {
        if (depth >= kMaxNativeDepth) throw Unsupported{};
        if (PyDict_GET_SIZE(o) == 0) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        Py_ssize_t pos = 0;
        PyObject *key, *val;
        bool first = true;
        while (PyDict_Next(o, &pos, &key, &val)) {
            if (!PyUnicode_CheckExact(key)) throw Unsupported{};
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            string(key);
            out_ += ": ";
            value(val, depth + 1);
        }
        newline(depth);
        out_ += '}';
    }

    void number(double v) {
        if (std::isnan(v)) {
            out_ += "NaN";
        } else if (std::isinf(v)) {
            out_ += v > 0 ? "Infinity" : "-Infinity";
        } else {
            char* r = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!r) throw py::error_already_set();
            out_ += r;
            PyMem_Free(r);
        }
    }

    void escape(uint32_t c) {
        static const char hex[] = "0123456789abcdef";
        char buf[6] = {'\\', 'u', hex[(c >> 12) & 15], hex[(c >> 8) & 15], hex[(c >> 4) & 15], hex[c & 15]};
        out_.append(buf, 6);
    }

    void code_point(uint32_t c) {
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out_ += static_cast<char>(c);
            return;
        }
        switch (c) {
            case '\\': out_ += "\\\\"; return;
            case '"': out_ += "\\\""; return;
            case '\b': out_ += "\\b"; return;
            case '\f': out_ += "\\f"; return;
            case '\n': out_ += "\\n"; return;
            case '\r': out_ += "\\r"; return;
            case '\t': out_ += "\\t"; return;
            default: break;
        }
        if (c >= 0x10000) {
            uint32_t v = c - 0x10000;
            escape(0xD800 | ((v >> 10) & 0x3FF));
            escape(0xDC00 | (v & 0x3FF));
        } else {
            escape(c);
        }
    }

    void string(PyObject* s) {
        if (!ascii_) return utf8_string(s);
        out_ += '"';
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        for (Py_ssize_t i = 0; i < n; ++i) code_point(PyUnicode_READ(kind, data, i));
        out_ += '"';
    }

    // ensure_ascii off: the text's own UTF-8 bytes, only quotes, backslashes
    // and control characters escaped. Text without a UTF-8 form (a lone
    // surrogate) is left to json.dumps.
    void utf8_string(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) {
            PyErr_Clear();
            throw Unsupported{};
        }
        out_ += '"';
        Py_ssize_t run = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(p + run, static_cast<size_t>(i - run));
            run = i + 1;
            code_point(c);
        }
        out_.append(p + run, static_cast<size_t>(n - run));
        out_ += '"';
    }

    int indent_;
    bool ascii_;
    std::string out_;
};

}  // namespace

bool write_indented(py::handle obj, int indent, bool ensure_ascii, std::string& out) {
    if (indent < 0) return false;
    IndentedWriter w(indent, ensure_ascii);
    try {
        w.value(obj.ptr(), 0);
    } catch (const Unsupported&) {
        return false;
    }
    out.swap(w.text());
    return true;
}

bool write_ascii_indented(py::handle obj, int indent, std::string& out) {
    return write_indented(obj, indent, true, out);
}

py::str dumps_ascii_indented(py::handle obj, int indent) {
    std::string t;
    if (write_ascii_indented(obj, indent, t)) {
        PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(t.size()), 127);
        if (!r) throw py::error_already_set();
        std::memcpy(PyUnicode_1BYTE_DATA(r), t.data(), t.size());
        return py::reinterpret_steal<py::str>(r);
    }
    return dumps(obj, indent, true);
}

}  // namespace kx::json
