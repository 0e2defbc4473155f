#include "json.hpp"

#include <cmath>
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

namespace {

const char* const kHex = "0123456789abcdef";

// Writes what json.dumps writes with an indent; write() answers false for a
// value it leaves to Python (other types, non-str keys, deep nesting, and in
// UTF-8 mode text without a UTF-8 form).
class IndentedWriter {
public:
    IndentedWriter(int indent, bool ensure_ascii) : indent_(indent), ascii_(ensure_ascii) {}

    bool write(PyObject* o, int level) {
        if (level > 200) return false;
        if (o == Py_None) {
            out_ += "null";
        } else if (o == Py_True) {
            out_ += "true";
        } else if (o == Py_False) {
            out_ += "false";
        } else if (PyUnicode_CheckExact(o)) {
            return ascii_ ? write_ascii(o) : write_utf8(o);
        } else if (PyLong_CheckExact(o)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow != 0) return false;
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            out_ += std::to_string(x);
        } else if (PyFloat_CheckExact(o)) {
            write_float(PyFloat_AS_DOUBLE(o));
        } else if (PyDict_CheckExact(o)) {
            return write_dict(o, level);
        } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            return write_sequence(o, level);
        } else {
            return false;
        }
        return true;
    }
    const std::string& text() const { return out_; }

private:
    bool write_dict(PyObject* o, int level) {
        if (PyDict_GET_SIZE(o) == 0) {
            out_ += "{}";
            return true;
        }
        out_ += '{';
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool first = true;
        while (PyDict_Next(o, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            if (!first) out_ += ',';
            first = false;
            newline(level + 1);
            if (!(ascii_ ? write_ascii(key) : write_utf8(key))) return false;
            out_ += ": ";
            if (!write(value, level + 1)) return false;
        }
        newline(level);
        out_ += '}';
        return true;
    }

    bool write_sequence(PyObject* o, int level) {
        if (PySequence_Fast_GET_SIZE(o) == 0) {
            out_ += "[]";
            return true;
        }
        out_ += '[';
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            if (i) out_ += ',';
            newline(level + 1);
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, i));
            if (!write(item.ptr(), level + 1)) return false;
        }
        newline(level);
        out_ += ']';
        return true;
    }

    void write_float(double x) {
        if (std::isnan(x)) {
            out_ += "NaN";
        } else if (std::isinf(x)) {
            out_ += x > 0 ? "Infinity" : "-Infinity";
        } else {
            char* s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!s) throw py::error_already_set();
            out_ += s;
            PyMem_Free(s);
        }
    }

    void newline(int level) {
        out_ += '\n';
        out_.append(static_cast<size_t>(level) * static_cast<size_t>(indent_), ' ');
    }

    // The escapes both modes share; false for a character without one.
    bool short_escape(uint32_t c) {
        switch (c) {
            case '"': out_ += "\\\""; return true;
            case '\\': out_ += "\\\\"; return true;
            case '\n': out_ += "\\n"; return true;
            case '\r': out_ += "\\r"; return true;
            case '\t': out_ += "\\t"; return true;
            case '\b': out_ += "\\b"; return true;
            case '\f': out_ += "\\f"; return true;
            default: return false;
        }
    }

    void unicode_escape(uint32_t c) {
        out_ += "\\u";
        out_ += kHex[(c >> 12) & 15];
        out_ += kHex[(c >> 8) & 15];
        out_ += kHex[(c >> 4) & 15];
        out_ += kHex[c & 15];
    }

    // ensure_ascii: printable ASCII as it is, every other character escaped
    // (beyond U+FFFF as a surrogate pair); works on code points, so a lone
    // surrogate is escaped like any other character.
    bool write_ascii(PyObject* s) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        out_ += '"';
        for (Py_ssize_t i = 0; i < n; ++i) {
            uint32_t c = PyUnicode_READ(kind, data, i);
            if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') {
                out_ += static_cast<char>(c);
            } else if (!short_escape(c)) {
                if (c >= 0x10000) {
                    uint32_t v = c - 0x10000;
                    unicode_escape(0xd800 | ((v >> 10) & 0x3ff));
                    unicode_escape(0xdc00 | (v & 0x3ff));
                } else {
                    unicode_escape(c);
                }
            }
        }
        out_ += '"';
        return true;
    }

    // Non-ASCII kept: only the quotation mark, the backslash and control
    // characters are escaped.
    bool write_utf8(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) {
            PyErr_Clear();  // a lone surrogate: Python's writer reports it
            return false;
        }
        out_ += '"';
        Py_ssize_t run = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(p + run, static_cast<size_t>(i - run));
            run = i + 1;
            if (!short_escape(c)) unicode_escape(c);
        }
        out_.append(p + run, static_cast<size_t>(n - run));
        out_ += '"';
        return true;
    }

    int indent_;
    bool ascii_;
    std::string out_;
};

}  // namespace

py::bytes dumps_utf8(py::handle obj, int indent, bool ensure_ascii) {
    IndentedWriter w(indent, ensure_ascii);
    if (w.write(obj.ptr(), 0)) return py::bytes(w.text());
    py::str text = dumps(obj, indent, ensure_ascii);
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict");
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

}  // namespace kx::json
