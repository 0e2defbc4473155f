// Call arguments: extract_call_arguments, its value texts, the nested
// variable walk, and the expression texts of ast.unparse.
#include "detection/scanner.hpp"
#include "redaction.hpp"
#include "scanner_core.hpp"

namespace kx::scan {

using kx::astn::Kind;

namespace {

// Returns true only when `item in seq` gives 1; an exception raised by the sequence's containment
// test or an item's __eq__ comes back as a Python error.
bool contains(py::handle seq, py::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// list(dict.fromkeys(items)): first occurrences in order. Lists of exact str
// (the usual case) are handled natively: short ones by comparing pairs, longer
// ones through a set, so the cost stays linear however many names a call
// holds; with `reuse`, a list of our own that holds no repeats is returned
// itself instead of a copy.
py::list dedupe(py::handle items, bool reuse = false) {
    PyObject* in = items.ptr();
    if (PyList_CheckExact(in)) {
        Py_ssize_t n = PyList_GET_SIZE(in);
        bool all_str = true;
        for (Py_ssize_t i = 0; i < n && all_str; ++i) all_str = PyUnicode_CheckExact(PyList_GET_ITEM(in, i));
        // Up to 16 strings are checked by pairwise comparison against the kept ones, which needs
        // no set; for example, ["a","b","a"] gives ["a","b"].
        if (all_str && n <= 16) {
            py::list out;
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* it = PyList_GET_ITEM(in, i);
                bool seen = false;
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(out.ptr()) && !seen; ++j) {
                    PyObject* o = PyList_GET_ITEM(out.ptr(), j);
                    // Identity is tried before PyUnicode_Compare, so the same interned name seen
                    // twice costs no text comparison.
                    seen = o == it || PyUnicode_Compare(o, it) == 0;
                }
                if (!seen && PyList_Append(out.ptr(), it) < 0) throw py::error_already_set();
            }
            // Output as long as the input means the input had no repeats, so with reuse the
            // caller's own list comes back and out is dropped; for example, ["x","y"] returns the
            // very same list object.
            if (reuse && PyList_GET_SIZE(out.ptr()) == n) return py::reinterpret_borrow<py::list>(items);
            return out;
        }
        if (all_str) {
            py::list out;
            py::set seen;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(in); ++i) {
                PyObject* it = PyList_GET_ITEM(in, i);
                int h = PySet_Contains(seen.ptr(), it);
                if (h < 0) throw py::error_already_set();
                if (h) continue;
                if (PySet_Add(seen.ptr(), it) < 0 || PyList_Append(out.ptr(), it) < 0) throw py::error_already_set();
            }
            if (reuse && PyList_GET_SIZE(out.ptr()) == n) return py::reinterpret_borrow<py::list>(items);
            return out;
        }
    }
    // This path handles any other iterable, or a list that holds a non-str item; first occurrences
    // are kept by hashing each item through a set.
    py::list out;
    py::set seen;
    bool hashable_all = true;
    for (py::handle it : items) {
        int h = PySet_Contains(seen.ptr(), it.ptr());
        // Any failed lookup ends the native pass; its partial result is thrown away and
        // dict.fromkeys below runs over the whole input instead.
        if (h < 0) {
            PyErr_Clear();
            hashable_all = false;
            break;
        }
        if (h == 0) {
            if (PySet_Add(seen.ptr(), it.ptr()) < 0) throw py::error_already_set();
            out.append(it);
        }
    }
    if (hashable_all) return out;
    // Unhashable items (only possible with a patched helper): dict.fromkeys raises
    // the same TypeError.
    py::object d = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type)).attr("fromkeys")(items);
    // list() of the dict gives its keys in insertion order, matching the native paths.
    return py::list(d);
}

// "__pos_{index}", interned for the usual small indexes.
py::object position_key(Py_ssize_t idx) {
    // Slots 0 to 31 are filled lazily and each keeps its own reference for the life of the
    // process; index 32 and above build a new string on every call, for example "__pos_40".
    static PyObject* cache[32] = {};
    if (idx < 32 && cache[idx]) return py::reinterpret_borrow<py::object>(cache[idx]);
    PyObject* k = PyUnicode_FromFormat("__pos_%zd", idx);
    if (!k) throw py::error_already_set();
    if (idx < 32) {
        // The key is interned before it is cached; the INCREF gives the cache a reference of its
        // own, while the returned object takes over the one from PyUnicode_FromFormat.
        PyUnicode_InternInPlace(&k);
        Py_INCREF(k);
        cache[idx] = k;
    }
    return py::reinterpret_steal<py::object>(k);
}

