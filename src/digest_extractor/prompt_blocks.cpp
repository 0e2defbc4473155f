// Prompt block extraction: role markers, role tags and, in Python files,
// triple-quoted strings, f-string assignments, PromptTemplate.from_template
// calls and quoted strings piped into an LLM.
#include "extract_internal.hpp"
#include "prompt_patterns.hpp"
#include "context_finders.hpp"

#include "log.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kx::digest {

using namespace detail;
using patterns::Match;

namespace {

// All lower-case ASCII, and they are matched against lower-cased text. "context:" needs its colon
// to match.
const char* const kPromptKeywords[] = {
    "you are", "assistant", "evaluate", "analyze", "grade", "instruction", "provide",
    "explain", "answer", "question", "rewritten", "context:", "original question",
};

// Whether a prompt keyword stands in the lower case of a text stored one
// byte a character, read once through an automaton of all the keywords
// (Aho-Corasick): the lower case of such a text keeps its length, folds its
// ASCII capitals and leaves every other character outside ASCII, so the
// keywords (all ASCII) stand in it exactly where they stand, ASCII case
// folded, in the text itself.
class KeywordAutomaton {
public:
    // Builds a deterministic automaton. First comes the trie of the keywords, then breadth-first
    // failure links, with every missing step replaced by the failure state's step. At the end,
    // each state has a step for every byte.
    KeywordAutomaton() {
        // The trie of the keywords over ASCII, then its failure links in
        // breadth-first order, each missing step set to the failure's step.
        std::vector<std::array<int, 128>> go(1);
        // -1 marks "no step yet". The root's gaps later become self-loops.
        go[0].fill(-1);
        std::vector<bool> accept(1, false);
        for (const char* kw : kPromptKeywords) {
            int s = 0;
            for (const char* c = kw; *c; ++c) {
                int& t = go[static_cast<size_t>(s)][static_cast<unsigned char>(*c)];
                if (t < 0) {
                    t = static_cast<int>(go.size());
                    go.emplace_back();
                    go.back().fill(-1);
                    accept.push_back(false);
                }
                s = t;
            }
            // The state reached at a keyword's last character accepts.
            accept[static_cast<size_t>(s)] = true;
        }
        std::vector<int> fail(go.size(), 0), queue;
        // Missing root steps stay at the root. Children of the root keep failure 0, from the
        // vector's initial value, and seed the queue.
        for (int& t : go[0]) {
            if (t < 0) {
                t = 0;
            } else {
                queue.push_back(t);
            }
        }
        for (size_t head = 0; head < queue.size(); ++head) {
            const size_t s = static_cast<size_t>(queue[head]);
            for (size_t c = 0; c < 128; ++c) {
                int& t = go[s][c];
                // Breadth-first order means fail[s] is shallower than s and its row is already
                // complete, so via_fail is always a real state.
                const int via_fail = go[static_cast<size_t>(fail[s])][c];
                if (t < 0) {
                    t = via_fail;
                } else {
                    fail[static_cast<size_t>(t)] = via_fail;
                    // A state also accepts when its failure does. After "original question", for
                    // example, the failure path ends on the state for "question", a keyword of its
                    // own.
                    accept[static_cast<size_t>(t)] = accept[static_cast<size_t>(t)] || accept[static_cast<size_t>(via_fail)];
                    queue.push_back(t);
                }
            }
        }
        // States are stored as uint8_t, so there can be at most 256 of them.
        if (go.size() > 256) throw std::logic_error("too many keyword states");
        next_.resize(go.size());
        accept_.assign(accept.begin(), accept.end());
        for (size_t s = 0; s < go.size(); ++s) {
            for (size_t b = 0; b < 256; ++b) {
                // A character outside ASCII takes every match back to the start.
                const size_t c = b >= 'A' && b <= 'Z' ? b + 32 : b;
                next_[s][b] = c < 128 ? static_cast<uint8_t>(go[s][c]) : 0;
            }
        }
    }

    // One table step per byte. It returns at the first accepting state, i.e. at the end of the
    // first keyword met.
    bool any_in(const Py_UCS1* d, size_t n) const {
        uint8_t s = 0;
        for (size_t i = 0; i < n; ++i) {
            s = next_[s][d[i]];
            if (accept_[s]) return true;
        }
        return false;
    }

private:
    std::vector<std::array<uint8_t, 256>> next_;
    std::vector<uint8_t> accept_;
};

// State for one extract_prompt_blocks call. `found` holds every text already taken, across all
// passes. A text found by an earlier pass is therefore not repeated by a later one, and the pass
// order decides each block's label.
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

