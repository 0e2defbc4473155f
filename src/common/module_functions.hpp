// The functions an extension module binds at import, remembered so that calls
// between them can go through the module's current attribute (as calls between
// Python functions go through the module's globals) and still run natively while
// nobody has replaced them.
#pragma once

#include "py.hpp"

#include <unordered_map>

namespace kx {

class ModuleFunctions {
public:
    // The module object; set once by the module's init, before remember().
    void bind(py::handle module);
    py::handle module() const { return py::handle(module_); }

    // Records the object now bound under `name` (call once the bindings are made).
    void remember(const char* name);

    // The module's current attribute `name` (an interned str, see KX_NAME):
    // NameError, as a missing global gives, when it is absent.
    py::object attr(py::handle name) const;

    // The current attribute when it is no longer the object bound at import; a
    // null object while it still is.
    py::object replaced(py::handle name) const;

private:
    PyObject* module_ = nullptr;
    // interned name -> object bound at import (strong references, kept for the process)
    std::unordered_map<PyObject*, PyObject*> originals_;
};

}  // namespace kx
