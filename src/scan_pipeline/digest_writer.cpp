// The kit's own repository digest: a "Directory structure:" tree of the files
// it holds, then each text file under a "FILE: <path>" header between two rules
// of 48 "=", its credentials redacted and its header-like lines escaped
// (digest_redact.hpp). Files are read and written one at a time; only names
// are kept in memory. Inside a pipeline run the digest is kept whole instead,
// and handed on with the file to the preprocessor, which reads it whole next.
#include "digest_redact.hpp"
#include "digest_rules.hpp"
#include "fs_util.hpp"
#include "handoff.hpp"
#include "kit_files.hpp"
#include "pipeline.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

namespace kx::pipeline {
namespace {

const std::string kRule(48, '=');

struct Node {
    std::string name;
    std::string path;  // where to read it (symbolic links resolved)
    bool folder = false;
    bool included = false;
    std::vector<Node> children;
};

using DevIno = std::pair<dev_t, ino_t>;

struct Walker {
    std::string root;  // resolved, no trailing "/" except for "/" itself
    DevIno output_folder;
    std::string output_real;  // the output folder, resolved
    bool root_is_output = false;
    std::set<DevIno> seen_folders;
    kx::files::VirtualEnvs venvs{std::string()};  // below the root, set with it

    bool inside_root(const std::string& resolved) const {
        if (root == "/") return true;
        return resolved == root ||
               (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
                resolved[root.size()] == '/');
    }

    static bool usable_name(const std::string& name) {
        // A name that would break the digest's line structure (a line break
        // of any kind a line splitter knows: it could forge a header), or
        // that has no UTF-8 form, is not listed.
        return !digest::has_line_break(name) && kx::text::valid_utf8(name);
    }

    // True when what a symbolic link points at (`resolved`, inside the
    // repository) is left out: an entry the digest leaves out, anything in
    // a folder it leaves out or in a virtual environment, or the kit's own
    // output.
    bool target_excluded(const std::string& resolved, bool folder) {
        if (resolved == root) return false;
        std::string_view rel(resolved);
        rel.remove_prefix(root == "/" ? 1 : root.size() + 1);
        if (digest::excluded_path(rel, folder) || venvs.contains(rel)) return true;
        if (root_is_output && rel.find('/') == std::string_view::npos && digest::pipeline_output(rel)) return true;
        return !root_is_output && !output_real.empty() && resolved.size() > output_real.size() &&
               resolved.compare(0, output_real.size(), output_real) == 0 &&
               (output_real == "/" || resolved[output_real.size()] == '/');
    }

    std::vector<Node> walk(const std::string& folder, bool at_root) {
        std::vector<std::string> names;
        DIR* d = opendir(folder.c_str());
        if (!d) {
            if (at_root) kx::files::raise_os_error(errno, folder);
            return {};
        }
        for (;;) {
            errno = 0;
            struct dirent* ent = readdir(d);
            if (!ent) break;
            std::string name(ent->d_name);
            if (name == "." || name == "..") continue;
            names.push_back(std::move(name));
        }
        closedir(d);
        std::sort(names.begin(), names.end());

        std::vector<Node> nodes;
        for (const std::string& name : names) {
            if (!usable_name(name) || digest::excluded_any(name)) continue;
            if (at_root && root_is_output && digest::pipeline_output(name)) continue;
            std::string full = folder == "/" ? "/" + name : folder + "/" + name;
            struct stat st;
            if (lstat(full.c_str(), &st) != 0) continue;
            std::string read_path = full;
            if (S_ISLNK(st.st_mode)) {
                // Followed only when the target lies inside the repository.
                char* resolved = realpath(full.c_str(), nullptr);
                if (!resolved) continue;
                read_path = resolved;
                std::free(resolved);
                if (!inside_root(read_path) || stat(read_path.c_str(), &st) != 0) continue;
                // What it points at is held to the same exclusions as a name.
                if (target_excluded(read_path, S_ISDIR(st.st_mode))) continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (digest::excluded_folder(name) || kx::files::is_virtual_env(read_path)) continue;
                DevIno id{st.st_dev, st.st_ino};
                if (id == output_folder || !seen_folders.insert(id).second) continue;
                Node n;
                n.name = name;
                n.path = read_path;
                n.folder = true;
                n.children = walk(read_path, false);
                if (!n.children.empty()) nodes.push_back(std::move(n));
            } else if (S_ISREG(st.st_mode)) {
                Node n;
                n.name = name;
                n.path = read_path;
                nodes.push_back(std::move(n));
            }
        }
        return nodes;
    }
};

// The file sections kept in memory, in a bytes object grown in place (large
// blocks are moved by remapping, not copied), with room left for the tree
// that goes before them.
struct Kept {
    PyObject* bytes = nullptr;  // owned; its size is the room reserved
    size_t used = 0;

    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() { Py_XDECREF(bytes); }

