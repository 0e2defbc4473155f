// Prompt linking: prompt constants re-read and hashed, graph nodes linked to
// the prompts their code names, and the text and role of a prompt.
#include "repository/internal.hpp"

#include "ast_nodes.hpp"
#include "hash.hpp"
#include "redaction.hpp"
#include "scanner_core.hpp"
#include "text.hpp"
#include "detection/scanner.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace kx::scan::repo {

using kx::astn::Kind;

namespace {

bool str_eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool eq_ascii(py::handle s, const char* t) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), t) == 0;
}

void debug(std::initializer_list<py::handle> parts) {
    auto lg = logger();
    if (lg.enabled(kx::log::DEBUG)) lg.log(kx::log::DEBUG, kx::log::concat(parts));
}

py::object ast_parse(py::handle text) {
    py::object parse = owned(PyObject_GetAttr(kx::cached_module("ast").ptr(), KX_NAME("parse").ptr()));
    return parse(text);
}

// ---- the text of an assigned prompt value

py::object extract_prompt_content(py::handle value_node, py::handle source) {
    switch (kx::astn::kind_of(value_node)) {
        case Kind::Constant: {
            py::object v = node_attr(value_node, KX_NAME("value"));
            if (PyUnicode_Check(v.ptr())) return v;
            break;
        }
        case Kind::Call: {
            py::object args = node_attr(value_node, KX_NAME("args"));
            if (length(args) > 0) {
                py::object first = args[py::int_(0)];
                if (kx::astn::kind_of(first) == Kind::Constant) return kx::str_of(node_attr(first, KX_NAME("value")));
            }
            for (py::handle kw : node_attr(value_node, KX_NAME("keywords"))) {
                if (!eq_ascii(node_attr(kw, KX_NAME("arg")), "template")) continue;
                py::object v = node_attr(kw, KX_NAME("value"));
                if (kx::astn::kind_of(v) == Kind::Constant) return kx::str_of(node_attr(v, KX_NAME("value")));
                break;
            }
            break;
        }
        case Kind::JoinedStr: {
            py::list pieces;
            for (py::handle part : node_attr(value_node, KX_NAME("values"))) {
                Kind k = kx::astn::kind_of(part);
                if (k == Kind::Constant)
                    pieces.append(kx::str_of(node_attr(part, KX_NAME("value"))));
                else if (k == Kind::FormattedValue)
                    pieces.append(KX_NAME("{...}"));
            }
            return owned(PyUnicode_Join(KX_NAME("").ptr(), pieces.ptr()));
        }
        default:
            break;
    }
    if (!py::hasattr(value_node, KX_NAME("lineno"))) return py::str("");
    py::object segment = kx::module_attr("ast", "get_source_segment")(source, value_node);
    if (segment.is_none() || !kx::truthy(segment)) return py::str("");
    if (!contains(segment, KX_NAME("from_template"))) return segment;
    py::object start = segment.attr("find")(KX_NAME("("));
    py::object end = segment.attr("rfind")(KX_NAME(")"));
    if (py::cast<Py_ssize_t>(start) == -1 || py::cast<Py_ssize_t>(end) == -1) return segment;
    py::object inner = segment[py::slice(py::int_(py::cast<Py_ssize_t>(start) + 1), end, py::none())].attr("strip")();
    if (kx::truthy(inner.attr("startswith")(py::make_tuple(KX_NAME("\""), KX_NAME("'")))))
        return inner[py::slice(py::int_(1), py::int_(-1), py::none())];
    return inner;
}

// ---- the conversational role in which code uses a prompt

bool has_word(py::handle name, const char* w) {
    for (const std::string& x : identifier_words(name))
        if (x == w) return true;
    return false;
}

py::object role_of_call(py::handle call, py::handle prompt_name) {
    py::object func = node_attr(call, KX_NAME("func"));
    py::object func_name;
    switch (kx::astn::kind_of(func)) {
        case Kind::Name: func_name = node_attr(func, KX_NAME("id")); break;
        case Kind::Attribute: func_name = node_attr(func, KX_NAME("attr")); break;
        default: func_name = py::str(""); break;
    }
    bool uses_prompt = false;
    for (py::handle a : node_attr(call, KX_NAME("args")))
        if (kx::astn::kind_of(a) == Kind::Name && str_eq(node_attr(a, KX_NAME("id")), prompt_name)) uses_prompt = true;
    for (py::handle kw : node_attr(call, KX_NAME("keywords"))) {
        py::object v = node_attr(kw, KX_NAME("value"));
        if (kx::astn::kind_of(v) != Kind::Name || !str_eq(node_attr(v, KX_NAME("id")), prompt_name)) continue;
        py::object arg = node_attr(kw, KX_NAME("arg"));
        if (eq_ascii(arg, "system") || eq_ascii(arg, "system_message")) return py::str("system");
        if (eq_ascii(arg, "user") || eq_ascii(arg, "human") || eq_ascii(arg, "human_message")) return py::str("user");
        if (eq_ascii(arg, "assistant") || eq_ascii(arg, "ai") || eq_ascii(arg, "ai_message"))
            return py::str("assistant");
        uses_prompt = true;
    }
    if (!uses_prompt) return py::object();
    py::str low = kx::text::lower(func_name);
    if (contains(low, KX_NAME("system"))) return py::str("system");
    if (contains(low, KX_NAME("human")) || contains(low, KX_NAME("user"))) return py::str("user");
    // "ai" only as a word of the name (ChatOpenAI, ask_ai), never inside one (main, explain).
    if (has_word(func_name, "ai") || contains(low, KX_NAME("assistant"))) return py::str("assistant");
    return py::object();
}

