// Prompt linking: prompt constants re-read and hashed, graph nodes linked to
// the prompts their code names, and the text and role of a prompt.
#include "repository/internal.hpp"

#include "ast_nodes.hpp"
#include "hash.hpp"
#include "prompt_norm.hpp"
#include "py_ops.hpp"
#include "redaction.hpp"
#include "scanner_core.hpp"
#include "source_file.hpp"
#include "text.hpp"
#include "detection/scanner.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

namespace kx::scan::repo {

using kx::astn::Kind;

namespace {


py::object ast_parse(py::handle text) {
    py::object parse = kx::steal(PyObject_GetAttr(kx::cached_module("ast").ptr(), KX_NAME("parse").ptr()));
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
                if (!kx::str_is(node_attr(kw, KX_NAME("arg")), "template")) continue;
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
            return kx::steal(PyUnicode_Join(KX_NAME("").ptr(), pieces.ptr()));
        }
        default:
            break;
    }
    if (!py::hasattr(value_node, KX_NAME("lineno"))) return py::str("");
    py::object segment = source_segment(source, value_node);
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
        if (kx::astn::kind_of(a) == Kind::Name && kx::equal(node_attr(a, KX_NAME("id")), prompt_name)) uses_prompt = true;
    for (py::handle kw : node_attr(call, KX_NAME("keywords"))) {
        py::object v = node_attr(kw, KX_NAME("value"));
        if (kx::astn::kind_of(v) != Kind::Name || !kx::equal(node_attr(v, KX_NAME("id")), prompt_name)) continue;
        py::object arg = node_attr(kw, KX_NAME("arg"));
        if (kx::str_is(arg, "system") || kx::str_is(arg, "system_message")) return KX_STR("system");
        if (kx::str_is(arg, "user") || kx::str_is(arg, "human") || kx::str_is(arg, "human_message")) return KX_STR("user");
        if (kx::str_is(arg, "assistant") || kx::str_is(arg, "ai") || kx::str_is(arg, "ai_message"))
            return KX_STR("assistant");
        uses_prompt = true;
    }
    if (!uses_prompt) return py::object();
    py::str low = kx::text::lower(func_name);
    if (contains(low, KX_NAME("system"))) return KX_STR("system");
    if (contains(low, KX_NAME("human")) || contains(low, KX_NAME("user"))) return KX_STR("user");
    // "ai" only as a word of the name (ChatOpenAI, ask_ai), never inside one (main, explain).
    if (has_word(func_name, "ai") || contains(low, KX_NAME("assistant"))) return KX_STR("assistant");
    return py::object();
}

// True when parsing `context` is certain to fail at once with "unexpected
// indent": its first line that is neither blank nor a comment starts with
// blanks or tabs. Such a window (cut out of an indented block) has no role,
// and the parse can be spared.
bool fails_on_indent(py::handle context) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(context.ptr());
    int kind = PyUnicode_KIND(context.ptr());
    const void* data = PyUnicode_DATA(context.ptr());
    Py_ssize_t i = 0;
    while (i < n) {
        Py_ssize_t j = i;
        while (j < n && (PyUnicode_READ(kind, data, j) == ' ' || PyUnicode_READ(kind, data, j) == '\t')) ++j;
        Py_UCS4 c = j < n ? PyUnicode_READ(kind, data, j) : '\n';
        if (c == '\n' || c == '#') {  // blank or comment: skip the line
            while (j < n && PyUnicode_READ(kind, data, j) != '\n') {
                if (PyUnicode_READ(kind, data, j) == 0) return false;
                ++j;
            }
            i = j + 1;
            continue;
        }
        if (j == i) return false;  // starts at the margin
        if (c == '\\' || c == '\f' || c == '\v' || c == '\r' || c == 0) return false;
        // No null character anywhere: the parser would refuse it before the indent.
        for (Py_ssize_t k = j; k < n; ++k)
            if (PyUnicode_READ(kind, data, k) == 0) return false;
        return true;
    }
    return false;
}

// The role that the line test gives one line, null when none.
py::object role_of_line(py::handle line, py::handle prompt_name) {
    if (!has_identifier(line, prompt_name)) return py::object();
    py::str low = kx::text::lower(line);
    if (contains(low, KX_NAME("systemmessage")) || contains(low, KX_NAME("system_message"))) return KX_STR("system");
    if (contains(low, KX_NAME("humanmessage")) || contains(low, KX_NAME("human_message")) ||
        contains(low, KX_NAME("usermessage")))
        return KX_STR("user");
    if (contains(low, KX_NAME("aimessage")) || contains(low, KX_NAME("ai_message")) ||
        contains(low, KX_NAME("assistantmessage")))
        return KX_STR("assistant");
    return py::object();
}

