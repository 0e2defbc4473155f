// File-system helpers of the pipeline: paths as file-system bytes, the
// interpreter's OSError kinds, text checks and a streaming atomic writer.
#pragma once

#include "py.hpp"

#include <string>
#include <string_view>

namespace kx::pipeline::fs {

// os.fsencode(os.fspath(path)) as bytes.
std::string encode_path(py::handle path);
// os.fsdecode(bytes)
py::str decode_path(std::string_view bytes);

// OSError (the kind that errno maps to) naming the path, as the interpreter raises it.
[[noreturn]] void raise_os_error(int err, std::string_view path);

// True when every byte is below 0x80.
bool is_ascii(const char* p, size_t n);
// True when the bytes decode as strict UTF-8 (the interpreter's decoder).
bool valid_utf8(const char* p, size_t n);

// The folder part and the last part of a path ("" and "." are the working folder).
std::string dirname_of(const std::string& path);

// Opens a path for reading without blocking on FIFOs or devices; raises
// OSError when it cannot be opened, and IsADirectoryError / OSError when it
// is not a regular file. With no_follow, a symbolic link at the last part is
// refused (ELOOP). Returns the descriptor.
int open_regular(const std::string& path, bool no_follow);

// Reads exactly what read() returns until end of file or `limit` bytes, retrying on EINTR.
// Returns false (errno set) on a read error.
bool read_up_to(int fd, std::string& out, size_t limit);

// Writes a file in pieces so that no reader ever sees it half written: the
// bytes go to a new hidden file beside the target, which is flushed and
// renamed over the target by commit(). Without commit() (an error on the way)
// the temporary file is removed and the target stays as it was.
class AtomicFile {
public:
    explicit AtomicFile(std::string target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view bytes);
    // Appends everything from `fd` (read from its start).
    void append_from(int fd);
    void commit();

private:
    void flush_buffer();
    std::string target_;
    std::string tmp_;
    int fd_ = -1;
    std::string buffer_;
};

// An unnamed scratch file in a folder (removed when closed); returns its descriptor.
int scratch_file(const std::string& folder);

// RAII close of a descriptor.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace kx::pipeline::fs
