// The streamed multipart/form-data body of a scan upload: the parts' headers
// and the open files' bytes, read in pieces while the request is written.
#pragma once

#include "py.hpp"

#include <string>
#include <vector>

namespace kx::scan {

class MultipartBody {
public:
    explicit MultipartBody(std::string boundary);

    // One file part: its headers now, its bytes (the file's size at this
    // moment, which goes into the announced length) when the body is sent.
    void add_file(py::handle field, py::handle file_name, py::handle content_type, py::object file);
    // The closing boundary; call after the last part.
    void finish();

    std::string content_type() const;
    Py_ssize_t length() const { return length_; }
    // The next piece of the body; StopIteration after the last.
    py::object next();

private:
    struct Piece {
        std::string text;  // headers or separators (when `file` is null)
        py::object file;
        Py_ssize_t left;   // bytes of the file still to send
    };
    std::string boundary_;
    std::vector<Piece> pieces_;
    size_t index_ = 0;
    Py_ssize_t length_ = 0;
};

// Registers the iterable body class on the module (private: "_MultipartBody").
void define_multipart_body(py::module_& m);

}  // namespace kx::scan
