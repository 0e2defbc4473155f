// run_scanner: one library call scans a file or a folder, formats the records
// and writes them into one output file.
#include "output/output.hpp"

#include "scanner_core.hpp"

#include <optional>

namespace kx::scan::output {

namespace {

py::object global_records(py::handle repo_path, py::handle path, py::handle path_text, py::handle global_emit) {
    info({py::str("Starting GLOBAL multi-file scan of: "), repo_path});
    if (kx::truthy(path.attr("is_file")()))
        kx::raise(PyExc_ValueError, "Global mode requires a directory, not a single file");
    py::object analyzer = module_attr(KX_NAME("GlobalAnalyzer"))(
        path_text, py::arg("emit_signatures") = false, py::arg("emit_context") = true,
        py::arg("emit_detections") = true, py::arg("emit_workflow") = true, py::arg("emit_callgraph") = true,
        py::arg("emit_metadata") = false);
    py::object scanned = analyzer.attr("scan_all")(py::arg("emit_mode") = global_emit);
    py::object results = scanned;
    if (kx::equal(global_emit, "legacy")) {
        py::list one;
        one.append(scanned);
        results = one;
    }
    info({py::str("Global scan complete. Total results: "), py::int_(py::len(results))});
    return results;
}

py::object per_file_records(py::handle repo_path, py::handle path, py::handle path_text) {
    py::list results;
    reading_stage(results, "Starting context signature extraction from: ", repo_path, path, path_text,
                  KX_NAME("extract_context_from_file"), KX_NAME("extract_context_from_directory"),
                  "Context extraction complete. Total signatures: ");
    reading_stage(results, "Starting detection scan of: ", repo_path, path, path_text, KX_NAME("scan_file"),
                  KX_NAME("scan_directory"), "Detection scan complete. Total detections: ");
    workflow_stage(results);
    call_graph_stage(results);
    return std::move(results);
}

py::str scan_and_write(py::handle repo_path, py::handle output_path, py::handle global_mode, py::handle global_emit,
                       py::handle output_format) {
    py::object path = make_path(repo_path);
    if (!kx::truthy(path.attr("exists")()))
        kx::raise(PyExc_FileNotFoundError, kx::log::concat({KX_NAME("Path does not exist: "), repo_path}));
    py::str path_text = kx::str_of(path);
    py::object results = kx::truthy(global_mode) ? global_records(repo_path, path, path_text, global_emit)
                                                 : per_file_records(repo_path, path, path_text);
    if (!names().replaced(KX_NAME("format_output")) && parse_format(output_format) == Format::Jsonl) {
        // The large stream of a repository scan goes to the file as it is
        // encoded, without one more copy of the whole text.
        // The records are this call's alone when nothing else holds their
        // list: each goes as soon as it is written.
        const bool ours = PyList_CheckExact(results.ptr()) && Py_REFCNT(results.ptr()) == 1;
        write_json_lines(output_path, results, ours);
    } else {
        write_output(output_path, formatted(results, output_format));
    }
    info({py::str("Results written to: "), output_path});
    return kx::str_of(output_path);
}

}  // namespace

py::str run_scanner(py::handle repo_path, py::handle output_path, py::handle global_mode, py::handle global_emit,
                    py::handle output_format, py::handle verbose) {
    // An unknown format is refused before any scanning.
    parse_format(output_format);
    // A verbose call switches the scanner's and the root logger to DEBUG for
    // its own duration only.
    std::optional<SavedLevels> saved;
    if (kx::truthy(verbose)) {
        saved.emplace();
        loggers_to_debug();
    }
    try {
        py::str out = scan_and_write(repo_path, output_path, global_mode, global_emit, output_format);
        if (saved) saved->restore();
        return out;
    } catch (...) {
        if (saved) {
            try {
                saved->restore();
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
}

}  // namespace kx::scan::output
