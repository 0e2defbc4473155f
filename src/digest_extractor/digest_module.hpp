// Module-level plumbing of the digest preprocessor: the module object, call-time
// lookups of its functions (so that monkeypatched module attributes are honoured
// the way Python globals would be), and the debug printer.
#pragma once

#include "overrides.hpp"
#include "py.hpp"

#include <utility>

namespace kx::digest {

// The module object; set once by the module's init before any binding.
py::handle module_object();
void set_module_object(py::handle m);

// The module's own namespace (see overrides.hpp).
kx::ModuleNamespace& names();

// The module's current attribute `name` (an interned str, see KX_NAME), looked up
// at every call. Raises NameError like a missing global would.
inline py::object module_attr(py::handle name) { return names().get(name); }

// Calls the module's current function `name` with `args`; when that is still the
// function bound at import and `native_ok` holds, runs `native()` instead.
template <class Native, class... Args>
py::object call_module_function(py::handle name, bool native_ok, Native&& native, Args&&... args) {
    if (native_ok) return names().call(name, std::forward<Native>(native), std::forward<Args>(args)...);
    return module_attr(name)(std::forward<Args>(args)...);
}

// Records the object now bound under `name` (called once the bindings are made).
void remember_original(const char* name);

// Debug switch as the module sees it: `_get_debug_mode` looked up at call time.
bool debug_enabled();

// The native printer bound as `_debug_print`: prints when the switch is on (it
// never dispatches to the module attribute, so a patched printer may wrap it).
void native_debug_print(py::handle message);

// Prints through the module's current `_debug_print`, building the message only
// when it will be printed: the unpatched printer is run natively (the switch is
// asked once), a patched one gets every message.
template <class Build>
void debug_print_lazy(Build&& build) {
    py::object printer = names().replaced(KX_NAME("_debug_print"));
    if (!printer) {
        if (debug_enabled()) kx::print(build());
        return;
    }
    printer(build());
}

// debug_print_lazy for a message already built.
inline void debug_print(py::handle message) {
    debug_print_lazy([message] { return message; });
}

}  // namespace kx::digest
