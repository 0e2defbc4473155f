// Removes from a digest written by the digest library the file sections that
// the kit's own digest leaves out, so that neither secrets nor the kit's own
// files are uploaded with it.
#include "digest_rules.hpp"
#include "fs_util.hpp"
#include "pipeline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kx::pipeline {
namespace {

std::string_view without_eol(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool is_rule(std::string_view line) {
    line = without_eol(line);
    if (line.size() < 8) return false;
    return line.find_first_not_of('=') == std::string_view::npos;
}

std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = slash + 1;
    }
    return parts;
}

struct Rules {
    std::vector<std::string> output_parts;  // the output folder, relative to the repository
    mutable kx::files::VirtualEnvs venvs;    // below the repository

    bool drop(std::string_view path) const {
        if (venvs.contains(path)) return true;
        std::vector<std::string_view> parts = parts_of(path);
        for (size_t i = 0; i < parts.size(); ++i) {
            if (digest::excluded_any(parts[i])) return true;
            if (i + 1 < parts.size() && digest::excluded_folder(parts[i])) return true;
        }
        if (output_parts.empty()) return parts.size() == 1 && digest::pipeline_output(parts[0]);
        if (parts.size() <= output_parts.size()) return false;
        for (size_t i = 0; i < output_parts.size(); ++i)
            if (parts[i] != output_parts[i]) return false;
        return true;
    }
};

// Lines of a file, read in blocks; each line keeps its "\n".
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            size_t nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                line.append(buf_, pos_, nl + 1 - pos_);
                pos_ = nl + 1;
                return true;
            }
            line.append(buf_, pos_, std::string::npos);
            buf_.clear();
            pos_ = 0;
            if (eof_) return !line.empty();
            char block[1 << 16];
            ssize_t n = ::read(fd_, block, sizeof block);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category());
            }
            if (n == 0) eof_ = true;
            buf_.append(block, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
};

}  // namespace

void filter_digest_sections(py::object repo_path, py::object digest_path) {
    std::string target = fs::encode_path(digest_path);
    struct stat st;
    if (stat(target.c_str(), &st) != 0) return;  // nothing was written

    char buf[PATH_MAX];
    std::string given = fs::encode_path(repo_path);
    std::string root = realpath(given.empty() ? "." : given.c_str(), buf) ? std::string(buf) : given;
    Rules rules{{}, kx::files::VirtualEnvs(root)};
    std::string out_folder =
        realpath(fs::dirname_of(target).c_str(), buf) ? std::string(buf) : fs::dirname_of(target);
    if (out_folder != root) {
        std::string prefix = root == "/" ? root : root + "/";
        if (out_folder.compare(0, prefix.size(), prefix) == 0) {
            for (std::string_view p : parts_of(std::string_view(out_folder).substr(prefix.size())))
                rules.output_parts.emplace_back(p);
        } else {
            rules.output_parts.emplace_back("");  // outside the repository: matches no path
        }
    }

    fs::Fd in(fs::open_regular(target, false));
    fs::AtomicFile out(target);
    LineReader reader(in.fd);
    std::string a, b, c;
    bool keep = true;
    try {
        bool have_a = reader.next(a);
        while (have_a) {
            // A section starts with a rule, "FILE: <path>" and another rule.
            if (is_rule(a)) {
                bool have_b = reader.next(b);
                if (have_b && without_eol(b).substr(0, 6) == "FILE: ") {
                    bool have_c = reader.next(c);
                    if (have_c && is_rule(c)) {
                        keep = !rules.drop(without_eol(b).substr(6));
                        if (keep) {
                            out.write(a);
                            out.write(b);
                            out.write(c);
                        }
                        have_a = reader.next(a);
                        continue;
                    }
                    if (keep) {
                        out.write(a);
                        out.write(b);
                    }
                    if (!have_c) break;
                    a.swap(c);
                    continue;
                }
                if (keep) out.write(a);
                if (!have_b) break;
                a.swap(b);
                continue;
            }
            if (keep) out.write(a);
            have_a = reader.next(a);
        }
    } catch (const std::system_error& e) {
        fs::raise_os_error(e.code().value(), target);
    }
    out.commit();
}

}  // namespace kx::pipeline
