// Repository fingerprint: names and sizes of the file tree down to a fixed
// depth, plus the bytes of well-known project files, hashed with SHA-256.
#include "kit_files.hpp"
#include "identity.hpp"

#include "hash.hpp"
#include "source_file.hpp"
#include "text.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kx::identity {
namespace {

constexpr const char* kIgnoreNames[] = {
    "__pycache__", ".git",          ".svn",        ".hg",         "node_modules", ".venv",
    "venv",        "env",           ".env",        ".tox",        ".pytest_cache", ".mypy_cache",
    ".ruff_cache", "dist",          "build",       "*.egg-info",  ".eggs",        "htmlcov",
    ".coverage",   ".idea",         ".vscode",     kx::kit_files::kStateDir, kx::kit_files::kOutputRoot,
};

constexpr const char* kKeyFiles[] = {
    "requirements.txt", "pyproject.toml", "setup.py", "setup.cfg",    "package.json",
    "Cargo.toml",       "go.mod",         "pom.xml",  "build.gradle", kx::kit_files::kConfigFile,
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

py::str fs_decode(const std::string& bytes) {
    return kx::steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}


// True when `path`, every symbolic link in it followed, lies inside the folder
// `real_root` (itself fully resolved).
bool resolves_inside(const std::string& path, const std::string& real_root) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    std::string r(real);
    std::free(real);
    if (r == real_root) return true;
    std::string prefix = real_root == "/" ? real_root : real_root + "/";
    return r.compare(0, prefix.size(), prefix) == 0;
}

// True when the entry is a symbolic link (its kind read with lstat unless the
// listing told it).
bool is_link(const std::string& path, unsigned char d_type) {
    if (d_type != DT_LNK && d_type != DT_UNKNOWN) return false;
    struct stat lst;
    return ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
}

struct Entry {
    std::string name;
    unsigned char type;
};

// The folder's entries in ascending order of name. A folder below the root
// that cannot be listed, for whatever reason, gives nothing; the root itself
// gives nothing only when permission is missing and raises otherwise.
void list_folder(const std::string& dir, bool is_root, std::vector<Entry>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        int err = errno;
        if (!is_root || err == EACCES || err == EPERM) return;
        kx::files::raise_os_error(err, dir);
    }
    for (;;) {
        errno = 0;
        struct dirent* ent = readdir(d);
        if (!ent) {
            int err = errno;
            closedir(d);
            if (err != 0) {
                out.clear();
                if (is_root) kx::files::raise_os_error(err, dir);
            }
            break;
        }
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        out.push_back(Entry{ent->d_name, ent->d_type});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

struct Walker {
    std::string root;  // resolved
    long long max_depth;
    py::object include_fn;  // None: the native rule
    std::vector<std::string> entries;

    bool include(const std::string& full, const std::string& name) {
        if (include_fn.is_none()) return native_include(name);
        return kx::truthy(include_fn(to_path(fs_decode(full)), fs_decode(name)));
    }

    // Depth first, each folder's entries in name order, without recursion (a
    // deep tree needs no stack). A symbolic link is followed only when its
    // target lies inside the root; one that leads out is skipped like a
    // dangling one. An entry whose kind or size cannot be read is skipped.
    void walk() {
        struct Frame {
            std::string dir, rel;
            long long depth;
            std::vector<Entry> names;
            size_t next = 0;
        };
        if (max_depth < 0) return;
        std::vector<Frame> stack;
        stack.push_back(Frame{root, std::string(), 0, {}, 0});
        list_folder(root, true, stack.back().names);
        size_t visited = 0;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next == f.names.size()) {
                stack.pop_back();
                continue;
            }
            kx::poll_signals(visited);
            const Entry& e = f.names[f.next++];
            std::string full = f.dir == "/" ? f.dir + e.name : f.dir + "/" + e.name;
            if (!include(full, e.name)) continue;
            if (is_link(full, e.type) && !resolves_inside(full, root)) continue;
            struct stat st;
            if (::stat(full.c_str(), &st) != 0) continue;
            std::string child_rel = f.rel.empty() ? e.name : f.rel + "/" + e.name;
            if (S_ISREG(st.st_mode)) {
                entries.push_back("F:" + child_rel + ":" + std::to_string(static_cast<long long>(st.st_size)));
            } else if (S_ISDIR(st.st_mode)) {
                entries.push_back("D:" + child_rel);
                long long depth = f.depth + 1;
                if (depth > max_depth) continue;
                Frame child{full, child_rel, depth, {}, 0};
                list_folder(full, false, child.names);
                stack.push_back(std::move(child));  // `f` and `e` are not used after this
            }
        }
    }
};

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
    w.walk();

    std::sort(w.entries.begin(), w.entries.end());
    kx::hash::Sha256 digest;
    for (const std::string& e : w.entries) digest.update(e);

    // Key files are hashed in pieces, whatever their size. One that cannot be
    // read (or is no regular file, or is a link that leads out of the root)
    // adds nothing: its header is taken back when the read fails part way.
    kx::hash::Sha256 before;
    for (const char* key : kKeyFiles) {
        std::string full = w.root == "/" ? w.root + key : w.root + "/" + key;
        if (is_link(full, DT_UNKNOWN) && !resolves_inside(full, w.root)) continue;
        before.copy_from(digest);
        digest.update(std::string("CONTENT:") + key + ":");
        size_t pieces = 0;
        bool ok = kx::files::read_chunks(full, [&](const char* data, size_t n) {
            digest.update(data, n);
            kx::poll_signals(pieces);
        });
        if (!ok) digest.copy_from(before);
    }
    return py::str(digest.hex().substr(0, 32));
}

}  // namespace kx::identity
