#include "line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kx::files {

namespace {

// The first "\r" or "\n" in [from, to), or null. Two scans with memchr: the
// one for "\r" stops at the first "\n", so text without "\r" costs little more
// than one.
const char* line_end(const char* from, const char* to) {
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(to - from)));
    const char* stop = nl ? nl : to;
    const char* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<size_t>(stop - from)));
    return cr ? cr : nl;
}

}  // namespace

bool LineReader::next(std::string_view& line) {
    for (;;) {
        const char* base = buf_.data();
        const char* found = line_end(base + searched_, base + buf_.size());
        size_t end = found ? static_cast<size_t>(found - base) : std::string::npos;
        // A "\r" at the end of what has been read may be the first half of "\r\n".
        if (found && !(*found == '\r' && end + 1 == buf_.size() && !eof_)) {
            line = std::string_view(buf_).substr(pos_, end - pos_);
            pos_ = end + ((*found == '\r' && end + 1 < buf_.size() && buf_[end + 1] == '\n') ? 2 : 1);
            searched_ = pos_;
            return true;
        }
        if (eof_) {
            if (pos_ >= buf_.size()) return false;
            line = std::string_view(buf_).substr(pos_);
            pos_ = searched_ = buf_.size();
            return true;
        }
        // Nothing before `searched_` holds a line end: keep the line's start and read on.
        searched_ = (found ? end : buf_.size()) - pos_;
        buf_.erase(0, pos_);
        pos_ = 0;
        fill();
    }
}

void LineReader::fill() {
    size_t old = buf_.size();
    buf_.resize(old + kBlock);
    for (;;) {
        ssize_t n = ::read(fd_, &buf_[old], kBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            buf_.resize(old);
            throw std::system_error(err, std::generic_category());
        }
        buf_.resize(old + static_cast<size_t>(n));
        if (n == 0) eof_ = true;
        return;
    }
}

}  // namespace kx::files
