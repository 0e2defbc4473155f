// Reading files with the interpreter's own behaviour and errors.
#pragma once

#include "py.hpp"

namespace kx::files {

// open(path, "r", encoding=encoding).read(), the file closed again whatever
// happens; without an encoding, the builtin open's default. Raises exactly what
// Python raises (FileNotFoundError, IsADirectoryError, UnicodeDecodeError, ...).
py::str read_text(py::handle path, const char* encoding = nullptr);

// open(path, "r", encoding="utf-8").read(): strict decoding, universal newlines,
// a byte-order mark kept as U+FEFF. Raises exactly what Python raises
// (FileNotFoundError, IsADirectoryError, UnicodeDecodeError, ...).
py::str read_text_utf8(py::handle path);

// As read_text_utf8, but a leading UTF-8 byte-order mark is dropped, as the
// interpreter does when it reads a source file.
py::str read_source_utf8(py::handle path);

// True when the path names a regular file (following symbolic links).
bool is_regular_file(py::handle path);

}  // namespace kx::files

namespace kx::files {

// Replaces the file at `path` with `data` (a bytes object) so that no reader
// ever sees it half written: the bytes go to a new temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over the
// target. On any failure the temporary file is removed, an existing target is
// left as it was, and the interpreter's own error (OSError and its kind) is
// raised. A symbolic link at `path` is replaced by the file, not followed.
void write_bytes_atomic(py::handle path, py::handle data);

// The same for a str, encoded first (strictly: a lone surrogate raises the
// interpreter's UnicodeEncodeError before anything is written). No newline
// translation: "\n" stays "\n".
void write_text_atomic(py::handle path, py::handle text, const char* encoding = "utf-8");

}  // namespace kx::files
