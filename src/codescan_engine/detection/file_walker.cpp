// FileWalker.walk_python_files: the Python files under a root path.
//
// Paths are handled as the file system's bytes (os.fsencode) and turned back
// into str with os.fsdecode, so names that are not valid UTF-8 survive.
#include "detection/scanner.hpp"
#include "scanner_core.hpp"
#include "source_file.hpp"
#include "text.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kx::scan {

namespace {

std::string fs_bytes(py::handle s) {
    PyObject* b = PyUnicode_EncodeFSDefault(s.ptr());
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

py::str fs_str(const std::string& b) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Lexical normal form of a path as pathlib writes it: no empty or "."
// components, no trailing separator, ".." kept; "." for an empty path.
struct NormPath {
    std::string root;                // "", "/" or "//"
    std::vector<std::string> parts;  // components
    std::string text() const {
        std::string t = root;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) t += '/';
            t += parts[i];
        }
        return t.empty() ? "." : t;
    }
};

NormPath normalise(const std::string& p) {
    NormPath n;
    size_t i = 0;
    if (!p.empty() && p[0] == '/') {
        size_t k = 0;
        while (k < p.size() && p[k] == '/') ++k;
        n.root = k == 2 ? "//" : "/";
        i = k;
    }
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (!part.empty() && part != ".") n.parts.push_back(part);
        i = j + 1;
    }
    return n;
}

std::string join(const std::string& a, const std::string& b) {
    if (a == ".") return b;
    if (!a.empty() && a.back() == '/') return a + b;
    return a + "/" + b;
}

std::string current_dir() {
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

// Absolute forms of the paths found under a root; the current folder is read
// once, when a relative root first needs it.
struct Absolute {
    const NormPath& root;
    std::string cwd;  // empty until read
    std::string of(const std::string& found_text) {
        if (!root.root.empty()) return found_text;
        if (cwd.empty()) cwd = current_dir();
        if (found_text == ".") return cwd;
        return join(cwd, found_text);
    }
};

bool ignorable(int err) { return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP; }

// stat() following links, with pathlib's tolerance: false for a missing path,
// an OSError for anything else.
bool stat_path(const std::string& p, py::handle original, struct stat& st) {
    if (::stat(p.c_str(), &st) == 0) return true;
    int err = errno;
    if (ignorable(err)) return false;
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, original.ptr());
    throw py::error_already_set();
}

// pathlib's suffix rule: the part from the last dot, unless that dot is the
// first or the last character of the name.
bool has_py_suffix(const std::string& name) {
    size_t i = name.rfind('.');
    if (i == std::string::npos || i == 0 || i + 1 >= name.size()) return false;
    return name.compare(i, std::string::npos, ".py") == 0;
}

std::string realpath_of(const std::string& p) {
    py::object os_path = py::reinterpret_borrow<py::object>(kx::cached_module("os.path"));
    py::object r = os_path.attr("realpath")(py::bytes(p));
    return std::string(py::bytes(r));
}

bool inside(const std::string& real, const std::string& real_root) {
    if (real == real_root) return true;
    std::string prefix = real_root == "/" ? "/" : real_root + "/";
    return real.compare(0, prefix.size(), prefix) == 0;
}

struct Found {
    std::string path;  // root joined with the path below it
};

struct Search {
    std::string root_real;
    size_t below_from = 0;  // where, in a found path, the part below the root begins
    std::vector<Found> found;
};

// Depth first: a folder's matching entries, then its sub-folders, each in
// listing order. The folders still to visit are kept on a list of their own,
// not on the C stack, so a tree of any depth is walked; a folder too deep to
// be named (or otherwise unlistable) is passed over.
void search(Search& s, const std::string& root_dir) {
    std::vector<std::string> pending{root_dir};
    std::vector<std::pair<std::string, unsigned char>> entries;
    std::vector<std::string> subdirs;
    size_t rounds = 0;
    while (!pending.empty()) {
        kx::poll_signals(rounds);
        std::string dir = std::move(pending.back());
        pending.pop_back();
        DIR* d = opendir(dir.c_str());
        if (!d) continue;  // folders that cannot be listed are passed over
        entries.clear();
        while (dirent* e = readdir(d)) {
            std::string name(e->d_name);
            if (name == "." || name == "..") continue;
            entries.emplace_back(name, e->d_type);
        }
        closedir(d);
        subdirs.clear();
        for (auto& [name, type] : entries) {
            std::string child = join(dir, name);
            bool is_link = false, is_dir = false;
            if (type == DT_UNKNOWN || type == DT_LNK) {
                struct stat lst;
                if (lstat(child.c_str(), &lst) == 0) {
                    is_link = S_ISLNK(lst.st_mode);
                    if (!is_link) is_dir = S_ISDIR(lst.st_mode);
                }
            } else {
                is_dir = type == DT_DIR;
            }
            if (kx::text::ends_with(name, ".py")) {
                // A link that leads out of the scanned folder is not followed.
                if (!is_link || inside(realpath_of(child), s.root_real)) s.found.push_back(Found{child});
            }
            if (!is_dir) continue;
            // A virtual environment holds what was installed, not what the
            // user wrote: it is not entered, whatever it is called.
            if (kx::files::is_virtual_env(child)) {
                auto lg = logger();
                if (lg.enabled(kx::log::DEBUG))
                    lg.log(kx::log::DEBUG, kx::log::concat({KX_NAME("Skipping virtual environment: "), fs_str(child)}));
                continue;
            }
            subdirs.push_back(std::move(child));
        }
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
    }
}

