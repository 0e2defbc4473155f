// Prompt facts of an LLM call: a single prompt value, its guessed role, and a
// literal messages list.
#include "metadata/internal.hpp"

namespace kx::scan::md {

using kx::astn::Kind;

namespace {

// All markers are matched against the lowercased text. The system markers are checked before the
// user markers.
const char* const kSystemMarkers[] = {"you are", "your role is", "act as", "system:", "instructions:"};
const char* const kUserMarkers[] = {"question:", "query:", "user:", "input:"};
const char* const kTemplateVarWords[] = {"template", "prompt", "system", "user"};

// The role guess, through the instance when it is overridden.
py::object role_of(const Ctx& c, py::handle text) {
    return native_or_self(c, KX_NAME("_infer_prompt_role_from_text"), {text},
                          [&] { return infer_prompt_role_from_text(text); });
}

}  // namespace

// For example, "User: you are helpful" lowercases to a text that holds "you are", so it gives
// "system" even though "user:" is also present. When no marker matches, the result is None.
py::object infer_prompt_role_from_text(py::handle text) {
    static const Words system_markers(kSystemMarkers);
    static const Words user_markers(kUserMarkers);
    py::object low = lower_of(text);
    if (system_markers.any_in(low)) return py::str("system");
    if (user_markers.any_in(low)) return py::str("user");
    return py::none();
}

// Three node kinds are handled: a constant, a variable name and a call. Any other node gives an
// empty dict.
py::dict extract_prompt_from_node(const Ctx& c, py::handle node) {
    py::dict result;
    if (is_kind(node, Kind::Constant)) {
        // A non-str constant is rendered as text, so 42 is treated as the prompt "42".
        py::str prompt_text = text_of(attr(node, KX_NAME("value")));
        // An empty text stores nothing at all, not even a hash.
        if (cp_len(prompt_text) == 0) return result;
        result[MD_KEY("prompt_hash")] = short_hash_of(prompt_text);
        // The hash is always stored; the pattern only when the text is at most 200 code points.
        if (cp_len(prompt_text) <= kMaxCopiedText) result[MD_KEY("prompt_pattern")] = prompt_text;
        py::object role = role_of(c, prompt_text);
        if (!role.is_none()) result[MD_KEY("prompt_role")] = role;
    } else if (is_kind(node, Kind::Name)) {
        py::object var_name = attr(node, KX_NAME("id"));
        static const Words template_var_words(kTemplateVarWords);
        py::object low = lower_of(var_name);
        // For example, "system_prompt" is recorded and gets role "system", while "prompt" is
        // recorded with no role.
        if (!template_var_words.any_in(low)) return result;
        result[MD_KEY("prompt_template_var")] = var_name;
        // System wins over user, so "system_user_msg" gets role "system".
        if (contains(low, KX_NAME("system")))
            result[MD_KEY("prompt_role")] = py::str("system");
        else if (contains(low, KX_NAME("user")))
            result[MD_KEY("prompt_role")] = py::str("user");
    } else if (is_kind(node, Kind::Call)) {
        py::object func = attr(node, KX_NAME("func"));
        PyObject* name = nullptr;
        // hasattr(func, "attr")
        if (compat::get_optional_attr(func.ptr(), KX_NAME("attr").ptr(), &name) < 0) throw py::error_already_set();
        if (!name) return result;
        py::object attr_name = py::reinterpret_steal<py::object>(name);
        if (!contains(lower_of(text_of(attr_name)), KX_NAME("template"))) return result;
        result[MD_KEY("uses_prompt_template")] = py::bool_(true);
        // Each template, text or content keyword with a non-empty constant overwrites the hash
        // stored by an earlier one.
        for (py::handle kw : attr(node, KX_NAME("keywords"))) {
            py::object arg = attr(kw, KX_NAME("arg"));
            if (!(kx::equal(arg, "template") || kx::equal(arg, "text") || kx::equal(arg, "content"))) continue;
            py::object value = attr(kw, KX_NAME("value"));
            if (!is_kind(value, Kind::Constant)) continue;
            py::str template_text = text_of(attr(value, KX_NAME("value")));
            if (cp_len(template_text) == 0) continue;
            result[MD_KEY("prompt_template_hash")] = short_hash_of(template_text);
            if (cp_len(template_text) <= kMaxCopiedText) result[MD_KEY("prompt_template_pattern")] = template_text;
        }
    }
    return result;
}

// Only a list display of dict displays is read. Keys are paired with values by position. Every
// constant role is appended to the roles list, whether or not its message has content.
py::dict analyze_messages_list(py::handle messages_node) {
    py::dict result;
    py::list roles;
    py::dict hashes;
    if (is_kind(messages_node, Kind::List)) {
        for (py::handle elt : attr(messages_node, KX_NAME("elts"))) {
            if (!is_kind(elt, Kind::Dict)) continue;
            py::object role = py::none();
            py::object content = py::none();
            py::object keys = attr(elt, KX_NAME("keys"));
            py::object values = attr(elt, KX_NAME("values"));
            Py_ssize_t i = 0;
            for (py::handle key_node : keys) {
                // The position advances before a non-constant key is skipped (such as a None key
                // from a ** entry), so later keys stay aligned with their values.
                Py_ssize_t pos = i++;
                if (!is_kind(key_node, Kind::Constant)) continue;
                py::str key = text_of(attr(key_node, KX_NAME("value")));
                py::object value_node = item(values, py::int_(pos));
                if (PyUnicode_CompareWithASCIIString(key.ptr(), "role") == 0 && is_kind(value_node, Kind::Constant)) {
                    role = text_of(attr(value_node, KX_NAME("value")));
                    roles.append(role);
                } else if (PyUnicode_CompareWithASCIIString(key.ptr(), "content") == 0 &&
                           is_kind(value_node, Kind::Constant)) {
                    content = text_of(attr(value_node, KX_NAME("value")));
                }
            }
            // The hash and pattern keys are named after the role. Two "user" messages share
            // "user_prompt_hash", so the later message overwrites the earlier one.
            if (!role.is_none() && cp_len(role) > 0 && !content.is_none() && cp_len(content) > 0) {
                py::str hash_key = kx::steal<py::str>(
                    PyUnicode_Concat(role.ptr(), py::str("_prompt_hash").ptr()));
                hashes[hash_key] = short_hash_of(content);
                if (cp_len(content) <= kMaxCopiedText) {
                    py::str pat_key = kx::steal<py::str>(
                        PyUnicode_Concat(role.ptr(), py::str("_prompt_pattern").ptr()));
                    hashes[pat_key] = content;
                }
            }
        }
    }
    // For example, roles [system, user, assistant, user] give few_shot_count 1. Roles that hold no
    // "user" give -1. Nothing is stored when no role was found.
    if (PyList_GET_SIZE(roles.ptr()) > 0) {
        Py_ssize_t users = 0;
        for (py::handle r : roles)
            if (PyUnicode_CompareWithASCIIString(r.ptr(), "user") == 0) ++users;
        result[MD_KEY("prompt_roles")] = roles;
        result[MD_KEY("few_shot_count")] = py::int_(users - 1);
    }
    // The role-named keys are merged last, so they follow prompt_roles and few_shot_count in the
    // dict's order.
    update(result, hashes);
    return result;
}

// The role guess and the messages analysis ignore self. The prompt extractor passes a Ctx on, so
// its role guess can go through an override.
void add_prompt_methods(py::handle cls) {
    kx::add_method(
        cls, "_extract_prompt_from_node",
        [](py::object self, py::object node) { return extract_prompt_from_node(ctx_for(self), node); },
        py::arg("node"));
    kx::add_method(
        cls, "_infer_prompt_role_from_text",
        [](py::object, py::object text) { return infer_prompt_role_from_text(text); }, py::arg("text"));
    kx::add_method(
        cls, "_analyze_messages_list",
        [](py::object, py::object messages_node) { return analyze_messages_list(messages_node); },
        py::arg("messages_node"));
}

}  // namespace kx::scan::md
