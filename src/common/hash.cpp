/*
 * Computes SHA-256 and MD5 digests as lowercase hex, either over a whole buffer in one call or fed
 * in pieces through Sha256. The one-shot functions share a per-thread context and algorithm
 * objects fetched once per process. short_hash keeps only the first 16 hex characters of SHA-256.
 * Sha256 owns its own context from construction to destruction, and hex finalizes it, so it takes
 * no more input afterwards.
 */
#include "hash.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace kx::hash {

namespace {

// The algorithm fetched from the provider once (a plain EVP_sha256() is
// fetched again on every digest), and one reusable context per thread.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
    // When the fetch fails because no provider offers the name, the built-in algorithm object
    // passed as fallback is used instead.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : fallback;  // kept for the process
}

const EVP_MD* sha256_md() {
    static const EVP_MD* md = fetched("SHA256", EVP_sha256());
    return md;
}

const EVP_MD* md5_md() {
    static const EVP_MD* md = fetched("MD5", EVP_md5());
    return md;
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes, size_t hex_chars) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Created once per thread and reinitialized by each digest, so calls on the same thread reuse
    // it; a failed allocation leaves it null, and every later call on that thread then throws.
    thread_local EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out, &len) != 1)
        throw std::runtime_error("digest failed");
    static const char* hex = "0123456789abcdef";
    std::string r;
    r.reserve(len * 2);
    // Stops once hex_chars characters are written, so short_hash's 16 characters come from only
    // the first 8 of SHA-256's 32 bytes.
    for (unsigned int i = 0; i < len && r.size() < hex_chars; ++i) {
        r.push_back(hex[out[i] >> 4]);
        r.push_back(hex[out[i] & 15]);
    }
    if (r.size() > hex_chars) r.resize(hex_chars);
    return r;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256_md(), bytes, 64); }
std::string md5_hex(std::string_view bytes) { return digest_hex(md5_md(), bytes, 32); }
std::string short_hash(std::string_view bytes) { return digest_hex(sha256_md(), bytes, 16); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("digest failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("digest failed");
}

void Sha256::copy_from(const Sha256& other) {
    // Both contexts already exist; afterwards this object continues from the exact point `other`
    // had reached, and later updates to either do not affect the other.
    if (EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_)) != 1)
        throw std::runtime_error("digest failed");
}

std::string Sha256::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) != 1) throw std::runtime_error("digest failed");
    static const char* digits = "0123456789abcdef";
    std::string r;
    r.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        r.push_back(digits[out[i] >> 4]);
        r.push_back(digits[out[i] & 15]);
    }
    return r;
}

py::str short_hash_str(py::handle text) {
    std::string_view b = kx::utf8(text);  // strict: lone surrogates raise UnicodeEncodeError
    std::string h = short_hash(b);
    return kx::steal<py::str>(PyUnicode_FromStringAndSize(h.data(), static_cast<Py_ssize_t>(h.size())));
}

}  // namespace kx::hash
