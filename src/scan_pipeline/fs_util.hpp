// File-system helpers of the pipeline: paths as file-system bytes, the
// interpreter's OSError kinds, text checks and the shared streaming atomic writer.
#pragma once

#include "py.hpp"
#include "source_file.hpp"
#include "text.hpp"

#include <string>
#include <string_view>

namespace kx::pipeline::fs {

// os.fsencode(os.fspath(path)) as bytes.
std::string encode_path(py::handle path);
// os.fsdecode(bytes)
py::str decode_path(std::string_view bytes);

// OSErrors are raised with kx::files::raise_os_error, UTF-8 checked with
// kx::text::valid_utf8, files opened with kx::files::open_regular_or_raise.

// The folder part and the last part of a path ("" and "." are the working folder).
std::string dirname_of(const std::string& path);

// Reads exactly what read() returns until end of file or `limit` bytes, retrying on EINTR.
// Returns false (errno set) on a read error.
bool read_up_to(int fd, std::string& out, size_t limit);

// An unnamed scratch file in a folder (removed when closed); returns its descriptor.
int scratch_file(const std::string& folder);

using kx::files::Fd;

}  // namespace kx::pipeline::fs
