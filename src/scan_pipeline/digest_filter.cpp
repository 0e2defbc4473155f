// Holds a digest written by the digest library to the rules of the kit's own
// digest, so that neither secrets nor the kit's own files are uploaded with
// it: removes the file sections that the kit's digest leaves out (by their
// path and by what the path leads to), redacts credentials in the rest and
// escapes header-like lines of their text (digest_redact.hpp).
#include "digest_redact.hpp"
#include "digest_rules.hpp"
#include "fs_util.hpp"
#include "pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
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

// The header lines "FILE: <path>" that a file's own text holds between two
// rule lines (lines split at "\n", "\r\n" and "\r"), with how often each
// stands there. The digest library copies them into the file's section,
// where they must stay text: only a header that is not among them opens a
// new section.
std::unordered_map<std::string, size_t> own_headers(const std::string& path) {
    std::unordered_map<std::string, size_t> found;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return found;
    fs::Fd guard(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return found;
    LineReader reader(fd);
    std::string line, prev, before;  // the last three parts, newest first
    bool have_prev = false, have_before = false;
    auto part = [&](std::string_view text) {
        if (have_before && have_prev && is_rule(before) && is_rule(text) && prev.compare(0, 6, "FILE: ") == 0)
            ++found[prev];
        before.swap(prev);
        prev.assign(text);
        have_before = have_prev;
        have_prev = true;
    };
    try {
        while (reader.next(line)) {
            std::string_view rest = line;
            if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
            for (;;) {
                size_t cr = rest.find('\r');
                part(rest.substr(0, cr));
                if (cr == std::string_view::npos) break;
                rest.remove_prefix(cr + 1);
                if (rest.empty()) break;  // "\r\n" ends the line
            }
        }
    } catch (const std::system_error&) {
        // Unreadable: nothing of it is taken for text.
    }
    return found;
}

struct Section {
    std::string header;  // its rule, "FILE: <path>" and rule lines
    std::string path;
    bool keep = false;
    std::string text;
    std::unordered_map<std::string, size_t> own_headers;  // header lines of the file's own text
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
    std::string root_prefix = root == "/" ? root : root + "/";

    // Opens a section: whether it stays (its path, and what the path leads to
    // in the repository, held to the digest's exclusions) and the header lines
    // of its file's own text (also of a file that is left out: they tell where
    // its text ends).
    auto open_section = [&](Section& s, std::string_view path) {
        s.path.assign(path);
        s.text.clear();
        s.own_headers.clear();
        s.keep = !rules.drop(path) && !digest::has_line_break(path);
        std::string full = root_prefix + s.path;
        char* resolved = realpath(full.c_str(), nullptr);
        if (!resolved) return;  // not in the repository as named: judged by its name
        std::string real(resolved);
        std::free(resolved);
        struct stat rst;
        bool folder = stat(real.c_str(), &rst) == 0 && S_ISDIR(rst.st_mode);
        if (!folder) s.own_headers = own_headers(real);
        if (real == root) return;
        if (real.compare(0, root_prefix.size(), root_prefix) != 0) {
            s.keep = false;  // leads out of the repository
            return;
        }
        std::string_view rel = std::string_view(real).substr(root_prefix.size());
        if (digest::excluded_path(rel, folder) || rules.drop(rel)) s.keep = false;
    };

    fs::Fd in(fs::open_regular(target, false));
    fs::AtomicFile out(target);
    LineReader reader(in.fd);
    Section section;
    bool in_section = false;
    std::string piece;
    auto close_section = [&]() {
        if (!in_section || !section.keep) return;
        out.write(section.header);
        piece.clear();
        digest::append_file_text(section.path, section.text, piece);
        out.write(piece);
    };
    auto add_text = [&](const std::string& line) {
        if (in_section) {
            section.text += line;
        } else {
            piece.clear();
            digest::append_escaped(line, piece);
            out.write(piece);
        }
    };

    std::string a, b, c;
    try {
        bool have_a = reader.next(a);
        while (have_a) {
            // A section starts with a rule, "FILE: <path>" and another rule,
            // unless the text of the file being copied holds those three lines.
            if (is_rule(a)) {
                bool have_b = reader.next(b);
                if (have_b && without_eol(b).substr(0, 6) == "FILE: ") {
                    bool have_c = reader.next(c);
                    if (have_c && is_rule(c)) {
                        std::string key(without_eol(b));
                        auto own = in_section ? section.own_headers.find(key) : section.own_headers.end();
                        if (own != section.own_headers.end() && own->second > 0) {
                            --own->second;
                            section.text += a;
                            section.text += b;
                            section.text += c;
                        } else {
                            close_section();
                            in_section = true;
                            section.header = a + b + c;
                            open_section(section, without_eol(b).substr(6));
                        }
                        have_a = reader.next(a);
                        continue;
                    }
                    add_text(a);
                    add_text(b);
                    if (!have_c) break;
                    a.swap(c);
                    continue;
                }
                add_text(a);
                if (!have_b) break;
                a.swap(b);
                continue;
            }
            add_text(a);
            have_a = reader.next(a);
        }
        close_section();
    } catch (const std::system_error& e) {
        fs::raise_os_error(e.code().value(), target);
    }
    out.commit();
}

}  // namespace kx::pipeline
