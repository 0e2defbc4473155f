// The scanner's output side: the text formats of its records, the report of
// the merged repository graph, the library entry run_scanner and the command
// line main. Implemented in formats.cpp, graph_report.cpp, stages.cpp, bind.cpp,
// run_scanner.cpp and command_line.cpp.
#pragma once

#include "py.hpp"
#include "log.hpp"

#include <functional>
#include <initializer_list>

namespace kx::scan::output {

// A text report built as pieces joined by line feeds; pieces that begin or
// end with a line feed of their own make the empty lines.
class Pieces {
public:
    void add(py::handle piece) { list_.append(piece); }
    void add(std::initializer_list<py::handle> parts) { list_.append(kx::log::concat(parts)); }
    py::str join() const;

private:
    py::list list_;
};

// 80 "=" and 80 "─" (the frames of both reports).
py::handle double_rule();
py::handle single_rule();

// ---- formats (formats.cpp) ----

enum class Format { Json, Jsonl, Pretty };

// The format named by `format_type` ("json", "jsonl", "pretty", compared with
// ==); any other value raises ValueError "Unknown format type: {value}".
Format parse_format(py::handle format_type);

// json.dumps(obj, indent=2).
py::str json_document(py::handle obj);

// json.dumps of every record alone, joined by "\n" (no newline after the last).
py::str json_lines(py::handle records);

// The same text written straight into `output` as it is encoded, replacing
// the file only once every record was encoded and written. With
// `let_go_written`, the caller gives up the list `records` (a list nothing
// else holds): the place of each record in it is emptied (set to None) once
// the record was written, so that what nothing else holds goes while it is
// still in the processor's cache, not in one more walk over all of them.
void write_json_lines(py::handle output, py::handle records, bool let_go_written = false);

// The text report of a record list ("pretty").
py::str records_report(py::handle results);

// format_output(results, format_type).
py::str format_records(py::handle results, py::handle format_type);

// ---- the merged graph's report (graph_report.cpp) ----

py::str graph_report(py::handle graph);

// ---- pieces shared by run_scanner and main (stages.cpp) ----


// results.extend(records).
void extend(py::list& results, py::handle records);

// The records of `records`, in order, whose "stage" equals `stage`.
py::list with_stage(py::handle records, py::handle stage);

// Logs the concatenated pieces at INFO through the module logger.
void info(std::initializer_list<py::handle> pieces);

// logger and root logger to DEBUG, logger first.
void loggers_to_debug();

// The levels of the module logger and of the root logger, taken now and set
// back by restore().
class SavedLevels {
public:
    SavedLevels();
    void restore() const;

private:
    py::object logger_, root_, logger_level_, root_level_;
};

// The path value Path(path), looked up on the module at call time.
py::object make_path(py::handle path);

// The first stage function on a regular file, the second on anything else,
// called with the normalised path text.
py::object run_stage(py::handle path_value, py::handle path_text, py::handle file_fn, py::handle folder_fn);

// A stage that reads the path: logs `start` and the path as shown, runs the
// file or folder variant, appends its records to `results` and logs `done`
// and their number. Returns the stage's records.
py::object reading_stage(py::list& results, const char* start, py::handle shown, py::handle path_value,
                         py::handle path_text, py::handle file_fn, py::handle folder_fn, const char* done);

// The workflow stage over the detection and context records of `results`.
void workflow_stage(py::list& results);

// The call graph stage over the detection, workflow and context records of
// `results`.
void call_graph_stage(py::list& results);

// format_output(results, format_type) as the module holds it at this moment:
// the kit's own redacts every text as it writes (formats.cpp); a replaced one
// gets the records with every text redacted (text_secrets.hpp).
py::object formatted(py::handle results, py::handle format_type);

// A text with the rules of any text applied (anything else as it is).
py::object redacted_text(py::handle text);

// Replaces `output` with the text as UTF-8, never leaving it half written.
void write_output(py::handle output, py::handle text);

// Raises SystemExit(status).
[[noreturn]] void exit_with(int status);

// ---- entry points ----

py::str run_scanner(py::handle repo_path, py::handle output_path, py::handle global_mode, py::handle global_emit,
                    py::handle output_format, py::handle verbose);
void main_entry();

// Binds format_output, _format_global_graph_pretty, run_scanner and main.
void bind_output(py::module_ m);

}  // namespace kx::scan::output
