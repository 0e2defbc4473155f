/*
 * Bridges Python path objects and the raw file-system bytes that POSIX calls take, and gives the
 * digest writer its bounded reads and scratch files. Apart from the random generator behind
 * scratch names, the helpers share no state.
 */
#include "fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace kx::pipeline::fs {

std::string encode_path(py::handle path) {
    py::object fs = kx::steal(PyOS_FSPath(path.ptr()));
    PyObject* encoded = nullptr;
    // Encodes a str with the file-system encoding and passes bytes through unchanged; a zero
    // return means a Python exception is already set, so it is rethrown as is.
    if (!PyUnicode_FSConverter(fs.ptr(), &encoded)) throw py::error_already_set();
    py::object b = py::reinterpret_steal<py::object>(encoded);
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str decode_path(std::string_view bytes) {
    return kx::steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}




// Examples: "out/digest.txt" gives "out", "digest.txt" gives "." and "/digest.txt" gives "/".
std::string dirname_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}


// The limit counts what `out` already holds. The digest writer passes max_size + 1, so a file that
// grew after its fstat shows up as one byte too many.
bool read_up_to(int fd, std::string& out, size_t limit) {
    char buf[1 << 16];
    while (out.size() < limit) {
        size_t want = std::min(sizeof buf, limit - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

namespace {

// Twelve hex digits from the low 48 bits of one 64-bit draw, lowest nibble first.
std::string random_token() {
    static std::mt19937_64 gen{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    uint64_t v = gen();
    std::string s;
    for (int i = 0; i < 12; ++i) {
        s.push_back(hex[v & 15]);
        v >>= 4;
    }
    return s;
}

}  // namespace

// An O_TMPFILE file never has a name. The fallback creates a hidden name with O_EXCL and unlinks
// it at once, so the file also vanishes when closed. A name that already exists raises OSError for
// the folder.
int scratch_file(const std::string& folder) {
#ifdef O_TMPFILE
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string path = (folder == "/" ? folder : folder + "/") + "." + random_token() + ".scratch";
    int f;
    do {
        f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (f < 0 && errno == EINTR);
    if (f < 0) kx::files::raise_os_error(errno, folder);
    ::unlink(path.c_str());
    return f;
}

}  // namespace kx::pipeline::fs
