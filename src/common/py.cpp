/*
 * Gives native code Python's semantics: cached imports, truthiness, str and repr, dict fast paths
 * that fall back to the generic protocol for anything other than an exact dict, error raising and
 * translation, and an MRO lookup. ClassChain records a class's MRO and dict change stamps so a
 * caller can keep an answer until the class changes. A small descriptor type wraps callables as
 * methods, and further helpers build classes and give them an __init__. Several objects are made
 * once and kept for the process: the module cache, the lookup sentinel, the wrapper type and the
 * __init__ definitions. Most helpers turn a failed C API call into a thrown py::error_already_set.
 */
#include "py.hpp"

#include <pybind11/eval.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kx {

py::handle cached_module(const char* name) {
    // Modules are kept alive for the whole process (leaked on purpose: the
    // interpreter may tear down after static destructors run).
    static std::unordered_map<std::string, PyObject*>* cache = new std::unordered_map<std::string, PyObject*>();
    // Keyed by the name's text; a failed import is not stored, so a later call tries again.
    auto it = cache->find(name);
    if (it != cache->end()) return py::handle(it->second);
    PyObject* mod = PyImport_ImportModule(name);
    if (!mod) throw py::error_already_set();
    // The new reference returned by the import is the one the cache keeps.
    cache->emplace(name, mod);
    return py::handle(mod);
}

