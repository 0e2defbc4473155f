// Validator and judge metadata: quality terms around the call, the rubric
// prompt variable nearby, rubric keywords, threshold and grading scheme.
#include "metadata/internal.hpp"
#include "metadata/textsearch.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx::scan::md {

using kx::astn::Kind;

namespace {

constexpr long kTermsBefore = 5;
constexpr long kTermsAfter = 10;
constexpr long kRubricBefore = 20;
constexpr long kRubricAfter = 20;
constexpr Py_ssize_t kMaxTerms = 15;
constexpr Py_ssize_t kMaxGrades = 10;
constexpr Py_ssize_t kRubricContentMax = 500;

const char* const kValidatorWords[] = {"judge", "validate", "verify", "evaluate", "assess", "check", "score"};

constexpr size_t kTermCount = 16;
const char* const kRubricTerms[kTermCount] = {
    "correctness", "relevance", "hallucination", "accuracy", "completeness", "coverage", "precision", "recall",
    "coherence", "fluency", "factuality", "consistency", "grounding", "faithfulness", "quality", "clarity"};

// The terms as interned strs, and their indices in ascending text order.
struct Terms {
    std::array<PyObject*, kTermCount> strs{};
    std::array<size_t, kTermCount> sorted{};
};

const Terms& terms() {
    static Terms* t = [] {
        auto* tt = new Terms();
        for (size_t i = 0; i < kTermCount; ++i) {
            tt->strs[i] = PyUnicode_InternFromString(kRubricTerms[i]);
            if (!tt->strs[i]) throw py::error_already_set();
            tt->sorted[i] = i;
        }
        std::sort(tt->sorted.begin(), tt->sorted.end(),
                  [](size_t a, size_t b) { return std::string(kRubricTerms[a]) < std::string(kRubricTerms[b]); });
        return tt;
    }();
    return *t;
}

using TermSet = std::array<bool, kTermCount>;

// The terms by their first letter, for a one-byte text (its bytes are its
// code points, and the terms are ASCII).
struct TermsByLetter {
    std::array<std::vector<uint8_t>, 256> at;
    std::array<size_t, kTermCount> length{};
};

const TermsByLetter& terms_by_letter() {
    static const TermsByLetter* t = [] {
        auto* tt = new TermsByLetter();
        for (size_t i = 0; i < kTermCount; ++i) {
            tt->at[static_cast<unsigned char>(kRubricTerms[i][0])].push_back(static_cast<uint8_t>(i));
            tt->length[i] = std::strlen(kRubricTerms[i]);
        }
        return tt;
    }();
    return *t;
}

// For each byte, the terms whose first (`first`) or second (`second`) letter
// it is, in either case.
struct TermMasks {
    std::array<uint16_t, 256> first{}, second{};
};

const TermMasks& term_masks() {
    static const TermMasks* t = [] {
        auto* tt = new TermMasks();
        for (size_t i = 0; i < kTermCount; ++i) {
            for (int k = 0; k < 2; ++k) {
                auto c = static_cast<unsigned char>(kRubricTerms[i][k]);
                auto& m = k == 0 ? tt->first : tt->second;
                m[c] = static_cast<uint16_t>(m[c] | (1u << i));
                m[c - 32] = static_cast<uint16_t>(m[c - 32] | (1u << i));  // the upper-case letter
            }
        }
        return tt;
    }();
    return *t;
}

// The terms in d[0:n) of a one-byte text, its ASCII letters taken in lower
// case: what collect_terms finds in the lower-cased text (lower() maps no
// other one-byte code point onto an ASCII letter, and keeps every length).
void collect_terms_folded(const unsigned char* d, size_t n, TermSet& found) {
    const TermMasks& tm = term_masks();
    const TermsByLetter& by = terms_by_letter();
    uint16_t open = 0;  // the terms not found yet
    for (size_t i = 0; i < kTermCount; ++i)
        if (!found[i]) open = static_cast<uint16_t>(open | (1u << i));
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    for (size_t p = 0; p + 1 < n && open; ++p) {
        unsigned m = tm.first[d[p]] & tm.second[d[p + 1]] & open;
        for (; m; m &= m - 1) {
            unsigned i = static_cast<unsigned>(__builtin_ctz(m));
            size_t len = by.length[i];
            if (len > n - p) continue;
            const char* w = kRubricTerms[i];
            size_t k = 2;
            while (k < len && fold(d[p + k]) == static_cast<unsigned char>(w[k])) ++k;
            if (k == len) {
                found[i] = true;
                open = static_cast<uint16_t>(open & ~(1u << i));
            }
        }
    }
}

void collect_terms(py::handle text_lower, TermSet& found) {
    PyObject* s = text_lower.ptr();
    if (PyUnicode_Check(s) && PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
        // One pass over the text instead of one search per term.
        const TermsByLetter& by = terms_by_letter();
        const unsigned char* d = PyUnicode_1BYTE_DATA(s);
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
        for (size_t p = 0; p < n; ++p) {
            for (uint8_t i : by.at[d[p]]) {
                size_t len = by.length[i];
                const char* w = kRubricTerms[i];
                if (!found[i] && len <= n - p && d[p + 1] == static_cast<unsigned char>(w[1]) &&
                    std::memcmp(d + p + 2, w + 2, len - 2) == 0)
                    found[i] = true;
            }
        }
        return;
    }
    const Terms& t = terms();
    for (size_t i = 0; i < kTermCount; ++i)
        if (!found[i] && contains(text_lower, t.strs[i])) found[i] = true;
}

py::object compile(const char* pattern, bool ignore_case) {
    py::handle re = kx::cached_module("re");
    if (ignore_case) return re.attr("compile")(py::str(pattern), re.attr("IGNORECASE"));
    return re.attr("compile")(py::str(pattern));
}

// A name holding one of the rubric words, assigned a quoted string. An opening
// triple double quote is left to the docstring rule.
py::handle rubric_var_re() {
    static PyObject* p =
        compile(R"re((\w*(?:EVALUATOR|RUBRIC|CRITERIA|JUDGE|GRADING)\w*)\s*=\s*(?:'|"(?!"")))re", true).release().ptr();
    return p;
}

