// Module globals looked up by name at call time, the last answers kept while
// the module's dict keeps its change stamp (see py_compat.hpp).
//
// A module name that code reads on every call (a table, a function it calls,
// a flag) must still be read at the moment of the call, so that a caller who
// rebinds it is heard. While the module's dict has not changed since a name
// was looked up, the answer is the one found then: the memo gives it without
// a second lookup, and any change to the dict (a name bound, rebound or
// deleted, the dict cleared) drops every kept answer.
#pragma once

#include "py.hpp"

#include <cstdint>

namespace kx {

class GlobalMemo {
public:
    GlobalMemo() = default;
    GlobalMemo(const GlobalMemo&) = delete;
    GlobalMemo& operator=(const GlobalMemo&) = delete;

    // globals[name], or a null object when the name is unbound. Errors of
    // the lookup itself are thrown, and nothing is kept for them.
    py::object get(PyObject* globals, py::handle name) {
        Slot& slot = slots_[(reinterpret_cast<uintptr_t>(name.ptr()) >> 4) % kSlots];
        if (globals == dict_ && kept_ && kx::compat::dict_stamp(globals) == stamp_) {
            if (slot.name == name.ptr()) return py::reinterpret_borrow<py::object>(slot.value);
        } else {
            restart(globals);
        }
        PyObject* v = PyDict_GetItemWithError(globals, name.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (kept_ && PyUnicode_CheckExact(name.ptr())) {
            // The name is held, so that its address names it while kept; the
            // value is the dict's own while the dict keeps its stamp.
            Py_INCREF(name.ptr());
            Py_XDECREF(slot.name);
            slot.name = name.ptr();
            slot.value = v;
        }
        return py::reinterpret_borrow<py::object>(v);
    }

private:
    static constexpr size_t kSlots = 16;
    struct Slot {
        PyObject* name = nullptr;   // held
        PyObject* value = nullptr;  // borrowed from the dict; null: unbound
    };

    // Forgets every answer and follows `globals` from its stamp now.
    void restart(PyObject* globals) {
        for (Slot& s : slots_) {
            Py_XDECREF(s.name);
            s = Slot();
        }
        dict_ = globals;
        kept_ = PyDict_CheckExact(globals) && kx::compat::dict_stamped(globals);
        if (kept_) stamp_ = kx::compat::watch_dict(globals);
    }

    PyObject* dict_ = nullptr;
    uint64_t stamp_ = 0;
    bool kept_ = false;
    Slot slots_[kSlots];
};

}  // namespace kx