// One pair of matching quotes removed from both ends.
py::object strip_quotes(py::handle text) {
    PyObject* s = text.ptr();
    // Non-str items, such as a non-string redaction marker, pass through unchanged.
    if (!PyUnicode_Check(s)) return py::reinterpret_borrow<py::object>(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return py::reinterpret_borrow<py::object>(text);
    Py_UCS4 first = PyUnicode_READ_CHAR(s, 0);
    Py_UCS4 last = PyUnicode_READ_CHAR(s, n - 1);
    if ((first == '\'' && last == '\'') || (first == '"' && last == '"')) {
        // A lone quote character is both the first and the last character, so it becomes the empty
        // string.
        if (n == 1) return py::str("");
        // Only the outer pair is removed: "''x''" becomes "'x'".
        return kx::steal(PyUnicode_Substring(s, 1, n - 1));
    }
    return py::reinterpret_borrow<py::object>(text);
}

}  // namespace

void extract_nested_variables(Walk& w, py::handle node, py::handle variables) {
    // In direct mode recursion stays native; otherwise each child is passed to the Python-level
    // _extract_nested_variables through w.call, so every level goes through that method.
    auto recurse = [&](py::handle child) {
        if (w.direct)
            extract_nested_variables(w, child, variables);
        else
            w.call(KX_NAME("_extract_nested_variables"), child, variables);
    };
    DepthGuard guard(w);
    switch (kx::astn::kind_of(node)) {
        case Kind::Name:
            append_item(variables, node_attr(node, KX_NAME("id")));
            return;
        // Only a chain's base Name is recorded, never the attribute names; a.b.c adds "a", and
        // f().x adds nothing.
        case Kind::Attribute: {
            py::object current = node_attr(node, KX_NAME("value"));
            size_t rounds = 0;
            while (kx::astn::kind_of(current) == Kind::Attribute) {
                kx::poll_signals(rounds);
                current = node_attr(current, KX_NAME("value"));
            }
            if (kx::astn::kind_of(current) == Kind::Name) append_item(variables, node_attr(current, KX_NAME("id")));
            return;
        }
        case Kind::Dict: {
            for (py::handle k : node_attr(node, KX_NAME("keys")))
                if (!k.is_none()) recurse(k);
            for (py::handle v : node_attr(node, KX_NAME("values"))) recurse(v);
            return;
        }
        case Kind::List:
        case Kind::Tuple:
            for (py::handle e : node_attr(node, KX_NAME("elts"))) recurse(e);
            return;
        // The called function itself is not walked, only its arguments and keyword values, so f(x)
        // adds "x" but not "f".
        case Kind::Call:
            for (py::handle a : node_attr(node, KX_NAME("args"))) recurse(a);
            for (py::handle k : node_attr(node, KX_NAME("keywords"))) recurse(node_attr(k, KX_NAME("value")));
            return;
        // Both the container and the index are walked: d[k] adds "d" and "k".
        case Kind::Subscript:
            recurse(node_attr(node, KX_NAME("value")));
            recurse(node_attr(node, KX_NAME("slice")));
            return;
        case Kind::BinOp:
            recurse(node_attr(node, KX_NAME("left")));
            recurse(node_attr(node, KX_NAME("right")));
            return;
        case Kind::JoinedStr:
            // Literal text pieces of an f-string hold no names; only the expression of each
            // FormattedValue is walked, so f"{user.name}" adds "user".
            for (py::handle v : node_attr(node, KX_NAME("values")))
                if (kx::astn::kind_of(v) == Kind::FormattedValue) recurse(node_attr(v, KX_NAME("value")));
            return;
        case Kind::IfExp:
            recurse(node_attr(node, KX_NAME("test")));
            recurse(node_attr(node, KX_NAME("body")));
            recurse(node_attr(node, KX_NAME("orelse")));
            return;
        // Every other kind adds nothing and is not entered; for example, -x (UnaryOp), a
        // comparison or a lambda yields no names.
        default:
            return;
    }
}

