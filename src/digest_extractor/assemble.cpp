/*
 * Turns the text of one repository file into a list of artifact dicts.
 * extract_artifacts_from_content classifies the file and takes its symbolic hints. By type it then
 * builds prompt blocks (markdown sections or extracted blocks), a dependency artifact, or one
 * whole-file artifact for config, schema, dependency or compliance files. final_pass then drops
 * denylisted and repeated prompt blocks. Helpers of the module are called through sibling and
 * names().replaced, so a Python replacement set on the module is honoured. The dependency hints
 * use regular expressions compiled once, plus native matchers that mirror their patterns, each
 * reached only when a cheap literal search finds what a match needs.
 */
#include "assemble.hpp"

#include "context_finders.hpp"
#include "digest_module.hpp"
#include "extract_internal.hpp"
#include "symbol_hints.hpp"
#include "text.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>

namespace kx::digest {

using detail::at;
using detail::substr;
using detail::View;
using detail::with_view;

namespace {

// Python regular expressions of the dependency hints, compiled once.
py::handle compiled(const char* pattern) {
    py::handle re = kx::cached_module("re");
    // The compiled pattern is released from its py::object, so its reference is never dropped; the
    // static handles below keep it for every later call.
    PyObject* obj = re.attr("compile")(py::str(pattern)).release().ptr();  // kept for the process
    return py::handle(obj);
}

py::handle model_re() {
    // Compiled on the first call only. Group 1 is the model name: on `Settings.llm =
    // OpenAI(model="gpt-4o")` it gives "gpt-4o".
    static py::handle p = compiled(R"(Settings\s*\.\s*llm\s*=\s*OpenAI\s*\(\s*model\s*=\s*["\']([\w\-]+)["\'])");
    return p;
}
py::handle local_url_re() {
    static py::handle p = compiled(R"((https?://localhost:\d+[^\s"\']*))");
    return p;
}
py::handle explicit_prompts_re() {
    // Gives the quoted path of each call with an argument; the pattern below only tells whether a
    // call without one exists.
    static py::handle p = compiled(R"(load_prompts_md\s*\(\s*["\']([^"\']+)["\']\s*\))");
    return p;
}
py::handle noarg_prompts_re() {
    static py::handle p = compiled(R"(load_prompts_md\s*\(\s*\))");
    return p;
}
// Whether the ASCII literal stands in the str `text`. Each pattern above
// matches only where its literal stands, so the text is searched for the
// literal first, and only a text that holds it is given to the pattern.
bool holds(py::handle text, std::string_view literal) {
    // Used as a gate: a text without the literal cannot match, so the interpreter's regex search
    // is skipped for it.
    return with_view(text, [&](auto v) { return detail::find(v, literal, 0) >= 0; });
}

// Whether some "Settings" in the str `text` is followed by \s*\.\s*llm, as
// every match of the model pattern starts: a text without one is not
// given to the pattern.
bool settings_llm_at_some_place(py::handle text) {
    return with_view(text, [](auto v) {
        for (Py_ssize_t s = detail::find(v, "Settings", 0); s >= 0; s = detail::find(v, "Settings", s + 1)) {
            // s + 8 is just past "Settings"; spaces may stand on both sides of the dot, so
            // "Settings . llm" passes.
            Py_ssize_t k = detail::skip_space(v, s + 8);
            if (k >= v.n || v[k] != '.') continue;
            if (at(v, detail::skip_space(v, k + 1), "llm")) return true;
        }
        return false;
    });
}

// Group 1 of the first match of a compiled pattern, or None.
py::object first_group(py::handle pattern, py::handle text) {
    // search returns None when nothing matches, and then there is no group to read.
    py::object m = pattern.attr("search")(text);
    if (m.is_none()) return py::none();
    return m.attr("group")(1);
}

// The characters that end a URL run, the [\s"\'] of both URL patterns.
inline bool url_stop(uint32_t c) { return c == '"' || c == '\'' || kx::text::is_space(c); }

// First match of (https?://[^\s"\']*api[^\s"\']*) (which_generic == false) or of
// (https?://[^\s"\']+\.(?:com|org|net|ai)[^\s"\']*) (which_generic == true).
// Either way the match runs to the end of its run of non-stop characters; a start
// that fails makes every later start inside the same run fail, so runs are
// examined once and the scan stays linear.
template <class C>
bool find_url(const View<C>& v, bool which_generic, Py_ssize_t& mb, Py_ssize_t& me) {
    const Py_ssize_t n = v.n;
    Py_ssize_t s = 0;
    while (s < n) {
        s = detail::find(v, "http", s);
        if (s < 0) break;
        Py_ssize_t k = s + 4;
        // The "s" of "https" is optional, as in https?.
        if (k < n && v[k] == 's') ++k;
        if (!at(v, k, "://")) {
            // Not a scheme here; the next "http" is searched from one byte on, so an overlapping
            // "http" still counts.
            ++s;
            continue;
        }
        Py_ssize_t r0 = k + 3;
        Py_ssize_t run_end = r0;
        while (run_end < n && !url_stop(v[run_end])) ++run_end;
        // Literals are tested in the run's head view, so "api" or a domain cannot be read across
        // the run's end.
        const View<C> run = v.head(run_end);
        bool ok = false;
        if (!which_generic) {
            for (Py_ssize_t i = r0; i + 3 <= run_end && !ok; ++i) ok = at(run, i, "api");
        } else {
            // Starts one past "://" because [^\s"\']+ needs at least one character before the dot.
            for (Py_ssize_t i = r0 + 1; i < run_end && !ok; ++i) {
                if (v[i] != '.') continue;
                ok = at(run, i + 1, "com") || at(run, i + 1, "org") || at(run, i + 1, "net") || at(run, i + 1, "ai");
            }
        }
        if (ok) {
            mb = s;
            me = run_end;
            return true;
        }
        // run_end is always past s here, so the next search starts after this run.
        s = run_end > s ? run_end : s + 1;
    }
    return false;
}

inline bool quote(uint32_t c) { return c == '"' || c == '\''; }

// First match of ["\']model["\']\s*:\s*["\']([^"\']+)["\'] -> group 1. Each start is a
// quote right before an occurrence of "model"; the value run stops at the first quote,
// and a run that reaches the end fails with every later start (no quote remains).
py::object json_model_match(py::handle text) {
    Py_ssize_t vb = -1, ve = -1;
    with_view(text, [&](auto v) {
        const auto* d = v.d;
        const Py_ssize_t len = v.n;
        // The search starts at 1 so that d[at - 1], the opening quote, is always inside the text.
        for (Py_ssize_t at = detail::find(v, "model", 1); at >= 0; at = detail::find(v, "model", at + 1)) {
            if (!quote(d[at - 1])) continue;
            Py_ssize_t k = at + 5;
            // The quote must follow "model" at once; "models" or "model_name" fails this start.
            if (k >= len || !quote(d[k])) continue;
            ++k;
            while (k < len && kx::text::is_space(d[k])) ++k;
            if (k >= len || d[k] != ':') continue;
            ++k;
            while (k < len && kx::text::is_space(d[k])) ++k;
            if (k >= len || !quote(d[k])) continue;
            ++k;
            // Example: on `"model": "gpt-4o"` the value starts at g and the loop below stops at
            // the closing quote, giving "gpt-4o".
            Py_ssize_t b = k;
            while (k < len && !quote(d[k])) ++k;
            if (k >= len) return;  // no quote remains for any later start
            // An empty value ("") fails, as [^"\']+ needs one character; a later "model" is tried.
            if (k > b) {
                vb = b;
                ve = k;
                return;
            }
        }
    });
    if (vb >= 0) return substr(text, vb, ve);
    return py::none();
}

// First match of def\s+load_prompts_md\s*\([^)]*=\s*["\']([^"\']+)["\'] -> group 1.
// [^)]* is greedy, so within the parameter region (up to the first ")") the
// rightmost "=" whose value matches wins. The value test depends only on the "=",
// and a later start with the same region end sees a sub-range of it, so after a
// failed start the scan resumes at that region's end.
py::object default_prompts_match(py::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t from = 0;
    while (from < n) {
        // The search runs forward (direction 1); -2 means a Python error, -1 that no later
        // occurrence exists.
        Py_ssize_t at = PyUnicode_Find(text.ptr(), KX_NAME("load_prompts_md").ptr(), from, n, 1);
        if (at == -2) throw py::error_already_set();
        if (at < 0) break;
        Py_ssize_t vb = -1, ve = -1, resume = at + 1;
        with_view(text, [&](auto v) {
            const auto* d = v.d;
            const Py_ssize_t len = v.n;
            Py_ssize_t w = at;
            while (w > 0 && kx::text::is_space(d[w - 1])) --w;
            if (w == at || w < 3 || !detail::at(v, w - 3, "def")) return;
            Py_ssize_t k = at + 15;  // len("load_prompts_md")
            while (k < len && kx::text::is_space(d[k])) ++k;
            if (k >= len || d[k] != '(') return;
            Py_ssize_t region = k + 1;
            // The region ends at the first ")" or at the text's end, as [^)]* does when no ")"
            // follows.
            Py_ssize_t close = region;
            while (close < len && d[close] != ')') ++close;
            // Walking from the right gives the greedy choice: for `def load_prompts_md(a="x.md",
            // b="p.md")` the "=" of b is tried first, giving "p.md".
            for (Py_ssize_t q = close; q-- > region;) {
                if (d[q] != '=') continue;
                Py_ssize_t r = q + 1;
                while (r < len && kx::text::is_space(d[r])) ++r;
                if (r >= len || !quote(d[r])) continue;
                Py_ssize_t e = r + 1;
                while (e < len && !quote(d[e])) ++e;
                // A value needs a closing quote and at least one character.
                if (e < len && e > r + 1) {
                    vb = r + 1;
                    ve = e;
                    return;
                }
            }
            // A failed start moves the search to the region's end; resume stays at least at + 1,
            // so the loop always moves forward.
            resume = std::max(resume, close);
        });
        if (vb >= 0) return substr(text, vb, ve);
        from = resume;
    }
    return py::none();
}

py::object url_match(py::handle text, bool which_generic) {
    Py_ssize_t mb = 0, me = 0;
    bool found = with_view(text, [&](auto v) { return find_url(v, which_generic, mb, me); });
    if (!found) return py::none();
    return substr(text, mb, me);
}

using detail::contains;
using detail::ends_with;

// obj[key], or obj.get(key) when `optional`.
py::object item(py::handle obj, py::handle key, bool optional) {
    if (PyDict_Check(obj.ptr())) {
        // GetItemWithError tells a missing key (null, no error) from a failed lookup, whose error
        // is raised instead of being read as missing.
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (optional) return py::none();
        // A missing key raises KeyError with the key, as obj[key] would.
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    if (optional) return obj.attr("get")(key);
    return obj[key];
}

// The module's function `name` called with `args`; run natively (without a
// call through the interpreter) while the module still holds its own.
template <class Native, class... Args>
py::object sibling(py::handle name, Native&& native, Args&&... args) {
    return call_module_function(name, true, std::forward<Native>(native), std::forward<Args>(args)...);
}

// With a replaced compute_hashes the keyword template_normalize is left out when -1; the native
// call reads -1 as false.
py::object hashes_of(py::handle text, bool normalize, int template_normalize /* -1: not given */) {
    py::object fn = names().replaced(KX_NAME("compute_hashes"));
    if (!fn) return compute_hashes(text, normalize, template_normalize > 0);
    if (template_normalize < 0) return fn(text, py::arg("normalize") = normalize);
    return fn(text, py::arg("normalize") = normalize, py::arg("template_normalize") = template_normalize != 0);
}

// Null objects stand for fields the artifact type does not fill; make_artifact puts empty lists
// there or leaves the key out.
struct ArtifactFields {
    py::handle path;
    py::handle hints;
    py::object config_keys;
    py::object dependencies;
    py::object stdlib_flags;  // only for the two dependency types
    py::object entities;
    py::object compliance_tags;
    const char* type;
    py::object detected_pattern;  // only for prompt blocks
    py::object hashes;
};

ArtifactFields fields_of(py::handle path, py::handle hints, const char* type) {
    ArtifactFields a;
    a.path = path;
    a.hints = hints;
    a.type = type;
    return a;
}

py::dict make_artifact(const ArtifactFields& a) {
    py::dict art;
    // Keys are inserted in this fixed order, so every artifact dict lists them alike; only stdlib
    // flags and detected_pattern are optional keys.
    art[KX_NAME("path")] = a.path;
    art[KX_NAME("symbol_hints")] = a.hints;
    art[KX_NAME("config_keys")] = a.config_keys ? a.config_keys : py::list();
    art[KX_NAME("dependencies")] = a.dependencies ? a.dependencies : py::list();
    if (a.stdlib_flags) art[KX_NAME("dependencies_stdlib_flags")] = a.stdlib_flags;
    art[KX_NAME("entities")] = a.entities ? a.entities : py::list();
    art[KX_NAME("compliance_tags")] = a.compliance_tags ? a.compliance_tags : py::list();
    art[KX_NAME("type")] = py::str(a.type);
    if (a.detected_pattern) art[KX_NAME("detected_pattern")] = a.detected_pattern;
    art[KX_NAME("hashes")] = a.hashes;
    return art;
}

// A shallow copy, so each artifact can add variable names and context without changing the shared
// base hints.
py::dict copy_dict(py::handle d) {
    if (PyDict_Check(d.ptr())) {
        return kx::steal<py::dict>(PyDict_Copy(d.ptr()));
    }
    return py::dict(d.attr("copy")());
}

py::list one_item_list(py::handle v) {
    py::list l;
    l.append(v);
    return l;
}

// The pair (names, flags) that extract_dependencies returns.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(pair));
    if (t.size() != 2) {
        // The messages are those Python itself gives when unpacking into two names fails.
        PyErr_Format(PyExc_ValueError, t.size() < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                                    : "too many values to unpack (expected 2)",
                     t.size());
        throw py::error_already_set();
    }
    return {t[0], t[1]};
}

void prompt_blocks(py::handle file_path, py::handle content, py::handle base, bool template_normalize,
                   py::list& artifacts) {
    py::list blocks = py::list(sibling(
        KX_NAME("extract_prompt_blocks"), [&] { return extract_prompt_blocks(content, file_path); }, content,
        file_path));
    // Blocks without a variable of their own get find_variable_for_block's answer; with the
    // native function in place, all of them are looked up in one pass over the text.
    std::vector<py::object> lookups;
    std::vector<py::object> answers;
    // The single pass is used only when find_variable_for_block is the module's own and the text
    // is a str.
    bool batch = !names().replaced(KX_NAME("find_variable_for_block")) &&
                 PyUnicode_Check(content.ptr());
    if (batch) {
        for (py::handle block : blocks) {
            // Blocks are skipped here under the same test as in the loop below, so the answers
            // line up with the blocks that ask for them.
            if (kx::truthy(item(block, KX_NAME("variable_name"), true))) continue;
            py::object text = item(block, KX_NAME("content"), false);
            // One block whose content is not a str turns the batch off for all; each block then
            // asks on its own.
            if (!PyUnicode_Check(text.ptr())) {
                batch = false;
                break;
            }
            lookups.push_back(text);
        }
    }
    // With a single lookup the one-block call below is used instead of the batch.
    if (batch && lookups.size() > 1) {
        py::list found = find_variables_for_blocks(content, lookups);
        for (py::handle v : found) answers.push_back(py::reinterpret_borrow<py::object>(v));
    }
    size_t next_answer = 0;
    for (py::handle block : blocks) {
        py::dict hints = copy_dict(base);
        py::object variable = item(block, KX_NAME("variable_name"), true);
        if (!kx::truthy(variable)) {
            // Answers are taken in block order; a block left without one (no batch) calls the
            // lookup itself.
            if (next_answer < answers.size())
                variable = answers[next_answer++];
            else
                variable = call_find_variable_for_block(content, item(block, KX_NAME("content"), false));
        }
        // Only a non-empty str variable adds hints; an empty or non-str answer leaves the base
        // hints as they are.
        if (PyUnicode_Check(variable.ptr()) && PyUnicode_GET_LENGTH(variable.ptr()) > 0) {
            hints[KX_NAME("variable_names")] = one_item_list(variable);
            py::object module_name = item(hints, KX_NAME("module_name"), false);
            if (kx::truthy(module_name)) {
                // With module_name "pkg.mod" and variable "PROMPT", qualified_var becomes
                // "pkg.mod.PROMPT".
                py::object qd = kx::steal(PyNumber_Add(module_name.ptr(), KX_NAME(".").ptr()));
                hints[KX_NAME("qualified_var")] = kx::steal(PyNumber_Add(qd.ptr(), variable.ptr()));
            }
        }
        py::object fctx = item(block, KX_NAME("function_context"), true);
        if (kx::truthy(fctx)) hints[KX_NAME("function_context")] = fctx;
        ArtifactFields a = fields_of(file_path, hints, "prompt_block");
        a.detected_pattern = item(block, KX_NAME("detected_pattern"), false);
        // Block contents are hashed normalized, with template normalizing passed explicitly as
        // true or false.
        a.hashes = hashes_of(item(block, KX_NAME("content"), false), true, template_normalize ? 1 : 0);
        artifacts.append(make_artifact(a));
    }
}

// The artifact of a dependency list: names and flags from the module's extract_dependencies.
ArtifactFields dependency_fields(py::handle file_path, py::handle content, py::handle base, const char* type) {
    ArtifactFields a = fields_of(file_path, base, type);
    // The names and their stdlib flags come from one pair; a result that is not a pair of two
    // raises ValueError.
    std::tie(a.dependencies, a.stdlib_flags) =
        unpack_pair(sibling(
            KX_NAME("extract_dependencies"), [&] { return extract_dependencies(content, file_path); }, content,
            file_path));
    return a;
}

void dependency_extraction(py::handle file_path, py::handle content, py::handle base, py::list& artifacts) {
    ArtifactFields a = dependency_fields(file_path, content, base, "dependency_extraction");
    // A file with no dependencies gives no dependency artifact, and none of the hints below are
    // looked for.
    if (!kx::truthy(a.dependencies)) return;
    // The hashes cover the dependency names joined by line feeds, not the file's text, and are not
    // normalized.
    a.hashes = hashes_of(kx::steal(PyUnicode_Join(py::str("\n").ptr(), a.dependencies.ptr())), false, -1);
    py::dict art = make_artifact(a);

    // The Settings.llm form is tried first; the JSON "model" form only when it gives nothing.
    py::object model = settings_llm_at_some_place(content) ? first_group(model_re(), content) : py::none();
    if (model.is_none()) model = json_model_match(content);
    if (!model.is_none()) art[KX_NAME("model_hint")] = model;

    // Each of the three endpoint patterns matches only where "http" stands.
    py::object endpoint = py::none();
    // Order of preference: a localhost URL, then the first URL holding "api", then the first URL
    // with a .com, .org, .net or .ai domain.
    if (holds(content, "http")) {
        if (holds(content, "://localhost:")) endpoint = first_group(local_url_re(), content);
        if (endpoint.is_none()) endpoint = url_match(content, false);
        if (endpoint.is_none()) endpoint = url_match(content, true);
    }
    if (!endpoint.is_none()) {
        art[KX_NAME("llm_endpoint")] = endpoint;
        if (contains(endpoint, ":11434")) {
            art[KX_NAME("llm_provider_hint")] = py::str("ollama");
        } else if (contains(endpoint, "openai.com")) {
            art[KX_NAME("llm_provider_hint")] = py::str("openai");
        } else if (contains(endpoint, "anthropic.com")) {
            art[KX_NAME("llm_provider_hint")] = py::str("anthropic");
        }
    }

    const bool loads_prompts = holds(content, "load_prompts_md");
    // Every explicitly passed path is kept, in the order findall returns them.
    py::list references = loads_prompts ? py::list(explicit_prompts_re().attr("findall")(content)) : py::list();
    // The default of load_prompts_md's own definition is added only when the text also calls it
    // without arguments.
    if (loads_prompts && !noarg_prompts_re().attr("search")(content).is_none()) {
        py::object dflt = default_prompts_match(content);
        if (!dflt.is_none()) references.append(dflt);
    }
    // The key is set only when at least one referenced file was found.
    if (PyList_GET_SIZE(references.ptr()) > 0) art[KX_NAME("references_files")] = references;
    artifacts.append(art);
}

// Appends the artifact of a whole file, hashed over the file's text.
void add_whole_file(ArtifactFields a, py::handle content, bool normalize, py::list& artifacts) {
    a.hashes = hashes_of(content, normalize, -1);
    artifacts.append(make_artifact(a));
}

// Drops prompt blocks of denylisted variables and repeats of an earlier block.
py::list final_pass(py::handle artifacts) {
    // Artifacts that are not prompt blocks pass through unchanged and keep their place.
    py::list out;
    py::set seen;
    py::object replaced_denylist = names().replaced(KX_NAME("is_denylisted_identifier"));
    auto denylisted = [&](py::handle name) {
        if (!replaced_denylist) return is_denylisted_identifier(name);
        return kx::truthy(replaced_denylist(name));
    };
    for (py::handle art : artifacts) {
        py::object type = item(art, KX_NAME("type"), true);
        if (!kx::str_is(type, "prompt_block")) {
            out.append(art);
            continue;
        }
        py::object hints = kx::get(art, KX_NAME("symbol_hints"), py::dict());
        py::object names = kx::get(hints, KX_NAME("variable_names"), py::list());
        py::object qv = kx::get(hints, KX_NAME("qualified_var"), KX_NAME(""));
        bool dropped = false;
        // A block is dropped when any of its variable names is denylisted.
        for (py::handle name : names) {
            if (denylisted(name)) {
                dropped = true;
                break;
            }
        }
        bool qv_text = PyUnicode_Check(qv.ptr()) && PyUnicode_GET_LENGTH(qv.ptr()) > 0;
        if (!dropped && qv_text) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(qv.ptr());
            // The last dot is searched from the right; with none (-1) the slice starts at 0 and
            // the whole name is tested, e.g. "pkg.mod.PROMPT" tests "PROMPT".
            Py_ssize_t dot = PyUnicode_FindChar(qv.ptr(), '.', 0, n, -1);
            if (dot == -2) throw py::error_already_set();
            py::str last = substr(qv, dot + 1, n);
            if (denylisted(last)) dropped = true;
        }
        if (dropped) continue;
        py::object context_key;
        // The context is qualified_var, else a non-empty function_context, else "unknown".
        if (qv_text) {
            context_key = qv;
        } else {
            py::object fc = item(hints, KX_NAME("function_context"), true);
            if (PyUnicode_Check(fc.ptr()) && PyUnicode_GET_LENGTH(fc.ptr()) > 0)
                context_key = fc;
            else
                context_key = py::str("unknown");
        }
        py::object hashes = item(art, KX_NAME("hashes"), false);
        // Blocks agree when path, context and normalized hash agree; the first one is kept and
        // every later one dropped. A missing normalized_hash counts as None.
        py::tuple key = py::make_tuple(item(art, KX_NAME("path"), false), context_key,
                                       item(hashes, KX_NAME("normalized_hash"), true));
        if (seen.contains(key)) continue;
        seen.add(key);
        out.append(art);
    }
    return out;
}

}  // namespace

py::list extract_artifacts_from_content(py::handle file_path, py::handle content) {
    // Held for the whole extraction, across every hash taken below.
    NormalizedHashScope hash_once;
    py::list artifacts;
    py::object file_type =
        sibling(KX_NAME("classify_file_type"), [&] { return classify_file_type(file_path); }, file_path);
    Py_ssize_t plen = PyUnicode_GET_LENGTH(file_path.ptr());
    // The file name is what follows the last "/" (the whole path when there is none), lowercased
    // for the tests below.
    Py_ssize_t slash = PyUnicode_FindChar(file_path.ptr(), '/', 0, plen, -1);
    if (slash == -2) throw py::error_already_set();
    py::str file_name = kx::text::lower(substr(file_path, slash + 1, plen));
    py::object base = sibling(
        KX_NAME("extract_symbolic_hints"), [&] { return extract_symbolic_hints(content, file_path, file_type); },
        content, file_path, file_type);

    bool python_file = kx::str_is(file_type, "python_file");
    if (python_file || kx::str_is(file_type, "prompt_file") || kx::str_is(file_type, "text_file")) {
        // A markdown prompt file: an .md path with "/prompts/" in it in any letter case, or a file
        // name containing "prompts".
        bool md_prompt = ends_with(file_path, ".md") &&
                         (contains(kx::text::lower(file_path), "/prompts/") || contains(file_name, "prompts"));
        bool sections_done = false;
        // Template normalizing is on for .py paths, and for markdown prompt files that give no
        // sections.
        bool template_normalize = ends_with(file_path, ".py");
        if (md_prompt) {
            py::object sections = module_attr(KX_NAME("split_markdown_prompt_sections"))(content);
            // Each (name, text) section becomes one prompt block named after the section; the
            // text's blocks are then not extracted.
            if (kx::truthy(sections)) {
                for (py::handle pair : sections) {
                    auto [name, text] = unpack_pair(pair);
                    py::dict hints = copy_dict(base);
                    hints[KX_NAME("variable_names")] = one_item_list(name);
                    hints[KX_NAME("repo_relative_path")] = file_path;
                    ArtifactFields a = fields_of(file_path, hints, "prompt_block");
                    a.detected_pattern = py::str("markdown_section");
                    a.hashes = hashes_of(text, true, -1);
                    artifacts.append(make_artifact(a));
                }
                sections_done = true;
            } else {
                template_normalize = true;
            }
        }
        if (!sections_done) prompt_blocks(file_path, content, base, template_normalize, artifacts);
        // Python files get a dependency artifact besides their prompt blocks; prompt and text
        // files get only blocks.
        if (python_file) dependency_extraction(file_path, content, base, artifacts);
    } else if (kx::str_is(file_type, "config_file")) {
        ArtifactFields a = fields_of(file_path, base, "config_file");
        a.config_keys = module_attr(KX_NAME("extract_config_keys"))(content, file_path);
        add_whole_file(a, content, true, artifacts);
    } else if (kx::str_is(file_type, "schema_file")) {
        ArtifactFields a = fields_of(file_path, base, "schema_file");
        a.entities = module_attr(KX_NAME("extract_schema_entities"))(content, file_path);
        add_whole_file(a, content, true, artifacts);
    } else if (kx::str_is(file_type, "dependency_file")) {
        add_whole_file(dependency_fields(file_path, content, base, "dependency_file"), content, false, artifacts);
    } else if (kx::str_is(file_type, "compliance_file")) {
        ArtifactFields a = fields_of(file_path, base, "compliance_file");
        a.compliance_tags = module_attr(KX_NAME("extract_compliance_tags"))(content, file_path);
        // A README.md compliance file gets the "readme" tag after the tags that
        // extract_compliance_tags returns.
        if (kx::str_is(file_name, "readme.md")) a.compliance_tags.attr("append")(py::str("readme"));
        add_whole_file(a, content, false, artifacts);
    }
    // Other file types add no artifact, so the result is then an empty list.
    return final_pass(artifacts);
}

py::object call_extract_artifacts(py::handle file_path, py::handle content) {
    // The flag that sibling always passes as true is here true only when both arguments are str.
    return call_module_function(
        KX_NAME("extract_artifacts_from_content"), PyUnicode_Check(file_path.ptr()) && PyUnicode_Check(content.ptr()),
        [&] { return extract_artifacts_from_content(file_path, content); }, file_path, content);
}

void register_assembly(py::module_& m) {
    // Exposes the native extraction to Python under the module function's own name, taking the
    // path and the text as str.
    m.def(
        "extract_artifacts_from_content",
        [](py::str file_path, py::str content) { return extract_artifacts_from_content(file_path, content); },
        py::arg("file_path"), py::arg("content"),
        "Turns one digest file into its artifacts (prompt blocks, configuration, schema, dependencies, compliance).");
}

}  // namespace kx::digest