    void resize(size_t size) {
        if (!bytes) {
            bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
            if (!bytes) throw py::error_already_set();
            return;
        }
        if (kx::compat::resize_bytes(&bytes, static_cast<Py_ssize_t>(size)) < 0) throw py::error_already_set();
    }
    void append(const std::string& data) {
        if (!bytes || used + data.size() > static_cast<size_t>(PyBytes_GET_SIZE(bytes)))
            resize(std::max(used + data.size(), 2 * used + (size_t(1) << 20)));
        std::memcpy(PyBytes_AS_STRING(bytes) + used, data.data(), data.size());
        used += data.size();
    }
    // The bytes object of `head` followed by what was kept.
    py::object with_head(const std::string& head) {
        resize(head.size() + used);
        char* d = PyBytes_AS_STRING(bytes);
        std::memmove(d + head.size(), d, used);
        std::memcpy(d, head.data(), head.size());
        used += head.size();
        return kx::steal(std::exchange(bytes, nullptr));
    }
};

struct Writer {
    int body;  // scratch file that receives the file sections (-1: kept in `kept` instead)
    size_t max_size;
    size_t files = 0;
    std::string pending;
    Kept* kept = nullptr;

    void flush() {
        if (kept) {
            kept->append(pending);
            pending.clear();
            return;
        }
        const char* p = pending.data();
        size_t n = pending.size();
        while (n) {
            ssize_t w = ::write(body, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category());
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        pending.clear();
    }

    // The section of one file, when it is a regular text file within the size limit.
    bool add_file(const Node& n, const std::string& rel) {
        int fd;
        do {
            fd = ::open(n.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return false;
        fs::Fd guard(fd);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (static_cast<unsigned long long>(st.st_size) > max_size) return false;
        std::string content;
        content.reserve(static_cast<size_t>(st.st_size));
        if (!fs::read_up_to(fd, content, max_size + 1) || content.size() > max_size) return false;
        // Binary: a NUL byte, or bytes that are not UTF-8 text.
        if (std::memchr(content.data(), '\0', content.size())) return false;
        if (!kx::text::valid_utf8(content)) return false;

        pending += kRule;
        pending += "\nFILE: ";
        pending += rel;
        pending += '\n';
        pending += kRule;
        pending += '\n';
        digest::append_file_text(rel, content, pending);
        if (!content.empty() && content.back() != '\n') pending += '\n';
        pending += '\n';
        if (pending.size() >= (size_t(1) << 20)) flush();
        ++files;
        return true;
    }

    // Sections in tree order; marks what went in and drops folders left empty.
    void add_all(std::vector<Node>& nodes, const std::string& prefix) {
        for (Node& n : nodes) {
            std::string rel = prefix.empty() ? n.name : prefix + "/" + n.name;
            if (n.folder) {
                add_all(n.children, rel);
                n.included = !n.children.empty();
            } else {
                n.included = add_file(n, rel);
            }
        }
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [](const Node& n) { return !n.included; }),
                    nodes.end());
    }
};

void render_tree(const std::vector<Node>& nodes, const std::string& indent, std::string& out) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        bool last = i + 1 == nodes.size();
        out += indent;
        out += last ? "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 " : "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
        out += nodes[i].name;
        if (nodes[i].folder) {
            out += "/\n";
            render_tree(nodes[i].children, indent + (last ? "    " : "\xE2\x94\x82   "), out);
        } else {
            out += '\n';
        }
    }
}

// The folder's own name for the top of the tree, with any byte that is not
// UTF-8 shown as "?".
std::string display_name(const std::string& root) {
    std::string name = root == "/" ? root : root.substr(root.rfind('/') + 1);
    if (kx::text::valid_utf8(name)) return name;
    for (char& c : name)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return name;
}

}  // namespace

