// What the library entry and the command line share: record selection by
// stage, the stage calls on a file or a folder, log lines, logging levels and
// the output file.
#include "output/output.hpp"

#include "scanner_core.hpp"
#include "source_file.hpp"
#include "text_secrets.hpp"

namespace kx::scan::output {

// Mapping lookup with a default through kx::mapping_get; graph_report.cpp uses it for every key it
// reads.
py::object get(py::handle mapping, py::handle key, py::handle dflt) { return kx::mapping_get(mapping, key, dflt); }

// Python == between value and the text. An exception raised by the comparison propagates, and any
// value not equal to the text gives false.
bool equals(py::handle value, const char* text) {
    int eq = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

// Appends every item of records in place by assigning to the empty slice results[n:n]. results
// must be an exact list, since PyList_GET_SIZE does not check its type.
void extend(py::list& results, py::handle records) {
    Py_ssize_t n = PyList_GET_SIZE(results.ptr());
    if (PyList_SetSlice(results.ptr(), n, n, records.ptr()) < 0) throw py::error_already_set();
}

// A record without "stage" compares None against stage, so it is skipped unless stage is None
// itself. Order is kept, and the same record objects are appended.
py::list with_stage(py::handle records, py::handle stage) {
    py::list out;
    for (py::handle r : records) {
        py::object value = get(r, KX_NAME("stage"), py::none());
        int eq = PyObject_RichCompareBool(value.ptr(), stage.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) out.append(r);
    }
    return out;
}

// The pieces are joined only when INFO is enabled, so disabled logging builds no text.
void info(std::initializer_list<py::handle> pieces) {
    auto lg = logger();
    if (lg.enabled(kx::log::INFO)) lg.log(kx::log::INFO, kx::log::concat(pieces));
}

// getLogger() with no name returns the root logger.
void loggers_to_debug() {
    py::handle logging = kx::cached_module("logging");
    py::object debug = logging.attr("DEBUG");
    module_attr(KX_NAME("logger")).attr("setLevel")(debug);
    logging.attr("getLogger")().attr("setLevel")(debug);
}

// Both levels are read here, at construction. The initialisers rely on member declaration order:
// logger_ and root_ must be set before their levels are read from them.
SavedLevels::SavedLevels()
    : logger_(module_attr(KX_NAME("logger"))),
      root_(kx::cached_module("logging").attr("getLogger")()),
      logger_level_(logger_.attr("level")),
      root_level_(root_.attr("level")) {}

void SavedLevels::restore() const {
    logger_.attr("setLevel")(logger_level_);
    root_.attr("setLevel")(root_level_);
}

// Path is looked up on the module on every call, so a replaced module attribute takes effect.
py::object make_path(py::handle path) { return module_attr(KX_NAME("Path"))(path); }

// is_file is false for directories and for missing paths, so anything that is not a regular file
// goes to folder_fn. Both function arguments are names looked up on the module.
py::object run_stage(py::handle path_value, py::handle path_text, py::handle file_fn, py::handle folder_fn) {
    bool is_file = kx::truthy(path_value.attr("is_file")());
    return module_attr(is_file ? file_fn : folder_fn)(path_text);
}

// `shown` appears only in the log lines. The same records object is appended to results and also
// returned.
py::object reading_stage(py::list& results, const char* start, py::handle shown, py::handle path_value,
                         py::handle path_text, py::handle file_fn, py::handle folder_fn, const char* done) {
    info({py::str(start), shown});
    py::object records = run_stage(path_value, path_text, file_fn, folder_fn);
    extend(results, records);
    info({py::str(done), py::int_(py::len(records))});
    return records;
}

// Detection and context records are selected from results at call time, so this stage must follow
// both reading stages.
void workflow_stage(py::list& results) {
    info({py::str("Analyzing workflow patterns...")});
    py::object workflows = module_attr(KX_NAME("detect_workflow_patterns"))(
        with_stage(results, KX_NAME("detection")), with_stage(results, KX_NAME("context")));
    extend(results, workflows);
    info({py::str("Workflow analysis complete. Total workflows detected: "), py::int_(py::len(workflows))});
}

// This stage needs the workflow records too, so it must run after workflow_stage. Note that
// build_call_graph takes its arguments as detection, workflow, context.
void call_graph_stage(py::list& results) {
    info({py::str("Building call graph...")});
    py::list det = with_stage(results, KX_NAME("detection"));
    py::list ctx = with_stage(results, KX_NAME("context"));
    py::list wf = with_stage(results, KX_NAME("workflow"));
    py::object graph = module_attr(KX_NAME("build_call_graph"))(det, wf, ctx);
    results.append(graph);
    // The graph is appended as one record. A missing "summary", "node_count" or "edge_count"
    // raises KeyError from subscripting, but only after the graph is already in results.
    py::object summary = graph[KX_NAME("summary")];
    info({py::str("Call graph construction complete. Nodes: "), summary[KX_NAME("node_count")], py::str(", Edges: "),
          summary[KX_NAME("edge_count")]});
}

void write_output(py::handle output, py::handle text) {
    // Any text that is not an exact str, including str subclasses, goes through write_text_atomic
    // with UTF-8 encoding.
    if (!PyUnicode_CheckExact(text.ptr())) {
        kx::files::write_text_atomic(output, text, "utf-8");
        return;
    }
    // The text's own UTF-8 form (for ASCII text, its buffer itself) is written
    // without another copy of a large output; a lone surrogate raises the
    // same UnicodeEncodeError as encoding it would, before anything is written.
    std::string_view bytes = kx::utf8(text);
    // The read-only memoryview borrows the text's own buffer, so `text` must stay alive until
    // write_bytes_atomic returns.
    PyObject* view = PyMemoryView_FromMemory(const_cast<char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()),
                                             PyBUF_READ);
    if (!view) throw py::error_already_set();
    kx::files::write_bytes_atomic(output, py::reinterpret_steal<py::object>(view));
}

// The error is set and then thrown, so the binding layer hands SystemExit(status) on to Python.
void exit_with(int status) {
    PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
    throw py::error_already_set();
}

// Without a replacement, the kit's own format_records is used. A replaced format_output receives
// the records only after redact_value has been applied to them.
py::object formatted(py::handle results, py::handle format_type) {
    py::object format_output = names().replaced(KX_NAME("format_output"));
    if (!format_output) return format_records(results, format_type);
    return format_output(kx::cred::redact_value(results), format_type);
}

py::object redacted_text(py::handle text) {
    // A str subclass is redacted too; anything else comes back unchanged as a new reference.
    if (PyUnicode_Check(text.ptr())) return kx::cred::redact_text(text);
    return py::reinterpret_borrow<py::object>(text);
}

}  // namespace kx::scan::output