// The role that the line test gives (step 3), null when none.
py::object role_of_lines(py::handle context, py::handle prompt_name) {
    py::object lines = kx::steal(PyUnicode_Split(context.ptr(), KX_NAME("\n").ptr(), -1));
    for (py::handle line : lines)
        if (py::object role = role_of_line(line, prompt_name)) return role;
    return py::object();
}

// True when the "=" at `eq`, with the name after it on the same line, is
// certainly no keyword argument: part of "==", "<=", ">=", "!=" or ":="
// (the name is then an operand), or a plain assignment "target = NAME" that
// starts its line, where target is a dotted name and the line above neither
// ends in an opening bracket, a comma or a backslash nor holds a comment (so
// the line is no continuation inside a call's brackets).
bool plain_assignment(py::handle text, Py_ssize_t eq, Py_ssize_t name_pos) {
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    for (Py_ssize_t i = eq + 1; i < name_pos; ++i)
        if (at(i) == '\n') return false;
    if (eq > 0) {
        Py_UCS4 p = at(eq - 1);
        if (p == '=' || p == '<' || p == '>' || p == '!' || p == ':') return true;
    }
    Py_ssize_t start = eq;
    while (start > 0 && at(start - 1) != '\n') --start;
    // The line up to "=": blanks, a dotted name, blanks.
    Py_ssize_t i = start;
    while (i < eq && (at(i) == ' ' || at(i) == '\t')) ++i;
    Py_ssize_t name_start = i;
    while (i < eq && (ident_char(at(i)) || at(i) == '.')) ++i;
    if (i == name_start || (at(name_start) >= '0' && at(name_start) <= '9')) return false;
    while (i < eq && (at(i) == ' ' || at(i) == '\t')) ++i;
    if (i != eq) return false;
    // The nearest line above that is not blank.
    Py_ssize_t end = start - 1;  // the line feed before this line
    while (end >= 0) {
        Py_ssize_t b = end;
        while (b > 0 && at(b - 1) != '\n') --b;
        Py_ssize_t last = end - 1;
        while (last >= b && (at(last) == ' ' || at(last) == '\t' || at(last) == '\r' || at(last) == '\f')) --last;
        if (last < b) {  // blank: look further up
            end = b - 1;
            continue;
        }
        for (Py_ssize_t j = b; j <= last; ++j)
            if (at(j) == '#') return false;
        Py_UCS4 c = at(last);
        return !(c == '(' || c == '[' || c == '{' || c == ',' || c == '\\');
    }
    return true;  // the first line of the text
}

// The positions at which the name may stand as a call's argument: an
// occurrence as a whole identifier right after "(", "," or "=" (blanks and
// line breaks between), or after a line that holds a comment. Where the name
// never stands so, no call receives the prompt as a plain name.
template <typename F> void argument_positions(py::handle context, py::handle name, F&& found) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(context.ptr());
    Py_ssize_t m = PyUnicode_GET_LENGTH(name.ptr());
    int kind = PyUnicode_KIND(context.ptr());
    const void* data = PyUnicode_DATA(context.ptr());
    Py_ssize_t start = 0;
    while (start <= n - m) {
        Py_ssize_t pos = PyUnicode_Find(context.ptr(), name.ptr(), start, n, 1);
        if (pos == -2) throw py::error_already_set();
        if (pos < 0) return;
        start = pos + 1;
        if (pos > 0 && ident_char(PyUnicode_READ(kind, data, pos - 1))) continue;
        if (pos + m < n && ident_char(PyUnicode_READ(kind, data, pos + m))) continue;
        Py_ssize_t k = pos - 1;
        bool crossed_comment = false;
        while (k >= 0) {
            Py_UCS4 c = PyUnicode_READ(kind, data, k);
            if (c == ' ' || c == '\t' || c == '\f' || c == '\\') {
                --k;
                continue;
            }
            if (c == '\n') {
                // The line above may end in a comment, which hides what precedes.
                Py_ssize_t b = k - 1;
                while (b >= 0 && PyUnicode_READ(kind, data, b) != '\n') {
                    if (PyUnicode_READ(kind, data, b) == '#') crossed_comment = true;
                    --b;
                }
                --k;
                continue;
            }
            break;
        }
        if (crossed_comment) {
            if (!found(pos)) return;
            continue;
        }
        if (k < 0) continue;  // the name starts the text
        Py_UCS4 c = PyUnicode_READ(kind, data, k);
        if (c == '=' && plain_assignment(context, k, pos)) continue;
        if ((c == '(' || c == ',' || c == '=') && !found(pos)) return;
    }
}

bool may_be_argument(py::handle context, py::handle name) {
    bool any = false;
    argument_positions(context, name, [&](Py_ssize_t) {
        any = true;
        return false;
    });
    return any;
}

