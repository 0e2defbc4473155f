// Module object, logger, feature identifiers, enclosing contexts, the parsed
// tree cache and the override check of the native walk.
#include "scanner_core.hpp"

#include "hash.hpp"
#include "detection/scanner.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace kx::scan {

namespace {

PyObject* g_module = nullptr;
PyObject* g_ast_unparse = nullptr;  // held for the process

// The trees kept by the open parse scopes of this thread.
struct KeptTree {
    PyObject* source;  // owned
    PyObject* filename;  // owned
    PyObject* tree;  // owned
};

struct ScopeState {
    int depth = 0;
    std::vector<KeptTree> trees;
};

thread_local ScopeState t_scopes;

void drop_kept_trees() {
    // Moved out first: releasing a tree runs no code of ours, but the list
    // must be empty whatever a deallocation does.
    std::vector<KeptTree> trees;
    trees.swap(t_scopes.trees);
    compat::ErrorAside aside;
    for (auto& k : trees) {
        Py_DECREF(k.tree);
        Py_DECREF(k.source);
        Py_DECREF(k.filename);
    }
}

bool same_value(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) return false;
    }
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

kx::NativeMethods g_scanner_check;

}  // namespace

py::handle module() { return py::handle(g_module); }

kx::ModuleNamespace& names() {
    static auto* ns = new kx::ModuleNamespace();  // kept for the process
    return *ns;
}

void set_module(py::handle m) {
    Py_XINCREF(m.ptr());
    g_module = m.ptr();
    names().set_module(m);
    if (!g_ast_unparse) {
        g_ast_unparse = PyObject_GetAttr(kx::cached_module("ast").ptr(), KX_NAME("unparse").ptr());
        if (!g_ast_unparse) PyErr_Clear();
    }
}

py::handle original_ast_unparse() { return py::handle(g_ast_unparse); }

kx::log::Logger logger() { return kx::log::Logger(module_attr(KX_NAME("logger"))); }

void log_line(int level, std::initializer_list<py::handle> parts) {
    log_lazy(level, [&] { return kx::log::concat(parts); });
}

bool debug_enabled() { return logger().enabled(kx::log::DEBUG); }

py::object module_attr(py::handle name) {
    return kx::steal(PyObject_GetAttr(g_module, name.ptr()));
}

bool ascii_id_text(PyObject* path, PyObject* line, PyObject* name, bool slashes, std::string& out) {
    if (!PyUnicode_IS_ASCII(path) || !PyUnicode_IS_ASCII(name) || !PyLong_CheckExact(line)) return false;
    int overflow = 0;
    long long ln = PyLong_AsLongLongAndOverflow(line, &overflow);
    if (overflow || (ln == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    // ASCII texts are their own UTF-8 bytes, and an int formats as its
    // decimal digits.
    const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(path));
    size_t np = static_cast<size_t>(PyUnicode_GET_LENGTH(path));
    size_t nn = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
    out.clear();
    out.reserve(np + nn + 24);
    if (slashes) {
        for (size_t i = 0; i < np; ++i) out.push_back(p[i] == '\\' ? '/' : p[i]);
    } else {
        out.append(p, np);
    }
    out.push_back(':');
    out += std::to_string(ln);
    out.push_back(':');
    out.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name)), nn);
    return true;
}

py::str generate_feature_id(py::handle file_path, py::handle line, py::handle callee) {
    PyObject* fp = file_path.ptr();
    PyObject* cal = callee.ptr();
    std::string buf;
    if (PyUnicode_Check(fp) && PyUnicode_Check(cal) && ascii_id_text(fp, line.ptr(), cal, true, buf))
        return kx::make_str(kx::hash::short_hash(buf));
    // General path, as Python composes it: path.replace("\\", "/") and an f-string.
    py::object normalized = kx::steal(PyObject_CallMethod(fp, "replace", "ss", "\\", "/"));
    py::object line_s = kx::steal(PyObject_Format(line.ptr(), nullptr));
    py::object callee_s = kx::steal(PyObject_Format(cal, nullptr));
    py::object norm_s = kx::steal(PyObject_Format(normalized.ptr(), nullptr));
    py::str text = kx::log::concat({norm_s, KX_NAME(":"), line_s, KX_NAME(":"), callee_s});
    return kx::hash::short_hash_str(text);
}

void raise_unpack_two(Py_ssize_t got) {
    kx::raise(PyExc_ValueError, got < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(got) + ")"
                                        : std::string("too many values to unpack (expected 2)"));
}

