// The detection visitor's own parts: one walk's state and the operations of
// ASTScanner that the visitor itself defines.
//
// Every operation runs in one of two modes:
//  * dispatch mode: the Python-visible method was called (or a subclass or a
//    patched method is in play); every other operation, the state attributes
//    and the walk of children are reached through attribute lookup on `self`,
//    exactly as a Python class would do it;
//  * direct mode: scan_source found nothing overridden; the walk is a native
//    recursion and the operations call each other natively, with the state
//    lists cached for the length of the scan.
#pragma once

#include "py.hpp"
#include "log.hpp"
#include "ast_nodes.hpp"
#include "native_stack.hpp"

#include <string>
#include <vector>

namespace kx::scan {

// getattr(node, name) for a syntax-tree node: its instance dict first (where
// the parser puts every field), the full lookup otherwise.
inline py::object node_attr(py::handle node, py::handle name) {
    if (PyObject* d = kx::instance_dict(node.ptr())) {
        PyObject* v = PyDict_GetItemWithError(d, name.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return kx::steal(PyObject_GetAttr(node.ptr(), name.ptr()));
}

// list.append(item): natively for an exact list, through its own append
// method otherwise.
inline void append_item(py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
        return;
    }
    PyObject* r = PyObject_CallMethodOneArg(list.ptr(), KX_NAME("append").ptr(), item.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// d[key] = value for a record dict being built.
inline void put_item(PyObject* d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d, key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The float 1.0 of the records' confidence, made once.
inline py::handle float_one() {
    static PyObject* v = PyFloat_FromDouble(1.0);
    return v;
}

// The number of Python frames on the current thread's stack: native recursion
// that stands for Python recursion counts its levels against the interpreter's
// limit less these (from 3.12 on, Py_EnterRecursiveCall counts against a limit
// of the C stack's own, not against sys.getrecursionlimit()).
int python_frame_depth();

struct Walk {
    Walk(py::handle self_, bool direct_);

    py::handle self;
    bool direct;

    // Direct-mode caches (filled by begin_direct()).
    py::object file_path;
    py::object detections;
    py::object scope_stack;
    py::object imports;
    py::object context;  // cached enclosing context; null when stale
    kx::log::Logger log;
    bool debug = false;
    int depth = 0;
    int max_depth = 0;
    // The C stack bound of the thread that walks, and the rounds of the
    // direct walk (for polling signals).
    kx::stack::Limit stack_limit = kx::stack::limit();
    size_t rounds = 0;

    // The pattern registry's quiet token (see registry_api.hpp): passed from
    // one match of the walk to the next, and dropped (made 0) by every step
    // in between that might run interpreter code: a Python function or
    // method, a finalizer, a signal handler. Only a direct walk whose state
    // lists hold nothing but texts (quiet_ok) passes it at all.
    uint64_t reg_token = 0;
    bool quiet_ok = false;
    // Advances with every step that may have run interpreter code (every
    // dropped token, every match that gave none back): a fact learnt about
    // the module's tables holds while it stays the same.
    uint64_t quiet_epoch = 1;
    void drop_token() {
        reg_token = 0;
        ++quiet_epoch;
    }
    // The last table found to answer `in` without running interpreter code,
    // and the epoch it was found in.
    PyObject* quiet_table = nullptr;
    uint64_t quiet_table_epoch = 0;
    // The epoch of the last look at the scanner's tables that found them as
    // they were (0: none).
    uint64_t tables_epoch = 0;

    void begin_direct();
    bool quiet_state() const;

    // State access.
    py::object get_file_path();
    void append_detection(py::handle record);
    void push_scope(py::handle entry);
    void pop_scope();
    py::object current_context();
    py::object feature_id(py::handle line, py::handle callee);

    // Logging.
    bool debug_on();
    void debug_line(py::handle message);

    // Walk.
    void visit(py::handle node);
    void generic_visit(py::handle node);
    // visit() of a node whose kind is known (direct mode).
    void visit_kind(py::handle node, kx::astn::Kind kind);
    // One child met by generic_visit (direct mode): visited when it is a node.
    void visit_child(PyObject* child);

    // Calls an operation of `self` by name in dispatch mode.
    py::object call(py::handle name, py::handle a);
    py::object call(py::handle name, py::handle a, py::handle b);
};

// RAII depth guard for native recursion (walk and nested-variable walk).
class DepthGuard {
public:
    explicit DepthGuard(Walk& w);
    ~DepthGuard();
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    Walk& w_;
};

// ---- call names and imports
struct CallInfo {
    py::object full_call;  // null when there is no CallInfo
    py::object callee;
    explicit operator bool() const { return static_cast<bool>(full_call); }
};
CallInfo call_info_native(Walk& w, py::handle call_node);
CallInfo call_info(Walk& w, py::handle call_node);          // honours a patched _extract_call_info
py::object call_info_dict(const CallInfo& ci);                 // dict or None
py::object get_call_name(py::handle call_node);                // str or None
void visit_import(Walk& w, py::handle node);
void visit_import_from(Walk& w, py::handle node);

// ---- scopes
void visit_class_def(Walk& w, py::handle node);
void visit_function_def(Walk& w, py::handle node, bool is_async);
void visit_if(Walk& w, py::handle node);
py::object detect_streamlit_handler(Walk& w, py::handle node);  // str or None
py::object extract_first_string_arg(py::handle call_node);     // str or None

// ---- call arguments
py::object extract_call_arguments(Walk& w, py::handle call_node);
void extract_nested_variables(Walk& w, py::handle node, py::handle variables);
// ast.unparse(node) text, natively for simple shapes.
py::object unparse(py::handle node);
// The native renderer only; null when the shape is not covered (for tests).
py::object unparse_native(py::handle node);

// ---- call records and prompt definitions
void visit_call(Walk& w, py::handle node);
void visit_assign(Walk& w, py::handle node);
py::object extract_prompt_from_value(py::handle node);  // (text, is_fstring)
// The text of an f-string node: literal parts as they are, a field that is a
// plain name as "{name}", any other field as "{...}"; *has_fields tells
// whether it had a field.
py::str fstring_text(py::handle joined_str, bool* has_fields = nullptr);
void extract_prompts_from_kwargs(Walk& w, py::handle node, py::handle constructor_name);

// ---- class, walker and entry points
py::object build_scanner_class(py::module_ m);
py::object build_file_walker(py::module_ m);
py::list walk_python_files(py::handle root_path);
void bind_entry_points(py::module_ m);

// Records ASTScanner's and NodeVisitor's operations as they stand, for
// is_plain_scanner(); called once the class is complete.
void snapshot_scanner_class(py::handle cls, py::handle node_visitor);

}  // namespace kx::scan
