// Internals shared by the metadata extraction sources.
//
// Every extractor method exists twice: as the Python-visible method of
// ASTScanner and as a native function. A call between them goes through the
// instance (self.<name>) unless none of the metadata methods is overridden on
// the instance or its class; then the native function is called directly.
#pragma once

#include "ast_nodes.hpp"
#include "py_ops.hpp"
#include "py.hpp"
#include "text.hpp"

#include <string_view>
#include <vector>

namespace kx::scan::md {

// How one extractor call reaches its helpers.
struct Ctx {
    py::handle self;
    bool native;  // true: no metadata method is overridden, call natively
};

// True when no metadata method of `self` differs from the one registered here.
bool is_native(py::handle self);
inline Ctx ctx_for(py::handle self) { return Ctx{self, is_native(self)}; }

using kx::scan::call_self;

// `native()` when nothing is overridden, else self.<name>(*args).
template <typename Native>
py::object native_or_self(const Ctx& c, py::handle name, std::initializer_list<py::handle> args, Native native) {
    if (c.native) return py::object(native());
    return call_self(c.self, name, args);
}

// The longest text (in code points) that is copied into metadata: model,
// endpoint, index and embedding model names and every "*_pattern" value.
constexpr Py_ssize_t kMaxCopiedText = 200;

// ---- small helpers with the interpreter's semantics -------------------------

using kx::get;
using kx::has;
using kx::item;
// arg_data.get("arguments", {}).get("keyword_args", {})
py::object kwargs_of(py::handle arg_data);
// line_to_nodes.get(line, [])
py::object nodes_at(py::handle line_to_nodes, py::handle line);
// isinstance(obj, ast.<kind>)
bool is_kind(py::handle obj, kx::astn::Kind k);
// getattr(obj, name)
py::object attr(py::handle obj, py::handle name);
// text.strip("\"'") for a str.
py::str strip_quotes(py::handle s);
using kx::scan::lower_of;
using kx::scan::contains;
// len(x) of a str in code points.
using kx::text::cp_len;
using kx::scan::Words;
// float(v) / int(v); false on ValueError or TypeError, any other error raises.
bool try_float(py::handle v, py::object& out);
bool try_int(py::handle v, py::object& out);
// When `kwargs` has `key` and conv (try_float / try_int) converts its value,
// out[out_key] = the number; true when it was stored.
bool put_number(py::handle out, py::handle out_key, py::handle kwargs, py::handle key,
                bool (*conv)(py::handle, py::object&));
using kx::set_item;
// d.update(other)
void update(py::handle d, py::handle other);
// str(v); for a str, the object itself.
py::str text_of(py::handle v);
// Short hash of a text value (str(v) when not a str).
py::str short_hash_of(py::handle text);
// An interned key from a literal (alias of KX_NAME for readability).
#define MD_KEY(lit) KX_NAME(lit)

// '\n'.join(source.split('\n')[max(0, line - before):min(n, line + after)])
// where n is the number of lines. Line offsets are computed once per text.
py::object line_window(py::handle source, py::handle line, long before, long after);
// The same window as source[b:e] (b == e: empty) when `source` is a str and
// `line` a plain int; false otherwise (line_window then asks the objects).
bool line_window_span(py::handle source, py::handle line, long before, long after, Py_ssize_t& b, Py_ssize_t& e);
// Drops the line offsets kept for the last text (at the end of each
// extract_metadata call, so that no text outlives it).
void forget_line_index();

// While one lives, the native validator extractor keeps what the text around
// a line gives (window terms, rubric prompt) for the next record on that line
// of the same text; all of it is dropped when the last one ends.
struct WindowFactsScope {
    WindowFactsScope();
    ~WindowFactsScope();
    WindowFactsScope(const WindowFactsScope&) = delete;
    WindowFactsScope& operator=(const WindowFactsScope&) = delete;
};

// ---- native extractors (see the methods of the same names) -----------------

py::dict build_line_to_node_map(py::handle tree);
// The same map restricted to the given lines and to the calls, dicts and
// lists on them (all that the native extractors look for), for a tree made by
// the parser: subtrees that cannot reach those lines or hold such a node are
// skipped.
py::dict build_line_map_for(py::handle tree, std::vector<long long> lines);
// The common form of the four kind extractors (LLM, retriever, validator,
// tool): (line, line_to_nodes, arg_data, source_code) -> a new dict.
using KindExtractor = py::dict (*)(const Ctx& c, py::handle line, py::handle line_to_nodes, py::handle arg_data,
                                   py::handle source_code);
// Registers `fn` as the ASTScanner method `name` with that parameter list.
void add_kind_extractor(py::handle cls, const char* name, KindExtractor fn);

py::dict extract_llm_metadata(const Ctx& c, py::handle line, py::handle line_to_nodes, py::handle arg_data,
                              py::handle source_code);
py::dict extract_prompt_metadata(const Ctx& c, py::handle call_node);
py::dict extract_prompt_from_node(const Ctx& c, py::handle node);
py::object infer_prompt_role_from_text(py::handle text);
py::dict analyze_messages_list(py::handle messages_node);
py::dict extract_retriever_metadata(const Ctx& c, py::handle line, py::handle line_to_nodes,
                                    py::handle arg_data, py::handle source_code);
py::dict extract_vectorstore_schema(const Ctx& c, py::handle line, py::handle line_to_nodes,
                                    py::handle source_code, py::handle kwargs);
py::dict extract_validator_metadata(const Ctx& c, py::handle line, py::handle line_to_nodes,
                                    py::handle arg_data, py::handle source_code);
py::dict extract_rubric_prompt_variables(py::handle line, py::handle source_code);
py::dict extract_tool_metadata(const Ctx& c, py::handle line, py::handle line_to_nodes, py::handle arg_data,
                               py::handle source_code);
bool is_validator_function(py::handle func_name);
py::str dict_to_string(const Ctx& c, py::handle dict_node);
py::str node_to_string(py::handle node);

// Registration of each concern's methods (called in class order by the frame).
void add_llm_methods(py::handle cls);        // _extract_llm_metadata, _extract_prompt_metadata
void add_prompt_methods(py::handle cls);     // _extract_prompt_from_node .. _analyze_messages_list
void add_retriever_methods(py::handle cls);  // _extract_retriever_metadata, _extract_vectorstore_schema
void add_validator_methods(py::handle cls);  // _extract_validator_metadata, _extract_rubric_prompt_variables
void add_tool_methods(py::handle cls);       // _extract_tool_metadata
void add_validator_name_method(py::handle cls);  // _is_validator_function
void add_schema_render_methods(py::handle cls);  // _dict_to_string, _node_to_string

}  // namespace kx::scan::md