py::object module_attr(const char* module, const char* attr) {
    // The import returns the module already in sys.modules, and the attribute is read anew each
    // call, so a reassignment is seen.
    py::object mod = kx::steal(PyImport_ImportModule(module));
    return mod.attr(attr);
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::str str_of(py::handle obj) {
    return kx::steal<py::str>(PyObject_Str(obj.ptr()));
}

py::str repr_of(py::handle obj) {
    return kx::steal<py::str>(PyObject_Repr(obj.ptr()));
}

std::string_view utf8(py::handle str) {
    Py_ssize_t n = 0;
    // CPython caches the UTF-8 form inside the str, which is why the view lives as long as the
    // str.
    const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string_view(p, static_cast<size_t>(n));
}

// print is looked up at each call on the cached builtins module, so a rebound builtins.print is
// used.
void print(py::handle obj) { cached_module("builtins").attr("print")(obj); }

py::object module_global_or_null(PyObject* globals, py::handle name) {
    // Null with no error means absent; null with an error comes from the key's __hash__ or __eq__
    // and is raised.
    PyObject* v = PyDict_GetItemWithError(globals, name.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(v);
}

void release_all(std::vector<PyObject*>& refs) {
    const size_t n = refs.size();
    PyObject** r = refs.data();
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < n; ++i) {
        // Prefetches the object sixteen places ahead with write intent, so its refcount is in
        // cache when decremented. A decrement may run finalizers, i.e. Python code.
        if (i + kAhead < n) __builtin_prefetch(r[i + kAhead], 1);
        Py_DECREF(r[i]);
    }
    refs.clear();
}

py::object module_global(PyObject* globals, py::handle name) {
    py::object v = module_global_or_null(globals, name);
    if (!v) {
        // %U formats the str name, giving the interpreter's own NameError message.
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return v;
}

py::object get(py::handle mapping, py::handle key, py::handle dflt) {
    // Only an exact dict takes the fast path; a subclass may override get, so it is called as a
    // method.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return kx::steal(PyObject_CallMethodObjArgs(mapping.ptr(), KX_NAME("get").ptr(), key.ptr(), dflt.ptr(), nullptr));
}

py::object get(py::handle mapping, py::handle key) {
    // A private sentinel tells an absent key from a stored None.
    static PyObject* missing = [] {
        // A bare object() instance is identical to no stored value, so absent and a stored None
        // stay apart.
        PyObject* o = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        if (!o) throw py::error_already_set();
        return o;  // kept for the process
    }();
    py::object v = get(mapping, key, missing);
    if (v.ptr() == missing) return py::object();
    return v;
}

bool has(py::handle container, py::handle key) {
    // PySequence_Contains performs `in` for any container, through __contains__ or iteration, so
    // it is not limited to sequences.
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                               : PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object item(py::handle container, py::handle key) {
    if (PyDict_CheckExact(container.ptr())) {
        PyObject* v = PyDict_GetItemWithError(container.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        // Absent: the dict raises its own KeyError.
    }
    return kx::steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

void set_item(py::handle container, py::handle key, py::handle value) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_SetItem(container.ptr(), key.ptr(), value.ptr())
                                               : PyObject_SetItem(container.ptr(), key.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equal(py::handle value, const char* ascii) {
    // A str subclass may override __eq__, so only an exact str is compared natively.
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
    return equal(value, py::str(ascii));
}

bool str_is(py::handle value, const char* ascii) {
    return value && PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
}

py::str make_str(std::string_view utf8_text) {
    return kx::steal<py::str>(
        PyUnicode_DecodeUTF8(utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), "strict"));
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrowing the exception being handled lets the catch clauses dispatch on its type;
        // local translators run before the global ones, and a translator that throws yields a
        // SystemError.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        try {
            if (py::detail::apply_exception_translators(
                    py::detail::get_local_internals().registered_exception_translators))
                return;
            if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
                return;
            PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "C++ exception could not be translated");
        }
    }
}

py::object type_lookup(PyTypeObject* tp, PyObject* name) {
    PyObject* mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return py::object();
    // The reference keeps the MRO tuple alive if a key's __eq__ replaces tp_mro during a lookup.
    py::object hold = py::reinterpret_borrow<py::object>(mro);  // a lookup may run __eq__ of a key
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        // Non-type entries are skipped, and so are classes without a dict.
        if (!PyType_Check(base)) continue;
        py::object d = py::reinterpret_steal<py::object>(compat::type_dict(reinterpret_cast<PyTypeObject*>(base)));
        if (!d) continue;
        PyObject* v = PyDict_GetItemWithError(d.ptr(), name);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::object();
}

void ClassChain::record(PyTypeObject* tp) {
    // Clearing first means any early return below leaves same() false.
    clear();
    PyObject* mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return;
    std::vector<std::pair<PyObject*, uint64_t>> dicts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return;
        PyTypeObject* bt = reinterpret_cast<PyTypeObject*>(base);
        // Attributes of an immutable class cannot be set, added or deleted.
        if (PyType_HasFeature(bt, Py_TPFLAGS_IMMUTABLETYPE)) continue;
        PyObject* d = compat::type_dict(bt);
        if (!d) return;
        // The dict pointers are borrowed: each class holds its dict and the MRO holds the classes,
        // and mro_ is held below.
        Py_DECREF(d);  // the class holds it, and the MRO holds the class
        dicts.emplace_back(d, compat::watch_dict(d));
    }
    // The MRO reference is taken only after the loop, so an early return holds nothing.
    Py_INCREF(mro);
    mro_ = mro;
    dicts_ = std::move(dicts);
}

void ClassChain::clear() {
    Py_CLEAR(mro_);
    dicts_.clear();
}

void raise(PyObject* exc_type, const std::string& message) {
    PyErr_SetString(exc_type, message.c_str());
    throw py::error_already_set();
}

void raise(PyObject* exc_type, py::handle message) {
    PyErr_SetObject(exc_type, message.ptr());
    throw py::error_already_set();
}

void raise_instance(py::handle error, py::error_already_set* context) {
    // The exception type is taken from the instance itself.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    if (context) {
        // Set after PyErr_SetObject, which puts the exception the caller may
        // be handling there.
        py::object replaced = context->value();
        py::object trace = context->trace();
        if (trace) PyException_SetTraceback(replaced.ptr(), trace.ptr());
        // release() hands over the reference that PyException_SetContext steals.
        PyException_SetContext(error.ptr(), replaced.release().ptr());  // steals the reference
    }
    throw py::error_already_set();
}

namespace {

// The method wrapper: a descriptor holding one callable.
struct MethodObject {
    PyObject_HEAD
    PyObject* func;
    vectorcallfunc vectorcall;
};

PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // nargsf, including the offset flag, is passed on unchanged, so the callable may use the slot
    // before args.
    return PyObject_Vectorcall(reinterpret_cast<MethodObject*>(self)->func, args, nargsf, kwnames);
}

PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // A lookup through the class passes null or None as obj, giving the wrapper itself; through an
    // instance it gives a bound method of func.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(reinterpret_cast<MethodObject*>(self)->func, obj);
}

// The GC support exists because func may refer back to the class, forming a cycle.
int method_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<MethodObject*>(self)->func);
    return 0;
}

int method_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<MethodObject*>(self)->func);
    return 0;
}

