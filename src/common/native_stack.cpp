/*
 * Probes the current thread's stack once through its pthread attributes, then reports it low when
 * the frame address comes within the reserve of the stack's lowest address; check turns that into
 * RecursionError.
 */
#include "native_stack.hpp"

#include "py.hpp"

#include <pthread.h>

#include <cstdint>
#include <limits>

namespace kx::stack {

namespace {

struct Bounds {
    bool known = false;
    bool probed = false;
    uintptr_t low = 0;
    size_t reserve = 0;
};

thread_local Bounds t_bounds;

const Bounds& bounds() {
    Bounds& b = t_bounds;
    // The probe runs once per thread; when the attributes cannot be read, known stays false and
    // low() never reports low.
    if (b.probed) return b;
    b.probed = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        b.known = true;
        b.low = reinterpret_cast<uintptr_t>(addr);
        size_t quarter = size / 4;
        // For example, a 256 KiB stack reserves 64 KiB, while an 8 MiB stack reserves the 128 KiB
        // cap.
        b.reserve = quarter < (size_t(128) << 10) ? quarter : (size_t(128) << 10);
    }
    pthread_attr_destroy(&attr);
    return b;
}

inline uintptr_t here() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

}  // namespace

bool low() {
    const Bounds& b = bounds();
    if (!b.known) return false;
    uintptr_t sp = here();
    return sp <= b.low || static_cast<size_t>(sp - b.low) < b.reserve;
}

Limit limit() {
    const Bounds& b = bounds();
    return Limit{b.known, b.low, b.reserve};
}

void check() {
    if (low()) kx::raise(PyExc_RecursionError, "maximum recursion depth exceeded");
}

void check(const Limit& l) {
    if (low(l)) kx::raise(PyExc_RecursionError, "maximum recursion depth exceeded");
}

}  // namespace kx::stack