py::handle rubric_docstring_re() {
    static PyObject* p = compile(R"re((\w*(?:EVALUATOR|RUBRIC|CRITERIA|JUDGE|GRADING)\w*)\s*=\s*""")re", true).release().ptr();
    return p;
}

// First match of `name` + `tail` in `text` (case-sensitive), group 1 or None.
py::object search_content(py::handle name, const char* tail, py::handle text) {
    py::handle re = kx::cached_module("re");
    py::object pattern = re.attr("escape")(name);
    py::object m = re.attr("search")(kx::steal(PyUnicode_Concat(pattern.ptr(), py::str(tail).ptr())), text);
    if (m.is_none()) return py::none();
    return m.attr("group")(1);
}

void put_content(py::dict& out, py::object captured, bool with_pattern) {
    py::object content = captured;
    if (cp_len(content) > kRubricContentMax) {
        content = kx::steal(PyUnicode_Substring(content.ptr(), 0, kRubricContentMax));
    }
    out[MD_KEY("rubric_prompt_hash")] = short_hash_of(content);
    if (with_pattern && cp_len(content) <= kMaxCopiedText) out[MD_KEY("rubric_prompt_pattern")] = content;
    out[MD_KEY("rubric_prompt_content")] = content;
}

}  // namespace

bool is_validator_function(py::handle func_name) {
    PyObject* t = func_name.ptr();
    if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t) && PyUnicode_GET_LENGTH(t) <= 256) {
        // An ASCII text lowers byte by byte: look for the words in a lowered copy.
        char lowered[256];
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(t));
        const char* d = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t));
        for (size_t i = 0; i < n; ++i) lowered[i] = (d[i] >= 'A' && d[i] <= 'Z') ? static_cast<char>(d[i] + 32) : d[i];
        std::string_view text(lowered, n);
        for (const char* w : kValidatorWords)
            if (text.find(w) != std::string_view::npos) return true;
        return false;
    }
    static const Words words(kValidatorWords);
    return words.any_in(lower_of(func_name));
}

