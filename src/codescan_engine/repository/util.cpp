// Helpers of the repository-wide analysis: mapping access, the shared parse,
// the breadth-first node walk, identifier search and source reading.
#include "repository/internal.hpp"

#include "ast_nodes.hpp"
#include "scanner_core.hpp"
#include "detection/scanner.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <deque>
#include <unordered_map>

namespace kx::scan::repo {

using kx::astn::Kind;

namespace {

}  // namespace

py::object get(py::handle obj, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return owned(PyObject_CallMethodObjArgs(obj.ptr(), KX_NAME("get").ptr(), key.ptr(), dflt.ptr(), nullptr));
}

bool has(py::handle obj, py::handle key) {
    int r = PyDict_CheckExact(obj.ptr()) ? PyDict_Contains(obj.ptr(), key.ptr()) : PySequence_Contains(obj.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object item(py::handle obj, py::handle key) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return owned(PyObject_GetItem(obj.ptr(), key.ptr()));
}

void set(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::str text(py::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::str>(obj);
    return kx::str_of(obj);
}

py::str join(std::initializer_list<py::handle> parts) { return kx::log::concat(parts); }

bool contains(py::handle hay, py::handle needle) {
    int r = PyUnicode_Contains(hay.ptr(), needle.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::dict record(std::initializer_list<std::pair<py::handle, py::handle>> items) {
    py::dict d;
    for (auto& kv : items)
        if (PyDict_SetItem(d.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
    return d;
}

py::object parse(py::handle source, py::handle filename) { return parse_cached(source, filename); }

py::object lookup_or_null(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v);
    }
    if (!has(mapping, key)) return py::object();
    return item(mapping, key);
}

py::object file_facts(py::handle self, py::handle file) {
    PyObject* table = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(self.ptr(), KX_NAME("_file_facts").ptr(), &table) < 0) throw py::error_already_set();
#else
    if (_PyObject_LookupAttr(self.ptr(), KX_NAME("_file_facts").ptr(), &table) < 0) throw py::error_already_set();
#endif
    if (!table) return py::object();
    py::object t = py::reinterpret_steal<py::object>(table);
    py::object facts = lookup_or_null(t, file);
    if (facts && (!PyTuple_Check(facts.ptr()) || PyTuple_GET_SIZE(facts.ptr()) != 3)) return py::object();
    return facts;
}

bool is_prompt_constant(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    PyObject* r = PyObject_CallMethodNoArgs(name.ptr(), KX_NAME("isupper").ptr());
    if (!r) throw py::error_already_set();
    bool upper = r == Py_True;
    Py_DECREF(r);
    return upper && (contains(name, KX_NAME("PROMPT")) || contains(name, KX_NAME("TEMPLATE")));
}

// ---- walk

namespace {

// True for a syntax node; the common leaf values (text, numbers, None) are
// told apart without an isinstance call.
inline bool is_node(PyObject* o) {
    if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
        PyBytes_CheckExact(o) || PyList_CheckExact(o))
        return false;
    if (kx::astn::kind_of(py::handle(o)) != Kind::Other) return true;
    return kx::astn::is_ast(py::handle(o));
}

}  // namespace

void walk_impl(py::handle tree, void (*cb)(void*, PyObject*), void* ctx) {
    // ast.walk: first in, first out, children in field order (iter_child_nodes).
    // The tree holds every node, so the queue borrows them.
    std::vector<PyObject*> queue;
    queue.push_back(tree.ptr());
    for (size_t head = 0; head < queue.size(); ++head) {
        PyObject* node = queue[head];
        if (is_node(node)) {
            PyObject* fields = node_walk_fields(Py_TYPE(node), py::handle(node));
            Py_ssize_t nf = PyTuple_GET_SIZE(fields);
            for (Py_ssize_t i = 0; i < nf; ++i) {
                PyObject* value = node_field(node, PyTuple_GET_ITEM(fields, i));
                if (!value) continue;
                Py_DECREF(value);  // still held by the node
                if (PyList_Check(value)) {
                    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value); ++j) {
                        PyObject* it = PyList_GET_ITEM(value, j);
                        if (is_node(it)) queue.push_back(it);
                    }
                } else if (is_node(value)) {
                    queue.push_back(value);
                }
            }
        }
        cb(ctx, node);
    }
}

namespace {

PyObject* g_indexed_tree = nullptr;
TreeNodes* g_nodes = nullptr;

}  // namespace

const TreeNodes& tree_nodes(py::handle tree) {
    if (g_indexed_tree == tree.ptr() && g_nodes) return *g_nodes;
    release_tree_nodes();
    auto* nodes = new TreeNodes();
    try {
        walk(tree, [&](py::handle n) {
            switch (kx::astn::kind_of(n)) {
                case Kind::Assign: nodes->assigns.push_back(py::reinterpret_borrow<py::object>(n)); break;
                case Kind::Import:
                case Kind::ImportFrom: nodes->imports.push_back(py::reinterpret_borrow<py::object>(n)); break;
                case Kind::Call: nodes->calls.push_back(py::reinterpret_borrow<py::object>(n)); break;
                default: break;
            }
        });
    } catch (...) {
        delete nodes;
        throw;
    }
    Py_INCREF(tree.ptr());
    g_indexed_tree = tree.ptr();
    g_nodes = nodes;
    return *g_nodes;
}

void release_tree_nodes() {
    delete g_nodes;
    g_nodes = nullptr;
    Py_CLEAR(g_indexed_tree);
}

py::object dotted_call_name(py::handle call) {
    py::object cur = node_attr(call, KX_NAME("func"));
    py::list parts;
    Kind k = kx::astn::kind_of(cur);
    while (k == Kind::Attribute) {
        parts.append(node_attr(cur, KX_NAME("attr")));
        cur = node_attr(cur, KX_NAME("value"));
        k = kx::astn::kind_of(cur);
    }
    if (k != Kind::Name) return py::object();
    parts.append(node_attr(cur, KX_NAME("id")));
    if (PyList_Reverse(parts.ptr()) < 0) throw py::error_already_set();
    return owned(PyUnicode_Join(KX_NAME(".").ptr(), parts.ptr()));
}

// ---- identifiers

bool ident_char(Py_UCS4 c) {
    if (c < 128) return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return Py_UNICODE_ISALNUM(c) || c == 0x00B7 || Py_UNICODE_ISDIGIT(c);
}

bool has_identifier(py::handle hay, py::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(hay.ptr());
    Py_ssize_t m = PyUnicode_GET_LENGTH(name.ptr());
    if (m == 0) return false;
    int kind = PyUnicode_KIND(hay.ptr());
    const void* data = PyUnicode_DATA(hay.ptr());
    Py_ssize_t start = 0;
    while (start <= n - m) {
        Py_ssize_t pos = PyUnicode_Find(hay.ptr(), name.ptr(), start, n, 1);
        if (pos == -2) throw py::error_already_set();
        if (pos < 0) return false;
        bool left_ok = pos == 0 || !ident_char(PyUnicode_READ(kind, data, pos - 1));
        bool right_ok = pos + m >= n || !ident_char(PyUnicode_READ(kind, data, pos + m));
        if (left_ok && right_ok) return true;
        start = pos + 1;
    }
    return false;
}

IdentifierIndex::IdentifierIndex(const std::vector<py::object>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        PyObject* v = PyDict_GetItemWithError(index.ptr(), names[i].ptr());
        if (v) continue;  // a repeated name keeps its first position
        if (PyErr_Occurred()) throw py::error_already_set();
        index[names[i]] = py::int_(static_cast<Py_ssize_t>(i));
        Py_ssize_t l = PyUnicode_GET_LENGTH(names[i].ptr());
        lo = std::min(lo, l);
        hi = std::max(hi, l);
    }
}

