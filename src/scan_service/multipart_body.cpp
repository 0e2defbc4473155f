// The multipart/form-data body of a scan upload, streamed: the HTTP library
// iterates over it and sends each piece as it comes, so the files are read
// from disk while the request is written and never held in memory whole.
#include "multipart_body.hpp"

#include "log.hpp"

#include <sys/stat.h>

namespace kx::scan {
namespace {

constexpr Py_ssize_t kChunk = 1 << 20;

// The HTML5 form rule for a file name inside its quotes, as browsers and the
// HTTP library write it: '"' as %22, '\' doubled, control characters as %XX.
std::string quoted_file_name(std::string_view name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 && c != 0x1B) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The size of an open file, from its descriptor.
Py_ssize_t file_size(py::handle f) {
    int fd = py::cast<int>(f.attr("fileno")());
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return static_cast<Py_ssize_t>(st.st_size);
}

}  // namespace

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartBody::add_file(py::handle field, py::handle file_name, py::handle content_type, py::object file) {
    std::string head = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"";
    head += quoted_file_name(kx::utf8(kx::str_of(field)));
    head += "\"; filename=\"";
    head += quoted_file_name(kx::utf8(kx::str_of(file_name)));
    head += "\"\r\nContent-Type: ";
    head += kx::utf8(kx::str_of(content_type));
    head += "\r\n\r\n";
    Py_ssize_t size = file_size(file);
    length_ += static_cast<Py_ssize_t>(head.size()) + size + 2;
    pieces_.push_back({std::move(head), py::object(), 0});
    pieces_.push_back({std::string(), std::move(file), size});
    pieces_.push_back({"\r\n", py::object(), 0});
}

void MultipartBody::finish() {
    std::string tail = "--" + boundary_ + "--\r\n";
    length_ += static_cast<Py_ssize_t>(tail.size());
    pieces_.push_back({std::move(tail), py::object(), 0});
}

std::string MultipartBody::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

py::object MultipartBody::next() {
    while (index_ < pieces_.size()) {
        Piece& piece = pieces_[index_];
        if (!piece.file) {
            ++index_;
            return py::bytes(piece.text);
        }
        if (piece.left == 0) {
            ++index_;
            continue;
        }
        py::bytes chunk = piece.file.attr("read")(std::min(piece.left, kChunk));
        Py_ssize_t n = PyBytes_GET_SIZE(chunk.ptr());
        if (n == 0) {
            // The length is announced before the body: a file that shrank
            // can't be sent as announced.
            kx::raise(PyExc_OSError, kx::log::concat({KX_NAME("File changed while it was uploaded: "),
                                                      piece.file.attr("name")}));
        }
        piece.left -= n;
        return std::move(chunk);
    }
    throw py::stop_iteration();
}

void define_multipart_body(py::module_& m) {
    py::class_<MultipartBody>(m, "_MultipartBody", py::module_local())
        .def("__len__", &MultipartBody::length)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &MultipartBody::next);
}

}  // namespace kx::scan
