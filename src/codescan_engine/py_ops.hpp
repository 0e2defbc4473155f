// Operations on records and other Python objects with the interpreter's own
// semantics (a plain dict, list or str natively, anything else through its
// own methods), shared by the stages of the scanner module.
#pragma once

#include "py.hpp"

#include <initializer_list>
#include <vector>

namespace kx::scan {

// A new reference to an object held elsewhere (an interned name, a borrowed item).
inline py::object ref(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
// An interned str as an owned object: KX_STR("llm").
#define KX_STR(literal) ::kx::scan::ref(KX_NAME(literal))

// self.<name>(*args)
py::object call_self(py::handle self, py::handle name, std::initializer_list<py::handle> args);
// x.lower() (native for a str).
py::object lower_of(py::handle x);
// sub in text (str in str natively).
bool contains(py::handle text, py::handle sub);
// A node's own int field (lineno, end_lineno) as a plain int from its
// instance dict: false when it has none there, it is no exact int, or it does
// not fit.
bool int_field(PyObject* node, PyObject* name, long long& out);

// Appends i + 1 for each "\n" at index i of the str `text`, in order: the
// code-point offsets where the lines after the first begin.
void add_line_starts(PyObject* text, std::vector<Py_ssize_t>& starts);

// A fixed list of ASCII words as interned strs, made once per list.
class Words {
public:
    template <size_t N>
    explicit Words(const char* const (&words)[N]) {
        for (const char* w : words) add(w);
    }
    // True when `text` contains one of the words (`word in text`, in list order).
    bool any_in(py::handle text) const;
    // True when `value` equals one of the words (`value in words`).
    bool has_equal(py::handle value) const;
    const std::vector<PyObject*>& items() const { return strs_; }

private:
    void add(const char* word);
    std::vector<PyObject*> strs_;  // kept for the whole process
};

}  // namespace kx::scan
