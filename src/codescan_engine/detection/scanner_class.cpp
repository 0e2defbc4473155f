// The ASTScanner class: constructor, scan_source and the visitor's own
// operations, added in the class's method order around the matchers and the
// metadata operations.
#include "detection/scanner.hpp"
#include "scanner_core.hpp"
#include "detection/call_names.hpp"
#include "matching/matchers.hpp"
#include "metadata/metadata.hpp"

namespace kx::scan {

namespace {

// Per-scan state is kept as plain attributes that scan_source and the dispatch-mode walk read back
// from self; calling __init__ again resets all of them.
void init(py::handle self, py::handle file_path, py::handle source) {
    py::setattr(self, KX_NAME("file_path"), file_path);
    py::setattr(self, KX_NAME("source"), source);
    py::setattr(self, KX_NAME("detections"), py::list());
    py::setattr(self, KX_NAME("scope_stack"), py::list());
    py::setattr(self, KX_NAME("imports"), py::dict());
    py::setattr(self, KX_NAME("current_class"), py::none());
}

// The C-level __init__ takes file_path and source positionally or by keyword; on bad arguments it
// returns null with the error set, and c_entry turns a thrown Python error into the same.
PyObject* init_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"file_path", "source", nullptr};
    PyObject* file_path = nullptr;
    PyObject* source = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__init__", const_cast<char**>(kwlist), &file_path, &source))
        return nullptr;
    return kx::c_entry([&] {
        init(self, file_path, source);
        return py::none().release().ptr();
    });
}

py::object scan_source(py::handle self) {
    // The mode is fixed once per scan: direct only when is_plain_scanner finds nothing overridden.
    bool direct = is_plain_scanner(self);
    Walk w(self, direct);
    py::object file_path = py::getattr(self, KX_NAME("file_path"));
    try {
        py::object tree = parse_cached(py::getattr(self, KX_NAME("source")), file_path);
        if (direct) {
            // begin_direct must fill the caches before the first visit, because the direct walk
            // reads them instead of self's attributes.
            w.begin_direct();
            w.visit(tree);
        } else {
            // Dispatch mode goes through self.visit, so overridden or patched visitor methods run
            // as they would in a Python subclass.
            PyObject* r = PyObject_CallMethodOneArg(self.ptr(), KX_NAME("visit").ptr(), tree.ptr());
            if (!r) throw py::error_already_set();
            Py_DECREF(r);
        }
        // log_debug takes a callable, so the detection count is computed only when the message is
        // actually built.
        log_debug([&] {
            py::object dets = py::getattr(self, KX_NAME("detections"));
            Py_ssize_t n = PyObject_Length(dets.ptr());
            if (n < 0) throw py::error_already_set();
            return kx::log::concat({KX_NAME("Scanned "), file_path, KX_NAME(": "), py::int_(n),
                                    KX_NAME(" detections")});
        });
        // Read back from self, so the list returned is whatever the detections attribute holds
        // after the walk.
        return py::getattr(self, KX_NAME("detections"));
    } catch (py::error_already_set& e) {
        // Syntax errors are logged and then re-raised, so the caller still sees the failure.
        if (e.matches(PyExc_SyntaxError)) {
            log_lazy(kx::log::WARNING, [&] {
                return kx::log::concat({KX_NAME("Syntax error in "), file_path, KX_NAME(": "), e.value()});
            });
            throw;
        }
        // A recursion error returns the detections gathered so far instead of failing the scan.
        if (e.matches(PyExc_RecursionError)) {
            log_lazy(kx::log::WARNING, [&] {
                return kx::log::concat(
                    {KX_NAME("Recursion limit reached while scanning "), file_path, KX_NAME(", skipping")});
            });
            return py::getattr(self, KX_NAME("detections"));
        }
        throw;
    }
}

// A visit operation bound as a method, walking in dispatch mode.
template <void (*F)(Walk&, py::handle)>
void add_visit(py::handle cls, const char* name) {
    // Each call builds a fresh dispatch-mode Walk, so a visit method called from Python never
    // relies on direct-mode caches.
    kx::add_method(
        cls, name,
        [](py::handle self, py::handle node) {
            Walk w(self, false);
            F(w, node);
        },
        py::arg("node"));
}

