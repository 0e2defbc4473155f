// The credential words.
#include "credentials.hpp"

namespace kx::cred {

bool is_credential_word(std::string_view word) {
    // Every credential word has at least three letters ("key", "pwd"), so a shorter word is
    // rejected before the scan.
    if (word.size() < 3) return false;
    for (std::string_view w : kCredentialWords)
        if (w.size() == word.size() && w == word) return true;
    return false;
}

bool names_credential(std::string_view name) {
    // Each byte goes in as its own code point, and the split stops at the first credential word,
    // so "OPENAI_API_KEY" returns true at "key".
    return split_words(
        name.size(), [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(name[i])); },
        [](std::string_view w) { return is_credential_word(w); });
}

}  // namespace kx::cred
