// LLM call metadata: model settings from the recorded keyword texts, prompt
// facts from the call node on the record's line.
#include "metadata/internal.hpp"

namespace kx::scan::md {

using kx::astn::Kind;

// Model settings come from the recorded keyword texts. The model name is copied only when its
// text, before the quotes are stripped, is at most 200 code points, so a quoted 199-character name
// (201 with its quotes) is dropped. Each number is stored only when its conversion succeeds.
py::dict extract_llm_metadata(const Ctx& c, py::handle line, py::handle line_to_nodes, py::handle arg_data,
                              py::handle source_code) {
    py::dict metadata;
    py::object kwargs = kwargs_of(arg_data);
    if (has(kwargs, MD_KEY("model"))) {
        py::str t = text_of(item(kwargs, MD_KEY("model")));
        if (cp_len(t) <= kMaxCopiedText) metadata[MD_KEY("model")] = strip_quotes(t);
    }
    put_number(metadata, MD_KEY("temperature"), kwargs, MD_KEY("temperature"), try_float);
    put_number(metadata, MD_KEY("top_p"), kwargs, MD_KEY("top_p"), try_float);
    put_number(metadata, MD_KEY("max_tokens"), kwargs, MD_KEY("max_tokens"), try_int);
    // Only the first Call in the line map's order is used. That order is breadth first, so a call
    // comes before the calls nested inside it on the same line.
    for (py::handle node : nodes_at(line_to_nodes, line)) {
        if (!is_kind(node, Kind::Call)) continue;
        update(metadata, native_or_self(c, KX_NAME("_extract_prompt_metadata"), {node},
                                        [&] { return extract_prompt_metadata(c, node); }));
        break;
    }
    return metadata;
}

// Positional arguments are ignored. Keys from a later messages or prompt keyword overwrite the
// same keys from an earlier one when the results are merged.
py::dict extract_prompt_metadata(const Ctx& c, py::handle call_node) {
    py::dict result;
    for (py::handle kw : attr(call_node, KX_NAME("keywords"))) {
        py::object arg = attr(kw, KX_NAME("arg"));
        if (kx::equal(arg, "messages")) {
            py::object value = attr(kw, KX_NAME("value"));
            update(result, native_or_self(c, KX_NAME("_analyze_messages_list"), {value},
                                          [&] { return analyze_messages_list(value); }));
        } else if (kx::equal(arg, "prompt")) {
            py::object value = attr(kw, KX_NAME("value"));
            update(result, native_or_self(c, KX_NAME("_extract_prompt_from_node"), {value},
                                          [&] { return extract_prompt_from_node(c, value); }));
        }
    }
    return result;
}

// The Python-visible method rebuilds the Ctx from self, so calls it makes still honour overrides
// on the instance.
void add_llm_methods(py::handle cls) {
    add_kind_extractor(cls, "_extract_llm_metadata", extract_llm_metadata);
    kx::add_method(
        cls, "_extract_prompt_metadata",
        [](py::object self, py::object call_node) { return extract_prompt_metadata(ctx_for(self), call_node); },
        py::arg("call_node"));
}

}  // namespace kx::scan::md