    // Builds one artifact dict. variable_name is added only when a handle is given; only the
    // f-string pass gives one.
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
            // The group is stripped before the 20-character test and the seen test. So "  x  "
            // counts as 1 character, and padded repeats count as the same text.
            py::str text = strip(substr(content, m.g1s, m.g1e));
            if (kx::text::cp_len(text) < 20 || seen(text)) continue;
            found.add(text);
            // With context_only_for_py set, files that are not .py get None instead of a function
            // context.
            py::object ctx = (!context_only_for_py || is_py) ? context_at(m.start) : py::none();
            take(text, label, ctx);
        }
    }

    // Whether the text [b, e) of the content, one byte a character, holds a
    // line feed and a prompt keyword in its lower case.
    bool prompt_like_bytes(Py_ssize_t b, Py_ssize_t e) const {
        static const KeywordAutomaton keywords;
        const Py_UCS1* d = PyUnicode_1BYTE_DATA(content.ptr()) + b;
        const size_t n = static_cast<size_t>(e - b);
        // The cheap line-feed search runs first. The automaton runs only if a line feed exists,
        // and both must hold.
        return std::memchr(d, '\n', n) && keywords.any_in(d, n);
    }

    void triple_pass(const std::vector<Match>& matches) {
        const bool bytes = PyUnicode_KIND(content.ptr()) == PyUnicode_1BYTE_KIND;
        for (const Match& m : matches) {
            // Group length is counted in code points, because offsets are Python indices. Shorter
            // groups are dropped before any copying.
            if (m.g1e - m.g1s < 50) continue;
            if (bytes) {
                if (!prompt_like_bytes(m.g1s, m.g1e)) continue;
                // On the byte path, the str is built only after both tests pass, so rejected
                // strings cost no allocation.
                py::str text = substr(content, m.g1s, m.g1e);
                if (seen(text)) continue;
                found.add(text);
                take(text, "triple_quoted_string", context_at(m.start));
                continue;
            }
            py::str text = substr(content, m.g1s, m.g1e);
            // Other storage kinds need a real lower() copy, so they test the line feed first to
            // avoid it when possible.
            if (PyUnicode_FindChar(text.ptr(), '\n', 0, PY_SSIZE_T_MAX, 1) < 0) continue;
            py::str lower = kx::text::lower(text);
            bool keyword = false;
            static const std::vector<py::handle> keywords = [] {
                std::vector<py::handle> out;
                // These handles are never released: the keyword strs live until the process ends.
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
            // An empty group is skipped. Both the raw and the unescaped text are checked against
            // `found`, but only the unescaped one is added.
            if (m.g1e == m.g1s || seen(raw)) continue;
            // Turns each backslash-n pair into a line feed. For example, the four characters a, \,
            // n, b become "a", line feed, "b".
            py::str unescaped = kx::steal<py::str>(
                PyUnicode_Replace(raw.ptr(), backslash_n.ptr(), line_feed.ptr(), -1));
            if (kx::text::cp_len(unescaped) == 0 || seen(unescaped)) continue;
            found.add(unescaped);
            // The second group holds the assigned variable's name.
            py::str variable_name = substr(content, m.g2s, m.g2e);
            take(unescaped, "single_line_fstring", context_at(m.start), variable_name);
        }
    }
};

// Counts items whose "type" equals "prompt_block", with None for items that lack the key. The
// comparison returns 0 or 1, so it is added directly.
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
    // Both suffix tests accept any object with endswith, not only str.
    const bool is_md = obj_ends_with(file_path, ".md");
    ex.is_py = obj_ends_with(file_path, ".py");

    with_view(content, [&](auto v) {
        namespace P = patterns;
        // Only .md files get this pass. Since such a path cannot also end with ".py",
        // markdown_header blocks always get a None context.
        if (is_md) ex.stripped_pass(P::find_markers(v, "###", true), "markdown_header", true);
        // The role markers' first places in one pass; a marker that does not
        // stand in the text has no match.
        static constexpr std::array<std::string_view, 5> kMarkers = {"PROMPT:", "INSTRUCTION:", "SYSTEM:", "USER:",
                                                                     "ASSISTANT:"};
        static constexpr const char* kMarkerLabels[] = {"prompt_marker", "instruction_marker", "system_marker",
                                                        "user_marker", "assistant_marker"};
        // A negative first position means the marker never occurs, so its pass is skipped.
        // Otherwise the search starts at that position instead of at 0.
        const auto first = P::first_colon_literals(v, kMarkers);
        for (size_t k = 0; k < kMarkers.size(); ++k) {
            if (first[k] < 0) continue;
            ex.stripped_pass(P::find_markers(v, kMarkers[k], false, first[k]), kMarkerLabels[k], true);
        }

        ex.stripped_pass(P::find_tags(v, "<system>", "</system>"), "xml_system", true);
        ex.stripped_pass(P::find_tags(v, "<user>", "</user>"), "xml_user", true);
        ex.stripped_pass(P::find_tags(v, "<assistant>", "</assistant>"), "xml_assistant", true);

        // Passes for .py files only. The assignment runs are found once and shared by the f-string
        // and LLM-pipeline passes. These last two quoted_string passes always look up a function
        // context.
        if (ex.is_py) {
            ex.triple_pass(P::find_triple_quoted(v));
            const std::vector<P::Assignment> runs = P::find_assignments(v);
            ex.fstring_pass(P::find_fstrings(v, runs));
            ex.stripped_pass(P::find_prompt_templates(v), "quoted_string", false);
            ex.stripped_pass(P::find_llm_pipelines(v, runs), "quoted_string", false);
        }
    });

    py::ssize_t pre_dedup_count = count_prompt_blocks(ex.artifacts);
    // The name is looked up in the module at call time, so a replaced dedupe_prompt_blocks
    // attribute is honoured. The lambda runs the native routine.
    py::object result = call_module_function(
        KX_NAME("dedupe_prompt_blocks"), true, [&] { return dedupe_prompt_blocks(ex.artifacts); }, ex.artifacts);
    py::ssize_t post_dedup_count = count_prompt_blocks(result);
    // The debug message is built only when de-duplication changed the count of prompt blocks.
    if (pre_dedup_count != post_dedup_count)
        debug_print_lazy([&] {
            return kx::log::concat({py::str("[DEBUG extract_prompt_blocks] Pre-dedup: "), py::int_(pre_dedup_count),
                                    py::str(", Post-dedup: "), py::int_(post_dedup_count)});
        });
    // A replacement dedupe may return something other than a list, so it is copied with list().
    if (!PyList_Check(result.ptr())) return py::list(result);
    return py::reinterpret_borrow<py::list>(result);
}

}  // namespace kx::digest
