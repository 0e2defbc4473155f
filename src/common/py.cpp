#include "py.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace kx {

py::handle cached_module(const char* name) {
    // Modules are kept alive for the whole process (leaked on purpose: the
    // interpreter may tear down after static destructors run).
    static std::unordered_map<std::string, PyObject*>* cache = new std::unordered_map<std::string, PyObject*>();
    auto it = cache->find(name);
    if (it != cache->end()) return py::handle(it->second);
    PyObject* mod = PyImport_ImportModule(name);
    if (!mod) throw py::error_already_set();
    cache->emplace(name, mod);
    return py::handle(mod);
}

py::object module_attr(const char* module, const char* attr) {
    py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule(module));
    if (!mod) throw py::error_already_set();
    return mod.attr(attr);
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::str str_of(py::handle obj) {
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str repr_of(py::handle obj) {
    PyObject* s = PyObject_Repr(obj.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string_view utf8(py::handle str) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string_view(p, static_cast<size_t>(n));
}

py::str make_str(std::string_view utf8_text) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void raise(PyObject* exc_type, const std::string& message) {
    PyErr_SetString(exc_type, message.c_str());
    throw py::error_already_set();
}

void raise(PyObject* exc_type, py::handle message) {
    PyErr_SetObject(exc_type, message.ptr());
    throw py::error_already_set();
}

py::object make_class(const char* name, py::tuple bases, const char* module_name, py::dict namespace_) {
    if (!namespace_.contains("__module__")) namespace_["__module__"] = py::str(module_name);
    if (!namespace_.contains("__qualname__")) namespace_["__qualname__"] = py::str(name);
    py::handle type = reinterpret_cast<PyObject*>(&PyType_Type);
    return type(py::str(name), bases, namespace_);
}

}  // namespace kx
