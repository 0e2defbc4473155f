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
    py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fs) throw py::error_already_set();
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(fs.ptr(), &encoded)) throw py::error_already_set();
    py::object b = py::reinterpret_steal<py::object>(encoded);
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str decode_path(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void raise_os_error(int err, std::string_view path) {
    py::str name = decode_path(path);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

bool is_ascii(const char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) & 0x80) return false;
    return true;
}

bool valid_utf8(const char* p, size_t n) {
    if (is_ascii(p, n)) return true;
    PyObject* s = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "strict");
    if (s) {
        Py_DECREF(s);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

std::string dirname_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int open_regular(const std::string& path, bool no_follow) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) raise_os_error(errno, path);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        raise_os_error(err, path);
    }
    if (S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path);
    py::str name = decode_path(path);
    PyErr_Format(PyExc_OSError, "Not a regular file: %R", name.ptr());
    throw py::error_already_set();
}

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

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

namespace {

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
    if (f < 0) raise_os_error(errno, folder);
    ::unlink(path.c_str());
    return f;
}

}  // namespace kx::pipeline::fs