py::object detect_prompt_role(py::handle context, py::handle prompt_name) {
    // Spare the parse when its outcome cannot matter: a window cut out of an
    // indented block does not parse, and a window in which no call can take
    // the prompt and no line names it beside a message marker has no role
    // either way. (With debugging on, the parse runs for its message.)
    if (PyUnicode_Check(context.ptr()) && PyUnicode_Check(prompt_name.ptr()) &&
        PyUnicode_GET_LENGTH(prompt_name.ptr()) > 0 && !debug_enabled()) {
        if (fails_on_indent(context)) return KX_STR("unknown");
        if (!may_be_argument(context, prompt_name) && !role_of_lines(context, prompt_name)) return KX_STR("unknown");
    }
    py::object tree = ast_parse(context);
    py::object found;
    walk(tree, [&](py::handle node) {
        if (found || kx::astn::kind_of(node) != Kind::Call) return;
        found = role_of_call(node, prompt_name);
    });
    if (found) return found;
    py::object by_lines = role_of_lines(context, prompt_name);
    return by_lines ? by_lines : KX_STR("unknown");
}

// ---- hashing of a prompt definition

struct PromptHashes {
    py::object raw, normalized, templ;
};

PromptHashes hash_prompt(py::handle content) {
    PromptHashes h;
    h.raw = remembered_short_hash(content, false);
    h.normalized = remembered_short_hash(kx::prompt::normalize_stripped(content), false);
    h.templ = remembered_short_hash(kx::prompt::braces_to_var(content), false);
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

// Hashes the recorded texts of each name (see record_file_facts).
void outcomes_from_values(FileOutcomes& out, py::handle values) {
    for (auto& kv : out) {
        py::object name = kx::steal(
            PyUnicode_DecodeUTF8(kv.first.data(), static_cast<Py_ssize_t>(kv.first.size()), "surrogatepass"));
        py::object texts = lookup_or_null(values, name);
        if (!texts) continue;
        for (py::handle t : texts) {
            if (PyTuple_Check(t.ptr())) {  // (error text,): the extraction failed here
                kv.second.error = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(t.ptr(), 0));
                break;
            }
            if (!kx::truthy(t)) continue;
            try {
                kv.second.hashes.push_back(hash_prompt(t));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                kv.second.error = py::str(e.value());
                break;
            }
        }
    }
}