py::object detect_prompt_role(py::handle context, py::handle prompt_name) {
    py::object tree = ast_parse(context);
    py::object found;
    walk(tree, [&](py::handle node) {
        if (found || kx::astn::kind_of(node) != Kind::Call) return;
        found = role_of_call(node, prompt_name);
    });
    if (found) return found;
    py::object lines = owned(PyUnicode_Split(context.ptr(), KX_NAME("\n").ptr(), -1));
    for (py::handle line : lines) {
        if (!has_identifier(line, prompt_name)) continue;
        py::str low = kx::text::lower(line);
        if (contains(low, KX_NAME("systemmessage")) || contains(low, KX_NAME("system_message"))) return py::str("system");
        if (contains(low, KX_NAME("humanmessage")) || contains(low, KX_NAME("human_message")) ||
            contains(low, KX_NAME("usermessage")))
            return py::str("user");
        if (contains(low, KX_NAME("aimessage")) || contains(low, KX_NAME("ai_message")) ||
            contains(low, KX_NAME("assistantmessage")))
            return py::str("assistant");
    }
    return py::str("unknown");
}

// ---- hashing of a prompt definition

py::object re_sub(const char* pattern, py::handle repl, py::handle text) {
    static std::unordered_map<std::string, PyObject*> compiled;
    auto it = compiled.find(pattern);
    if (it == compiled.end()) {
        py::object re = py::reinterpret_borrow<py::object>(kx::cached_module("re"));
        py::object c = re.attr("compile")(py::str(pattern));
        it = compiled.emplace(pattern, c.release().ptr()).first;
    }
    return owned(PyObject_CallMethod(it->second, "sub", "OO", repl.ptr(), text.ptr()));
}

struct PromptHashes {
    py::object raw, normalized, templ;
};

PromptHashes hash_prompt(py::handle content) {
    PromptHashes h;
    h.raw = kx::hash::short_hash_str(content);
    py::object norm = kx::text::lower(content).attr("strip")();
    norm = re_sub("\\s+", KX_NAME(" "), norm);
    norm = re_sub("[.!?;,]+$", KX_NAME(""), norm);
    h.normalized = kx::hash::short_hash_str(norm);
    h.templ = kx::hash::short_hash_str(re_sub("\\{[^}]+\\}", KX_NAME("{VAR}"), content));
    return h;
}

// What re-reading one file gives each of its prompt constants: the hashes of
// every assignment with text, in walk order, and the error that ended the
// work (null when none).
struct ConstantOutcome {
    std::vector<PromptHashes> hashes;
    py::object error;
};

using FileOutcomes = std::map<std::string, ConstantOutcome>;  // keyed by the constant's name (UTF-8)