void method_dealloc(PyObject* self) {
    // Untracking before clearing keeps the collector from visiting a half-destroyed object.
    PyObject_GC_UnTrack(self);
    method_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* method_getattro(PyObject* self, PyObject* name) {
    // __name__, __doc__, __qualname__, __module__, __wrapped__ ... come from the callable.
    PyObject* r = PyObject_GenericGetAttr(self, name);
    // Only an AttributeError falls back to the wrapped callable; other errors propagate.
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<MethodObject*>(self)->func, name);
}

PyObject* method_repr(PyObject* self) {
    return PyObject_Repr(reinterpret_cast<MethodObject*>(self)->func);
}

PyTypeObject* method_type() {
    // The static initializer makes the type once, on first use.
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
            {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_getattro, reinterpret_cast<void*>(method_getattro)},
            {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
            {0, nullptr},
        };
        // __vectorcalloffset__ tells the type machinery where the vectorcall pointer sits, which
        // Py_TPFLAGS_HAVE_VECTORCALL needs for a heap type.
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", compat::member_ssize_t, offsetof(MethodObject, vectorcall), compat::member_readonly,
             nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        // all_slots has one entry more than slots, for Py_tp_members placed before the terminator.
        static PyType_Slot all_slots[sizeof(slots) / sizeof(slots[0]) + 1];
        size_t i = 0;
        for (; slots[i].slot; ++i) all_slots[i] = slots[i];
        all_slots[i++] = {Py_tp_members, members};
        all_slots[i] = {0, nullptr};
        // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call the wrapper with self directly,
        // without building a bound method first.
        static PyType_Spec spec = {"kestrix.native_method", sizeof(MethodObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                       Py_TPFLAGS_METHOD_DESCRIPTOR,
                                   all_slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(t);  // kept for the process
    }();
    return type;
}

}  // namespace

py::object method_descriptor(py::handle func) {
    PyTypeObject* tp = method_type();
    MethodObject* m = PyObject_GC_New(MethodObject, tp);
    if (!m) throw py::error_already_set();
    // The wrapper holds a new reference to func; vectorcall is set before tracking so the
    // collector sees a complete object.
    m->func = func.inc_ref().ptr();
    m->vectorcall = method_vectorcall;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(m));
}

PyObject* method_function(PyObject* attr) {
    // A null attr passes through, so a failed attribute read can be handed straight in.
    if (!attr) return attr;
    if (Py_TYPE(attr) == method_type()) return reinterpret_cast<MethodObject*>(attr)->func;
    if (PyInstanceMethod_Check(attr)) return PyInstanceMethod_GET_FUNCTION(attr);
    return attr;
}

void set_init(py::handle cls, PyCFunctionWithKeywords init, const char* doc) {
    // The definition must outlive the class: kept for the process.
    auto* def = new PyMethodDef{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init)),
                                METH_VARARGS | METH_KEYWORDS, doc};
    // The descriptor is bound to cls, so calls check that self is an instance of it.
    PyObject* d = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (!d) throw py::error_already_set();
    int r = PyObject_SetAttrString(cls.ptr(), "__init__", d);
    // The class dict now holds the descriptor, so the local reference is dropped before checking
    // the result.
    Py_DECREF(d);
    if (r < 0) throw py::error_already_set();
}

py::object make_class(const char* name, py::tuple bases, const char* module_name, py::dict namespace_) {
    // The caller's dict is modified: __module__ and __qualname__ are filled in only when absent.
    if (!namespace_.contains("__module__")) namespace_["__module__"] = py::str(module_name);
    if (!namespace_.contains("__qualname__")) namespace_["__qualname__"] = py::str(name);
    py::handle type = reinterpret_cast<PyObject*>(&PyType_Type);
    // Calling type with three arguments creates the class as a class statement would, with the
    // metaclass derived from the bases.
    return type(py::str(name), bases, namespace_);
}

void set_python_init(py::handle cls, py::cpp_function initialize, const char* def_source) {
    py::dict scope;
    scope["_initialize"] = initialize;
    // scope serves as the globals of the executed code, so the defined __init__ finds _initialize
    // there; def_source must define __init__ or the next line fails.
    py::exec(def_source, scope);
    py::object init = scope["__init__"];
    init.attr("__module__") = cls.attr("__module__");
    // For a class with qualname "Foo" this gives "Foo.__init__".
    init.attr("__qualname__") = kx::str_of(cls.attr("__qualname__")) + py::str(".__init__");
    py::setattr(cls, "__init__", init);
}

}  // namespace kx
