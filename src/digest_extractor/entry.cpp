// The preprocessor's two entry points: the library call and the command line.
#include "entry.hpp"

#include "digest_module.hpp"
#include "document.hpp"
#include "extract_internal.hpp"

#include <string>

namespace kx::digest {

using detail::concat;

namespace {

// The rule line printed under the banner and above and below the summary block.
const char* const kSeparator = "======================================================================";

// Looked up on the module at each call, so a replaced parse_gitingest_output is what both
// run_preprocessor and the command line use.
py::object read_digest(py::handle input_path) {
    return module_attr(KX_NAME("parse_gitingest_output"))(input_path);
}

// Same call-time lookup for the writer, so a replaced write_output_json takes effect.
void write_document(py::handle output_path, py::handle doc) {
    module_attr(KX_NAME("write_output_json"))(output_path, doc);
}

// print(message) to sys.stdout, then SystemExit(1).
[[noreturn]] void fail_with_message(py::handle message) {
    kx::print(message);
    // SystemExit(1) is raised as a pending Python error, which leaves main() as the exit status.
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
}

// True for the RuntimeError that the reader or the writer raises for a failed read
// or write (its text is the line the command line prints).
bool is_io_failure(py::error_already_set& e) {
    // Only RuntimeError qualifies; any other error type passes through to the caller unchanged.
    if (!e.matches(PyExc_RuntimeError)) return false;
    py::str text = kx::str_of(e.value());
    for (const char* prefix : {"Error: Gitingest file '", "Error parsing Gitingest file: ", "Error writing output file: "}) {
        // Direction -1 makes Tailmatch compare at the start of the text, so this is a prefix test;
        // it yields 1 on a match and -1 on error.
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        if (r == 1) return true;
    }
    return false;
}

// Runs f(); a failed read or write becomes its message on standard output and exit
// status 1. Any other error goes on to the caller.
template <class F>
auto exit_on_io_failure(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        // fail_with_message never returns, so nothing follows it.
        if (!is_io_failure(e)) throw;
        fail_with_message(kx::str_of(e.value()));
    }
}

// The defaults are relative, so without options the digest is read from, and the document written
// to, the working directory.
py::object parse_args() {
    py::handle argparse = kx::cached_module("argparse");
    py::object parser =
        argparse.attr("ArgumentParser")(py::arg("description") = "Extract comprehensive metadata from Gitingest TXT files");
    parser.attr("add_argument")("--input", "-i", py::arg("default") = "gitingest_output.txt",
                                py::arg("help") = "Path to Gitingest TXT file (default: gitingest_output.txt)");
    parser.attr("add_argument")("--output", "-o", py::arg("default") = "external_metadata.json",
                                py::arg("help") = "Output JSON file path (default: external_metadata.json)");
    // With store_true and default True, args.summary is True whether or not --summary is given.
    parser.attr("add_argument")("--summary", py::arg("action") = "store_true", py::arg("default") = true,
                                py::arg("help") = "Print summary after processing (default: enabled)");
    return parser.attr("parse_args")();
}

// E.g. ("Processed ", 12, " files") gives "Processed 12 files"; the count goes through str().
py::str count_line(const char* before, py::handle count, const char* after) {
    return concat(concat(py::str(before), kx::str_of(count)), py::str(after));
}

}  // namespace

// Checks that the input path exists before anything else, then reads, collects, counts, builds and
// writes in that order, each stage feeding the next; every error, read and write failures
// included, reaches the caller as an exception.
py::str run_preprocessor(py::handle input_path, py::handle output_path) {
    py::handle os_path = kx::cached_module("os.path");
    if (!kx::truthy(os_path.attr("exists")(input_path))) {
        kx::raise(PyExc_FileNotFoundError, concat(KX_NAME("Input file does not exist: "), kx::str_of(input_path)));
    }
    py::object files = read_digest(input_path);
    py::list artifacts = collect_artifacts(files);
    py::dict summary = summary_counts(files, artifacts);
    py::dict doc = build_document(input_path, summary, artifacts);
    write_document(output_path, doc);
    return kx::str_of(output_path);
}

// Same stages as run_preprocessor, without the up-front existence check; only the read and the
// write are wrapped, so their RuntimeErrors become a printed line and exit status 1, while a
// failure while collecting artifacts propagates.
void main_entry() {
    py::object args = parse_args();
    debug_print(py::str("[GITINGEST] Gitingest Preprocessor - Complete External Metadata Extractor"));
    debug_print(py::str(kSeparator));
    py::object input = args.attr("input");
    py::object output = args.attr("output");
    py::object files = exit_on_io_failure([&] { return read_digest(input); });
    py::list artifacts = collect_artifacts(files);
    py::dict summary = summary_counts(files, artifacts);
    py::dict doc = build_document(input, summary, artifacts);
    exit_on_io_failure([&] {
        write_document(output, doc);
        return 0;
    });
    // The summary block appears only when the debug switch is on; each debug_print then asks it
    // again, or hands the line to a patched printer.
    if (kx::truthy(args.attr("summary")) && debug_enabled()) {
        debug_print(py::str(std::string("\n") + kSeparator));
        debug_print(py::str("EXTRACTION SUMMARY"));
        debug_print(py::str(kSeparator));
        debug_print(count_line("Processed ", summary[KX_NAME("total_files")], " files"));
        // The artifact total is len(artifacts), so it includes artifacts whose types no line below
        // lists.
        debug_print(count_line("Extracted ", py::int_(py::len(artifacts)), " total artifacts:"));
        debug_print(count_line("   - ", summary[KX_NAME("prompt_blocks")], " prompt blocks"));
        debug_print(count_line("   - ", summary[KX_NAME("config_files")], " config files"));
        debug_print(count_line("   - ", summary[KX_NAME("schema_files")], " schema files"));
        debug_print(count_line("   - ", summary[KX_NAME("dependency_files")], " dependency files"));
        debug_print(count_line("   - ", summary[KX_NAME("compliance_files")], " compliance files"));
        debug_print(py::str(kSeparator));
    }
}

// Both bindings keep a CollectorPause alive for the whole call.
void register_entry_points(py::module_& m) {
    m.def(
        "run_preprocessor",
        [](py::object input_path, py::object output_path) {
            kx::CollectorPause pause;  // the files, artifacts and document hold no cycles
            return run_preprocessor(input_path, output_path);
        },
        py::arg("input_path"), py::arg("output_path"),
        "Reads a Gitingest digest and writes its metadata document; returns the output path.");
    m.def(
        "main",
        [] {
            kx::CollectorPause pause;
            main_entry();
        },
        "Command line of the digest preprocessor.");
}

}  // namespace kx::digest
