// The repository-wide analysis (GlobalAnalyzer): what its files share.
#pragma once

#include "py.hpp"
#include "log.hpp"

#include <map>
#include <string>
#include <cstdint>
#include <vector>

namespace kx::scan::repo {

// ---- small mapping helpers (records are dicts; anything else goes through
// the mapping protocol, so subclasses and stand-ins keep working)

// len(obj)
Py_ssize_t length(py::handle obj);
// str(obj), without a copy for an exact str
py::str text(py::handle obj);
// a + b + ... for str pieces
py::str join(std::initializer_list<py::handle> parts);
// "Contains" for str: needle in hay
bool contains(py::handle hay, py::handle needle);
// source.count("\n"), counted directly in a str.
Py_ssize_t line_feeds(py::handle source);
// A new dict with the given key/value pairs in order.
py::dict record(std::initializer_list<std::pair<py::handle, py::handle>> items);

// mapping[key], or null when absent.
py::object lookup_or_null(py::handle mapping, py::handle key);

// ---- what the scan keeps of each file for the steps after the last file:
// the tuple (calls by line, local names bound by plain imports, prompt texts by
// constant name, the file's text), or null for a file that the scan did not
// record.
py::object file_facts(py::handle self, py::handle file);
// The table of those tuples by file text (the analyzer's `_file_facts`), made
// when `create` is true and there is none; else null when there is none.
py::object file_facts_table(py::handle self, bool create);
// The window facts (see window_facts) of the texts kept with the file facts,
// by file text (the analyzer's `_window_facts`), made when `create` asks for
// it; dropped once prompt linking is done.
py::object window_facts_table(py::handle self, bool create);
void drop_window_facts(py::handle self);
// True for a constant that prompt linking hashes again: an upper-case name
// that contains PROMPT or TEMPLATE.
bool is_prompt_constant(py::handle name);
// name.isupper() (as the object answers it; plain ASCII text told natively)
bool is_upper(py::handle s);

// kx::hash::short_hash_str(text), taken from the hashes remembered during the
// scan when the same text was hashed before; remembered itself when
// `remember` (the constants of prompt names, whose texts prompt linking
// hashes again). forget_text_hashes() drops them.
py::object remembered_short_hash(py::handle text, bool remember);
void forget_text_hashes();

// ---- plain paths
//
// pathlib.PosixPath objects themselves (no subclass) keep their text
// normalised (no empty or "." parts, no trailing "/"), so for them the
// relative path and the parts that the module path needs follow from the
// texts alone, without building paths.

// True for a pathlib.PosixPath itself.
bool is_plain_path(py::handle p);
// str(file.relative_to(root)) when both are plain paths and the file's text
// continues the root's with "/"; else null (the caller asks pathlib, which
// also tells a file outside the root).
py::object plain_relative_text(py::handle root, py::handle file);
// file.stem of a plain path; else null.
py::object plain_stem(py::handle file);
// The module path of a file from its plain relative text (as above): the
// parts without the last, then the last one's stem unless it is the
// "__init__" of a package.
py::str module_path_of_relative(py::handle rel);

// The module path that _get_relative_module_path gave a plain path with the
// text `path_text` under the analyzer's present root (a plain path too),
// while it is still kept; else null. Path(path_text) is then a plain path
// with that very text, whose module path follows from the texts alone.
py::object known_module_path(py::handle self, py::handle path_text);

// ---- trees

// ast.parse(source, filename) shared with the other stages of the same file.
py::object parse(py::handle source, py::handle filename);

// The statements of one parsed tree that the analysis reads, in the
// breadth-first order of ast.walk (statements only sit below statements, so
// the walk of the statement lists alone meets them in the same order).
struct TreeNodes {
    std::vector<py::object> statements;  // every statement
    std::vector<py::object> assigns;     // ast.Assign
    std::vector<py::object> imports;     // ast.Import and ast.ImportFrom
    // Every target of an ast.Assign that is a plain name, with its
    // assignment, in the order of the assignments and of their targets;
    // gathered on first use (see named_targets).
    struct NamedTarget {
        py::object assign, name;  // the ast.Assign, the target's id
    };
    std::vector<NamedTarget> named;
    bool named_done = false;
};
// The statements of `tree`, gathered in one walk and kept with the tree until
// release_tree_nodes() or until another tree is asked for.
const TreeNodes& tree_nodes(py::handle tree);
// The plain-name targets of the assignments of `tree` (see TreeNodes), read
// once for the passes that look for names among them.
const std::vector<TreeNodes::NamedTarget>& named_targets(py::handle tree);
// The calls on the given lines, in walk order within each statement: the
// dotted names as written, by line.
py::dict calls_on_lines(py::handle tree, const std::vector<long long>& lines);
void release_tree_nodes();

// What a window of whole lines of a parsed text tells before it is parsed,
// one byte per line (0-based, the text split at "\n"): kWindowStartsClean
// when no statement of the module's body is open at the line's start (a
// window from there reads the same tokens as the whole text), kWindowCutFails
// when a text that ends after this line leaves a statement open (inside its
// brackets, string or continued line, or a block header without its first
// statement), kWindowCutParses when the line ends a statement of the body of
// a def or class of the module's body and no other statement goes on on it
// (a text that starts with that def or class and ends after this line
// parses). A window that starts cleanly and ends after a line of the second
// kind cannot parse. Null when the tree or the text gives no sure answer.
constexpr unsigned char kWindowStartsClean = 1, kWindowCutFails = 2, kWindowCutParses = 4;
py::object window_facts(py::handle tree, py::handle source);

// Every node of `tree` in ast.walk order, passed to `visit` (which must not
// keep the handle beyond the call unless it takes a reference).
template <typename F> void walk(py::handle tree, F&& visit);
void walk_impl(py::handle tree, void (*cb)(void*, PyObject*), void* ctx);
template <typename F> void walk(py::handle tree, F&& visit) {
    walk_impl(tree, [](void* c, PyObject* n) { (*static_cast<F*>(c))(py::handle(n)); }, &visit);
}

// Every node of `tree` in ast.walk order with its depth (the tree itself 0).
void walk_depth_impl(py::handle tree, void (*cb)(void*, PyObject*, size_t), void* ctx);
template <typename F> void walk_depth(py::handle tree, F&& visit) {
    walk_depth_impl(tree, [](void* c, PyObject* n, size_t d) { (*static_cast<F*>(c))(py::handle(n), d); }, &visit);
}

// The dotted name of a call's callee as written (a.b.c for a.b.c(...)), or
// null when the callee is not a chain of attributes on a plain name.
py::object dotted_call_name(py::handle call);

// ---- identifiers in text

// True for the code points that continue an identifier.
bool ident_char(Py_UCS4 c);
// True when `name` occurs in `hay` as a whole identifier (not inside a longer one).
bool has_identifier(py::handle hay, py::handle name);
// The prompt names looked for in source texts: for one text, the lines
// (0-based, the text split at "\n") on which each name occurs as a whole
// identifier, by the name's position in `names`; names that do not occur are
// absent. A repeated name answers under its first position.
struct IdentifierIndex {
    explicit IdentifierIndex(const std::vector<py::object>& names);
    std::map<size_t, std::vector<Py_ssize_t>> lines_in(py::handle source) const;
    py::dict index;  // name -> position
    Py_ssize_t lo = PY_SSIZE_T_MAX, hi = 0;
    // The hashes of the names' code points, sorted, when every name is a
    // plain str: a word whose hash is not among them is no name.
    bool screened = true;
    std::vector<uint64_t> hashes;
    // Texts that every name holds one of (empty when some name holds none).
    std::vector<std::string> anchors;
};

// ast.get_source_segment(source, node) as the library gives it (padded=False),
// cut natively while the ast module keeps the functions it had when
// remember_segment_function() ran (at load); else through ast's own function.
py::object source_segment(py::handle source, py::handle node);
void remember_segment_function();

// The analyzer's own _get_relative_module_path.
py::str relative_module_path(py::handle self, py::handle file_path);
// self._index_symbols(file_path, detections, contexts, source, rel), run
// directly while the method is the analyzer's own; false (nothing done)
// when it was replaced.
bool index_symbols_natively(py::handle self, py::handle file_path, py::handle detections, py::handle contexts,
                            py::handle source, py::handle rel);

// The analyzer's parts, bound in class order by analyzer.cpp.
void add_index_methods(py::handle cls);
void add_merge_methods(py::handle cls);
void add_prompt_methods(py::handle cls);
void add_stage_methods(py::handle cls);

}  // namespace kx::scan::repo

namespace kx::scan {
// Binds GlobalAnalyzer.
py::object build_global_analyzer(py::module_ m);
}
