// The signature pass: one record per class, module-level function and method
// of a file, in pre-order and source order. Function bodies are never entered.
#include "signatures/extractor.hpp"

#include "ast_nodes.hpp"
#include "detection/scanner.hpp"
#include "hash.hpp"
#include "log.hpp"
#include "py_ops.hpp"
#include "scanner_core.hpp"

#include <algorithm>
#include <string>

namespace kx::scan::sig {

using kx::astn::Kind;

// The module, compound statements, exception handlers and match cases: the
// nodes that hold statements, and in a tree the parser made hold them only in
// their statement lists (body, orelse, finalbody, handlers, cases).
bool holds_statements_only_in_lists(py::handle node) {
    switch (kx::astn::kind_of(node)) {
        case Kind::Module:
        case Kind::Interactive:
        case Kind::ClassDef:
        case Kind::FunctionDef:
        case Kind::AsyncFunctionDef:
        case Kind::For:
        case Kind::AsyncFor:
        case Kind::While:
        case Kind::If:
        case Kind::With:
        case Kind::AsyncWith:
        case Kind::Match:
        case Kind::Try:
        case Kind::TryStar:
        case Kind::ExceptHandler:
        case Kind::match_case:
            return true;
        default:
            return false;
    }
}

// Nodes below which a class or function definition may stand: the module,
// compound statements, exception handlers, match cases and node kinds this
// module does not know. Expressions and simple statements hold none.
bool may_hold_definitions(py::handle node) {
    // An unknown kind counts only if the value is a parser node at all. A node class this module
    // does not know is still walked, while strings, numbers and None are not.
    if (kx::astn::kind_of(node) == Kind::Other) return kx::astn::is_ast(node);
    return holds_statements_only_in_lists(node);
}

bool is_statement_field(PyObject* name) {
    // Built once on first use; each interned name is kept for the life of the process and never
    // released.
    static PyObject* const* names = [] {
        static PyObject* n[5];
        const char* texts[] = {"body", "orelse", "finalbody", "handlers", "cases"};
        for (int i = 0; i < 5; ++i) {
            n[i] = PyUnicode_InternFromString(texts[i]);  // kept for the process
            if (!n[i]) throw py::error_already_set();
        }
        return n;
    }();
    // Identity check against the five interned names, which needs no text comparison.
    for (int i = 0; i < 5; ++i)
        if (name == names[i]) return true;
    // Equal interned texts are one object.
    if (!PyUnicode_Check(name) || PyUnicode_CHECK_INTERNED(name)) return false;
    for (int i = 0; i < 5; ++i)
        if (PyUnicode_Compare(name, names[i]) == 0) return true;
    // PyUnicode_Compare returns -1 both for "less than" and on failure, so only a pending error
    // tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

namespace {

// Native recursion never goes deeper than this, whatever the interpreter's
// limit, so the C stack stays far from its end.
constexpr int kNativeDepthCap = 10000;

// The levels that the pass may go down from its outermost one: what the
// interpreter's recursion limit leaves above the Python frames of the caller,
// as recursion in Python would have (set when the outermost level is entered).
int g_max_depth = 0;

// RAII guard for one level of native recursion, sharing a counter by reference. Three checks run
// in order: the fixed native cap, the interpreter's own recursion counter, and the budget set at
// the outermost level. Each failing path undoes what it already did before raising, so the counter
// stays balanced.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) {
        // Set only when entering the outermost level. Example: with a recursion limit of 1000 and
        // 40 Python frames above the caller, 960 levels are allowed; with 1005 frames, std::max
        // still allows 1.
        if (depth_ == 0) g_max_depth = std::max(1, Py_GetRecursionLimit() - python_frame_depth());
        // Checked before Py_EnterRecursiveCall, so this path has no recursive call to leave.
        if (++depth_ > kNativeDepthCap) {
            --depth_;
            kx::raise(PyExc_RecursionError, "maximum recursion depth exceeded");
        }
        // A nonzero return means the interpreter already set a RecursionError, which is thrown as
        // it is.
        if (Py_EnterRecursiveCall(" while extracting signatures")) {
            --depth_;
            throw py::error_already_set();
        }
        // Py_EnterRecursiveCall succeeded on this path, so it is left before raising.
        if (depth_ > g_max_depth) {
            Py_LeaveRecursiveCall();
            --depth_;
            kx::raise(PyExc_RecursionError, "maximum recursion depth exceeded while extracting signatures");
        }
    }
    // Runs only for a guard whose constructor finished, so each leave and decrement pairs with a
    // successful entry.
    ~DepthGuard() {
        Py_LeaveRecursiveCall();
        --depth_;
    }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

// The single counter for both visit_node and ast_to_str, so nested annotations and nested
// definitions draw on the same g_max_depth budget.
int g_depth = 0;

// True while the pass walks a tree that the parser made from the source (not
// one handed to a visit hook): its statements stand only in statement lists.
bool g_parsed_tree = false;

// Saves and restores the flag, so a nested extract_from_source call leaves the outer walk's
// setting as it was when it ends, even through an exception.
class ParsedTree {
public:
    ParsedTree() : saved_(g_parsed_tree) { g_parsed_tree = true; }
    ~ParsedTree() { g_parsed_tree = saved_; }
    ParsedTree(const ParsedTree&) = delete;
    ParsedTree& operator=(const ParsedTree&) = delete;

private:
    bool saved_;
};

// node_field yields a new reference or null. When it is null, PyObject_GetAttr either raises the
// usual AttributeError or returns whatever normal attribute lookup finds.
py::object field(py::handle node, py::handle name) {
    PyObject* v = node_field(node.ptr(), name.ptr());
    if (!v) {
        // The attribute error a plain getattr would raise.
        return kx::steal(PyObject_GetAttr(node.ptr(), name.ptr()));
    }
    return py::reinterpret_steal<py::object>(v);
}

// field() for an optional field: None when the node lacks it.
py::object field_or_none(py::handle node, py::handle name) {
    PyObject* v = node_field(node.ptr(), name.ptr());
    if (!v) return py::none();
    return py::reinterpret_steal<py::object>(v);
}

// The node kind; a node of a subclass of one of `kinds` counts as that kind
// (exact parser nodes take the fast path).
Kind kind_among(py::handle node, std::initializer_list<Kind> kinds) {
    // Exact parser nodes and non-node values return at once. Only a node of an unknown class is
    // checked against `kinds`, in order, and the first isinstance match wins.
    Kind k = kx::astn::kind_of(node);
    if (k != Kind::Other || !kx::astn::is_ast(node)) return k;
    for (Kind c : kinds) {
        int r = PyObject_IsInstance(node.ptr(), kx::astn::type_of(c).ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return c;
    }
    return Kind::Other;
}

Kind text_kind(py::handle node) {
    return kind_among(node, {Kind::Name, Kind::Attribute, Kind::Subscript, Kind::Tuple, Kind::Constant});
}


void visit_node(const Ex& x, py::handle node);

// generic_visit restricted to the children that may hold definitions.
void walk_children(const Ex& x, py::handle node) {
    // On parser-made trees, a node that holds statements is entered only through its five
    // statement-list fields, skipping fields such as test, iter, bases and decorator_list.
    // Hand-made trees have every field entered. In both cases children that cannot hold
    // definitions are never visited.
    py::tuple fields = kx::astn::fields_of(node);
    const bool statements_only = g_parsed_tree && holds_statements_only_in_lists(node);
    for (py::handle name : fields) {
        if (statements_only && !is_statement_field(name.ptr())) continue;
        PyObject* value = node_field(node.ptr(), name.ptr());
        // A field the node lacks, such as an unset optional one, is skipped rather than raising.
        if (!value) continue;
        py::object v = py::reinterpret_steal<py::object>(value);
        // The size is re-read on each step and the item is held by a new reference while it is
        // visited. A visit that changes the list therefore cannot leave the loop on a freed item
        // or past its end.
        if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value, i));
                if (may_hold_definitions(child)) visit_node(x, child);
            }
        } else if (value != Py_None && may_hold_definitions(v)) {
            visit_node(x, v);
        }
    }
}

