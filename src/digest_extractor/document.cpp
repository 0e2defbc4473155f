/*
 * Turns a path-to-text mapping into the metadata document and writes it as JSON. collect_artifacts
 * runs the artifact extractor on each non-blank file. summary_counts then tallies distinct paths
 * per artifact type from those artifacts. build_document wraps the source, the summary and the
 * artifacts in one dict, and write_output_json serialises it, turning any ordinary failure into a
 * RuntimeError chained to the original. Only the writer is bound to Python here.
 */
#include "document.hpp"

#include "assemble.hpp"
#include "digest_module.hpp"
#include "extract_internal.hpp"
#include "json.hpp"
#include "source_file.hpp"

#include <string>

namespace kx::digest {

namespace {

// A str is blank when skip_space from index 0 reaches its end, e.g. "  \n" gives 3 == n; any other
// object is asked for strip() and is blank when that result is falsy.
bool blank(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return !kx::truthy(text.attr("strip")());
    return detail::with_view(text, [](auto v) { return detail::skip_space(v, 0) == v.n; });
}

// (key, value) pairs of a mapping, in its order.
py::object items_of(py::handle mapping) { return mapping.attr("items")(); }

// Sets `cause` as both __cause__ and __context__; each setter takes a reference, hence one inc_ref
// per call, and the local reference to the new exception is dropped once PyErr_SetObject holds its
// own.
[[noreturn]] void raise_with_cause(PyObject* type, py::handle message, py::handle cause) {
    PyObject* exc = PyObject_CallOneArg(type, message.ptr());
    if (!exc) throw py::error_already_set();
    PyException_SetCause(exc, cause.inc_ref().ptr());
    PyException_SetContext(exc, cause.inc_ref().ptr());
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

}  // namespace

py::list collect_artifacts(py::handle files) {
    py::list artifacts;
    auto add = [&](py::handle path, py::handle text) {
        if (blank(text)) return;
        py::object arts = call_extract_artifacts(path, text);
        // An exact list is spliced onto the end with one slice assignment at n..n; any other
        // iterable goes through extend().
        if (PyList_CheckExact(arts.ptr())) {
            Py_ssize_t n = PyList_GET_SIZE(artifacts.ptr());
            if (PyList_SetSlice(artifacts.ptr(), n, n, arts.ptr()) < 0) throw py::error_already_set();
        } else {
            artifacts.attr("extend")(arts);
        }
    };
    if (PyDict_CheckExact(files.ptr())) {
        // Iterate over a snapshot of the items: the mapping is not ours.
        py::list items = kx::steal<py::list>(PyDict_Items(files.ptr()));
        for (py::handle kv : items) add(PyTuple_GET_ITEM(kv.ptr(), 0), PyTuple_GET_ITEM(kv.ptr(), 1));
    } else {
        // Other mappings are read through items(), and each item must be indexable as a (key,
        // value) pair.
        for (py::handle kv : items_of(files)) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
            add(t[0], t[1]);
        }
    }
    return artifacts;
}

// Each type count is the number of distinct paths with at least one artifact of that type, while
// prompt_blocks counts artifacts rather than paths; two artifact types feed the dependency count.
py::dict summary_counts(py::handle files, py::handle artifacts) {
    Py_ssize_t total = PyObject_Length(files.ptr());
    if (total < 0) throw py::error_already_set();
    py::set prompt, config, schema, dependency, compliance, all;
    Py_ssize_t prompt_blocks = 0;
    // Each artifact must support ["type"] and ["path"]; every path enters `all` whatever its type,
    // so a file with only other artifact types is not counted as other.
    for (py::handle art : artifacts) {
        py::object type = art[KX_NAME("type")];
        py::object path = art[KX_NAME("path")];
        all.add(path);
        auto is = [&](const char* t) { return kx::str_is(type, t); };
        if (is("prompt_block")) {
            prompt.add(path);
            ++prompt_blocks;
        } else if (is("config_file")) {
            config.add(path);
        } else if (is("schema_file")) {
            schema.add(path);
        } else if (is("dependency_file") || is("dependency_extraction")) {
            dependency.add(path);
        } else if (is("compliance_file")) {
            compliance.add(path);
        }
    }
    py::dict s;
    s[KX_NAME("total_files")] = py::int_(total);
    s[KX_NAME("prompt_files")] = py::int_(py::len(prompt));
    s[KX_NAME("config_files")] = py::int_(py::len(config));
    s[KX_NAME("schema_files")] = py::int_(py::len(schema));
    s[KX_NAME("dependency_files")] = py::int_(py::len(dependency));
    s[KX_NAME("compliance_files")] = py::int_(py::len(compliance));
    s[KX_NAME("prompt_blocks")] = py::int_(prompt_blocks);
    // Files with no artifact at all: e.g. 10 files whose artifacts name 7 distinct paths give 3.
    s[KX_NAME("other_files")] = py::int_(total - static_cast<Py_ssize_t>(py::len(all)));
    return s;
}

py::dict build_document(py::handle source, py::handle summary, py::handle artifacts) {
    py::dict doc;
    doc[KX_NAME("stage")] = py::str("external_metadata");
    doc[KX_NAME("source")] = source;
    doc[KX_NAME("summary")] = summary;
    doc[KX_NAME("artifacts")] = artifacts;
    return doc;
}

void write_output_json(py::handle output_path, py::handle data) {
    try {
        // Serialised whole first, then written beside the target and renamed
        // over it: a failed write never leaves a cut document behind.
        std::string text;
        // write_indented fills `text` and reports whether it could; when it returns false, the
        // generic dumps with the same indent and flag is used instead.
        if (kx::json::write_indented(data, 2, false, text)) {
            kx::files::write_bytes_atomic(output_path, py::bytes(text));
        } else {
            kx::files::write_text_atomic(output_path, kx::json::dumps(data, 2, false));
        }
        debug_print_lazy([&] {
            return detail::concat(KX_NAME("[GITINGEST] Output written to: "), kx::str_of(output_path));
        });
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are wrapped; others, such as KeyboardInterrupt, propagate
        // unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        raise_with_cause(PyExc_RuntimeError,
                         detail::concat(KX_NAME("Error writing output file: "), kx::str_of(e.value())), e.value());
    }
}

void register_document(py::module_& m) {
    m.def(
        "write_output_json",
        [](py::object output_path, py::object data) { write_output_json(output_path, data); },
        py::arg("output_path"), py::arg("data"),
        "Writes data as UTF-8 JSON (indent 2, non-ASCII kept, no final line end).");
}

}  // namespace kx::digest
