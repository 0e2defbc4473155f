#include "py_compat.hpp"

namespace kx::compat {

#if PY_VERSION_HEX >= 0x030C0000

namespace detail {

// Each extension module links its own copy of this state, so each has its
// own watcher: a module's stamps move only with the dicts it follows.
uint64_t dict_epoch = 1;

}  // namespace detail

namespace {

// The watcher id; kUnset before the first watch, kNone when the interpreter
// had no watcher left.
constexpr int kUnset = -2;
constexpr int kNone = -1;
int g_watcher = kUnset;

int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++detail::dict_epoch;
    return 0;
}

}  // namespace

uint64_t watch_dict(PyObject* d) {
    if (g_watcher == kUnset) {
        g_watcher = PyDict_AddWatcher(&on_dict_event);
        if (g_watcher < 0) {
            PyErr_Clear();
            g_watcher = kNone;
        }
    }
    if (g_watcher == kNone || PyDict_Watch(g_watcher, d) < 0) {
        PyErr_Clear();
        // Unfollowed: a stamp that dict_stamp never gives again.
        return ++detail::dict_epoch - 1;
    }
    return detail::dict_epoch;
}

#endif

}  // namespace kx::compat