namespace {

// Holds the constants and variable names gathered across every argument of one call, with repeats
// and in order; both lists are deduplicated only at the end.
struct ArgState {
    py::list constants;
    py::list arg_variables;
    // The exact-str items of arg_variables, for membership tests in constant
    // time; any other kind of item sends the test to the list itself.
    py::set variable_index;
    // Once a non-exact-str name is added this becomes false and stays false; the set then stops
    // growing, and every later test scans the list.
    bool index_complete = true;

    void add_variable(py::handle name) {
        append_item(arg_variables, name);
        if (!PyUnicode_CheckExact(name.ptr())) {
            index_complete = false;
        } else if (index_complete && PySet_Add(variable_index.ptr(), name.ptr()) < 0) {
            throw py::error_already_set();
        }
    }

    // name in arg_variables
    bool has_variable(py::handle name) {
        // The set answers only while it mirrors every item and the probe is an exact str; a str
        // subclass or any other object is looked up in the list with ==.
        if (index_complete && PyUnicode_CheckExact(name.ptr())) {
            int r = PySet_Contains(variable_index.ptr(), name.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }
        return contains(arg_variables, name);
    }
};

void nested_walk(Walk& w, py::handle node, py::handle variables) {
    if (w.direct)
        extract_nested_variables(w, node, variables);
    else
        w.call(KX_NAME("_extract_nested_variables"), node, variables);
}

// Returns the display text of one argument value and records into st the constants and variable
// names it holds.
py::object extract_value(Walk& w, ArgState& st, py::handle v) {
    switch (kx::astn::kind_of(v)) {
        case Kind::Constant: {
            py::object value = node_attr(v, KX_NAME("value"));
            if (PyUnicode_Check(value.ptr())) {
                // A str constant is recorded raw but shown as its repr: "abc" records abc and
                // returns 'abc', keeping the quotes in a positional argument.
                st.constants.append(value);
                return kx::repr_of(value);
            }
            // Other constants use str() for both the record and the display: 5 gives "5", None
            // gives "None".
            py::str text = kx::str_of(value);
            st.constants.append(text);
            return text;
        }
        case Kind::Name: {
            py::object id = node_attr(v, KX_NAME("id"));
            st.add_variable(id);
            return id;
        }
        case Kind::Attribute: {
            py::list parts;
            py::object current = py::reinterpret_borrow<py::object>(v);
            size_t rounds = 0;
            while (kx::astn::kind_of(current) == Kind::Attribute) {
                kx::poll_signals(rounds);
                // Attribute names are gathered outermost first and then reversed: os.path.join
                // collects join, path, os and gives "os.path.join", recording "os"; a non-Name
                // base leaves only the attribute names.
                parts.append(node_attr(current, KX_NAME("attr")));
                current = node_attr(current, KX_NAME("value"));
            }
            if (kx::astn::kind_of(current) == Kind::Name) {
                py::object id = node_attr(current, KX_NAME("id"));
                parts.append(id);
                st.add_variable(id);
            }
            if (PyList_Reverse(parts.ptr()) < 0) throw py::error_already_set();
            return kx::steal(PyUnicode_Join(KX_NAME(".").ptr(), parts.ptr()));
        }
        case Kind::Call: {
            CallInfo ci = call_info(w, v);
            // A call value shows its callee, so x.y.z() gives "z"; a callee that is not a name
            // chain gives "<call>".
            if (ci) return ci.callee;
            return py::str("<call>");
        }
        case Kind::List:
        case Kind::Tuple:
        case Kind::Dict: {
            // Names inside a container are each added once, and the display is the unparsed
            // literal: [a, 1] gives "[a, 1]" and records "a".
            py::list vars;
            nested_walk(w, v, vars);
            for (py::handle name : vars)
                if (!st.has_variable(name)) st.add_variable(name);
            return unparse(v);
        }
        default:
            try {
                return unparse(v);
            } catch (py::error_already_set& e) {
                // Only Exception subclasses turn into "<expr>"; an interrupt or SystemExit still
                // propagates.
                if (!e.matches(PyExc_Exception)) throw;
                return py::str("<expr>");
            }
    }
}

}  // namespace

namespace {

// Shapes of argument values that the extraction handles without fail: a tree
// this shallow can neither exhaust the recursion limits (native walk,
// renderer, or ast.unparse with its few interpreter frames per level), and
// its constants all have a text (a huge integer has none).
constexpr int kQuietHeight = 40;
// arguments_quiet also requires at least this many levels of room between w.depth and w.max_depth.
constexpr int kQuietBudget = 400;

// python -b or -bb: unparsing a bytes constant may then warn. Fixed at start-up.
bool bytes_warnings_on() {
    // The function-local static reads sys.flags once, on the first call, and keeps the result for
    // the rest of the run.
    static const bool on = [] {
        py::object flags = kx::cached_module("sys").attr("flags");
        return kx::truthy(flags.attr("bytes_warning"));
    }();
    return on;
}

// True only when the subtree fits within height_left levels and every leaf is a Name or an
// accepted constant; each step into a field costs one level, while a list field costs no extra
// level.
bool quiet_value(PyObject* node, int height_left) {
    if (height_left <= 0) return false;
    Kind k = kx::astn::kind_of(py::handle(node));
    if (k == Kind::Name) return true;
    if (k == Kind::Constant) {
        py::object value = node_attr(node, KX_NAME("value"));
        PyObject* v = value.ptr();
        // bool is a PyLong subclass, so True takes this branch and passes; an int outside the long
        // long range, such as 2**63, overflows and fails.
        if (PyLong_Check(v)) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(v, &overflow);
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            return overflow == 0;
        }
        // str(bytes) warns under -b.
        if (PyBytes_Check(v)) return !bytes_warnings_on();
        // Any other constant object, such as a tuple placed in a hand-built tree, fails.
        return PyUnicode_Check(v) || PyFloat_Check(v) || PyComplex_Check(v) || v == Py_None || v == Py_Ellipsis;
    }
    // A field value that is neither an AST node nor one of the accepted leaves makes the whole
    // check fail.
    if (!kx::astn::is_ast(py::handle(node))) return false;
    PyObject* fields = node_walk_fields(Py_TYPE(node), py::handle(node));
    Py_ssize_t nf = PyTuple_GET_SIZE(fields);
    for (Py_ssize_t i = 0; i < nf; ++i) {
        PyObject* value = node_field(node, PyTuple_GET_ITEM(fields, i));
        // A field that cannot be read makes the check fail.
        if (!value) return false;
        py::object hold = py::reinterpret_steal<py::object>(value);
        if (value == Py_None) continue;
        if (PyList_CheckExact(value)) {
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value); ++j) {
                PyObject* item = PyList_GET_ITEM(value, j);
                if (item == Py_None) continue;  // dict unpacking keys
                if (!quiet_value(item, height_left - 1)) return false;
            }
        } else if (!quiet_value(value, height_left - 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// True only when the fast path cannot fail: direct mode, enough recursion room, ast.unparse still
// identical to original_ast_unparse(), and args and keywords held as exact lists in the node's
// instance dict.
bool arguments_quiet(Walk& w, py::handle node) {
    if (!w.direct || w.max_depth - w.depth < kQuietBudget) return false;
    py::handle unparse_fn = original_ast_unparse();
    if (!unparse_fn) return false;
    PyObject* now = PyObject_GetAttr(kx::cached_module("ast").ptr(), KX_NAME("unparse").ptr());
    if (!now) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(now);  // the module holds it; only its identity matters here
    if (now != unparse_fn.ptr()) return false;
    // The instance dict is read directly, so no attribute hooks run; a node without a plain dict
    // fails the check.
    PyObject* d = kx::instance_dict(node.ptr());
    if (!d || !PyDict_CheckExact(d)) return false;
    PyObject* args = PyDict_GetItemWithError(d, KX_NAME("args").ptr());
    // keywords is fetched only after args is found; a missing key and a lookup error both clear
    // any error and give false.
    PyObject* keywords = args ? PyDict_GetItemWithError(d, KX_NAME("keywords").ptr()) : nullptr;
    if (!args || !keywords || !PyList_CheckExact(args) || !PyList_CheckExact(keywords)) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args); ++i)
        if (!quiet_value(PyList_GET_ITEM(args, i), kQuietHeight)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keywords); ++i) {
        PyObject* kw = PyList_GET_ITEM(keywords, i);
        if (kx::astn::kind_of(py::handle(kw)) != Kind::keyword) return false;
        PyObject* kd = kx::instance_dict(kw);
        if (!kd || !PyDict_CheckExact(kd)) return false;
        PyObject* arg = PyDict_GetItemWithError(kd, KX_NAME("arg").ptr());
        PyObject* value = arg ? PyDict_GetItemWithError(kd, KX_NAME("value").ptr()) : nullptr;
        if (!arg || !value) {
            PyErr_Clear();
            return false;
        }
        // arg is None for a **mapping keyword; otherwise it must be a str.
        if (arg != Py_None && !PyUnicode_Check(arg)) return false;
        if (!quiet_value(value, kQuietHeight)) return false;
    }
    return true;
}