void visit_node(const Ex& x, py::handle node) {
    // The instance path goes through self.visit, so NodeVisitor's lookup and any overrides decide
    // the hook; the DepthGuard is taken only on the native path.
    if (!x.direct) {
        call_self(x.self, KX_NAME("visit"), {node});
        return;
    }
    DepthGuard guard(g_depth);
    // A function is recorded without entering its body, so definitions inside functions get no
    // record. A Module falls to default and is walked like visit_module's native branch.
    switch (kx::astn::kind_of(node)) {
        case Kind::ClassDef: visit_class(x, node); return;
        case Kind::FunctionDef: visit_function(x, node, false); return;
        case Kind::AsyncFunctionDef: visit_function(x, node, true); return;
        default: walk_children(x, node); return;
    }
}

// self.signatures is read on every append, so a list that replaced the attribute during the pass
// receives later records.
void append_record(const Ex& x, py::handle record) {
    append_item(py::getattr(x.self, KX_NAME("signatures")), record);
}

py::object docstring_of(const Ex& x, py::handle node) {
    if (x.direct) return first_line_docstring(node);
    return call_self(x.self, KX_NAME("_first_line_docstring"), {node});
}

// The id is built from the file path, the node's line and the local name, not the module-qualified
// one, so it does not depend on _module_name.
py::object feature_id_of(const Ex& x, py::handle node, py::handle local_name) {
    py::object file_path = py::getattr(x.self, KX_NAME("file_path"));
    py::object line = field(node, KX_NAME("lineno"));
    if (x.direct) return hash_id(file_path, line, local_name);
    return call_self(x.self, KX_NAME("_hash_id"), {file_path, line, local_name});
}

