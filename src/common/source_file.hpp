// Reading files with the interpreter's own behaviour and errors.
//
// Every reader here opens the path without blocking and refuses what is not a
// regular file before reading a byte: a FIFO would block forever and a device
// such as /dev/zero never ends. The refusal is an OSError that names the path:
// IsADirectoryError (EISDIR, "Is a directory") for a folder, OSError (EINVAL,
// "Not a regular file") for anything else. Missing files, missing rights and
// the like raise exactly what the builtin open() raises.
#pragma once

#include "py.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>

namespace kx::files {

// open(path, "r", encoding=encoding).read(), the file closed again whatever
// happens; without an encoding, the builtin open's default. Raises exactly what
// Python raises (FileNotFoundError, IsADirectoryError, UnicodeDecodeError, ...).
py::str read_text(py::handle path, const char* encoding = nullptr);

// open(path, "r", encoding="utf-8").read(): strict decoding, universal newlines,
// a byte-order mark kept as U+FEFF. Raises exactly what Python raises
// (FileNotFoundError, IsADirectoryError, UnicodeDecodeError, ...).
py::str read_text_utf8(py::handle path);

// open(path, "rb").read(): the whole content as bytes.
py::bytes read_bytes(py::handle path);

// The text of a Python source file as the interpreter reads it: the encoding
// comes from a UTF-8 byte-order mark or a coding line in the first two lines
// (as tokenize.detect_encoding decides; UTF-8 without either), the mark is
// dropped, and "\r\n" and lone "\r" become "\n". A file that is not valid in
// its encoding raises UnicodeDecodeError (a line that holds no valid UTF-8
// where a coding line is looked for included), an unknown coding name or a
// mark with another coding the interpreter's SyntaxError. Every reader of
// Python source uses this.
py::str read_python_source(py::handle path);

// The same rules applied to bytes already read.
py::str decode_python_source(py::handle data);

// Older name of read_python_source.
py::str read_source_utf8(py::handle path);

// True when the path names a regular file (following symbolic links).
bool is_regular_file(py::handle path);

// ---- plain file-system paths (bytes as the file system takes them) ---------

// open(2) for reading that never blocks on a FIFO or a device, followed by a
// check of what was opened: the descriptor of a regular file (blocking mode
// again, close-on-exec), or -1 with errno set (EISDIR for a folder, EINVAL for
// anything else that is not a regular file, the open error otherwise). `st`,
// when given, receives the file's status.
int open_regular(const char* path, struct stat* st = nullptr);

// Feeds the content of a regular file to `sink` in pieces of at most
// `chunk_size` bytes, without holding more than one piece in memory. False,
// with errno set, when the file cannot be opened as a regular file or reading
// fails (the pieces fed so far stay fed).
bool read_chunks(const std::string& path, const std::function<void(const char*, size_t)>& sink,
                 size_t chunk_size = size_t(1) << 20);

}  // namespace kx::files

namespace kx::files {

// Replaces the file at `path` with `data` (a bytes object) so that no reader
// ever sees it half written: the bytes go to a new temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over the
// target. On any failure the temporary file is removed, an existing target is
// left as it was, and the interpreter's own error (OSError and its kind) is
// raised. A symbolic link at `path` is replaced by the file, not followed.
// `mode` is the new file's permission bits (less the process umask).
void write_bytes_atomic(py::handle path, py::handle data, int mode = 0666);

// The same file replacement for content that comes in pieces: the temporary
// file is created beside `path` at construction, write() appends any
// bytes-like object, commit() flushes it to disk and renames it over the
// target. abort() (and the destructor of an uncommitted writer) closes and
// removes the temporary file, leaving the target as it was. Errors are the
// interpreter's own, naming the target rather than the temporary file.
class AtomicWriter {
public:
    explicit AtomicWriter(py::handle path, int mode = 0666);
    AtomicWriter(const AtomicWriter&) = delete;
    AtomicWriter& operator=(const AtomicWriter&) = delete;
    ~AtomicWriter();
    void write(py::handle data);
    void commit();
    void abort();

private:
    [[noreturn]] void fail(py::error_already_set& e);
    py::object target_, tmp_, file_;
    bool open_ = false;
};

// The same for a str, encoded first (strictly: a lone surrogate raises the
// interpreter's UnicodeEncodeError before anything is written). No newline
// translation: "\n" stays "\n".
void write_text_atomic(py::handle path, py::handle text, const char* encoding = "utf-8", int mode = 0666);

}  // namespace kx::files
