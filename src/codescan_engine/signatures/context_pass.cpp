// The context pass: each signature record becomes a context record with the
// file's imported packages, its module, decorators, enclosing class, the
// comment lines just above it and a semantic role.
//
// The role rules search the whole file text, or the hundred lines after a
// definition. Those searches run once per file: whole-text answers are kept,
// and the matches of the agent-call patterns are indexed by position, so that
// a definition's window asks the index instead of searching its text again.
#include "signatures/extractor.hpp"

#include "ast_nodes.hpp"
#include "log.hpp"
#include "py_ops.hpp"
#include "scanner_core.hpp"
#include "signatures/text_patterns.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::scan::sig {

using kx::astn::Kind;

namespace {

// ---- texts split on "\n" ----------------------------------------------------

// Code-point offsets of the lines of a str split on "\n".
class LineIndex {
public:
    explicit LineIndex(PyObject* text) : len_(PyUnicode_GET_LENGTH(text)) {
        starts_.push_back(0);
        add_line_starts(text, starts_);
    }
    Py_ssize_t count() const { return static_cast<Py_ssize_t>(starts_.size()); }
    Py_ssize_t begin(Py_ssize_t i) const { return starts_[static_cast<size_t>(i)]; }
    Py_ssize_t end(Py_ssize_t i) const { return i + 1 < count() ? starts_[static_cast<size_t>(i) + 1] - 1 : len_; }

private:
    Py_ssize_t len_;
    std::vector<Py_ssize_t> starts_;
};

// The comment text of the line text[b:e]: stripped, it starts with "#"; the
// leading "#"s go and the rest, stripped again, is kept when not empty. Null
// when the line gives no comment.
py::object comment_of(PyObject* text, Py_ssize_t b, Py_ssize_t e) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    auto space = [&](Py_ssize_t i) { return Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i)); };
    while (b < e && space(b)) ++b;
    while (e > b && space(e - 1)) --e;
    if (b == e || PyUnicode_READ(kind, data, b) != '#') return py::object();
    while (b < e && PyUnicode_READ(kind, data, b) == '#') ++b;
    while (b < e && space(b)) ++b;
    if (b == e) return py::object();
    return kx::steal(PyUnicode_Substring(text, b, e));
}

// The same for a line that is not a str, through its own methods.
py::object comment_of_object(py::handle line) {
    py::object stripped = kx::steal(PyObject_CallMethodNoArgs(line.ptr(), KX_NAME("strip").ptr()));
    py::object starts = kx::steal(PyObject_CallMethodOneArg(stripped.ptr(), KX_NAME("startswith").ptr(),
                                                                 KX_NAME("#").ptr()));
    if (!kx::truthy(starts)) return py::object();
    py::object rest = kx::steal(PyObject_CallMethodOneArg(stripped.ptr(), KX_NAME("lstrip").ptr(),
                                                               KX_NAME("#").ptr()));
    rest = kx::steal(PyObject_CallMethodNoArgs(rest.ptr(), KX_NAME("strip").ptr()));
    if (!kx::truthy(rest)) return py::object();
    return rest;
}

