/*
 * Decides whether native code may run directly or must go through what Python code has since
 * rebound. ModuleNamespace compares a module global's current binding, by identity, with the
 * object remember() saved for that name. NativeMethods compares a class chain's relevant dict
 * entries with the copies snapshot() took. set_module() must come before remember() and get(),
 * which read dict_, and snapshot() must come before the checks, which return false without it.
 * all_native() caches its verdict about the classes in a ClassChain, recorded before the classes
 * are read, and looks at the instance dict again on every call.
 */
#include "overrides.hpp"

#include <string_view>

namespace kx {

void ModuleNamespace::set_module(py::handle m) {
    Py_XINCREF(m.ptr());
    module_ = m.ptr();
    // PyModule_GetDict returns a borrowed dict; it stays valid because the reference taken above
    // keeps the module alive.
    dict_ = PyModule_GetDict(module_);  // the module holds it
}

void ModuleNamespace::remember(const char* name_text) {
    // Interning yields the same object KX_NAME gives for this text, and replaced() matches entries
    // by pointer identity.
    PyObject* name = PyUnicode_InternFromString(name_text);  // the same object KX_NAME gives
    if (!name) throw py::error_already_set();
    PyObject* v = PyDict_GetItemWithError(dict_, name);
    // A name absent from the module records nothing, so replaced() later treats its binding as a
    // replacement; a lookup failure is raised instead.
    if (!v) {
        Py_DECREF(name);
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    // The dict lookup is borrowed; this reference and the name's are kept in natives_ and never
    // released.
    Py_INCREF(v);
    natives_.emplace_back(name, v);
}

py::object ModuleNamespace::get(py::handle name) const {
    if (!dict_) kx::raise(PyExc_RuntimeError, "module not initialised");
    return kx::module_global(dict_, name);
}

py::object ModuleNamespace::get(const char* name) const {
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!key) throw py::error_already_set();
    return get(key);
}

py::object ModuleNamespace::replaced(py::handle name) const {
    py::object current = get(name);
    // Matching is by identity of the name object, so an equal but non-interned str, or a name
    // never remembered, finds no entry and its current binding is returned as replaced.
    for (const auto& entry : natives_)
        if (entry.first == name.ptr()) return entry.second == current.ptr() ? py::object() : current;
    return current;
}

namespace {

// Non-str keys and keys without a UTF-8 form are never relevant. substr on a key shorter than five
// characters yields the whole key, so "vis" does not match but "visit" and "visit_Call" do.
bool relevant_key(PyObject* key, const std::unordered_set<std::string>& method_names) {
    if (!PyUnicode_Check(key)) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    std::string_view k(s, static_cast<size_t>(n));
    if (k.substr(0, 5) == "visit" || k == "generic_visit" || k == "__getattribute__" || k == "__getattr__")
        return true;
    return method_names.count(std::string(k)) > 0;
}

// Reads any mapping through its items(), so a class's mappingproxy works; the new dict keeps the
// values themselves, which matches_snapshot later compares by identity.
PyObject* relevant_items(PyObject* dict_like, const std::unordered_set<std::string>& method_names) {
    PyObject* out = PyDict_New();
    if (!out) throw py::error_already_set();
    PyObject* items = PyMapping_Items(dict_like);
    if (!items) {
        Py_DECREF(out);
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        PyObject* kv = PyList_GET_ITEM(items, i);
        PyObject* k = PyTuple_GET_ITEM(kv, 0);
        if (relevant_key(k, method_names)) PyDict_SetItem(out, k, PyTuple_GET_ITEM(kv, 1));
    }
    Py_DECREF(items);
    return out;
}

// True when the class dict's relevant entries are exactly the snapshot's.
bool matches_snapshot(PyObject* cls, PyObject* snapshot, const std::unordered_set<std::string>& method_names) {
    py::object dict = py::reinterpret_steal<py::object>(compat::type_dict(reinterpret_cast<PyTypeObject*>(cls)));
    PyObject* d = dict.ptr();
    if (!d) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    Py_ssize_t seen = 0;
    // Each relevant live key must map to the identical snapshot object; counting them then catches
    // deletions. Example: snapshot {visit_A, visit_B}, live class holds only visit_A, so seen is 1
    // against 2 and the result is false.
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!relevant_key(k, method_names)) continue;
        PyObject* orig = PyDict_GetItemWithError(snapshot, k);
        if (!orig) {
            PyErr_Clear();
            return false;
        }
        if (orig != v) return false;
        ++seen;
    }
    return seen == PyDict_GET_SIZE(snapshot);
}

