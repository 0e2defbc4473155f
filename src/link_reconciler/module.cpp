// kestrix.scanner.core.merger: the scan merger.
#include "reconciler.hpp"
#include "records.hpp"

namespace mg = kx::merger;

namespace {

// Builds a Python set of str from C strings. Order is lost and repeated items collapse, so each
// exported constant below is a set, not a sequence.
py::set text_set(std::initializer_list<const char*> items) {
    py::set s;
    for (const char* i : items) s.add(py::str(i));
    return s;
}

// The link records as typed dictionaries (the merger builds plain dicts with
// these keys, in this order).
void add_record_types(py::module_& m) {
    // The record types are made with typing.TypedDict at import time. The field types str, bool
    // and int are the interpreter's static type objects, held through new references.
    py::handle typing = kx::cached_module("typing");
    py::object any = typing.attr("Any");
    py::object text = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object boolean = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object integer = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::object typed_dict = typing.attr("TypedDict");
    py::dict evidence;
    evidence["type"] = text;
    evidence["value"] = any;
    evidence["ast"] = text;
    evidence["git"] = text;
    // total=False makes every Evidence key optional. Link and LinkCandidate keep TypedDict's
    // default, so all of their keys are required.
    py::object evidence_t = typed_dict("Evidence", evidence, py::arg("total") = false);
    py::dict link;
    link["ast_node_id"] = text;
    link["gitingest_artifact_id"] = text;
    link["link_confidence"] = text;
    // The evidence field is typed as typing.List subscripted with the Evidence type just built, so
    // Evidence must exist before Link is made.
    link["evidence"] = typing.attr("List")[evidence_t];
    py::object link_t = typed_dict("Link", link);
    py::dict candidate;
    candidate["link"] = link_t;
    candidate["score"] = integer;
    candidate["has_symbol_match"] = boolean;
    candidate["has_function_match"] = boolean;
    candidate["has_hash_match"] = boolean;
    candidate["path_depth"] = integer;
    py::object candidate_t = typed_dict("LinkCandidate", candidate);
    // Each type's __module__ is set to this module's name, which matches where the next three
    // lines store them. Lookups by module and name, such as repr or pickling, then resolve here.
    for (auto* t : {&evidence_t, &link_t, &candidate_t}) t->attr("__module__") = m.attr("__name__");
    m.attr("Evidence") = evidence_t;
    m.attr("Link") = link_t;
    m.attr("LinkCandidate") = candidate_t;
}

// Converts a C++ (bool, bool) result into a Python 2-tuple of bools. same_path and path_match both
// return their two flags this way.
py::tuple pair(std::pair<bool, bool> p) { return py::make_tuple(py::bool_(p.first), py::bool_(p.second)); }

}  // namespace

