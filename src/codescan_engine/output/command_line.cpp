// main: the scanner module's own command line, per-file mode and, with
// --global, the repository-wide mode.
#include "output/output.hpp"

#include "json.hpp"
#include "scanner_core.hpp"

namespace kx::scan::output {

namespace {

// Shown after the option list; RawDescriptionHelpFormatter keeps its line breaks and indents as
// written.
const char* const kEpilog =
    "\n"
    "Examples:\n"
    "  # Scan a single file\n"
    "  python ast_scanner myfile.py\n"
    "  \n"
    "  # Scan a directory recursively\n"
    "  python ast_scanner ./src\n"
    "  \n"
    "  # Output to file with pretty formatting\n"
    "  python ast_scanner ./src --output report.txt --format pretty\n"
    "  \n"
    "  # Enable verbose logging\n"
    "  python ast_scanner ./src --verbose\n"
    "        ";

// parse_args with no argument list reads the process's own command line; argparse itself exits
// with an error on an unknown option or a --format outside the three choices.
py::object parse_args() {
    py::handle argparse = kx::cached_module("argparse");
    py::object parser = argparse.attr("ArgumentParser")(
        py::arg("description") = "Deterministic AST Scanner for LLM Feature Detection",
        py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"), py::arg("epilog") = kEpilog);
    auto add = parser.attr("add_argument");
    add("path", py::arg("help") = "Path to Python file or directory to scan");
    add("--output", "-o", py::arg("help") = "Output file path (default: stdout)");
    add("--format", "-f", py::arg("choices") = py::make_tuple("json", "jsonl", "pretty"), py::arg("default") = "jsonl",
        py::arg("help") = "Output format (default: jsonl)");
    add("--verbose", "-v", py::arg("action") = "store_true", py::arg("help") = "Enable verbose debug logging");
    add("--signatures", py::arg("action") = "store_true",
        py::arg("help") =
            "Extract feature signatures (functions/classes/methods). Overrides --context; outputs signatures + "
            "detections");
    add("--detections", py::arg("action") = "store_true",
        py::arg("help") = "Extract LLM/tool detections (enabled by default)");
    add("--context", py::arg("action") = "store_true",
        py::arg("help") = "Extract context-enriched signatures with semantic role classification (enabled by default)");
    add("--workflow", py::arg("action") = "store_true",
        py::arg("help") = "Detect workflow patterns (requires detections + context)");
    add("--callgraph", py::arg("action") = "store_true",
        py::arg("help") = "Build call graph from detections and workflows (requires all prior stages)");
    add("--metadata", py::arg("action") = "store_true",
        py::arg("help") = "Extract semantic metadata (prompts, hyperparams, index info) from detections");
    // dest makes the flag readable as args.global_mode, because "global" is a Python keyword.
    add("--global", py::arg("dest") = "global_mode", py::arg("action") = "store_true",
        py::arg("help") =
            "Multi-file mode: scan entire project, resolve cross-file imports, and build unified global graph");
    // The chosen value is passed on unchanged as the analyzer's emit_mode and controls the legacy
    // branch in global_text.
    add("--global-emit", py::arg("choices") = py::make_tuple("all", "global-only", "file-only", "legacy"),
        py::arg("default") = "all",
        py::arg("help") =
            "Global mode output: all (enabled file-level + global stages), global-only (only global stages), "
            "file-only (only enabled file-level stages), or legacy (backward compatible dict format). File-level "
            "stages respect --detections, --context, --workflow, --callgraph, --metadata flags.");
    return parser.attr("parse_args")();
}

// The six stage flags; detections always run.
struct Stages {
    // With no stage flag given, every stage but signatures runs. The aggregate order below is
    // signatures, context, detections, workflow, callgraph, metadata.
    bool signatures = false, context = true, detections = true, workflow = true, callgraph = true, metadata = true;
};

// Flags are checked in priority order: metadata, then callgraph, workflow and signatures, and only
// the first one set counts. For example, --workflow --signatures gives context, detections and
// workflow. --context and --detections are never read here, so they leave the defaults as they
// are.
Stages select_stages(py::handle args) {
    Stages s;
    if (kx::truthy(args.attr("metadata")))
        s = {false, false, true, false, false, true};
    else if (kx::truthy(args.attr("callgraph")))
        s = {false, true, true, true, true, false};
    else if (kx::truthy(args.attr("workflow")))
        s = {false, true, true, true, false, false};
    else if (kx::truthy(args.attr("signatures")))
        s = {true, false, true, false, false, false};
    return s;
}

// Writes the results text to the output file, or prints it with a line feed.
void deliver(py::handle output, py::handle text, const char* written_line) {
    // An empty output value is not truthy, so it prints rather than writing a file.
    if (kx::truthy(output)) {
        write_output(output, text);
        info({py::str(written_line), output});
    } else {
        kx::print(text);
    }
}

// Stages run in a fixed order (context, signatures, detections, then workflow and call graph),
// each appending its records to `results`. The metadata step then rewrites the list.
py::object per_file_results(py::handle args, const Stages& st, py::handle path, py::handle path_text) {
    py::object shown = args.attr("path");
    py::list results;
    if (st.context)
        reading_stage(results, "Extracting context-enriched signatures from: ", shown, path, path_text,
                      KX_NAME("extract_context_from_file"), KX_NAME("extract_context_from_directory"),
                      "Context extraction complete. Total enriched signatures: ");
    if (st.signatures)
        reading_stage(results, "Extracting feature signatures from: ", shown, path, path_text,
                      KX_NAME("extract_signatures_from_file"), KX_NAME("extract_signatures_from_directory"),
                      "Signature extraction complete. Total signatures: ");
    if (st.detections)
        reading_stage(results, "Starting detection scan of: ", shown, path, path_text, KX_NAME("scan_file"),
                      KX_NAME("scan_directory"), "Detection scan complete. Total detections: ");
    if (st.workflow) workflow_stage(results);
    if (st.callgraph) call_graph_stage(results);
    if (st.metadata) {
        info({py::str("Extracting semantic metadata...")});
        py::object enriched = run_stage(path, path_text, KX_NAME("extract_metadata_from_file"),
                                        KX_NAME("extract_metadata_from_directory"));
        // The detection stage's records give way to the enriched ones.
        py::list kept;
        // Keeps every record whose stage differs from "detection". This includes records with no
        // stage, since None compares unequal.
        for (py::handle r : results) {
            py::object stage = get(r, KX_NAME("stage"), py::none());
            // The comparison can raise for an odd stage object; -1 marks that, and the pending
            // Python error is rethrown.
            int ne = PyObject_RichCompareBool(stage.ptr(), KX_NAME("detection").ptr(), Py_NE);
            if (ne < 0) throw py::error_already_set();
            if (ne) kept.append(r);
        }
        // Enriched records go after all kept ones, so they end the list whatever position the
        // detections held.
        extend(kept, enriched);
        results = kept;
        Py_ssize_t with_metadata = 0;
        // A record counts as enriched only when its "metadata" is truthy. A missing or empty
        // metadata dict is counted in the total but not here.
        for (py::handle r : enriched)
            if (kx::truthy(get(r, KX_NAME("metadata"), py::none()))) ++with_metadata;
        info({py::str("Metadata extraction complete. Enriched "), py::int_(with_metadata),
              py::str(" detections out of "), py::int_(py::len(enriched)), py::str(" total")});
    }
    return std::move(results);
}

// The "pretty" text of a global record list: counts by stage and the first
// ten records.
py::str records_summary(py::handle records, py::handle emit, py::handle counts, py::handle stages) {
    Pieces out;
    out.add({py::str("Total records: "), py::int_(py::len(records)), KX_NAME("\n")});
    out.add({py::str("Emit mode: "), emit, KX_NAME("\n")});
    out.add(py::str("\nStage counts:"));
    // Stages are listed in the sorted order the caller passes, each with its record count.
    for (py::handle stage : stages) out.add({KX_NAME("  "), stage, KX_NAME(": "), counts[stage]});
    out.add(py::str("\n\nFirst 10 records:"));
    Py_ssize_t i = 0;
    for (py::handle r : records) {
        // At most the first ten records are listed, numbered from 1.
        if (i == 10) break;
        out.add({py::str("\n["), py::int_(++i), py::str("] Stage: "), get(r, KX_NAME("stage"), py::str("unknown"))});
        // PySequence_Contains returns -1 with an error set, so the PyErr_Occurred check right
        // after turns that into a C++ exception.
        if (PySequence_Contains(r.ptr(), KX_NAME("file").ptr()) == 1) out.add({py::str("    File: "), r[KX_NAME("file")]});
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PySequence_Contains(r.ptr(), KX_NAME("count").ptr()) == 1)
            out.add({py::str("    Count: "), r[KX_NAME("count")]});
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return out.join();
}

py::object global_text(py::handle args, const Stages& st, py::handle path_text) {
    py::object shown = args.attr("path");
    py::object emit = args.attr("global_emit");
    info({py::str("Starting global multi-file analysis of: "), shown});
    // Every stage flag goes to the analyzer as an emit_ keyword, so the per-file stage choice also
    // holds in global mode.
    py::object analyzer = module_attr(KX_NAME("GlobalAnalyzer"))(
        path_text, py::arg("emit_signatures") = st.signatures, py::arg("emit_context") = st.context,
        py::arg("emit_detections") = st.detections, py::arg("emit_workflow") = st.workflow,
        py::arg("emit_callgraph") = st.callgraph, py::arg("emit_metadata") = st.metadata);
    py::object result = analyzer.attr("scan_all")(py::arg("emit_mode") = emit);
    // parse_format raises ValueError for anything but the three names, which argparse already
    // limits --format to.
    Format format = parse_format(args.attr("format"));

    // In legacy mode the result is a single dict with a "summary", not a record list. Each of the
    // three formats returns from inside this branch.
    if (equals(emit, "legacy")) {
        py::object summary = result[KX_NAME("summary")];
        info({py::str("Global analysis complete:")});
        info({py::str("  Files: "), summary[KX_NAME("file_count")]});
        info({py::str("  Nodes: "), summary[KX_NAME("node_count")]});
        info({py::str("  Edges: "), summary[KX_NAME("edge_count")]});
        info({py::str("  Cross-file edges: "), summary[KX_NAME("cross_file_edges")]});
        // The graph of a folder without Python files has no symbol count.
        info({py::str("  Symbols indexed: "), get(summary, KX_NAME("symbol_count"), py::int_(0))});
        switch (format) {
            case Format::Json: return json_document(result);
            // Legacy JSON Lines output is the whole dict dumped as one line, not one line per
            // record.
            case Format::Jsonl: return kx::json::dumps(result, -1, true, kx::json::Texts::redacted);
            case Format::Pretty: return redacted_text(module_attr(KX_NAME("_format_global_graph_pretty"))(result));
        }
    }

    // Counts records by stage; a record without a stage is counted under "unknown". For example,
    // stages detection, context, detection give {"detection": 2, "context": 1}.
    py::dict counts;
    for (py::handle r : result) {
        py::object stage = get(r, KX_NAME("stage"), KX_NAME("unknown"));
        py::object seen = get(counts, stage, py::int_(0));
        counts[stage] = seen + py::int_(1);
    }
    // sorted over the dict gives its keys in order, so the example above logs context before
    // detection.
    py::object stages = kx::cached_module("builtins").attr("sorted")(counts);
    info({py::str("Global analysis complete:")});
    info({py::str("  Total records: "), py::int_(py::len(result))});
    info({py::str("  Emit mode: "), emit});
    for (py::handle stage : stages) info({py::str("    "), stage, KX_NAME(": "), counts[stage]});
    switch (format) {
        case Format::Json: return json_document(result);
        case Format::Jsonl: return json_lines(result);
        case Format::Pretty: break;
    }
    // Only the pretty format reaches here, and it gets the summary of counts and the first ten
    // records.
    return redacted_text(records_summary(result, emit, counts, stages));
}

}  // namespace

void main_entry() {
    py::object args = parse_args();
    // Verbose logging is switched on before any stage runs, so the stages' debug messages are
    // shown too.
    if (kx::truthy(args.attr("verbose"))) loggers_to_debug();
    Stages st = select_stages(args);

    py::object shown = args.attr("path");
    py::object path = make_path(shown);
    // A missing path logs an error and exits with status 1 before any stage runs or any output is
    // written.
    if (!kx::truthy(path.attr("exists")())) {
        auto lg = logger();
        if (lg.enabled(kx::log::ERROR)) lg.log(kx::log::ERROR, kx::log::concat({KX_NAME("Path does not exist: "), shown}));
        exit_with(1);
    }
    // The stages get the path's text form, taken once here.
    py::str path_text = kx::str_of(path);

    // Global mode replaces the per-file stages entirely; both branches format the text before
    // `deliver` writes or prints it.
    if (kx::truthy(args.attr("global_mode"))) {
        py::object text = global_text(args, st, path_text);
        deliver(args.attr("output"), text, "Global results written to: ");
    } else {
        py::object results = per_file_results(args, st, path, path_text);
        py::object text = formatted(results, args.attr("format"));
        deliver(args.attr("output"), text, "Results written to: ");
    }
    // A run that returns normally ends with status 0. An exception raised by a stage or a
    // formatter propagates instead of reaching this line.
    exit_with(0);
}

}  // namespace kx::scan::output
