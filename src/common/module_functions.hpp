// Calls between the functions of one extension module, made the way Python
// code calls module-level functions: the name is looked up in the module's
// namespace at every call, so a caller or a test that rebinds it is honoured.
// While a name still holds the function bound at import, the native code runs
// directly, without a round trip through the interpreter.
#pragma once

#include "py.hpp"

#include <utility>
#include <vector>

namespace kx {

class ModuleFunctions {
public:
    // The module object (kept alive for the process); call once from the module's init.
    void set_module(py::handle m);

    // Records the object now bound under `name`; call once the bindings are made.
    void remember(const char* name);

    // The module's current binding of `name` (an interned str, see KX_NAME):
    // NameError "name '...' is not defined" when it is gone.
    py::object lookup(py::handle name) const;

    // True when `current` is the object bound under `name` at import.
    bool is_original(py::handle name, py::handle current) const;

    // Calls the current binding of `name` with `args`; runs `native()` instead
    // when that binding is still the function bound at import.
    template <class Native, class... Args>
    py::object call(py::handle name, Native&& native, Args&&... args) const {
        py::object fn = lookup(name);
        if (is_original(name, fn)) return py::object(native());
        return fn(std::forward<Args>(args)...);
    }

private:
    PyObject* module_ = nullptr;
    // (interned name, object bound at import), strong references kept for the process.
    std::vector<std::pair<PyObject*, PyObject*>> originals_;
};

}  // namespace kx
