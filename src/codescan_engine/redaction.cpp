// The scanner's side of the credential rule: names as str, literals as syntax nodes.
#include "redaction.hpp"

#include "ast_nodes.hpp"
#include "credentials.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kx::scan {

// The marker is an interned name, so every redaction yields the same object.
py::handle redaction_marker() { return KX_NAME(kx::cred::kRedacted.data()); }

namespace {

template <class Emit>
bool split_str(py::handle name, Emit emit) {
    // A non-str name yields no words, so identifier_words returns an empty list and is_secret_name
    // returns false.
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    int kind = PyUnicode_KIND(name.ptr());
    const void* data = PyUnicode_DATA(name.ptr());
    // Code points are read one at a time according to the storage kind. Through emit,
    // identifier_words returns false to gather every word, and is_secret_name returns true at the
    // first credential word.
    return kx::cred::split_words(
        static_cast<size_t>(n), [&](size_t i) { return static_cast<uint32_t>(PyUnicode_READ(kind, data, i)); },
        emit);
}

}  // namespace

std::vector<std::string> identifier_words(py::handle name) {
    std::vector<std::string> words;
    split_str(name, [&](std::string_view w) {
        words.emplace_back(w);
        return false;
    });
    return words;
}

bool is_secret_name(py::handle name) {
    return split_str(name, [](std::string_view w) { return kx::cred::is_credential_word(w); });
}

bool is_secret_literal(py::handle name, py::handle value_node) {
    kx::astn::Kind k = kx::astn::kind_of(value_node);
    // An f-string counts as a literal without its parts being examined.
    if (k == kx::astn::Kind::JoinedStr) return is_secret_name(name);
    if (k != kx::astn::Kind::Constant) return false;
    PyObject* value = PyObject_GetAttr(value_node.ptr(), KX_NAME("value").ptr());
    if (!value) throw py::error_already_set();
    // Only str and bytes constants count, so a number or None bound to a secret name is kept.
    bool literal = PyUnicode_Check(value) || PyBytes_Check(value);
    Py_DECREF(value);
    return literal && is_secret_name(name);
}

}  // namespace kx::scan
