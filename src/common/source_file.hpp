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

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kx::files {

// Closes a descriptor when it goes out of scope (nothing for -1).
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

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

// A descriptor (close-on-exec) for reading the regular file that `path` (str,
// bytes or path-like) names, raising what open() raises for it
// (FileNotFoundError, PermissionError, ...) and IsADirectoryError / OSError
// EINVAL for what is not a regular file. The caller closes it.
int open_for_reading(py::handle path, struct stat* st = nullptr);

// ---- plain file-system paths (bytes as the file system takes them) ---------

// open(2) for reading that never blocks on a FIFO or a device, followed by a
// check of what was opened: the descriptor of a regular file (blocking mode
// again, close-on-exec), or -1 with errno set (EISDIR for a folder, EINVAL for
// anything else that is not a regular file, the open error otherwise). `st`,
// when given, receives the file's status.
int open_regular(const char* path, struct stat* st = nullptr, bool no_follow = false);

// open_regular that raises instead: OSError naming the path, IsADirectoryError
// for a folder and OSError (EINVAL, "Not a regular file") for any other file
// that is not a regular one. With no_follow, a symbolic link at the last part
// is refused (ELOOP).
int open_regular_or_raise(const std::string& path, bool no_follow = false);

// OSError of the kind that errno `err` maps to, as the interpreter raises it,
// naming the path: `path` as file-system bytes (shown as os.fsdecode shows
// them), or the path object as given.
[[noreturn]] void raise_os_error(int err, std::string_view path);
[[noreturn]] void raise_os_error(int err, py::handle filename);

// The `size` bytes of the descriptor's file from offset `start` into `out`
// (replacing what it held), read without moving the file position. Throws
// std::system_error for a failed read; false when the file ends first.
bool read_at(int fd, uint64_t start, size_t size, std::string& out);

// Feeds the content of a regular file to `sink` in pieces of at most
// `chunk_size` bytes, without holding more than one piece in memory. False,
// with errno set, when the file cannot be opened as a regular file or reading
// fails (the pieces fed so far stay fed).
bool read_chunks(const std::string& path, const std::function<void(const char*, size_t)>& sink,
                 size_t chunk_size = size_t(1) << 20);

// ---- virtual environments --------------------------------------------------

// True when the folder `folder` (a file-system path) is a virtual environment:
// it holds a regular file named "pyvenv.cfg" (a link to one counts), whatever
// the folder itself is called. The scanner and the digest skip such folders:
// they hold what was installed, not what the user wrote.
bool is_virtual_env(const std::string& folder);

// The same test for the folders of many paths below one root, each folder
// looked at once.
class VirtualEnvs {
public:
    explicit VirtualEnvs(std::string root) : root_(std::move(root)) {}
    // True when a folder of `below` (a "/"-separated path relative to the
    // root; every part but the last) is a virtual environment. The root itself
    // is never tested: a folder the user names is scanned, whatever it holds.
    bool contains(std::string_view below);
    // is_virtual_env(folder), remembered.
    bool at(const std::string& folder);

private:
    std::string root_;
    std::unordered_map<std::string, bool> seen_;
};

}  // namespace kx::files

namespace kx::files {

// What the writers below do with a path that does not name a regular file.
enum class Target {
    // As open() for writing: symbolic links at the path are followed, and the
    // file they lead to is replaced (the links stay links; a dangling link gets
    // its target created). A device, a FIFO or another special file is written
    // into directly, never replaced: `--out /dev/null` discards the output and
    // leaves the null device in place.
    follow,
    // Links followed as above, but anything other than a regular file at the
    // end of them is refused (OSError EINVAL "Not a regular file") before a
    // byte is written. For files that hold a secret.
    regular_only,
    // The entry at the path itself, whatever it is (a symbolic link, a FIFO, a
    // device node), is replaced by the new file; links are not followed. For
    // the kit's own files inside a folder that it does not own.
    replace,
};

// Replaces the file at `path` with `data` (a bytes-like object) so that no
// reader ever sees it half written: the bytes go to a new temporary file in
// the folder of the file being replaced, are flushed to disk, and the temporary
// file is renamed over it. On any failure the temporary file is removed, an
// existing file is left as it was, and the interpreter's own error (OSError and
// its kind, naming `path`) is raised: IsADirectoryError for a folder. `target`
// says what happens when `path` is a symbolic link or a special file; written
// into directly, a special file gets the bytes as they come (no temporary
// file, no flush to disk). `mode` is a new file's permission bits (less the
// process umask).
void write_bytes_atomic(py::handle path, py::handle data, int mode = 0666, Target target = Target::follow);

// The same file replacement for content that comes in pieces: the temporary
// file (or the special file written into) is opened at construction, write()
// appends bytes (held in a buffer of its own and written in large pieces),
// append_from() the content of another descriptor, commit() flushes it to disk
// and renames it over the file being replaced. abort() (and the destructor of
// an uncommitted writer) closes and removes the temporary file, leaving the
// earlier file as it was. Errors are the interpreter's own, naming the path as
// given rather than the temporary file; os.open, os.fsync and os.replace are
// looked up when called.
class AtomicWriter {
public:
    explicit AtomicWriter(py::handle path, int mode = 0666, Target target = Target::follow);
    AtomicWriter(const AtomicWriter&) = delete;
    AtomicWriter& operator=(const AtomicWriter&) = delete;
    ~AtomicWriter();
    // Any bytes-like object.
    void write(py::handle data);
    void write(std::string_view bytes);
    // Everything from the descriptor `fd`, read from its start.
    void append_from(int fd);
    // The bytes written so far.
    uint64_t size() const { return written_ + buffer_.size(); }
    // Whether what is written can be cut back (a temporary file, not a special
    // file written into).
    bool rewindable() const { return pending_; }
    // Cuts what is written back to its first `size` bytes, so that the next
    // write follows them (a temporary file only: see rewindable()).
    void truncate(uint64_t size);
    // Whether writes keep the interpreter lock (off by default): on for a
    // caller that writes while it holds references borrowed from objects that
    // another thread could change meanwhile.
    void keep_lock(bool keep) { keep_lock_ = keep; }
    void commit();
    void abort();

private:
    [[noreturn]] void fail(py::error_already_set& e);
    [[noreturn]] void fail_errno(int err);
    void flush_buffer();
    void write_out(const char* data, size_t size);
    py::object shown_;        // the path as given (os.fspath)
    std::string final_path_;  // the file replaced or written into (links followed)
    std::string tmp_path_;    // the temporary file; empty when writing into a special file
    int fd_ = -1;
    bool pending_ = false;    // the temporary file exists
    bool keep_lock_ = false;
    uint64_t written_ = 0;    // bytes handed to the file (not counting buffer_)
    std::string buffer_;
};

// The same for a str, encoded first (strictly: a lone surrogate raises the
// interpreter's UnicodeEncodeError before anything is written). No newline
// translation: "\n" stays "\n".
void write_text_atomic(py::handle path, py::handle text, const char* encoding = "utf-8", int mode = 0666,
                       Target target = Target::follow);

}  // namespace kx::files
