#include "ast_nodes.hpp"

#include <array>
#include <unordered_map>

namespace kx::astn {

namespace {

const char* const kNames[] = {
    "",
    "Module", "Expression", "Interactive",
    "FunctionDef", "AsyncFunctionDef", "ClassDef", "Return", "Delete", "Assign", "AugAssign", "AnnAssign",
    "For", "AsyncFor", "While", "If", "With", "AsyncWith", "Match", "Raise", "Try", "TryStar", "Assert",
    "Import", "ImportFrom", "Global", "Nonlocal", "Expr", "Pass", "Break", "Continue",
    "BoolOp", "NamedExpr", "BinOp", "UnaryOp", "Lambda", "IfExp", "Dict", "Set", "ListComp", "SetComp", "DictComp",
    "GeneratorExp", "Await", "Yield", "YieldFrom", "Compare", "Call", "FormattedValue", "JoinedStr", "Constant",
    "Attribute", "Subscript", "Starred", "Name", "List", "Tuple", "Slice",
    "arguments", "arg", "keyword", "alias", "withitem", "comprehension", "ExceptHandler", "match_case",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Kind::Count_), "kind names");

struct Tables {
    std::array<PyObject*, static_cast<size_t>(Kind::Count_)> types{};
    std::unordered_map<PyTypeObject*, Kind> kinds;
    std::unordered_map<PyTypeObject*, PyObject*> fields;  // owned references
    PyObject* ast_base = nullptr;
};

Tables& tables() {
    static Tables* t = [] {
        auto* tb = new Tables();
        py::handle ast = kx::cached_module("ast");
        for (size_t i = 1; i < static_cast<size_t>(Kind::Count_); ++i) {
            PyObject* cls = PyObject_GetAttrString(ast.ptr(), kNames[i]);
            if (!cls) {
                PyErr_Clear();
                continue;
            }
            tb->types[i] = cls;  // kept for the process
            if (PyType_Check(cls)) tb->kinds.emplace(reinterpret_cast<PyTypeObject*>(cls), static_cast<Kind>(i));
        }
        tb->ast_base = PyObject_GetAttrString(ast.ptr(), "AST");
        if (!tb->ast_base) throw py::error_already_set();
        return tb;
    }();
    return *t;
}

}  // namespace

// The kind of a node class, remembered per slot of its address in front of
// the map. An address met again is the class met before or one made since at
// a freed one: the node classes in the map are kept for the process, so a
// class made later is never one of them and its kind is Other, as before.
Kind kind_of(py::handle node) {
    struct Memo {
        PyTypeObject* type = nullptr;
        Kind kind = Kind::Other;
    };
    static Memo memo[64];
    PyTypeObject* tp = Py_TYPE(node.ptr());
    uintptr_t h = reinterpret_cast<uintptr_t>(tp);
    Memo& m = memo[((h >> 6) ^ (h >> 12)) & 63];
    if (m.type == tp) return m.kind;
    auto& t = tables();
    auto it = t.kinds.find(tp);
    Kind k = it == t.kinds.end() ? Kind::Other : it->second;
    m.type = tp;
    m.kind = k;
    return k;
}

py::handle type_of(Kind k) {
    PyObject* p = tables().types[static_cast<size_t>(k)];
    return p ? py::handle(p) : py::handle(Py_None);
}

py::str class_name(py::handle node) {
    return py::reinterpret_borrow<py::str>(py::handle(node).get_type().attr("__name__"));
}

py::tuple fields_of(py::handle node) {
    auto& t = tables();
    PyTypeObject* tp = Py_TYPE(node.ptr());
    auto it = t.fields.find(tp);
    if (it != t.fields.end()) return py::reinterpret_borrow<py::tuple>(it->second);
    PyObject* f = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "_fields");
    if (!f) {
        PyErr_Clear();
        f = PyTuple_New(0);
    } else if (!PyTuple_Check(f)) {
        PyObject* tup = PySequence_Tuple(f);
        Py_DECREF(f);
        if (!tup) throw py::error_already_set();
        f = tup;
    }
    // Only node classes of the ast module are cached: a user subclass could change _fields later.
    if (t.kinds.count(tp)) {
        t.fields.emplace(tp, f);
        return py::reinterpret_borrow<py::tuple>(f);
    }
    return py::reinterpret_steal<py::tuple>(f);
}

bool is_ast(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), tables().ast_base);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace kx::astn