py::object parent_name(const Ex& x) {
    if (x.direct) return current_qualname(x.self);
    return call_self(x.self, KX_NAME("_get_current_qualname"), {});
}

py::object qualify(const Ex& x, py::handle local_name) {
    if (x.direct) return normalize_qualified_name(x, local_name);
    return call_self(x.self, KX_NAME("_normalize_qualified_name"), {local_name});
}

// The format() text of a value (a str as it is).
py::object formatted(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return kx::steal(PyObject_Format(v.ptr(), nullptr));
}

// Text of an expression field through _ast_to_str, None for an absent one.
py::object text_or_none(const Ex& x, py::handle node) {
    // None returns before any dispatch, so neither ast_to_str nor an override of _ast_to_str ever
    // receives None.
    if (node.is_none()) return py::none();
    if (x.direct) return ast_to_str(x, node);
    return call_self(x.self, KX_NAME("_ast_to_str"), {node});
}

py::dict parameter(py::handle name, py::handle annotation, py::handle dflt) {
    py::dict entry;
    put_item(entry.ptr(), KX_NAME("name"), name);
    put_item(entry.ptr(), KX_NAME("annotation"), annotation);
    put_item(entry.ptr(), KX_NAME("default"), dflt);
    return entry;
}

// Adds *vararg or **kwarg when present, with the prefix joined to its name, e.g. "*args", and a
// default that is always None.
void add_variadic(const Ex& x, py::list& out, py::handle args_node, py::handle field_name, py::handle prefix) {
    py::object a = field_or_none(args_node, field_name);
    if (a.is_none()) return;
    py::object annotation = text_or_none(x, field_or_none(a, KX_NAME("annotation")));
    py::object name = kx::log::concat({prefix, formatted(field(a, KX_NAME("arg")))});
    out.append(parameter(name, annotation, py::none()));
}

}  // namespace

