// Retriever metadata and the vector-store schema declared around a call.
#include "metadata/internal.hpp"
#include "metadata/textsearch.hpp"

namespace kx::scan::md {

using kx::astn::Kind;

namespace {

constexpr Py_ssize_t kMaxFilterKeys = 10;
constexpr Py_ssize_t kMaxSchemaKeys = 20;
constexpr Py_ssize_t kMaxDictFields = 20;
// A rendered schema of exactly 1000 code points or more is not hashed.
constexpr Py_ssize_t kMaxSchemaText = 1000;  // exclusive
constexpr long kSchemaBefore = 10;
constexpr long kSchemaAfter = 10;
// A snippet starts 50 code points before the schema name and ends 500 code points after the name's
// start, clipped to the window.
constexpr Py_ssize_t kSnippetBefore = 50;
constexpr Py_ssize_t kSnippetLength = 500;

// These words are searched in the lowercased, space-joined constant keys of a dict display.
const char* const kSchemaIndicators[] = {"field", "column", "dimension", "vector", "embedding", "metadata"};

// An assignment (or keyword) of a name holding "schema"/"Schema" to a dict or list display.
py::handle schema_assignment_re() {
    // The pattern is compiled once and kept for the process. For example, "user_schema = {" or the
    // keyword form "schema=[" gives group 1 as "user_schema" or "schema".
    static PyObject* re = [] {
        py::object compiled = kx::cached_module("re").attr("compile")(py::str(R"re((\w*[Ss]chema\w*)\s*=\s*[{\[])re"));
        return compiled.release().ptr();
    }();
    return re;
}

// Slicing keeps at most n items, and a slice that is not an exact list is copied into a new list.
py::list first_n(py::object seq, Py_ssize_t n) {
    py::object p = kx::steal(PySequence_GetSlice(seq.ptr(), 0, n));
    if (PyList_CheckExact(p.ptr())) return py::reinterpret_borrow<py::list>(p);
    return kx::steal<py::list>(PySequence_List(p.ptr()));
}

py::list keys_of(py::handle mapping) {
    return kx::steal<py::list>(PyMapping_Keys(mapping.ptr()));
}

}  // namespace

py::dict extract_retriever_metadata(const Ctx& c, py::handle line, py::handle line_to_nodes,
                                    py::handle arg_data, py::handle source_code) {
    py::dict metadata;
    py::object kwargs = kwargs_of(arg_data);

    if (has(kwargs, MD_KEY("index"))) {
        // Unlike the model name, the index value has its quotes stripped before the length check.
        py::str index_val = strip_quotes(text_of(item(kwargs, MD_KEY("index"))));
        if (cp_len(index_val) <= kMaxCopiedText) metadata[MD_KEY("index_name")] = index_val;
    }
    put_number(metadata, MD_KEY("similarity_top_k"), kwargs, MD_KEY("similarity_top_k"), try_int);
    if (has(kwargs, MD_KEY("filters")) || has(kwargs, MD_KEY("filter"))) {
        py::object filter_val = get(kwargs, MD_KEY("filters"), py::none());
        // "filters" is preferred unless it is falsy. For example, filters={} with filter={"a": 1}
        // gives ["a"]. Keys are stored only when the chosen value is a dict.
        if (!kx::truthy(filter_val)) filter_val = get(kwargs, MD_KEY("filter"), py::none());
        if (PyDict_Check(filter_val.ptr())) metadata[MD_KEY("filter_keys")] = first_n(keys_of(filter_val), kMaxFilterKeys);
    }
    // Every Call on the line and every embedding_model keyword is scanned, so the last constant
    // found wins.
    for (py::handle node : nodes_at(line_to_nodes, line)) {
        if (!is_kind(node, Kind::Call)) continue;
        for (py::handle kw : attr(node, KX_NAME("keywords"))) {
            if (!kx::equal(attr(kw, KX_NAME("arg")), "embedding_model")) continue;
            py::object value = attr(kw, KX_NAME("value"));
            if (!is_kind(value, Kind::Constant)) continue;
            py::str model_name = text_of(attr(value, KX_NAME("value")));
            if (cp_len(model_name) <= kMaxCopiedText) metadata[MD_KEY("embedding_model")] = model_name;
        }
    }
    // The schema result goes through the instance when it is overridden, and an empty or falsy
    // result is not merged.
    py::object schema_info =
        native_or_self(c, KX_NAME("_extract_vectorstore_schema"), {line, line_to_nodes, source_code, kwargs},
                       [&] { return extract_vectorstore_schema(c, line, line_to_nodes, source_code, kwargs); });
    if (kx::truthy(schema_info)) update(metadata, schema_info);
    return metadata;
}

// Three sources are tried in order: a schema dict in kwargs, then a dict display on the line,
// which overwrites schema_fields and possibly the hash, then, only when still no hash exists, a
// schema-named assignment in the nearby text.
py::dict extract_vectorstore_schema(const Ctx& c, py::handle line, py::handle line_to_nodes,
                                    py::handle source_code, py::handle kwargs) {
    py::dict schema_metadata;

    // A schema mapping passed by the caller.
    if (has(kwargs, MD_KEY("schema"))) {
        py::object schema_val = item(kwargs, MD_KEY("schema"));
        if (PyDict_Check(schema_val.ptr())) {
            py::list schema_fields = first_n(keys_of(schema_val), kMaxSchemaKeys);
            schema_metadata[MD_KEY("schema_fields")] = schema_fields;
            // A copy: the stored list keeps the mapping's order.
            py::list sorted_fields = kx::steal<py::list>(PySequence_List(schema_fields.ptr()));
            // Sorting keys of mixed, unorderable types raises, and the error propagates.
            if (PyList_Sort(sorted_fields.ptr()) < 0) throw py::error_already_set();
            schema_metadata[MD_KEY("vectorstore_schema_hash")] = short_hash_of(text_of(sorted_fields));
        }
    }

    // A dict display on the record's line whose keys speak of a schema.
    for (py::handle node : nodes_at(line_to_nodes, line)) {
        if (!is_kind(node, Kind::Dict)) continue;
        py::object keys = attr(node, KX_NAME("keys"));
        if (!kx::truthy(keys)) continue;
        py::list field_names;
        // Keys that are not constants, such as the None of a ** entry, are skipped, so n counts
        // only constant keys.
        for (py::handle k : keys)
            if (is_kind(k, Kind::Constant)) field_names.append(text_of(attr(k, KX_NAME("value"))));
        Py_ssize_t n = PyList_GET_SIZE(field_names.ptr());
        if (n < 1 || n > kMaxDictFields) continue;
        static const Words indicators(kSchemaIndicators);
        // For example, the keys "id" and "embedding" join to "id embedding", which holds
        // "embedding", so the dict qualifies.
        if (!indicators.any_in(kx::text::lower(kx::steal<py::str>(
            PyUnicode_Join(KX_NAME(" ").ptr(), field_names.ptr()))))) continue;
        schema_metadata[MD_KEY("schema_fields")] = field_names;
        py::object schema_str =
            native_or_self(c, KX_NAME("_dict_to_string"), {node}, [&] { return dict_to_string(c, node); });
        // An empty rendering, which dict_to_string returns on error, or a rendering that is too
        // long stores no hash. The schema_fields stay set.
        if (kx::truthy(schema_str)) {
            Py_ssize_t len = PyObject_Length(schema_str.ptr());
            if (len < 0) throw py::error_already_set();
            if (len < kMaxSchemaText) schema_metadata[MD_KEY("vectorstore_schema_hash")] = short_hash_of(schema_str);
        }
        // Only the first qualifying dict display on the line is used.
        break;
    }

    // An assignment of a schema-named variable near the line.
    if (!has(schema_metadata, MD_KEY("vectorstore_schema_hash"))) {
        // The window covers from 10 lines before the line to 10 lines after it.
        py::object context_text = line_window(source_code, line, kSchemaBefore, kSchemaAfter);
        py::object schema_name = py::none();
        // ASCII text goes through find_schema_name, which gives the name's span. Other text goes
        // through the regex's first group.
        if (is_ascii_text(context_text)) {
            Span sp;
            if (find_schema_name(context_text, sp)) {
                schema_name = kx::steal(PyUnicode_Substring(context_text.ptr(), sp.begin, sp.end));
            }
        } else {
            py::object m = schema_assignment_re().attr("search")(context_text);
            if (!m.is_none()) schema_name = m.attr("group")(1);
        }
        if (!schema_name.is_none()) {
            // The snippet is centred on the first occurrence of the name anywhere in the window.
            // For example, an occurrence at 30 gives b = 0 and e = min(530, length).
            Py_ssize_t pos = PyUnicode_Find(context_text.ptr(), schema_name.ptr(), 0, PY_SSIZE_T_MAX, 1);
            if (pos == -2) throw py::error_already_set();
            Py_ssize_t len = PyUnicode_GET_LENGTH(context_text.ptr());
            Py_ssize_t b = pos - kSnippetBefore < 0 ? 0 : pos - kSnippetBefore;
            Py_ssize_t e = pos + kSnippetLength < len ? pos + kSnippetLength : len;
            if (b < e) {
                py::str schema_context = kx::steal<py::str>(PyUnicode_Substring(context_text.ptr(), b, e));
                schema_metadata[MD_KEY("vectorstore_schema_hash")] = short_hash_of(schema_context);
                schema_metadata[MD_KEY("schema_variable")] = schema_name;
            }
        }
    }
    return schema_metadata;
}

// A constant renders as its value's text, a list as "[...]", a dict as "{...}" and anything else
// as "?".
py::str node_to_string(py::handle node) {
    if (is_kind(node, Kind::Constant)) return text_of(attr(node, KX_NAME("value")));
    if (is_kind(node, Kind::List)) return py::str("[...]");
    if (is_kind(node, Kind::Dict)) return py::str("{...}");
    return py::str("?");
}

// The result is "{k:v,...}" with no spaces. For example, {"a": 1, "b": [x]} renders as
// "{a:1,b:[...]}". A non-constant key is skipped after its value has been consumed, which keeps
// the pairs aligned.
py::str dict_to_string(const Ctx& c, py::handle dict_node) {
    try {
        py::list parts;
        py::object keys = attr(dict_node, KX_NAME("keys"));
        py::object values = attr(dict_node, KX_NAME("values"));
        py::object vi = kx::steal(PyObject_GetIter(values.ptr()));
        for (py::handle k : keys) {
            PyObject* next = PyIter_Next(vi.ptr());  // zip stops at the shorter side
            if (!next) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            py::object v = py::reinterpret_steal<py::object>(next);
            if (!is_kind(k, Kind::Constant)) continue;
            py::str key_str = text_of(attr(k, KX_NAME("value")));
            py::object value_str =
                native_or_self(c, KX_NAME("_node_to_string"), {v}, [&] { return node_to_string(v); });
            // Formatting turns whatever an overridden _node_to_string returns into a str, as %U
            // needs one.
            py::object fv = kx::steal(PyObject_Format(value_str.ptr(), nullptr));
            parts.append(kx::steal(PyUnicode_FromFormat("%U:%U", key_str.ptr(), fv.ptr())));
        }
        py::object b = kx::steal(PyUnicode_Join(py::str(",").ptr(), parts.ptr()));
        return kx::steal<py::str>(PyUnicode_FromFormat("{%U}", b.ptr()));
    } catch (py::error_already_set& e) {
        // Any Exception gives an empty string. Other BaseExceptions, such as KeyboardInterrupt,
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("");
    }
}

void add_retriever_methods(py::handle cls) {
    add_kind_extractor(cls, "_extract_retriever_metadata", extract_retriever_metadata);
    // The Python-visible method builds its Ctx from self, so the helpers it calls still honour
    // overrides on the instance.
    kx::add_method(
        cls, "_extract_vectorstore_schema",
        [](py::object self, py::object line, py::object line_to_nodes, py::object source_code, py::object kwargs) {
            return extract_vectorstore_schema(ctx_for(self), line, line_to_nodes, source_code, kwargs);
        },
        py::arg("line"), py::arg("line_to_nodes"), py::arg("source_code"), py::arg("kwargs"));
}

void add_schema_render_methods(py::handle cls) {
    kx::add_method(
        cls, "_dict_to_string",
        [](py::object self, py::object dict_node) { return dict_to_string(ctx_for(self), dict_node); },
        py::arg("dict_node"));
    kx::add_method(
        cls, "_node_to_string", [](py::object, py::object node) { return node_to_string(node); }, py::arg("node"));
}

}  // namespace kx::scan::md
