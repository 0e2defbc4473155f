// LLM call matching: the pattern registry first, the built-in LLM_PATTERNS
// table as the fallback.
#include "matching/matchers.hpp"

#include "matching/match_text.hpp"
#include "scanner_core.hpp"
#include "matching/vocab.hpp"
#include "registry_api.hpp"

#include <array>
#include <memory>
#include <vector>
#include <string_view>

namespace kx::scan {

namespace {

// The trial order of the built-in table's libraries.
constexpr std::array<std::string_view, 8> kPriorityOrder{"agno", "ollama", "langchain", "llama_index",
                                                          "openai", "anthropic", "google", "vertexai"};

py::object hit(py::handle library) {
    return py::make_tuple(py::reinterpret_borrow<py::object>(library), py::float_(1.0));
}

// The first of one library's patterns found in the call, or null.
const vocab::Entry* find_in_library(const vocab::List& patterns, const std::string& call_lower,
                                    py::object& call_lower_obj) {
    for (const vocab::Entry& e : patterns.entries) {
        bool found;
        if (e.is_str) {
            found = mt::contains(call_lower, e.lower);
        } else {
            py::object low = e.obj.attr("lower")();
            if (!call_lower_obj) call_lower_obj = mt::to_str(call_lower);
            found = mt::py_contains(call_lower_obj, low);
        }
        if (found) return &e;
    }
    return nullptr;
}

py::object legacy_hit(py::handle library, py::handle pattern, py::handle call_string) {
    log_debug([&] {
        return kx::log::concat({py::str("Matched pattern '"), pattern, py::str("' in '"), call_string,
                                py::str("' for library '"), library, py::str("'")});
    });
    return hit(library);
}

// The registry's native entry when `fn` is the registry's own
// match_llm_pattern, else null. The registry module is asked for it once,
// the first time such a function is met (an import, which may run
// interpreter code).
const kx::RegistryApi* registry_api_for(py::handle fn, bool* quiet) {
    static const kx::RegistryApi* api = nullptr;
    static bool asked = false;
    if (!asked) {
        if (!PyCFunction_Check(fn.ptr())) return nullptr;
        asked = true;
        *quiet = false;
        api = static_cast<const kx::RegistryApi*>(PyCapsule_Import(kx::kRegistryApiName, 0));
        if (!api) PyErr_Clear();
    }
    return api && api->function == fn.ptr() ? api : nullptr;
}

// The registry step of _match_llm_pattern. Returns the pair on a registry hit,
// a null object when the built-in table is to answer. `token`: the registry's
// quiet token in and out (see registry_api.hpp), or null; 0 out whenever this
// step may have run interpreter code, in the registry or around it.
py::object ask_registry(py::handle self, py::handle call_string, uint64_t* token = nullptr) {
    py::object available = vocab::global(KX_NAME("PATTERN_LOADER_AVAILABLE"));
    // Only a bool's truth is known not to run interpreter code.
    bool quiet = PyBool_Check(available.ptr());
    if (token && !quiet) *token = 0;
    if (!kx::truthy(available)) return py::object();
    try {
        py::object fn = vocab::global(KX_NAME("match_llm_pattern"));
        py::object result;
        const kx::RegistryApi* api = token ? registry_api_for(fn, &quiet) : nullptr;
        if (api) {
            if (!quiet) *token = 0;
            result = kx::steal(api->match(call_string.ptr(), token));
            if (!quiet) *token = 0;
        } else {
            if (token) *token = 0;
            result = kx::steal(PyObject_CallOneArg(fn.ptr(), call_string.ptr()));
        }
        if (result.is_none()) return py::object();
        if (token) *token = 0;
        if (PyObject_SetAttr(self.ptr(), KX_NAME("_last_pattern_result").ptr(), result.ptr()) < 0)
            throw py::error_already_set();
        py::object wrapper = result.attr(KX_NAME("wrapper"));
        py::object library = kx::truthy(wrapper) ? wrapper : py::object(result.attr(KX_NAME("provider")));
        // The message reads the three fields whether or not it is written.
        py::object provider = result.attr(KX_NAME("provider"));
        py::object wrapper_again = result.attr(KX_NAME("wrapper"));
        py::object tracing = result.attr(KX_NAME("tracing_support"));
        log_debug([&] {
            return kx::log::concat({py::str("PatternLoader matched '"), call_string, py::str("' -> provider="),
                                    kx::str_of(provider), py::str(", wrapper="), kx::str_of(wrapper_again),
                                    py::str(", tracing="), kx::str_of(tracing)});
        });
        return hit(library);
    } catch (py::error_already_set& e) {
        if (token) *token = 0;
        if (!e.matches(PyExc_Exception)) throw;
        log_debug([&] {
            return kx::log::concat({py::str("PatternLoader failed, falling back to legacy patterns: "),
                                    kx::str_of(e.value())});
        });
        return py::object();
    }
}

}  // namespace

namespace {

// The trial order of a table's libraries: the listed ones in priority order,
// then the others in the table's own order. Kept with the table read it was
// made for (held, so that its address is not reused while kept).
const std::vector<size_t>& trial_order(const std::shared_ptr<const vocab::Libraries>& libs) {
    static auto* made_for = new std::shared_ptr<const vocab::Libraries>();
    static auto* order = new std::vector<size_t>();
    if (*made_for == libs) return *order;
    std::vector<size_t> fresh;
    for (std::string_view name : kPriorityOrder) {
        for (size_t i = 0; i < libs->libraries.size(); ++i) {
            const vocab::Library& lib = libs->libraries[i];
            if (!lib.key_is_str || lib.key_text != name) continue;
            fresh.push_back(i);
            break;
        }
    }
    for (size_t i = 0; i < libs->libraries.size(); ++i) {
        const vocab::Library& lib = libs->libraries[i];
        bool listed = false;
        if (lib.key_is_str)
            for (std::string_view name : kPriorityOrder)
                if (lib.key_text == name) listed = true;
        if (!listed) fresh.push_back(i);
    }
    *order = std::move(fresh);
    *made_for = libs;
    return *order;
}

}  // namespace

void legacy_llm_test(const mt::Text& call, py::object& library, py::object& pattern) {
    auto libs = vocab::llm_patterns();
    std::string call_lower = mt::lower(call.view());
    py::object call_lower_obj;
    for (size_t i : trial_order(libs)) {
        const vocab::Library& lib = libs->libraries[i];
        if (const vocab::Entry* e = find_in_library(lib.patterns, call_lower, call_lower_obj)) {
            library = lib.key;
            pattern = e->obj;
            return;
        }
    }
    library = py::object();
    pattern = py::object();
}

py::object match_llm_pattern_legacy(py::handle self, py::handle call_string) {
    mt::Text call(call_string);
    py::object library, pattern;
    legacy_llm_test(call, library, pattern);
    if (!library) return py::none();
    return legacy_hit(library, pattern, call_string);
}

py::object verdict_llm_pattern_legacy(const CallVerdict& v, py::handle call_string) {
    if (!v.llm_library) return py::none();
    return legacy_hit(v.llm_library, v.llm_pattern, call_string);
}

py::object match_llm_pattern(py::handle self, py::handle call_string) {
    mt::require_str(call_string, "call_string");
    if (py::object r = ask_registry(self, call_string)) return r;
    return match_llm_pattern_legacy(self, call_string);
}

py::object ask_llm_registry(py::handle self, py::handle call_string, uint64_t* token) {
    return ask_registry(self, call_string, token);
}

py::object py_match_llm_pattern(py::handle self, py::handle call_string) {
    if (py::object r = ask_registry(self, call_string)) return r;
    return self.attr(KX_NAME("_match_llm_pattern_legacy"))(call_string);
}

py::object py_get_last_pattern_result(py::handle self) {
    PyObject* r = PyObject_GetAttr(self.ptr(), KX_NAME("_last_pattern_result").ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

}  // namespace kx::scan
