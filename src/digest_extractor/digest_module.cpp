/*
 * Keeps one module namespace for the whole process and answers the debug switch: a replaced
 * `_get_debug_mode` attribute decides it when present, otherwise the native switch does.
 */
#include "digest_module.hpp"

#include "debug_mode.hpp"

namespace kx::digest {

kx::ModuleNamespace& names() {
    static auto* ns = new kx::ModuleNamespace();  // kept for the process
    return *ns;
}

py::handle module_object() { return names().module(); }

void set_module_object(py::handle m) { names().set_module(m); }

void remember_original(const char* name) { names().remember(name); }

bool debug_enabled() {
    py::object sw = names().replaced(KX_NAME("_get_debug_mode"));
    if (!sw) return kx::debug::enabled();
    return kx::truthy(sw());
}

void native_debug_print(py::handle message) {
    if (debug_enabled()) kx::print(message);
}

}  // namespace kx::digest
