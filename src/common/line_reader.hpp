// Reading a file line by line in large blocks, as universal newlines split it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace kx::files {

// The lines of an open descriptor, read from its current position in blocks
// of 1 MiB: each line ends at "\n", "\r\n" or a lone "\r" (the line ends the
// interpreter's text files translate), and is given without its end; a last
// line without an end counts when it is not empty. Only the line being read
// and one block are held. A read error throws std::system_error with errno.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line, valid until the next call; false at the end.
    bool next(std::string_view& line);

private:
    void fill();

    static constexpr size_t kBlock = size_t(1) << 20;
    int fd_;
    // The bytes read and kept: buf_[0, size_) of a buffer of cap_ bytes (left
    // uninitialised beyond size_, so that reading on costs no clearing).
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> buf_;
    size_t size_ = 0;
    size_t cap_ = 0;
    size_t pos_ = 0;       // start of the next line in buf_
    size_t searched_ = 0;  // buf_[pos_, searched_) holds no line end
    bool eof_ = false;
};

}  // namespace kx::files
