// format_output: scanner records as one JSON document, as JSON Lines or as a
// text report. The JSON texts come from the interpreter's json module.
#include "output/output.hpp"

#include "json.hpp"
#include "source_file.hpp"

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
    PyObject* l = PySequence_List(results.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

py::object item(py::handle record, py::handle key) {
    PyObject* v = PyObject_GetItem(record.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// symbol_kind.title(): AttributeError for anything without a title method.
py::object title_case(py::handle kind) {
    PyObject* r = PyObject_CallMethodNoArgs(kind.ptr(), KX_NAME("title").ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void section_heading(Pieces& out, const char* title) {
    out.add({KX_NAME("\n"), single_rule()});
    out.add(py::str(title));
    out.add({single_rule(), KX_NAME("\n")});
}

}  // namespace

py::str Pieces::join() const {
    PyObject* r = PyUnicode_Join(KX_NAME("\n").ptr(), list_.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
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

py::str json_document(py::handle obj) { return kx::json::dumps(obj, 2); }

namespace {

PyObject* g_json_dumps = nullptr;  // json.dumps as it stood at load; held for the process

// The encoder that json.dumps(obj) uses with every option at its default, made
// once for a whole record list: json's own C encoder with a circular-reference
// check, its default hook, ASCII escapes, ", " and ": " and NaN allowed. None
// when json.dumps was replaced or the C encoder is missing: then json.dumps is
// called for each record.
py::object default_c_encoder() {
    py::handle json = kx::cached_module("json");
    if (!g_json_dumps || json.attr("dumps").ptr() != g_json_dumps) return py::none();
    py::handle encoder_module = kx::cached_module("json.encoder");
    py::object make = encoder_module.attr("c_make_encoder");
    py::object escape = encoder_module.attr("c_encode_basestring_ascii");
    if (make.is_none() || escape.is_none()) return py::none();
    py::object settings = json.attr("JSONEncoder")();
    return make(py::dict(), settings.attr("default"), escape, py::none(), settings.attr("key_separator"),
                settings.attr("item_separator"), false, false, true);
}

}  // namespace

void remember_json_dumps() {
    if (!g_json_dumps) g_json_dumps = py::object(kx::cached_module("json").attr("dumps")).release().ptr();
}

void each_json_piece(py::handle records, const std::function<void(PyObject* piece, bool first_of_record)>& sink) {
    // A copy of the list, so that its length cannot change under the loop.
    PyObject* copy = PySequence_List(records.ptr());
    if (!copy) throw py::error_already_set();
    py::list list = py::reinterpret_steal<py::list>(copy);
    py::object encoder = default_c_encoder();
    py::object dumps = kx::cached_module("json").attr("dumps");
    py::int_ level(0);
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(copy); i < n; ++i) {
        PyObject* record = PyList_GET_ITEM(copy, i);
        if (encoder.is_none()) {
            PyObject* line = PyObject_CallOneArg(dumps.ptr(), record);
            if (!line) throw py::error_already_set();
            py::object held = py::reinterpret_steal<py::object>(line);
            sink(line, true);
            continue;
        }
        // The encoder gives the record's text in pieces (a list or a tuple),
        // which json.dumps would join.
        PyObject* chunks = PyObject_CallFunctionObjArgs(encoder.ptr(), record, level.ptr(), nullptr);
        if (!chunks) throw py::error_already_set();
        py::object held = py::reinterpret_steal<py::object>(chunks);
        PyObject* seq = PySequence_Fast(chunks, "encoder result");
        if (!seq) throw py::error_already_set();
        py::object held_seq = py::reinterpret_steal<py::object>(seq);
        Py_ssize_t m = PySequence_Fast_GET_SIZE(seq);
        PyObject** items = PySequence_Fast_ITEMS(seq);
        if (m == 0) sink(KX_NAME("").ptr(), true);
        for (Py_ssize_t j = 0; j < m; ++j) sink(items[j], j == 0);
    }
}

py::str json_lines(py::handle records) {
    py::list pieces;
    bool any = false;
    each_json_piece(records, [&](PyObject* piece, bool first) {
        if (first && any && PyList_Append(pieces.ptr(), KX_NAME("\n").ptr()) < 0) throw py::error_already_set();
        any = true;
        if (PyList_Append(pieces.ptr(), piece) < 0) throw py::error_already_set();
    });
    PyObject* text = PyUnicode_Join(KX_NAME("").ptr(), pieces.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void write_json_lines(py::handle output, py::handle records) {
    constexpr size_t kChunk = size_t(1) << 20;
    kx::files::AtomicWriter out(output);
    std::string buffer;
    buffer.reserve(kChunk + (kChunk >> 2));
    auto flush = [&] {
        PyObject* view = PyMemoryView_FromMemory(buffer.data(), static_cast<Py_ssize_t>(buffer.size()), PyBUF_READ);
        if (!view) throw py::error_already_set();
        out.write(py::reinterpret_steal<py::object>(view));
        buffer.clear();
    };
    bool any = false;
    each_json_piece(records, [&](PyObject* piece, bool first) {
        if (first && any) buffer.push_back('\n');
        any = true;
        buffer.append(kx::utf8(piece));
        if (buffer.size() >= kChunk) flush();
    });
    flush();
    out.commit();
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
    return out.join();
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
