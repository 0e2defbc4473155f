// LLM call metadata: model settings from the recorded keyword texts, prompt
// facts from the call node on the record's line.
#include "metadata_internal.hpp"

namespace kx::scan::md {

using kx::astn::Kind;

namespace {

// A model text whose length, as cp_len counts it, is over this limit is dropped whole, not cut
// short.
constexpr Py_ssize_t kTextMax = 200;

// Copies `key` only when it is present and try_float accepts its value; a value it rejects leaves
// no entry at all, not a null.
void put_float(py::dict& out, py::handle kwargs, py::handle key) {
    if (!has(kwargs, key)) return;
    py::object v;
    if (try_float(item(kwargs, key), v)) out[key] = v;
}

}  // namespace

// Builds the result in two passes: first the model settings read from arg_data's keyword texts,
// then the prompt facts of the first call node recorded for `line`.
py::dict extract_llm_metadata(const Ctx& c, py::handle line, py::handle line_to_nodes, py::handle arg_data,
                              py::handle source_code) {
    py::dict metadata;
    py::object kwargs = kwargs_of(arg_data);
    if (has(kwargs, MD_KEY("model"))) {
        py::str t = text_of(item(kwargs, MD_KEY("model")));
        // For example, a model text of 201 is left out, while one of exactly 200 is kept after
        // strip_quotes.
        if (cp_len(t) <= kTextMax) metadata[MD_KEY("model")] = strip_quotes(t);
    }
    put_float(metadata, kwargs, MD_KEY("temperature"));
    put_float(metadata, kwargs, MD_KEY("top_p"));
    // max_tokens goes through try_int rather than try_float, so it is stored only when try_int
    // accepts the text.
    if (has(kwargs, MD_KEY("max_tokens"))) {
        py::object v;
        if (try_int(item(kwargs, MD_KEY("max_tokens")), v)) metadata[MD_KEY("max_tokens")] = v;
    }
    // Only the first Call node on the line is used, because of the break. With no nodes for the
    // line, or none of kind Call, the result holds just the settings found above.
    for (py::handle node : nodes_at(line_to_nodes, line)) {
        if (!is_kind(node, Kind::Call)) continue;
        // With c.native set, the C++ extractor runs directly; otherwise the call goes through the
        // object's own _extract_prompt_metadata method by name.
        py::object prompt = c.native ? py::object(extract_prompt_metadata(c, node))
                                     : call_self(c.self, KX_NAME("_extract_prompt_metadata"), {node});
        // Prompt keys merged here replace any setting of the same name already in `metadata`.
        update(metadata, prompt);
        break;
    }
    return metadata;
}

// Walks the call's keywords in their order; both a "messages" and a "prompt" keyword can
// contribute, and on a shared key the later keyword's result wins.
py::dict extract_prompt_metadata(const Ctx& c, py::handle call_node) {
    py::dict result;
    for (py::handle kw : attr(call_node, KX_NAME("keywords"))) {
        py::object arg = attr(kw, KX_NAME("arg"));
        if (eq_ascii(arg, "messages")) {
            py::object value = attr(kw, KX_NAME("value"));
            py::object part = c.native ? py::object(analyze_messages_list(value))
                                       : call_self(c.self, KX_NAME("_analyze_messages_list"), {value});
            update(result, part);
        } else if (eq_ascii(arg, "prompt")) {
            py::object value = attr(kw, KX_NAME("value"));
            py::object part = c.native ? py::object(extract_prompt_from_node(c, value))
                                       : call_self(c.self, KX_NAME("_extract_prompt_from_node"), {value});
            update(result, part);
        }
    }
    return result;
}

// Each bound method builds its context from `self` with ctx_for on every call, so nothing is
// carried between calls.
void add_llm_methods(py::handle cls) {
    kx::add_method(
        cls, "_extract_llm_metadata",
        [](py::object self, py::object line, py::object line_to_nodes, py::object arg_data, py::object source_code) {
            return extract_llm_metadata(ctx_for(self), line, line_to_nodes, arg_data, source_code);
        },
        py::arg("line"), py::arg("line_to_nodes"), py::arg("arg_data"), py::arg("source_code"));
    kx::add_method(
        cls, "_extract_prompt_metadata",
        [](py::object self, py::object call_node) { return extract_prompt_metadata(ctx_for(self), call_node); },
        py::arg("call_node"));
}

}  // namespace kx::scan::md
