#include "py_ops.hpp"

#include "text.hpp"

namespace kx::scan {

py::object call_self(py::handle self, py::handle name, std::initializer_list<py::handle> args) {
    py::object fn = kx::steal(PyObject_GetAttr(self.ptr(), name.ptr()));
    py::tuple t(args.size());
    size_t i = 0;
    for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
    return kx::steal(PyObject_Call(fn.ptr(), t.ptr(), nullptr));
}

py::object lower_of(py::handle x) {
    if (PyUnicode_Check(x.ptr())) return kx::text::lower(x);
    return kx::steal(PyObject_CallMethodNoArgs(x.ptr(), KX_NAME("lower").ptr()));
}

bool int_field(PyObject* node, PyObject* name, long long& out) {
    PyObject* d = kx::instance_dict(node);
    if (!d) return false;
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (out == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool contains(py::handle text, py::handle sub) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_Check(sub.ptr())) {
        int r = PyUnicode_Contains(text.ptr(), sub.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return has(text, sub);
}


void Words::add(const char* word) {
    PyObject* s = PyUnicode_InternFromString(word);
    if (!s) throw py::error_already_set();
    strs_.push_back(s);
}

bool Words::any_in(py::handle text) const {
    for (PyObject* w : strs_)
        if (contains(text, w)) return true;
    return false;
}

bool Words::has_equal(py::handle value) const {
    for (PyObject* w : strs_)
        if (equal(value, w)) return true;
    return false;
}

}  // namespace kx::scan
