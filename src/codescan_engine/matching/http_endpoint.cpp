// HTTP requests to LLM inference endpoints, hosted or local.
#include "matching/matchers.hpp"

#include "matching/match_text.hpp"
#include "scanner_core.hpp"
#include "text.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace kx::scan {

namespace {

// Each entry is looked for as a substring of the lower-cased call string, so the two module names
// also match any call under them, such as "urllib.request.urlopen".
constexpr std::array<std::string_view, 4> kHttpClients{"requests.post", "httpx.post", "urllib.request", "http.client"};

// A row applies when any of its fragments is a substring of the lower-cased URL; a row with
// needs_evidence also needs an LLM-like payload or a model-name constant before it answers.
struct EndpointRow {
    const char* library;
    std::vector<const char*> fragments;
    bool needs_evidence;
};

const std::vector<EndpointRow>& endpoint_rows() {
    static const auto* rows = new std::vector<EndpointRow>{
        {"ollama", {"localhost:11434", "ollama", "/api/generate", "/api/chat"}, false},
        {"openai", {"api.openai.com", "/v1/completions", "/v1/chat/completions"}, true},
        {"anthropic", {"api.anthropic.com", "/v1/messages"}, true},
        {"together", {"api.together.xyz", "/inference"}, true},
        {"replicate", {"api.replicate.com"}, true},
        {"huggingface", {"api-inference.huggingface.co"}, true},
        {"vllm", {"/v1/completions", "/v1/chat/completions", "/generate"}, false},
        {"local_llm", {"localhost", "127.0.0.1", "http://0.0.0.0"}, false},
    };
    return *rows;
}

// Searched in the lower-cased str() of the json or data argument, so a dict's keys and its values
// both count.
constexpr std::array<const char*, 6> kPayloadIndicators{"model", "prompt", "messages", "temperature", "max_tokens",
                                                        "completion"};
constexpr std::array<const char*, 6> kModelMarkers{"gpt", "claude", "mistral", "llama", "gemini", "palm"};

// arguments.get(key, default)
py::object field(py::handle arguments, py::handle key, py::object fallback) {
    if (PyDict_Check(arguments.ptr())) {
        PyObject* v = PyDict_GetItemWithError(arguments.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return fallback;
    }
    return arguments.attr("get")(key, fallback);
}

bool has_key(py::handle mapping, py::handle key) { return mt::py_contains(mapping, key); }

bool str_contains_any(py::handle hay, const std::array<const char*, 6>& needles) {
    for (const char* n : needles)
        if (mt::py_contains(hay, py::str(n))) return true;
    return false;
}

}  // namespace

// Only the call's name is tested, after lower-casing, so "Requests.Post" also counts.
bool is_http_client_call(py::handle call_string) {
    mt::Text call(call_string);
    std::string call_lower = mt::lower(call.view());
    bool is_http = false;
    for (auto m : kHttpClients)
        if (mt::contains(call_lower, m)) is_http = true;
    return is_http;
}

// A url keyword overrides the first positional argument. A missing or falsy url gives None before
// any row is tried. A hit returns the URL as given, not lower-cased.
py::object match_http_llm_endpoint(py::handle self, py::handle call_string, py::handle arguments) {
    if (!is_http_client_call(call_string)) return py::none();

    py::object positional = field(arguments, KX_NAME("positional_args"), py::list());
    py::object keywords = field(arguments, KX_NAME("keyword_args"), py::dict());
    py::object constants = field(arguments, KX_NAME("constants"), py::list());

    py::object url = py::none();
    if (kx::truthy(positional)) url = positional[py::int_(0)];
    if (has_key(keywords, KX_NAME("url"))) url = keywords[KX_NAME("url")];
    if (!kx::truthy(url)) return py::none();
    // A non-str url, such as a bytes object, is lower-cased through its own lower() method, and
    // the fragments are then tested with Python's `in` on it.
    py::object url_lower = kx::is_str(url) ? py::object(kx::text::lower(url)) : py::object(url.attr("lower")());

    for (const EndpointRow& row : endpoint_rows()) {
        bool fragment = false;
        for (const char* f : row.fragments)
            if (mt::py_contains(url_lower, py::str(f))) {
                fragment = true;
                break;
            }
        if (!fragment) continue;

        bool has_llm_payload = false;
        // When both json and data are given, only json is inspected.
        if (has_key(keywords, KX_NAME("json")) || has_key(keywords, KX_NAME("data"))) {
            py::object payload = has_key(keywords, KX_NAME("json")) ? py::object(keywords[KX_NAME("json")])
                                                                     : py::object(keywords[KX_NAME("data")]);
            py::str payload_str = kx::text::lower(kx::str_of(payload));
            has_llm_payload = str_contains_any(payload_str, kPayloadIndicators);
        }
        bool has_model_constant = false;
        // The evidence does not depend on the row, yet it is recomputed for each row whose
        // fragment matched.
        for (py::handle c : constants) {
            py::str text = kx::text::lower(kx::str_of(c));
            if (str_contains_any(text, kModelMarkers)) {
                has_model_constant = true;
                break;
            }
        }
        if (has_llm_payload || has_model_constant || !row.needs_evidence) {
            py::str library(row.library);
            log_debug([&] {
                return kx::log::concat({py::str("Matched HTTP LLM endpoint pattern '"), library,
                                        py::str("' in URL '"), url, py::str("'")});
            });
            return py::make_tuple(library, url);
        }
    }
    return py::none();
}

py::object py_match_http_llm_endpoint(py::handle self, py::handle call_string, py::handle arguments) {
    return match_http_llm_endpoint(self, call_string, arguments);
}

}  // namespace kx::scan