// The flag is set only after parsing succeeds. A SyntaxError gives a new empty list and leaves
// self.signatures as it was. A RecursionError returns self.signatures with the records gathered
// before the limit. Records add to what earlier calls on the same instance left in
// self.signatures.
py::object extract_from_source(const Ex& x, py::handle source) {
    py::object file_path = py::getattr(x.self, KX_NAME("file_path"));
    try {
        py::object tree = parse_cached(source, file_path);
        ParsedTree parsed;
        visit_node(x, tree);
        return py::getattr(x.self, KX_NAME("signatures"));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_SyntaxError)) {
            log_line(kx::log::WARNING, {KX_NAME("Syntax error in "), file_path, KX_NAME(": "), e.value()});
            return py::list();
        }
        if (e.matches(PyExc_RecursionError)) {
            log_line(kx::log::WARNING,
                     {KX_NAME("Recursion limit reached extracting signatures from "), file_path, KX_NAME(", skipping")});
            return py::getattr(x.self, KX_NAME("signatures"));
        }
        throw;
    }
}

void visit_module(const Ex& x, py::handle node) {
    if (x.direct)
        walk_children(x, node);
    else
        call_self(x.self, KX_NAME("generic_visit"), {node});
}

// Example: with module "pkg.mod", class Inner inside class Outer gets local name "Outer.Inner",
// qualified name "pkg.mod.Outer.Inner" and enclosing "Outer". The local name also feeds
// feature_id.
void visit_class(const Ex& x, py::handle node) {
    py::object parent = parent_name(x);
    py::object name = field(node, KX_NAME("name"));
    bool nested = kx::truthy(parent);
    py::object local = nested ? py::object(kx::log::concat({formatted(parent), KX_NAME("."), formatted(name)})) : name;
    py::object qualified = qualify(x, local);

    py::list bases;
    // Only plain names and attributes are kept, the attribute by its last part. class A(mod.Base,
    // Generic[T]) gives ["Base"]; subscripted or called bases are dropped.
    for (py::handle base : field(node, KX_NAME("bases"))) {
        Kind k = text_kind(base);
        if (k == Kind::Name)
            bases.append(field(base, KX_NAME("id")));
        else if (k == Kind::Attribute)
            bases.append(field(base, KX_NAME("attr")));
    }

    py::dict rec;
    put_item(rec.ptr(), KX_NAME("file"), py::getattr(x.self, KX_NAME("file_path")));
    put_item(rec.ptr(), KX_NAME("stage"), KX_NAME("signature"));
    put_item(rec.ptr(), KX_NAME("symbol_kind"), KX_NAME("class"));
    put_item(rec.ptr(), KX_NAME("name"), name);
    put_item(rec.ptr(), KX_NAME("qualified_name"), qualified);
    put_item(rec.ptr(), KX_NAME("enclosing"), nested ? parent : py::none());
    put_item(rec.ptr(), KX_NAME("line"), field(node, KX_NAME("lineno")));
    put_item(rec.ptr(), KX_NAME("doc"), docstring_of(x, node));
    put_item(rec.ptr(), KX_NAME("base_classes"), bases);
    put_item(rec.ptr(), KX_NAME("feature_id"), feature_id_of(x, node, local));
    append_record(x, rec);

    // The bare class name is pushed, not the qualified one; current_qualname joins the stack with
    // ".", so a nested class adds one part.
    py::object stack = py::getattr(x.self, KX_NAME("_qualname_stack"));
    append_item(stack, name);
    if (x.direct)
        walk_children(x, node);
    else
        call_self(x.self, KX_NAME("generic_visit"), {node});
    // Pops the name pushed above, so definitions after this class see the enclosing name again;
    // the stack is read from self again rather than reused.
    kx::steal(PyObject_CallMethodNoArgs(py::getattr(x.self, KX_NAME("_qualname_stack")).ptr(), KX_NAME("pop").ptr()));
}

