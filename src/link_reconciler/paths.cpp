// Path and symbol forms, prompt-block keys, artifact identifiers and the
// stand-alone digest loader.
#include "reconciler.hpp"
#include "records.hpp"

#include "json.hpp"
#include "text.hpp"

#include <string>

namespace kx::merger {

namespace {

using U32 = std::u32string;

// The `PyUnicode` macros do no type check, so `s` must already be a `str`. Every caller runs
// `require_str` first.
U32 to_u32(py::handle s) {
    PyObject* o = s.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    U32 out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

// The data is passed as 4-byte code points, and Python picks its own compact storage for the new
// string.
py::str from_u32(const U32& s) {
    return kx::steal<py::str>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size())));
}

void replace_backslashes(U32& s) {
    for (auto& c : s)
        if (c == U'\\') c = U'/';
}

// Lexical normalisation with "/" as the only separator: "." and empty parts
// dropped, ".." taking back the part before it; the empty text gives ".".
U32 lexical(const U32& path) {
    if (path.empty()) return U".";
    size_t lead = 0;
    // Exactly two leading slashes are kept as two, while one slash or three or more collapse to
    // one. For example, "//a" stays "//a" but "///a" becomes "/a".
    if (path[0] == U'/') lead = (path.size() > 1 && path[1] == U'/' && !(path.size() > 2 && path[2] == U'/')) ? 2 : 1;
    std::vector<std::pair<size_t, size_t>> kept;  // [start, end) of retained parts
    auto is_dotdot = [&](const std::pair<size_t, size_t>& p) {
        return p.second - p.first == 2 && path[p.first] == U'.' && path[p.first + 1] == U'.';
    };
    size_t i = 0;
    // Using `<=` processes the part after the last "/". The trailing slash in "a/" yields an empty
    // part, which is dropped.
    while (i <= path.size()) {
        size_t j = path.find(U'/', i);
        if (j == U32::npos) j = path.size();
        std::pair<size_t, size_t> part{i, j};
        size_t len = j - i;
        if (len == 0 || (len == 1 && path[i] == U'.')) {
            // dropped
        } else if (!is_dotdot(part) || (lead == 0 && kept.empty()) || (!kept.empty() && is_dotdot(kept.back()))) {
            kept.push_back(part);
        } else if (!kept.empty()) {
            kept.pop_back();
        }
        i = j + 1;
    }
    U32 out(lead, U'/');
    for (size_t k = 0; k < kept.size(); ++k) {
        if (k) out += U'/';
        out.append(path, kept[k].first, kept[k].second - kept[k].first);
    }
    // A path whose parts all cancel, such as "a/..", comes out as ".".
    if (out.empty()) out.push_back(U'.');
    return out;
}

// True when the lexical normalisation gives the text back unchanged: no
// backslash and no empty, "." or ".." part (so no leading, doubled or trailing "/").
bool already_normal(py::handle s) {
    PyObject* o = s.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    Py_ssize_t start = 0;
    // Position `n` acts as a final separator so the last part is checked too. As a result, the
    // empty text, a leading "/" and a trailing "/" all return false.
    for (Py_ssize_t i = 0; i <= n; ++i) {
        Py_UCS4 c = i < n ? PyUnicode_READ(kind, data, i) : '/';
        if (c == '\\') return false;
        if (c != '/') continue;
        Py_ssize_t len = i - start;
        bool dot = len >= 1 && len <= 2 && PyUnicode_READ(kind, data, start) == '.' &&
                   (len == 1 || PyUnicode_READ(kind, data, start + 1) == '.');
        if (len == 0 || dot) return false;
        start = i + 1;
    }
    return true;
}

py::str empty_text() { return py::reinterpret_borrow<py::str>(KX_NAME("")); }

py::str basename_of(py::handle s) { return last_part(s, '/'); }

}  // namespace

py::str normalize_path(py::handle path) {
    if (!non_empty(path)) return empty_text();
    require_str(path, "path");
    // Text that is already normal is returned as the same object, with no conversion.
    if (already_normal(path)) return py::reinterpret_borrow<py::str>(path);
    // Backslashes are turned into "/" only after the lexical step, so they do not split parts
    // here. For example, "a\\..\\b" comes out as "a/../b".
    U32 r = lexical(to_u32(path));
    replace_backslashes(r);
    return from_u32(r);
}

py::str normalize_symbol(py::handle symbol) {
    if (!non_empty(symbol)) return empty_text();
    require_str(symbol, "symbol");
    U32 s = to_u32(symbol);
    size_t a = 0, b = s.size();
    while (a < b && kx::text::is_space(s[a])) ++a;
    while (b > a && kx::text::is_space(s[b - 1])) --b;
    U32 r = s.substr(a, b - a);
    for (auto& c : r)
        if (c == U' ') c = U'_';
    return from_u32(r);
}

py::str norm_repo_path(py::handle p) {
    if (!non_empty(p)) return empty_text();
    require_str(p, "path");
    if (already_normal(p)) return py::reinterpret_borrow<py::str>(p);
    U32 s = to_u32(p);
    // Unlike `normalize_path`, backslashes are separators here. For example, ".\\src\\..\\x.py"
    // becomes "src/../x.py" and then "x.py".
    replace_backslashes(s);
    if (s.size() >= 2 && s[0] == U'.' && s[1] == U'/') s.erase(0, 2);
    return from_u32(lexical(s));
}

