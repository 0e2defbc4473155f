/*
 * Small helpers for the extraction sources. They look up module attributes by name at call time,
 * with each name interned once. They also give substring, strip, suffix and containment tests on
 * Python strs, raise the TypeError expected for non-text content, and build sorted lists of
 * distinct strs.
 */
#include "extract_internal.hpp"

#include "digest_module.hpp"

#include <unordered_map>

namespace kx::digest {

namespace detail {

// The cache is keyed by pointer, so two literals with equal text get separate entries. The map is
// never freed, and it holds each interned name for the life of the process.
py::object global(const char* name) {
    // Names are string literals: intern each once, keyed by its address.
    static auto* names = new std::unordered_map<const char*, PyObject*>();
    auto it = names->find(name);
    if (it == names->end()) {
        PyObject* interned = PyUnicode_InternFromString(name);
        // On failure nothing is stored, so a later call tries again.
        if (!interned) throw py::error_already_set();
        it = names->emplace(name, interned).first;
    }
    return module_attr(py::handle(it->second));
}

py::str substr(py::handle s, Py_ssize_t start, Py_ssize_t end) {
    return kx::steal<py::str>(PyUnicode_Substring(s.ptr(), start, end));
}

py::str strip(py::handle s) {
    // Trims from both ends with the Python space test. For example, "  ab " gives a=2 and b=4, so
    // the result is substr(2, 4). A str with nothing to trim is returned as the same object.
    return with_view(s, [&](auto v) -> py::str {
        Py_ssize_t a = 0, b = v.n;
        while (a < b && is_space(v[a])) ++a;
        while (b > a && is_space(v[b - 1])) --b;
        if (a == 0 && b == v.n) return py::reinterpret_borrow<py::str>(s);
        return substr(s, a, b);
    });
}


bool ends_with(py::handle s, const char* suffix) {
    py::str suf(suffix);
    // Direction 1 is a suffix test over the whole string. The result is -1 on error, 0 or 1
    // otherwise.
    Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), suf.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool obj_ends_with(py::handle obj, const char* suffix) {
    if (PyUnicode_Check(obj.ptr())) return ends_with(obj, suffix);
    // A non-str is asked through its own endswith with a str argument, so a bytes path raises the
    // TypeError that bytes.endswith raises.
    py::object r = obj.attr("endswith")(py::str(suffix));
    return kx::truthy(r);
}

bool contains(py::handle hay, const char* needle) {
    // Uses sequence containment: a substring test for a str, element equality for a list.
    int r = PySequence_Contains(hay.ptr(), py::str(needle).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void require_text(py::handle content) {
    if (PyUnicode_Check(content.ptr())) return;
    // findall raises the TypeError re gives for this object. The explicit raise is reached only if
    // findall returns normally.
    kx::cached_module("re").attr("findall")(py::str("x"), content);
    kx::raise(PyExc_TypeError, "expected string");
}


py::list sorted_unique(py::handle items) {
    // The set drops duplicates, then the list is sorted: ["b", "a", "b"] gives ["a", "b"].
    // Unhashable or mutually unorderable items raise.
    py::object s = kx::steal(PySet_New(items.ptr()));
    py::list out = kx::steal<py::list>(PySequence_List(s.ptr()));
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

}  // namespace detail
}  // namespace kx::digest