// Example: f(a.b, 3, key="x") gives positional ["a.b","3"], keyword_args {"key":"x"}, constants
// ["3","x"], arg_variables ["a"] and nested_variables {"__pos_0":["a"]}.
py::object extract_call_arguments(Walk& w, py::handle node) {
    py::list positional;
    py::list keyword_names;
    py::list keyword_values;
    ArgState st;
    py::dict nested;

    py::object args = node_attr(node, KX_NAME("args"));
    Py_ssize_t idx = 0;
    for (py::handle arg : args) {
        positional.append(extract_value(w, st, arg));
        py::list vars;
        nested_walk(w, arg, vars);
        // The walk's own list is passed with reuse in direct mode, so a list with no repeats is
        // stored as it is.
        if (PyList_GET_SIZE(vars.ptr()) > 0) nested[position_key(idx)] = dedupe(vars, w.direct);
        ++idx;
    }
    py::object keywords = node_attr(node, KX_NAME("keywords"));
    for (py::handle kw : keywords) {
        py::object name = node_attr(kw, KX_NAME("arg"));
        // A None name is **kwargs unpacking: it gets no keyword entry and no nested variables.
        if (name.is_none()) continue;
        py::object value = node_attr(kw, KX_NAME("value"));
        keyword_names.append(name);
        if (is_secret_literal(name, value)) {
            // A credential's text never reaches a record.
            keyword_values.append(redaction_marker());
            st.constants.append(redaction_marker());
        } else {
            keyword_values.append(extract_value(w, st, value));
        }
        py::list vars;
        nested_walk(w, value, vars);
        if (PyList_GET_SIZE(vars.ptr()) > 0) nested[name] = dedupe(vars, w.direct);
    }
    // st's lists belong to this call, so reuse lets a repeat-free list be returned without a copy.
    py::list constants = dedupe(st.constants, true);
    py::list arg_variables = dedupe(st.arg_variables, true);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(constants.ptr()); ++i) {
        // Stripping runs after deduplication, so "x" and "'x'" both stay and both end up as "x";
        // PyList_SetItem takes over the new reference and releases the old item.
        py::object stripped = strip_quotes(PyList_GET_ITEM(constants.ptr(), i));
        if (PyList_SetItem(constants.ptr(), i, stripped.release().ptr()) < 0) throw py::error_already_set();
    }
    // keyword names are unique, so the mapping is the pairs in order, each value
    // quote-stripped.
    py::dict kw_stripped;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keyword_names.ptr()); ++i) {
        py::object v = strip_quotes(PyList_GET_ITEM(keyword_values.ptr(), i));
        if (PyDict_SetItem(kw_stripped.ptr(), PyList_GET_ITEM(keyword_names.ptr(), i), v.ptr()) < 0)
            throw py::error_already_set();
    }

    py::dict result;
    result[KX_NAME("positional_args")] = positional;
    result[KX_NAME("keyword_args")] = kw_stripped;
    result[KX_NAME("constants")] = constants;
    result[KX_NAME("arg_variables")] = arg_variables;
    result[KX_NAME("nested_variables")] = nested;
    return result;
}

}  // namespace kx::scan