struct SkipDirs {
    std::vector<std::string> exact;
    std::vector<std::string> suffixes;
    bool matches(std::string_view part) const {
        for (auto& e : exact)
            if (e == part) return true;
        for (auto& sfx : suffixes)
            if (kx::text::ends_with(part, sfx)) return true;
        return false;
    }
};

SkipDirs skip_dirs_now() {
    SkipDirs sd;
    py::object table = module_attr(KX_NAME("SKIP_DIRS"));
    for (py::handle e : table) {
        if (!PyUnicode_Check(e.ptr())) continue;
        std::string b = fs_bytes(e);
        if (!b.empty() && b[0] == '*')
            sd.suffixes.push_back(b.substr(1));
        else
            sd.exact.push_back(b);
    }
    return sd;
}

bool in_skip_files(py::handle name) {
    py::object table = module_attr(KX_NAME("SKIP_FILES"));
    int r = PySequence_Contains(table.ptr(), name.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

py::list walk_python_files(py::handle root_path) {
    PyObject* fsp = PyOS_FSPath(root_path.ptr());
    if (!fsp) throw py::error_already_set();
    py::object root_obj = py::reinterpret_steal<py::object>(fsp);
    if (!PyUnicode_Check(root_obj.ptr())) kx::raise(PyExc_TypeError, "expected str or os.PathLike object");
    std::string raw = fs_bytes(root_obj);
    NormPath root = normalise(raw);
    std::string root_text = root.text();
    py::list result;

    struct stat st;
    bool exists = stat_path(root_text, root_path, st);
    if (exists && S_ISREG(st.st_mode)) {
        std::string name = root.parts.empty() ? std::string() : root.parts.back();
        if (has_py_suffix(name)) result.append(fs_str(Absolute{root, {}}.of(root_text)));
        return result;
    }
    auto lg = logger();
    if (!exists || !S_ISDIR(st.st_mode)) {
        if (lg.enabled(kx::log::WARNING))
            lg.log(kx::log::WARNING, kx::log::concat({KX_NAME("Path does not exist: "), root_path}));
        return result;
    }

    Search s;
    s.root_real = realpath_of(root_text);
    s.below_from = root_text == "." ? 0 : join(root_text, "").size();
    search(s, root_text);
    SkipDirs skip = skip_dirs_now();
    bool debug = lg.enabled(kx::log::DEBUG);
    Absolute absolute{root, {}};
    for (auto& f : s.found) {
        bool excluded = false;
        // Only the folders below the root count: a repository that lies under a
        // folder named like an excluded one is still scanned.
        std::string_view below = std::string_view(f.path).substr(s.below_from);
        std::vector<std::string_view> parts = kx::text::split(below, '/');
        for (std::string_view part : parts)
            if (skip.matches(part)) {
                excluded = true;
                break;
            }
        if (excluded) {
            if (debug)
                lg.log(kx::log::DEBUG, kx::log::concat({KX_NAME("Skipping file in excluded directory: "), fs_str(f.path)}));
            continue;
        }
        if (in_skip_files(fs_str(std::string(parts.back())))) {
            if (debug) lg.log(kx::log::DEBUG, kx::log::concat({KX_NAME("Skipping kestrix file: "), fs_str(f.path)}));
            continue;
        }
        result.append(fs_str(absolute.of(f.path)));
    }
    if (lg.enabled(kx::log::INFO))
        lg.log(kx::log::INFO, kx::log::concat({KX_NAME("Found "), py::int_(PyList_GET_SIZE(result.ptr())),
                                               KX_NAME(" Python files in "), root_path}));
    return result;
}

py::object build_file_walker(py::module_ m) {
    std::string modname = py::str(m.attr("__name__"));
    py::object cls = kx::make_class("FileWalker", py::tuple(), modname.c_str());
    py::cpp_function fn([](py::handle root_path) { return walk_python_files(root_path); },
                        py::name("walk_python_files"), py::arg("root_path"));
    py::setattr(cls, "walk_python_files", py::staticmethod(fn));
    return cls;
}

}  // namespace kx::scan
