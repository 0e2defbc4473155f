// Class, function and Streamlit event-handler scopes.
#include "detection/scanner.hpp"
#include "matching/matchers.hpp"
#include "matching/vocab.hpp"

namespace kx::scan {

using kx::astn::Kind;

// Sets current_class to the class name and pushes a "class:" scope for the walk of the body, then
// pops the scope and sets current_class back to None.
void visit_class_def(Walk& w, py::handle node) {
    py::object name = node_attr(node, KX_NAME("name"));
    py::setattr(w.self, KX_NAME("current_class"), name);
    w.push_scope(kx::log::concat({KX_NAME("class:"), name}));
    if (w.debug_on()) w.debug_line(kx::log::concat({KX_NAME("Entering class: "), name}));
    w.generic_visit(node);
    w.pop_scope();
    py::setattr(w.self, KX_NAME("current_class"), Py_None);
    if (w.debug_on()) w.debug_line(kx::log::concat({KX_NAME("Exiting class: "), name}));
}

// The decorator check runs before the scope is pushed, so it sees the enclosing scope; the
// arguments, decorators and body are then walked under "func:<name>".
void visit_function_def(Walk& w, py::handle node, bool is_async) {
    py::object func_name = node_attr(node, KX_NAME("name"));
    if (w.direct)
        check_tool_decorators(w.self, node);
    else
        w.call(KX_NAME("_check_tool_decorators"), node);
    w.push_scope(kx::log::concat({KX_NAME("func:"), func_name}));
    if (w.debug_on())
        w.debug_line(kx::log::concat(
            {is_async ? KX_NAME("Entering async function: ") : KX_NAME("Entering function: "), func_name}));
    w.generic_visit(node);
    w.pop_scope();
    if (w.debug_on())
        w.debug_line(kx::log::concat(
            {is_async ? KX_NAME("Exiting async function: ") : KX_NAME("Exiting function: "), func_name}));
}

// Only an if whose test is a recognised Streamlit event call opens a scope; generic_visit then
// walks the test, the body and the else branch all under "handler:<name>".
void visit_if(Walk& w, py::handle node) {
    py::object handler_name =
        w.direct ? detect_streamlit_handler(w, node) : w.call(KX_NAME("_detect_streamlit_handler"), node);
    if (handler_name.is_none()) {
        w.generic_visit(node);
        return;
    }
    w.push_scope(kx::log::concat({KX_NAME("handler:"), handler_name}));
    if (w.debug_on()) w.debug_line(kx::log::concat({KX_NAME("Entering Streamlit handler: "), handler_name}));
    w.generic_visit(node);
    w.pop_scope();
    if (w.debug_on()) w.debug_line(kx::log::concat({KX_NAME("Exiting Streamlit handler: "), handler_name}));
}

// For `if st.button("Run model"):` the call name st.button ends in button; if that is in the event
// patterns, the result is "button:Run_model". A test that is not a call, a call with no name, or
// an unlisted method gives None.
py::object detect_streamlit_handler(Walk& w, py::handle node) {
    py::object test = node_attr(node, KX_NAME("test"));
    if (kx::astn::kind_of(test) != Kind::Call) return py::none();
    w.drop_token();  // the table lookups below
    py::object call_name = w.direct ? get_call_name(test) : w.call(KX_NAME("_get_call_name"), test);
    if (!kx::truthy(call_name)) return py::none();
    // call_name.split(".")[-1]
    PyObject* parts = PyUnicode_RSplit(call_name.ptr(), KX_NAME(".").ptr(), 1);
    if (!parts) throw py::error_already_set();
    py::object parts_o = py::reinterpret_steal<py::object>(parts);
    py::object method = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts, PyList_GET_SIZE(parts) - 1));
    if (!in_streamlit_event_patterns(method)) return py::none();
    py::object label = w.direct ? extract_first_string_arg(test) : w.call(KX_NAME("_extract_first_string_arg"), test);
    // An empty or missing label gives "<method>:handler"; a present one is cut to 30 characters
    // before blanks become underscores and quotes are removed, so the result may end up shorter
    // than 30.
    if (kx::truthy(label)) {
        // label[:30].replace(" ", "_").replace('"', "").replace("'", "")
        py::object cut = label[py::slice(py::none(), py::int_(30), py::none())];
        py::object safe = cut.attr("replace")(" ", "_").attr("replace")("\"", "").attr("replace")("'", "");
        return kx::log::concat({method, KX_NAME(":"), safe});
    }
    return kx::log::concat({method, KX_NAME(":handler")});
}

// Only the first positional argument counts, and only when it is a str constant; a label given by
// keyword, as an f-string or as a name gives None.
py::object extract_first_string_arg(py::handle call_node) {
    py::object args = node_attr(call_node, KX_NAME("args"));
    if (!kx::truthy(args)) return py::none();
    py::object first = args[py::int_(0)];
    if (kx::astn::kind_of(first) == Kind::Constant) {
        py::object value = node_attr(first, KX_NAME("value"));
        if (PyUnicode_Check(value.ptr())) return value;
    }
    return py::none();
}

}  // namespace kx::scan
