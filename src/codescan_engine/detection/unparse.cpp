// Expression texts as ast.unparse writes them.
//
// The native renderer covers the expression kinds that call arguments use most
// (names, literals, attribute chains, calls, containers, subscripts and
// slices, operators, comparisons, conditional expressions, starred values),
// with the interpreter's own precedence and parenthesis rules. Any other
// shape (f-strings, lambdas, comprehensions, ...) is handed to ast.unparse, so
// the text is always the interpreter's.
#include "detection/scanner.hpp"
#include "native_stack.hpp"

#include <cstring>

namespace kx::scan {

using kx::astn::Kind;

namespace {

// The unparser's precedence levels, lowest first.
enum Prec : int {
    // A node writes parentheses around itself when the precedence of its place is higher than its
    // own; NAMED_EXPR starts at 1 and each following name is one higher.
    NAMED_EXPR = 1,
    TUPLE,
    YIELD,
    TEST,
    OR,
    AND,
    NOT,
    CMP,
    EXPR,
    // BOR shares EXPR's value, so an operand written at EXPR, such as a starred value or a **
    // unpacking, takes a | b without parentheses.
    BOR = EXPR,
    BXOR,
    BAND,
    SHIFT,
    ARITH,
    TERM,
    FACTOR,
    POWER,
    AWAIT,
    ATOM
};

// One level tighter than p, never past ATOM; used for the operand side that must bind tighter than
// its operator.
inline int next(int p) { return p < ATOM ? p + 1 : p; }

// Collects the text in s; depth counts the render calls now open, checked against kMaxRenderDepth.
struct Out {
    std::string s;
    int depth = 0;
    void put(const char* t) { s += t; }
    void put(char c) { s += c; }
    // A str known to have a UTF-8 form (identifiers, repr texts).
    bool put_str(py::handle str) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
        if (!p) {
            PyErr_Clear();
            return false;
        }
        s.append(p, static_cast<size_t>(n));
        return true;
    }
};

// The operator's class name ("Add", "USub", ...).
const char* op_name(py::handle op) {
    // Drops any module prefix of the type's name; a class whose name is not in the tables below
    // makes the caller answer false.
    const char* n = Py_TYPE(op.ptr())->tp_name;
    const char* dot = std::strrchr(n, '.');
    return dot ? dot + 1 : n;
}

// Linear search of the table; on a match prec gets the operator's level, otherwise prec is left
// untouched and null is returned.
const char* binop_symbol(const char* n, int& prec) {
    struct Row { const char* name; const char* sym; int prec; };
    static const Row rows[] = {{"Add", "+", ARITH},     {"Sub", "-", ARITH},     {"Mult", "*", TERM},
                               {"MatMult", "@", TERM},  {"Div", "/", TERM},      {"Mod", "%", TERM},
                               {"LShift", "<<", SHIFT}, {"RShift", ">>", SHIFT}, {"BitOr", "|", BOR},
                               {"BitXor", "^", BXOR},   {"BitAnd", "&", BAND},   {"FloorDiv", "//", TERM},
                               {"Pow", "**", POWER}};
    for (const auto& r : rows)
        if (std::strcmp(r.name, n) == 0) {
            prec = r.prec;
            return r.sym;
        }
    return nullptr;
}

const char* cmp_symbol(const char* n) {
    struct Row { const char* name; const char* sym; };
    static const Row rows[] = {{"Eq", "=="}, {"NotEq", "!="}, {"Lt", "<"},      {"LtE", "<="},   {"Gt", ">"},
                               {"GtE", ">="}, {"Is", "is"},   {"IsNot", "is not"}, {"In", "in"}, {"NotIn", "not in"}};
    for (const auto& r : rows)
        if (std::strcmp(r.name, n) == 0) return r.sym;
    return nullptr;
}

bool render(py::handle node, int prec, Out& o);

// len(seq); false (with no error left set) when it has none, so that
// ast.unparse meets the odd field and reports it in its own words.
bool length_of(py::handle seq, Py_ssize_t& n) {
    // PyObject_Length gives -1 with an error set for an object without a length.
    n = PyObject_Length(seq.ptr());
    if (n >= 0) return true;
    PyErr_Clear();
    return false;
}

// Each element is written at prec; the first one that answers false stops the loop, leaving part
// of the text in o, which unparse_native then throws away.
bool render_seq(py::handle seq, int prec, Out& o, const char* sep = ", ") {
    Py_ssize_t n = 0;
    if (!length_of(seq, n)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) o.put(sep);
        // PySequence_GetItem returns a new reference, which e takes over.
        py::object e = py::reinterpret_steal<py::object>(PySequence_GetItem(seq.ptr(), i));
        if (!e) throw py::error_already_set();
        if (!render(e, prec, o)) return false;
    }
    return true;
}