FileOutcomes read_prompt_file(py::handle self, py::handle file, const std::vector<py::object>& names) {
    FileOutcomes out;
    for (auto& n : names) out[key_of(n)];
    // The texts of the file's prompt assignments, taken while the scan had its tree.
    py::object facts = file_facts(self, file);
    if (facts) {
        outcomes_from_values(out, PyTuple_GET_ITEM(facts.ptr(), 2));
        return out;
    }
    py::object source, tree;
    try {
        py::object path = py::getattr(self, KX_NAME("root_path")).attr("__truediv__")(file);
        source = kx::files::read_python_source(path);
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

// A prompt definition: the constant's file and its three hashes.
struct Definition {
    py::object name, file;
    PromptHashes hashes;
};

// The lines (0-based, ascending) of a file where a definition's name may give
// a window its role: `any` where the name may be a call's argument or stands
// beside a message marker, `args` the former only.
struct RoleLines {
    std::vector<Py_ssize_t> any, args;
};

// A run of lines that starts between statements of the module, parsed on its
// own: its calls by depth in the tree (the module 0), in walk order, held by
// the tree; or the syntax error of the parse.
struct PartTree {
    py::object tree;
    bool fails = false;
    std::vector<std::vector<PyObject*>> calls;
};

// The source of the file that a run of graph nodes belongs to, read once, and
// the definitions that pass the screen there: those whose name occurs in it
// (with the lines where it does) or that the file imports.
struct NodeFile {
    py::object file;
    py::object source;  // null when reading failed
    py::object error;
    Py_ssize_t nlines = 0;  // lines of the source split at "\n"
    // Where each of those lines starts in the source, then one past the
    // text's end: line l is [starts[l], starts[l + 1] - 1). Taken when a
    // window needs it (see split_lines).
    std::vector<Py_ssize_t> starts;
    std::map<size_t, std::vector<Py_ssize_t>> occurs;  // definition index -> lines
    std::vector<size_t> screened;                     // definition indexes, ascending
    // For the role without a parse: per definition the lines where the name
    // may be a call's argument or stands beside a message marker.
    bool fast = false;
    std::map<size_t, RoleLines> role_lines;
    // The native role of a window already asked for: (definition, start, end) -> role.
    std::map<std::tuple<size_t, Py_ssize_t, Py_ssize_t>, py::object> roles;
    // The window facts of the kept text, one byte per line; null when none.
    py::object windows;
    // The statements of the module parsed on their own for the roles of
    // windows, by their lines [first, end): see role_from_tail.
    std::map<std::pair<Py_ssize_t, Py_ssize_t>, PartTree> parts;
};

// The lines [a, b) of the node's file joined with "\n", as "\n".join(lines[a:b])
// gives them (the bounds clamped like a slice's of a list).
py::object lines_text(const NodeFile& nf, Py_ssize_t a, Py_ssize_t b) {
    Py_ssize_t n = static_cast<Py_ssize_t>(nf.starts.size()) - 1;
    a = std::min(std::max(a, Py_ssize_t(0)), n);
    b = std::min(std::max(b, a), n);
    if (a == b) return py::str("");
    return kx::steal(PyUnicode_Substring(nf.source.ptr(), nf.starts[a], nf.starts[b] - 1));
}

py::object line_text(const NodeFile& nf, Py_ssize_t l) { return lines_text(nf, l, l + 1); }

// The kind of line l of the node's file: 0 blank or comment, 1 indented,
// 2 anything else.
char line_kind(const NodeFile& nf, Py_ssize_t l) {
    PyObject* s = nf.source.ptr();
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t i = nf.starts[l], n = nf.starts[l + 1] - 1;
    Py_ssize_t j = i;
    while (j < n && (PyUnicode_READ(kind, data, j) == ' ' || PyUnicode_READ(kind, data, j) == '\t')) ++j;
    if (j == n || PyUnicode_READ(kind, data, j) == '#') return 0;
    if (j == i) return 2;
    Py_UCS4 c = PyUnicode_READ(kind, data, j);
    return (c == '\\' || c == '\f' || c == '\v' || c == '\r' || c == 0) ? 2 : 1;
}

// True when line l of the node's file ends with a backslash.
bool line_continues(const NodeFile& nf, Py_ssize_t l) {
    Py_ssize_t last = nf.starts[l + 1] - 2;
    return last >= nf.starts[l] && PyUnicode_READ_CHAR(nf.source.ptr(), last) == '\\';
}

// The lines of a file (0-based) on which `name` may be a call's argument or
// stands beside a message marker: only windows that hold one of them can have
// a role. Taken on the whole text, which shows at least as much before each
// occurrence as a window does, so a window test can only find fewer.
RoleLines role_lines_of(const NodeFile& nf, py::handle name, const std::vector<Py_ssize_t>& occurs) {
    RoleLines rl;
    std::vector<Py_ssize_t>& out = rl.any;
    Py_ssize_t nlines = static_cast<Py_ssize_t>(nf.starts.size()) - 1;
    for (Py_ssize_t ln : occurs)
        if (ln < nlines && role_of_line(line_text(nf, ln), name)) out.push_back(ln);
    // Positions to lines: count line feeds on the way.
    int kind = PyUnicode_KIND(nf.source.ptr());
    const void* data = PyUnicode_DATA(nf.source.ptr());
    Py_ssize_t line = 0, at = 0;
    argument_positions(nf.source, name, [&](Py_ssize_t pos) {
        for (; at < pos; ++at)
            if (PyUnicode_READ(kind, data, at) == '\n') ++line;
        if (rl.args.empty() || rl.args.back() != line) rl.args.push_back(line);
        return true;
    });
    out.insert(out.end(), rl.args.begin(), rl.args.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return rl;
}

// The analyzer's methods as bound, to tell whether a subclass or the
// instance replaced _detect_prompt_role.
kx::NativeMethods g_methods;

// The prompt definitions among the constants, in first-stored order (a later
// value of the same name replaces an earlier one in place), with their
// positions by name.
struct Definitions {
    std::vector<Definition> defs;
    std::unordered_map<std::string, size_t> index;
};

// Reads every prompt constant of the constant table (each file read and
// parsed once), records its hashes on the table entry and collects the
// definitions.
Definitions hash_prompt_constants(py::handle self) {
    Definitions d;
    py::object table = py::getattr(self, KX_NAME("constant_table"));
    // Constants by file, so that each file is read and parsed once.
    std::map<std::string, std::vector<py::object>> names_by_file;
    std::vector<std::pair<py::object, py::object>> work;  // (entry, name)
    for (py::handle key : table) {
        py::object entry = item(table, key);
        py::object name = get(entry, KX_NAME("name"), KX_NAME(""));
        if (!is_prompt_constant(name)) continue;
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
            auto di = d.index.find(nk);
            if (di == d.index.end()) {
                d.index.emplace(nk, d.defs.size());
                d.defs.push_back(Definition{name, file, h});
            } else {
                d.defs[di->second] = Definition{name, file, h};
            }
            set_item(entry, KX_NAME("value_hash"), h.raw);
            set_item(entry, KX_NAME("value_hash_normalized"), h.normalized);
            set_item(entry, KX_NAME("value_hash_template_normalized"), h.templ);
            log_line(kx::log::DEBUG, {KX_NAME("Indexed prompt: "), name, KX_NAME(" in "), file});
        }
        if (oc.error)
            log_line(kx::log::DEBUG, {KX_NAME("Error extracting prompt "), name, KX_NAME(" from "), file,
                                      KX_NAME(": "), oc.error});
    }
    return d;
}

// The definitions each file imports by name (import_map keys (file, local
// name) whose local name is a definition's), by the file's key.
using ImportedDefinitions = std::unordered_map<std::string, std::vector<size_t>>;

ImportedDefinitions imported_definitions(py::handle import_map, const IdentifierIndex& ids) {
    ImportedDefinitions imported;
    for (py::handle key : import_map) {
        if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) continue;
        PyObject* file = PyTuple_GET_ITEM(key.ptr(), 0);
        PyObject* local = PyTuple_GET_ITEM(key.ptr(), 1);
        if (!PyUnicode_Check(file) || !PyUnicode_Check(local)) continue;
        PyObject* v = PyDict_GetItemWithError(ids.index.ptr(), local);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        imported[key_of(file)].push_back(static_cast<size_t>(PyLong_AsSsize_t(v)));
    }
    return imported;
}

// What linking needs from the analyzer and the definitions, shared by every node.
struct LinkSetup {
    py::handle self;
    const std::vector<Definition>& defs;
    const IdentifierIndex& ids;
    const ImportedDefinitions& imported;
    py::object detect;  // self._detect_prompt_role
    bool native_role;   // the native role test may answer without a parse
};

bool is_link_candidate(py::handle role) {
    static const py::handle kCandidates[] = {KX_NAME("workflow"), KX_NAME("agent"), KX_NAME("validator"),
                                             KX_NAME("function"), KX_NAME("llm"),   KX_NAME("tool"),
                                             KX_NAME("retriever")};
    PyObject* r = role.ptr();
    if (!PyUnicode_Check(r)) return false;
    for (py::handle c : kCandidates)
        if (r == c.ptr()) return true;
    // An interned text equal to one of them would be that very object.
    if (PyUnicode_CheckExact(r) && PyUnicode_CHECK_INTERNED(r)) return false;
    for (py::handle c : kCandidates)
        if (PyUnicode_Compare(r, c.ptr()) == 0) return true;
    return false;
}

// The source of a node's file and what linking reads from it: the text the
// scan read, kept for this step, else the file again (a failure to read it
// is kept as the error).
NodeFile open_node_file(const LinkSetup& ls, py::handle node_file) {
    NodeFile nf;
    nf.file = py::reinterpret_borrow<py::object>(node_file);
    py::object facts = file_facts(ls.self, node_file);
    if (facts && PyTuple_GET_ITEM(facts.ptr(), 3) != Py_None) {
        nf.source = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(facts.ptr(), 3));
        py::object table = window_facts_table(ls.self, false);
        if (table && PyDict_CheckExact(table.ptr())) nf.windows = lookup_or_null(table, node_file);
    } else {
        try {
            py::object path = py::getattr(ls.self, KX_NAME("root_path")).attr("__truediv__")(node_file);
            nf.source = kx::files::read_python_source(path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nf.source = py::object();
            nf.error = py::reinterpret_borrow<py::object>(e.value());
        }
    }
    if (nf.source && !ls.defs.empty()) {
        // Most files have no window to read: the lines are found once one does.
        if (!PyUnicode_Check(nf.source.ptr()))
            kx::steal(PyUnicode_Split(nf.source.ptr(), KX_NAME("\n").ptr(), -1));  // fails as splitting it fails
        nf.occurs = ls.ids.lines_in(nf.source);
        for (auto& kv : nf.occurs) nf.screened.push_back(kv.first);
        if (PyUnicode_Check(node_file.ptr())) {
            auto it = ls.imported.find(key_of(node_file));
            if (it != ls.imported.end()) nf.screened.insert(nf.screened.end(), it->second.begin(), it->second.end());
        }
        std::sort(nf.screened.begin(), nf.screened.end());
        nf.screened.erase(std::unique(nf.screened.begin(), nf.screened.end()), nf.screened.end());
        // The lines count only where some definition may be linked.
        if (!nf.screened.empty()) {
            nf.nlines = line_feeds(nf.source) + 1;
            nf.fast = ls.native_role && PyUnicode_FindChar(nf.source.ptr(), 0, 0, PY_SSIZE_T_MAX, 1) == -1;
        }
        if (!nf.fast || !nf.windows || !PyBytes_CheckExact(nf.windows.ptr()) ||
            PyBytes_GET_SIZE(nf.windows.ptr()) != nf.nlines)
            nf.windows = py::object();
    }
    return nf;
}

template <typename Char> void find_line_starts(const Char* text, Py_ssize_t n, std::vector<Py_ssize_t>& starts) {
    for (const Char* p = text; (p = std::find(p, text + n, Char('\n'))) != text + n; ++p) starts.push_back(p - text + 1);
}

// Where the lines of the node's file start.
void split_lines(NodeFile& nf) {
    if (!nf.starts.empty()) return;
    PyObject* s = nf.source.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    nf.starts.reserve(static_cast<size_t>(nf.nlines) + 1);
    nf.starts.push_back(0);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: find_line_starts(PyUnicode_1BYTE_DATA(s), n, nf.starts); break;
        case PyUnicode_2BYTE_KIND: find_line_starts(PyUnicode_2BYTE_DATA(s), n, nf.starts); break;
        default: find_line_starts(PyUnicode_4BYTE_DATA(s), n, nf.starts); break;
    }
    nf.starts.push_back(n + 1);
}