namespace {

py::object substring(py::handle text, const Span& sp) {
    return kx::steal(PyUnicode_Substring(text.ptr(), sp.begin, sp.end));
}

// First name of the rubric rule (`triple`: the docstring rule) in `context`, or None.
py::object rubric_name(py::handle context, bool triple) {
    if (is_ascii_text(context)) {
        Span sp;
        return find_rubric_name(context, triple, sp) ? substring(context, sp) : py::none();
    }
    py::object m = (triple ? rubric_docstring_re() : rubric_var_re()).attr("search")(context);
    return m.is_none() ? py::none() : py::object(m.attr("group")(1));
}

py::object rubric_content(py::handle context, py::handle name, bool triple) {
    if (is_ascii_text(context)) {
        Span sp;
        return find_rubric_content(context, name, triple, sp) ? substring(context, sp) : py::none();
    }
    return search_content(name, triple ? R"re(\s*=\s*"""([^"]*)""")re" : R"re(\s*=\s*(?:'|"(?!""))([^"']*)["'])re",
                          context);
}

}  // namespace

py::dict extract_rubric_prompt_variables(py::handle line, py::handle source_code) {
    py::dict rubric_metadata;
    py::object context = line_window(source_code, line, kRubricBefore, kRubricAfter);

    if (is_ascii_text(context)) {
        // Both rules in one pass over the window.
        Span sp;
        bool triple = false;
        if (!find_rubric_name_either(context, sp, triple)) return rubric_metadata;
        py::object var_name = substring(context, sp);
        rubric_metadata[MD_KEY("rubric_prompt_variable")] = var_name;
        py::object captured = rubric_content(context, var_name, triple);
        if (!captured.is_none()) put_content(rubric_metadata, captured, !triple);
        return rubric_metadata;
    }
    for (bool triple : {false, true}) {
        py::object var_name = rubric_name(context, triple);
        if (var_name.is_none()) continue;
        rubric_metadata[MD_KEY("rubric_prompt_variable")] = var_name;
        py::object captured = rubric_content(context, var_name, triple);
        if (!captured.is_none()) put_content(rubric_metadata, captured, !triple);
        break;
    }
    return rubric_metadata;
}

namespace {

// What the text around a line gives every validator record on that line: the
// terms of its window and of the rubric prompt found near it, and that
// prompt's facts. Kept per line while one extraction frame runs, for the
// native extractors (an overridden rubric method is asked each time).
struct WindowFacts {
    TermSet found{};
    py::object rubric_info;
};

struct WindowCache {
    int depth = 0;
    py::object source;
    std::unordered_map<long long, WindowFacts> by_line;

    void clear() {
        by_line.clear();
        source = py::object();
    }
};

WindowCache& window_cache() {
    static WindowCache* cache = new WindowCache();  // kept for the process
    return *cache;
}

// The cache of `source`, or null when none may be used for this call.
std::unordered_map<long long, WindowFacts>* windows_for(const Ctx& c, py::handle line, py::handle source,
                                                       long long& key) {
    WindowCache& wc = window_cache();
    if (wc.depth == 0 || !c.native || !PyLong_CheckExact(line.ptr()) || !PyUnicode_CheckExact(source.ptr()))
        return nullptr;
    int overflow = 0;
    key = PyLong_AsLongLongAndOverflow(line.ptr(), &overflow);
    if (overflow || (key == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return nullptr;
    }
    if (wc.source.ptr() != source.ptr()) {
        wc.by_line.clear();
        wc.source = py::reinterpret_borrow<py::object>(source);
    }
    return &wc.by_line;
}

}  // namespace

WindowFactsScope::WindowFactsScope() { ++window_cache().depth; }

WindowFactsScope::~WindowFactsScope() {
    WindowCache& wc = window_cache();
    if (--wc.depth == 0) wc.clear();
}

namespace {

// The terms of the window around `line` and of the rubric prompt near it, and
// that prompt's facts, for the native extractors.
// The terms of the lower-cased window around `line`.
void window_terms(py::handle line, py::handle source_code, TermSet& found) {
    Py_ssize_t b = 0, e = 0;
    if (PyUnicode_Check(source_code.ptr()) && PyUnicode_KIND(source_code.ptr()) == PyUnicode_1BYTE_KIND &&
        line_window_span(source_code, line, kTermsBefore, kTermsAfter, b, e)) {
        collect_terms_folded(PyUnicode_1BYTE_DATA(source_code.ptr()) + b, static_cast<size_t>(e - b), found);
    } else {
        collect_terms(lower_of(line_window(source_code, line, kTermsBefore, kTermsAfter)), found);
    }
}

WindowFacts window_facts(const Ctx& c, py::handle line, py::handle source_code) {
    WindowFacts wf;
    window_terms(line, source_code, wf.found);
    wf.rubric_info = native_or_self(c, KX_NAME("_extract_rubric_prompt_variables"), {line, source_code},
                                    [&] { return extract_rubric_prompt_variables(line, source_code); });
    if (kx::truthy(wf.rubric_info) && has(wf.rubric_info, MD_KEY("rubric_prompt_content")))
        collect_terms(lower_of(item(wf.rubric_info, MD_KEY("rubric_prompt_content"))), wf.found);
    return wf;
}

}  // namespace

py::dict extract_validator_metadata(const Ctx& c, py::handle line, py::handle line_to_nodes,
                                    py::handle arg_data, py::handle source_code) {
    py::dict metadata;
    TermSet found{};
    long long key = 0;
    if (auto* cache = windows_for(c, line, source_code, key)) {
        auto it = cache->find(key);
        if (it == cache->end()) it = cache->emplace(key, window_facts(c, line, source_code)).first;
        found = it->second.found;
        if (kx::truthy(it->second.rubric_info)) update(metadata, it->second.rubric_info);
    } else {
        window_terms(line, source_code, found);
        py::object rubric_info = native_or_self(c, KX_NAME("_extract_rubric_prompt_variables"),
                                                {line, source_code},
                                                [&] { return extract_rubric_prompt_variables(line, source_code); });
        if (kx::truthy(rubric_info)) {
            update(metadata, rubric_info);
            if (has(rubric_info, MD_KEY("rubric_prompt_content")))
                collect_terms(lower_of(item(rubric_info, MD_KEY("rubric_prompt_content"))), found);
        }
    }

    py::object nodes_at_line = nodes_at(line_to_nodes, line);
    for (py::handle node : nodes_at_line) {
        if (!is_kind(node, Kind::Call)) continue;
        for (py::handle kw : attr(node, KX_NAME("keywords"))) {
            py::object arg = attr(kw, KX_NAME("arg"));
            if (!(kx::equal(arg, "rubric") || kx::equal(arg, "prompt") || kx::equal(arg, "criteria") ||
                  kx::equal(arg, "instruction")))
                continue;
            py::object value = attr(kw, KX_NAME("value"));
            if (!is_kind(value, Kind::Constant)) continue;
            py::str rubric_text = text_of(attr(value, KX_NAME("value")));
            if (cp_len(rubric_text) == 0) continue;
            metadata[MD_KEY("rubric_prompt_hash")] = short_hash_of(rubric_text);
            collect_terms(lower_of(rubric_text), found);
        }
    }

    py::list rubric_terms;
    const Terms& t = terms();
    for (size_t i : t.sorted) {
        if (PyList_GET_SIZE(rubric_terms.ptr()) >= kMaxTerms) break;
        if (found[i]) rubric_terms.append(t.strs[i]);
    }
    if (PyList_GET_SIZE(rubric_terms.ptr()) > 0) metadata[MD_KEY("rubric_terms")] = rubric_terms;

    put_number(metadata, MD_KEY("threshold"), kwargs_of(arg_data), MD_KEY("threshold"), try_float);

    for (py::handle node : nodes_at_line) {
        if (!is_kind(node, Kind::List)) continue;
        py::list scheme;
        for (py::handle e : attr(node, KX_NAME("elts")))
            if (is_kind(e, Kind::Constant)) scheme.append(text_of(attr(e, KX_NAME("value"))));
        Py_ssize_t n = PyList_GET_SIZE(scheme.ptr());
        if (n >= 1 && n <= kMaxGrades) {
            metadata[MD_KEY("grading_scheme")] = scheme;
            break;
        }
    }
    return metadata;
}

void add_validator_methods(py::handle cls) {
    add_kind_extractor(cls, "_extract_validator_metadata", extract_validator_metadata);
    kx::add_method(
        cls, "_extract_rubric_prompt_variables",
        [](py::object, py::object line, py::object source_code) {
            return extract_rubric_prompt_variables(line, source_code);
        },
        py::arg("line"), py::arg("source_code"));
}

void add_validator_name_method(py::handle cls) {
    kx::add_method(
        cls, "_is_validator_function",
        [](py::object, py::object func_name) { return py::bool_(is_validator_function(func_name)); },
        py::arg("func_name"));
}

}  // namespace kx::scan::md
