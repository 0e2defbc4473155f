// The customer's prompts: every distinct prompt definition of the scanner
// output, written as "customer_prompts.json".
#include "fs_util.hpp"
#include "pipeline.hpp"
#include "record_screen.hpp"

#include "handoff.hpp"
#include "json.hpp"
#include "line_reader.hpp"
#include "log.hpp"
#include "source_file.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace kx::pipeline {

using kx::log::concat;

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

bool blank(std::string_view line) {
    for (char c : line)
        if (!ascii_space(static_cast<unsigned char>(c))) return false;
    return true;
}


struct Collector {
    py::list entries;
    py::set seen;

    // Keeps a candidate whose hash and text are set and whose hash is new.
    bool keep(py::handle hash, py::handle text) {
        if (!kx::truthy(hash) || !kx::truthy(text)) return false;
        int r = PySet_Contains(seen.ptr(), hash.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return false;
        if (PySet_Add(seen.ptr(), hash.ptr()) < 0) throw py::error_already_set();
        return true;
    }

    // The entry of a kept candidate: its ten members in order, each copied from
    // its source member (or the default when absent); `name` comes from
    // `name_key`, `function` is given.
    void add(py::handle src, py::handle hash, py::handle text, py::handle name_key, py::handle function) {
        py::str empty("");
        py::dict e;
        e[KX_NAME("hash")] = hash;
        e[KX_NAME("normalized_hash")] = kx::get(src, KX_NAME("normalized_hash"), empty);
        e[KX_NAME("template_hash")] = kx::get(src, KX_NAME("template_normalized_hash"), empty);
        e[KX_NAME("text")] = text;
        e[KX_NAME("normalized")] = kx::get(src, KX_NAME("normalized_text"), empty);
        e[KX_NAME("name")] = kx::get(src, name_key, empty);
        e[KX_NAME("file")] = kx::get(src, KX_NAME("file"), empty);
        e[KX_NAME("line")] = kx::get(src, KX_NAME("line"), py::int_(0));
        e[KX_NAME("function")] = function;
        e[KX_NAME("is_fstring")] = kx::get(src, KX_NAME("is_fstring"), py::bool_(false));
        entries.append(e);
    }

    // A prompt-definition record, or one element of the global record's prompt_definitions.
    void candidate(py::handle src, bool from_detection) {
        py::object hash = kx::get(src, from_detection ? KX_NAME("raw_hash") : KX_NAME("hash"), py::none());
        py::object text = kx::get(src, KX_NAME("raw_text"), py::none());
        if (!keep(hash, text)) return;
        py::object function;
        if (from_detection) {
            function = kx::get(src, KX_NAME("function"), py::str(""));
        } else {
            // The scope: the qualified name up to its last point.
            py::str dot(".");
            py::object qualified = kx::get(src, KX_NAME("qualified_name"), py::str(""));
            int has_dot = PySequence_Contains(qualified.ptr(), dot.ptr());
            if (has_dot < 0) throw py::error_already_set();
            function = has_dot ? py::object(qualified.attr("rsplit")(dot, 1)[py::int_(0)]) : py::object(py::str(""));
        }
        add(src, hash, text, from_detection ? KX_NAME("variable_name") : KX_NAME("name"), function);
    }

    void record(py::handle rec) {
        py::object stage = kx::get(rec, KX_NAME("stage"), py::none());
        if (kx::equal(stage, "detection") &&
            kx::equal(kx::get(rec, KX_NAME("call_type"), py::none()), "prompt.definition")) {
            candidate(rec, true);
            return;
        }
        if (!kx::equal(stage, "global_metadata")) return;
        int has = PySequence_Contains(rec.ptr(), KX_NAME("prompt_definitions").ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) return;
        for (py::handle pd : rec[KX_NAME("prompt_definitions")]) candidate(pd, false);
    }
};

py::list read_prompts(py::handle ast_file) {
    std::string path = fs::encode_path(ast_file);
    fs::Fd in(kx::files::open_regular_or_raise(path, false));
    Collector found;
    py::handle json = kx::cached_module("json");
    py::object decode_error = json.attr("JSONDecodeError");
    py::object loads = json.attr("loads");
    const bool native = kx::json::own_loads();
    kx::json::Reader reader;
    auto take_line = [&](std::string_view line) {
        py::object text;
        bool ascii;
        const bool skip = screen::cannot_matter(line, ascii);
        if (!ascii) {
            // Strict decoding: bytes that are not UTF-8 end the stage,
            // whether or not the line could matter.
            text = kx::steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "strict"));
        } else if (blank(line)) {
            return;
        }
        if (skip) return;
        // A line that holds one JSON value (with JSON white space around
        // it) is read natively; any other goes the way of its stripped text.
        if (native) {
            PyObject* rec = ascii ? reader.read_ascii(line.data(), line.size()) : reader.read(text.ptr());
            if (rec) {
                found.record(py::reinterpret_steal<py::object>(rec));
                return;
            }
        }
        if (!text) text = kx::make_str(line);
        py::object stripped = text.attr("strip")();
        if (!kx::truthy(stripped)) return;
        py::object rec;
        try {
            rec = loads(stripped);
        } catch (py::error_already_set& e) {
            if (e.matches(decode_error)) return;
            throw;
        }
        found.record(rec);
    };
    try {
        // Within a pipeline run the scan may have left the records read here
        // (each the exact image of its line, so what json.loads gives) and the
        // offsets of the lines that are not; the lines it left out are ones
        // no candidate comes from.
        py::object handed = native ? kx::handoff::take(kx::handoff::kPromptRecords, ast_file) : py::object();
        if (handed && PyList_CheckExact(handed.ptr())) {
            std::string line;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handed.ptr()); ++i) {
                py::handle item = PyList_GET_ITEM(handed.ptr(), i);
                if (!kx::handoff::is_span(item.ptr())) {
                    found.record(item);
                    continue;
                }
                kx::handoff::read_span(in.fd, item.ptr(), line);
                take_line(line);
            }
        } else {
            kx::files::LineReader lines(in.fd);
            std::string_view line;
            while (lines.next(line)) take_line(line);
        }
    } catch (const std::system_error& e) {
        kx::files::raise_os_error(e.code().value(), path);
    }
    return found.entries;
}

}  // namespace

