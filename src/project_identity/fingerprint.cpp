// Repository fingerprint: names and sizes of the file tree down to a fixed
// depth, plus the bytes of well-known project files, hashed with SHA-256.
#include "identity.hpp"

#include "hash.hpp"
#include "text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace kx::identity {
namespace {

constexpr const char* kIgnoreNames[] = {
    "__pycache__", ".git",          ".svn",        ".hg",         "node_modules", ".venv",
    "venv",        "env",           ".env",        ".tox",        ".pytest_cache", ".mypy_cache",
    ".ruff_cache", "dist",          "build",       "*.egg-info",  ".eggs",        "htmlcov",
    ".coverage",   ".idea",         ".vscode",     ".kestrix",    "kestrix_output",
};

constexpr const char* kKeyFiles[] = {
    "requirements.txt", "pyproject.toml", "setup.py", "setup.cfg",    "package.json",
    "Cargo.toml",       "go.mod",         "pom.xml",  "build.gradle", ".kestrixrc",
};

// The set object made at module load, and the ignore test as first bound; the
// native walk uses its own copy of the rule only while both are in place.
PyObject* g_patterns = nullptr;
PyObject* g_include_fn = nullptr;

bool native_include(const std::string& name) {
    for (const char* p : kIgnoreNames) {
        if (name == p) return false;
    }
    for (const char* p : kIgnoreNames) {
        if (p[0] == '*' && kx::text::ends_with(name, p + 1)) return false;
    }
    return true;
}

// errno values that pathlib's exists()/is_file()/is_dir() read as "not there".
bool ignorable_stat_errno(int err) { return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP; }

py::str fs_decode(const std::string& bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

[[noreturn]] void raise_os_error(int err, const std::string& path) {
    py::str filename = fs_decode(path);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

struct Walker {
    std::string root;
    long long max_depth;
    py::object include_fn;  // None: the native rule
    std::vector<std::string> entries;

    bool include(const std::string& full, const std::string& name) {
        if (include_fn.is_none()) return native_include(name);
        return kx::truthy(include_fn(to_path(fs_decode(full)), fs_decode(name)));
    }

    void walk(const std::string& dir, const std::string& rel, long long depth) {
        if (depth > max_depth) return;
        std::vector<std::string> names;
        {
            DIR* d = opendir(dir.c_str());
            if (!d) {
                int err = errno;
                if (err == EACCES || err == EPERM) return;
                raise_os_error(err, dir);
            }
            for (;;) {
                errno = 0;
                struct dirent* ent = readdir(d);
                if (!ent) {
                    int err = errno;
                    closedir(d);
                    if (err != 0) raise_os_error(err, dir);
                    break;
                }
                std::string name(ent->d_name);
                if (name == "." || name == "..") continue;
                names.push_back(std::move(name));
            }
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string full = dir == "/" ? dir + name : dir + "/" + name;
            if (!include(full, name)) continue;
            std::string child_rel = rel.empty() ? name : rel + "/" + name;
            struct stat st;
            if (stat(full.c_str(), &st) != 0) {
                int err = errno;
                if (ignorable_stat_errno(err)) continue;  // a dangling link and the like
                raise_os_error(err, full);
            }
            if (S_ISREG(st.st_mode)) {
                entries.push_back("F:" + child_rel + ":" + std::to_string(static_cast<long long>(st.st_size)));
            } else if (S_ISDIR(st.st_mode)) {
                entries.push_back("D:" + child_rel);
                walk(full, child_rel, depth + 1);
            }
        }
    }
};

// The whole content of a regular file, or false when it cannot be read.
bool read_whole(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace

py::frozenset fingerprint_ignore_patterns() {
    if (!g_patterns) {
        py::list names;
        for (const char* p : kIgnoreNames) names.append(py::str(p));
        g_patterns = py::frozenset(names).release().ptr();
    }
    return py::reinterpret_borrow<py::frozenset>(g_patterns);
}

void remember_include_fn(py::handle fn) { g_include_fn = py::reinterpret_borrow<py::object>(fn).release().ptr(); }

bool should_include_in_fingerprint(py::object path, py::object name) {
    py::object patterns = self_attr("FINGERPRINT_IGNORE_PATTERNS");
    if (kx::truthy(patterns.attr("__contains__")(name))) return false;
    for (auto p : patterns) {
        if (!kx::truthy(p.attr("startswith")(py::str("*")))) continue;
        py::object suffix = p[py::slice(1, PY_SSIZE_T_MAX, 1)];
        if (kx::truthy(name.attr("endswith")(suffix))) return false;
    }
    return true;
}

py::str get_repo_fingerprint(py::object repo_path, long long max_depth) {
    py::object root_path = to_path(repo_path).attr("resolve")();
    py::bytes root_bytes = kx::cached_module("os").attr("fsencode")(root_path);
    Walker w;
    w.root = std::string(root_bytes);
    w.max_depth = max_depth;
    py::object include_fn = self_attr("_should_include_in_fingerprint");
    bool native = include_fn.ptr() == g_include_fn &&
                  self_attr("FINGERPRINT_IGNORE_PATTERNS").ptr() == g_patterns;
    w.include_fn = native ? py::none() : include_fn;
    w.walk(w.root, std::string(), 0);

    std::sort(w.entries.begin(), w.entries.end());
    std::string input;
    for (const std::string& e : w.entries) input += e;

    for (const char* key : kKeyFiles) {
        std::string full = w.root == "/" ? w.root + key : w.root + "/" + key;
        struct stat st;
        if (stat(full.c_str(), &st) != 0) {
            int err = errno;
            if (ignorable_stat_errno(err)) continue;
            raise_os_error(err, full);
        }
        if (!S_ISREG(st.st_mode)) continue;
        std::string content;
        if (!read_whole(full, content)) continue;
        input += "CONTENT:";
        input += key;
        input += ":";
        input += content;
    }
    return py::str(kx::hash::sha256_hex(input).substr(0, 32));
}

}  // namespace kx::identity
