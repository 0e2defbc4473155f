// Python interop shared by every extension module of the kit.
//
// Conventions:
//  * Values that come from Python stay Python objects (py::str) unless they are
//    known to be valid UTF-8 (identifiers, attribute names): a str may hold a
//    lone surrogate, which has no UTF-8 form.
//  * Errors are Python exceptions: raise them with kx::raise(...) or let
//    py::error_already_set propagate.
#pragma once

#include <pybind11/pybind11.h>

#include "py_compat.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kx {

// An interned str that lives for the whole process: KX_NAME("visit_Call").
// Use for attribute names and dictionary keys looked up on hot paths.
#define KX_NAME(literal)                                                                  \
    ([]() -> ::pybind11::handle {                                                         \
        static PyObject* kx_interned_ = [] {                                              \
            PyObject* s = PyUnicode_InternFromString(literal);                            \
            if (!s) throw ::pybind11::error_already_set();                                \
            return s;                                                                     \
        }();                                                                              \
        return ::pybind11::handle(kx_interned_);                                          \
    }())

// A module imported once and kept for the whole process (e.g. "ast", "re").
py::handle cached_module(const char* name);

// Looks `attr` up on the module `module` at every call (callers that may be
// monkeypatched must use this rather than a cached value).
py::object module_attr(const char* module, const char* attr);

// Python truthiness (bool(obj)); raises what __bool__/__len__ raise.
bool truthy(py::handle obj);

// str(obj) and repr(obj) as Python computes them.
py::str str_of(py::handle obj);
py::str repr_of(py::handle obj);

// isinstance(obj, str) fast check.
inline bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

// UTF-8 view of a str. Raises UnicodeEncodeError (Python's exact message) when
// the text holds a lone surrogate. The view lives as long as the str.
std::string_view utf8(py::handle str);

// print(obj) through the builtin print, so a replaced sys.stdout is honoured.
void print(py::handle obj);

// The value of `name` in a module's globals dict, as a global name lookup in
// that module would find it: NameError "name '...' is not defined" when absent.
py::object module_global(PyObject* globals, py::handle name);

// The same, but a null object (no error) when the name is absent.
py::object module_global_or_null(PyObject* globals, py::handle name);

// mapping.get(key, dflt): a native lookup for an exact dict, else the object's
// own get method (so an object without one raises AttributeError).
py::object mapping_get(py::handle mapping, py::handle key, py::handle dflt);

// A new str from valid UTF-8 bytes.
py::str make_str(std::string_view utf8_text);

// Lets a long native loop honour Ctrl-C and other signal handlers: called
// once per round with a counter of the loop's own, it runs the interpreter's
// pending handlers every 1024th round and raises what they raise.
inline void poll_signals(size_t& rounds) {
    if ((++rounds & 1023) == 0 && PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// The instance dict of `obj` (what obj.__dict__ is for an ordinary object),
// borrowed: `obj` holds it. Null when objects of its type have none, or have
// a dict slot that holds none yet (syntax-tree nodes and other objects with
// a fixed dict slot). Never raises.
inline PyObject* instance_dict(PyObject* obj) {
    Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    // A positive offset is where the dict pointer sits in the object.
    if (offset > 0) return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    if (offset == 0) return nullptr;
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(d);
    return d;
}

// The attribute `name` (a str) as the class `tp` defines or inherits it: the
// value in the first class dict along its MRO that has the name, without
// calling descriptors. Null when no class defines it.
py::object type_lookup(PyTypeObject* tp, PyObject* name);

// A class and its bases as they were when recorded: the MRO and a change
// stamp (see py_compat.hpp) of every class dict in it that can change.
// same(tp) stays true while `tp` is that class, its MRO is the same and none
// of those dicts changed, so an answer computed from the class's attributes
// can be kept against it. What it holds lives for the process (a later
// record() releases the earlier class).
class ClassChain {
public:
    ClassChain() = default;
    ClassChain(const ClassChain&) = delete;
    ClassChain& operator=(const ClassChain&) = delete;

    // Records `tp` as it is now. Record before reading the class: a change
    // made while the answer is computed then shows at the next same().
    void record(PyTypeObject* tp);
    // Forgets the recorded class (same() is false until the next record()).
    void clear();
    bool same(PyTypeObject* tp) const {
        if (!mro_ || tp->tp_mro != mro_) return false;
        for (const auto& d : dicts_)
            if (compat::dict_stamp(d.first) != d.second) return false;
        return true;
    }

private:
    PyObject* mro_ = nullptr;  // the recorded class's MRO tuple (it holds the classes)
    std::vector<std::pair<PyObject*, uint64_t>> dicts_;  // borrowed from the classes
};

// Holds the interpreter's cyclic garbage collector off for its lifetime and
// puts it back as it was however the scope is left (an exception included).
// For work that builds many records that all stay alive and hold no cycles:
// every collection would otherwise walk all of them again.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// Raises the given Python exception type with a message; never returns.
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);
[[noreturn]] void raise(PyObject* exc_type, py::handle message);

// Raises the exception instance `error`; `context`, when given, becomes its
// __context__ (with its traceback), as a raise inside an except block chains
// the exception being handled.
[[noreturn]] void raise_instance(py::handle error, py::error_already_set* context = nullptr);

// Wraps a callable as a method of a heap class that behaves like a Python
// function in a class body: read from the class it is the wrapper itself (so
// `orig = Cls.m; ...; Cls.m = orig` restores a working method, and `Cls.m(obj,
// ...)` calls it), read from an instance it is a bound method.
py::object method_descriptor(py::handle func);

// The callable inside a wrapper made by method_descriptor (or an instance
// method), else the object itself.
PyObject* method_function(PyObject* attr);

// Adds a function to a Python class as a method (see method_descriptor), in the
// order of the calls, keeping the class's attribute order.
// Not for "__init__": pybind11 takes any native function of that name for the
// constructor of one of its own bound types. Give such a class a method
// descriptor of its own (PyDescr_NewMethod) or a small Python __init__.
template <typename Func, typename... Extra>
void add_method(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<Func>(f), py::name(name), py::is_method(cls), extra...);
    py::setattr(cls, name, method_descriptor(method_function(cf.ptr())));
}

// Gives a class made by make_class the constructor `init`, a function with
// the calling convention METH_VARARGS | METH_KEYWORDS (self, args, kwargs),
// as a method descriptor of its own (see add_method on "__init__").
void set_init(py::handle cls, PyCFunctionWithKeywords init);

// Creates a plain Python class `name` (as the `class` statement would) with the
// given bases, in module `module_name`. The class is an ordinary heap type, so
// callers and tests can set and monkeypatch attributes on it.
py::object make_class(const char* name, py::tuple bases, const char* module_name,
                      py::dict namespace_ = py::dict());

// Gives `cls` a plain Python __init__, so that its signature, defaults and
// argument errors are the interpreter's own: `def_source` defines __init__
// (e.g. "def __init__(self, a, b=None):\n    _initialize(self, a, b)\n") and
// calls the native `initialize` under the name _initialize. The function's
// __module__ and __qualname__ are those of the class.
void set_python_init(py::handle cls, py::cpp_function initialize, const char* def_source);

}  // namespace kx
