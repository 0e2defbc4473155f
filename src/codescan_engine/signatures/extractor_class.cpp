// The FeatureSignatureExtractor class: constructor and methods, in class order.
#include "signatures/extractor.hpp"

#include "py_ops.hpp"
#include "scanner_core.hpp"

namespace kx::scan::sig {

namespace {

// Given the finished class and its ast.NodeVisitor base once both method sets are added; ex_for
// asks it, per instance, whether every method of the class is still the native one.
kx::NativeMethods g_check;

// The class's __init__, taking exactly one argument, file_path, by position or keyword. It sets
// file_path, an empty signatures list and an empty _qualname_stack, and then _module_name. A
// Python error from any step is restored as the current exception and null is returned, so the
// constructor call raises it.
PyObject* init_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"file_path", nullptr};
    PyObject* file_path = nullptr;
    // The "O:__init__" format takes one object; a missing or extra argument fails here with a
    // TypeError that names __init__.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__init__", const_cast<char**>(kwlist), &file_path))
        return nullptr;
    try {
        py::handle s(self);
        py::setattr(s, KX_NAME("file_path"), file_path);
        py::setattr(s, KX_NAME("signatures"), py::list());
        py::setattr(s, KX_NAME("_qualname_stack"), py::list());
        // Goes through the instance, so a subclass that overrides _extract_module_name gets its
        // own result here; file_path is already set when it runs.
        py::setattr(s, KX_NAME("_module_name"), call_self(s, KX_NAME("_extract_module_name"), {file_path}));
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A visit hook bound as a method.
template <void (*F)(const Ex&, py::handle)>
void add_visit(py::handle cls, const char* name) {
    // ex_for runs on every call rather than once at binding time, so a method patched onto an
    // instance later still switches later calls to the instance path.
    kx::add_method(cls, name, [](py::handle self, py::handle node) { F(ex_for(self), node); }, py::arg("node"));
}

// Fits the three-argument visit_function to the two-argument shape add_visit takes; Async is fixed
// at compile time, false for visit_FunctionDef and true for visit_AsyncFunctionDef.
template <bool Async>
void visit_function_hook(const Ex& x, py::handle node) {
    visit_function(x, node, Async);
}

}  // namespace

// direct is true only when g_check finds nothing overridden for this instance; otherwise each
// operation calls the others through self.<name>.
Ex ex_for(py::handle self) { return Ex{self, g_check.all_native(self)}; }

void add_signature_methods(py::handle cls) {
    kx::set_init(cls, &init_entry);

    kx::add_method(
        cls, "extract_from_source",
        [](py::handle self, py::handle source) { return extract_from_source(ex_for(self), source); },
        py::arg("source"));
    // These names follow ast.NodeVisitor's visit_<node class name> lookup, so self.visit(node) on
    // the instance path reaches the same native hooks.
    add_visit<visit_module>(cls, "visit_Module");
    add_visit<visit_class>(cls, "visit_ClassDef");
    add_visit<visit_function_hook<false>>(cls, "visit_FunctionDef");
    add_visit<visit_function_hook<true>>(cls, "visit_AsyncFunctionDef");
    kx::add_method(
        cls, "_visit_function",
        [](py::handle self, py::handle node, py::handle is_async) { record_function(ex_for(self), node, is_async); },
        py::arg("node"), py::arg("is_async"));
    kx::add_method(cls, "_get_current_qualname", [](py::handle self) { return current_qualname(self); });
    // Methods whose lambdas leave self unnamed never consult the instance, so they give the same
    // result on any instance.
    kx::add_method(
        cls, "_decorator_names", [](py::handle, py::handle decorator_list) { return decorator_names(decorator_list); },
        py::arg("decorator_list"));
    kx::add_method(
        cls, "_parse_args", [](py::handle self, py::handle args_node) { return parse_args(ex_for(self), args_node); },
        py::arg("args_node"));
    kx::add_method(
        cls, "_get_return_annotation",
        [](py::handle self, py::handle node) { return return_annotation(ex_for(self), node); }, py::arg("node"));
    kx::add_method(
        cls, "_ast_to_str", [](py::handle self, py::handle node) { return ast_to_str(ex_for(self), node); },
        py::arg("node"));
    kx::add_method(
        cls, "_first_line_docstring", [](py::handle, py::handle node) { return first_line_docstring(node); },
        py::arg("node"));
    kx::add_method(
        cls, "_extract_module_name", [](py::handle, py::handle file_path) { return module_name_of(file_path); },
        py::arg("file_path"));
    kx::add_method(
        cls, "_normalize_qualified_name",
        [](py::handle self, py::handle qualified_name) {
            return normalize_qualified_name(ex_for(self), qualified_name);
        },
        py::arg("qualified_name"));
    kx::add_method(
        cls, "_hash_id",
        [](py::handle, py::handle file_path, py::handle lineno, py::handle qualname) {
            return hash_id(file_path, lineno, qualname);
        },
        py::arg("file_path"), py::arg("lineno"), py::arg("qualname"));
}

void add_context_methods(py::handle cls) {
    kx::add_method(
        cls, "extract_context",
        [](py::handle self, py::handle signatures, py::handle source) {
            return extract_context(ex_for(self), signatures, source);
        },
        py::arg("signatures"), py::arg("source"));
    kx::add_method(
        cls, "_extract_imports", [](py::handle, py::handle tree) { return extract_imports(tree); }, py::arg("tree"));
    kx::add_method(
        cls, "_extract_comments_before",
        [](py::handle, py::handle source_lines, py::handle lineno) { return comments_before(source_lines, lineno); },
        py::arg("source_lines"), py::arg("lineno"));
    kx::add_method(
        cls, "_infer_role", [](py::handle, py::handle sig, py::handle source) { return infer_role(sig, source); },
        py::arg("sig"), py::arg("source"));
}

// The class is created as a subclass of ast.NodeVisitor and placed under the module name of m.
py::object build_extractor_class(py::module_ m) {
    py::object node_visitor = kx::cached_module("ast").attr("NodeVisitor");
    std::string modname = py::str(m.attr("__name__"));
    py::object cls = kx::make_class("FeatureSignatureExtractor", py::make_tuple(node_visitor), modname.c_str());
    add_signature_methods(cls);
    add_context_methods(cls);
    // Taken only after both add_ calls, so the snapshot holds every native method of the class.
    g_check.snapshot(cls, node_visitor);
    return cls;
}

}  // namespace kx::scan::sig
