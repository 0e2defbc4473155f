// The text of a file as the repository digest carries it. The digest is
// uploaded whole, so credentials in it are replaced by the redaction marker,
// and no line of a file can pass for a section header.
#pragma once

#include "text_secrets.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kx::pipeline::digest {

// Appends to `out` the text of the file at `path` (relative to the repository)
// with:
//  * credential values replaced by "[REDACTED]":
//    - in Python files (.py, .pyi), the string, bytes and f-string literals
//      bound to a name that marks a credential by the kit's credential rule:
//      assigned to it (a plain, attribute, annotated or subscript target),
//      passed to a keyword argument of that name, or stored under a string
//      dictionary key of that name;
//    - in every other file, the value of a key/value pair (YAML, JSON, TOML,
//      INI, .properties, .env, shell `export`, URL queries) whose key marks a
//      credential by the same rule; numbers, booleans and null stay;
//    - in every file, the rules of any text (text_secrets.hpp): the password
//      of a URL's user information, the body of a private-key block, tokens
//      of well-known credential forms (sk-..., ghp_..., github_pat_...,
//      xoxb-..., AKIA..., ...) and the token after "Bearer ";
//    the line breaks inside a replaced value stay, so every line keeps its
//    number, and the rest of the text is unchanged;
//  * a backslash put before every "FILE: " that begins a line (after any line
//    break a line splitter knows), so that only the digest's own headers
//    begin a line with "FILE: ".
// `text` is valid UTF-8; so is what is appended.
void append_file_text(std::string_view path, std::string_view text, std::string& out);

// The backslash rule alone, for text that holds no file content of its own
// (a header's surroundings).
void append_escaped(std::string_view text, std::string& out);

namespace detail {

// The instructions the scan reads the text with (text_secrets.hpp): every
// kind gives the same stops; the best the processor has is used.
using Isa = kx::cred::Isa;
bool isa_available(Isa isa);
Isa best_isa();

// Where the scan stops in `text` (the positions at which the bytes of a rule
// start), read with `isa`, which must be available.
std::vector<size_t> scan_stops(std::string_view text, Isa isa);

}  // namespace detail

}  // namespace kx::pipeline::digest
