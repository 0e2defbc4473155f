// The line map: line number -> the nodes that start on it, in ast.walk order
// (breadth first from the module, children in field order).
#include "metadata/internal.hpp"
#include "scanner_core.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kx::scan::md {

namespace {


PyTypeObject* ast_base() {
    static PyObject* base = [] {
        PyObject* b = PyObject_GetAttrString(kx::cached_module("ast").ptr(), "AST");
        if (!b) throw py::error_already_set();
        return b;
    }();
    return reinterpret_cast<PyTypeObject*>(base);
}

// node._fields as a tuple (new reference).
PyObject* fields_of(PyObject* node) {
    py::object f = kx::type_lookup(Py_TYPE(node), KX_NAME("_fields").ptr());
    if (f && PyTuple_CheckExact(f.ptr())) return f.release().ptr();
    py::tuple t = kx::astn::fields_of(node);
    return t.release().ptr();
}

// fields_of() for the parser's node classes, each class asked once per walk
// (no interpreter code that could change a class's _fields runs while a walk
// reads the fields of such nodes); other classes are asked for each node.
class FieldsCache {
public:
    ~FieldsCache() {
        for (Entry& e : entries_) Py_XDECREF(e.fields);
    }
    py::object of(PyObject* node) {
        PyTypeObject* tp = Py_TYPE(node);
        if (kx::astn::kind_of(node) == kx::astn::Kind::Other) return py::reinterpret_steal<py::object>(fields_of(node));
        Entry& e = entries_[static_cast<size_t>(kx::astn::kind_of(node))];
        if (e.type != tp) {
            PyObject* f = fields_of(node);
            Py_XDECREF(e.fields);
            e.type = tp;
            e.fields = f;
        }
        return py::reinterpret_borrow<py::object>(e.fields);
    }

private:
    struct Entry {
        PyTypeObject* type = nullptr;  // a parser node class, kept by the ast module
        PyObject* fields = nullptr;    // owned
    };
    std::array<Entry, static_cast<size_t>(kx::astn::Kind::Count_)> entries_{};
};

// What the walk keeps of the wanted lines: all of them, or a sorted set.
struct Wanted {
    const std::vector<long long>* lines = nullptr;  // null: every line

    bool any_in(long long lo, long long hi) const {
        auto it = std::lower_bound(lines->begin(), lines->end(), lo);
        return it != lines->end() && *it <= hi;
    }
    bool has(long long v) const { return std::binary_search(lines->begin(), lines->end(), v); }
};

// True when the subtree of `node` cannot hold a node that starts on a wanted
// line. The parser keeps every node inside its parent's line range, except
// decorators (before their definition) and the parts of an f-string, whose
// lines may point anywhere inside the outermost f-string; neither kind of
// subtree is cut below its own top. `one_line` is set when the node is kept
// and stands on one line, not being a definition: its subtree then stands on
// that (wanted) line alone.
bool prunable(PyObject* node, const Wanted& w, bool& one_line) {
    long long lo = 0, hi = 0;
    if (!int_field(node, KX_NAME("lineno").ptr(), lo) || !int_field(node, KX_NAME("end_lineno").ptr(), hi)) return false;
    using kx::astn::Kind;
    Kind k = kx::astn::kind_of(node);
    if (k == Kind::FunctionDef || k == Kind::AsyncFunctionDef || k == Kind::ClassDef) {
        // Decorators start above the definition's own line.
        PyObject* decorators = kx::scan::node_field(node, KX_NAME("decorator_list").ptr());
        if (!decorators) return false;
        py::object hold = py::reinterpret_steal<py::object>(decorators);
        if (!PyList_Check(decorators)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators); ++i) {
            long long d = 0;
            if (!int_field(PyList_GET_ITEM(decorators, i), KX_NAME("lineno").ptr(), d)) return false;
            if (d < lo) lo = d;
        }
        return !w.any_in(lo, hi);
    }
    if (!w.any_in(lo, hi)) return true;
    one_line = lo == hi;
    return false;
}

// The kinds the extractors look for on a line.
bool asked_for(kx::astn::Kind k) {
    using kx::astn::Kind;
    return k == Kind::Call || k == Kind::Dict || k == Kind::List;
}