PYBIND11_MODULE(KESTRIX_MODULE_NAME, m) {
    m.doc() = "Scan merger: links scanner nodes to digest artifacts and writes the merged context.";
    // The function registry gets the module before any def below. The names are recorded with it
    // only in the loop at the end, once every function exists on the module.
    mg::functions().set_module(m);
    add_record_types(m);
    // Exported as plain Python sets, so callers can test membership or change them at run time.
    m.attr("DENYLIST_IDENTIFIERS") =
        text_set({"FILE_PATHS", "API_KEY", "API_SECRET", "TOKEN", "PASSWORD", "DATABASE_URL", "CONNECTION_STRING",
                  "CONFIG_PATH", "__init__", "__main__", "__version__"});
    m.attr("LINKABLE_ARTIFACT_TYPES") = text_set({"prompt_block", "config_file", "schema_file", "dependency_file",
                                                  "dependency_extraction", "compliance_file"});

    m.def(
        "load_ast_nodes",
        [](py::object ast_path) {
            kx::CollectorPause pause;  // the merge makes many records, none cyclic garbage
            // Ops::current() is evaluated on every call, not once at import, so each call uses the
            // Ops in effect at that moment.
            return mg::load_ast_nodes(mg::Ops::current(), ast_path);
        },
        py::arg("ast_path"), "Loads the scanner's JSON Lines records as normalised nodes, one per node id.");
    m.def(
        "_normalize_ast_node", [](py::object node) { return mg::normalize_ast_node(node); }, py::arg("node"),
        "One scanner record or call-graph node as a normalised node; None without an identifier.");
    m.def(
        "load_git_artifacts", [](py::object path) { return mg::load_git_artifacts(path); }, py::arg("gitingest_path"),
        "Loads a digest metadata document's artifacts, each with an artifact_id.");
    m.def(
        "normalize_path", [](py::object path) { return mg::normalize_path(path); }, py::arg("path"),
        "Lexically normalised path with '/' separators (index keys).");
    m.def(
        "normalize_symbol", [](py::object symbol) { return mg::normalize_symbol(symbol); }, py::arg("symbol"),
        "Symbol stripped of surrounding white space, blanks turned into underscores.");
    m.def(
        "norm_repo_path", [](py::object p) { return mg::norm_repo_path(p); }, py::arg("p"),
        "Canonical repository-relative path.");
    m.def(
        "same_path",
        [](py::object a, py::object b) { return pair(mg::Ops::current().same_path_of(a, b)); }, py::arg("a"),
        py::arg("b"), "(full match, file name only) of two paths in canonical form.");
    m.def(
        "artifact_key", [](py::object art) { return mg::artifact_key(mg::Ops::current(), art); }, py::arg("art"),
        "De-duplication key of a prompt block: (canonical path, symbol or pattern).");
    m.def(
        "prefer_triple_quoted", [](py::object a, py::object b) { return mg::prefer_triple_quoted(a, b); },
        py::arg("a"), py::arg("b"), "Of two prompt blocks with one key, b only when b alone is triple-quoted.");
    m.def(
        "path_match",
        [](py::object ast_path, py::object git_path) {
            // Unlike same_path, which asks the current Ops for its same_path_of, this goes through
            // the free function path_match with that Ops. Both give (exact, file name only).
            return pair(mg::path_match(mg::Ops::current(), ast_path, git_path));
        },
        py::arg("ast_path"), py::arg("git_path"), "(exact match, file name match) of two paths.");
    m.def(
        "symbol_match", [](py::object node, py::object art) { return mg::symbol_match(node, art); },
        py::arg("ast_node"), py::arg("artifact"), "The symbol on which node and artifact agree, or None.");
    m.def(
        "function_match", [](py::object node, py::object art) { return mg::function_match(node, art); },
        py::arg("ast_node"), py::arg("artifact"), "The node's function name equal to the artifact's context, or None.");
    // hash_agree's C++ result is turned into a dict by hashes_dict before it reaches Python.
    m.def(
        "hash_agree", [](py::object node, py::object art) { return mg::hashes_dict(mg::hash_agree(node, art)); },
        py::arg("ast_node"), py::arg("artifact"), "Which of the three hash kinds agree.");
    m.def(
        "section_match", [](py::object node, py::object art) { return mg::section_match(node, art); },
        py::arg("ast_node"), py::arg("artifact"), "The markdown section name on which they agree, or None.");
    m.def(
        "is_non_prompt",
        [](py::object art) {
            return mg::is_non_prompt(mg::Ops::current(), art);
        },
        py::arg("artifact"), "True for an artifact that must never be linked.");
    m.def(
        "build_artifact_indices",
        [](py::object artifacts) {
            // The two indices come back as a C++ pair and are returned as a 2-tuple, path index
            // first, then symbol index.
            auto [p, s] = mg::build_artifact_indices(mg::Ops::current(), artifacts);
            return py::make_tuple(p, s);
        },
        py::arg("artifacts"), "(path index, symbol index) over the linkable artifacts.");
    m.def(
        "link_candidates",
        [](py::object node, py::object artifacts, py::object path_index, py::object symbol_index) {
            // The Ops is held in a local for the table's lifetime. A new ArtifactTable is built
            // from the caller's artifacts and indices on each call, so scoring many nodes repeats
            // this setup each time.
            mg::Ops ops = mg::Ops::current();
            mg::ArtifactTable table(ops, artifacts, path_index, symbol_index, false);
            return mg::candidates_to_python(table.candidates(node));
        },
        py::arg("ast_node"), py::arg("artifacts"), py::arg("path_index"), py::arg("symbol_index"),
        "Scored link candidates of one node.");
    m.def(
        "choose_best_links",
        [](py::object candidates) {
            py::list out;
            // choose_best_links returns C++ objects; they are appended to a fresh list in the
            // order it gives them.
            for (const py::object& l : mg::choose_best_links(mg::candidates_from_python(candidates))) out.append(l);
            return out;
        },
        py::arg("candidates"), "The best hard link, or up to three justified soft links.");
    m.def(
        "merge",
        [](py::object ast_nodes, py::object data, py::object ast_source, py::object gitingest_source) {
            // The collector stays paused for the whole merge, including any output it builds, and
            // resumes when the guard leaves scope.
            kx::CollectorPause pause;
            return mg::merge(mg::Ops::current(), ast_nodes, data, ast_source, gitingest_source);
        },
        py::arg("ast_nodes"), py::arg("gitingest_data"), py::arg("ast_source"), py::arg("gitingest_source"),
        "The merged context of scanner nodes and a digest document.");
    m.def(
        "validate_links",
        [](py::object links, py::object ast_nodes, py::object artifacts) {
            // The lambda returns nothing, so Python receives None on success. Any failure surfaces
            // as the exception validate_links raises.
            mg::validate_links(links, ast_nodes, artifacts);
        },
        py::arg("links"), py::arg("ast_nodes"), py::arg("artifacts"), "Raises ValueError at the first failed gate.");
    m.def(
        "run_merger",
        [](py::object ast_path, py::object git_path, py::object output_path) {
            // The pause covers the whole run, both loading the inputs and writing the merged file.
            kx::CollectorPause pause;
            return mg::run_merger(ast_path, git_path, output_path);
        },
        py::arg("ast_path"), py::arg("git_path"), py::arg("output_path"),
        "Merges the scanner output and the digest document into the merged context file; returns its path.");
    m.def(
        "main",
        [] {
            // main takes no arguments here. The command line is handled inside main_entry, and the
            // collector is paused until it returns.
            kx::CollectorPause pause;
            mg::main_entry();
        },
        "Command line of the scan merger.");

    // Only eighteen of the functions defined above are recorded: load_git_artifacts, path_match,
    // run_merger and main are left out. A new def that should be recorded must be added to this
    // list.
    for (const char* name : {"load_ast_nodes", "_normalize_ast_node", "normalize_path", "normalize_symbol",
                             "norm_repo_path", "same_path", "artifact_key", "prefer_triple_quoted", "symbol_match",
                             "function_match", "hash_agree", "section_match", "is_non_prompt",
                             "build_artifact_indices", "link_candidates", "choose_best_links", "merge",
                             "validate_links"}) {
        // Runs after all the defs, so every name passed here already exists as an attribute of the
        // module.
        mg::functions().remember(name);
    }
}
