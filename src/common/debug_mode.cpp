/*
 * Decides at each call whether debug output is on. It first asks the autolog module's global
 * config for its "debug" entry. When that module or that name cannot be imported, it falls back to
 * the KESTRIX_DEBUG environment variable. print passes a message on only while that check holds.
 */
#include "debug_mode.hpp"

namespace kx::debug {

bool enabled() {
    // from kestrix.trace.autolog import _global_config, asked anew each time.
    py::object config;
    {
        py::list fromlist;
        fromlist.append(py::str("_global_config"));
        // A level of 0 makes this an absolute import, and the non-empty fromlist makes the call
        // return the named submodule itself rather than its top package.
        PyObject* mod = PyImport_ImportModuleLevel("kestrix.trace.autolog", nullptr, nullptr, fromlist.ptr(), 0);
        if (mod) {
            py::object m = py::reinterpret_steal<py::object>(mod);
            PyObject* cfg = PyObject_GetAttrString(m.ptr(), "_global_config");
            if (cfg) {
                config = py::reinterpret_steal<py::object>(cfg);
            } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                // "from m import name" turns a missing name into ImportError.
                PyErr_Clear();
            } else {
                throw py::error_already_set();
            }
        } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    if (config) {
        py::object value = config.attr("get")(py::str("debug"), py::bool_(false));
        return kx::truthy(value);
    }
    py::handle os = kx::cached_module("os");
    py::object raw = os.attr("environ").attr("get")(py::str("KESTRIX_DEBUG"), py::str(""));
    py::object low = raw.attr("lower")();
    // The value is lower-cased first, so "TRUE" or "Yes" turn debug on, while "on", "2" or an
    // unset variable do not.
    for (const char* v : {"1", "true", "yes"}) {
        if (kx::truthy(kx::steal(PyObject_RichCompare(low.ptr(), py::str(v).ptr(), Py_EQ))))
            return true;
    }
    return false;
}

void print(py::handle message) {
    if (!enabled()) return;
    kx::print(message);
}

}  // namespace kx::debug
