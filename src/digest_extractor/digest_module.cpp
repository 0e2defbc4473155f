#include "digest_module.hpp"

#include "debug_mode.hpp"

#include <unordered_map>

namespace kx::digest {

namespace {
PyObject* g_module = nullptr;
// name -> function object bound at import (strong references, kept for the process).
std::unordered_map<PyObject*, PyObject*>* g_originals = nullptr;
}  // namespace

py::handle module_object() { return py::handle(g_module); }

void set_module_object(py::handle m) {
    Py_XINCREF(m.ptr());
    g_module = m.ptr();
    if (!g_originals) g_originals = new std::unordered_map<PyObject*, PyObject*>();
}

py::object module_attr(py::handle name) {
    return kx::module_global(PyModule_GetDict(g_module), name);
}

void remember_original(const char* name_text) {
    py::handle name(PyUnicode_InternFromString(name_text));  // the interned object KX_NAME gives too
    if (!name) throw py::error_already_set();
    PyObject* dict = PyModule_GetDict(g_module);
    PyObject* v = PyDict_GetItemWithError(dict, name.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    Py_INCREF(v);
    Py_INCREF(name.ptr());
    (*g_originals)[name.ptr()] = v;
}

bool is_original(py::handle name, py::handle current) {
    if (!g_originals) return false;
    auto it = g_originals->find(name.ptr());
    return it != g_originals->end() && it->second == current.ptr();
}

bool debug_enabled() {
    py::object sw = module_attr(KX_NAME("_get_debug_mode"));
    if (is_original(KX_NAME("_get_debug_mode"), sw)) return kx::debug::enabled();
    return kx::truthy(sw());
}

void native_debug_print(py::handle message) {
    if (debug_enabled()) kx::print(message);
}

}  // namespace kx::digest