void visit_function(const Ex& x, py::handle node, bool is_async) {
    py::handle flag = is_async ? Py_True : Py_False;
    if (x.direct)
        record_function(x, node, flag);
    else
        call_self(x.self, KX_NAME("_visit_function"), {node, flag});
}

// "method" is chosen whenever the qualname stack is non-empty. Function bodies are not walked and
// only classes push, so in the native pass a method is any function directly or indirectly inside
// a class body. Example: def run in class C of "pkg.mod" gives "pkg.mod.C.run".
void record_function(const Ex& x, py::handle node, py::handle is_async) {
    py::object parent = parent_name(x);
    py::object name = field(node, KX_NAME("name"));
    bool nested = kx::truthy(parent);
    py::object local = nested ? py::object(kx::log::concat({formatted(parent), KX_NAME("."), formatted(name)})) : name;
    py::object qualified = qualify(x, local);
    py::object decorators, args, returns;
    if (x.direct) {
        decorators = decorator_names(field(node, KX_NAME("decorator_list")));
        args = parse_args(x, field(node, KX_NAME("args")));
        returns = return_annotation(x, node);
    } else {
        decorators = call_self(x.self, KX_NAME("_decorator_names"), {field(node, KX_NAME("decorator_list"))});
        args = call_self(x.self, KX_NAME("_parse_args"), {field(node, KX_NAME("args"))});
        returns = call_self(x.self, KX_NAME("_get_return_annotation"), {node});
    }

    py::dict rec;
    put_item(rec.ptr(), KX_NAME("file"), py::getattr(x.self, KX_NAME("file_path")));
    put_item(rec.ptr(), KX_NAME("stage"), KX_NAME("signature"));
    put_item(rec.ptr(), KX_NAME("symbol_kind"), nested ? KX_NAME("method") : KX_NAME("function"));
    put_item(rec.ptr(), KX_NAME("name"), name);
    put_item(rec.ptr(), KX_NAME("qualified_name"), qualified);
    put_item(rec.ptr(), KX_NAME("decorators"), decorators);
    put_item(rec.ptr(), KX_NAME("args"), args);
    put_item(rec.ptr(), KX_NAME("returns"), returns);
    put_item(rec.ptr(), KX_NAME("is_async"), is_async);
    put_item(rec.ptr(), KX_NAME("line"), field(node, KX_NAME("lineno")));
    put_item(rec.ptr(), KX_NAME("doc"), docstring_of(x, node));
    put_item(rec.ptr(), KX_NAME("feature_id"), feature_id_of(x, node, local));
    append_record(x, rec);
}

// None for an empty stack; ["Outer", "Inner"] gives "Outer.Inner". The join needs every stack item
// to be a str.
py::object current_qualname(py::handle self) {
    py::object stack = py::getattr(self, KX_NAME("_qualname_stack"));
    if (!kx::truthy(stack)) return py::none();
    return kx::steal(PyUnicode_Join(KX_NAME(".").ptr(), stack.ptr()));
}

// @name gives "name", @a.b gives "b", and @a.b(x) or @name(x) give "b" or "name". Any other shape,
// such as @x[0] or @f()(), adds nothing.
py::list decorator_names(py::handle decorator_list) {
    py::list out;
    auto add_name = [&](py::handle expr) {
        Kind k = kind_among(expr, {Kind::Name, Kind::Attribute});
        if (k == Kind::Name)
            out.append(field(expr, KX_NAME("id")));
        else if (k == Kind::Attribute)
            out.append(field(expr, KX_NAME("attr")));
        return k == Kind::Name || k == Kind::Attribute;
    };
    for (py::handle dec : decorator_list) {
        if (add_name(dec)) continue;
        if (kind_among(dec, {Kind::Call}) == Kind::Call) add_name(field(dec, KX_NAME("func")));
    }
    return out;
}