// index(lineno) as range() takes it.
Py_ssize_t line_number(py::handle lineno) {
    py::object index = kx::steal(PyNumber_Index(lineno.ptr()));
    Py_ssize_t v = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamped
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The 0-based indexes of the three lines above a definition line and of the
// line itself, cut to the lines that exist: [lo, hi).
std::pair<Py_ssize_t, Py_ssize_t> comment_range(Py_ssize_t lineno, Py_ssize_t n) {
    Py_ssize_t lo = std::max<Py_ssize_t>(0, lineno - 4);
    Py_ssize_t hi = std::min(lineno, n);
    return {lo, hi};
}

py::list comments_from_index(PyObject* source, const LineIndex& lines, py::handle lineno) {
    py::list out;
    auto [lo, hi] = comment_range(line_number(lineno), lines.count());
    for (Py_ssize_t i = lo; i < hi; ++i) {
        py::object c = comment_of(source, lines.begin(i), lines.end(i));
        if (c) out.append(c);
    }
    return out;
}

// ---- the role rules ---------------------------------------------------------

const PatternSet& validate_call_patterns() {
    static const PatternSet set{true,
                                {{R"((guardrails|jsonschema|pydantic)\.validate)",
                                  {{"guardrails.validate", false, 10}, {"jsonschema.validate", false, 10},
                                   {"pydantic.validate", false, 8}}}}};
    return set;
}

const PatternSet& graph_word_patterns() {
    static const PatternSet set{false,
                                {{"(StateGraph|add_node|add_edge|LLMChain|SequentialChain|_create_graph)",
                                  {{"StateGraph", false, 4},
                                   {"add_node", false, 2},
                                   {"add_edge", false, 2},
                                   {"LLMChain", false, 3},
                                   {"SequentialChain", false, 10},
                                   {"_create_graph", false, 7}}}}};
    return set;
}

const PatternSet& as_retriever_patterns() {
    static const PatternSet set{false, {{R"(\.as_retriever\s*\()", {{".as_retriever", true, 9}}}}};
    return set;
}

// The agent-call patterns, each searched on its own.
const PatternSet& agent_body_patterns() {
    static const PatternSet set{true,
                                {{R"(create_react_agent\s*\()", {{"create_react_agent", true, 14}}},
                                 {R"(AgentExecutor\s*\()", {{"agentexecutor", true, 1}}},
                                 {R"(Agent\s*\()", {{"agent", true, 1}}},
                                 {R"(\.kickoff\s*\()", {{".kickoff", true, 3}}},
                                 {R"(Crew\s*\()", {{"crew", true, 2}}},
                                 {R"(Task\s*\()", {{"task", true, 2}}},
                                 {"@agent", {{"@agent", false, 2}}},
                                 {R"(autogen\.Agent)", {{"autogen.agent", false, 4}}},
                                 {R"(AssistantAgent\s*\()", {{"assistantagent", true, 10}}},
                                 {R"(UserProxyAgent\s*\()", {{"userproxyagent", true, 10}}}}};
    return set;
}

// A definition's body window: the text source[begin:end] of its line and the
// hundred lines after it; empty when the line is not above 0.
struct Window {
    bool empty = true;
    Py_ssize_t begin = 0, end = 0;
};

// What the rules look up in the text of one file, each found once.
class SourceFacts {
public:
    explicit SourceFacts(py::handle source) : source_(source) {}

    bool validate_call() { return search(validate_call_, validate_call_patterns()); }
    bool graph_words() { return search(graph_words_, graph_word_patterns()); }
    bool as_retriever() { return search(as_retriever_, as_retriever_patterns()); }

    const LineIndex& lines() {
        if (!lines_) {
            if (!PyUnicode_Check(source_.ptr())) {
                // What source.split("\n") raises for this object.
                kx::steal(PyObject_CallMethodOneArg(source_.ptr(), KX_NAME("split").ptr(), KX_NAME("\n").ptr()));
                kx::raise(PyExc_TypeError, "source text must be a str");
            }
            lines_ = std::make_unique<LineIndex>(source_.ptr());
        }
        return *lines_;
    }

    Window window_for(py::handle line) {
        Window w;
        int positive = PyObject_RichCompareBool(line.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (!positive) return w;
        Py_ssize_t f = line_number(line);
        const LineIndex& ix = lines();
        Py_ssize_t a = f - 1;
        Py_ssize_t b = f > PY_SSIZE_T_MAX - 100 ? ix.count() : std::min(f + 100, ix.count());
        if (a >= b) return w;
        w.empty = false;
        w.begin = ix.begin(a);
        w.end = ix.end(b - 1);
        return w;
    }

    // True when one of the agent-call patterns matches inside the window.
    // The patterns have no anchors and their matches cannot overlap, so a
    // match of the window's text is a match of the whole text that lies
    // inside the window.
    bool agent_call_in(const Window& w) {
        if (w.empty) return false;
        index_agent_calls();
        auto it = std::lower_bound(spans_.begin(), spans_.end(), std::make_pair(w.begin, Py_ssize_t(-1)));
        if (it == spans_.end()) return false;
        return min_end_from_[static_cast<size_t>(it - spans_.begin())] <= w.end;
    }

private:
    bool search(int& cached, const PatternSet& set) {
        if (cached < 0 && PyUnicode_Check(source_.ptr())) search_all();
        if (cached < 0) cached = any_match(source_, set) ? 1 : 0;
        return cached == 1;
    }

    // The three searches and the agent calls of a str, in one pass over it.
    void search_all() {
        static const std::vector<const PatternSet*> sets{&validate_call_patterns(), &graph_word_patterns(),
                                                         &as_retriever_patterns(), &agent_body_patterns()};
        int* found[] = {&validate_call_, &graph_words_, &as_retriever_};
        for (int* f : found) *f = 0;
        find_matches_of(source_, sets, [&](size_t set, size_t, Py_ssize_t start, Py_ssize_t end) {
            if (set < 3) {
                *found[set] = 1;
                return false;
            }
            spans_.emplace_back(start, end);
            return true;
        });
        finish_agent_calls();
    }

    void index_agent_calls() {
        if (agents_indexed_) return;
        if (PyUnicode_Check(source_.ptr())) return search_all();
        find_matches(source_, agent_body_patterns(), [&](size_t, Py_ssize_t start, Py_ssize_t end) {
            spans_.emplace_back(start, end);
            return true;
        });
        finish_agent_calls();
    }

    void finish_agent_calls() {
        std::sort(spans_.begin(), spans_.end());
        min_end_from_.assign(spans_.size(), 0);
        for (size_t i = spans_.size(); i-- > 0;)
            min_end_from_[i] = i + 1 < spans_.size() ? std::min(spans_[i].second, min_end_from_[i + 1]) : spans_[i].second;
        agents_indexed_ = true;
    }

    py::handle source_;
    int validate_call_ = -1, graph_words_ = -1, as_retriever_ = -1;
    std::unique_ptr<LineIndex> lines_;
    bool agents_indexed_ = false;
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans_;  // (start, end), by start
    std::vector<Py_ssize_t> min_end_from_;                  // smallest end among spans_[i:]
};

const Words& workflow_words() {
    static const char* const w[] = {"workflow", "pipeline", "graph", "chain", "_create_graph"};
    static const Words words(w);
    return words;
}

const Words& tool_decorators() {
    static const char* const w[] = {"tool", "langchain_tool", "mcp"};
    static const Words words(w);
    return words;
}

const Words& agent_words() {
    static const char* const w[] = {"agent", "chat"};
    static const Words words(w);
    return words;
}

bool holds_any(py::handle container, std::initializer_list<py::handle> values) {
    for (py::handle v : values)
        if (has(container, v)) return true;
    return false;
}

// True when the lower-cased text of some element of `bases` contains one of `words`.
bool some_base_has(py::handle bases, std::initializer_list<py::handle> words) {
    for (py::handle base : bases) {
        py::object lower = lower_of(base);
        for (py::handle w : words)
            if (contains(lower, w)) return true;
    }
    return false;
}

// x.lower(), asked which words it contains. An ASCII str up to 256
// characters lowers byte by byte into a buffer of its own (no str is made);
// anything else is lowered and asked as it is.
class Lowered {
public:
    explicit Lowered(py::handle x) {
        PyObject* t = x.ptr();
        if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t) && PyUnicode_GET_LENGTH(t) <= kMax) {
            n_ = static_cast<size_t>(PyUnicode_GET_LENGTH(t));
            const char* d = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t));
            for (size_t i = 0; i < n_; ++i) buf_[i] = (d[i] >= 'A' && d[i] <= 'Z') ? static_cast<char>(d[i] + 32) : d[i];
            ascii_ = true;
        } else {
            obj_ = lower_of(x);
        }
    }
    // `word in x.lower()` for an interned ASCII word.
    bool has(py::handle word) const {
        if (!ascii_) return contains(obj_, word);
        std::string_view w(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(word.ptr())),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(word.ptr())));
        return std::string_view(buf_, n_).find(w) != std::string_view::npos;
    }
    bool any_of(const Words& words) const {
        for (PyObject* w : words.items())
            if (has(w)) return true;
        return false;
    }

