// format_output: scanner records as one JSON document, as JSON Lines or as a
// text report. The JSON texts are json.dumps's to the byte, of the records with
// the rules of any text applied to every text (text_secrets.hpp): the output is
// uploaded, and a credential that no name marks (a token in a prompt, a URL
// with its password in an argument, a key block in a docstring) must not go
// with it. Hashes of the texts are the records' own, of the original texts.
#include "output/output.hpp"

#include "handoff.hpp"
#include "json.hpp"
#include "kit_files.hpp"
#include "source_file.hpp"
#include "text_secrets.hpp"

#include <optional>
#include <string>

namespace kx::scan::output {

namespace {

py::handle repeated(const char* unit, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += unit;
    PyObject* r = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!r) throw py::error_already_set();
    return py::handle(r);  // kept for the process
}

// The records of `results`, as a list (a list is used as it is).
py::list as_list(py::handle results) {
    if (PyList_CheckExact(results.ptr())) return py::reinterpret_borrow<py::list>(results);
    return kx::steal<py::list>(PySequence_List(results.ptr()));
}


// symbol_kind.title(): AttributeError for anything without a title method.
py::object title_case(py::handle kind) {
    return kx::steal(PyObject_CallMethodNoArgs(kind.ptr(), KX_NAME("title").ptr()));
}

void section_heading(Pieces& out, const char* title) {
    out.add({KX_NAME("\n"), single_rule()});
    out.add(py::str(title));
    out.add({single_rule(), KX_NAME("\n")});
}

}  // namespace

py::str Pieces::join() const {
    return kx::steal<py::str>(PyUnicode_Join(KX_NAME("\n").ptr(), list_.ptr()));
}

py::handle double_rule() {
    static py::handle rule = repeated("=", 80);
    return rule;
}

py::handle single_rule() {
    static py::handle rule = repeated("\u2500", 80);
    return rule;
}

