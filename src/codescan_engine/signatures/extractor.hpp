// FeatureSignatureExtractor: the signature pass (one record per class,
// module-level function and method of a file) and the context pass (imports,
// module, decorators, class, comments and semantic role of each record).
//
// Every operation exists as a Python-visible method of the class and as a
// native function. An operation reaches the others natively when nothing of
// the class is overridden for the instance (a subclass or a patched method),
// and through the instance (self.<name>) otherwise, as a Python class would.
#pragma once

#include "py.hpp"

#include <vector>

namespace kx::scan::sig {

// How one operation reaches the others.
struct Ex {
    py::handle self;
    bool direct;  // true: nothing is overridden, call natively
};
Ex ex_for(py::handle self);

// ---- signature pass
py::object extract_from_source(const Ex& x, py::handle source);
void visit_module(const Ex& x, py::handle node);
void visit_class(const Ex& x, py::handle node);
void visit_function(const Ex& x, py::handle node, bool is_async);  // the visit hook
// Nodes below which a class or function definition may stand.
bool may_hold_definitions(py::handle node);
// True for a parser node whose fields other than its statement lists (body,
// orelse, finalbody, handlers, cases) hold no statement: a module, a
// definition, a compound statement, an exception handler or a match case.
bool holds_statements_only_in_lists(py::handle node);
// True for the name of such a statement list field.
bool is_statement_field(PyObject* name);
void record_function(const Ex& x, py::handle node, py::handle is_async);  // _visit_function
py::object current_qualname(py::handle self);                      // str or None
py::list decorator_names(py::handle decorator_list);
py::list parse_args(const Ex& x, py::handle args_node);
py::object return_annotation(const Ex& x, py::handle node);  // str or None
py::object ast_to_str(const Ex& x, py::handle node);         // str or None
py::object first_line_docstring(py::handle node);            // str or None
py::object module_name_of(py::handle file_path);             // str or None
py::object normalize_qualified_name(const Ex& x, py::handle qualname);
py::object hash_id(py::handle file_path, py::handle lineno, py::handle qualname);

// ---- context pass
py::object extract_context(const Ex& x, py::handle signatures, py::handle source);
py::list extract_imports(py::handle tree);
// The same for a tree that the parser made (`parsed`: only statement lists
// are entered below compound statements), given the sorted line numbers
// (from 1) outside which no import statement of the tree stands; null: any line.
py::list extract_imports_on(py::handle tree, bool parsed, const std::vector<long long>* lines);
py::list comments_before(py::handle source_lines, py::handle lineno);
py::object infer_role(py::handle sig, py::handle source);

// ---- the class and the module functions
void add_signature_methods(py::handle cls);  // constructor .. _hash_id, in class order
void add_context_methods(py::handle cls);    // extract_context .. _infer_role
py::object build_extractor_class(py::module_ m);
void bind_entry_points(py::module_ m);

}  // namespace kx::scan::sig