private:
    static constexpr Py_ssize_t kMax = 256;
    bool ascii_ = false;
    char buf_[kMax];
    size_t n_ = 0;
    py::object obj_;
};

py::object role_of(py::handle sig, SourceFacts& facts) {
    Lowered name(item(sig, KX_NAME("name")));
    py::object decorators = get(sig, KX_NAME("decorators_context"), py::list());
    py::object imports = get(sig, KX_NAME("imports_context"), py::list());
    py::object class_context = get(sig, KX_NAME("class_context"), KX_NAME(""));
    py::object bases = get(sig, KX_NAME("base_classes"), py::list());
    py::object kind = get(sig, KX_NAME("symbol_kind"), py::none());
    Window window = facts.window_for(get(sig, KX_NAME("line"), py::int_(0)));

    bool is_class = equal(kind, KX_NAME("class"));
    bool is_callable = equal(kind, KX_NAME("function")) || equal(kind, KX_NAME("method"));
    std::optional<Lowered> cc;
    if (kx::truthy(class_context)) cc.emplace(class_context);

    if (is_class && some_base_has(bases, {KX_NAME("basemodel")})) return KX_STR("validator");
    if (has(decorators, KX_NAME("validator"))) return KX_STR("validator");
    if ((name.has(KX_NAME("validate")) || name.has(KX_NAME("validator"))) &&
        (holds_any(imports, {KX_NAME("pydantic"), KX_NAME("jsonschema"), KX_NAME("guardrails")}) ||
         facts.validate_call()))
        return KX_STR("validator");
    if (is_class && some_base_has(bases, {KX_NAME("messagesstate"), KX_NAME("state")}) &&
        holds_any(imports, {KX_NAME("langgraph"), KX_NAME("langchain")}))
        return KX_STR("state");
    if (name.any_of(workflow_words())) return KX_STR("workflow");
    if (is_callable && facts.graph_words()) return KX_STR("workflow");
    for (py::handle d : decorators)
        if (tool_decorators().has_equal(d)) return KX_STR("tool");
    if (is_callable && name.has(KX_NAME("tool"))) return KX_STR("tool");
    if (cc && cc->has(KX_NAME("tool"))) return KX_STR("tool");
    if (name.any_of(agent_words())) return KX_STR("agent");
    if (cc && cc->any_of(agent_words())) return KX_STR("agent");
    if (is_callable && facts.agent_call_in(window)) return KX_STR("agent");
    if (name.has(KX_NAME("retriev"))) return KX_STR("retriever");
    if (cc && cc->has(KX_NAME("retriev"))) return KX_STR("retriever");
    if (facts.as_retriever()) return KX_STR("retriever");
    return KX_STR("other");
}