// Positional defaults belong to the last d arguments. With n=3 and d=1, k=i-2, so only the third
// argument gets default index 0. kw_defaults pairs one-to-one with kwonlyargs and holds None where
// there is no default; text_or_none keeps that as None. The output order is positional,
// keyword-only, *vararg, **kwarg.
py::list parse_args(const Ex& x, py::handle args_node) {
    py::list out;
    py::object args = field(args_node, KX_NAME("args"));
    py::object defaults = field(args_node, KX_NAME("defaults"));
    Py_ssize_t n = PyObject_Length(args.ptr());
    if (n < 0) throw py::error_already_set();
    Py_ssize_t d = PyObject_Length(defaults.ptr());
    if (d < 0) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (py::handle a : args) {
        py::object annotation = text_or_none(x, field_or_none(a, KX_NAME("annotation")));
        Py_ssize_t k = i - (n - d);
        py::object dflt = k >= 0 ? text_or_none(x, kx::steal(PySequence_GetItem(defaults.ptr(), k)))
                                 : py::object(py::none());
        out.append(parameter(field(a, KX_NAME("arg")), annotation, dflt));
        ++i;
    }
    py::object kwonly = field(args_node, KX_NAME("kwonlyargs"));
    py::object kw_defaults = field(args_node, KX_NAME("kw_defaults"));
    Py_ssize_t nkd = PyObject_Length(kw_defaults.ptr());
    if (nkd < 0) throw py::error_already_set();
    i = 0;
    for (py::handle a : kwonly) {
        py::object annotation = text_or_none(x, field_or_none(a, KX_NAME("annotation")));
        py::object dflt = py::none();
        if (i < nkd) dflt = text_or_none(x, kx::steal(PySequence_GetItem(kw_defaults.ptr(), i)));
        out.append(parameter(field(a, KX_NAME("arg")), annotation, dflt));
        ++i;
    }
    add_variadic(x, out, args_node, KX_NAME("vararg"), KX_NAME("*"));
    add_variadic(x, out, args_node, KX_NAME("kwarg"), KX_NAME("**"));
    return out;
}

py::object return_annotation(const Ex& x, py::handle node) {
    return text_or_none(x, field_or_none(node, KX_NAME("returns")));
}

// Example: Dict[str, int] is a Subscript whose slice is a Tuple, giving "Dict" + "[" + "str, int"
// + "]". A Tuple is joined without parentheses, and a Constant gives its repr, such as "None" or
// "'x'". Other nodes go to unparse, and any Exception from it gives None. Only the kinds that
// recurse take a DepthGuard.
py::object ast_to_str(const Ex& x, py::handle node) {
    auto sub = [&](py::handle child) {
        if (x.direct) return ast_to_str(x, child);
        return call_self(x.self, KX_NAME("_ast_to_str"), {child});
    };
    switch (text_kind(node)) {
        case Kind::Name:
            return field(node, KX_NAME("id"));
        case Kind::Attribute: {
            DepthGuard guard(g_depth);
            py::object value = sub(field(node, KX_NAME("value")));
            py::object attr = field(node, KX_NAME("attr"));
            // An empty or None text for the value, e.g. from an unparse failure, leaves the
            // attribute name alone.
            if (kx::truthy(value)) return kx::log::concat({formatted(value), KX_NAME("."), formatted(attr)});
            return attr;
        }
        case Kind::Subscript: {
            DepthGuard guard(g_depth);
            py::object value = sub(field(node, KX_NAME("value")));
            py::object slice = sub(field(node, KX_NAME("slice")));
            return kx::log::concat({formatted(value), KX_NAME("["), formatted(slice), KX_NAME("]")});
        }
        case Kind::Tuple: {
            DepthGuard guard(g_depth);
            py::list parts;
            for (py::handle elt : field(node, KX_NAME("elts"))) parts.append(sub(elt));
            return kx::steal(PyUnicode_Join(KX_NAME(", ").ptr(), parts.ptr()));
        }
        case Kind::Constant:
            return kx::repr_of(field(node, KX_NAME("value")));
        default:
            try {
                return unparse(node);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return py::none();
            }
    }
}