py::str enclosing_context_of(py::handle stack) {
    PyObject* st = stack.ptr();
    Py_ssize_t n = PyObject_Length(st);
    if (n < 0) throw py::error_already_set();
    if (n == 0) return py::reinterpret_borrow<py::str>(KX_NAME("<module>"));
    py::list parts;
    py::object handler = py::str("");
    py::object seq = kx::steal(PySequence_Fast(st, "scope_stack"));
    Py_ssize_t m = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* entry = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        // scope.split(":", 1) unpacked into two names.
        PyObject* sp = PyUnicode_Split(entry, KX_NAME(":").ptr(), 1);
        if (!sp) throw py::error_already_set();
        py::object pieces = py::reinterpret_steal<py::object>(sp);
        Py_ssize_t k = PyList_GET_SIZE(sp);
        if (k != 2) raise_unpack_two(k);
        PyObject* type = PyList_GET_ITEM(sp, 0);
        PyObject* name = PyList_GET_ITEM(sp, 1);
        int is_handler = PyUnicode_CompareWithASCIIString(type, "handler") == 0;
        if (is_handler)
            handler = py::reinterpret_borrow<py::object>(name);
        else
            parts.append(py::handle(name));
    }
    bool has_handler = kx::truthy(handler);
    bool has_parts = PyList_GET_SIZE(parts.ptr()) > 0;
    if (!has_parts && has_handler) return kx::log::concat({KX_NAME("<handler:"), handler, KX_NAME(">")});
    if (has_parts) {
        py::str joined = kx::steal<py::str>(PyUnicode_Join(KX_NAME(".").ptr(), parts.ptr()));
        if (has_handler) return kx::log::concat({joined, KX_NAME(" (in "), handler, KX_NAME(")")});
        return joined;
    }
    return py::reinterpret_borrow<py::str>(KX_NAME("<module>"));
}

py::str enclosing_context(py::handle scanner) {
    py::object stack = kx::steal(PyObject_GetAttr(scanner.ptr(), KX_NAME("scope_stack").ptr()));
    return enclosing_context_of(stack);
}

ParseScope::ParseScope() { ++t_scopes.depth; }

ParseScope::~ParseScope() {
    if (--t_scopes.depth == 0) drop_kept_trees();
}

py::object parse_cached(py::handle source, py::handle filename) {
    ScopeState& st = t_scopes;
    if (st.depth > 0)
        for (const KeptTree& k : st.trees)
            if (same_value(k.source, source.ptr()) && same_value(k.filename, filename.ptr()))
                return py::reinterpret_borrow<py::object>(k.tree);
    py::object parse = kx::steal(
        PyObject_GetAttr(kx::cached_module("ast").ptr(), KX_NAME("parse").ptr()));
    py::object tree = parse(source, filename);
    if (st.depth > 0) {
        Py_INCREF(source.ptr());
        Py_INCREF(filename.ptr());
        Py_INCREF(tree.ptr());
        st.trees.push_back(KeptTree{source.ptr(), filename.ptr(), tree.ptr()});
    }
    return tree;
}

void snapshot_scanner_class(py::handle cls, py::handle node_visitor) { g_scanner_check.snapshot(cls, node_visitor); }

bool is_plain_scanner(py::handle self) { return g_scanner_check.all_native(self); }

namespace {

// Names that a node class does not have at all, kept per class with the
// class as it was when they were found missing: a name asked for on every
// node, such as the line number of an expression context, is then known
// absent from a node whose own dict lacks it without a lookup through the
// class and its bases.
struct AbsentNames {
    PyTypeObject* type = nullptr;
    ClassChain chain;
    std::vector<PyObject*> names;  // held
};

constexpr size_t kAbsentSlots = 256;
constexpr size_t kAbsentPerClass = 8;

AbsentNames& absent_names(PyTypeObject* tp) {
    static auto* slots = new AbsentNames[kAbsentSlots];  // kept for the process
    uintptr_t h = reinterpret_cast<uintptr_t>(tp);
    return slots[((h >> 4) ^ (h >> 12)) & (kAbsentSlots - 1)];
}

bool known_absent(PyTypeObject* tp, PyObject* name) {
    const AbsentNames& a = absent_names(tp);
    if (a.type != tp || !a.chain.same(tp)) return false;
    for (PyObject* n : a.names)
        if (n == name) return true;
    return false;
}

// Called when a node of class `tp` lacks `name` in its dict and the ordinary
// lookup found nothing either.
void note_absent(PyTypeObject* tp, PyObject* name) {
    AbsentNames& a = absent_names(tp);
    if (a.type != tp || !a.chain.same(tp)) {
        a.type = nullptr;
        for (PyObject* n : a.names) Py_DECREF(n);
        a.names.clear();
        a.chain.record(tp);
        a.type = tp;
    }
    if (a.names.size() >= kAbsentPerClass || kx::type_lookup(tp, name)) return;
    Py_INCREF(name);
    a.names.push_back(name);
}

}  // namespace

PyObject* node_field(PyObject* node, PyObject* name) {
    if (PyObject* d = kx::instance_dict(node)) {
        PyObject* v = PyDict_GetItemWithError(d, name);
        if (v) {
            Py_INCREF(v);
            return v;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // With the ordinary attribute lookup, a name that is neither in the
    // node's dict nor anywhere on its class is absent.
    PyTypeObject* tp = Py_TYPE(node);
    const bool generic = tp->tp_getattro == PyObject_GenericGetAttr;
    if (generic && known_absent(tp, name)) return nullptr;
    // The full lookup; an absent attribute costs no exception.
    PyObject* v = nullptr;
    if (compat::get_optional_attr(node, name, &v) < 0) throw py::error_already_set();
    if (!v && generic && PyUnicode_CheckExact(name)) note_absent(tp, name);
    return v;
}

}  // namespace kx::scan
