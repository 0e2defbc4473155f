// The one place where the kit depends on which CPython it is built for.
//
// Everything else in src/ uses public, non-deprecated API that means the same
// on every supported interpreter (3.11 to 3.13). What differs between them,
// or has no public form on some of them, is wrapped here behind version
// checks:
//
//  * dict change stamps: the dict version tag on 3.11 (the only way to see a
//    change there), dict watchers from 3.12 on (the version tag is deprecated);
//    instance_dict_stamped and dict_stamped: whether attribute stores reach
//    them (not for the inline attribute values of 3.13);
//  * instance_dict_slot: where an object keeps the pointer to its instance
//    dict (no public form on any of them; the same function on each);
//  * get_optional_attr: PyObject_GetOptionalAttr from 3.13 on, its private
//    predecessor before;
//  * type_dict: PyType_GetDict from 3.12 on (static built-in types keep no
//    tp_dict there), tp_dict before;
//  * ErrorAside: PyErr_GetRaisedException from 3.12 on, PyErr_Fetch before;
//  * member-definition constants: Python.h from 3.12 on, structmember.h before;
//  * presized_dict and resize_bytes: the interpreter's own sizing calls where
//    the headers declare them (3.11 to 3.13), plain public calls after.
//
// py.hpp includes it.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#error "kestrix needs CPython 3.11 or later"
#endif

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#include <cstdint>
#include <cstring>

namespace kx::compat {

// --- Dict change stamps -----------------------------------------------------
//
// watch_dict(d) starts following the dict `d` and returns its stamp;
// dict_stamp(d) returns its stamp now. A stamp read later equals one taken by
// watch_dict only if `d` has not changed in between (items set, deleted or
// replaced, the dict cleared, or gone). Stamps of different dicts may be
// equal: callers compare the dict's identity as well. Only dict_stamp is for
// hot paths; a stamp to keep must come from watch_dict.
//
// 3.11: the dict's version tag, renewed by the interpreter on every change
// and never given out twice.
// 3.12 and later: one counter per extension module, advanced by a dict
// watcher on every change of any dict the module follows (and when one of
// them is freed). A change anywhere makes every kept stamp stale: a cache
// recomputes more often than it must, never less. When the interpreter has
// no watcher left for the module, no stamp ever equals a kept one.

// Whether dict_stamp gives the one counter of the module for every dict
// (3.12 on): then a stamp read now that equals one kept from watch_dict
// vouches for every dict the module followed before that one was taken.
inline constexpr bool kSharedDictStamp = PY_VERSION_HEX >= 0x030C0000;

#if PY_VERSION_HEX >= 0x030C0000

namespace detail {
extern uint64_t dict_epoch;
}

uint64_t watch_dict(PyObject* d);

inline uint64_t dict_stamp(PyObject*) { return detail::dict_epoch; }

#else

inline uint64_t dict_stamp(PyObject* d) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

inline uint64_t watch_dict(PyObject* d) { return dict_stamp(d); }

#endif

// Whether every change of the instance dict of `obj` moves that dict's stamp.
// From 3.13 on, an object whose attributes live inline in it
// (Py_TPFLAGS_INLINE_VALUES, every ordinary class) stores an attribute
// without telling the dict's watchers, even once its dict exists: compare
// such a dict by its items instead.
inline bool instance_dict_stamped(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030D0000
    return !PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES);
#else
    (void)obj;
    return true;
#endif
}

// Whether every change of the dict `d` moves its stamp, whoever makes it.
// From 3.13 on, a dict that shares an object's inline attribute values
// (an instance dict met through some other path than its object) is changed
// by attribute stores on that object without telling the dict's watchers.
inline bool dict_stamped(PyObject* d) {
#if PY_VERSION_HEX >= 0x030D0000
    return reinterpret_cast<PyDictObject*>(d)->ma_values == nullptr;
#else
    (void)d;
    return true;
#endif
}

// --- Instance dicts ---------------------------------------------------------

// The place in `obj` (or, for a class with managed dicts, just before it) that
// holds the pointer to its instance dict, the dict made first if the object
// keeps its attributes without one; null for an object without an instance
// dict (no error set). The place stays where it is while the object lives,
// so that a hot path can see the dict replaced (`obj.__dict__ = d`) or gone
// by comparing the pointer there with the dict it holds.
inline PyObject** instance_dict_slot(PyObject* obj) {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (!slot) PyErr_Clear();
    return slot;
}

// --- Attributes -------------------------------------------------------------

// getattr(obj, name) that reports absence without raising: 1 and a new
// reference in *result when found, 0 and null when absent (AttributeError),
// -1 with the error set otherwise. For the common attribute lookup no
// AttributeError is ever made.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// The dict of a class (the mapping behind its __dict__), a new reference.
// Null only for a type that was never readied.
inline PyObject* type_dict(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(tp);
#else
    Py_XINCREF(tp->tp_dict);
    return tp->tp_dict;
#endif
}

// --- Sized objects ----------------------------------------------------------

// An empty dict with room for `n` items without a resize on the way; a new
// reference, null with the error set.
inline PyObject* presized_dict(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(n);
#else
    (void)n;
    return PyDict_New();
#endif
}

// Gives the bytes object *bytes, which nothing else refers to yet, the size
// `n`, keeping its first bytes; 0, or -1 with the error set and *bytes
// released and null.
inline int resize_bytes(PyObject** bytes, Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyBytes_Resize(bytes, n);
#else
    PyObject* old = *bytes;
    Py_ssize_t keep = PyBytes_GET_SIZE(old) < n ? PyBytes_GET_SIZE(old) : n;
    PyObject* fresh = PyBytes_FromStringAndSize(nullptr, n);
    if (fresh) std::memcpy(PyBytes_AS_STRING(fresh), PyBytes_AS_STRING(old), static_cast<size_t>(keep));
    Py_DECREF(old);
    *bytes = fresh;
    return fresh ? 0 : -1;
#endif
}

// --- The exception being raised ---------------------------------------------

// Holds the current exception (if any) aside from construction until
// restore() or destruction, so that cleanup code can call the interpreter.
class ErrorAside {
public:
    ErrorAside() {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &trace_);
#endif
    }
    ~ErrorAside() { restore(); }
    ErrorAside(const ErrorAside&) = delete;
    ErrorAside& operator=(const ErrorAside&) = delete;

    // Puts the exception back (replacing any raised since); once.
    void restore() {
        if (restored_) return;
        restored_ = true;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, trace_);
#endif
    }

private:
    bool restored_ = false;
    PyObject* exc_ = nullptr;
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* trace_ = nullptr;
#endif
};

// --- Member definitions -----------------------------------------------------

#if PY_VERSION_HEX >= 0x030C0000
constexpr int member_ssize_t = Py_T_PYSSIZET;
constexpr int member_readonly = Py_READONLY;
#else
constexpr int member_ssize_t = T_PYSSIZET;
constexpr int member_readonly = READONLY;
#endif

}  // namespace kx::compat
