// Debug switch and printer shared by the digest preprocessor and the project
// context module.
#pragma once

#include "py.hpp"

namespace kx::debug {

// True when debug mode is on, worked out anew at every call:
// `_global_config.get("debug", False)` of kestrix.trace.autolog when that can be
// imported (truth value); on ImportError, KESTRIX_DEBUG lower-cased in
// ("1", "true", "yes"). Any other error propagates.
bool enabled();

// print(message) to sys.stdout, only while enabled() is true.
void print(py::handle message);

}  // namespace kx::debug
