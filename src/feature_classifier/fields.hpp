// Reading node and link fields with Python's semantics: dict.get with a
// default, truthiness, str() and lower-case containment. Dicts are read
// natively; any other object goes through its own methods, so a value of the
// wrong kind fails with the interpreter's own error.
#pragma once

#include "py.hpp"


namespace kx::classifier {

// obj.get(key, dflt); dflt may be null for None.
py::object get(py::handle obj, py::handle key, py::handle dflt = py::handle());

// obj.get(key) or fallback.
py::object get_set_or(py::handle obj, py::handle key, py::handle fallback);


// The lower-case form of a value, value.lower() as Python computes it (the
// value's own method for anything but a str: AttributeError for a number),
// tested for ASCII needles.
class Lowered {
public:
    explicit Lowered(py::handle value);

    // needle in value.lower(), for a lower-case ASCII str `needle` (see KX_NAME).
    bool contains(py::handle needle) const;

private:
    Lowered() = default;
    friend Lowered text_form(py::handle value);

    // An ASCII str up to this length is lowered here once, for all needles.
    static constexpr size_t kInline = 112;

    py::object text_;     // the lowered value, or an ASCII str whose lowered form is in `low_`
    bool ascii_ = false;  // text_ is an ASCII str
    size_t size_ = 0;     // the length of `low_` in use, when ascii_
    char low_[kInline];
};

// value == name for an exact str `name` (see KX_NAME), as Python compares
// them: texts compared directly, anything else through its own __eq__.
bool equal_text(py::handle value, py::handle name);

// str(value or "") lowered, as the trait rules test node types, roles and call types.
Lowered text_form(py::handle value);

// For-each over a list (natively) or any iterable (through iter()).
template <class F>
void for_each(py::handle seq, F&& f) {
    PyObject* o = seq.ptr();
    if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
            f(item);
        }
        return;
    }
    py::object it = kx::steal(PyObject_GetIter(o));
    while (PyObject* item = PyIter_Next(it.ptr())) f(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace kx::classifier
