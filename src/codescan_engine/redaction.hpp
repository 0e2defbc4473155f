// Keeping credentials out of the scanner's output. The scan files are uploaded,
// so the text of a string literal bound to a name that marks a credential (an
// API key, a token, a password, ...) or passed to a keyword of such a name is
// replaced by a fixed marker wherever a record is built. Names, line numbers,
// numbers, booleans and hashes are kept.
#pragma once

#include "py.hpp"

#include <string>
#include <vector>

namespace kx::scan {

// The text that stands in place of a credential.
py::handle redaction_marker();

// True when the identifier `name` (a str; anything else is false) marks a
// credential by the kit's one credential rule (credentials.hpp): one of its
// words (split at underscores, hyphens, digits and lower-to-upper case
// changes) is a credential word such as key, token, secret, password or
// credential, or is one of those words run together with a common prefix
// (apikey, accesstoken, ...). The repository digest applies the same rule.
bool is_secret_name(py::handle name);

// True when `value_node` is a string literal (text, bytes or f-string) and
// `name` marks a credential: its text must not appear in any output.
bool is_secret_literal(py::handle name, py::handle value_node);

// The words of an identifier, lower-cased, as the credential rule splits them
// ("ChatOpenAI" -> chat, open, ai; "AIMessage" -> ai, message).
std::vector<std::string> identifier_words(py::handle name);

}  // namespace kx::scan