std::pair<bool, bool> same_normalized(py::handle na, py::handle nb) {
    bool a_set = non_empty(na), b_set = non_empty(nb);
    // Both inputs must already be normalized. An exact match returns (true, false) without
    // checking the basename.
    if (a_set && b_set && equal(na, nb)) return {true, false};
    py::str ba = a_set ? basename_of(na) : empty_text();
    py::str bb = b_set ? basename_of(nb) : empty_text();
    // An empty basename never counts as a match, so two empty paths give (false, false).
    return {false, PyUnicode_GET_LENGTH(ba.ptr()) > 0 && equal(ba, bb)};
}

std::pair<bool, bool> path_match(const Ops& ops, py::handle ast_path, py::handle git_path) {
    if (!non_empty(ast_path) || !non_empty(git_path)) return {false, false};
    py::object a = ops.normalize_path_of(ast_path);
    py::object b = ops.normalize_path_of(git_path);
    // Unlike `same_normalized`, the basename flag is also true when the full paths are equal.
    return {equal(a, b), equal(basename_of(a), basename_of(b))};
}

// The key is (normalized repo path, variable name). The path comes from the hint's
// `repo_relative_path`, then the artifact's `path`, then "". The name comes from the last dotted
// part of `qualified_var`, for example "pkg.mod.PROMPT" gives "PROMPT", then the first of
// `variable_names`, then `detected_pattern`, then "".
py::tuple artifact_key(const Ops& ops, py::handle art) {
    py::object sh = get(art, KX_NAME("symbol_hints"));
    if (!non_empty(sh)) sh = object_or_empty(py::handle());
    py::object path = get(sh, KX_NAME("repo_relative_path"));
    if (!non_empty(path)) path = get(art, KX_NAME("path"));
    if (!non_empty(path)) path = empty_text();
    py::object qv = get(sh, KX_NAME("qualified_var"));
    py::object var = non_empty(qv) ? py::object(last_part(qv, '.')) : py::object(empty_text());
    if (!non_empty(var)) {
        py::object names = get(sh, KX_NAME("variable_names"));
        if (non_empty(names)) {
            var = item(names, py::int_(0));
        } else {
            var = get(art, KX_NAME("detected_pattern"));
            if (!non_empty(var)) var = empty_text();
        }
    }
    return py::make_tuple(ops.norm_repo_path_of(path), var);
}

py::object prefer_triple_quoted(py::handle a, py::handle b) {
    bool ta = str_is(get(a, KX_NAME("detected_pattern")), "triple_quoted_string");
    bool tb = str_is(get(b, KX_NAME("detected_pattern")), "triple_quoted_string");
    // `b` wins only when it alone is triple-quoted. A tie either way keeps `a`.
    if (tb && !ta) return py::reinterpret_borrow<py::object>(b);
    return py::reinterpret_borrow<py::object>(a);
}

py::str artifact_identifier(py::handle art, Py_ssize_t position) {
    py::str pos = kx::str_of(py::int_(position));
    py::object path = get(art, KX_NAME("path"));
    // The test is whether an object was found, not whether it is true, so a present but empty path
    // is still used.
    py::object path_text = path ? py::object(kx::str_of(path)) : py::object(concat(KX_NAME("unknown_"), pos));
    py::object type = get(art, KX_NAME("type"));
    py::object type_text = type ? py::object(kx::str_of(type)) : py::object(py::str("unknown"));
    py::object sh = hints_of(art);
    py::object var;
    py::object qv = get(sh, KX_NAME("qualified_var"));
    if (non_empty(qv)) {
        var = last_part(qv, '.');
    } else {
        py::object names = get(sh, KX_NAME("variable_names"));
        if (non_empty(names)) var = item(names, py::int_(0));
    }
    // For example, path "a.py", type "prompt" and no hints at position 3 give "git:a.py:prompt#3".
    // With `qualified_var` "m.P", the result is "git:a.py:prompt#P".
    py::str suffix = non_empty(var) ? kx::str_of(var) : pos;
    py::str id = concat(concat(concat(KX_NAME("git:"), path_text), KX_NAME(":")), type_text);
    return concat(concat(id, KX_NAME("#")), suffix);
}

void assign_identifiers(py::handle artifacts) {
    Py_ssize_t position = 0;
    for (py::handle art : artifacts) {
        if (!record_has(art, KX_NAME("artifact_id"))) {
            py::str id = artifact_identifier(art, position);
            // Each artifact missing an id must be a dict, since `PyDict_SetItem` on anything else
            // raises.
            if (PyDict_SetItem(art.ptr(), KX_NAME("artifact_id").ptr(), id.ptr()) < 0) throw py::error_already_set();
        }
        // The position counts every element, including those that keep their own `artifact_id`, so
        // the suffix always equals the list index.
        ++position;
    }
}

py::list load_git_artifacts(py::handle gitingest_path) {
    py::object doc = kx::json::load_file(gitingest_path);
    py::object list;
    if (PyDict_Check(doc.ptr())) list = get(doc, KX_NAME("artifacts"));
    else if (PyList_Check(doc.ptr())) list = doc;
    // A document that is neither a dict nor a list, or whose `artifacts` value is not a list,
    // raises `ValueError`.
    if (!list || !PyList_Check(list.ptr()))
        kx::raise(PyExc_ValueError, "Unexpected Gitingest format: expected dict with 'artifacts' or list");
    assign_identifiers(list);
    // The loaded list is returned as the same object, and its elements are given ids in place.
    return py::reinterpret_borrow<py::list>(list);
}

}  // namespace kx::merger