// The role of a window [start, end) of the node's file that starts between
// statements of the module, found with a parse of some of its statements
// only (or none); false when that cannot stand for the parse of the whole
// window. `args` are the lines where the name may be an argument (see
// role_lines_of).
//
// Whole statements of the module read the same alone as among others, so the
// window parses exactly when each of its statements does on its own (the
// last one cut where the window ends); and ast.walk meets the nodes of a
// module depth by depth, each depth statement by statement, so the first call
// that gives a role is found among the statements' own trees in that order.
// A statement with no line where the name may be an argument holds no call
// that takes the prompt: unless it is the window's cut last one (and not
// known to parse so cut), it needs no parse. Each statement is parsed once
// per file, whatever windows hold it.
bool role_from_tail(NodeFile& nf, py::handle name, const std::vector<Py_ssize_t>& args, Py_ssize_t start,
                    Py_ssize_t end, py::object& role) {
    const char* flags = PyBytes_AS_STRING(nf.windows.ptr());
    Py_ssize_t nlines = static_cast<Py_ssize_t>(nf.starts.size()) - 1;
    auto clean = [&](Py_ssize_t l) { return l >= nlines || (flags[l] & kWindowStartsClean); };
    if (!clean(start)) return false;
    // A line continued with a backslash may run on past a statement's end.
    for (Py_ssize_t l = start; l < end; ++l)
        if (line_continues(nf, l)) return false;
    auto a = std::lower_bound(args.begin(), args.end(), start);
    bool has_arg = a != args.end() && *a < end;
    // The statements to read: from that of the first line where the prompt
    // may be an argument (else of the window's last line) to the window's
    // end, or, when the window ends between statements, to the end of the
    // statement of the last such line.
    Py_ssize_t from = has_arg ? *a : end - 1;
    while (!clean(from)) --from;
    Py_ssize_t to = end;
    if (clean(end)) {
        if (!has_arg) from = end;
        else {
            Py_ssize_t last = *(std::lower_bound(args.begin(), args.end(), end) - 1);
            to = last + 1;
            while (!clean(to)) ++to;
        }
    }
    std::vector<const PartTree*> parts;
    for (Py_ssize_t first = from; first < to;) {
        Py_ssize_t next = first + 1;
        while (next < to && !clean(next)) ++next;
        auto x = std::lower_bound(args.begin(), args.end(), first);
        // The statement that the window's end cuts decides whether the window
        // parses, unless it is known to parse.
        bool needed = (x != args.end() && *x < next) ||
                      (next == to && !clean(to) && !(flags[to - 1] & kWindowCutParses));
        if (needed) {
            auto key = std::make_pair(first, next);
            auto it = nf.parts.find(key);
            if (it == nf.parts.end()) {
                PartTree part;
                try {
                    part.tree = ast_parse(lines_text(nf, first, next));
                    walk_depth(part.tree, [&](py::handle node, size_t depth) {
                        if (kx::astn::kind_of(node) != Kind::Call) return;
                        if (part.calls.size() <= depth) part.calls.resize(depth + 1);
                        part.calls[depth].push_back(node.ptr());
                    });
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_SyntaxError)) return false;
                    part = PartTree();
                    part.fails = true;
                }
                it = nf.parts.emplace(key, std::move(part)).first;
            }
            if (it->second.fails) {
                role = KX_STR("unknown");
                return true;
            }
            parts.push_back(&it->second);
        }
        first = next;
    }
    py::object found;
    try {
        size_t depths = 0;
        for (const PartTree* p : parts) depths = std::max(depths, p->calls.size());
        for (size_t d = 0; !found && d < depths; ++d)
            for (const PartTree* p : parts) {
                if (d >= p->calls.size()) continue;
                for (PyObject* call : p->calls[d])
                    if ((found = role_of_call(call, name))) break;
                if (found) break;
            }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    for (Py_ssize_t l = start; !found && l < end; ++l) found = role_of_line(line_text(nf, l), name);
    role = found ? found : KX_STR("unknown");
    return true;
}