// ---- imported packages ------------------------------------------------------

const py::object& generic_imports() {
    static const py::object* names = [] {
        py::set s;
        for (const char* n : {"os", "sys", "typing", "re", "json", "collections", "itertools", "functools",
                              "datetime", "time", "math", "random", "pathlib", "logging", "warnings", "abc", "enum",
                              "dataclasses", "copy"})
            s.add(py::str(n));
        return new py::object(py::frozenset(s));
    }();
    return *names;
}

// Nodes that are an import or below which one may stand: the imports, an
// expression root and wherever a definition may stand.
bool may_hold_imports(py::handle node) {
    switch (kx::astn::kind_of(node)) {
        case Kind::Import:
        case Kind::ImportFrom:
        case Kind::Expression:
            return true;
        default:
            return may_hold_definitions(node);
    }
}

// name.split(".")[0]
py::object top_package(py::handle name) {
    py::object parts = PyUnicode_Check(name.ptr())
                           ? kx::steal(PyUnicode_Split(name.ptr(), KX_NAME(".").ptr(), -1))
                           : kx::steal(PyObject_CallMethodOneArg(name.ptr(), KX_NAME("split").ptr(),
                                                                      KX_NAME(".").ptr()));
    return item(parts, py::int_(0));
}

py::object attribute(py::handle node, py::handle name) {
    return kx::steal(PyObject_GetAttr(node.ptr(), name.ptr()));
}