// items_view: one item gets a trailing comma.
bool render_items(py::handle seq, Out& o) {
    // Example: one element a gives "a,", two give "a, b", and none gives an empty text.
    Py_ssize_t n = 0;
    if (!length_of(seq, n)) return false;
    if (!render_seq(seq, TEST, o)) return false;
    if (n == 1) o.put(',');
    return true;
}

// Writes the repr of an exact str, bytes, bool, None, an int that fits in a long long, or a finite
// exact float, with a u prefix when kind is "u"; any other value answers false.
bool render_constant(py::handle node, Out& o) {
    py::object value = node_attr(node, KX_NAME("value"));
    PyObject* v = value.ptr();
    if (v == Py_Ellipsis) {
        o.put("...");
        return true;
    }
    bool plain = PyUnicode_CheckExact(v) || PyBool_Check(v) || v == Py_None || PyBytes_CheckExact(v);
    bool is_float = PyFloat_CheckExact(v);
    if (PyLong_CheckExact(v)) {
        // Very long integers: leave the digit limit's error to ast.unparse.
        int overflow = 0;
        // Only the overflow flag is used: an int outside the long long range answers false even
        // when its repr could be written.
        PyLong_AsLongLongAndOverflow(v, &overflow);
        // An error from the conversion is cleared and the constant is left to ast.unparse.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (overflow) return false;
        plain = true;
    }
    if (!plain && !is_float) return false;
    py::object kind = node_attr(node, KX_NAME("kind"));
    py::str text = kx::repr_of(value);
    if (is_float) {
        // inf and nan are written as overflowing literals by ast.unparse.
        std::string_view t = kx::utf8(text);
        // Finite floats such as 0.5 or 1e+16 have repr texts with neither substring, so only inf,
        // -inf and nan reach this return.
        if (t.find("inf") != std::string_view::npos || t.find("nan") != std::string_view::npos) return false;
    }
    // A kind other than None or "u" answers false; "u" puts the prefix before the repr, as in
    // u'text'.
    if (!kind.is_none()) {
        if (!PyUnicode_Check(kind.ptr()) || PyUnicode_CompareWithASCIIString(kind.ptr(), "u") != 0) return false;
        o.put('u');
    }
    return o.put_str(text);
}

// Deeper expressions go to ast.unparse, which reports its own recursion limit.
constexpr int kMaxRenderDepth = 200;

bool render_node(py::handle node, int prec, Out& o);

// Fails before any text is written when the nesting would pass kMaxRenderDepth or the native stack
// runs low; the false goes up through every caller to unparse_native.
bool render(py::handle node, int prec, Out& o) {
    if (o.depth + 1 > kMaxRenderDepth || kx::stack::low()) return false;
    ++o.depth;
    bool ok = render_node(node, prec, o);
    --o.depth;
    return ok;
}

// ---- one function per expression kind; each writes the node's text at the
// precedence `prec` of its place, or answers false for a shape it leaves to
// ast.unparse.

bool render_name(py::handle node, Out& o) { return o.put_str(node_attr(node, KX_NAME("id"))); }