// The four definition and module kinds are read directly from the body; any other node goes to
// ast.get_docstring.
py::object first_line_docstring(py::handle node) {
    Kind k = kx::astn::kind_of(node);
    py::object doc;
    if (k == Kind::FunctionDef || k == Kind::AsyncFunctionDef || k == Kind::ClassDef || k == Kind::Module) {
        py::object body = field(node, KX_NAME("body"));
        if (!PyList_Check(body.ptr()) || PyList_GET_SIZE(body.ptr()) == 0) return py::none();
        py::handle first = PyList_GET_ITEM(body.ptr(), 0);
        if (kx::astn::kind_of(first) != Kind::Expr) return py::none();
        py::object value = field(first, KX_NAME("value"));
        if (kx::astn::kind_of(value) != Kind::Constant) return py::none();
        py::object text = field(value, KX_NAME("value"));
        // Only an exact str counts, so a bytes constant or a str subclass gives None.
        if (!PyUnicode_CheckExact(text.ptr())) return py::none();
        // The common shape: a first line without tabs that holds some text is
        // the first line of the cleaned docstring, as it is but stripped.
        PyObject* t = text.ptr();
        Py_ssize_t len = PyUnicode_GET_LENGTH(t);
        int kind = PyUnicode_KIND(t);
        const void* data = PyUnicode_DATA(t);
        Py_ssize_t end = 0;
        bool tab = false, content = false;
        for (; end < len; ++end) {
            Py_UCS4 c = PyUnicode_READ(kind, data, end);
            if (c == '\n') break;
            if (c == '\t') tab = true;
            if (!Py_UNICODE_ISSPACE(c)) content = true;
        }
        // Example: "  Compute x.\n    More." gives "Compute x.". A blank first line or one holding
        // a tab takes inspect.cleandoc instead, e.g. "\n    Summary\n" gives "Summary".
        if (content && !tab) {
            py::object line = kx::steal(PyUnicode_Substring(t, 0, end));
            return kx::steal(PyObject_CallMethodNoArgs(line.ptr(), KX_NAME("strip").ptr()));
        }
        doc = kx::cached_module("inspect").attr("cleandoc")(text);
    } else {
        doc = kx::cached_module("ast").attr("get_docstring")(node);
    }
    if (!kx::truthy(doc)) return py::none();
    // At most one split, so only the first line is stripped and returned.
    py::object parts = kx::steal(PyUnicode_Split(doc.ptr(), KX_NAME("\n").ptr(), 1));
    return kx::steal(PyObject_CallMethodNoArgs(PyList_GET_ITEM(parts.ptr(), 0), KX_NAME("strip").ptr()));
}

