// Helpers of the repository-wide analysis: mapping access, the shared parse,
// the breadth-first node walk, identifier search and source reading.
#include "repository/internal.hpp"

#include "ast_nodes.hpp"
#include "hash.hpp"
#include "scanner_core.hpp"
#include "detection/scanner.hpp"


#include <cstring>
#include <memory>
#include <algorithm>
#include <unordered_map>

namespace kx::scan::repo {

using kx::astn::Kind;

// PyObject_Length reports failure as a negative count with a Python exception set; that case
// becomes a C++ exception, so a returned value is never negative.
Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// An exact str comes back as the same object with a new reference; anything else, str subclasses
// included, is converted through kx::str_of.
py::str text(py::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::str>(obj);
    return kx::str_of(obj);
}

py::str join(std::initializer_list<py::handle> parts) { return kx::log::concat(parts); }

// PyUnicode_Contains gives 1 when found, 0 when not and -1 with an exception set on failure, such
// as a non-str argument.
bool contains(py::handle hay, py::handle needle) {
    int r = PyUnicode_Contains(hay.ptr(), needle.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Keys are inserted in the order given, so a key repeated in `items` ends up with its last value.
py::dict record(std::initializer_list<std::pair<py::handle, py::handle>> items) {
    py::dict d;
    for (auto& kv : items)
        if (PyDict_SetItem(d.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
    return d;
}

// Compares the exact type, so subclasses of PosixPath and other pathlib classes are not plain. The
// class is looked up once, and the reference taken for it is kept for the life of the process.
bool is_plain_path(py::handle p) {
    static PyObject* posix = nullptr;
    if (!posix) posix = py::object(kx::cached_module("pathlib").attr("PosixPath")).release().ptr();
    return Py_TYPE(p.ptr()) == reinterpret_cast<PyTypeObject*>(posix);
}

namespace {

// The last part of a plain path's text: "" for "." and the root.
py::str name_of_text(py::handle s) {
    // The search runs from the end, so `slash` is the last "/" or -1 when there is none, which
    // makes the substring start at 0; -2 means an error. For "a/b.py" the slash is at 1 and the
    // result is "b.py". For "/" the slash is at 0 and the result is "".
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (PyUnicode_CompareWithASCIIString(s.ptr(), ".") == 0) return py::str("");
    Py_ssize_t slash = PyUnicode_FindChar(s.ptr(), '/', 0, n, -1);
    if (slash == -2) throw py::error_already_set();
    return kx::steal<py::str>(PyUnicode_Substring(s.ptr(), slash + 1, n));
}

// pathlib's stem of a name: without the text from the last dot, when that
// dot is neither its first nor its last character.
py::str stem_of_name(py::handle name) {
    // For "archive.tar.gz" the last dot is at 11, giving "archive.tar". ".bashrc" (dot at 0),
    // "name." (dot last) and an empty name (no search, dot -1) are returned unchanged.
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t dot = n ? PyUnicode_FindChar(name.ptr(), '.', 0, n, -1) : -1;
    if (dot == -2) throw py::error_already_set();
    if (dot > 0 && dot < n - 1) return kx::steal<py::str>(PyUnicode_Substring(name.ptr(), 0, dot));
    return py::reinterpret_borrow<py::str>(name);
}

}  // namespace

// Gives the text of `file` below `root` when both are exact PosixPath and the file's text is the
// root's text followed by "/" and at least one more character; otherwise a null object. For root
// "src" and file "src/a/b.py", nr is 3, the character at 3 is "/", and the result is "a/b.py".
py::object plain_relative_text(py::handle root, py::handle file) {
    if (!is_plain_path(root) || !is_plain_path(file)) return py::object();
    py::str r = py::str(root), s = py::str(file);
    Py_ssize_t nr = PyUnicode_GET_LENGTH(r.ptr()), ns = PyUnicode_GET_LENGTH(s.ptr());
    // "." stands for no parts at all, "/" and "//" end with their "/": the
    // files below them go to pathlib.
    if (nr == 0 || ns <= nr + 1 || PyUnicode_READ_CHAR(r.ptr(), nr - 1) == '/' ||
        PyUnicode_CompareWithASCIIString(r.ptr(), ".") == 0)
        return py::object();
    // Checking the separator first rejects "srcx/a.py" under root "src" before any text comparison
    // is made.
    if (PyUnicode_READ_CHAR(s.ptr(), nr) != '/') return py::object();
    // With direction -1 Tailmatch tests whether s[0:nr] starts with r; since that slice has
    // exactly r's length, this is a plain equality test of the prefix.
    Py_ssize_t m = PyUnicode_Tailmatch(s.ptr(), r.ptr(), 0, nr, -1);
    if (m < 0) throw py::error_already_set();
    if (m == 0) return py::object();
    return kx::steal(PyUnicode_Substring(s.ptr(), nr + 1, ns));
}

// PosixPath("pkg/mod.py") gives "mod"; a null object means the path is not plain and the caller
// has to use another route.
py::object plain_stem(py::handle file) {
    if (!is_plain_path(file)) return py::object();
    return stem_of_name(name_of_text(py::str(file)));
}

// Turns a "/"-separated relative path into a dotted module path. "pkg/mod.py" becomes "pkg.mod"
// and "pkg/sub/__init__.py" becomes "pkg.sub". A lone "__init__.py" stays "__init__", because n is
// 1. Splitting always yields at least one item, so n - 1 is a valid index.
py::str module_path_of_relative(py::handle rel) {
    py::list parts = kx::steal<py::list>(PyUnicode_Split(rel.ptr(), KX_NAME("/").ptr(), -1));
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    py::str stem = stem_of_name(PyList_GET_ITEM(parts.ptr(), n - 1));
    // A package's __init__.py is the package itself.
    if (n > 1 && PyUnicode_CompareWithASCIIString(stem.ptr(), "__init__") == 0) {
        if (PyList_SetSlice(parts.ptr(), n - 1, n, nullptr) < 0) throw py::error_already_set();
    } else {
        // PyList_SetItem steals the reference and releases the old item, so the stem is released
        // from its holder rather than copied.
        if (PyList_SetItem(parts.ptr(), n - 1, stem.release().ptr()) < 0) throw py::error_already_set();
    }
    return kx::steal<py::str>(PyUnicode_Join(KX_NAME(".").ptr(), parts.ptr()));
}

py::object parse(py::handle source, py::handle filename) { return parse_cached(source, filename); }

// Gives the value or a null object when the key is absent. For an exact dict, GetItemWithError
// returns a borrowed pointer, or null with no error when the key is missing, and borrowing null
// yields a null object. Other mappings take two lookups, `has` and then `item`.
py::object lookup_or_null(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v);
    }
    if (!has(mapping, key)) return py::object();
    return item(mapping, key);
}

namespace {

// The dict the analyzer keeps as attribute `name` during a scan; made and set
// when missing and `create`, else null.
py::object scan_table(py::handle self, py::handle name, bool create) {
    PyObject* table = nullptr;
    // get_optional_attr hands back a new reference, or null when the attribute is missing; a
    // negative result means some other error.
    if (compat::get_optional_attr(self.ptr(), name.ptr(), &table) < 0) throw py::error_already_set();
    py::object t = py::reinterpret_steal<py::object>(table);
    // Whatever object already sits in the attribute is returned as is, dict or not; only a missing
    // attribute is replaced, and only when `create` is set.
    if (!table && create) {
        t = py::dict();
        py::setattr(self, name, t);
    }
    return t;
}

}  // namespace

py::object file_facts_table(py::handle self, bool create) { return scan_table(self, KX_NAME("_file_facts"), create); }

py::object window_facts_table(py::handle self, bool create) {
    return scan_table(self, KX_NAME("_window_facts"), create);
}

// Deleting an attribute that is not there is not an error, so this can run any number of times;
// any other failure is raised.
void drop_window_facts(py::handle self) {
    if (PyObject_DelAttr(self.ptr(), KX_NAME("_window_facts").ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

// Reads only and never creates the table. The result is null when there is no table, no entry for
// `file`, or an entry that is not a 4-tuple (tuple subclasses pass PyTuple_Check).
py::object file_facts(py::handle self, py::handle file) {
    py::object t = file_facts_table(self, false);
    if (!t) return py::object();
    py::object facts = lookup_or_null(t, file);
    if (facts && (!PyTuple_Check(facts.ptr()) || PyTuple_GET_SIZE(facts.ptr()) != 4)) return py::object();
    return facts;
}

// In the ASCII case, "API_KEY_2" gives true, "_2" gives false (nothing cased) and "Ab" gives
// false. Non-ASCII text and str subclasses call the object's own isupper, and only the identical
// Py_True object counts as true.
bool is_upper(py::handle s) {
    PyObject* t = s.ptr();
    if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t)) {
        // ASCII: some upper-case letter and no lower-case one.
        const Py_UCS1* d = PyUnicode_1BYTE_DATA(t);
        bool cased = false;
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(t); i < n; ++i) {
            if (d[i] >= 'a' && d[i] <= 'z') return false;
            if (d[i] >= 'A' && d[i] <= 'Z') cased = true;
        }
        return cased;
    }
    PyObject* r = PyObject_CallMethodNoArgs(t, KX_NAME("isupper").ptr());
    if (!r) throw py::error_already_set();
    bool v = r == Py_True;
    Py_DECREF(r);
    return v;
}

// The match is case-sensitive and needs the whole name upper-case: "SYSTEM_PROMPT" is true,
// "PromptTemplate" is false, and a non-str name is false.
bool is_prompt_constant(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    return is_upper(name) && (contains(name, KX_NAME("PROMPT")) || contains(name, KX_NAME("TEMPLATE")));
}

// ---- hashes of texts hashed again

namespace {

// Owned reference, created on the first remembered hash and released by forget_text_hashes.
PyObject* g_text_hashes = nullptr;  // exact str -> its short hash

}  // namespace

// Lookups happen for any exact str, even when `remember` is false; only exact str values are
// stored. A str subclass is hashed afresh on every call.
py::object remembered_short_hash(py::handle text, bool remember) {
    bool plain = PyUnicode_CheckExact(text.ptr());
    if (plain && g_text_hashes) {
        PyObject* hit = PyDict_GetItemWithError(g_text_hashes, text.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object h = kx::hash::short_hash_str(text);
    if (remember && plain) {
        if (!g_text_hashes && !(g_text_hashes = PyDict_New())) throw py::error_already_set();
        // Once more than 50000 entries are stored, the whole dict is emptied rather than trimmed,
        // so it holds at most 50001 entries before the next clear.
        if (PyDict_GET_SIZE(g_text_hashes) > 50000) PyDict_Clear(g_text_hashes);  // bounded
        if (PyDict_SetItem(g_text_hashes, text.ptr(), h.ptr()) < 0) throw py::error_already_set();
    }
    return h;
}

// Py_CLEAR also nulls the pointer, so the next remembered hash builds a fresh dict.
void forget_text_hashes() { Py_CLEAR(g_text_hashes); }

// ---- walk

namespace {

// True for a syntax node; the common leaf values (text, numbers, None) are
// told apart without an isinstance call.
inline bool is_node(PyObject* o) {
    // Exact leaf types are ruled out by cheap type checks; lists are never nodes, and callers step
    // into their items themselves. A known kind is enough, and only kind Other pays for the is_ast
    // test.
    if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
        PyBytes_CheckExact(o) || PyList_CheckExact(o))
        return false;
    if (kx::astn::kind_of(py::handle(o)) != Kind::Other) return true;
    return kx::astn::is_ast(py::handle(o));
}

}  // namespace

// The depth-free callback is wrapped in a struct on this stack frame, and a captureless lambda,
// which converts to a plain function pointer, forwards each node, dropping the depth.
void walk_impl(py::handle tree, void (*cb)(void*, PyObject*), void* ctx) {
    struct Plain {
        void (*cb)(void*, PyObject*);
        void* ctx;
    } plain{cb, ctx};
    walk_depth_impl(tree, [](void* c, PyObject* n, size_t) { static_cast<Plain*>(c)->cb(static_cast<Plain*>(c)->ctx, n); },
                    &plain);
}

// The root is always passed to `cb`, at depth 0, even when it is not a node; children are queued
// only when is_node accepts them, so every later callback gets a node.
void walk_depth_impl(py::handle tree, void (*cb)(void*, PyObject*, size_t), void* ctx) {
    // ast.walk: first in, first out, children in field order (iter_child_nodes).
    // The tree holds every node, so the queue borrows them. A node's
    // children follow every node queued before them, so the depths only grow.
    std::vector<PyObject*> queue;
    queue.push_back(tree.ptr());
    size_t depth = 0, level_end = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
        // `level_end` is the queue index where the next depth begins. With a root that has two
        // children, the queue is [root, c1, c2] after the root: at head 1 the depth becomes 1 and
        // level_end becomes 3, so the grandchildren queued from index 3 on get depth 2.
        if (head == level_end) {
            ++depth;
            level_end = queue.size();
        }
        PyObject* node = queue[head];
        if (is_node(node)) {
            PyObject* fields = node_walk_fields(Py_TYPE(node), py::handle(node));
            Py_ssize_t nf = PyTuple_GET_SIZE(fields);
            for (Py_ssize_t i = 0; i < nf; ++i) {
                // A null value (missing field) is skipped; the field names come from
                // node_walk_fields for the node's type, in order.
                PyObject* value = node_field(node, PyTuple_GET_ITEM(fields, i));
                if (!value) continue;
                Py_DECREF(value);  // still held by the node
                // Only lists are opened; a tuple-valued field is treated like any other value and
                // queued only if it is a node itself.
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
        // The callback runs after the node's children are queued, so nodes come out in the same
        // breadth-first order ast.walk gives.
        cb(ctx, node, depth);
    }
}

namespace {

// The one tree currently indexed, held by a strong reference so that its address cannot be reused
// by another object while it serves as the cache key.
PyObject* g_indexed_tree = nullptr;
// The index of g_indexed_tree, heap-allocated and deleted only by release_tree_nodes.
TreeNodes* g_nodes = nullptr;

}  // namespace

namespace {

// The fields that hold statement lists, in the order every node class has them.
const char* const kBodies[] = {"body", "handlers", "orelse", "finalbody", "cases"};

// Identity against the kit's interned names is checked first. An interned exact str that is none
// of them cannot have the same text, because equal interned strings share one object. Only
// non-interned names fall through to comparing the text.
bool is_body_field(PyObject* name) {
    // The node classes' field names are interned, as the kit's names are:
    // the same text is mostly the same object.
    static const py::handle interned[] = {KX_NAME("body"), KX_NAME("handlers"), KX_NAME("orelse"),
                                          KX_NAME("finalbody"), KX_NAME("cases")};
    for (py::handle b : interned)
        if (name == b.ptr()) return true;
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) return false;
    for (const char* b : kBodies)
        if (PyUnicode_CompareWithASCIIString(name, b) == 0) return true;
    return false;
}

// False for module roots, expression kinds and helper kinds such as arguments, keyword,
// comprehension, handlers and match cases; true for statement kinds. tree_nodes uses it to choose
// which list items are statements to index.
bool is_statement(Kind k) {
    switch (k) {
        case Kind::Module: case Kind::Expression: case Kind::Interactive:
        case Kind::BoolOp: case Kind::NamedExpr: case Kind::BinOp: case Kind::UnaryOp: case Kind::Lambda:
        case Kind::IfExp: case Kind::Dict: case Kind::Set: case Kind::ListComp: case Kind::SetComp:
        case Kind::DictComp: case Kind::GeneratorExp: case Kind::Await: case Kind::Yield: case Kind::YieldFrom:
        case Kind::Compare: case Kind::Call: case Kind::FormattedValue: case Kind::JoinedStr: case Kind::Constant:
        case Kind::Attribute: case Kind::Subscript: case Kind::Starred: case Kind::Name: case Kind::List:
        case Kind::Tuple: case Kind::Slice: case Kind::arguments: case Kind::arg: case Kind::keyword:
        case Kind::alias: case Kind::withitem: case Kind::comprehension: case Kind::ExceptHandler:
        case Kind::match_case: case Kind::Count_:
            return false;
        default:
            return true;  // a statement kind, or Other (a statement class this table lacks)
    }
}

}  // namespace

namespace {

// The fields of a node class that hold statements, as its _fields list them;
// for a class this table does not know, every such field name.
struct StatementLists {
    // Points into one of the static arrays of statement_lists, so the view stays valid for any
    // lifetime; begin and end let a range-for walk it.
    const py::handle* names;
    size_t n;
    const py::handle* begin() const { return names; }
    const py::handle* end() const { return names + n; }
};

StatementLists statement_lists(Kind k) {
    static const py::handle all[] = {KX_NAME("body"), KX_NAME("handlers"), KX_NAME("orelse"), KX_NAME("finalbody"),
                                     KX_NAME("cases")};
    static const py::handle body_orelse[] = {KX_NAME("body"), KX_NAME("orelse")};
    static const py::handle try_lists[] = {KX_NAME("body"), KX_NAME("handlers"), KX_NAME("orelse"),
                                           KX_NAME("finalbody")};
    static const py::handle cases[] = {KX_NAME("cases")};
    // Taking the first 1 of `all` gives just "body". If gives body and orelse, Try gives body,
    // handlers, orelse and finalbody, and Match gives cases. Simple statements get none, and an
    // unknown kind gets all five names, so its statements are not missed.
    switch (k) {
        case Kind::Module: case Kind::Interactive: case Kind::FunctionDef: case Kind::AsyncFunctionDef:
        case Kind::ClassDef: case Kind::With: case Kind::AsyncWith: case Kind::ExceptHandler: case Kind::match_case:
            return {all, 1};
        case Kind::For: case Kind::AsyncFor: case Kind::While: case Kind::If:
            return {body_orelse, 2};
        case Kind::Try: case Kind::TryStar:
            return {try_lists, 4};
        case Kind::Match:
            return {cases, 1};
        case Kind::Return: case Kind::Delete: case Kind::Assign: case Kind::AugAssign: case Kind::AnnAssign:
        case Kind::Raise: case Kind::Assert: case Kind::Import: case Kind::ImportFrom: case Kind::Global:
        case Kind::Nonlocal: case Kind::Expr: case Kind::Pass: case Kind::Break: case Kind::Continue:
            return {all, 0};
        default:
            return {all, 5};
    }
}

}  // namespace

// Returns the cached index when `tree` is the same object; otherwise it builds a new one. Only
// statement lists are followed, breadth-first, so every statement at any depth is indexed in level
// order, module-level statements first. The returned reference is valid until the next call with
// another tree or a call to release_tree_nodes.
const TreeNodes& tree_nodes(py::handle tree) {
    if (g_indexed_tree == tree.ptr() && g_nodes) return *g_nodes;
    // The old index and the reference to its tree are dropped before the new one is built, so only
    // one tree is ever cached.
    release_tree_nodes();
    auto nodes = std::make_unique<TreeNodes>();
    std::vector<PyObject*> queue{tree.ptr()};
    for (size_t head = 0; head < queue.size(); ++head) {
        PyObject* node = queue[head];
        Kind k = kx::astn::kind_of(py::handle(node));
        // Index 0 is the root. Except handlers and match cases are walked for their bodies but are
        // not statements themselves, so they are not recorded.
        if (head > 0 && k != Kind::ExceptHandler && k != Kind::match_case) {
            nodes->statements.push_back(py::reinterpret_borrow<py::object>(node));
            if (k == Kind::Assign) nodes->assigns.push_back(py::reinterpret_borrow<py::object>(node));
            if (k == Kind::Import || k == Kind::ImportFrom)
                nodes->imports.push_back(py::reinterpret_borrow<py::object>(node));
        }
        for (py::handle b : statement_lists(k)) {
            PyObject* value = node_field(node, b.ptr());
            if (!value) continue;
            Py_DECREF(value);  // held by the node
            if (!PyList_Check(value)) continue;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value); ++j) {
                PyObject* it = PyList_GET_ITEM(value, j);
                Kind ck = kx::astn::kind_of(py::handle(it));
                // Handlers and cases are queued although is_statement rejects them, so that their
                // bodies are reached. A kind of Other passes is_statement and is queued only when
                // it really is an AST node.
                if (ck == Kind::ExceptHandler || ck == Kind::match_case || (is_statement(ck) && is_node(it)))
                    queue.push_back(it);
            }
        }
    }
    // The reference taken here is the one that release_tree_nodes drops with Py_CLEAR.
    Py_INCREF(tree.ptr());
    g_indexed_tree = tree.ptr();
    g_nodes = nodes.release();  // owned until release_tree_nodes(); never freed at exit
    return *g_nodes;
}

// Computed once per index and stored in the cached TreeNodes, hence the const_cast; a new tree
// starts over. Only Name targets count: "a = b = 1" adds two entries for one node, while "x.y = 1"
// and "a, b = f()" add none.
const std::vector<TreeNodes::NamedTarget>& named_targets(py::handle tree) {
    TreeNodes& nodes = const_cast<TreeNodes&>(tree_nodes(tree));
    if (nodes.named_done) return nodes.named;
    std::vector<TreeNodes::NamedTarget> named;
    for (const py::object& node : nodes.assigns) {
        py::object targets = node_attr(node, KX_NAME("targets"));
        auto add = [&](PyObject* target) {
            if (kx::astn::kind_of(py::handle(target)) != Kind::Name) return;
            named.push_back({node, node_attr(target, KX_NAME("id"))});
        };
        // Exact lists are read by index; any other iterable falls back to generic iteration.
        if (PyList_CheckExact(targets.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(targets.ptr()); ++i) add(PyList_GET_ITEM(targets.ptr(), i));
        } else {
            for (py::handle target : targets) add(target.ptr());
        }
    }
    nodes.named = std::move(named);
    nodes.named_done = true;
    return nodes.named;
}

namespace {

// A node's line number (lineno or end_lineno), 0 when it has none that fits.
Py_ssize_t line_field(PyObject* node, py::handle field) {
    // A field that is missing, not an exact int, zero, negative or too large for Py_ssize_t all
    // give 0, which callers read as "no line".
    PyObject* v = node_field(node, field.ptr());
    if (!v) return 0;
    Py_ssize_t n = PyLong_CheckExact(v) ? PyLong_AsSsize_t(v) : 0;
    Py_DECREF(v);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        n = 0;
    }
    return n > 0 ? n : 0;
}

// The first line of a statement: its decorators' when it has any.
Py_ssize_t first_line(PyObject* stmt, Kind k) {
    Py_ssize_t first = line_field(stmt, KX_NAME("lineno"));
    if (first == 0) return 0;
    if (k == Kind::FunctionDef || k == Kind::AsyncFunctionDef || k == Kind::ClassDef) {
        PyObject* decorators = node_field(stmt, KX_NAME("decorator_list").ptr());
        if (!decorators) return 0;
        py::object held = py::reinterpret_steal<py::object>(decorators);
        if (!PyList_Check(decorators)) return 0;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(decorators); ++j) {
            Py_ssize_t d = line_field(PyList_GET_ITEM(decorators, j), KX_NAME("lineno"));
            if (d == 0) return 0;
            first = std::min(first, d);
        }
    }
    return first;
}

// The same kinds that statement_lists gives no statement lists.
bool is_simple_statement(Kind k) {
    switch (k) {
        case Kind::Return: case Kind::Delete: case Kind::Assign: case Kind::AugAssign: case Kind::AnnAssign:
        case Kind::Raise: case Kind::Assert: case Kind::Import: case Kind::ImportFrom: case Kind::Global:
        case Kind::Nonlocal: case Kind::Expr: case Kind::Pass: case Kind::Break: case Kind::Continue:
            return true;
        default:
            return false;
    }
}

// Kinds whose "body" list holds at least one statement. Match is left out, as are handlers and
// cases, which are not in the statement index.
bool has_body(Kind k) {
    switch (k) {
        case Kind::FunctionDef: case Kind::AsyncFunctionDef: case Kind::ClassDef: case Kind::For:
        case Kind::AsyncFor: case Kind::While: case Kind::If: case Kind::With: case Kind::AsyncWith:
        case Kind::Try: case Kind::TryStar:
            return true;
        default:
            return false;
    }
}

}  // namespace