// The value is written at ATOM, so (a + b).c keeps its parentheses; 1.0.real needs no blank, since
// only an int constant gets one.
bool render_attribute(py::handle node, Out& o) {
    py::object value = node_attr(node, KX_NAME("value"));
    if (!render(value, ATOM, o)) return false;
    // an integer literal needs a blank before the dot ("1 .real")
    if (kx::astn::kind_of(value) == Kind::Constant) {
        py::object cv = node_attr(value, KX_NAME("value"));
        if (PyLong_Check(cv.ptr())) o.put(' ');
    }
    o.put('.');
    return o.put_str(node_attr(node, KX_NAME("attr")));
}

// Positional arguments, starred ones included, come first, then keywords; a keyword whose arg is
// None is a ** unpacking. Example: f(x, *y, k=1, **d).
bool render_call(py::handle node, Out& o) {
    if (!render(node_attr(node, KX_NAME("func")), ATOM, o)) return false;
    o.put('(');
    bool comma = false;
    py::object args = node_attr(node, KX_NAME("args"));
    for (py::handle a : args) {
        if (comma) o.put(", ");
        comma = true;
        if (!render(a, TEST, o)) return false;
    }
    py::object keywords = node_attr(node, KX_NAME("keywords"));
    for (py::handle k : keywords) {
        if (comma) o.put(", ");
        comma = true;
        py::object name = node_attr(k, KX_NAME("arg"));
        if (name.is_none()) {
            o.put("**");
        } else {
            if (!o.put_str(name)) return false;
            o.put('=');
        }
        if (!render(node_attr(k, KX_NAME("value")), TEST, o)) return false;
    }
    o.put(')');
    return true;
}

// The value sits at EXPR, so *(a or b) keeps its parentheses while *a | b needs none.
bool render_starred(py::handle node, Out& o) {
    o.put('*');
    return render(node_attr(node, KX_NAME("value")), EXPR, o);
}

bool render_list(py::handle node, Out& o) {
    o.put('[');
    if (!render_seq(node_attr(node, KX_NAME("elts")), TEST, o)) return false;
    o.put(']');
    return true;
}

// Parentheses are added for an empty tuple and for any place above TUPLE; unparse_native starts at
// TEST, so a top-level (1, 2) keeps them, while a subscript writes its tuple without calling here.
bool render_tuple(py::handle node, int prec, Out& o) {
    py::object elts = node_attr(node, KX_NAME("elts"));
    Py_ssize_t n = 0;
    if (!length_of(elts, n)) return false;
    bool parens = n == 0 || prec > TUPLE;
    if (parens) o.put('(');
    if (!render_items(elts, o)) return false;
    if (parens) o.put(')');
    return true;
}

// An empty set has no literal form, so the text is {*()}.
bool render_set(py::handle node, Out& o) {
    py::object elts = node_attr(node, KX_NAME("elts"));
    if (!kx::truthy(elts)) {
        o.put("{*()}");
        return true;
    }
    o.put('{');
    if (!render_seq(elts, TEST, o)) return false;
    o.put('}');
    return true;
}

// A None key marks a ** unpacking, whose value sits at EXPR; keys and values of unequal length
// answer false. Example: {'a': 1, **rest}.
bool render_dict(py::handle node, Out& o) {
    py::object keys = node_attr(node, KX_NAME("keys"));
    py::object values = node_attr(node, KX_NAME("values"));
    Py_ssize_t n = 0, nv = 0;
    if (!length_of(keys, n) || !length_of(values, nv) || nv != n) return false;
    o.put('{');
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) o.put(", ");
        py::object k = py::reinterpret_steal<py::object>(PySequence_GetItem(keys.ptr(), i));
        if (!k) throw py::error_already_set();
        py::object v = py::reinterpret_steal<py::object>(PySequence_GetItem(values.ptr(), i));
        if (!v) throw py::error_already_set();
        if (k.is_none()) {
            o.put("**");
            if (!render(v, EXPR, o)) return false;
        } else {
            if (!render(k, TEST, o)) return false;
            o.put(": ");
            if (!render(v, TEST, o)) return false;
        }
    }
    o.put('}');
    return true;
}

