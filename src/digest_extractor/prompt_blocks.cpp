// Prompt block extraction: role markers, role tags and, in Python files,
// triple-quoted strings, f-string assignments, PromptTemplate.from_template
// calls and quoted strings piped into an LLM.
#include "extract_internal.hpp"
#include "prompt_patterns.hpp"
#include "context_finders.hpp"

#include "log.hpp"

#include <vector>

namespace kx::digest {

using namespace detail;
using patterns::Match;

namespace {

const char* const kPromptKeywords[] = {
    "you are", "assistant", "evaluate", "analyze", "grade", "instruction", "provide",
    "explain", "answer", "question", "rewritten", "context:", "original question",
};

struct Extraction {
    py::handle content;
    py::handle file_path;
    bool is_py = false;
    py::set found;
    py::list artifacts;

    bool seen(py::handle text) const {
        int r = PySet_Contains(found.ptr(), text.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    py::object context_at(Py_ssize_t pos) {
        return call_find_function_context(content, pos);
    }

    void take(py::handle text, const char* label, py::handle function_context, py::handle variable_name = {}) {
        py::dict rec;
        rec[KX_NAME("path")] = file_path;
        rec[KX_NAME("type")] = KX_NAME("prompt_block");
        rec[KX_NAME("content")] = text;
        rec[KX_NAME("detected_pattern")] = py::str(label);
        rec[KX_NAME("function_context")] = function_context;
        if (variable_name) rec[KX_NAME("variable_name")] = variable_name;
        artifacts.append(rec);
    }

    // Marker and tag passes: group stripped, at least 20 characters.
    void stripped_pass(const std::vector<Match>& matches, const char* label, bool context_only_for_py) {
        for (const Match& m : matches) {
            py::str text = strip(substr(content, m.g1s, m.g1e));
            if (kx::text::cp_len(text) < 20 || seen(text)) continue;
            found.add(text);
            py::object ctx = (!context_only_for_py || is_py) ? context_at(m.start) : py::none();
            take(text, label, ctx);
        }
    }

    void triple_pass(const std::vector<Match>& matches) {
        for (const Match& m : matches) {
            if (m.g1e - m.g1s < 50) continue;
            py::str text = substr(content, m.g1s, m.g1e);
            if (PyUnicode_FindChar(text.ptr(), '\n', 0, PY_SSIZE_T_MAX, 1) < 0) continue;
            py::str lower = kx::text::lower(text);
            bool keyword = false;
            static const std::vector<py::handle> keywords = [] {
                std::vector<py::handle> out;
                for (const char* kw : kPromptKeywords) out.push_back(py::str(kw).release());  // kept for the process
                return out;
            }();
            for (py::handle k : keywords) {
                int r = PyUnicode_Contains(lower.ptr(), k.ptr());
                if (r < 0) throw py::error_already_set();
                if (r == 1) {
                    keyword = true;
                    break;
                }
            }
            if (!keyword || seen(text)) continue;
            found.add(text);
            take(text, "triple_quoted_string", context_at(m.start));
        }
    }

    void fstring_pass(const std::vector<Match>& matches) {
        static py::handle backslash_n = py::str("\\n").release();
        static py::handle line_feed = py::str("\n").release();
        for (const Match& m : matches) {
            py::str raw = substr(content, m.g1s, m.g1e);
            if (m.g1e == m.g1s || seen(raw)) continue;
            py::str unescaped = kx::steal<py::str>(
                PyUnicode_Replace(raw.ptr(), backslash_n.ptr(), line_feed.ptr(), -1));
            if (kx::text::cp_len(unescaped) == 0 || seen(unescaped)) continue;
            found.add(unescaped);
            py::str variable_name = substr(content, m.g2s, m.g2e);
            take(unescaped, "single_line_fstring", context_at(m.start), variable_name);
        }
    }
};

py::ssize_t count_prompt_blocks(py::handle artifacts) {
    py::ssize_t n = 0;
    for (py::handle a : artifacts) {
        py::object t = kx::get(a, KX_NAME("type"), py::none());
        int r = PyObject_RichCompareBool(t.ptr(), KX_NAME("prompt_block").ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        n += r;
    }
    return n;
}

}  // namespace

py::list extract_prompt_blocks(py::handle content, py::handle file_path) {
    if (!PyUnicode_Check(content.ptr())) {
        // The same error that a regular-expression search on it raises.
        kx::cached_module("re").attr("finditer")(py::str("PROMPT:"), content);
        kx::raise(PyExc_TypeError, "expected string");
    }
    Extraction ex;
    ex.content = content;
    ex.file_path = file_path;
    const bool is_md = obj_ends_with(file_path, ".md");
    ex.is_py = obj_ends_with(file_path, ".py");

    with_view(content, [&](auto v) {
        namespace P = patterns;
        if (is_md) ex.stripped_pass(P::find_markers(v, "###", true), "markdown_header", true);
        ex.stripped_pass(P::find_markers(v, "PROMPT:", false), "prompt_marker", true);
        ex.stripped_pass(P::find_markers(v, "INSTRUCTION:", false), "instruction_marker", true);
        ex.stripped_pass(P::find_markers(v, "SYSTEM:", false), "system_marker", true);
        ex.stripped_pass(P::find_markers(v, "USER:", false), "user_marker", true);
        ex.stripped_pass(P::find_markers(v, "ASSISTANT:", false), "assistant_marker", true);

        ex.stripped_pass(P::find_tags(v, "<system>", "</system>"), "xml_system", true);
        ex.stripped_pass(P::find_tags(v, "<user>", "</user>"), "xml_user", true);
        ex.stripped_pass(P::find_tags(v, "<assistant>", "</assistant>"), "xml_assistant", true);

        if (ex.is_py) {
            ex.triple_pass(P::find_triple_quoted(v));
            const std::vector<P::Assignment> runs = P::find_assignments(v);
            ex.fstring_pass(P::find_fstrings(v, runs));
            ex.stripped_pass(P::find_prompt_templates(v), "quoted_string", false);
            ex.stripped_pass(P::find_llm_pipelines(v, runs), "quoted_string", false);
        }
    });

    py::ssize_t pre_dedup_count = count_prompt_blocks(ex.artifacts);
    py::object result = call_module_function(
        KX_NAME("dedupe_prompt_blocks"), true, [&] { return dedupe_prompt_blocks(ex.artifacts); }, ex.artifacts);
    py::ssize_t post_dedup_count = count_prompt_blocks(result);
    if (pre_dedup_count != post_dedup_count)
        debug_print_lazy([&] {
            return kx::log::concat({py::str("[DEBUG extract_prompt_blocks] Pre-dedup: "), py::int_(pre_dedup_count),
                                    py::str(", Post-dedup: "), py::int_(post_dedup_count)});
        });
    if (!PyList_Check(result.ptr())) return py::list(result);
    return py::reinterpret_borrow<py::list>(result);
}

}  // namespace kx::digest
