// What the parts of the scanner module share: the module object, its logger,
// feature identifiers, enclosing contexts and the parsed-tree cache.
// Implemented in scanner_core.cpp.
#pragma once

#include "py.hpp"
#include "log.hpp"
#include "overrides.hpp"

#include <string>
#include <unordered_set>

namespace kx::scan {

// The scanner module object (kestrix.scanner.core.ast_scanner), set at init.
py::handle module();
void set_module(py::handle m);

// The scanner module's own namespace (see overrides.hpp): which of its
// functions a caller replaced.
kx::ModuleNamespace& names();

// The module logger `logger`, looked up on the module at each call so that a
// replaced logger is honoured.
kx::log::Logger logger();

// Logs the str that `build` makes through the module logger when that level is
// enabled; nothing is built otherwise. Every log line of the module goes here.
template <typename Build>
void log_lazy(int level, Build&& build) {
    kx::log::Logger lg = logger();
    if (lg.enabled(level)) lg.log(level, build());
}

// Logs the pieces (str() of those that are no str) joined, when that level is
// enabled.
void log_line(int level, std::initializer_list<py::handle> parts);

// A debug line made by `build` only when debug output is on.
template <typename Build>
void log_debug(Build&& build) {
    log_lazy(kx::log::DEBUG, std::forward<Build>(build));
}

// True when the module logger writes debug lines (for work done only for them).
bool debug_enabled();

// Module attribute lookup at call time (tables, flags, patched functions).
py::object module_attr(py::handle name);

// The text "path:line:name" of an identifier, put together from the bytes for
// an ASCII path and name (str objects) and an int line that fits a long long,
// a path's backslashes made slashes when `slashes`; false, with no error set,
// for anything else, which the caller formats the interpreter's way.
bool ascii_id_text(PyObject* path, PyObject* line, PyObject* name, bool slashes, std::string& out);

// _generate_feature_id(file_path, line, callee): short hash of
// "{path with '\\' -> '/'}:{line}:{callee}"; strict UTF-8.
py::str generate_feature_id(py::handle file_path, py::handle line, py::handle callee);

// _get_enclosing_context() of a scanner instance, from its scope_stack.
py::str enclosing_context(py::handle scanner);

// The ValueError of unpacking `got` values into two names.
[[noreturn]] void raise_unpack_two(Py_ssize_t got);

// ---- parsed trees shared within one piece of work ---------------------------
//
// parse_cached(source, filename) is ast.parse(source, filename), ast.parse
// being looked up at each call (a replaced parser is honoured).
//
//  * Outside any ParseScope it only parses: nothing is kept, and the tree lives
//    as long as its caller holds it.
//  * Inside a ParseScope, equal (file name, text) pairs share one tree: the
//    first parse is kept and every later parse of an equal pair, by any stage,
//    returns that very tree object. Stages must therefore treat the tree as
//    read-only. A parse that fails (SyntaxError and the like) keeps nothing
//    and fails again when asked again.
//  * Scopes nest. Only the outermost one owns the kept trees: when it closes,
//    all of them are dropped at once, whatever the inner scopes did, so no
//    tree outlives the call that opened the outermost scope.
//  * Scopes belong to the thread that opens them: trees kept in one thread
//    are never handed to another.
//
// Who opens one: every entry point that reads a file and runs several stages
// on its text opens a scope for that one file (scan_file; extract_metadata_
// from_file, which runs the detection visitor and the metadata stage on one
// tree; the repository analysis, around each file's stages). Open scopes for
// one file at a time: a scope held around a whole folder would keep every
// file's tree until the folder is done.
class ParseScope {
public:
    ParseScope();
    ~ParseScope();
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;
};

// ast.parse(source, filename), shared within the current ParseScope (above).
py::object parse_cached(py::handle source, py::handle filename);

// The enclosing context of a scope_stack list (what _get_enclosing_context
// gives for a scanner holding that stack).
py::str enclosing_context_of(py::handle scope_stack);

// True when nothing of ASTScanner's behaviour is overridden for this instance:
// its class is ASTScanner or a subclass that defines none of its operations
// (nor any visit_* method), ast.NodeVisitor's visit/generic_visit are the
// originals, no operation of either class was replaced, and the instance dict
// holds none of them. Native code may then call the operations directly.
bool is_plain_scanner(py::handle self);

// getattr(node, name) for a syntax node: the instance dict first (where the
// parser puts every field), then the ordinary lookup. Returns a new reference,
// or null with no error set when the node has no such attribute; any other
// error is thrown.
PyObject* node_field(PyObject* node, PyObject* name);

struct Walk;

// The fields of a node class that can hold nodes (the walk's own list; a
// borrowed tuple kept for the process).
PyObject* node_walk_fields(PyTypeObject* tp, py::handle node);

// True when extract_call_arguments(call_node) is certain to finish without an
// error and to run no interpreter code but the standard ast.unparse, so that
// a direct walk may compute the arguments only when a record needs them.
bool arguments_quiet(Walk& w, py::handle call_node);

// ast.unparse as it stood when the module was loaded.
py::handle original_ast_unparse();

}  // namespace kx::scan
