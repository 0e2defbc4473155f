// Dependencies (Python imports, requirements, package.json, pyproject) and
// compliance tags.
#include "extract_internal.hpp"

#include <string_view>
#include <vector>

namespace kx::digest {

using namespace detail;

namespace {

// A dependency counts as standard library only when the part of its name before the first dot is
// one of these names.
const char* const kStdlibModules[] = {
    "os", "sys", "re", "json", "time", "argparse", "pathlib", "typing", "hashlib", "subprocess",
    "itertools", "functools", "collections", "logging", "math", "random", "enum", "dataclasses", "abc",
    "io", "threading", "multiprocessing", "datetime", "urllib", "http", "email", "csv", "sqlite3",
    "pickle", "base64", "uuid", "shutil", "tempfile", "glob", "fnmatch", "stat", "warnings", "traceback",
};

// Each pair is the lowercase substring looked for in the text and the tag it adds; for example
// "responsible" adds "responsible_ai".
const char* const kComplianceKeywords[][2] = {
    {"license", "license"},       {"policy", "policy"},         {"responsible", "responsible_ai"},
    {"model card", "model_card"}, {"governance", "governance"}, {"compliance", "compliance"},
    {"ethical", "ethics"},        {"privacy", "privacy"},       {"security", "security"},
    {"audit", "audit"},
};

// Dots count as name characters, so "os.path" is captured as one name.
inline bool is_module_char(uint32_t c) { return is_ident_char(c) || c == '.'; }

// "import\s+([a-zA-Z_][a-zA-Z0-9_\.]*)" (from_form false) or
// "from\s+([a-zA-Z_][a-zA-Z0-9_\.]*)\s+import" (from_form true) at w (a line
// start past its white space): the end of the match, or -1; [gs, ge) gets
// the module name.
template <typename C>
Py_ssize_t import_at(const View<C>& v, Py_ssize_t w, bool from_form, Py_ssize_t& gs, Py_ssize_t& ge) {
    // Example for the from form: "from os.path import join" with w = 0 captures [5, 12)
    // ("os.path") and returns 19, the offset just past "import".
    const std::string_view kw = from_form ? "from" : "import";
    if (!at(v, w, kw)) return -1;
    Py_ssize_t k = w + static_cast<Py_ssize_t>(kw.size());
    if (k >= v.n || !is_space(v[k])) return -1;
    k = skip_space(v, k);
    if (k >= v.n || !is_ident_start(v[k])) return -1;
    gs = k;
    // The first character was already checked as an identifier start, so the name scan starts one
    // place after it.
    ge = k + 1;
    while (ge < v.n && is_module_char(v[ge])) ++ge;
    if (!from_form) return ge;
    if (ge >= v.n || !is_space(v[ge])) return -1;
    Py_ssize_t j = skip_space(v, ge);
    return at(v, j, "import") ? j + 6 : -1;
}

// The names of "^\s*import\s+([a-zA-Z_][a-zA-Z0-9_\.]*)" and then those of
// "^\s*from\s+([a-zA-Z_][a-zA-Z0-9_\.]*)\s+import" (MULTILINE), in one pass
// over the line starts. Each form tries the line starts from the end of its
// own last match, as a scan of its own would; a line start that reaches the
// place past the white space where the form last failed fails the same way.
template <typename C>
void import_names(const View<C>& v, py::handle content, py::list& out) {
    // `from` is the earliest offset at which a form may match again, so lines inside its last
    // match are skipped. `failed_at` is the position past the white space where the form last
    // failed, so a line start that leads to that same position is not tried again.
    struct Form {
        Py_ssize_t from = 0;
        Py_ssize_t failed_at = -1;
    } plain, from;
    LineIndent<C> indent{v};
    py::list from_names;
    for_each_line_start(v, [&](Py_ssize_t line) {
        // A line start before both resume points cannot match either form, so it is skipped before
        // its indent is computed.
        if (line >= v.n || (line < plain.from && line < from.from)) return;
        const Py_ssize_t w = indent(line);
        auto attempt = [&](Form& form, bool from_form, py::list& names) {
            if (line < form.from || form.failed_at == w) return;
            Py_ssize_t gs = 0, ge = 0;
            Py_ssize_t end = import_at(v, w, from_form, gs, ge);
            if (end < 0) {
                form.failed_at = w;
                return;
            }
            names.append(substr(content, gs, ge));
            form.from = end;
        };
        attempt(plain, false, out);
        attempt(from, true, from_names);
    });
    // All "from" names come after all plain "import" names, in the same order two separate scans
    // would give.
    for (py::handle name : from_names) out.append(name);
}

// `"([a-zA-Z0-9@\-_\/]+)"\s*:\s*"[^"]*"`
inline bool is_pkg_char(uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '-' ||
           c == '_' || c == '/';
}

template <typename C>
void package_json_names(const View<C>& v, py::handle content, py::list& out) {
    // Any quoted key made of package characters, followed by a colon and a quoted string, counts
    // as a name, wherever it stands in the file. So `"name": "app"` yields "name" too. When a key
    // does not match, the scan goes on one past its opening quote.
    Py_ssize_t pos = 0;
    while (pos < v.n) {
        Py_ssize_t p = pos;
        while (p < v.n && v[p] != '"') ++p;
        if (p >= v.n) break;
        Py_ssize_t e = p + 1;
        while (e < v.n && is_pkg_char(v[e])) ++e;
        if (e > p + 1 && e < v.n && v[e] == '"') {
            Py_ssize_t k = skip_space(v, e + 1);
            if (k < v.n && v[k] == ':') {
                k = skip_space(v, k + 1);
                if (k < v.n && v[k] == '"') {
                    Py_ssize_t c = k + 1;
                    while (c < v.n && v[c] != '"') ++c;
                    if (c >= v.n) break;  // no closing quote for this or any later key
                    out.append(substr(content, p + 1, e));
                    pos = c + 1;
                    continue;
                }
            }
        }
        pos = p + 1;
    }
}

py::list split_lines(py::handle s) {
    return kx::steal<py::list>(PyUnicode_Split(s.ptr(), py::str("\n").ptr(), -1));
}

bool starts_with_char(py::handle s, uint32_t c) {
    return kx::text::cp_len(s) > 0 && PyUnicode_ReadChar(s.ptr(), 0) == c;
}

// Example: "requests>=2.0" gives "requests". "a ==1" gives "a " with its trailing space, because
// the line is stripped only before the cut. Empty lines and lines starting with "#" are skipped.
void requirement_names(py::handle content, py::list& out) {
    for (py::handle raw : split_lines(strip(content))) {
        py::str line = strip(raw);
        if (kx::text::cp_len(line) == 0 || starts_with_char(line, '#')) continue;
        // The text before the first of ">", "=", "<" and "!".
        Py_ssize_t cut = with_view(line, [](auto v) {
            Py_ssize_t i = 0;
            while (i < v.n && v[i] != '>' && v[i] != '=' && v[i] != '<' && v[i] != '!') ++i;
            return i;
        });
        out.append(substr(line, 0, cut));
    }
}

py::str strip_chars(py::handle s, const char* chars) {
    return s.attr("strip")(py::str(chars));
}

// The section starts at any line containing either header and ends at the first later line whose
// very first character is "[". Each line in it that has an "=" gives the stripped key with double
// quotes removed; for example `"requests" = "^2.0"` gives "requests".
void pyproject_names(py::handle content, py::list& out) {
    bool in_deps_section = false;
    for (py::handle line : split_lines(content)) {
        if (contains(line, "[tool.poetry.dependencies]") || contains(line, "[project.dependencies]")) {
            in_deps_section = true;
            continue;
        }
        if (starts_with_char(line, '[') && in_deps_section) break;
        if (in_deps_section && contains(line, "=")) {
            // `contains` has already found an "=", so the search is expected to return an offset
            // here.
            Py_ssize_t eq = PyUnicode_FindChar(line.ptr(), '=', 0, PY_SSIZE_T_MAX, 1);
            if (eq < 0) throw py::error_already_set();
            py::str pkg = strip_chars(strip(substr(line, 0, eq)), "\"");
            if (kx::text::cp_len(pkg) > 0 && !starts_with_char(pkg, '#')) out.append(pkg);
        }
    }
}

}  // namespace

// The file kind is chosen from the path. ".py", "package.json" and "pyproject.toml" are suffix
// tests, while "requirements.txt" goes through `str_is`. Any other path gives two empty lists. The
// result is (names, flags), with one flag per name.
py::tuple extract_dependencies(py::handle content, py::handle file_path) {
    py::list dependencies;
    const bool is_py = obj_ends_with(file_path, ".py");
    if (is_py) {
        require_text(content);
        with_view(content, [&](auto v) { import_names(v, content, dependencies); });
    } else if (kx::str_is(file_path, "requirements.txt")) {
        require_text(content);
        requirement_names(content, dependencies);
    } else if (obj_ends_with(file_path, "package.json")) {
        require_text(content);
        with_view(content, [&](auto v) { package_json_names(v, content, dependencies); });
    } else if (obj_ends_with(file_path, "pyproject.toml")) {
        require_text(content);
        pyproject_names(content, dependencies);
    }

    // Distinct names in order of first appearance.
    py::dict order;
    for (py::handle d : dependencies) order[d] = py::none();
    py::list unique_deps;
    for (auto item : order) unique_deps.append(item.first);

    py::list stdlib_flags;
    if (is_py) {
        // The set is built on the first Python-file call and released so that it stays alive for
        // every later call.
        static py::handle stdlib = [] {
            py::set s;
            for (const char* m : kStdlibModules) s.add(py::str(m));
            return s.release();
        }();
        for (py::handle dep : unique_deps) {
            // Example: "os.path" is looked up as "os" and flagged True, while "numpy" has no dot
            // and is flagged False.
            Py_ssize_t dot = PyUnicode_FindChar(dep.ptr(), '.', 0, PY_SSIZE_T_MAX, 1);
            if (dot == -2) throw py::error_already_set();
            py::str top_level = dot < 0 ? py::reinterpret_borrow<py::str>(dep) : substr(dep, 0, dot);
            int r = PySet_Contains(stdlib.ptr(), top_level.ptr());
            if (r < 0) throw py::error_already_set();
            stdlib_flags.append(py::bool_(r == 1));
        }
    } else {
        // Names from files other than Python files are never flagged as standard library.
        for (size_t i = 0; i < unique_deps.size(); ++i) stdlib_flags.append(py::bool_(false));
    }
    return py::make_tuple(unique_deps, stdlib_flags);
}

// Keywords are matched as plain substrings of the lowercased text, so "licensed" adds "license".
// The tags then go through `sorted_unique`.
py::list extract_compliance_tags(py::handle content, py::handle file_path) {
    py::object content_lower =
        PyUnicode_Check(content.ptr()) ? py::object(kx::text::lower(content)) : content.attr("lower")();
    py::list tags;
    for (const auto& kw : kComplianceKeywords) {
        py::str k(kw[0]);
        int r = PySequence_Contains(content_lower.ptr(), k.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) tags.append(py::str(kw[1]));
    }
    return sorted_unique(tags);
}

}  // namespace kx::digest