// source.count("\n"), counted directly in a str.
Py_ssize_t line_feeds(py::handle source) {
    PyObject* t = source.ptr();
    // Anything that is not a str instance is counted by PyUnicode_Count, and its failure is
    // raised. A str, subclasses included, is counted in place.
    if (!PyUnicode_Check(t)) {
        Py_ssize_t n = PyUnicode_Count(t, KX_NAME("\n").ptr(), 0, PY_SSIZE_T_MAX);
        if (n < 0) throw py::error_already_set();
        return n;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    // The count runs over the string's own storage width, so no copy or decoding is needed.
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND: return std::count(PyUnicode_1BYTE_DATA(t), PyUnicode_1BYTE_DATA(t) + n, '\n');
        case PyUnicode_2BYTE_KIND: return std::count(PyUnicode_2BYTE_DATA(t), PyUnicode_2BYTE_DATA(t) + n, '\n');
        default: return std::count(PyUnicode_4BYTE_DATA(t), PyUnicode_4BYTE_DATA(t) + n, Py_UCS4('\n'));
    }
}

// Gives bytes with one flag byte per source line, line l at index l - 1; every byte starts as
// kWindowStartsClean. The result is null when the source is not an exact str, the tree is not a
// Module, the text holds "\r", or any line that is needed is missing or out of range.
py::object window_facts(py::handle tree, py::handle source) {
    if (!PyUnicode_CheckExact(source.ptr()) || kx::astn::kind_of(tree) != Kind::Module) return py::object();
    // Lines as the parser counts them are the text's "\n" lines only without "\r".
    if (PyUnicode_FindChar(source.ptr(), '\r', 0, PY_SSIZE_T_MAX, 1) != -1) return py::object();
    // A text with k line feeds has k + 1 lines; an empty source has one.
    Py_ssize_t nlines = line_feeds(source) + 1;
    std::vector<unsigned char> flags(static_cast<size_t>(nlines), kWindowStartsClean);
    // Lines 1-based [a, b) marked with `bit` (set) or cleared of it; false
    // when the lines do not fit the text.
    auto mark = [&](Py_ssize_t a, Py_ssize_t b, unsigned char bit, bool set) {
        if (a < 1 || b < a || b - 1 > nlines) return false;
        for (Py_ssize_t l = a; l < b; ++l) {
            unsigned char& f = flags[static_cast<size_t>(l - 1)];
            f = set ? (f | bit) : (f & ~bit);
        }
        return true;
    };
    // No window starts cleanly inside a statement of the module's own body.
    PyObject* body = node_field(tree.ptr(), KX_NAME("body").ptr());
    if (!body) return py::object();
    py::object held = py::reinterpret_steal<py::object>(body);
    if (!PyList_Check(body)) return py::object();
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(body); ++j) {
        PyObject* stmt = PyList_GET_ITEM(body, j);
        Py_ssize_t first = first_line(stmt, kx::astn::kind_of(py::handle(stmt)));
        Py_ssize_t last = line_field(stmt, KX_NAME("end_lineno"));
        if (!first || !last || !mark(first + 1, last + 1, kWindowStartsClean, false)) return py::object();
        // A def or class cut between two statements of its body is whole
        // but for the rest of its body.
        Kind k = kx::astn::kind_of(py::handle(stmt));
        if (k != Kind::FunctionDef && k != Kind::AsyncFunctionDef && k != Kind::ClassDef) continue;
        PyObject* b = node_field(stmt, KX_NAME("body").ptr());
        if (!b) continue;
        py::object held_body = py::reinterpret_steal<py::object>(b);
        if (!PyList_Check(b)) continue;
        Py_ssize_t nb = PyList_GET_SIZE(b);
        for (Py_ssize_t i = 0; i < nb; ++i) {
            PyObject* inner = PyList_GET_ITEM(b, i);
            Py_ssize_t end = line_field(inner, KX_NAME("end_lineno"));
            // Stops at the first inner statement that has no end line or ends past the outer
            // statement.
            if (!end || end > last) break;
            if (i + 1 < nb) {
                PyObject* following = PyList_GET_ITEM(b, i + 1);
                Py_ssize_t next = first_line(following, kx::astn::kind_of(py::handle(following)));
                if (!next || next <= end) continue;  // the next one starts on the same line
            }
            // Flags only the inner statement's last line; `end` is at least 1 and at most `last`,
            // so the range fits.
            mark(end, end + 1, kWindowCutParses, true);
        }
    }
    // The second pass covers statements at every depth, not only the module body.
    for (const py::object& node : tree_nodes(tree).statements) {
        PyObject* stmt = node.ptr();
        Kind k = kx::astn::kind_of(node);
        if (is_simple_statement(k)) {
            // Cut after any line but its last, the statement is left open.
            Py_ssize_t first = line_field(stmt, KX_NAME("lineno"));
            Py_ssize_t last = line_field(stmt, KX_NAME("end_lineno"));
            if (!first || !last || !mark(first, last, kWindowCutFails, true)) return py::object();
        } else if (has_body(k)) {
            // Cut after its header (or a line of it) and before its first
            // statement, the block is left without one.
            Py_ssize_t first = first_line(stmt, k);
            PyObject* b = node_field(stmt, KX_NAME("body").ptr());
            if (!b) return py::object();
            py::object held_body = py::reinterpret_steal<py::object>(b);
            if (!PyList_Check(b) || PyList_GET_SIZE(b) == 0) return py::object();
            PyObject* head = PyList_GET_ITEM(b, 0);
            Py_ssize_t body_first = first_line(head, kx::astn::kind_of(py::handle(head)));
            if (!first || !body_first || !mark(first, body_first, kWindowCutFails, true)) return py::object();
        }
    }
    return py::bytes(reinterpret_cast<const char*>(flags.data()), static_cast<Py_ssize_t>(flags.size()));
}

