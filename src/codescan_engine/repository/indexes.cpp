// The repository-wide tables: symbols, imports and upper-case constants of
// every analysed file, plus the dotted names of the calls on the lines of the
// file's detections, which the cross-file resolution reads.
#include "repository/internal.hpp"

#include "ast_nodes.hpp"
#include "hash.hpp"
#include "overrides.hpp"
#include "prompt_norm.hpp"
#include "record_shape.hpp"
#include "redaction.hpp"
#include "scanner_core.hpp"
#include "detection/scanner.hpp"

#include <climits>
#include <cstring>
#include <unordered_set>

namespace kx::scan::repo {

using kx::astn::Kind;

namespace {

// The file text of the index entries: the given text, else the path relative
// to the root, else the file's name.
py::object file_text(py::handle self, py::handle file_path, py::handle repo_relative_path) {
    if (!repo_relative_path.is_none()) return py::reinterpret_borrow<py::object>(repo_relative_path);
    py::object root = py::getattr(self, KX_NAME("root_path"));
    if (py::object plain = plain_relative_text(root, file_path)) return plain;
    try {
        return py::str(file_path.attr("relative_to")(root));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return file_path.attr("name");
    }
}

// The analyzer's methods as bound, to tell which of them are still its own.
kx::NativeMethods g_index_methods;

py::str module_of(py::handle self, py::handle file_path) {
    if (g_index_methods.is_native(self, KX_NAME("_get_relative_module_path")))
        return relative_module_path(self, file_path);
    return py::str(py::getattr(self, KX_NAME("_get_relative_module_path"))(file_path));
}

// The file's tree, or null after the warning `prefix` + path when the text
// does not parse.
py::object parse_or_warn(py::handle source, py::handle file, const char* prefix, py::handle file_path) {
    try {
        return parse(source, file);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        log_lazy(kx::log::WARNING, [&] { return kx::log::concat({py::str(prefix), py::str(file_path)}); });
        return py::object();
    }
}

// ---- what the steps after the last file need of the file's tree, taken while
// the scan has it: the dotted names of the calls on the lines of the file's
// detections, the local names bound by plain imports, and the text of every
// assignment to a prompt constant (in walk order, through
// _extract_prompt_content), so that neither step parses the file again.

void record_file_facts(py::handle self, py::handle file, py::handle detections, py::handle tree,
                       py::handle source) {
    std::vector<long long> wanted;
    for (py::handle det : detections) {
        py::object line = get(det, KX_NAME("line"), py::none());
        if (!PyLong_Check(line.ptr())) continue;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(line.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) wanted.push_back(v);
    }
    const TreeNodes& nodes = tree_nodes(tree);
    py::dict lines = calls_on_lines(tree, wanted);
    py::set plain;
    for (const py::object& imp : nodes.imports) {
        if (kx::astn::kind_of(imp) != Kind::Import) continue;
        for (py::handle alias : node_attr(imp, KX_NAME("names"))) {
            py::object asname = node_attr(alias, KX_NAME("asname"));
            plain.add(kx::truthy(asname) ? asname : node_attr(alias, KX_NAME("name")));
        }
    }
    py::dict prompt_texts;
    py::object extract;
    for (const TreeNodes::NamedTarget& target : named_targets(tree)) {
        {
            const py::object& node = target.assign;
            const py::object& name = target.name;
            if (!is_prompt_constant(name)) continue;
            py::object texts = lookup_or_null(prompt_texts, name);
            if (!texts) {
                texts = py::list();
                prompt_texts[name] = texts;
            } else if (length(texts) && PyTuple_Check(PyList_GET_ITEM(texts.ptr(), length(texts) - 1))) {
                continue;  // the extraction already failed for this name
            }
            if (!extract) extract = py::getattr(self, KX_NAME("_extract_prompt_content"));
            try {
                texts.attr("append")(extract(node_attr(node, KX_NAME("value")), source));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                texts.attr("append")(py::make_tuple(py::str(e.value())));
            }
        }
    }
    set_item(file_facts_table(self, true), file, py::make_tuple(lines, plain, prompt_texts, source));
    // What prompt linking can tell of a window of this text without parsing
    // it; wanted only where a prompt constant's name can occur.
    py::object windows;
    try {
        if (PyUnicode_Check(source.ptr()) && (contains(source, KX_NAME("PROMPT")) || contains(source, KX_NAME("TEMPLATE"))))
            windows = window_facts(tree, source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object table = window_facts_table(self, true);
    if (windows)
        set_item(table, file, windows);
    else if (PyDict_CheckExact(table.ptr()) && PyDict_DelItem(table.ptr(), file.ptr()) < 0)
        PyErr_Clear();  // none kept for the file
}

// The key of a context's symbol: module "." the part of its qualified name
// below its module (the signature pass prefixes the module name it derives
// from the path, which the key carries already), with the prefix of the
// context's module made once for a run of contexts of one module.
class ContextKeys {
public:
    explicit ContextKeys(py::handle module) : module_(module) {}

    py::str key(py::handle ctx, py::handle qualified) {
        py::str q = text(qualified);
        py::object mod = get(ctx, KX_NAME("module_context"), py::none());
        if (PyUnicode_Check(mod.ptr()) && PyUnicode_GET_LENGTH(mod.ptr()) > 0) {
            if (mod.ptr() != last_mod_.ptr()) {
                prefix_ = join({mod, KX_NAME(".")});
                last_mod_ = mod;
            }
            Py_ssize_t r = PyUnicode_Tailmatch(q.ptr(), prefix_.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) throw py::error_already_set();
            if (r == 1 && PyUnicode_GET_LENGTH(q.ptr()) > PyUnicode_GET_LENGTH(prefix_.ptr())) {
                py::object local =
                    kx::steal(PyUnicode_Substring(q.ptr(), PyUnicode_GET_LENGTH(prefix_.ptr()), PY_SSIZE_T_MAX));
                return join({module_, KX_NAME("."), local});
            }
        }
        return join({module_, KX_NAME("."), q});
    }

private:
    py::handle module_;
    py::object last_mod_, prefix_;  // a text of the module and its prefix
};

void index_imports(py::handle self, py::handle file_path, py::handle source_code, py::handle repo_relative_path);
void index_constants(py::handle self, py::handle file_path, py::handle source_code, py::handle repo_relative_path);

void index_symbols(py::handle self, py::handle file_path, py::handle detections, py::handle contexts,
                   py::handle source_code, py::handle repo_relative_path) {
    static const kx::RecordShape shape{KX_NAME("file"), KX_NAME("module"), KX_NAME("feature_id"),
                                       KX_NAME("role"), KX_NAME("line"),   KX_NAME("symbol_kind")};
    py::str module = module_of(self, file_path);
    py::object file = file_text(self, file_path, repo_relative_path);
    py::object table = py::getattr(self, KX_NAME("symbol_table"));
    ContextKeys keys(module);
    for (py::handle ctx : contexts) {
        py::object qualified = item(ctx, KX_NAME("qualified_name"));
        py::str key = keys.key(ctx, qualified);
        py::dict entry = shape.make();
        put_item(entry.ptr(), KX_NAME("file"), file);
        put_item(entry.ptr(), KX_NAME("module"), module);
        put_item(entry.ptr(), KX_NAME("feature_id"), get(ctx, KX_NAME("feature_id"), KX_NAME("")));
        put_item(entry.ptr(), KX_NAME("role"), get(ctx, KX_NAME("role"), KX_NAME("function")));
        put_item(entry.ptr(), KX_NAME("line"), get(ctx, KX_NAME("line"), py::int_(0)));
        put_item(entry.ptr(), KX_NAME("symbol_kind"), get(ctx, KX_NAME("symbol_kind"), KX_NAME("function")));
        set_item(table, key, entry);
    }
    // The detections of one function come one after another and share its
    // name: the key made for the last name is taken again for the same text
    // object.
    py::object last_function, last_key;
    for (py::handle det : detections) {
        py::object function = item(det, KX_NAME("function"));
        py::object key;
        if (function.ptr() == last_function.ptr() && PyUnicode_CheckExact(function.ptr())) {
            key = last_key;
        } else {
            key = join({module, KX_NAME("."), text(function)});
            last_function = function;
            last_key = key;
        }
        if (has(table, key)) continue;
        py::dict entry = shape.make();
        put_item(entry.ptr(), KX_NAME("file"), file);
        put_item(entry.ptr(), KX_NAME("module"), module);
        put_item(entry.ptr(), KX_NAME("feature_id"), get(det, KX_NAME("feature_id"), KX_NAME("")));
        put_item(entry.ptr(), KX_NAME("role"), get(det, KX_NAME("call_type"), KX_NAME("unknown")));
        put_item(entry.ptr(), KX_NAME("line"), get(det, KX_NAME("line"), py::int_(0)));
        put_item(entry.ptr(), KX_NAME("symbol_kind"), KX_NAME("detection"));
        set_item(table, key, entry);
    }
    // The call names need the tree; a text that does not parse has none.
    py::object tree;
    try {
        tree = parse(source_code, file);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
    }
    if (tree) record_file_facts(self, file, detections, tree, source_code);
    if (g_index_methods.is_native(self, KX_NAME("_index_imports")))
        index_imports(self, file_path, source_code, file);
    else
        py::getattr(self, KX_NAME("_index_imports"))(file_path, source_code, file);
    if (g_index_methods.is_native(self, KX_NAME("_index_constants")))
        index_constants(self, file_path, source_code, file);
    else
        py::getattr(self, KX_NAME("_index_constants"))(file_path, source_code, file);
}

// ---- imports

void index_imports(py::handle self, py::handle file_path, py::handle source_code, py::handle repo_relative_path) {
    py::object file = file_text(self, file_path, repo_relative_path);
    py::object tree = parse_or_warn(source_code, file, "Syntax error parsing imports in ", file_path);
    if (!tree) return;
    py::str module = module_of(self, file_path);
    // The package that relative imports start from: the module itself for a
    // package's __init__.py, else the module's parent.
    py::list parts = kx::steal<py::list>((PyUnicode_Split(module.ptr(), KX_NAME(".").ptr(), -1)));
    bool is_package = false;
    {
        py::object stem = plain_stem(file_path);
        if (!stem) stem = file_path.attr("stem");
        is_package = PyUnicode_Check(stem.ptr()) && PyUnicode_CompareWithASCIIString(stem.ptr(), "__init__") == 0 &&
                     PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(parts.ptr(), PyList_GET_SIZE(parts.ptr()) - 1),
                                                      "__init__") != 0;
    }
    Py_ssize_t npkg = PyList_GET_SIZE(parts.ptr()) - (is_package ? 0 : 1);
    py::object table = py::getattr(self, KX_NAME("import_map"));
    for (const py::object& node : tree_nodes(tree).imports) {
        if (kx::astn::kind_of(node) == Kind::ImportFrom) {
            py::object written = node_attr(node, KX_NAME("module"));
            if (!kx::truthy(written)) written = py::str("");
            py::object resolved = written;
            Py_ssize_t level = py::cast<Py_ssize_t>(node_attr(node, KX_NAME("level")).cast<py::int_>());
            if (level > 0 && level - 1 <= npkg) {
                py::list base_parts;
                for (Py_ssize_t i = 0; i < npkg - (level - 1); ++i) base_parts.append(parts[py::int_(i)]);
                py::object base = kx::steal(PyUnicode_Join(KX_NAME(".").ptr(), base_parts.ptr()));
                bool has_base = PyUnicode_GET_LENGTH(base.ptr()) > 0;
                bool has_mod = kx::truthy(written);
                if (has_base && has_mod)
                    resolved = join({base, KX_NAME("."), written});
                else if (has_base)
                    resolved = base;
            }
            for (py::handle alias : node_attr(node, KX_NAME("names"))) {
                py::object name = node_attr(alias, KX_NAME("name"));
                py::object asname = node_attr(alias, KX_NAME("asname"));
                py::object local = kx::truthy(asname) ? asname : name;
                set_item(table, py::make_tuple(file, local), py::make_tuple(resolved, name));
            }
        } else {
            for (py::handle alias : node_attr(node, KX_NAME("names"))) {
                py::object name = node_attr(alias, KX_NAME("name"));
                py::object asname = node_attr(alias, KX_NAME("asname"));
                py::object local = kx::truthy(asname) ? asname : name;
                set_item(table, py::make_tuple(file, local), py::make_tuple(name, name));
            }
        }
    }
}

// ---- constants

// The text of an assigned value: a constant, an f-string, or a call whose
// first positional argument is a constant; empty for anything else.
py::object value_text(py::handle value) {
    switch (kx::astn::kind_of(value)) {
        case Kind::Constant:
            return kx::str_of(node_attr(value, KX_NAME("value")));
        case Kind::JoinedStr:
            return fstring_text(value);
        case Kind::Call: {
            py::object args = node_attr(value, KX_NAME("args"));
            if (length(args) > 0) {
                py::object first = args[py::int_(0)];
                if (kx::astn::kind_of(first) == Kind::Constant) return kx::str_of(node_attr(first, KX_NAME("value")));
            }
            return py::str("");
        }
        default:
            return py::str("");
    }
}

// Two exact texts of equal code points.
bool same_text(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    if (!PyUnicode_CheckExact(a.ptr()) || !PyUnicode_CheckExact(b.ptr())) return false;
    int r = PyUnicode_Compare(a.ptr(), b.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r == 0;
}

py::object hash_or_empty(py::handle t, bool remember) {
    if (PyUnicode_GET_LENGTH(t.ptr()) == 0) return py::str("");
    return remember ? remembered_short_hash(t, true) : kx::hash::short_hash_str(t);
}

// The number of lines of a source (its line feeds and one), for the question
// whether a line number is among them: in a plain text of one-byte characters
// the lines are counted only as far as the question needs.
class LineCount {
public:
    explicit LineCount(py::handle source) : source_(source) {
        if (!PyUnicode_CheckExact(source.ptr()) || PyUnicode_KIND(source.ptr()) != PyUnicode_1BYTE_KIND)
            total_ = line_feeds(source) + 1;
    }
    // lineno <= the number of lines, as Python compares them; -1 on error.
    int covers(PyObject* lineno) {
        if (total_ < 0 && PyLong_CheckExact(lineno)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(lineno, &overflow);
            if (!overflow) {
                count_to(n);
                if (n <= seen_) return 1;
            }
        }
        if (total_ < 0) count_to(LLONG_MAX);
        return PyObject_RichCompareBool(lineno, py::int_(total_).ptr(), Py_LE);
    }

private:
    void count_to(long long n) {
        const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(source_.ptr()));
        size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(source_.ptr()));
        while (total_ < 0 && seen_ < n) {
            const void* p = memchr(data + pos_, '\n', len - pos_);
            if (!p) {
                total_ = static_cast<Py_ssize_t>(seen_);
                break;
            }
            ++seen_;
            pos_ = static_cast<size_t>(static_cast<const char*>(p) - data) + 1;
        }
    }

    py::handle source_;
    Py_ssize_t total_ = -1;  // known once every line feed is counted
    long long seen_ = 1;     // the lines up to pos_
    size_t pos_ = 0;
};

void index_constants(py::handle self, py::handle file_path, py::handle source_code, py::handle repo_relative_path) {
    py::object file = file_text(self, file_path, repo_relative_path);
    py::object tree = parse_or_warn(source_code, file, "Syntax error parsing constants in ", file_path);
    if (!tree) return;
    py::str module = module_of(self, file_path);
    LineCount nlines(source_code);
    py::object table = py::getattr(self, KX_NAME("constant_table"));
    for (const TreeNodes::NamedTarget& target : named_targets(tree)) {
        {
            const py::object& node = target.assign;
            const py::object& name = target.name;
            if (!is_upper(name)) continue;
            py::str key = join({module, KX_NAME("."), name});
            py::object value = py::str("");
            PyObject* ln = node_field(node.ptr(), KX_NAME("lineno").ptr());
            py::object lineno = ln ? py::reinterpret_steal<py::object>(ln) : py::object();
            if (lineno) {
                int le = nlines.covers(lineno.ptr());
                if (le < 0) throw py::error_already_set();
                if (le) value = value_text(node_attr(node, KX_NAME("value")));
            }
            bool empty = PyUnicode_GET_LENGTH(value.ptr()) == 0;
            // A normalisation that leaves the text as it was has its hash.
            // Prompt linking hashes the texts of prompt constants again.
            bool prompt = is_prompt_constant(name);
            py::object value_hash = hash_or_empty(value, prompt);
            py::str norm = kx::prompt::normalize(value);
            py::object norm_hash = same_text(norm, value) ? value_hash : hash_or_empty(norm, prompt);
            py::str templ = kx::prompt::template_normalize(value);
            py::object templ_hash = same_text(templ, value) ? value_hash : hash_or_empty(templ, prompt);
            py::object content;
            if (empty)
                content = py::str("");
            else if (is_secret_name(name))
                content = py::reinterpret_borrow<py::object>(redaction_marker());
            else
                content = kx::steal(PyUnicode_Substring(value.ptr(), 0, 200));
            py::dict entry = record({{KX_NAME("file"), file},
                                     {KX_NAME("module"), module},
                                     {KX_NAME("name"), name},
                                     {KX_NAME("value_hash"), value_hash},
                                     {KX_NAME("value_hash_normalized"), norm_hash},
                                     {KX_NAME("value_hash_template_normalized"), templ_hash},
                                     {KX_NAME("content"), content},
                                     {KX_NAME("line"), lineno ? lineno : py::int_(0)}});
            set_item(table, key, entry);
        }
    }
}

}  // namespace

bool index_symbols_natively(py::handle self, py::handle file_path, py::handle detections, py::handle contexts,
                            py::handle source, py::handle rel) {
    if (!g_index_methods.is_native(self, KX_NAME("_index_symbols"))) return false;
    index_symbols(self, file_path, detections, contexts, source, rel);
    return true;
}

void add_index_methods(py::handle cls) {
    kx::add_method(
        cls, "_index_symbols",
        [](py::handle self, py::handle file_path, py::handle detections, py::handle contexts, py::handle source_code,
           py::object repo_relative_path) {
            index_symbols(self, file_path, detections, contexts, source_code, repo_relative_path);
        },
        py::arg("file_path"), py::arg("detections"), py::arg("contexts"), py::arg("source_code"),
        py::arg("repo_relative_path") = py::none());
    kx::add_method(
        cls, "_index_imports",
        [](py::handle self, py::handle file_path, py::handle source_code, py::object repo_relative_path) {
            index_imports(self, file_path, source_code, repo_relative_path);
        },
        py::arg("file_path"), py::arg("source_code"), py::arg("repo_relative_path") = py::none());
    kx::add_method(
        cls, "_index_constants",
        [](py::handle self, py::handle file_path, py::handle source_code, py::object repo_relative_path) {
            index_constants(self, file_path, source_code, repo_relative_path);
        },
        py::arg("file_path"), py::arg("source_code"), py::arg("repo_relative_path") = py::none());
    g_index_methods.snapshot(cls);
}

}  // namespace kx::scan::repo
