// The pattern registry's native entry for the scanner's walk
// (kestrix.scanner.core.pattern_loader, attribute `_native_api`, a capsule
// named kRegistryApiName holding a RegistryApi).
//
// Quiet tokens. The registry checks before every match that its pattern table
// is still the one its prepared patterns were made from: a caller's code may
// change the table, its entries or their lists, in place, at any time it
// runs. A caller that makes many matches with nothing in between that could
// run interpreter code (no Python function or method of anyone, no
// finalizer, no signal handler, no collection, no other thread) may skip
// most of that check: each match gives back a token (0 for none), and the
// next match given that token trusts the table as the previous one found it.
// The caller passes 0 whenever something in between might have run
// interpreter code.
#pragma once

#include <Python.h>

#include <cstdint>

namespace kx {

inline constexpr const char* kRegistryApiName = "kestrix.scanner.core.pattern_loader._native_api";

struct RegistryApi {
    // The module's match_llm_pattern function object, as made when the
    // module loaded: `match` stands for calling it.
    PyObject* function;
    // match_llm_pattern(call_string) with the caller's token in *token,
    // replaced by the token given back. A new reference, or null with the
    // error set (then *token is 0).
    PyObject* (*match)(PyObject* call_string, uint64_t* token);
};

}  // namespace kx
