// Shared declarations of the LLM pattern registry module
// (kestrix.scanner.core.pattern_loader).
#pragma once

#include "log.hpp"
#include "py.hpp"

#include <utility>

namespace kx::preg {

// Objects made once when the module loads. Borrowed pointers: the module and
// its classes live for the whole process.
struct ModuleState {
    PyObject* module = nullptr;
    PyObject* globals = nullptr;        // the module's __dict__
    PyObject* result_cls = nullptr;     // LLMDetectionResult
    PyObject* result_init = nullptr;    // its generated __init__ (function in the class dict)
    PyObject* pattern_cls = nullptr;    // ProviderPattern
    PyObject* loader_cls = nullptr;     // PatternLoader
    // Underlying functions of the methods that `match` may call directly when
    // nobody replaced them on the class or on the instance.
    PyObject* fn_match = nullptr;
    PyObject* fn_specificity = nullptr;
    PyObject* fn_resolve = nullptr;
    PyObject* fn_check = nullptr;
    PyObject* fn_tracing = nullptr;
    PyObject* fn_get_loader = nullptr;  // module function get_pattern_loader
};
ModuleState& state();

// A module global looked up at call time (so that replaced names are used);
// a null object when the name is unbound.
py::object global(py::handle name);
// The module logger `logger`, looked up at call time.
kx::log::Logger logger();

// obj == "text" with Python's semantics (fast for str).
bool eq_text(py::handle obj, py::handle text);
// mapping.get(key) for the registry table (dict fast path); null when absent.
py::object table_get(py::handle table, py::handle key);
// Iterates (key, value) pairs of a mapping in its order.
template <typename F>
void for_items(py::handle mapping, F&& f) {
    if (PyDict_CheckExact(mapping.ptr())) {
        // Copy first: the callback may run Python code.
        py::list items = kx::steal<py::list>(PyDict_Items(mapping.ptr()));
        for (py::handle it : items) f(py::handle(PyTuple_GET_ITEM(it.ptr(), 0)), py::handle(PyTuple_GET_ITEM(it.ptr(), 1)));
        return;
    }
    py::object items = mapping.attr("items")();
    for (py::handle it : items) {
        py::tuple t = py::reinterpret_borrow<py::object>(it).cast<py::tuple>();
        f(t[0], t[1]);
    }
}

// True for an ordinary exception (Exception and subclasses), the kind that the
// loaders catch; interpreter exits and keyboard interrupts pass through.
bool is_ordinary(const py::error_already_set& e);

// --- records.cpp
void define_records(py::module_& m);

// --- merge.cpp
void define_merging(py::object cls);

// --- sources.cpp
void define_sources(py::object cls, py::module_& m);

// --- matching.cpp
void define_matching(py::object cls);
std::pair<py::object, py::object> resolve_inheritance(py::handle self, py::handle entry);
py::object check_provider_patterns(py::handle entry, py::handle call_string);
py::object tracing_support(py::handle self, py::handle entry, py::handle provider);
// PatternLoader.match for a loader known to use the built-in methods.
py::object match(py::handle self, py::handle call_string);
// loader.match(call_string): natively while match is the built-in one.
// `token`: the caller's quiet token in, the one given back out (see
// registry_api.hpp); null for a caller without one.
py::object loader_match(py::handle loader, py::handle call_string, uint64_t* token = nullptr);

// --- queries.cpp
void define_queries(py::object cls);

}  // namespace kx::preg
