// SHA-256 / MD5 digests and the kit's short hash.
#pragma once

#include "py.hpp"

#include <string>
#include <string_view>

namespace kx::hash {

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// First 16 lowercase hex characters of SHA-256 over the bytes.
std::string short_hash(std::string_view utf8_bytes);

// Short hash of a Python str encoded strictly as UTF-8: a lone surrogate raises
// UnicodeEncodeError exactly as str.encode("utf-8") does.
py::str short_hash_str(py::handle text);

}  // namespace kx::hash