// Plain and async function definitions share one visitor, told apart by the flag.
void visit_function_plain(Walk& w, py::handle node) { visit_function_def(w, node, false); }
void visit_function_async(Walk& w, py::handle node) { visit_function_def(w, node, true); }

}  // namespace

py::object build_scanner_class(py::module_ m) {
    py::object ast = py::reinterpret_borrow<py::object>(kx::cached_module("ast"));
    py::object node_visitor = ast.attr("NodeVisitor");
    std::string modname = py::str(m.attr("__name__"));
    // Deriving from ast.NodeVisitor means a node kind with no visit_ method of its own falls back
    // to NodeVisitor's generic_visit in dispatch mode.
    py::object cls = kx::make_class("ASTScanner", py::make_tuple(node_visitor), modname.c_str());

    // A method descriptor of its own: a function named __init__ would be taken
    // for a bound C++ type's constructor by the binding layer.
    kx::set_init(cls, &init_entry);
    kx::add_method(cls, "scan_source", [](py::handle self) { return scan_source(self); });

    add_visit<visit_import>(cls, "visit_Import");
    add_visit<visit_import_from>(cls, "visit_ImportFrom");
    add_visit<visit_class_def>(cls, "visit_ClassDef");
    add_visit<visit_function_plain>(cls, "visit_FunctionDef");
    add_visit<visit_function_async>(cls, "visit_AsyncFunctionDef");
    add_visit<visit_if>(cls, "visit_If");
    kx::add_method(cls, "_detect_streamlit_handler", [](py::handle self, py::handle node) {
        Walk w(self, false);
        return detect_streamlit_handler(w, node);
    }, py::arg("node"));
    // This and the other helpers bound with a self they ignore depend only on the node passed in.
    kx::add_method(cls, "_get_call_name", [](py::handle self, py::handle node) { return get_call_name(node); },
                   py::arg("node"));
    kx::add_method(cls, "_extract_first_string_arg",
                   [](py::handle self, py::handle call_node) { return extract_first_string_arg(call_node); },
                   py::arg("call_node"));
    kx::add_method(cls, "_extract_nested_variables", [](py::handle self, py::handle node, py::handle variables) {
        Walk w(self, false);
        extract_nested_variables(w, node, variables);
    }, py::arg("node"), py::arg("variables"));
    kx::add_method(cls, "extract_call_arguments", [](py::handle self, py::handle node) {
        Walk w(self, false);
        return extract_call_arguments(w, node);
    }, py::arg("node"));
    add_visit<visit_call>(cls, "visit_Call");
    add_visit<visit_assign>(cls, "visit_Assign");
    kx::add_method(cls, "_extract_prompt_from_value",
                   [](py::handle self, py::handle node) { return extract_prompt_from_value(node); },
                   py::arg("node"));
    kx::add_method(cls, "_extract_prompts_from_kwargs",
                   [](py::handle self, py::handle node, py::handle constructor_name) {
                       Walk w(self, false);
                       extract_prompts_from_kwargs(w, node, constructor_name);
                   },
                   py::arg("node"), py::arg("constructor_name"));
    // Always uses the native extractor, whereas call_info, used inside the walk, honours a patched
    // _extract_call_info.
    kx::add_method(cls, "_extract_call_info", [](py::handle self, py::handle node) {
        Walk w(self, false);
        return call_info_dict(call_info_native(w, node));
    }, py::arg("node"));
    kx::add_method(cls, "_get_full_attribute_name",
                   [](py::handle self, py::handle node) { return full_attribute_name(node); }, py::arg("node"));

    register_matcher_methods(cls);

    kx::add_method(cls, "_get_enclosing_context", [](py::handle self) { return enclosing_context(self); });
    kx::add_method(cls, "_generate_feature_id",
                   [](py::handle self, py::handle file_path, py::handle line, py::handle callee) {
                       return generate_feature_id(file_path, line, callee);
                   },
                   py::arg("file_path"), py::arg("line"), py::arg("callee"));

    register_metadata_methods(cls);

    // Must run last, after every method is added, since is_plain_scanner compares the class
    // against this snapshot to choose direct mode.
    snapshot_scanner_class(cls, node_visitor);
    return cls;
}

}  // namespace kx::scan