// The role of definition `i` in the lines [start, end) of the node's file,
// whose occurrences of the name are `lines`: "unknown" without a parse when
// the window cannot have a role (see detect_prompt_role), else
// _detect_prompt_role's answer for the window.
py::object window_role(const LinkSetup& ls, NodeFile& nf, size_t i, const std::vector<Py_ssize_t>& lines,
                       Py_ssize_t start, Py_ssize_t end) {
    split_lines(nf);
    if (nf.fast) {
        Py_ssize_t first = start;
        while (first < end && line_kind(nf, first) == 0) ++first;
        bool indented = first < end && line_kind(nf, first) == 1;
        bool unknown = indented;
        if (!unknown) {
            auto rl = nf.role_lines.find(i);
            if (rl == nf.role_lines.end())
                rl = nf.role_lines.emplace(i, role_lines_of(nf, ls.defs[i].name, lines)).first;
            const std::vector<Py_ssize_t>& any = rl->second.any;
            auto r = std::lower_bound(any.begin(), any.end(), start);
            unknown = r == any.end() || *r >= end;
        }
        if (unknown) return KX_STR("unknown");
        // A window that starts where the text reads as from its start and
        // ends inside a statement does not parse.
        if (nf.windows && start < end) {
            const char* flags = PyBytes_AS_STRING(nf.windows.ptr());
            if ((flags[start] & kWindowStartsClean) && (flags[end - 1] & kWindowCutFails)) return KX_STR("unknown");
        }
        // The same window of the same definition has the same role.
        auto known = nf.roles.find(std::make_tuple(i, start, end));
        if (known != nf.roles.end()) return known->second;
        py::object role;
        if (nf.windows && start < end && role_from_tail(nf, ls.defs[i].name, nf.role_lines[i].args, start, end, role)) {
            nf.roles.emplace(std::make_tuple(i, start, end), role);
            return role;
        }
    }
    py::object window = lines_text(nf, start, std::max(start, end));
    py::object role = ls.detect(window, ls.defs[i].name);
    if (nf.fast) nf.roles.emplace(std::make_tuple(i, start, end), role);
    return role;
}

