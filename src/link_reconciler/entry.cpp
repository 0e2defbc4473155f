// The merger's entry points: the library call and the command line.
#include "reconciler.hpp"
#include "records.hpp"

#include "handoff.hpp"
#include "json.hpp"
#include "kit_files.hpp"

#include <string>

namespace kx::merger {

namespace {

py::object load_nodes(const Ops& ops, py::handle ast_path) {
    return ops.load_ast_nodes ? ops.load_ast_nodes(ast_path) : py::object(load_ast_nodes(ops, ast_path, true));
}

py::object merged_context(const Ops& ops, py::handle nodes, py::handle data, py::handle ast_path,
                          py::handle git_path) {
    if (ops.merge) return ops.merge(nodes, data, ast_path, git_path);
    return merge(ops, nodes, data, ast_path, git_path);
}

py::object read_document(py::handle path) { return kx::json::load_file(path); }

// The document as indented JSON in pure ASCII, written in pieces into a new
// file that takes the target's place at the end: a failed write leaves the
// earlier file as it was. True when the file is the exact image of the
// document.
bool write_context(py::handle output_path, py::handle context, bool untrack = false) {
    return kx::json::dump_file_ascii_indented(output_path, context, 2, untrack);
}

// An empty path names no file.
bool exists(py::handle path) {
    if (PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) == 0) return false;
    return kx::truthy(kx::cached_module("os.path").attr("exists")(path));
}

void say(py::handle a, py::handle b = py::handle(), py::handle c = py::handle()) {
    py::str line = kx::str_of(a);
    if (b) line = concat(line, kx::str_of(b));
    if (c) line = concat(line, kx::str_of(c));
    kx::print(line);
}

}  // namespace

py::str run_merger(py::handle ast_path, py::handle git_path, py::handle output_path) {
    if (!exists(ast_path)) kx::raise(PyExc_FileNotFoundError, concat(py::str("AST file does not exist: "), kx::str_of(ast_path)));
    if (!exists(git_path))
        kx::raise(PyExc_FileNotFoundError, concat(py::str("Gitingest file does not exist: "), kx::str_of(git_path)));
    Ops ops = Ops::current();
    py::object nodes = load_nodes(ops, ast_path);
    py::object data = read_document(git_path);
    py::object context = merged_context(ops, nodes, data, ast_path, git_path);
    nodes = py::object();  // the document holds what it keeps of them
    data = py::object();
    // Nor do the call's memos hold any part of it any longer: what only the
    // document holds leaves the collector's lists as it is written (below).
    ops.non_prompt_memo.clear();
    ops.norm_memo = py::dict();
    ops.path_memo = py::dict();
    // Inside a pipeline run the classifier may take the document from here
    // instead of reading the file back: only when the file is its exact image,
    // and only when the inputs were read and merged natively throughout, so
    // that no caller's code holds a part of it that could still change.
    // The document to hand on leaves the collector's lists as it is written
    // (what is not handed goes right after).
    const bool hand = kx::handoff::open() && ops.all_native() && kx::json::own_loads();
    if (write_context(output_path, context, hand) && hand)
        kx::handoff::offer_untracked(kx::kit_files::kContext, output_path, context);
    else
        kx::handoff::drop(kx::kit_files::kContext);
    return kx::str_of(output_path);
}

void main_entry() {
    py::object parser = kx::cached_module("argparse").attr("ArgumentParser")(
        py::arg("description") = "Merge AST and Gitingest scans into unified metadata with reconciled links.");
    parser.attr("add_argument")("--ast", py::arg("required") = true, py::arg("help") = "Path to AST scan JSONL file");
    parser.attr("add_argument")("--git", py::arg("required") = true, py::arg("help") = "Path to Gitingest scan JSON file");
    parser.attr("add_argument")("--out", py::arg("default") = "merged.json",
                                py::arg("help") = "Output path for merged JSON (default: merged.json)");
    py::object args = parser.attr("parse_args")();
    py::object ast = args.attr("ast"), git = args.attr("git"), out = args.attr("out");
    Ops ops = Ops::current();

    say(py::str("Loading AST nodes from "), ast, py::str("..."));
    py::object nodes = load_nodes(ops, ast);
    say(py::str("  Loaded "), py::int_(py::len(nodes)), py::str(" AST nodes"));

    say(py::str("Loading Gitingest data from "), git, py::str("..."));
    py::object data = read_document(git);
    py::object artifacts = get(data, KX_NAME("artifacts"));
    say(py::str("  Loaded "), py::int_(artifacts ? py::len(artifacts) : 0), py::str(" artifacts"));

    say(py::str("Merging and reconciling..."));
    py::object context = merged_context(ops, nodes, data, ast, git);

    say(py::str("Writing merged output to "), out, py::str("..."));
    write_context(out, context);

    say(py::str("\nMerge complete!"));
    py::object stats = item(context, KX_NAME("stats"));
    say(py::str("  AST nodes: "), item(stats, KX_NAME("ast_nodes")));
    say(py::str("  Gitingest artifacts: "), item(stats, KX_NAME("gitingest_artifacts")));
    say(py::str("  Links total: "), item(stats, KX_NAME("links_total")));
    say(py::str("    Hard links: "), item(stats, KX_NAME("links_hard")));
    say(py::str("    Soft links: "), item(stats, KX_NAME("links_soft")));
}

}  // namespace kx::merger