// A non-empty tuple slice is written bare, as x[1, 2] or x[1,]; an empty tuple goes through
// render_tuple and becomes x[()].
bool render_subscript(py::handle node, Out& o) {
    if (!render(node_attr(node, KX_NAME("value")), ATOM, o)) return false;
    py::object slice = node_attr(node, KX_NAME("slice"));
    o.put('[');
    if (kx::astn::kind_of(slice) == Kind::Tuple) {
        py::object elts = node_attr(slice, KX_NAME("elts"));
        if (kx::truthy(elts)) {
            // Starred items in a subscript are written differently
            // across interpreter versions: leave them to ast.unparse.
            for (py::handle e : elts)
                if (kx::astn::kind_of(e) == Kind::Starred) return false;
            if (!render_items(elts, o)) return false;
            o.put(']');
            return true;
        }
    }
    if (!render(slice, TEST, o)) return false;
    o.put(']');
    return true;
}

// Missing bounds are left out: a lower bound of 1 alone gives 1:, a step of 2 alone gives ::2, and
// the second colon appears only with a step.
bool render_slice(py::handle node, Out& o) {
    py::object lower = node_attr(node, KX_NAME("lower"));
    py::object upper = node_attr(node, KX_NAME("upper"));
    py::object step = node_attr(node, KX_NAME("step"));
    if (!lower.is_none() && !render(lower, TEST, o)) return false;
    o.put(':');
    if (!upper.is_none() && !render(upper, TEST, o)) return false;
    if (!step.is_none()) {
        o.put(':');
        if (!render(step, TEST, o)) return false;
    }
    return true;
}

// Parentheses appear when the place binds tighter than the operator. For left-associative
// operators the right side is one level tighter, so a - (b - c) keeps its parentheses while (a -
// b) - c is written a - b - c; for ** the sides swap, so 2 ** 3 ** 4 stays bare and (2 ** 3) ** 4
// does not.
bool render_binop(py::handle node, int prec, Out& o) {
    int op_prec = 0;
    const char* sym = binop_symbol(op_name(node_attr(node, KX_NAME("op"))), op_prec);
    if (!sym) return false;
    bool parens = prec > op_prec;
    bool right_assoc = std::strcmp(sym, "**") == 0;
    int left_prec = right_assoc ? next(op_prec) : op_prec;
    int right_prec = right_assoc ? op_prec : next(op_prec);
    if (parens) o.put('(');
    if (!render(node_attr(node, KX_NAME("left")), left_prec, o)) return false;
    o.put(' ');
    o.put(sym);
    o.put(' ');
    if (!render(node_attr(node, KX_NAME("right")), right_prec, o)) return false;
    if (parens) o.put(')');
    return true;
}

// -, + and ~ sit at FACTOR and are written with no blank; not sits at NOT and is followed by a
// blank. Example: -(a + b) keeps its parentheses since ARITH is below FACTOR, while not a == b
// needs none since CMP is above NOT.
bool render_unaryop(py::handle node, int prec, Out& o) {
    const char* n = op_name(node_attr(node, KX_NAME("op")));
    const char* sym = nullptr;
    int op_prec = FACTOR;
    if (std::strcmp(n, "USub") == 0) sym = "-";
    else if (std::strcmp(n, "UAdd") == 0) sym = "+";
    else if (std::strcmp(n, "Invert") == 0) sym = "~";
    else if (std::strcmp(n, "Not") == 0) {
        sym = "not";
        op_prec = NOT;
    }
    if (!sym) return false;
    bool parens = prec > op_prec;
    if (parens) o.put('(');
    o.put(sym);
    if (op_prec != FACTOR) o.put(' ');
    if (!render(node_attr(node, KX_NAME("operand")), op_prec, o)) return false;
    if (parens) o.put(')');
    return true;
}