// Records the link of a node to a definition in the node's metadata.
void record_link(py::handle node, const Definition& def, py::handle prompt_role) {
    if (!has(node, KX_NAME("metadata"))) set_item(node, KX_NAME("metadata"), py::dict());
    py::object md = item(node, KX_NAME("metadata"));
    set_item(md, KX_NAME("prompt_reference"), def.name);
    set_item(md, KX_NAME("prompt_file"), def.file);
    set_item(md, KX_NAME("prompt_hash"), def.hashes.raw);
    set_item(md, KX_NAME("prompt_hash_normalized"), def.hashes.normalized);
    set_item(md, KX_NAME("prompt_role"), prompt_role);
    log_line(kx::log::DEBUG, {KX_NAME("Linked "), get(node, KX_NAME("name"), KX_NAME("unknown")), KX_NAME(" to prompt "), def.name,
           KX_NAME(" (role: "), prompt_role, KX_NAME(")")});
}

// Links a node to the first screened definition named within 20 lines of the
// node's line; true when it did. `nf` is the node's file, opened.
bool link_node(const LinkSetup& ls, NodeFile& nf, py::handle node) {
    if (!nf.source) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(nf.error.ptr())), nf.error.ptr());
        throw py::error_already_set();
    }
    Py_ssize_t start = 0, end = 0;
    bool have_window = false;
    for (size_t i : nf.screened) {
        if (!have_window) {
            py::object line = get(node, KX_NAME("line"), py::int_(0));
            int overflow = 1;
            long long v = PyLong_CheckExact(line.ptr()) ? PyLong_AsLongLongAndOverflow(line.ptr(), &overflow) : 0;
            if (!overflow && v > -(1LL << 40) && v < (1LL << 40)) {
                start = static_cast<Py_ssize_t>(std::max(0LL, v - 20));
                end = static_cast<Py_ssize_t>(std::min(static_cast<long long>(nf.nlines), v + 20));
            } else {
                // Any other number (or object) as Python compares and adds it.
                py::handle builtins = kx::cached_module("builtins");
                py::int_ nlines(nf.nlines);
                start = py::cast<Py_ssize_t>(builtins.attr("max")(py::int_(0), line - py::int_(20)));
                end = py::cast<Py_ssize_t>(builtins.attr("min")(nlines, line + py::int_(20)));
            }
            have_window = true;
        }
        auto oc = nf.occurs.find(i);
        if (oc == nf.occurs.end()) continue;
        auto it = std::lower_bound(oc->second.begin(), oc->second.end(), start);
        if (it == oc->second.end() || *it >= end) continue;
        py::object prompt_role = window_role(ls, nf, i, oc->second, start, end);
        record_link(node, ls.defs[i], prompt_role);
        return true;
    }
    return false;
}

