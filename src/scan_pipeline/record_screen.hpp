// The screen that lets the prompt extraction pass over most lines of the
// scanner's output without decoding them.
#pragma once

#include <string_view>

namespace kx::pipeline::screen {

// True when the line cannot give a prompt candidate, whether or not it is
// valid JSON: it is an object (so never a valid non-object value), its
// top-level "stage" and "call_type" members, read without decoding, rule out
// both kinds of record the extraction reads (a "detection" record of a
// "prompt.definition", the "global_metadata" record), and it is shallow
// enough that decoding it could not run out of recursion. Anything a byte
// scan cannot settle (an escaped key, an escaped value of those members)
// counts as able to matter, and goes to the decoder. `ascii` is set to
// whether every byte of the line is below 0x80.
bool cannot_matter(std::string_view line, bool& ascii);

namespace detail {

// The vector width the block reader reads the bytes with: every width gives
// the same answers; the widest the processor has is used.
enum class Width { sse2, avx2 };
bool width_available(Width width);
bool cannot_matter_with(std::string_view line, bool& ascii, Width width);

// The same answer read one byte at a time: the reference the block reader
// agrees with, and what it falls back on for bytes outside JSON's grammar.
bool cannot_matter_bytes(std::string_view line);

}  // namespace detail

}  // namespace kx::pipeline::screen
