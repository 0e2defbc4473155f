// How much of the current thread's C stack is left, for native recursion that
// must end with the interpreter's RecursionError rather than overflow the
// stack (a thread started with threading.stack_size() may have little).
#pragma once

#include <cstddef>

namespace kx::stack {

// True when less is left than native code may need below its deepest guarded
// call (the calls into the interpreter and the logging included): a quarter of
// the thread's stack, at most 128 KiB.
bool low();

// RecursionError("maximum recursion depth exceeded") when low(); never
// returns false, only raises (as py::error_already_set).
void check();

}  // namespace kx::stack