Format parse_format(py::handle format_type) {
    static const std::pair<const char*, Format> names[] = {
        {"json", Format::Json}, {"jsonl", Format::Jsonl}, {"pretty", Format::Pretty}};
    for (const auto& [name, format] : names) {
        int eq = PyObject_RichCompareBool(format_type.ptr(), py::str(name).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return format;
    }
    kx::raise(PyExc_ValueError, kx::log::concat({KX_NAME("Unknown format type: "), format_type}));
}

py::str json_document(py::handle obj) { return kx::json::dumps(obj, 2, true, kx::json::Texts::redacted); }

namespace {

// A copy of the record list, so that its length cannot change under the loop.
py::list record_copy(py::handle records) {
    return kx::steal<py::list>(PySequence_List(records.ptr()));
}

// json.dumps(record) of the redacted record, called as json.dumps is at this
// moment.
py::object module_text(py::handle dumps, PyObject* record) {
    py::object redacted = kx::cred::redact_value(record);
    return kx::steal(PyObject_CallOneArg(dumps.ptr(), redacted.ptr()));
}

// The member `key` of the dict `record`, borrowed; null when absent.
PyObject* member(PyObject* record, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(record, key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// What the merger reads of a record handed to it, the record being the exact
// image of its line (the records handed live from the scan to the merger:
// what the merger never reads would only hold memory meanwhile). Of a call
// graph its stage and its nodes; of a prompt definition's detection, or of
// a dict that holds no scanner node (no call graph, prompt definitions,
// context or detection with a feature id, "node_id" or "id"), nothing: the
// shared empty dict stands for it. The merger reads anything else whole
// (link_reconciler/nodes.cpp, the records it takes from a pipeline run).
py::object merger_part(PyObject* record) {
    static PyObject* nothing = PyDict_New();  // kept for the process; never changed
    auto as_is = [](PyObject* o) { return py::reinterpret_borrow<py::object>(o); };
    if (!PyDict_CheckExact(record)) return as_is(record);
    PyObject* stage = member(record, KX_NAME("stage"));
    auto has = [&](py::handle key) {
        int r = PyDict_Contains(record, key.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if ((kx::str_is(stage, "call_graph") || kx::str_is(stage, "global_call_graph")) && has(KX_NAME("nodes"))) {
        py::dict part;
        if (PyDict_SetItem(part.ptr(), KX_NAME("stage").ptr(), stage) < 0 ||
            PyDict_SetItem(part.ptr(), KX_NAME("nodes").ptr(), PyDict_GetItem(record, KX_NAME("nodes").ptr())) < 0)
            throw py::error_already_set();
        return std::move(part);
    }
    if (kx::str_is(stage, "global_metadata") && has(KX_NAME("prompt_definitions"))) return as_is(record);
    const bool node = (kx::str_is(stage, "context") || kx::str_is(stage, "detection")) && has(KX_NAME("feature_id"));
    if (node && kx::str_is(stage, "detection") && kx::str_is(member(record, KX_NAME("call_type")), "prompt.definition"))
        return as_is(nothing);
    if (node || has(KX_NAME("node_id")) || has(KX_NAME("id"))) return as_is(record);
    return as_is(nothing);
}

// Whether the prompt extraction takes anything from a record that is the
// exact image of its line (scan_pipeline/customer_prompts.cpp): a prompt
// definition's detection, the repository-wide metadata, or a value that is
// no dict (which it fails on).
bool prompt_record(PyObject* record) {
    if (!PyDict_CheckExact(record)) return true;
    PyObject* stage = member(record, KX_NAME("stage"));
    if (kx::str_is(stage, "global_metadata")) return true;
    return kx::str_is(stage, "detection") && kx::str_is(member(record, KX_NAME("call_type")), "prompt.definition");
}

// The UTF-8 text of json.dumps(record) of every record, a line feed between
// two, appended to `out` with `flush` called after each record. Native while
// json.dumps is the module's own; a record the native writer does not take
// goes to json.dumps, for its text or its error.
template <typename Flush>
void encode_records(py::handle records, std::string& out, Flush flush) {
    py::list list = record_copy(records);
    const bool native = kx::json::own_dumps();
    py::object dumps = kx::cached_module("json").attr("dumps");
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list.ptr()); i < n; ++i) {
        PyObject* record = PyList_GET_ITEM(list.ptr(), i);
        if (i) out.push_back('\n');
        if (!native || !kx::json::write(record, out, -1, true, kx::json::Texts::redacted))
            out.append(kx::utf8(module_text(dumps, record)));
        flush();
    }
}

}  // namespace

py::str json_lines(py::handle records) {
    if (kx::json::own_dumps()) {
        std::string text;
        encode_records(records, text, [] {});
        return kx::json::text_of(text, false);
    }
    // A replaced json.dumps: its texts joined as they are.
    py::list list = record_copy(records);
    py::object dumps = kx::cached_module("json").attr("dumps");
    py::list pieces;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list.ptr()); i < n; ++i) {
        py::object line = module_text(dumps, PyList_GET_ITEM(list.ptr(), i));
        if (PyList_Append(pieces.ptr(), line.ptr()) < 0) throw py::error_already_set();
    }
    return kx::steal<py::str>(PyUnicode_Join(KX_NAME("\n").ptr(), pieces.ptr()));
}

void write_json_lines(py::handle output, py::handle records, bool let_go_written) {
    kx::files::AtomicWriter out(output);
    py::list list = record_copy(records);
    // The record at `i` leaves the copy and, where it still stands there, the
    // caller's list (see let_go_written).
    auto let_go = [&](Py_ssize_t i) {
        if (!let_go_written) return;
        PyObject* record = PyList_GET_ITEM(list.ptr(), i);
        PyObject* given = records.ptr();
        if (PyList_CheckExact(given) && i < PyList_GET_SIZE(given) && PyList_GET_ITEM(given, i) == record) {
            Py_INCREF(Py_None);
            PyList_SET_ITEM(given, i, Py_None);
            Py_DECREF(record);
        }
        Py_INCREF(Py_None);
        PyList_SET_ITEM(list.ptr(), i, Py_None);
        Py_DECREF(record);
    };
    const bool native = kx::json::own_dumps();
    py::object dumps = kx::cached_module("json").attr("dumps");
    // Into a new file, the records go to it one after another in pieces as
    // they are encoded, so that no whole record text is held (the global
    // records are single lines of a hundred megabytes and more on a large
    // repository). The pieces are written without letting other threads run:
    // the encoder holds references it borrowed from the record. A record the
    // native writer gives up on part way is cut off again and written by
    // json.dumps. A special file (written into, not rewindable) gets each
    // record's text whole.
    const bool piecewise = out.rewindable();
    out.keep_lock(piecewise);
    // Inside a pipeline run the records are also left for the merger, each
    // as itself (or the part of it the merger reads) where its line is its
    // exact image, else as the (start, end) byte offsets of its line in the
    // file, which the merger then reads (a tuple is never left as itself: it
    // is written as a list). The collector waits meanwhile: the records it
    // would walk now are taken off its lists as they are handed.
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    std::optional<kx::CollectorPause> pause;
    if (piecewise && native && n > 0 && kx::handoff::open()) pause.emplace();
    py::list handed = pause ? py::list(n) : py::list();
    // The prompt extraction gets, in file order, the records it takes
    // anything from and the byte offsets of the lines that are not exact.
    py::list prompts;
    const bool handing = pause.has_value();
    auto hand = [&](Py_ssize_t i, PyObject* record, bool as_is, uint64_t start, uint64_t end) {
        py::object span = as_is ? py::object() : py::object(py::make_tuple(start, end));
        if (!as_is || prompt_record(record)) {
            if (PyList_Append(prompts.ptr(), as_is ? record : span.ptr()) < 0) throw py::error_already_set();
        }
        py::object entry = as_is ? merger_part(record) : span;
        // Kept from the scan to the merger, the record would be walked by
        // every collection on the way.
        if (as_is) kx::handoff::untrack_image(entry.ptr());
        PyList_SET_ITEM(handed.ptr(), i, entry.release().ptr());
    };
    if (native && piecewise) {
        kx::json::Lines lines([&out](std::string_view piece) { out.write(piece); }, kx::json::Texts::redacted);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* record = PyList_GET_ITEM(list.ptr(), i);
            const uint64_t start = lines.size() + (i ? 1 : 0);  // after the line feed
            bool exact = false;
            const bool written = lines.add(record, &exact);
            if (!written) {
                out.truncate(lines.size());
                lines.add_text(kx::utf8(module_text(dumps, record)));
            }
            if (handing) hand(i, record, written && exact, start, lines.size());
            let_go(i);
        }
        lines.finish();
    } else {
        std::string whole;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* record = PyList_GET_ITEM(list.ptr(), i);
            if (i) out.write(std::string_view("\n", 1));
            bool written = false;
            if (native) {
                whole.clear();
                written = kx::json::write(record, whole, -1, true, kx::json::Texts::redacted);
                if (written) out.write(whole);
            }
            if (!written) out.write(kx::utf8(module_text(dumps, record)));
            let_go(i);
        }
    }
    out.commit();
    if (handing) {
        kx::handoff::offer(kx::kit_files::kAstOutput, output, handed);
        kx::handoff::offer(kx::handoff::kPromptRecords, output, prompts);
    }
}

