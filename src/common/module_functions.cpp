#include "module_functions.hpp"

namespace kx {

void ModuleFunctions::bind(py::handle module) {
    Py_XINCREF(module.ptr());
    module_ = module.ptr();
}

void ModuleFunctions::remember(const char* name_text) {
    PyObject* name = PyUnicode_InternFromString(name_text);  // the object KX_NAME gives too
    if (!name) throw py::error_already_set();
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module_), name);
    if (!v) {
        Py_DECREF(name);
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    Py_INCREF(v);
    originals_[name] = v;
}

py::object ModuleFunctions::attr(py::handle name) const {
    return kx::module_global(PyModule_GetDict(module_), name);
}

py::object ModuleFunctions::replaced(py::handle name) const {
    py::object current = attr(name);
    auto it = originals_.find(name.ptr());
    if (it != originals_.end() && it->second == current.ptr()) return py::object();
    return current;
}

}  // namespace kx
