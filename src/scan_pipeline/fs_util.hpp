// File-system helpers of the pipeline: paths as file-system bytes, the
// interpreter's OSError kinds, text checks and the shared streaming atomic writer.
#pragma once

#include "py.hpp"
#include "source_file.hpp"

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

// The kit's one writer of output files (see source_file.hpp): written in
// pieces beside the file it replaces and renamed over it by commit(), links
// followed, a device or FIFO written into; errors name `target`.
class AtomicFile : public kx::files::AtomicWriter {
public:
    explicit AtomicFile(const std::string& target) : AtomicWriter(decode_path(target)) {}
    using AtomicWriter::write;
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
