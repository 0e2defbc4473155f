// Scanner node loading: the JSON Lines records of the scanner become the
// merger's normalised nodes, one per node identifier.
#include "reconciler.hpp"
#include "records.hpp"

#include "hash.hpp"
#include "json.hpp"
#include "source_file.hpp"
#include "text.hpp"

#include <string>

namespace kx::merger {

namespace {

// The first of the keys whose value is non-empty; else the last key's value
// as it is (a null object when absent).
py::object first_non_empty(py::handle rec, std::initializer_list<py::handle> keys) {
    py::object v;
    for (py::handle k : keys) {
        v = get(rec, k);
        if (non_empty(v)) return v;
    }
    return v;
}

py::object or_none(py::object v) { return v ? v : py::object(py::none()); }

// The source's value of `key` when non-empty, else the metadata's `meta_key`
// (the metadata read only then).
py::object with_metadata(py::handle node, py::object& metadata, py::handle key, py::handle meta_key) {
    py::object v = get(node, key);
    if (non_empty(v)) return v;
    if (!metadata) {
        metadata = get(node, KX_NAME("metadata"));
        if (!metadata) metadata = py::dict();
    }
    return get(metadata, meta_key);
}

void put(py::dict& d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value ? value.ptr() : Py_None) < 0) throw py::error_already_set();
}