// The lines of a source text on which an import statement may stand: those
// that hold the word "import" (the keyword is one token, on one line of its
// statement). Numbered from 1 as the parser numbers them; false when the
// parser's lines may differ from the text's "\n" lines (a carriage return
// also ends a line for it) or the text is not a str.
bool import_lines(py::handle source, const LineIndex& ix, std::vector<long long>& out) {
    PyObject* t = source.ptr();
    if (!PyUnicode_Check(t)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    Py_ssize_t line = 0;
    auto add = [&](Py_ssize_t hit) {  // the line of a hit; returns where the next line starts
        while (line + 1 < ix.count() && ix.begin(line + 1) <= hit) ++line;
        out.push_back(line + 1);
        return line + 1 < ix.count() ? ix.begin(line + 1) : n;
    };
    if (PyUnicode_KIND(t) == PyUnicode_1BYTE_KIND) {
        const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t));
        if (std::memchr(s, '\r', static_cast<size_t>(n))) return false;
        find_word(reinterpret_cast<const unsigned char*>(s), n, "import", add);
        return true;
    }
    py::object cr = kx::steal(PyUnicode_FromOrdinal('\r'));
    Py_ssize_t found = PyUnicode_Find(t, cr.ptr(), 0, n, 1);
    if (found == -2) throw py::error_already_set();
    if (found >= 0) return false;
    for (Py_ssize_t at = 0; at < n;) {
        Py_ssize_t hit = PyUnicode_Find(t, KX_NAME("import").ptr(), at, n, 1);
        if (hit == -2) throw py::error_already_set();
        if (hit < 0) break;
        at = add(hit);
    }
    return true;
}

}  // namespace

py::list extract_imports(py::handle tree) { return extract_imports_on(tree, false, nullptr); }

py::list extract_imports_on(py::handle tree, bool parsed, const std::vector<long long>* lines) {
    py::list out;
    py::set seen;
    auto add = [&](py::handle name) {
        if (PySet_Contains(seen.ptr(), name.ptr()) == 1) return;
        int generic = PySet_Contains(generic_imports().ptr(), name.ptr());
        if (generic < 0) throw py::error_already_set();
        if (generic) return;
        seen.add(name);
        out.append(name);
    };
    // Breadth first, in the order of ast.walk; what holds no import is left
    // out, which keeps the order of everything else.
    // With the lines that may hold an import, a subtree whose lines hold none
    // is left out as well (the parser keeps a statement's nodes inside its
    // lines; a node without plain line numbers is entered).
    auto may_hold_import_lines = [&](py::handle node) {
        Kind k = kx::astn::kind_of(node);
        if (!lines || k == Kind::Import || k == Kind::ImportFrom) return true;
        long long lo = 0, hi = 0;
        if (!int_field(node.ptr(), KX_NAME("lineno").ptr(), lo) || !int_field(node.ptr(), KX_NAME("end_lineno").ptr(), hi))
            return true;
        auto it = std::lower_bound(lines->begin(), lines->end(), lo);
        return it != lines->end() && *it <= hi;
    };
    std::deque<py::object> todo;
    todo.push_back(py::reinterpret_borrow<py::object>(tree));
    while (!todo.empty()) {
        py::object node = std::move(todo.front());
        todo.pop_front();
        Kind k = kx::astn::kind_of(node);
        if (k == Kind::Import) {
            for (py::handle alias : attribute(node, KX_NAME("names"))) add(top_package(attribute(alias, KX_NAME("name"))));
            continue;
        }
        if (k == Kind::ImportFrom) {
            py::object module = attribute(node, KX_NAME("module"));
            if (kx::truthy(module)) add(top_package(module));
            continue;
        }
        const bool statements_only = parsed && holds_statements_only_in_lists(node);
        for (py::handle name : kx::astn::fields_of(node)) {
            if (statements_only && !is_statement_field(name.ptr())) continue;
            PyObject* value = node_field(node.ptr(), name.ptr());
            if (!value) continue;
            py::object v = py::reinterpret_steal<py::object>(value);
            if (PyList_Check(value)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                    py::handle child = PyList_GET_ITEM(value, i);
                    if (may_hold_imports(child) && may_hold_import_lines(child))
                        todo.push_back(py::reinterpret_borrow<py::object>(child));
                }
            } else if (value != Py_None && may_hold_imports(v) && may_hold_import_lines(v)) {
                todo.push_back(v);
            }
        }
    }
    return out;
}

py::list comments_before(py::handle source_lines, py::handle lineno) {
    Py_ssize_t n = PyObject_Length(source_lines.ptr());
    if (n < 0) throw py::error_already_set();
    py::list out;
    auto [lo, hi] = comment_range(line_number(lineno), n);
    for (Py_ssize_t i = lo; i < hi; ++i) {
        py::object line = kx::steal(PySequence_GetItem(source_lines.ptr(), i));
        py::object c = PyUnicode_Check(line.ptr()) ? comment_of(line.ptr(), 0, PyUnicode_GET_LENGTH(line.ptr()))
                                                   : comment_of_object(line);
        if (c) out.append(c);
    }
    return out;
}

