// What every operation shares: request paths, the project-name rule, the
// list rule and the kit's exceptions.
#include "failure_client.hpp"

#include <string>

namespace kx::fa {

// Not given means None or falsy, so "", [], {}, 0 and False all count as absent.
bool given(py::handle value) { return !value.is_none() && kx::truthy(value); }

py::object http(py::handle self) { return py::getattr(self, KX_NAME("_http")); }

void raise_kit(py::handle class_name, py::handle message, py::kwargs fields, py::error_already_set* context) {
    // The exception class is looked up by name at raise time, so a replaced exception on the
    // module is the one raised.
    kx::raise_instance(global(class_name)(message, **fields), context);
}

void unexpected_answer(py::handle what, py::handle answer) {
    py::kwargs fields;
    fields["response"] = answer;
    raise_kit(KX_NAME("APIError"), concat({KX_NAME("Unexpected response from server: "), what}), fields);
}

py::str endpoint(py::handle self, std::initializer_list<py::handle> parts) {
    // Parts are joined with no separator, so fixed parts carry their own slashes. With API_VERSION
    // "v2", the parts "/failure-analysis/runs/" and "ab" give "/v2/failure-analysis/runs/ab".
    // PyUnicode_Concat needs str parts.
    py::str out = concat({KX_NAME("/"), py::getattr(self, KX_NAME("API_VERSION"))});
    for (py::handle p : parts) {
        out = kx::steal<py::str>(PyUnicode_Concat(out.ptr(), p.ptr()));
    }
    return out;
}

py::str segment(py::handle value, const char* name) {
    // None becomes "" and so reports "<name> is required". Anything else is taken in its str form,
    // so 42 becomes "42".
    py::str text = value.is_none() ? py::str("") : kx::str_of(value);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n == 0) raise_kit(KX_NAME("ValidationError"), py::str(std::string(name) + " is required"));
    // Only the exact texts "." and ".." are refused. "..." passes and is kept as is, since '.' is
    // unreserved.
    if (PyUnicode_CompareWithASCIIString(text.ptr(), ".") == 0 ||
        PyUnicode_CompareWithASCIIString(text.ptr(), "..") == 0) {
        raise_kit(KX_NAME("ValidationError"), concat({py::str("Invalid " + std::string(name) + ": "), text}));
    }
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) {
        // A lone surrogate has no UTF-8 form and cannot be sent.
        py::error_already_set e;
        raise_kit(KX_NAME("ValidationError"),
                  py::str("Invalid " + std::string(name) + ": not encodable as UTF-8"), py::kwargs(), &e);
    }
    // Every byte outside A-Z, a-z, 0-9 and -._~ becomes %XX in upper-case hex. For example, "a/b
    // c" gives "a%2Fb%20c", and "é" (UTF-8 C3 A9) gives "%C3%A9".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output characters per byte is the most the encoding can need.
    out.reserve(static_cast<size_t>(size) * 3);
    for (Py_ssize_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return py::str(out);
}

void add_project(py::handle self, py::dict& params, py::handle project_name) {
    // The argument wins when given. Otherwise the client's _project_name is used, and when that is
    // also None or "", no key is added.
    py::object project = given(project_name) ? py::reinterpret_borrow<py::object>(project_name)
                                             : py::getattr(self, KX_NAME("_project_name"));
    if (given(project)) params[KX_NAME("project_name")] = project;
}

py::object answer_list(py::handle answer, py::handle member) {
    if (PyList_Check(answer.ptr())) return py::reinterpret_borrow<py::object>(answer);
    if (!PyDict_Check(answer.ptr())) unexpected_answer(KX_NAME("expected a JSON object or array"), answer);
    // A missing member gives []. A member present with null comes back as None, which parse_list
    // then rejects.
    PyObject* v = PyDict_GetItemWithError(answer.ptr(), member.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::list();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::list parse_list(py::handle answer, py::handle member, py::handle parser) {
    py::object items = answer_list(answer, member);
    // The member must itself be a list; for example, {"tags": {}} raises APIError naming "tags".
    if (!PyList_Check(items.ptr())) {
        unexpected_answer(concat({KX_NAME("\""), member, KX_NAME("\" is not a list")}), answer);
    }
    py::list out;
    for (py::handle item : items) out.append(parser(item));
    return out;
}

}  // namespace kx::fa
