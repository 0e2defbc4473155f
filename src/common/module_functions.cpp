/*
 * Keeps the module and, for each remembered name, the object bound at import, so that is_original
 * can tell by identity whether the current binding is still that object.
 */
#include "module_functions.hpp"

namespace kx {

void ModuleFunctions::set_module(py::handle m) {
    Py_XINCREF(m.ptr());
    module_ = m.ptr();
}

void ModuleFunctions::remember(const char* name_text) {
    PyObject* name = PyUnicode_InternFromString(name_text);  // the same object KX_NAME gives
    if (!name) throw py::error_already_set();
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module_), name);
    // A name not bound at import is not recorded, so is_original is always false for it.
    if (!v) {
        Py_DECREF(name);
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    Py_INCREF(v);
    originals_.emplace_back(name, v);
}

py::object ModuleFunctions::lookup(py::handle name) const {
    return kx::module_global(PyModule_GetDict(module_), name);
}

bool ModuleFunctions::is_original(py::handle name, py::handle current) const {
    // Names are compared by pointer, so only the interned str matches.
    for (const auto& entry : originals_)
        if (entry.first == name.ptr()) return entry.second == current.ptr();
    return false;
}

}  // namespace kx