// A node below which no call, dict or list can stand: a name, a constant, or
// one of the parser's shared context and operator nodes (Load, Add, Eq, ...).
bool holds_none_asked(PyObject* node) {
    using kx::astn::Kind;
    Kind k = kx::astn::kind_of(node);
    if (k == Kind::Name || k == Kind::Constant) return true;
    if (k != Kind::Other) return false;
    static const std::array<PyTypeObject*, 5> shared = [] {
        std::array<PyTypeObject*, 5> t{};
        const char* names[] = {"expr_context", "boolop", "operator", "unaryop", "cmpop"};
        for (size_t i = 0; i < t.size(); ++i) {
            PyObject* b = PyObject_GetAttrString(kx::cached_module("ast").ptr(), names[i]);
            if (!b) throw py::error_already_set();
            t[i] = reinterpret_cast<PyTypeObject*>(b);  // kept for the process
        }
        return t;
    }();
    PyTypeObject* base = Py_TYPE(node)->tp_base;
    for (PyTypeObject* b : shared)
        if (base == b) return true;
    return false;
}

py::dict walk_map(py::handle tree, const Wanted& w) {
    py::dict line_map;
    PyObject* lm = line_map.ptr();
    PyObject* lineno_name = KX_NAME("lineno").ptr();
    PyTypeObject* base = ast_base();
    const bool pruning = w.lines != nullptr;
    PyTypeObject* joined_str = reinterpret_cast<PyTypeObject*>(kx::astn::type_of(kx::astn::Kind::JoinedStr).ptr());

    struct Item {
        PyObject* node;  // owned
        bool in_fstring;
        bool on_wanted_line;  // the whole subtree stands on one wanted line
    };
    std::vector<Item> queue;
    queue.reserve(4096);
    size_t head = 0;
    struct Release {
        std::vector<Item>& q;
        size_t& from;
        ~Release() {
            for (size_t i = from; i < q.size(); ++i) Py_DECREF(q[i].node);
        }
    } release{queue, head};

    Py_INCREF(tree.ptr());
    queue.push_back({tree.ptr(), false, false});
    FieldsCache fields_cache;
    auto push = [&](PyObject* child, bool in_fstring, bool on_wanted_line) {  // takes a new reference
        bool one_line = on_wanted_line;
        if (pruning && (holds_none_asked(child) || (!in_fstring && !on_wanted_line && prunable(child, w, one_line)))) {
            Py_DECREF(child);
            return;
        }
        queue.push_back({child, in_fstring, one_line});
    };
    size_t rounds = 0;
    while (head < queue.size()) {
        kx::poll_signals(rounds);
        PyObject* node = queue[head].node;
        bool in_fstring = queue[head].in_fstring || (pruning && Py_TYPE(node) == joined_str);
        bool on_wanted_line = queue[head].on_wanted_line;
        py::object fields = fields_cache.of(node);
        Py_ssize_t nf = PyTuple_GET_SIZE(fields.ptr());
        for (Py_ssize_t i = 0; i < nf; ++i) {
            PyObject* value = kx::scan::node_field(node, PyTuple_GET_ITEM(fields.ptr(), i));
            if (!value) continue;
            // Exact lists and None first: most fields hold one of the two.
            const bool list = PyList_CheckExact(value);
            if (!list && value == Py_None) {
                Py_DECREF(value);
            } else if (!list && PyObject_TypeCheck(value, base)) {
                push(value, in_fstring, on_wanted_line);
            } else if (list || PyList_Check(value)) {
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value); ++j) {
                    PyObject* it = PyList_GET_ITEM(value, j);
                    if (PyObject_TypeCheck(it, base)) {
                        Py_INCREF(it);
                        push(it, in_fstring, on_wanted_line);
                    }
                }
                Py_DECREF(value);
            } else {
                Py_DECREF(value);
            }
        }
        PyObject* lineno = pruning && !asked_for(kx::astn::kind_of(node)) ? nullptr
                                                                          : kx::scan::node_field(node, lineno_name);
        if (lineno) {
            py::object ln = py::reinterpret_steal<py::object>(lineno);
            long long v = 0;
            bool keep = true;
            if (pruning) keep = PyLong_CheckExact(lineno) && int_field(node, lineno_name, v) && w.has(v);
            if (keep) {
                PyObject* lst = PyDict_GetItemWithError(lm, lineno);
                if (!lst) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    py::list fresh;
                    if (PyDict_SetItem(lm, lineno, fresh.ptr()) < 0) throw py::error_already_set();
                    lst = fresh.ptr();
                }
                if (PyList_Append(lst, node) < 0) throw py::error_already_set();
            }
        }
        Py_DECREF(node);
        ++head;
    }
    return line_map;
}

}  // namespace

py::dict build_line_to_node_map(py::handle tree) { return walk_map(tree, Wanted{}); }

py::dict build_line_map_for(py::handle tree, std::vector<long long> lines) {
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return walk_map(tree, Wanted{&lines});
}

}  // namespace kx::scan::md
