// Native code that Python code may replace.
//
// The kit's module-level functions and class methods are native, yet a caller
// may rebind one: a module attribute set to a Python function, a method
// replaced on the class, a subclass or an instance that defines its own. The
// kit's native code then reaches that name the way Python code would (through
// the module's namespace, or through the instance) and calls whatever it
// finds; while the name still holds the native object saved when the module
// or class was made, the native code runs directly, without a round trip
// through the interpreter.
//
// One test decides it everywhere: the identity of what the name holds now
// against the native object saved at creation (held for the process, so its
// address is never reused).
#pragma once

#include "py.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kx {

// The namespace of one extension module, reached through the module object
// itself (kept from the module's creation), as a Python function reaches its
// globals: never through sys.modules, so putting another object there under
// the module's name changes nothing for the module's own functions.
class ModuleNamespace {
public:
    // The module object (kept for the process); call once from the module's init.
    void set_module(py::handle m);
    py::handle module() const { return py::handle(module_); }

    // Saves the object bound under `name` now as the native one; call once
    // the bindings are made.
    void remember(const char* name);

    // The module's current binding of `name` (an interned str, see KX_NAME;
    // or a C string), as a global name lookup in the module finds it:
    // NameError "name '...' is not defined" when it is gone.
    py::object get(py::handle name) const;
    py::object get(const char* name) const;

    // The current binding of `name` when it is not the native object saved
    // for it; a null object while it is.
    py::object replaced(py::handle name) const;

    // Calls the current binding of `name` with `args`; runs `native()` instead
    // while that binding is still the native object.
    template <class Native, class... Args>
    py::object call(py::handle name, Native&& native, Args&&... args) const {
        py::object fn = replaced(name);
        if (!fn) return py::object(native());
        return fn(std::forward<Args>(args)...);
    }

private:
    PyObject* module_ = nullptr;
    PyObject* dict_ = nullptr;
    // (interned name, native object), strong references kept for the process.
    std::vector<std::pair<PyObject*, PyObject*>> natives_;
};

// The methods of a class made by a module of the kit (a Python class whose
// methods are native), as they stood when the class was complete.
//
// all_native(self) tells whether an instance still runs every one of them
// unchanged: its class is that class or a subclass that defines none of its
// methods (nor any visit_* method, which the visitor base dispatches to), the
// base's visit/generic_visit are the originals, no method of either class was
// replaced, and the instance dict holds none of them.
// is_native(self, name) asks the same of one method only.
class NativeMethods {
public:
    NativeMethods() = default;
    NativeMethods(const NativeMethods&) = delete;
    NativeMethods& operator=(const NativeMethods&) = delete;

    // Saves the methods of `cls` and the matching entries of `base` (none
    // when the class has no such base); call once the class is complete.
    void snapshot(py::handle cls, py::handle base = py::handle());
    bool all_native(py::handle self) const;
    bool is_native(py::handle self, py::handle name) const;

private:
    PyObject* cls_ = nullptr;
    PyObject* base_ = nullptr;
    PyObject* cls_snapshot_ = nullptr;   // dict
    PyObject* base_snapshot_ = nullptr;  // dict
    std::unordered_set<std::string> method_names_;
    // The answer for the classes of the last type asked about, kept while
    // that type and its bases stay as they were.
    mutable ClassChain known_;
    mutable bool known_plain_ = false;
    bool classes_plain(PyTypeObject* tp) const;
};

}  // namespace kx