py::object extract_customer_prompts(py::object ast_file, py::object output_dir, py::object verbose) {
    // The prompts and the records read for them hold no cycles.
    kx::CollectorPause pause;
    bool v = kx::truthy(verbose);
    log_via_module(py::str("Extracting customer prompts from AST output..."), v, true);
    py::object output_path = join_path(output_dir, kit_files::kCustomerPrompts);
    try {
        py::list prompts = read_prompts(ast_file);
        py::dict doc;
        doc[KX_NAME("version")] = py::str("1.0");
        doc[KX_NAME("count")] = py::int_(py::len(prompts));
        doc[KX_NAME("prompts")] = prompts;
        doc[KX_NAME("source")] = kx::str_of(ast_file);
        doc[KX_NAME("timestamp")] = self_attr("datetime").attr("now")().attr("isoformat")();
        std::string bytes;
        if (kx::json::own_dumps() && kx::json::write(doc, bytes, 2, false)) {
            py::object view = kx::steal(
                PyMemoryView_FromMemory(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), PyBUF_READ));
            kx::files::write_bytes_atomic(output_path, view);
        } else {
            // Also a prompt holding a lone surrogate, whose text cannot be
            // encoded: the writer raises the interpreter's own error.
            kx::files::write_text_atomic(output_path, kx::json::dumps(doc, 2, false));
        }
        log_via_module(concat({py::str("Customer prompts extracted: "), kx::str_of(output_path), py::str(" ("),
                               py::int_(py::len(prompts)), py::str(" unique prompts)")}),
                       v, true);
        return output_path;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        self_attr("_log")(concat({py::str("Error extracting customer prompts: "), kx::str_of(e.value())}));
        return py::none();
    }
}

}  // namespace kx::pipeline