// The level rises by one for each operand: the three values of a or b or c are written at OR+1,
// OR+2 and OR+3, so a nested or in any operand, and a nested and from the second operand on, is
// parenthesized.
bool render_boolop(py::handle node, int prec, Out& o) {
    const char* n = op_name(node_attr(node, KX_NAME("op")));
    int op_prec;
    const char* sep;
    if (std::strcmp(n, "And") == 0) {
        op_prec = AND;
        sep = " and ";
    } else if (std::strcmp(n, "Or") == 0) {
        op_prec = OR;
        sep = " or ";
    } else {
        return false;
    }
    bool parens = prec > op_prec;
    if (parens) o.put('(');
    int level = op_prec;
    bool first = true;
    for (py::handle v : node_attr(node, KX_NAME("values"))) {
        if (!first) o.put(sep);
        first = false;
        level = next(level);
        if (!render(v, level, o)) return false;
    }
    if (parens) o.put(')');
    return true;
}

// Every operand, the left one included, is written above CMP, so a chain a < b < c is one node and
// a nested comparison is parenthesized; ops and comparators of unequal length answer false.
bool render_compare(py::handle node, int prec, Out& o) {
    bool parens = prec > CMP;
    if (parens) o.put('(');
    if (!render(node_attr(node, KX_NAME("left")), next(CMP), o)) return false;
    py::object ops = node_attr(node, KX_NAME("ops"));
    py::object comps = node_attr(node, KX_NAME("comparators"));
    Py_ssize_t n = 0, nc = 0;
    if (!length_of(ops, n) || !length_of(comps, nc) || nc != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char* sym = cmp_symbol(op_name(py::object(ops[py::int_(i)])));
        if (!sym) return false;
        o.put(' ');
        o.put(sym);
        o.put(' ');
        if (!render(py::object(comps[py::int_(i)]), next(CMP), o)) return false;
    }
    if (parens) o.put(')');
    return true;
}

// Body and test sit above TEST and orelse at TEST, so a conditional in the else branch needs no
// parentheses (a if b else c if d else e) while one in the body or the test does.
bool render_ifexp(py::handle node, int prec, Out& o) {
    bool parens = prec > TEST;
    if (parens) o.put('(');
    if (!render(node_attr(node, KX_NAME("body")), next(TEST), o)) return false;
    o.put(" if ");
    if (!render(node_attr(node, KX_NAME("test")), next(TEST), o)) return false;
    o.put(" else ");
    if (!render(node_attr(node, KX_NAME("orelse")), TEST, o)) return false;
    if (parens) o.put(')');
    return true;
}

// Dispatches on the node kind; any kind not listed here, such as a lambda, a comprehension or an
// f-string, answers false.
bool render_node(py::handle node, int prec, Out& o) {
    switch (kx::astn::kind_of(node)) {
        case Kind::Name: return render_name(node, o);
        case Kind::Constant: return render_constant(node, o);
        case Kind::Attribute: return render_attribute(node, o);
        case Kind::Call: return render_call(node, o);
        case Kind::Starred: return render_starred(node, o);
        case Kind::List: return render_list(node, o);
        case Kind::Tuple: return render_tuple(node, prec, o);
        case Kind::Set: return render_set(node, o);
        case Kind::Dict: return render_dict(node, o);
        case Kind::Subscript: return render_subscript(node, o);
        case Kind::Slice: return render_slice(node, o);
        case Kind::BinOp: return render_binop(node, prec, o);
        case Kind::UnaryOp: return render_unaryop(node, prec, o);
        case Kind::BoolOp: return render_boolop(node, prec, o);
        case Kind::Compare: return render_compare(node, prec, o);
        case Kind::IfExp: return render_ifexp(node, prec, o);
        default: return false;
    }
}

}  // namespace

// Starts at TEST; on any false the partly written text is dropped and a null object is returned
// for unparse to test.
py::object unparse_native(py::handle node) {
    Out o;
    if (!render(node, TEST, o)) return py::object();
    return kx::make_str(o.s);
}

// Returns the native text when there is one; otherwise unparse is fetched from the cached ast
// module on each call and applied to the node, and its errors propagate.
py::object unparse(py::handle node) {
    py::object r = unparse_native(node);
    if (r) return r;
    py::object fn = py::reinterpret_steal<py::object>(
        PyObject_GetAttr(kx::cached_module("ast").ptr(), KX_NAME("unparse").ptr()));
    if (!fn) throw py::error_already_set();
    return fn(node);
}

}  // namespace kx::scan