std::string key_of(py::handle name) {
    PyObject* b = PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    std::string k(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return k;
}

FileOutcomes read_prompt_file(py::handle self, py::handle file, const std::vector<py::object>& names) {
    FileOutcomes out;
    for (auto& n : names) out[key_of(n)];
    py::object source, tree;
    try {
        py::object path = py::getattr(self, KX_NAME("root_path")).attr("__truediv__")(file);
        source = read_source(path);
        tree = ast_parse(source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = py::str(e.value());
        for (auto& kv : out) kv.second.error = err;
        return out;
    }
    py::object extract = py::getattr(self, KX_NAME("_extract_prompt_content"));
    try {
        walk(tree, [&](py::handle node) {
            if (kx::astn::kind_of(node) != Kind::Assign) return;
            for (py::handle target : node_attr(node, KX_NAME("targets"))) {
                if (kx::astn::kind_of(target) != Kind::Name) continue;
                py::object id = node_attr(target, KX_NAME("id"));
                if (!PyUnicode_Check(id.ptr())) continue;
                auto it = out.find(key_of(id));
                if (it == out.end() || it->second.error) continue;
                try {
                    py::object content = extract(node_attr(node, KX_NAME("value")), source);
                    if (!kx::truthy(content)) continue;
                    it->second.hashes.push_back(hash_prompt(content));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    it->second.error = py::str(e.value());
                }
            }
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = py::str(e.value());
        for (auto& kv : out)
            if (!kv.second.error) kv.second.error = err;
    }
    return out;
}

bool is_upper(py::handle s) {
    PyObject* r = PyObject_CallMethodNoArgs(s.ptr(), KX_NAME("isupper").ptr());
    if (!r) throw py::error_already_set();
    bool v = r == Py_True;
    Py_DECREF(r);
    return v;
}

// A prompt definition: the constant's file and its three hashes.
struct Definition {
    py::object name, file;
    PromptHashes hashes;
};

// The source of the file that a run of graph nodes belongs to, read once, and
// the lines on which each prompt name occurs in it.
struct NodeFile {
    py::object file;
    py::object source;  // null when reading failed
    py::object error;
    py::object lines;   // source split at "\n"
    std::vector<std::vector<Py_ssize_t>> occurs;  // per definition, in definition order
};

py::object link_and_hash_prompts(py::handle self, py::handle merged_graph) {
    // A. prompt definitions
    std::vector<Definition> defs;  // in first-stored order
    std::unordered_map<std::string, size_t> def_index;
    py::object table = py::getattr(self, KX_NAME("constant_table"));
    std::vector<py::object> entries;
    std::vector<py::object> qualifying;
    // Constants by file, so that each file is read and parsed once.
    std::map<std::string, std::vector<py::object>> names_by_file;
    std::vector<std::pair<py::object, py::object>> work;  // (entry, name)
    for (py::handle key : table) {
        py::object entry = item(table, key);
        py::object name = get(entry, KX_NAME("name"), KX_NAME(""));
        if (!PyUnicode_Check(name.ptr()) || !is_upper(name)) continue;
        if (!contains(name, KX_NAME("PROMPT")) && !contains(name, KX_NAME("TEMPLATE"))) continue;
        py::object file = get(entry, KX_NAME("file"), KX_NAME(""));
        names_by_file[key_of(text(file))].push_back(name);
        work.emplace_back(entry, name);
    }
    std::map<std::string, FileOutcomes> outcomes;
    for (auto& [entry, name] : work) {
        py::object file = get(entry, KX_NAME("file"), KX_NAME(""));
        std::string fk = key_of(text(file));
        auto it = outcomes.find(fk);
        if (it == outcomes.end()) it = outcomes.emplace(fk, read_prompt_file(self, file, names_by_file[fk])).first;
        ConstantOutcome& oc = it->second[key_of(name)];
        for (PromptHashes& h : oc.hashes) {
            std::string nk = key_of(name);
            auto di = def_index.find(nk);
            if (di == def_index.end()) {
                def_index.emplace(nk, defs.size());
                defs.push_back(Definition{name, file, h});
            } else {
                defs[di->second] = Definition{name, file, h};
            }
            set(entry, KX_NAME("value_hash"), h.raw);
            set(entry, KX_NAME("value_hash_normalized"), h.normalized);
            set(entry, KX_NAME("value_hash_template_normalized"), h.templ);
            debug({KX_NAME("Indexed prompt: "), name, KX_NAME(" in "), file});
        }
        if (oc.error)
            debug({KX_NAME("Error extracting prompt "), name, KX_NAME(" from "), file, KX_NAME(": "), oc.error});
    }
    outcomes.clear();

    // B. node linking
    static const char* const kCandidates[] = {"workflow", "agent", "validator", "function", "llm", "tool", "retriever"};
    py::object import_map = py::getattr(self, KX_NAME("import_map"));
    py::object detect = py::getattr(self, KX_NAME("_detect_prompt_role"));
    std::vector<py::object> def_names;
    for (auto& d : defs) def_names.push_back(d.name);
    Py_ssize_t linked = 0;
    NodeFile nf;
    for (py::handle node : get(merged_graph, KX_NAME("nodes"), py::list())) {
        py::object role = get(node, KX_NAME("role"), KX_NAME(""));
        bool candidate = false;
        for (const char* c : kCandidates)
            if (eq_ascii(role, c)) candidate = true;
        if (!candidate) continue;
        py::object node_file = get(node, KX_NAME("file"), KX_NAME(""));
        if (!kx::truthy(node_file)) continue;
        try {
            if (!nf.file || !str_eq(nf.file, node_file)) {
                nf = NodeFile();
                nf.file = node_file;
                try {
                    py::object path = py::getattr(self, KX_NAME("root_path")).attr("__truediv__")(node_file);
                    nf.source = read_source(path);
                    nf.lines = owned(PyUnicode_Split(nf.source.ptr(), KX_NAME("\n").ptr(), -1));
                    nf.occurs = identifier_lines(nf.source, def_names);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    nf.source = py::object();
                    nf.error = py::reinterpret_borrow<py::object>(e.value());
                }
            }
            if (!nf.source) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(nf.error.ptr())), nf.error.ptr());
                throw py::error_already_set();
            }
            py::object line;
            Py_ssize_t start = 0, end = 0;
            bool have_window = false;
            for (size_t i = 0; i < defs.size(); ++i) {
                bool imported = has(import_map, py::make_tuple(node_file, defs[i].name));
                if (nf.occurs[i].empty() && !imported) continue;
                if (!have_window) {
                    line = get(node, KX_NAME("line"), py::int_(0));
                    py::int_ nlines(PyList_GET_SIZE(nf.lines.ptr()));
                    py::object s = py::reinterpret_borrow<py::object>(kx::cached_module("builtins"))
                                       .attr("max")(py::int_(0), line - py::int_(20));
                    py::object e = py::reinterpret_borrow<py::object>(kx::cached_module("builtins"))
                                       .attr("min")(nlines, line + py::int_(20));
                    start = py::cast<Py_ssize_t>(s);
                    end = py::cast<Py_ssize_t>(e);
                    have_window = true;
                }
                auto& occ = nf.occurs[i];
                auto it = std::lower_bound(occ.begin(), occ.end(), start);
                if (it == occ.end() || *it >= end) continue;
                py::object window_lines = owned(PyList_GetSlice(nf.lines.ptr(), start, std::max(start, end)));
                py::object window = owned(PyUnicode_Join(KX_NAME("\n").ptr(), window_lines.ptr()));
                py::object prompt_role = detect(window, defs[i].name);
                if (!has(node, KX_NAME("metadata"))) set(node, KX_NAME("metadata"), py::dict());
                py::object md = item(node, KX_NAME("metadata"));
                set(md, KX_NAME("prompt_reference"), defs[i].name);
                set(md, KX_NAME("prompt_file"), defs[i].file);
                set(md, KX_NAME("prompt_hash"), defs[i].hashes.raw);
                set(md, KX_NAME("prompt_hash_normalized"), defs[i].hashes.normalized);
                set(md, KX_NAME("prompt_role"), prompt_role);
                ++linked;
                debug({KX_NAME("Linked "), get(node, KX_NAME("name"), KX_NAME("unknown")), KX_NAME(" to prompt "),
                       defs[i].name, KX_NAME(" (role: "), prompt_role, KX_NAME(")")});
                break;
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            debug({KX_NAME("Error linking prompts for node "), get(node, KX_NAME("name"), KX_NAME("unknown")),
                   KX_NAME(": "), py::str(e.value())});
        }
    }
    nf = NodeFile();

    // C. counting
    Py_ssize_t total = static_cast<Py_ssize_t>(defs.size());
    for (py::handle fr : py::getattr(self, KX_NAME("file_results"))) {
        for (py::handle det : get(fr, KX_NAME("detections"), py::list())) {
            if (!eq_ascii(get(det, KX_NAME("call_type"), py::none()), "prompt.definition")) continue;
            py::object var = get(det, KX_NAME("variable_name"), KX_NAME(""));
            if (PyUnicode_Check(var.ptr()) && def_index.count(key_of(var))) continue;
            ++total;
        }
    }
    py::object summary = item(merged_graph, KX_NAME("summary"));
    set(summary, KX_NAME("prompt_definitions"), py::int_(total));
    set(summary, KX_NAME("prompt_links"), py::int_(linked));
    auto lg = logger();
    if (lg.enabled(kx::log::INFO))
        lg.log(kx::log::INFO, kx::log::concat({KX_NAME("Prompt linking complete: "), py::int_(total),
                                               KX_NAME(" definitions, "), py::int_(linked),
                                               KX_NAME(" links created")}));
    return py::reinterpret_borrow<py::object>(merged_graph);
}

}  // namespace

void add_prompt_methods(py::handle cls) {
    kx::add_method(
        cls, "_link_and_hash_prompts",
        [](py::handle self, py::handle merged_graph) { return link_and_hash_prompts(self, merged_graph); },
        py::arg("merged_graph"));
    kx::add_method(
        cls, "_extract_prompt_content",
        [](py::handle self, py::handle value_node, py::handle source) -> py::object {
            try {
                return extract_prompt_content(value_node, source);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                debug({KX_NAME("Error extracting prompt content: "), py::str(e.value())});
                return py::str("");
            }
        },
        py::arg("value_node"), py::arg("source"));
    kx::add_method(
        cls, "_detect_prompt_role",
        [](py::handle self, py::handle context, py::handle prompt_name) -> py::object {
            try {
                return detect_prompt_role(context, prompt_name);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                debug({KX_NAME("Error detecting prompt role: "), py::str(e.value())});
                return py::str("unknown");
            }
        },
        py::arg("context"), py::arg("prompt_name"));
}

}  // namespace kx::scan::repo