py::str write_repository_digest(py::object repo_path, py::object output_path) {
    size_t max_size;
    {
        py::object limit = self_attr("DIGEST_MAX_FILE_SIZE");
        long long v = limit.cast<long long>();
        max_size = v < 0 ? 0 : static_cast<size_t>(v);
    }
    std::string given = fs::encode_path(repo_path);
    if (given.empty()) given = ".";
    char buf[PATH_MAX];
    if (!realpath(given.c_str(), buf)) kx::files::raise_os_error(errno, given);
    Walker walker;
    walker.root = buf;
    walker.venvs = kx::files::VirtualEnvs(walker.root);

    std::string target = fs::encode_path(output_path);
    std::string out_folder = fs::dirname_of(target);
    struct stat st;
    if (stat(out_folder.c_str(), &st) != 0) kx::files::raise_os_error(errno, out_folder);
    walker.output_folder = {st.st_dev, st.st_ino};
    // Links into the output folder are left out when it lies inside the
    // repository; a folder that holds the repository says nothing of a link.
    if (realpath(out_folder.c_str(), buf) && walker.inside_root(buf) && walker.root != buf) walker.output_real = buf;
    if (stat(walker.root.c_str(), &st) != 0) kx::files::raise_os_error(errno, walker.root);
    if (!S_ISDIR(st.st_mode)) kx::files::raise_os_error(ENOTDIR, walker.root);
    walker.root_is_output = DevIno{st.st_dev, st.st_ino} == walker.output_folder;
    walker.seen_folders.insert({st.st_dev, st.st_ino});

    std::vector<Node> tree = walker.walk(walker.root, true);

    // Within a pipeline run the sections stay in memory, to be handed on.
    const bool hand_on = kx::handoff::open();
    fs::Fd body(hand_on ? -1 : fs::scratch_file(out_folder));
    Kept kept;
    Writer writer{body.fd, max_size, 0, std::string(), hand_on ? &kept : nullptr};
    try {
        writer.add_all(tree, "");
        writer.flush();
    } catch (const std::system_error& e) {
        kx::files::raise_os_error(e.code().value(), target);
    }

    std::string name = display_name(walker.root);
    std::string head = "Directory structure:\n\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 " + name + (name == "/" ? "" : "/");
    head += '\n';
    render_tree(tree, "    ", head);
    head += '\n';

    py::object shown = fs::decode_path(target);
    if (hand_on) {
        // The file's bytes as one object: written, then left for the preprocessor.
        py::object image = kept.with_head(head);
        kx::files::AtomicWriter out(shown);
        out.write(std::string_view(PyBytes_AS_STRING(image.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(image.ptr()))));
        out.commit();
        kx::handoff::offer(kx::kit_files::kDigestText, shown, image);
    } else {
        kx::files::AtomicWriter out(shown);
        out.write(head);
        out.append_from(body.fd);
        out.commit();
    }

    py::str summary = py::str("Directory: {}\nFiles analyzed: {}").format(fs::decode_path(name), writer.files);
    return summary;
}

}  // namespace kx::pipeline
