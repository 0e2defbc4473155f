/*
 * Provides shared helpers that take a native path for plain str and dict cases and otherwise call
 * the object's own Python methods. Interpreter errors are raised as py::error_already_set. The one
 * exception is int_field, which reports false for a value it cannot read. Line starts are found
 * according to the string's storage width, with an SSE2 pass over one-byte text. Words keeps
 * interned strs for the life of the process and tests them in list order.
 */
#include "py_ops.hpp"

#include "text.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kx::scan {

py::object call_self(py::handle self, py::handle name, std::initializer_list<py::handle> args) {
    py::object fn = kx::steal(PyObject_GetAttr(self.ptr(), name.ptr()));
    py::tuple t(args.size());
    size_t i = 0;
    for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
    return kx::steal(PyObject_Call(fn.ptr(), t.ptr(), nullptr));
}

py::object lower_of(py::handle x) {
    if (PyUnicode_Check(x.ptr())) return kx::text::lower(x);
    return kx::steal(PyObject_CallMethodNoArgs(x.ptr(), KX_NAME("lower").ptr()));
}

bool int_field(PyObject* node, PyObject* name, long long& out) {
    PyObject* d = kx::instance_dict(node);
    if (!d) return false;
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // Only an exact int is read, so a bool or an int subclass gives false without any conversion.
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    // Since -1 is also a valid value, an error is detected only through PyErr_Occurred. Overflow,
    // as with 2**63, is cleared and reported as false.
    if (overflow || (out == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool contains(py::handle text, py::handle sub) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_Check(sub.ptr())) {
        int r = PyUnicode_Contains(text.ptr(), sub.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    return has(text, sub);
}

namespace {

template <typename Ch>
void add_starts(const Ch* s, Py_ssize_t from, Py_ssize_t n, std::vector<Py_ssize_t>& starts) {
    for (Py_ssize_t i = from; i < n; ++i)
        if (s[i] == '\n') starts.push_back(i + 1);
}

}  // namespace

void add_line_starts(PyObject* text, std::vector<Py_ssize_t>& starts) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: {
            const Py_UCS1* s = PyUnicode_1BYTE_DATA(text);
            Py_ssize_t i = 0;
#if defined(__SSE2__)
            // Sixteen characters at a time.
            const __m128i nl = _mm_set1_epi8('\n');
            for (; i + 16 <= n; i += 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
                // movemask sets one bit for each byte equal to '\n', and bits &= bits - 1 clears
                // the lowest set bit. For example, bits 0b1010 at i = 16 push 18 and then 20.
                for (unsigned bits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl))); bits; bits &= bits - 1)
                    starts.push_back(i + __builtin_ctz(bits) + 1);
            }
#endif
            // Handles the tail shorter than sixteen characters, or the whole text when SSE2 is
            // absent.
            add_starts(s, i, n, starts);
            break;
        }
        case PyUnicode_2BYTE_KIND: add_starts(PyUnicode_2BYTE_DATA(text), 0, n, starts); break;
        default: add_starts(PyUnicode_4BYTE_DATA(text), 0, n, starts); break;
    }
}

void Words::add(const char* word) {
    // The reference is never released because strs_ lives for the whole process.
    PyObject* s = PyUnicode_InternFromString(word);
    if (!s) throw py::error_already_set();
    strs_.push_back(s);
}

// Stops at the first word found. An error raised by contains propagates.
bool Words::any_in(py::handle text) const {
    for (PyObject* w : strs_)
        if (contains(text, w)) return true;
    return false;
}

bool Words::has_equal(py::handle value) const {
    for (PyObject* w : strs_)
        if (equal(value, w)) return true;
    return false;
}

}  // namespace kx::scan