// A null or non-dict argument counts as holding no relevant key, which covers objects without an
// instance dict.
bool has_relevant_key(PyObject* dict, const std::unordered_set<std::string>& method_names) {
    if (!dict || !PyDict_Check(dict)) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v))
        if (relevant_key(k, method_names)) return true;
    return false;
}

}  // namespace

void NativeMethods::snapshot(py::handle cls, py::handle base) {
    // The cached verdict was computed against the old snapshot, so it is dropped first.
    known_.clear();
    // Every operation the class defines takes part in the check.
    {
        py::object d = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls.ptr(), "__dict__"));
        if (!d) throw py::error_already_set();
        for (auto kv : py::reinterpret_borrow<py::dict>(py::dict(d))) {
            if (!PyUnicode_Check(kv.first.ptr())) continue;
            // Callables and objects with __func__ both count as methods. method_names_ is not
            // emptied here, so a repeated snapshot adds to the earlier names.
            if (PyCallable_Check(kv.second.ptr()) || PyObject_HasAttrString(kv.second.ptr(), "__func__"))
                method_names_.insert(std::string(kx::utf8(kv.first)));
        }
    }
    // Taking the new reference before Py_XSETREF drops the old one keeps a repeated snapshot of
    // the same class from freeing it in between.
    Py_XINCREF(cls.ptr());
    Py_XSETREF(cls_, cls.ptr());
    Py_XINCREF(base.ptr());
    Py_XSETREF(base_, base.ptr());
    py::object sd = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls.ptr(), "__dict__"));
    if (!sd) throw py::error_already_set();
    Py_XSETREF(cls_snapshot_, relevant_items(sd.ptr(), method_names_));
    // With no base, base_ is now null, so classes_plain never consults base_snapshot_.
    if (!base) return;
    py::object bd = py::reinterpret_steal<py::object>(PyObject_GetAttrString(base.ptr(), "__dict__"));
    if (!bd) throw py::error_already_set();
    // Only base entries with relevant names are kept: its visit* and generic_visit, and any base
    // method sharing a name with a method of cls.
    Py_XSETREF(base_snapshot_, relevant_items(bd.ptr(), method_names_));
}

// Walks the MRO: cls and base must equal their snapshots exactly, object is skipped, and any other
// class fails as soon as it defines a relevant name. A type whose MRO lacks cls yields false.
bool NativeMethods::classes_plain(PyTypeObject* tp) const {
    PyObject* mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    bool found_cls = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* c = PyTuple_GET_ITEM(mro, i);
        if (c == cls_) {
            found_cls = true;
            if (!matches_snapshot(c, cls_snapshot_, method_names_)) return false;
        } else if (base_ && c == base_) {
            if (!matches_snapshot(c, base_snapshot_, method_names_)) return false;
        } else if (c == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
            continue;
        } else {
            py::object d = py::reinterpret_steal<py::object>(compat::type_dict(reinterpret_cast<PyTypeObject*>(c)));
            if (has_relevant_key(d.ptr(), method_names_)) return false;
        }
    }
    return found_cls;
}

bool NativeMethods::all_native(py::handle self) const {
    if (!cls_) return false;
    PyTypeObject* tp = Py_TYPE(self.ptr());
    bool plain;
    // same() holds only for the recorded type with its MRO unchanged and no mutable class dict
    // changed, so the cached verdict still applies.
    if (known_.same(tp)) {
        plain = known_plain_;
    } else {
        // Recording before reading the classes means a change made while classes_plain runs shows
        // up at the next same().
        known_.record(tp);
        try {
            plain = classes_plain(tp);
        } catch (...) {
            known_.clear();
            throw;
        }
        known_plain_ = plain;
    }
    if (!plain) return false;
    // The instance dict is checked on every call because ClassChain does not track it.
    return !has_relevant_key(kx::instance_dict(self.ptr()), method_names_);
}

// True only when the name is in the class snapshot, the type's MRO lookup finds that same object
// first, and the instance dict does not hold the name; the base snapshot is not consulted.
bool NativeMethods::is_native(py::handle self, py::handle name) const {
    if (!cls_snapshot_) return false;
    PyObject* native = PyDict_GetItemWithError(cls_snapshot_, name.ptr());
    if (!native) {
        PyErr_Clear();
        return false;
    }
    if (kx::type_lookup(Py_TYPE(self.ptr()), name.ptr()).ptr() != native) return false;
    PyObject* d = kx::instance_dict(self.ptr());
    if (d && PyDict_GetItemWithError(d, name.ptr())) return false;
    // An error raised by the instance-dict lookup is cleared and treated as an absent key.
    PyErr_Clear();
    return true;
}

}  // namespace kx
