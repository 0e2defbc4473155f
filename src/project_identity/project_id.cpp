// Customer project identifier: derived from the origin remote, the fingerprint
// or the folder name, in UUID text layout.
#include "identity.hpp"

#include "hash.hpp"
#include "text.hpp"

namespace kx::identity {
namespace {

py::str concat(const char* a, py::handle b) {
    return kx::steal<py::str>(PyUnicode_Concat(py::str(a).ptr(), b.ptr()));
}

bool starts_with(py::handle s, const char* prefix) {
    return kx::truthy(s.attr("startswith")(py::str(prefix)));
}

bool is_scheme_char(uint32_t c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

py::str normalize_remote_url(py::object url) {
    py::object text = url.attr("strip")();
    for (const char* prefix : {"https://", "http://", "ssh://", "git://"}) {
        if (starts_with(text, prefix)) {
            text = text[py::slice(static_cast<Py_ssize_t>(std::char_traits<char>::length(prefix)), PY_SSIZE_T_MAX, 1)];
            break;
        }
    }
    if (starts_with(text, "git@")) {
        text = text[py::slice(4, PY_SSIZE_T_MAX, 1)].attr("replace")(py::str(":"), py::str("/"), 1);
    }
    if (kx::truthy(text.attr("endswith")(py::str(".git")))) {
        text = text[py::slice(0, -4, 1)];
    }
    text = text.attr("rstrip")(py::str("/"));
    return text.attr("lower")();
}

py::str generate_customer_project_id(py::object remote_url, py::object fingerprint, py::object project_root) {
    py::str input;
    if (!remote_url.is_none() && kx::truthy(remote_url)) {
        input = concat("git-remote:", self_attr("_normalize_remote_url")(remote_url));
    } else if (!fingerprint.is_none() && kx::truthy(fingerprint)) {
        input = concat("fingerprint:", kx::str_of(fingerprint));
    } else if (!project_root.is_none() && kx::truthy(project_root)) {
        input = concat("dirname:", to_path(project_root).attr("name"));
    } else {
        return kx::str_of(kx::cached_module("uuid").attr("uuid4")());
    }
    std::string hex = kx::hash::sha256_hex(kx::utf8(input));
    std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                     hex.substr(16, 4) + "-" + hex.substr(20, 12);
    return py::str(id);
}

// "scheme://user:secret@host/path" -> "scheme://host/path". Texts without a
// scheme (such as "git@host:owner/repo.git") and other values come back as they are.
py::object remove_url_userinfo(py::object url) {
    if (!PyUnicode_Check(url.ptr())) return url;
    std::vector<uint32_t> cps = kx::text::code_points(url);
    size_t n = cps.size();
    size_t sep = 0;
    bool found = false;
    for (size_t i = 0; i + 2 < n; ++i) {
        if (cps[i] == ':' && cps[i + 1] == '/' && cps[i + 2] == '/') {
            sep = i;
            found = true;
            break;
        }
        if (!is_scheme_char(cps[i], i == 0)) break;
    }
    if (!found || sep == 0) return url;
    size_t start = sep + 3;
    size_t end = start;
    while (end < n && cps[end] != '/' && cps[end] != '?' && cps[end] != '#') ++end;
    size_t at = end;
    for (size_t i = start; i < end; ++i) {
        if (cps[i] == '@') at = i;
    }
    if (at == end) return url;
    std::vector<uint32_t> out(cps.begin(), cps.begin() + static_cast<long>(start));
    out.insert(out.end(), cps.begin() + static_cast<long>(at + 1), cps.end());
    return kx::text::from_code_points(out);
}

}  // namespace kx::identity