std::map<size_t, std::vector<Py_ssize_t>> IdentifierIndex::lines_in(py::handle source) const {
    std::map<size_t, std::vector<Py_ssize_t>> out;
    if (hi == 0) return out;
    Py_ssize_t n = PyUnicode_GET_LENGTH(source.ptr());
    int kind = PyUnicode_KIND(source.ptr());
    const void* data = PyUnicode_DATA(source.ptr());
    Py_ssize_t line = 0;
    Py_ssize_t i = 0;
    while (i < n) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (!ident_char(c)) {
            ++i;
            continue;
        }
        Py_ssize_t j = i + 1;
        while (j < n && ident_char(PyUnicode_READ(kind, data, j))) ++j;
        Py_ssize_t len = j - i;
        if (len >= lo && len <= hi) {
            py::object word = owned(PyUnicode_Substring(source.ptr(), i, j));
            PyObject* v = PyDict_GetItemWithError(index.ptr(), word.ptr());
            if (v) {
                auto& lines = out[static_cast<size_t>(PyLong_AsSsize_t(v))];
                if (lines.empty() || lines.back() != line) lines.push_back(line);
            } else if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
        }
        i = j;
    }
    return out;
}

// ---- files

py::str read_source(py::handle path) {
    PyObject* fsp = PyOS_FSPath(path.ptr());
    if (!fsp) throw py::error_already_set();
    py::object p = py::reinterpret_steal<py::object>(fsp);
    py::object b = owned(PyUnicode_Check(p.ptr()) ? PyUnicode_EncodeFSDefault(p.ptr()) : (Py_INCREF(p.ptr()), p.ptr()));
    if (PyBytes_Check(b.ptr())) {
        struct stat st;
        if (::stat(PyBytes_AS_STRING(b.ptr()), &st) == 0 && !S_ISREG(st.st_mode)) {
            int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            const char* msg = S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file";
            PyObject* type = S_ISDIR(st.st_mode) ? PyExc_IsADirectoryError : PyExc_OSError;
            PyErr_SetObject(type, py::make_tuple(err, py::str(msg), path).ptr());
            throw py::error_already_set();
        }
    }
    py::object data = py::reinterpret_borrow<py::object>(kx::cached_module("pathlib")).attr("Path")(p).attr("read_bytes")();
    py::object decode = py::reinterpret_borrow<py::object>(kx::cached_module("importlib.util")).attr("decode_source");
    return owned<py::str>(PyObject_CallOneArg(decode.ptr(), data.ptr()));
}

}  // namespace kx::scan::repo