// Keys that a normalised node never carries from its source: the ten leading
// keys and the six that only feed them.
bool leading_or_dropped(PyObject* key) {
    static PyObject* keys = [] {
        PyObject* set = PyFrozenSet_New(nullptr);
        if (!set) throw py::error_already_set();
        for (const char* k : {"node_id", "repo_relative_path", "qualified_name", "prompt_reference", "prompt_file",
                              "function_context", "node_type", "raw_hash", "normalized_hash",
                              "template_normalized_hash", "metadata", "id", "file", "name", "feature_id",
                              "variable_name"}) {
            PyObject* name = PyUnicode_InternFromString(k);
            if (!name || PySet_Add(set, name) < 0) throw py::error_already_set();
            Py_DECREF(name);
        }
        return set;
    }();
    if (!PyUnicode_Check(key)) return false;
    int r = PySet_Contains(keys, key);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The node of one prompt definition of the repository-wide metadata record.
py::dict prompt_constant_node(py::handle def) {
    auto or_default = [&](py::handle key, py::handle dflt) {
        py::object v = get(def, key);
        return v ? v : py::reinterpret_borrow<py::object>(dflt);
    };
    py::handle empty = KX_NAME("");
    py::object qn = or_default(KX_NAME("qualified_name"), empty);
    py::object line = get(def, KX_NAME("line"));
    py::str key = concat(concat(kx::str_of(qn), KX_NAME(":")), line ? kx::str_of(line) : py::str("0"));
    std::string digest = kx::hash::md5_hex(kx::utf8(key)).substr(0, 16);
    py::object file = or_default(KX_NAME("file"), empty);
    py::dict node;
    put(node, KX_NAME("node_id"), py::str(digest));
    put(node, KX_NAME("repo_relative_path"), file);
    put(node, KX_NAME("qualified_name"), qn);
    put(node, KX_NAME("prompt_reference"), or_default(KX_NAME("name"), empty));
    put(node, KX_NAME("prompt_file"), file);
    put(node, KX_NAME("function_context"), py::none());
    put(node, KX_NAME("node_type"), KX_NAME("prompt.constant"));
    put(node, KX_NAME("raw_hash"), or_default(KX_NAME("hash"), empty));
    put(node, KX_NAME("normalized_hash"), or_default(KX_NAME("normalized_hash"), empty));
    put(node, KX_NAME("template_normalized_hash"), or_default(KX_NAME("template_normalized_hash"), empty));
    return node;
}

py::list object_list(py::handle value, const char* what) {
    if (!PyList_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be a list of objects, not %s", what, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::list items = py::reinterpret_borrow<py::list>(value);
    for (py::handle entry : items) {
        if (!PyDict_Check(entry.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s must be a list of objects, found %s", what, Py_TYPE(entry.ptr())->tp_name);
            throw py::error_already_set();
        }
    }
    return items;
}

class Loader {
public:
    explicit Loader(const Ops& ops) : ops_(ops) {}

    void record(py::handle rec) {
        py::object stage = get(rec, KX_NAME("stage"));
        if ((str_is(stage, "call_graph") || str_is(stage, "global_call_graph")) && has(rec, KX_NAME("nodes"))) {
            for (py::handle entry : object_list(item(rec, KX_NAME("nodes")), "nodes")) {
                py::object name = get(entry, KX_NAME("name"));
                bool assigned = name && PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
                                PyUnicode_READ_CHAR(name.ptr(), 0) == '=';
                if (assigned && str_is(get(entry, KX_NAME("call_type")), "prompt.definition")) continue;
                offer(normalize(entry));
            }
            return;
        }
        if (str_is(stage, "global_metadata") && has(rec, KX_NAME("prompt_definitions"))) {
            for (py::handle def : object_list(item(rec, KX_NAME("prompt_definitions")), "prompt_definitions")) {
                py::dict node = prompt_constant_node(def);
                py::handle id = PyDict_GetItem(node.ptr(), KX_NAME("node_id").ptr());
                if (!seen_contains(id)) accept(node, id);
            }
            return;
        }
        if ((str_is(stage, "context") || str_is(stage, "detection")) && has(rec, KX_NAME("feature_id"))) {
            if (str_is(stage, "detection") && str_is(get(rec, KX_NAME("call_type")), "prompt.definition")) return;
            offer(normalize(rec));
            return;
        }
        if (has(rec, KX_NAME("node_id")) || has(rec, KX_NAME("id"))) offer(normalize(rec));
    }

    py::list result() const { return nodes_; }

private:
    py::object normalize(py::handle source) {
        if (ops_.normalize_ast_node) return ops_.normalize_ast_node(source);
        return normalize_ast_node(source);
    }
    void offer(py::handle node) {
        if (node.is_none()) return;
        py::object id = item(node, KX_NAME("node_id"));
        if (non_empty(id) && !seen_contains(id)) accept(node, id);
    }
    bool seen_contains(py::handle id) {
        int r = PySet_Contains(seen_.ptr(), id.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    void accept(py::handle node, py::handle id) {
        nodes_.append(node);
        if (PySet_Add(seen_.ptr(), id.ptr()) < 0) throw py::error_already_set();
    }

    const Ops& ops_;
    py::list nodes_;
    py::set seen_;
};

// The stripped line as a str, or null when it is blank.
py::object stripped(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* o = text.ptr();
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    while (start < end && kx::text::is_space(PyUnicode_READ(kind, data, start))) ++start;
    while (end > start && kx::text::is_space(PyUnicode_READ(kind, data, end - 1))) --end;
    if (start == end) return py::object();
    PyObject* r = PyUnicode_Substring(o, start, end);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The JSON value that fills the whole (stripped) line, read by the decoder's
// scanner; null, with no error set, when the scanner fails or stops early.
PyObject* scan_whole(py::handle scan_once, py::handle line) {
    if (!scan_once || scan_once.is_none()) return nullptr;
    PyObject* r = PyObject_CallFunction(scan_once.ptr(), "On", line.ptr(), Py_ssize_t(0));
    if (!r) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* value = nullptr;
    if (PyTuple_Check(r) && PyTuple_GET_SIZE(r) == 2 &&
        PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1)) == PyUnicode_GET_LENGTH(line.ptr())) {
        value = PyTuple_GET_ITEM(r, 0);
        Py_INCREF(value);
    }
    PyErr_Clear();
    Py_DECREF(r);
    return value;
}

void warn_line(Py_ssize_t number, py::handle description) {
    py::str head(std::string("Warning: Skipping invalid JSON at line ") + std::to_string(number) + ": ");
    kx::print(concat(head, description));
}

}  // namespace

py::object normalize_ast_node(py::handle node) {
    py::object id = first_non_empty(node, {KX_NAME("node_id"), KX_NAME("id"), KX_NAME("feature_id")});
    if (!non_empty(id)) return py::none();
    py::object metadata;  // read on first need
    py::dict out;
    put(out, KX_NAME("node_id"), id);
    put(out, KX_NAME("repo_relative_path"),
        or_none(first_non_empty(node, {KX_NAME("repo_relative_path"), KX_NAME("file"), KX_NAME("prompt_file")})));
    put(out, KX_NAME("qualified_name"),
        or_none(first_non_empty(node, {KX_NAME("qualified_name"), KX_NAME("name"), KX_NAME("variable_name")})));
    put(out, KX_NAME("prompt_reference"),
        or_none(with_metadata(node, metadata, KX_NAME("prompt_reference"), KX_NAME("prompt_reference"))));
    put(out, KX_NAME("prompt_file"), or_none(with_metadata(node, metadata, KX_NAME("prompt_file"), KX_NAME("prompt_file"))));
    put(out, KX_NAME("function_context"),
        or_none(first_non_empty(node, {KX_NAME("function_context"), KX_NAME("class_context")})));
    put(out, KX_NAME("node_type"),
        or_none(first_non_empty(node, {KX_NAME("node_type"), KX_NAME("type"), KX_NAME("role"), KX_NAME("call_type")})));
    put(out, KX_NAME("raw_hash"), or_none(with_metadata(node, metadata, KX_NAME("raw_hash"), KX_NAME("prompt_hash"))));
    put(out, KX_NAME("normalized_hash"),
        or_none(with_metadata(node, metadata, KX_NAME("normalized_hash"), KX_NAME("prompt_hash_normalized"))));
    put(out, KX_NAME("template_normalized_hash"), or_none(get(node, KX_NAME("template_normalized_hash"))));
    py::object items = PyDict_Check(node.ptr()) ? py::reinterpret_steal<py::object>(PyDict_Items(node.ptr()))
                                                 : node.attr("items")();
    if (!items) throw py::error_already_set();
    for (py::handle kv : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
        if (!leading_or_dropped(pair[0].ptr())) put(out, pair[0], pair[1]);
    }
    return std::move(out);
}

py::list load_ast_nodes(const Ops& ops, py::handle ast_path) {
    py::str text = kx::files::read_text_utf8(ast_path);
    py::handle loads = kx::cached_module("json").attr("loads");
    py::handle decode_error = kx::cached_module("json").attr("JSONDecodeError");
    py::object scan_once = py::getattr(kx::cached_module("json"), "_default_decoder", py::none());
    scan_once = scan_once.is_none() ? py::object() : py::getattr(scan_once, "scan_once", py::none());
    Loader loader(ops);
    kx::json::Reader reader;
    const bool native = kx::json::own_loads();
    PyObject* o = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    Py_ssize_t start = 0, number = 0;
    while (start < n) {
        Py_ssize_t end = PyUnicode_FindChar(o, '\n', start, n, 1);
        if (end == -2) throw py::error_already_set();
        if (end < 0) end = n;
        ++number;
        // A line that holds one JSON value (with JSON white space around it)
        // is read natively, straight from the text; any other goes the way of
        // its stripped text.
        PyObject* rec = native ? reader.read(o, start, end) : nullptr;
        if (!rec) {
            py::object line = stripped(text, start, end);
            start = end + 1;
            if (!line) continue;
            // The decoder's scanner reads most lines directly; a line it does
            // not read whole goes through json.loads, for its result or its error.
            rec = scan_whole(scan_once, line);
            if (!rec) rec = PyObject_CallOneArg(loads.ptr(), line.ptr());
        } else {
            start = end + 1;
        }
        if (!rec) {
            if (!PyErr_ExceptionMatches(decode_error.ptr())) throw py::error_already_set();
            py::error_already_set e;
            warn_line(number, kx::str_of(e.value()));
            continue;
        }
        py::object record = py::reinterpret_steal<py::object>(rec);
        if (!PyDict_Check(rec)) {
            // Valid JSON that is no record is passed over like a line that is no JSON.
            warn_line(number, py::str("Expecting object: line 1 column 1 (char 0)"));
            continue;
        }
        loader.record(record);
    }
    return loader.result();
}

}  // namespace kx::merger
