// How much of the current thread's C stack is left, for native recursion that
// must end with the interpreter's RecursionError rather than overflow the
// stack (a thread started with threading.stack_size() may have little).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::stack {

// The current thread's bound as low() uses it, taken once for a native
// recursion that stays on this thread, so that each level checks it without
// a thread-local lookup.
struct Limit {
    bool known = false;
    uintptr_t low = 0;
    size_t reserve = 0;
};

Limit limit();

inline bool low(const Limit& l) {
    if (!l.known) return false;
    uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return sp <= l.low || static_cast<size_t>(sp - l.low) < l.reserve;
}

// True when less is left than native code may need below its deepest guarded
// call (the calls into the interpreter and the logging included): a quarter of
// the thread's stack, at most 128 KiB.
bool low();

// RecursionError("maximum recursion depth exceeded") when low(); never
// returns false, only raises (as py::error_already_set).
void check();
void check(const Limit& l);

}  // namespace kx::stack