py::object infer_role(py::handle sig, py::handle source) {
    SourceFacts facts(source);
    return role_of(sig, facts);
}

py::object extract_context(const Ex& x, py::handle signatures, py::handle source) {
    try {
        py::object file_path = py::getattr(x.self, KX_NAME("file_path"));
        py::object tree = parse_cached(source, file_path);
        bool native_lines = x.direct && PyUnicode_Check(source.ptr());
        if (native_lines && PyList_CheckExact(signatures.ptr()) && PyList_GET_SIZE(signatures.ptr()) == 0) {
            // No record, no context: the imports and lines of the text are
            // not needed (the native steps skipped cannot fail on its tree).
            py::getattr(x.self, KX_NAME("_module_name"));
            return py::list();
        }
        SourceFacts facts(source);
        py::object imports;
        if (x.direct) {
            // A tree parsed from this text: only the lines that name "import" can hold one.
            std::vector<long long> lines;
            bool cut = native_lines && import_lines(source, facts.lines(), lines);
            imports = extract_imports_on(tree, true, cut ? &lines : nullptr);
        } else {
            imports = call_self(x.self, KX_NAME("_extract_imports"), {tree});
        }
        py::object source_lines;
        if (!native_lines)
            source_lines = kx::steal(
                PyObject_CallMethodOneArg(source.ptr(), KX_NAME("split").ptr(), KX_NAME("\n").ptr()));
        py::object module_name = py::getattr(x.self, KX_NAME("_module_name"));

        py::list contexts;
        for (py::handle sig : signatures) {
            py::object ctx = PyDict_Check(sig.ptr())
                                 ? kx::steal(PyDict_Copy(sig.ptr()))
                                 : kx::steal(PyObject_CallMethodNoArgs(sig.ptr(), KX_NAME("copy").ptr()));
            set_item(ctx, KX_NAME("stage"), KX_NAME("context"));
            set_item(ctx, KX_NAME("imports_context"), imports);
            set_item(ctx, KX_NAME("module_context"), module_name);
            set_item(ctx, KX_NAME("decorators_context"), get(sig, KX_NAME("decorators"), py::list()));
            py::object class_context = py::none();
            if (equal(item(sig, KX_NAME("symbol_kind")), KX_NAME("method"))) {
                py::object qualified = item(sig, KX_NAME("qualified_name"));
                if (PyUnicode_CheckExact(qualified.ptr())) {
                    // split(".")[-2]: the text between the last two dots (from the start with one dot).
                    PyObject* q = qualified.ptr();
                    Py_ssize_t len = PyUnicode_GET_LENGTH(q);
                    Py_ssize_t last = PyUnicode_FindChar(q, '.', 0, len, -1);
                    if (last == -2) throw py::error_already_set();
                    if (last >= 0) {
                        Py_ssize_t before = PyUnicode_FindChar(q, '.', 0, last, -1);
                        if (before == -2) throw py::error_already_set();
                        class_context = kx::steal(PyUnicode_Substring(q, before + 1, last));
                    }
                } else {
                    py::object parts = kx::steal(
                        PyObject_CallMethodOneArg(qualified.ptr(), KX_NAME("split").ptr(), KX_NAME(".").ptr()));
                    Py_ssize_t n = PyObject_Length(parts.ptr());
                    if (n < 0) throw py::error_already_set();
                    if (n >= 2) class_context = item(parts, py::int_(n - 2));
                }
            }
            set_item(ctx, KX_NAME("class_context"), class_context);
            py::object line = item(sig, KX_NAME("line"));
            py::object comments =
                native_lines ? py::object(comments_from_index(source.ptr(), facts.lines(), line))
                             : call_self(x.self, KX_NAME("_extract_comments_before"), {source_lines, line});
            set_item(ctx, KX_NAME("comments_before"), comments);
            py::object role = x.direct ? role_of(ctx, facts) : call_self(x.self, KX_NAME("_infer_role"), {ctx, source});
            set_item(ctx, KX_NAME("role"), role);
            contexts.append(ctx);
        }
        return contexts;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_line(kx::log::ERROR, {KX_NAME("Error extracting context: "), e.value()});
        return py::reinterpret_borrow<py::object>(signatures);
    }
}

}  // namespace kx::scan::sig
