// The one rule that decides whether a name marks a credential, shared by the
// scanner (which keeps such values out of its records) and the repository
// digest (which keeps them out of the text it uploads), with the marker that
// stands in place of a credential's value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::cred {

// The text that stands in place of a credential.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The credential words: key, token, secret, password, credential, auth, ...
// and some of them run together with a common prefix (apikey, accesstoken, ...).
inline constexpr std::string_view kCredentialWords[] = {
    "key",        "keys",       "token",       "tokens",     "secret",       "secrets",  "password",
    "passwords",  "passwd",     "pwd",         "passphrase", "credential",   "credentials", "auth",
    "bearer",     "apikey",     "apikeys",     "accesskey",  "secretkey",    "privatekey", "accesstoken",
    "authtoken",  "refreshtoken", "apitoken",  "clientsecret",
};

// True when a lower-case ASCII word is one of the credential words.
bool is_credential_word(std::string_view word);

// Splits a name into lower-case ASCII words: at every character that is not
// an ASCII letter and before a capital that starts a new word ("ChatOpenAI" ->
// chat, open, ai; "AIMessage" -> ai, message; "OPENAI_API_KEY" -> openai, api,
// key). `at(i)` gives the i-th of `n` code points; a UTF-8 byte string may be
// passed byte by byte, since every byte of a non-ASCII character splits words
// just as the character does. `emit(word)` gets each word; when it returns
// true the split stops and so does the result.
template <class At, class Emit>
bool split_words(size_t n, At at, Emit emit) {
    auto is_low = [](uint32_t c) { return c >= 'a' && c <= 'z'; };
    auto is_up = [](uint32_t c) { return c >= 'A' && c <= 'Z'; };
    std::string word;
    bool prev_lower = false;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = at(i);
        if (!is_up(c) && !is_low(c)) {
            if (!word.empty() && emit(std::string_view(word))) return true;
            word.clear();
            prev_lower = false;
            continue;
        }
        if (is_up(c)) {
            bool next_lower = i + 1 < n && is_low(at(i + 1));
            if (prev_lower || (next_lower && !word.empty())) {
                if (emit(std::string_view(word))) return true;
                word.clear();
            }
            word.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            word.push_back(static_cast<char>(c));
        }
        prev_lower = is_low(c);
    }
    return !word.empty() && emit(std::string_view(word));
}

// True when one of the words of a name (UTF-8 bytes) is a credential word.
bool names_credential(std::string_view name);

}  // namespace kx::cred
