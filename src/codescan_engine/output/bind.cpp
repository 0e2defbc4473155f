// The module functions of the output side, in their binding order.
#include "output/output.hpp"

#include "scanner_core.hpp"

namespace kx::scan::output {

// Binding order matters: format_output must be bound before the names().remember call that follows
// it.
void bind_output(py::module_ m) {
    // format_type defaults to "jsonl". An unknown format raises ValueError from parse_format
    // inside format_records.
    m.def(
        "format_output",
        [](py::object results, py::object format_type) { return format_records(results, format_type); },
        py::arg("results"), py::arg("format_type") = "jsonl",
        "Formats scanner records as 'json', 'jsonl' or a 'pretty' text report.");
    names().remember("format_output");  // run_scanner streams JSON Lines only while it is this function
    m.def(
        "_format_global_graph_pretty", [](py::object global_graph) { return graph_report(global_graph); },
        py::arg("global_graph"), "The merged repository graph as a text report.");
    // global_mode defaults to true, so a caller that gives only the two paths gets the
    // repository-wide mode with every stage emitted.
    m.def(
        "run_scanner",
        [](py::object repo_path, py::object output_path, py::object global_mode, py::object global_emit,
           py::object output_format, py::object verbose) {
            return run_scanner(repo_path, output_path, global_mode, global_emit, output_format, verbose);
        },
        py::arg("repo_path"), py::arg("output_path"), py::arg("global_mode") = true, py::arg("global_emit") = "all",
        py::arg("output_format") = "jsonl", py::arg("verbose") = false,
        "Scans a file or folder, writes the formatted records to output_path and returns that path as text.");
    // main_entry is bound as it stands, with no wrapper. Every path through it ends in exit_with.
    m.def("main", &main_entry, "The scanner's command line; always ends with SystemExit.");
}

}  // namespace kx::scan::output