// Maps each wanted line to the dotted names of calls whose own lineno is that line. The lines are
// sorted for binary search, so their order and repeats do not matter. Each statement walks only
// its own expressions, skipping its statement lists, so a call nested in a block is found once,
// through its own statement.
py::dict calls_on_lines(py::handle tree, const std::vector<long long>& lines) {
    py::dict out;
    if (lines.empty()) return out;
    std::vector<long long> wanted(lines);
    std::sort(wanted.begin(), wanted.end());
    // int subclasses are accepted; a value too large for long long counts as no line.
    auto line_of = [](PyObject* node, py::handle field, long long& v) {
        PyObject* ln = node_field(node, field.ptr());
        if (!ln) return false;
        bool ok = PyLong_Check(ln);
        if (ok) {
            v = PyLong_AsLongLong(ln);
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                ok = false;
            }
        }
        Py_DECREF(ln);
        return ok;
    };
    std::vector<PyObject*> queue;  // one statement's expressions at a time
    for (const py::object& stmt : tree_nodes(tree).statements) {
        long long first = 0, last = 0;
        if (!line_of(stmt.ptr(), KX_NAME("lineno"), first)) continue;
        // A statement without end_lineno is taken to span one line.
        if (!line_of(stmt.ptr(), KX_NAME("end_lineno"), last)) last = first;
        auto it = std::lower_bound(wanted.begin(), wanted.end(), first);
        if (it == wanted.end() || *it > last) continue;
        // The statement's own expressions (its nested statements come on their own).
        queue.clear();
        PyObject* fields = node_walk_fields(Py_TYPE(stmt.ptr()), stmt);
        auto push_fields = [&](PyObject* node, PyObject* fs, bool skip_bodies) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fs); ++i) {
                PyObject* name = PyTuple_GET_ITEM(fs, i);
                if (skip_bodies && is_body_field(name)) continue;
                PyObject* value = node_field(node, name);
                if (!value) continue;
                Py_DECREF(value);
                if (PyList_Check(value)) {
                    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value); ++j)
                        if (is_node(PyList_GET_ITEM(value, j))) queue.push_back(PyList_GET_ITEM(value, j));
                } else if (is_node(value)) {
                    queue.push_back(value);
                }
            }
        };
        // Body fields are skipped only here, for the statement itself; expressions below it are
        // walked through every field.
        push_fields(stmt.ptr(), fields, true);
        for (size_t head = 0; head < queue.size(); ++head) {
            PyObject* node = queue[head];
            Kind k = kx::astn::kind_of(py::handle(node));
            if (k == Kind::Call) {
                long long v = 0;
                // A call spanning several lines is keyed by its first line only, so an argument
                // line does not match it.
                if (line_of(node, KX_NAME("lineno"), v) && std::binary_search(wanted.begin(), wanted.end(), v)) {
                    py::object name = dotted_call_name(py::handle(node));
                    if (name) {
                        py::int_ key(v);
                        // A list is created on a line's first hit; later calls on that line are
                        // appended in walk order.
                        PyObject* lst = PyDict_GetItemWithError(out.ptr(), key.ptr());
                        if (!lst) {
                            if (PyErr_Occurred()) throw py::error_already_set();
                            py::list fresh;
                            out[key] = fresh;
                            lst = fresh.ptr();
                        }
                        if (PyList_Append(lst, name.ptr()) < 0) throw py::error_already_set();
                    }
                }
            }
            // Lambdas and comprehensions hold no statements; every expression is walked.
            push_fields(node, node_walk_fields(Py_TYPE(node), py::handle(node)), false);
        }
    }
    return out;
}

