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

// Takes over the new reference a CPython call returned; a null one throws the
// Python error that call set: kx::steal(PyObject_GetAttr(o, name)),
// kx::steal<py::str>(PyObject_Str(o)).
template <typename T = py::object>
T steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
}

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

// Lets go of the references held in `refs` and empties it: for references
// gathered to be let go of together, whose objects are mostly cold in cache
// by then (each is fetched a few places ahead).
void release_all(std::vector<PyObject*>& refs);

// ---- records: access with Python's semantics, an exact dict natively and
// anything else (subclasses, stand-ins) through its own protocol

// mapping.get(key, dflt): an object without a get method raises AttributeError.
py::object get(py::handle mapping, py::handle key, py::handle dflt);
// mapping.get(key), but a null object when the key is absent (a stored None
// stays None).
py::object get(py::handle mapping, py::handle key);
// key in container
bool has(py::handle container, py::handle key);
// container[key]: the container's own error (KeyError, IndexError...) when absent.
py::object item(py::handle container, py::handle key);
// container[key] = value
void set_item(py::handle container, py::handle key, py::handle value);

// ---- equality

// a == b with the interpreter's comparison (raises what __eq__ raises).
bool equal(py::handle a, py::handle b);
// value == "ascii" with the interpreter's comparison: an exact str natively,
// anything else through its own __eq__.
bool equal(py::handle value, const char* ascii);
// True when `value` is a str (a subclass included) holding exactly `ascii`;
// never calls __eq__. A null handle is no str.
bool str_is(py::handle value, const char* ascii);

// A new str from valid UTF-8 bytes.
py::str make_str(std::string_view utf8_text);

// Lets a long native loop honour Ctrl-C and other signal handlers: called
// once per round with a counter of the loop's own, it runs the interpreter's
// pending handlers every 1024th round and raises what they raise. True for a
// round that ran them (interpreter code may have run).
inline bool poll_signals(size_t& rounds) {
    if ((++rounds & 1023) != 0) return false;
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    return true;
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

// ---- raw entry points (functions the interpreter calls directly: __init__
// descriptors, METH_FASTCALL functions, type slots)

// Sets the Python error for the C++ exception being handled, as pybind11 does
// for the functions it binds: a py::error_already_set is restored, anything
// else goes through the registered translators (std::bad_alloc MemoryError,
// std::exception RuntimeError, ...). Only inside a catch block.
void set_error_from_current_exception() noexcept;

// Runs `body` (a new reference, or null with the error set) so that no C++
// exception leaves a raw entry point: one that escapes becomes the Python
// error, and null is returned.
template <typename F>
PyObject* c_entry(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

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

// The two ways to give a class made by make_class an __init__ (add_method
// cannot, see above): set_init for a native constructor that parses its own
// arguments, set_python_init for one whose signature and argument errors are
// the interpreter's own.

// The constructor `init`, a function with the calling convention
// METH_VARARGS | METH_KEYWORDS (self, args, kwargs) that lets no C++
// exception out (see c_entry), as a method descriptor of its own; `doc`, when
// given, is its docstring (a first line "name(args)\n--\n\n" gives its signature).
void set_init(py::handle cls, PyCFunctionWithKeywords init, const char* doc = nullptr);

// Creates a plain Python class `name` (as the `class` statement would) with the
// given bases, in module `module_name`. The class is an ordinary heap type, so
// callers and tests can set and monkeypatch attributes on it.
py::object make_class(const char* name, py::tuple bases, const char* module_name,
                      py::dict namespace_ = py::dict());

// A plain Python __init__ for `cls`, so that its signature, defaults and
// argument errors are the interpreter's own: `def_source` defines __init__
// (e.g. "def __init__(self, a, b=None):\n    _initialize(self, a, b)\n") and
// calls the native `initialize` under the name _initialize. The function's
// __module__ and __qualname__ are those of the class.
void set_python_init(py::handle cls, py::cpp_function initialize, const char* def_source);

}  // namespace kx
