#include "line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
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
        const char* base = buf_.get();
        const char* found = size_ > searched_ ? line_end(base + searched_, base + size_) : nullptr;
        size_t end = found ? static_cast<size_t>(found - base) : std::string::npos;
        // A "\r" at the end of what has been read may be the first half of "\r\n".
        if (found && !(*found == '\r' && end + 1 == size_ && !eof_)) {
            line = std::string_view(base + pos_, end - pos_);
            pos_ = end + ((*found == '\r' && end + 1 < size_ && base[end + 1] == '\n') ? 2 : 1);
            searched_ = pos_;
            return true;
        }
        if (eof_) {
            if (pos_ >= size_) return false;
            line = std::string_view(base + pos_, size_ - pos_);
            pos_ = searched_ = size_;
            return true;
        }
        // Nothing before `searched_` holds a line end: keep the line's start and read on.
        searched_ = (found ? end : size_) - pos_;
        if (pos_) std::memmove(buf_.get(), base + pos_, size_ - pos_);
        size_ -= pos_;
        pos_ = 0;
        fill();
    }
}

void LineReader::fill() {
    if (cap_ - size_ < kBlock) {
        // realloc: a large buffer grows in place where it can (its pages kept,
        // nothing copied).
        size_t cap = std::max(cap_ * 2, size_ + kBlock);
        char* grown = static_cast<char*>(std::realloc(buf_.get(), cap));
        if (!grown) throw std::bad_alloc();
        buf_.release();
        buf_.reset(grown);
        cap_ = cap;
    }
    for (;;) {
        ssize_t n = ::read(fd_, buf_.get() + size_, kBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category());
        size_ += static_cast<size_t>(n);
        if (n == 0) eof_ = true;
        return;
    }
}

}  // namespace kx::files