// Frees the index first, then drops the tree reference and nulls both, so the next tree_nodes call
// builds afresh; references handed out earlier become invalid.
void release_tree_nodes() {
    delete g_nodes;
    g_nodes = nullptr;
    Py_CLEAR(g_indexed_tree);
}

// For "a.b.c()", the attributes are collected from the outside in as [c, b], then the name a is
// added and the list reversed, giving "a.b.c". "f()" gives "f"; "x[0].y()" and "f()()" end on
// something other than a Name and give a null object.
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
    return kx::steal(PyUnicode_Join(KX_NAME(".").ptr(), parts.ptr()));
}

// ---- identifiers

bool ident_char(Py_UCS4 c) {
    // ASCII letters, digits and underscore; above 127, alphanumerics, digits and U+00B7.
    if (c < 128) return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return Py_UNICODE_ISALNUM(c) || c == 0x00B7 || Py_UNICODE_ISDIGIT(c);
}

// Finds `name` as a whole word: each hit is rejected if an identifier character touches either
// side, and the search resumes one past it. In "my_name name" with name "name", the hit at 3
// follows "_" and fails, and the hit at 8 succeeds. An empty name is never found.
bool has_identifier(py::handle hay, py::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(hay.ptr());
    Py_ssize_t m = PyUnicode_GET_LENGTH(name.ptr());
    if (m == 0) return false;
    int kind = PyUnicode_KIND(hay.ptr());
    const void* data = PyUnicode_DATA(hay.ptr());
    Py_ssize_t start = 0;
    // Stops once fewer than m characters remain after `start`, where no further hit can fit.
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

namespace {

// FNV-1a over the code points of a word: the screen that spares building and
// looking up words that cannot be one of the names.
constexpr uint64_t kWordHashBasis = 1469598103934665603ULL;
// Each step folds in one whole code point, not bytes, so the same word hashes alike whatever the
// string's storage width.
inline uint64_t word_hash_step(uint64_t h, Py_UCS4 c) { return (h ^ c) * 1099511628211ULL; }

// Gives the same value each_word builds while scanning, so a name's hash matches the hash of an
// equal word in the source.
uint64_t word_hash(py::handle word) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(word.ptr());
    int kind = PyUnicode_KIND(word.ptr());
    const void* data = PyUnicode_DATA(word.ptr());
    uint64_t h = kWordHashBasis;
    for (Py_ssize_t i = 0; i < n; ++i) h = word_hash_step(h, PyUnicode_READ(kind, data, i));
    return h;
}

// Built at compile time with the same ASCII rule as ident_char, so ident_char_fast answers ASCII
// with one table read.
struct AsciiIdentTable {
    bool t[128];
    constexpr AsciiIdentTable() : t() {
        for (int c = 0; c < 128; ++c)
            t[c] = c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
};
constexpr AsciiIdentTable kAsciiIdent;

inline bool ident_char_fast(Py_UCS4 c) { return c < 128 ? kAsciiIdent.t[c] : ident_char(c); }

// The words of `s` (maximal runs of identifier characters) with their line
// and hash: on_word(start, end, line, hash).
template <typename Ch, typename F> void each_word(const Ch* s, Py_ssize_t n, F&& on_word) {
    Py_ssize_t line = 0;
    Py_ssize_t i = 0;
    while (i < n) {
        Py_UCS4 c = s[i];
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (!ident_char_fast(c)) {
            ++i;
            continue;
        }
        // The hash is built during the scan, so screening a word needs no substring.
        uint64_t h = word_hash_step(kWordHashBasis, c);
        Py_ssize_t j = i + 1;
        for (; j < n; ++j) {
            Py_UCS4 d = s[j];
            if (!ident_char_fast(d)) break;
            h = word_hash_step(h, d);
        }
        on_word(i, j, line, h);
        i = j;
    }
}

// The words of a text of one-byte characters that hold one of `anchors`, as
// each_word gives them (in order, each once): the anchors are found with a
// plain search and widened to their words, so the rest of the text is only
// skimmed for line feeds.
template <typename F>
void anchored_words(const Py_UCS1* s, Py_ssize_t n, const std::vector<std::string>& anchors, F&& on_word) {
    // Widening each hit to its maximal run yields the same word each_word would give. Continuing
    // from `j` records a word once per anchor even when the anchor occurs in it twice; the same
    // word found through two anchors is removed by sort and unique.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> words;
    for (const std::string& a : anchors) {
        Py_ssize_t pos = 0;
        while (pos < n) {
            const void* hit = memmem(s + pos, static_cast<size_t>(n - pos), a.data(), a.size());
            if (!hit) break;
            Py_ssize_t i = static_cast<const Py_UCS1*>(hit) - s;
            Py_ssize_t j = i + static_cast<Py_ssize_t>(a.size());
            while (i > 0 && ident_char_fast(s[i - 1])) --i;
            while (j < n && ident_char_fast(s[j])) ++j;
            words.emplace_back(i, j);
            pos = j;
        }
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    Py_ssize_t line = 0, at = 0;
    for (auto [i, j] : words) {
        // Words are in ascending order, so lines are counted from the previous word's start to
        // this one; the count is 0-based, as in each_word.
        line += std::count(s + at, s + i, '\n');
        at = i;
        uint64_t h = kWordHashBasis;
        for (Py_ssize_t k = i; k < j; ++k) h = word_hash_step(h, s[k]);
        on_word(i, j, line, h);
    }
}

}  // namespace

// Builds the lookup used by lines_in: `index` maps each name to the position of its first
// occurrence, lo and hi bound the name lengths, and `hashes` is sorted for binary search.
IdentifierIndex::IdentifierIndex(const std::vector<py::object>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        PyObject* v = PyDict_GetItemWithError(index.ptr(), names[i].ptr());
        if (v) continue;  // a repeated name keeps its first position
        if (PyErr_Occurred()) throw py::error_already_set();
        index[names[i]] = py::int_(static_cast<Py_ssize_t>(i));
        Py_ssize_t l = PyUnicode_GET_LENGTH(names[i].ptr());
        lo = std::min(lo, l);
        hi = std::max(hi, l);
        // Only plain str names compare by their code points alone.
        if (!PyUnicode_CheckExact(names[i].ptr())) screened = false;
        if (screened) hashes.push_back(word_hash(names[i]));
    }
    if (!screened) hashes.clear();
    std::sort(hashes.begin(), hashes.end());
    // Prompt constants' names hold one of these; when every name does, only
    // the words around them need a look.
    anchors = {"PROMPT", "TEMPLATE"};
    // Anchors are kept only if every name holds "PROMPT" or "TEMPLATE". A name holding neither
    // clears them, and once cleared no later name can restore them.
    for (size_t i = 0; screened && i < names.size(); ++i) {
        bool held = false;
        for (const std::string& a : anchors) {
            py::object needle = py::str(a);
            held = held || contains(names[i], needle);
        }
        if (!held) anchors.clear();
    }
    if (!screened) anchors.clear();
}

// Maps each name's position to the 0-based lines where it appears as a whole word, each line once
// and in ascending order. Words are screened by length, then, when screened, by a hash found in
// `hashes`; only survivors are cut out and looked up in `index`, so a hash collision costs a dict
// lookup but never a false match.
std::map<size_t, std::vector<Py_ssize_t>> IdentifierIndex::lines_in(py::handle source) const {
    std::map<size_t, std::vector<Py_ssize_t>> out;
    if (hi == 0) return out;
    Py_ssize_t n = PyUnicode_GET_LENGTH(source.ptr());
    auto on_word = [&](Py_ssize_t i, Py_ssize_t j, Py_ssize_t line, uint64_t h) {
        Py_ssize_t len = j - i;
        if (len < lo || len > hi) return;
        if (screened && !std::binary_search(hashes.begin(), hashes.end(), h)) return;
        py::object word = kx::steal(PyUnicode_Substring(source.ptr(), i, j));
        PyObject* v = PyDict_GetItemWithError(index.ptr(), word.ptr());
        if (v) {
            auto& lines = out[static_cast<size_t>(PyLong_AsSsize_t(v))];
            // Words arrive in text order, so a name repeated on one line is recorded once.
            if (lines.empty() || lines.back() != line) lines.push_back(line);
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    };
    switch (PyUnicode_KIND(source.ptr())) {
        case PyUnicode_1BYTE_KIND:
            // The anchored search applies only to one-byte text; it finds every word equal to a
            // name, because each name holds an anchor. Two- and four-byte texts are always scanned
            // in full.
            if (!anchors.empty())
                anchored_words(PyUnicode_1BYTE_DATA(source.ptr()), n, anchors, on_word);
            else
                each_word(PyUnicode_1BYTE_DATA(source.ptr()), n, on_word);
            break;
        case PyUnicode_2BYTE_KIND: each_word(PyUnicode_2BYTE_DATA(source.ptr()), n, on_word); break;
        default: each_word(PyUnicode_4BYTE_DATA(source.ptr()), n, on_word); break;
    }
    return out;
}

}  // namespace kx::scan::repo
