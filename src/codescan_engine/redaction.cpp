// The credential-name rule and the redaction marker.
#include "redaction.hpp"

#include "ast_nodes.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace kx::scan {

namespace {

const char* const kSecretWords[] = {"key",        "keys",     "token",      "tokens",     "secret",
                                    "secrets",    "password", "passwords",  "passwd",     "pwd",
                                    "passphrase", "credential", "credentials", "auth",    "bearer",
                                    "apikey",     "apikeys",  "accesskey",  "secretkey",  "privatekey",
                                    "accesstoken", "authtoken", "refreshtoken", "apitoken", "clientsecret"};

bool secret_word(std::string_view w) {
    if (w.empty()) return false;
    for (const char* s : kSecretWords)
        if (w == s) return true;
    return false;
}

}  // namespace

py::handle redaction_marker() { return KX_NAME("[REDACTED]"); }

std::vector<std::string> identifier_words(py::handle name) {
    std::vector<std::string> words;
    if (!PyUnicode_Check(name.ptr())) return words;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    int kind = PyUnicode_KIND(name.ptr());
    const void* data = PyUnicode_DATA(name.ptr());
    std::string word;
    bool prev_lower = false;
    auto flush = [&]() {
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    auto is_low = [](Py_UCS4 c) { return c < 128 && std::islower(static_cast<int>(c)); };
    auto is_up = [](Py_UCS4 c) { return c < 128 && std::isupper(static_cast<int>(c)); };
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_up(c) && !is_low(c)) {
            flush();
            prev_lower = false;
            continue;
        }
        if (is_up(c)) {
            bool next_lower = i + 1 < n && is_low(PyUnicode_READ(kind, data, i + 1));
            if (prev_lower || (next_lower && !word.empty())) flush();
        }
        word.push_back(static_cast<char>(std::tolower(static_cast<int>(c))));
        prev_lower = is_low(c);
    }
    flush();
    return words;
}

bool is_secret_name(py::handle name) {
    for (const std::string& w : identifier_words(name))
        if (secret_word(w)) return true;
    return false;
}

bool is_secret_literal(py::handle name, py::handle value_node) {
    kx::astn::Kind k = kx::astn::kind_of(value_node);
    if (k == kx::astn::Kind::JoinedStr) return is_secret_name(name);
    if (k != kx::astn::Kind::Constant) return false;
    PyObject* value = PyObject_GetAttr(value_node.ptr(), KX_NAME("value").ptr());
    if (!value) throw py::error_already_set();
    bool literal = PyUnicode_Check(value) || PyBytes_Check(value);
    Py_DECREF(value);
    return literal && is_secret_name(name);
}

}  // namespace kx::scan