namespace {

// The module name of a plain relative path whose parts are all names: the
// parts split on "/", without "..", the last one without ".py", joined with
// "." (None when nothing is left). Null for any other path, which goes to
// pathlib.
py::object module_name_of_plain(PyObject* path) {
    // Returns a null object, not None, to send the path to pathlib. "pkg/mod.py" gives "pkg.mod";
    // "/abs/x.py", "a//b.py" and "./x.py" contain an empty or "." part and fall back.
    if (!PyUnicode_CheckExact(path) || PyUnicode_GET_LENGTH(path) == 0) return py::object();
    py::object parts = kx::steal(PyUnicode_Split(path, KX_NAME("/").ptr(), -1));
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = PyList_GET_ITEM(parts.ptr(), i);
        // An empty part (a root, a doubled or trailing slash) or "." is one
        // pathlib normalises.
        if (PyUnicode_GET_LENGTH(part) == 0 || PyUnicode_CompareWithASCIIString(part, ".") == 0) return py::object();
    }
    // The suffix is the text from the last dot when that dot is neither the
    // first nor the last character; ".py" leaves the rest as the stem.
    PyObject* name = PyList_GET_ITEM(parts.ptr(), n - 1);
    Py_ssize_t len = PyUnicode_GET_LENGTH(name);
    // A length above 3 keeps ".py" itself whole, e.g. "a.py" becomes "a" while ".py" stays ".py".
    if (len > 3 && PyUnicode_Tailmatch(name, KX_NAME(".py").ptr(), 0, len, 1) == 1) {
        py::object stem = kx::steal(PyUnicode_Substring(name, 0, len - 3));
        // PyList_SetItem steals the reference, so the stem is released into the list.
        if (PyList_SetItem(parts.ptr(), n - 1, stem.release().ptr()) < 0) throw py::error_already_set();
    }
    py::list kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = PyList_GET_ITEM(parts.ptr(), i);
        // ".." parts are dropped wherever they stand, e.g. "../pkg/mod.py" and "pkg/../mod.py"
        // give "pkg.mod" and "pkg.mod"; a path of only ".." parts gives None.
        if (PyUnicode_CompareWithASCIIString(part, ".") != 0 && PyUnicode_CompareWithASCIIString(part, "..") != 0)
            kept.append(py::handle(part));
    }
    if (PyList_GET_SIZE(kept.ptr()) == 0) return py::none();
    return kx::steal(PyUnicode_Join(KX_NAME(".").ptr(), kept.ptr()));
}

}  // namespace

// PurePath normalises the path first, e.g. "./pkg/mod.py" has parts ("pkg", "mod.py") and gives
// "pkg.mod". Any Exception, such as a TypeError for a value that is not a path, gives None.
py::object module_name_of(py::handle file_path) {
    if (py::object plain = module_name_of_plain(file_path.ptr())) return plain;
    try {
        py::object path = kx::cached_module("pathlib").attr("PurePath")(file_path);
        py::list parts(py::getattr(path, "parts"));
        if (equal(py::getattr(path, "suffix"), KX_NAME(".py"))) {
            Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
            if (n == 0) kx::raise(PyExc_IndexError, "list index out of range");
            parts[n - 1] = py::getattr(path, "stem");
        }
        py::list kept;
        for (py::handle part : parts)
            if (!equal(part, KX_NAME(".")) && !equal(part, KX_NAME(".."))) kept.append(part);
        if (PyList_GET_SIZE(kept.ptr()) == 0) return py::none();
        return kx::steal(PyUnicode_Join(KX_NAME(".").ptr(), kept.ptr()));
    } catch (py::error_already_set& e) {
        // BaseException types outside Exception, such as KeyboardInterrupt, still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// An empty or None module name leaves the name unchanged; otherwise "pkg.mod" and "C.run" give
// "pkg.mod.C.run".
py::object normalize_qualified_name(const Ex& x, py::handle qualname) {
    py::object module_name = py::getattr(x.self, KX_NAME("_module_name"));
    if (!kx::truthy(module_name)) return py::reinterpret_borrow<py::object>(qualname);
    return kx::log::concat({formatted(module_name), KX_NAME("."), formatted(qualname)});
}

py::object hash_id(py::handle file_path, py::handle lineno, py::handle qualname) {
    PyObject* f = file_path.ptr();
    PyObject* q = qualname.ptr();
    std::string bytes;
    if (PyUnicode_CheckExact(f) && PyUnicode_CheckExact(q) && ascii_id_text(f, lineno.ptr(), q, false, bytes)) {
        std::string h = kx::hash::short_hash(bytes);
        return kx::steal(PyUnicode_FromStringAndSize(h.data(), static_cast<Py_ssize_t>(h.size())));
    }
    py::str text = kx::log::concat({formatted(file_path), KX_NAME(":"), formatted(lineno), KX_NAME(":"),
                                    formatted(qualname)});
    return kx::hash::short_hash_str(text);
}

}  // namespace kx::scan::sig
