// Text utilities: the identifier denylist, the content hash, prompt text
// normalisation and the hash set of one text.
#include "extract_internal.hpp"

#include "hash.hpp"
#include "prompt_norm.hpp"

#include <unordered_map>
#include <utility>

namespace kx::digest {

using namespace detail;

namespace {

const char* const kDenylist[] = {
    "FILE_PATHS", "FILE_PATH", "BASE_DIR", "BASE_PATH", "ROOT_DIR", "ROOT_PATH",
    "API_KEY", "API_SECRET", "API_TOKEN", "ACCESS_TOKEN", "SECRET_KEY", "TOKEN", "PASSWORD",
    "CREDENTIALS", "AUTH_TOKEN",
    "DATABASE_URL", "DB_URL", "CONNECTION_STRING", "CONN_STRING",
    "CONFIG_PATH", "SETTINGS_PATH", "ENV_FILE", "ENV_PATH", "LOG_FILE", "LOG_PATH", "OUTPUT_FILE",
    "OUTPUT_PATH",
    "__init__", "__main__", "__version__", "__name__", "__file__",
};

py::object upper_of(py::handle s) {
    if (PyUnicode_CheckExact(s.ptr())) return kx::text::upper(s);
    return s.attr("upper")();
}

}  // namespace

py::set make_denylist() {
    py::set s;
    for (const char* e : kDenylist) s.add(py::str(e));
    return s;
}

namespace {

// `entry.upper() in text` for an ASCII str entry and a str text, without
// building the upper-case entry: the ASCII letters a-z are the only ones
// str.upper() changes in it, and an ASCII run can only match code points
// below 0x80, whatever the text's storage width.
bool contains_ascii_upper(py::handle text, py::handle entry) {
    const auto* e = reinterpret_cast<const unsigned char*>(PyUnicode_1BYTE_DATA(entry.ptr()));
    const Py_ssize_t m = PyUnicode_GET_LENGTH(entry.ptr());
    auto up = [](unsigned char c) { return static_cast<uint32_t>(c >= 'a' && c <= 'z' ? c - 32 : c); };
    return with_view(text, [&](auto v) {
        if (m == 0) return true;
        const uint32_t first = up(e[0]);
        for (Py_ssize_t i = 0; i + m <= v.n; ++i) {
            if (v[i] != first) continue;
            Py_ssize_t k = 1;
            while (k < m && v[i + k] == up(e[k])) ++k;
            if (k == m) return true;
        }
        return false;
    });
}

}  // namespace

bool is_denylisted_identifier(py::handle variable_name) {
    if (!kx::truthy(variable_name)) return false;
    py::object var_upper = upper_of(variable_name);
    py::object table = global("DENYLIST_IDENTIFIERS");
    const bool text = PyUnicode_CheckExact(var_upper.ptr());
    // Every entry in upper case; containment covers the exact look-up too.
    for (py::handle entry : table) {
        int r;
        if (text && PyUnicode_CheckExact(entry.ptr()) && PyUnicode_IS_ASCII(entry.ptr())) {
            r = contains_ascii_upper(var_upper, entry);
        } else {
            py::object deny_upper = upper_of(entry);
            r = PySequence_Contains(var_upper.ptr(), deny_upper.ptr());
            if (r < 0) throw py::error_already_set();
        }
        if (r == 1) return true;
    }
    return false;
}

py::str sha256_text(py::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        std::string hex = kx::hash::sha256_hex(kx::utf8(text));
        return py::str(hex);
    }
    py::object encoded = text.attr("encode")("utf-8");
    return py::str(kx::cached_module("hashlib").attr("sha256")(encoded).attr("hexdigest")());
}

py::str normalize_text(py::handle text) {
    if (PyUnicode_Check(text.ptr())) return kx::prompt::normalize(text);
    py::handle re = kx::cached_module("re");
    py::object low = text.attr("lower")();
    py::object spaced = re.attr("sub")(py::str("\\s+"), py::str(" "), low);
    return re.attr("sub")(py::str("[.!?,;:\\s]+$"), py::str(""), spaced);
}

namespace {

py::object call_sha(py::handle text) {
    return call_module_function(KX_NAME("sha256_text"), true, [&] { return sha256_text(text); }, text);
}

py::object call_normalize(py::handle text) {
    return call_module_function(KX_NAME("normalize_text"), true, [&] { return normalize_text(text); }, text);
}

// The normalised hashes of the texts of the file being assembled, while the
// module's own hash and normalisation are in place: de-duplication hashes each
// prompt block's normalised text, and the block's artifact hashes it again.
// Texts are held (so never confused with a later object at the same address)
// until the file's assembly ends.
struct NormalizedHashes {
    int depth = 0;
    std::unordered_map<PyObject*, std::pair<py::object, py::object>> by_text;
};

NormalizedHashes& normalized_hashes() {
    static auto* memo = new NormalizedHashes();
    return *memo;
}

bool own_hashing() {
    return !names().replaced(KX_NAME("sha256_text")) && !names().replaced(KX_NAME("normalize_text"));
}

// sha256_text(normalize_text(text)), kept while a scope is open and the
// module's own functions do the work (they have no effect but their result).
py::object normalized_hash(py::handle text) {
    NormalizedHashes& memo = normalized_hashes();
    if (memo.depth == 0 || !PyUnicode_CheckExact(text.ptr()) || !own_hashing())
        return call_sha(call_normalize(text));
    auto it = memo.by_text.find(text.ptr());
    if (it != memo.by_text.end()) return it->second.second;
    py::object hash = sha256_text(normalize_text(text));
    memo.by_text.emplace(text.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(text), hash));
    return hash;
}

}  // namespace

NormalizedHashScope::NormalizedHashScope() { ++normalized_hashes().depth; }

NormalizedHashScope::~NormalizedHashScope() {
    NormalizedHashes& memo = normalized_hashes();
    if (--memo.depth == 0) {
        py::error_scope keep;  // may run while an error is on its way
        memo.by_text.clear();
    }
}

py::object hash_normalized(py::handle content) { return normalized_hash(content); }

py::dict compute_hashes(py::handle content, bool normalize, bool template_normalize) {
    py::dict hashes;
    hashes[KX_NAME("raw_hash")] = call_sha(content);
    if (normalize) hashes[KX_NAME("normalized_hash")] = normalized_hash(content);
    if (template_normalize) {
        py::object template_text;
        if (PyUnicode_Check(content.ptr())) {
            template_text = kx::prompt::template_normalize(content);
        } else {
            py::handle re = kx::cached_module("re");
            template_text = re.attr("sub")(py::str("\\{[^}]+\\}"), py::str("{VAR}"), content);
            template_text = re.attr("sub")(py::str("\\$\\{[^}]+\\}"), py::str("{VAR}"), template_text);
            template_text = re.attr("sub")(py::str("%\\([^)]+\\)s"), py::str("{VAR}"), template_text);
        }
        hashes[KX_NAME("template_normalized_hash")] = call_sha(template_text);
    }
    return hashes;
}

}  // namespace kx::digest