// Links the candidate nodes of the merged graph to the definitions; the
// number of nodes linked. An ordinary error met for one node is logged and
// leaves that node unlinked.
Py_ssize_t link_nodes(const LinkSetup& ls, py::handle merged_graph) {
    Py_ssize_t linked = 0;
    NodeFile nf;
    for (py::handle node : get(merged_graph, KX_NAME("nodes"), py::list())) {
        py::object role = get(node, KX_NAME("role"), KX_NAME(""));
        if (!is_link_candidate(role)) continue;
        py::object node_file = get(node, KX_NAME("file"), KX_NAME(""));
        if (!kx::truthy(node_file)) continue;
        try {
            if (!nf.file || !kx::equal(nf.file, node_file)) {
                nf = NodeFile();
                nf = open_node_file(ls, node_file);
            }
            if (link_node(ls, nf, node)) ++linked;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_line(kx::log::DEBUG, {KX_NAME("Error linking prompts for node "), get(node, KX_NAME("name"),
                                      KX_NAME("unknown")),
                   KX_NAME(": "), py::str(e.value())});
        }
    }
    return linked;
}

// The number of prompt definitions: the definitions found, and every
// "prompt.definition" detection of the scan whose variable is none of them.
Py_ssize_t count_prompt_definitions(py::handle self, const Definitions& d) {
    Py_ssize_t total = static_cast<Py_ssize_t>(d.defs.size());
    for (py::handle fr : py::getattr(self, KX_NAME("file_results"))) {
        for (py::handle det : get(fr, KX_NAME("detections"), py::list())) {
            if (!kx::str_is(get(det, KX_NAME("call_type"), py::none()), "prompt.definition")) continue;
            py::object var = get(det, KX_NAME("variable_name"), KX_NAME(""));
            if (PyUnicode_Check(var.ptr()) && d.index.count(key_of(var))) continue;
            ++total;
        }
    }
    return total;
}

void record_link_summary(py::handle merged_graph, Py_ssize_t total, Py_ssize_t linked) {
    py::object summary = item(merged_graph, KX_NAME("summary"));
    set_item(summary, KX_NAME("prompt_definitions"), py::int_(total));
    set_item(summary, KX_NAME("prompt_links"), py::int_(linked));
    auto lg = logger();
    if (lg.enabled(kx::log::INFO))
        lg.log(kx::log::INFO, kx::log::concat({KX_NAME("Prompt linking complete: "), py::int_(total),
                                               KX_NAME(" definitions, "), py::int_(linked),
                                               KX_NAME(" links created")}));
}

py::object link_and_hash_prompts(py::handle self, py::handle merged_graph) {
    Definitions d = hash_prompt_constants(self);
    py::object import_map = py::getattr(self, KX_NAME("import_map"));
    py::object detect = py::getattr(self, KX_NAME("_detect_prompt_role"));
    std::vector<py::object> def_names;
    for (auto& def : d.defs) def_names.push_back(def.name);
    IdentifierIndex ids(def_names);
    ImportedDefinitions imported;
    if (!d.defs.empty()) imported = imported_definitions(import_map, ids);
    bool native_role = g_methods.is_native(self, KX_NAME("_detect_prompt_role")) && !logger().enabled(kx::log::DEBUG);
    Py_ssize_t linked = link_nodes(LinkSetup{self, d.defs, ids, imported, detect, native_role}, merged_graph);
    record_link_summary(merged_graph, count_prompt_definitions(self, d), linked);
    drop_window_facts(self);
    forget_text_hashes();
    return py::reinterpret_borrow<py::object>(merged_graph);
}

}  // namespace

void add_prompt_methods(py::handle cls) {
    remember_segment_function();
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
                log_line(kx::log::DEBUG, {KX_NAME("Error extracting prompt content: "), py::str(e.value())});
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
                log_line(kx::log::DEBUG, {KX_NAME("Error detecting prompt role: "), py::str(e.value())});
                return KX_STR("unknown");
            }
        },
        py::arg("context"), py::arg("prompt_name"));
    g_methods.snapshot(cls);
}

}  // namespace kx::scan::repo
