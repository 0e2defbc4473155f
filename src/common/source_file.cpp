/*
 * Reads and writes files with the interpreter's own errors, and decodes Python source.
 * open_regular opens a file and refuses folders and special files; read_bytes, read_text and
 * read_chunks read through it or through the builtin open. decode_source picks a source encoding
 * the way the interpreter does, from a leading byte-order mark or a coding line in the first two
 * lines. VirtualEnvs finds folders that hold pyvenv.cfg and remembers the answer for each folder.
 * AtomicWriter writes into a temporary file beside the target, syncs it and renames it over the
 * target on commit, and removes it on abort or failure.
 */
#include "source_file.hpp"
#include "text.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <system_error>

namespace kx::files {

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

namespace {

// The path as open() shows it in its errors (os.fspath) and as the file
// system takes it (bytes).
struct FsPath {
    py::object shown;
    py::object encoded;
    // The pointer points into `encoded`, so it stays valid only while this FsPath lives.
    const char* c_str() const { return PyBytes_AS_STRING(encoded.ptr()); }
};

FsPath fs_path(py::handle path) {
    PyObject* shown = PyOS_FSPath(path.ptr());
    if (!shown) throw py::error_already_set();
    // `shown` is owned before the conversion runs, so a failed conversion still releases it.
    FsPath p{py::reinterpret_steal<py::object>(shown), py::object()};
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(shown, &encoded)) throw py::error_already_set();
    p.encoded = py::reinterpret_steal<py::object>(encoded);
    return p;
}

// The error of open_regular: EINVAL means that what was opened is no regular
// file, not an error of the open call.
[[noreturn]] void raise_for(int err, py::handle filename) {
    if (err == EINVAL) {
        PyErr_SetObject(PyExc_OSError, py::make_tuple(EINVAL, py::str("Not a regular file"), filename).ptr());
        throw py::error_already_set();
    }
    raise_os_error(err, filename);
}

// A descriptor of the regular file `path` names; raises as open() would.
int open_path(py::handle path, struct stat* st) {
    FsPath p = fs_path(path);
    int fd = open_regular(p.c_str(), st);
    // errno is read straight after open_regular, before any other call can change it.
    if (fd < 0) raise_for(errno, p.shown);
    return fd;
}

// A descriptor number given in place of a path (open(3) reads descriptor 3):
// refused unless it is a regular file, like a path.
bool is_descriptor(py::handle path) { return PyLong_Check(path.ptr()); }

void check_descriptor(py::handle path) {
    long value = PyLong_AsLong(path.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    int fd = static_cast<int>(value);
    struct stat st;
    // A failed fstat raises an OSError with no filename, since the value is a number and not a
    // path.
    if (::fstat(fd, &st) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    // A folder gets EISDIR, as a folder path would; any other kind of file (a pipe, a device) gets
    // the "Not a regular file" error.
    if (S_ISDIR(st.st_mode)) raise_for(EISDIR, path);
    if (!S_ISREG(st.st_mode)) raise_for(EINVAL, path);
}

// Reads up to `want` bytes into `dst`, fewer only at the end of the file;
// the count read. Raises what the interpreter raises for a read error, and
// runs signal handlers on an interruption.
size_t read_up_to(int fd, char* dst, size_t want) {
    size_t done = 0;
    while (done < want) {
        ssize_t got;
        // The interpreter lock is released around each read, so other threads run while the call
        // blocks.
        Py_BEGIN_ALLOW_THREADS
        got = ::read(fd, dst + done, want - done);
        Py_END_ALLOW_THREADS
        if (got < 0) {
            // On EINTR pending signal handlers run first: an exception from one propagates,
            // otherwise the read is retried.
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                continue;
            }
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        // A read of 0 means end of file, and the short count is returned.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

py::bytes bytes_of(const char* data, size_t len) {
    return kx::steal<py::bytes>(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
}

// The rest of an open descriptor as bytes; closes it. The size the file
// reports is read straight into the result; should the file have grown or
// shrunk since, the result is made again at its true length.
py::bytes read_all(int fd, const struct stat& st) {
    Fd closer(fd);
    // A file that reports size 0 starts with an empty head, and all of its content is then read
    // through the tail loop.
    size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // Null data gives a bytes object of that length whose contents are filled straight from the
    // file.
    py::bytes head = bytes_of(nullptr, expected);
    size_t len = read_up_to(fd, PyBytes_AS_STRING(head.ptr()), expected);
    // The file shrank: only the bytes read are copied into a result of the right size, so a
    // reported 100 with 60 read gives 60 bytes.
    if (len < expected) return bytes_of(PyBytes_AS_STRING(head.ptr()), len);
    std::string tail;
    char chunk[8192];
    // The file may have grown: 8192-byte chunks are read until one comes back short, which
    // read_up_to does only at end of file.
    for (;;) {
        size_t got = read_up_to(fd, chunk, sizeof chunk);
        tail.append(chunk, got);
        if (got < sizeof chunk) break;
    }
    // The common case, exactly the reported size, returns the head without another copy.
    if (tail.empty()) return head;
    py::bytes all = bytes_of(nullptr, len + tail.size());
    char* dst = PyBytes_AS_STRING(all.ptr());
    std::memcpy(dst, PyBytes_AS_STRING(head.ptr()), len);
    std::memcpy(dst + len, tail.data(), tail.size());
    return all;
}

}  // namespace

void raise_os_error(int err, py::handle filename) {
    // errno is set so that PyErr_SetFromErrnoWithFilenameObject picks the OSError subclass and the
    // message from err.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

void raise_os_error(int err, std::string_view path) {
    py::str name = kx::steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    raise_os_error(err, name);
}

int open_regular(const char* path, struct stat* st, bool no_follow) {
    int fd;
    do {
        // O_NONBLOCK keeps the open from blocking on a FIFO or device before fstat can refuse it.
        // O_NOCTTY keeps a terminal from becoming the controlling one. The open is retried on
        // EINTR.
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat local;
    struct stat* s = st ? st : &local;
    // errno is saved across close, so the caller sees fstat's error and not close's.
    if (::fstat(fd, s) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(s->st_mode)) {
        ::close(fd);
        // EINVAL here means the file is not regular; raise_for turns it into "Not a regular file".
        errno = S_ISDIR(s->st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // Blocking mode is restored for the reads that follow; a failure of fcntl here is ignored.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int open_regular_or_raise(const std::string& path, bool no_follow) {
    int fd = open_regular(path.c_str(), nullptr, no_follow);
    if (fd < 0) {
        int err = errno;
        py::str name = kx::steal<py::str>(
            PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
        raise_for(err, name);
    }
    return fd;
}

// Fills `out` with `size` bytes from offset `start` through pread, which leaves the descriptor's
// offset unchanged. It returns false when end of file comes first. A system error is thrown as
// std::system_error, not as a Python error.
bool read_at(int fd, uint64_t start, size_t size, std::string& out) {
    out.resize(size);
    for (size_t got = 0; got < size;) {
        ssize_t r = ::pread(fd, &out[got], size - got, static_cast<off_t>(start + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::system_error(errno, std::generic_category());
        if (r == 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Passes the file to `sink` in reads of chunk_size bytes, taking 0 as 1. It returns false with
// errno set when the open or a read fails. The descriptor is closed on every exit, including an
// exception thrown by `sink`.
bool read_chunks(const std::string& path, const std::function<void(const char*, size_t)>& sink, size_t chunk_size) {
    int fd = open_regular(path.c_str());
    if (fd < 0) return false;
    std::string buf(chunk_size ? chunk_size : 1, '\0');
    for (;;) {
        ssize_t got = ::read(fd, &buf[0], buf.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (got == 0) break;
        try {
            sink(buf.data(), static_cast<size_t>(got));
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ::close(fd);
    return true;
}

int open_for_reading(py::handle path, struct stat* st) { return open_path(path, st); }

py::str read_text(py::handle path, const char* encoding) {
    // The builtin open() over the checked descriptor gives the interpreter's
    // exact decoding, errors and newline translation; reading happens in one
    // call.
    py::handle builtins = kx::cached_module("builtins");
    py::object target;
    // A descriptor number goes to open() as it is, and the file object closes it. A path is opened
    // and checked here first, so folders and special files fail with this file's errors.
    if (is_descriptor(path)) {
        check_descriptor(path);
        target = py::reinterpret_borrow<py::object>(path);
    } else {
        target = py::int_(open_path(path, nullptr));
    }
    // open() owns the descriptor from here on and closes it if it fails.
    py::object f = encoding ? builtins.attr("open")(target, py::str("r"), py::arg("encoding") = encoding)
                            : builtins.attr("open")(target, py::str("r"));
    py::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        // An error from close during cleanup is dropped so that the read's exception propagates.
        try { f.attr("close")(); } catch (py::error_already_set&) {}
        throw;
    }
    f.attr("close")();
    return py::reinterpret_borrow<py::str>(text);
}

py::str read_text_utf8(py::handle path) { return read_text(path, "utf-8"); }

py::bytes read_bytes(py::handle path) {
    // A descriptor is read through the builtin open. A path is read by read_all on its own
    // descriptor, with no file object made.
    if (is_descriptor(path)) {
        check_descriptor(path);
        py::object f = kx::cached_module("builtins").attr("open")(path, py::str("rb"));
        py::object data;
        try {
            data = f.attr("read")();
        } catch (...) {
            try { f.attr("close")(); } catch (py::error_already_set&) {}
            throw;
        }
        f.attr("close")();
        return py::reinterpret_borrow<py::bytes>(data);
    }
    struct stat st;
    int fd = open_path(path, &st);
    return read_all(fd, st);
}

namespace {

// ---- the interpreter's choice of a source file's encoding ------------------

inline bool is_name_char(unsigned char c) {
    // ASCII letters, digits, '_', '-' and '.', the [-\w.] class of the coding pattern.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// End (past its "\n") of the line that starts at `from`.
size_t line_end(const char* d, size_t n, size_t from) {
    // memchr searches only the n - from bytes that remain; a line with no newline runs to n.
    const void* nl = std::memchr(d + from, '\n', n - from);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - d) + 1 : n;
}


// ^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+) on one line (ASCII classes): the
// name of the first place that fits, or false.
bool coding_name(const char* d, size_t n, std::string& name) {
    size_t i = 0;
    while (i < n && (d[i] == ' ' || d[i] == '\t' || d[i] == '\f')) ++i;
    if (i >= n || d[i] != '#') return false;
    // p + 7 <= n leaves room for "coding" and its separator. The loop stops at the line's newline,
    // and each "coding:" or "coding=" is tried in turn. One with no name after it is skipped, so
    // "# coding: x coding=latin-1" gives "latin-1".
    for (size_t p = i + 1; p + 7 <= n && d[p] != '\n'; ++p) {
        if (std::memcmp(d + p, "coding", 6) != 0 || (d[p + 6] != ':' && d[p + 6] != '=')) continue;
        size_t q = p + 7;
        while (q < n && (d[q] == ' ' || d[q] == '\t')) ++q;
        size_t b = q;
        while (q < n && is_name_char(static_cast<unsigned char>(d[q]))) ++q;
        if (q > b) {
            name.assign(d + b, q - b);
            return true;
        }
    }
    return false;
}

// ^[ \t\f]*(?:[#\r\n]|$)
bool blank_line(const char* d, size_t n) {
    size_t i = 0;
    while (i < n && (d[i] == ' ' || d[i] == '\t' || d[i] == '\f')) ++i;
    // An empty remainder, a comment or a line end counts as blank, which lets the coding line be
    // the second line.
    return i >= n || d[i] == '#' || d[i] == '\r' || d[i] == '\n';
}

// tokenize's _get_normal_name.
std::string normal_name(const std::string& orig) {
    // Only the first 12 characters are compared, lowercased and with '_' as '-'. "UTF_8" gives
    // "utf-8" and "Latin_1" gives "iso-8859-1"; any other name, such as "cp1252", comes back
    // unchanged.
    std::string enc = orig.substr(0, 12);
    for (auto& c : enc) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c == '_') c = '-';
    }
    auto starts = [&](const char* p) { return enc.compare(0, std::strlen(p), p) == 0; };
    if (enc == "utf-8" || starts("utf-8-")) return "utf-8";
    if (enc == "latin-1" || enc == "iso-8859-1" || enc == "iso-latin-1" || starts("latin-1-") ||
        starts("iso-8859-1-") || starts("iso-latin-1-"))
        return "iso-8859-1";
    return orig;
}

[[noreturn]] void syntax_error(const std::string& message) {
    PyErr_SetString(PyExc_SyntaxError, message.c_str());
    throw py::error_already_set();
}

enum class Cookie { None, Found, NotUtf8 };

Cookie find_cookie(const char* d, size_t n, bool bom, std::string& encoding) {
    // NotUtf8 ends the search, and decode_source then skips the second line too.
    if (!kx::text::valid_utf8(std::string_view(d, n))) return Cookie::NotUtf8;
    std::string name;
    if (!coding_name(d, n, name)) return Cookie::None;
    encoding = normal_name(name);
    // codecs.lookup checks that the codec exists: a LookupError becomes the SyntaxError "unknown
    // encoding: <name>", and any other error propagates.
    PyObject* codec = PyObject_CallMethod(kx::cached_module("codecs").ptr(), "lookup", "s", encoding.c_str());
    if (!codec) {
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
        PyErr_Clear();
        syntax_error("unknown encoding: " + encoding);
    }
    Py_DECREF(codec);
    // After a byte-order mark only a utf-8 cookie is accepted.
    if (bom && encoding != "utf-8") syntax_error("encoding problem: utf-8");
    return Cookie::Found;
}

// "\r\n" and lone "\r" as "\n".
py::str universal_newlines(py::object text) {
    // With no '\r' the text is returned without a copy.
    if (PyUnicode_FindChar(text.ptr(), '\r', 0, PyUnicode_GET_LENGTH(text.ptr()), 1) == -1) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(text.release());
    }
    // "\r\n" is replaced first so that it becomes one '\n', not two; "a\r\nb\rc" becomes
    // "a\nb\nc".
    py::object step = kx::steal(PyUnicode_Replace(text.ptr(), KX_NAME("\r\n").ptr(), KX_NAME("\n").ptr(), -1));
    return kx::steal<py::str>(PyUnicode_Replace(step.ptr(), KX_NAME("\r").ptr(), KX_NAME("\n").ptr(), -1));
}

py::str decode_source(const char* d, size_t n) {
    // The byte-order mark makes the source UTF-8 and is skipped for the cookie search.
    const bool bom = n >= 3 && std::memcmp(d, "\xEF\xBB\xBF", 3) == 0;
    const size_t start = bom ? 3 : 0;
    std::string encoding;
    Cookie c = Cookie::None;
    size_t e1 = line_end(d, n, start);
    if (e1 > start) {
        c = find_cookie(d + start, e1 - start, bom, encoding);
        // The second line is searched only when the first has no cookie, is blank or a comment,
        // and more data follows it.
        if (c == Cookie::None && blank_line(d + start, e1 - start) && e1 < n) {
            size_t e2 = line_end(d, n, e1);
            c = find_cookie(d + e1, e2 - e1, bom, encoding);
        }
    }
    PyObject* text;
    // The whole data is decoded with the named codec. No byte-order mark can be present here,
    // because find_cookie refuses any cookie but utf-8 after one.
    if (c == Cookie::Found && encoding != "utf-8") {
        text = PyUnicode_Decode(d, static_cast<Py_ssize_t>(n), encoding.c_str(), "strict");
        if (!text) throw py::error_already_set();
    } else {
        // UTF-8, decoded whole so that an error tells the byte's position in
        // the file; a line that is not UTF-8 where a coding line was looked
        // for fails here too.
        text = PyUnicode_DecodeUTF8(d, static_cast<Py_ssize_t>(n), "strict");
        if (!text) throw py::error_already_set();
        if (bom) {
            // The mark decodes to the single character U+FEFF, which is cut off.
            PyObject* rest = PyUnicode_Substring(text, 1, PyUnicode_GET_LENGTH(text));
            Py_DECREF(text);
            if (!rest) throw py::error_already_set();
            text = rest;
        }
    }
    return universal_newlines(py::reinterpret_steal<py::object>(text));
}

}  // namespace

py::str decode_python_source(py::handle data) {
    char* d = nullptr;
    Py_ssize_t n = 0;
    // Anything that is not bytes raises TypeError here.
    if (PyBytes_AsStringAndSize(data.ptr(), &d, &n) < 0) throw py::error_already_set();
    return decode_source(d, static_cast<size_t>(n));
}

py::str read_python_source(py::handle path) { return decode_python_source(read_bytes(path)); }

bool is_virtual_env(const std::string& folder) {
    // A '/' is added only when the folder lacks one, and an empty folder gives the relative
    // "pyvenv.cfg". stat follows links, and only a regular file counts.
    std::string cfg = folder.empty() || folder.back() == '/' ? folder + "pyvenv.cfg" : folder + "/pyvenv.cfg";
    struct stat st;
    return ::stat(cfg.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each folder's answer is kept in seen_, so each folder is checked once for the life of this
// object.
bool VirtualEnvs::at(const std::string& folder) {
    auto it = seen_.find(folder);
    if (it != seen_.end()) return it->second;
    bool venv = is_virtual_env(folder);
    seen_.emplace(folder, venv);
    return venv;
}

bool VirtualEnvs::contains(std::string_view below) {
    // Walks the folders of `below` downward from root_, or from "." when root_ is empty, and
    // returns true at the first one that holds a virtual environment. Root "/r" with "a/./b/f.py"
    // checks "/r/a", then "/r/a/b". Empty and "." parts are skipped.
    std::string folder = root_.empty() ? std::string(".") : root_;
    size_t pos = 0;
    for (;;) {
        size_t slash = below.find('/', pos);
        if (slash == std::string_view::npos) return false;  // the last part is not a folder of the path
        std::string_view part = below.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (folder.back() != '/') folder += '/';
        folder.append(part);
        if (at(folder)) return true;
    }
}

}  // namespace kx::files

namespace kx::files {

namespace {

// An OSError about a path of the writer's own (the temporary file, or the
// file that links lead to), told about the path as given instead (same kind,
// errno and text).
[[noreturn]] void raise_for_target(py::error_already_set& e, std::initializer_list<py::handle> own,
                                   py::handle shown) {
    // Only an OSError whose filename equals one of `own` is renamed. Calling the same class with
    // errno, strerror and `shown` keeps the subclass, such as PermissionError.
    if (e.matches(PyExc_OSError)) {
        py::object exc = e.value();
        py::object filename = exc.attr("filename");
        bool ours = false;
        for (py::handle name : own)
            if (!filename.is_none() && !name.is_none() && filename.equal(name)) ours = true;
        if (ours) {
            py::object renamed = py::type::of(exc)(exc.attr("errno"), exc.attr("strerror"), shown);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(renamed.ptr())), renamed.ptr());
            throw py::error_already_set();
        }
    }
    // Rethrows the exception being handled, so this function may be called only from inside a
    // catch handler.
    throw;
}

[[noreturn]] void raise_errno(int err, py::handle shown) {
    if (err == EINVAL) raise_for(EINVAL, shown);  // "Not a regular file"
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
    throw py::error_already_set();
}

py::object fs_bytes(const std::string& path) { return py::bytes(path); }

// Follows the symbolic links at the last part of `path` as open() does (at
// most 40 of them), leaving in `path` what they lead to. True with `st` set
// when something that is not a link is there, false when nothing is (a
// dangling link leads to the path that would be created); an lstat error
// other than a missing entry goes into `err`.
bool follow_links(std::string& path, struct stat& st, int& err) {
    err = 0;
    // A relative link target is resolved against the link's folder, so "/d/x" linking to "y" gives
    // "/d/y". An absolute target, or a path with no '/', replaces the path whole.
    for (int hops = 0;; ++hops) {
        if (::lstat(path.c_str(), &st) != 0) {
            // A missing entry returns false with err 0: the path names a file that would be
            // created.
            if (errno == ENOENT) return false;
            err = errno;
            return false;
        }
        if (!S_ISLNK(st.st_mode)) return true;
        // At 40 links the walk stops with ELOOP, as open() does.
        if (hops == 40) {
            err = ELOOP;
            return false;
        }
        std::string link(size_t(PATH_MAX), '\0');
        ssize_t n = ::readlink(path.c_str(), &link[0], link.size());
        if (n < 0) {
            err = errno;
            return false;
        }
        // readlink adds no terminator; n is the length of the target.
        link.resize(static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        if (link.empty() || link[0] == '/' || slash == std::string::npos) {
            path = link;
        } else {
            path = path.substr(0, slash + 1) + link;
        }
    }
}

// Twelve hex digits from the low 48 bits of a value built from two random_device draws. They make
// the temporary name hard to guess, and O_EXCL refuses a name that already exists.
std::string random_token() {
    std::random_device rd;
    uint64_t v = (uint64_t(rd()) << 32) ^ rd();
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) {
        s.push_back(hex[v & 15]);
        v >>= 4;
    }
    return s;
}

// Writes gather in a buffer of up to 1 MiB before they reach the descriptor.
constexpr size_t kBufferSize = size_t(1) << 20;

}  // namespace

AtomicWriter::AtomicWriter(py::handle path, int mode, Target target) {
    shown_ = kx::steal(PyOS_FSPath(path.ptr()));
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(shown_.ptr(), &encoded)) throw py::error_already_set();
    py::object enc = py::reinterpret_steal<py::object>(encoded);
    std::string p(PyBytes_AS_STRING(enc.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(enc.ptr())));
    // An empty path fails with ENOENT.
    if (p.empty()) raise_errno(ENOENT, shown_);

    // What stands at the path decides how it is written: a regular file (or
    // nothing) is replaced through a temporary file; a folder is refused as
    // open() refuses it; a special file is written into or refused.
    struct stat st;
    bool exists;
    if (target == Target::replace) {
        // lstat does not follow a link, so a link at the path is itself replaced by a new regular
        // file and not written through.
        exists = ::lstat(p.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) raise_errno(errno, shown_);
        if (exists && !S_ISDIR(st.st_mode)) st.st_mode = S_IFREG;  // replaced, whatever it is
    } else {
        int err;
        // For other targets links are followed, and `p` becomes the file they lead to, so the new
        // file lands there and the link stays.
        exists = follow_links(p, st, err);
        if (err) raise_errno(err, shown_);
    }
    final_path_ = p;
    if (exists && S_ISDIR(st.st_mode)) raise_errno(EISDIR, shown_);
    py::handle os = kx::cached_module("os");
    // A special file such as a FIFO or device is opened, truncated and written in place, with no
    // temporary file. pending_ stays false, so commit only closes it. regular_only refuses it with
    // EINVAL.
    if (exists && !S_ISREG(st.st_mode)) {
        if (target == Target::regular_only) raise_errno(EINVAL, shown_);
        py::object fd;
        py::object final_bytes = fs_bytes(final_path_);
        try {
            fd = os.attr("open")(final_bytes, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        } catch (py::error_already_set& e) {
            raise_for_target(e, {final_bytes}, shown_);
        }
        fd_ = fd.cast<int>();
        return;
    }

    size_t slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // A path that ends in '/' leaves no name and is refused as a folder.
    if (name.empty()) raise_errno(EISDIR, shown_);
    std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    // The temporary file is a hidden file in the same folder: "d/out.json" gives "d/.out.json.<12
    // hex digits>.tmp", so os.replace renames within one folder.
    tmp_path_ = folder + "." + name + "." + random_token() + ".tmp";
    py::object tmp_bytes = fs_bytes(tmp_path_);
    py::object fd;
    try {
        // O_EXCL fails rather than reuse an existing file. `mode` applies only to the new file,
        // less the umask.
        fd = os.attr("open")(tmp_bytes, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } catch (py::error_already_set& e) {
        tmp_path_.clear();
        raise_for_target(e, {tmp_bytes}, shown_);
    }
    fd_ = fd.cast<int>();
    // pending_ marks a temporary file that abort must unlink and commit must rename.
    pending_ = true;
}

AtomicWriter::~AtomicWriter() { abort(); }

// Can be called any number of times. It closes the descriptor, removes an uncommitted temporary
// file and drops buffered bytes, ignoring errors from close and unlink. The destructor calls it,
// so a writer dropped without commit leaves the target as it was.
void AtomicWriter::abort() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (pending_) {
        pending_ = false;
        ::unlink(tmp_path_.c_str());
    }
    buffer_.clear();
}

void AtomicWriter::fail(py::error_already_set& e) {
    // The leftover temporary file goes; the error names the path as given.
    abort();
    // tmp_path_ still holds the name after abort, so an error about the temporary file or the
    // final file is reported against the path as given.
    py::object tmp = tmp_path_.empty() ? py::none() : fs_bytes(tmp_path_);
    raise_for_target(e, {tmp, fs_bytes(final_path_)}, shown_);
}

void AtomicWriter::fail_errno(int err) {
    abort();
    raise_errno(err, shown_);
}

void AtomicWriter::write_out(const char* data, size_t size) {
    // EBADF after abort or commit has closed the descriptor.
    if (fd_ < 0) raise_errno(EBADF, shown_);
    while (size) {
        ssize_t w;
        // With keep_lock_ the write runs holding the interpreter lock; otherwise the lock is
        // released for the write.
        if (keep_lock_) {
            w = ::write(fd_, data, size);
        } else {
            Py_BEGIN_ALLOW_THREADS
            w = ::write(fd_, data, size);
            Py_END_ALLOW_THREADS
        }
        if (w < 0) {
            if (errno == EINTR) {
                // A signal handler that raises ends the write and discards the temporary file.
                if (PyErr_CheckSignals() < 0) {
                    abort();
                    throw py::error_already_set();
                }
                continue;
            }
            fail_errno(errno);
        }
        // A partial write moves `data` on and retries with the rest. written_ counts the bytes
        // that reached the descriptor.
        data += w;
        size -= static_cast<size_t>(w);
        written_ += static_cast<uint64_t>(w);
    }
}

void AtomicWriter::truncate(uint64_t size) {
    // At or past written_ only the buffer is cut, never grown. With written_ 100, 50 bytes
    // buffered and size 120, 20 buffered bytes stay. Below written_ the buffer is dropped and the
    // file is cut and repositioned, which only a temporary file allows (ESPIPE otherwise).
    if (size >= written_) {
        buffer_.resize(std::min<uint64_t>(size - written_, buffer_.size()));
        return;
    }
    if (fd_ < 0) raise_errno(EBADF, shown_);
    if (!pending_) raise_errno(ESPIPE, shown_);
    buffer_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail_errno(errno);
    if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) fail_errno(errno);
    written_ = size;
}

void AtomicWriter::flush_buffer() {
    if (buffer_.empty()) return;
    write_out(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void AtomicWriter::write(std::string_view bytes) {
    // A piece that would overflow the buffer flushes it first, which keeps the order. A piece of
    // at least kBufferSize bytes then goes straight to the descriptor. With 900 KiB held and 200
    // KiB arriving, the 900 KiB are written and the 200 KiB are buffered.
    if (buffer_.size() + bytes.size() > kBufferSize) flush_buffer();
    if (bytes.size() >= kBufferSize) {
        write_out(bytes.data(), bytes.size());
        return;
    }
    // Reserved once at full size, so later appends do not reallocate.
    if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
    buffer_.append(bytes);
}

void AtomicWriter::write(py::handle data) {
    Py_buffer view;
    // Any object with the buffer protocol is accepted; Release returns the view on every exit,
    // including a throw from write.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    write(std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)));
}

// Copies all of `src` from its start, after flushing the buffer so that the order stays.
// copy_file_range moves 1 GiB at most per call. On errors that mean it cannot work here, the rest
// goes by read and write in 64 KiB pieces. Null offsets move both descriptors' offsets, so the
// fallback goes on where the copy stopped.
void AtomicWriter::append_from(int src) {
    flush_buffer();
    if (::lseek(src, 0, SEEK_SET) < 0) fail_errno(errno);
    bool plain_copy = false;
    for (;;) {
        if (!plain_copy) {
            ssize_t n = ::copy_file_range(src, nullptr, fd_, nullptr, size_t(1) << 30, 0);
            if (n > 0) {
                written_ += static_cast<uint64_t>(n);
                continue;
            }
            // 0 means the end of `src`.
            if (n == 0) return;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
                fail_errno(errno);
            plain_copy = true;
        }
        char buf[1 << 16];
        ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno);
        }
        if (n == 0) return;
        write_out(buf, static_cast<size_t>(n));
    }
}

// Flushes, fsyncs and closes the temporary file, then renames it over the final path with
// os.replace; any failure aborts and removes it. The fsync comes first so that the data is on disk
// before the name points to it.
void AtomicWriter::commit() {
    flush_buffer();
    if (fd_ < 0) raise_errno(EBADF, shown_);
    py::handle os = kx::cached_module("os");
    if (!pending_) {
        // Written into a special file: nothing to flush to disk or rename.
        int fd = fd_;
        // fd_ is cleared before close, so abort will not close the descriptor again even if close
        // fails.
        fd_ = -1;
        if (::close(fd) != 0) raise_errno(errno, shown_);
        return;
    }
    try {
        os.attr("fsync")(fd_);
    } catch (py::error_already_set& e) {
        fail(e);
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_errno(errno);
    try {
        os.attr("replace")(fs_bytes(tmp_path_), fs_bytes(final_path_));
    } catch (py::error_already_set& e) {
        fail(e);
    }
    // Clearing pending_ keeps the destructor's abort from unlinking the temporary name once it is
    // renamed.
    pending_ = false;
}

void write_bytes_atomic(py::handle path, py::handle data, int mode, Target target) {
    // An exception from write or commit leaves the writer's destructor to abort and remove the
    // temporary file.
    AtomicWriter writer(path, mode, target);
    writer.write(data);
    writer.commit();
}

void write_text_atomic(py::handle path, py::handle text, const char* encoding, int mode, Target target) {
    // The text is encoded strictly before the writer exists, so an unencodable character raises
    // UnicodeEncodeError before any file is touched.
    write_bytes_atomic(path, kx::steal(PyUnicode_AsEncodedString(text.ptr(), encoding, "strict")), mode, target);
}

}  // namespace kx::files