py::str records_report(py::handle results) {
    if (!kx::truthy(results)) return py::str("No results found.");
    py::list all = as_list(results);
    py::list contexts = with_stage(all, KX_NAME("context"));
    py::list signatures = with_stage(all, KX_NAME("signature"));
    py::list detections = with_stage(all, KX_NAME("detection"));
    auto count = [](py::handle l) { return py::int_(PyList_GET_SIZE(l.ptr())); };

    Pieces out;
    out.add({KX_NAME("\n"), double_rule()});
    out.add(py::str("AST Scanner Analysis Report"));
    out.add({double_rule(), KX_NAME("\n")});
    if (PyList_GET_SIZE(contexts.ptr())) out.add({py::str("Context-Enriched Signatures: "), count(contexts)});
    if (PyList_GET_SIZE(signatures.ptr())) out.add({py::str("Plain Signatures: "), count(signatures)});
    if (PyList_GET_SIZE(detections.ptr())) out.add({py::str("Detections: "), count(detections)});
    out.add({py::str("Total Records: "), count(all), KX_NAME("\n")});

    if (PyList_GET_SIZE(contexts.ptr())) {
        section_heading(out, "CONTEXT-ENRICHED SIGNATURES (with semantic roles)");
        Py_ssize_t i = 0;
        for (py::handle r : contexts) {
            py::object kind = title_case(item(r, KX_NAME("symbol_kind")));
            out.add({KX_NAME("\n["), py::int_(++i), KX_NAME("] "), kind, KX_NAME(": "), item(r, KX_NAME("qualified_name"))});
            out.add({KX_NAME("  Role: "), item(r, KX_NAME("role"))});
            out.add({KX_NAME("  Line: "), item(r, KX_NAME("line"))});
        }
    }
    if (PyList_GET_SIZE(signatures.ptr())) {
        section_heading(out, "PLAIN SIGNATURES");
        Py_ssize_t i = 0;
        for (py::handle r : signatures) {
            py::object kind = title_case(item(r, KX_NAME("symbol_kind")));
            out.add({KX_NAME("\n["), py::int_(++i), KX_NAME("] "), kind, KX_NAME(": "), item(r, KX_NAME("qualified_name"))});
            out.add({KX_NAME("  Line: "), item(r, KX_NAME("line"))});
        }
    }
    if (PyList_GET_SIZE(detections.ptr())) {
        section_heading(out, "DETECTIONS (LLM/Tool calls)");
        Py_ssize_t i = 0;
        for (py::handle r : detections) {
            py::object call_type = item(r, KX_NAME("call_type"));
            out.add({KX_NAME("\n["), py::int_(++i), KX_NAME("] "), call_type, KX_NAME(": "), item(r, KX_NAME("callee"))});
            out.add({KX_NAME("  Function: "), item(r, KX_NAME("function"))});
            out.add({KX_NAME("  Line: "), item(r, KX_NAME("line"))});
        }
    }
    out.add({KX_NAME("\n"), double_rule(), KX_NAME("\n")});
    return py::reinterpret_steal<py::str>(kx::cred::redact_text(out.join()).release());
}

py::str format_records(py::handle results, py::handle format_type) {
    switch (parse_format(format_type)) {
        case Format::Json: return json_document(results);
        case Format::Jsonl: return json_lines(results);
        case Format::Pretty: break;
    }
    return records_report(results);
}

}  // namespace kx::scan::output
