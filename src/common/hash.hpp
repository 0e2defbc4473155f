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

// SHA-256 fed in pieces (for input too large to hold at once): the same digest
// as sha256_hex over the pieces joined.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    void update(const char* data, size_t n) { update(std::string_view(data, n)); }
    // Takes over the state of `other` (to undo input fed since a copy).
    void copy_from(const Sha256& other);
    // Lowercase hex of the digest; the object takes no more input afterwards.
    std::string hex();

private:
    void* ctx_;
};

}  // namespace kx::hash
