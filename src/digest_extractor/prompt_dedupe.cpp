// De-duplication of prompt blocks: one block per (path, naming context,
// normalised-text hash), preferring a block found as a triple-quoted string.
#include "extract_internal.hpp"

#include "log.hpp"

#include <unordered_set>

namespace kx::digest {

using namespace detail;

namespace {

// True only when "type" equals "prompt_block"; a record without "type" gives None, so it is passed
// through untouched.
bool is_prompt_block(py::handle art) {
    py::object type = kx::get(art, KX_NAME("type"), py::none());
    int r = PyObject_RichCompareBool(type.ptr(), KX_NAME("prompt_block").ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r == 0;
}

// True only for the exact value "triple_quoted_string"; None or any other pattern gives false.
bool is_triple(py::handle pattern) {
    int r = PyObject_RichCompareBool(pattern.ptr(), KX_NAME("triple_quoted_string").ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object format(py::handle v) {
    return kx::steal(PyObject_Format(v.ptr(), nullptr));
}

// Key is (path, name, normalised hash); absent fields become None, so records lacking them can
// still collide on path alone.
py::tuple block_key(py::handle art) {
    py::dict empty;
    py::object symbol_hints = get(art, KX_NAME("symbol_hints"), empty);
    py::object qualified_var = kx::get(symbol_hints, KX_NAME("qualified_var"), py::none());
    py::object function_context_hint = kx::get(symbol_hints, KX_NAME("function_context"), py::none());
    py::object detected_pattern = kx::get(art, KX_NAME("detected_pattern"), py::none());

    py::object normalized_hash = py::none();
    // A "hashes" entry wins even when it has no normalized_hash (the hash is then None); content
    // is hashed only when "hashes" is absent.
    if (has(art, KX_NAME("hashes"))) {
        py::object hashes = art[KX_NAME("hashes")];
        normalized_hash = kx::get(hashes, KX_NAME("normalized_hash"), py::none());
    } else if (has(art, KX_NAME("content"))) {
        normalized_hash = hash_normalized(art[KX_NAME("content")]);
    }

    if (!kx::truthy(qualified_var)) {
        py::object variable_name = kx::get(art, KX_NAME("variable_name"), py::none());
        py::object function_ctx = kx::get(art, KX_NAME("function_context"), py::none());
        if (!kx::truthy(function_ctx)) function_ctx = function_context_hint;
        bool has_var = kx::truthy(variable_name);
        bool has_ctx = kx::truthy(function_ctx);
        // Example: variable_name "PROMPT" with function_context "build" gives "build.PROMPT"; the
        // record's own context takes precedence over the one in symbol_hints.
        if (has_var && has_ctx)
            qualified_var = kx::log::concat({format(function_ctx), py::str("."), format(variable_name)});
        else if (has_var)
            qualified_var = variable_name;
        else if (has_ctx)
            qualified_var = function_ctx;
    }
    // With no usable name, the detected pattern becomes the name part, so unnamed blocks group by
    // pattern.
    py::object name_part = kx::truthy(qualified_var) ? qualified_var : detected_pattern;
    return py::make_tuple(kx::get(art, KX_NAME("path"), py::none()), name_part, normalized_hash);
}

}  // namespace

// Two passes, so artifacts must yield the same items in the same order twice: the first picks one
// record per key, the second rebuilds the list in input order, keeping non-prompt records and the
// picked blocks.
py::list dedupe_prompt_blocks(py::handle artifacts) {
    py::dict seen;  // key -> chosen record
    Py_ssize_t dupes_removed = 0;

    // Key of every prompt block, kept for the second pass.
    std::vector<py::object> keys;
    for (py::handle art : artifacts) {
        if (!is_prompt_block(art)) {
            // A null placeholder keeps keys aligned with the second pass; there, !key means keep
            // the record as is.
            keys.emplace_back();
            continue;
        }
        py::tuple key = block_key(art);
        keys.push_back(key);
        // Returns a borrowed reference; null with an error set means hashing the key failed, for
        // instance when path is an unhashable list.
        PyObject* existing = PyDict_GetItemWithError(seen.ptr(), key.ptr());
        if (!existing && PyErr_Occurred()) throw py::error_already_set();
        if (!existing) {
            seen[key] = art;
            continue;
        }
        ++dupes_removed;
        py::object keep_existing = py::reinterpret_borrow<py::object>(existing);
        // A later block replaces the kept one only when it is triple-quoted and the kept one is
        // not; otherwise the first block seen stays.
        if (is_triple(kx::get(art, KX_NAME("detected_pattern"), py::none())) &&
            !is_triple(kx::get(keep_existing, KX_NAME("detected_pattern"), py::none())))
            seen[key] = art;
    }

    std::unordered_set<PyObject*> chosen;
    for (auto item : seen) chosen.insert(item.second.ptr());

    py::list deduped;
    size_t i = 0;
    for (py::handle art : artifacts) {
        const py::object& key = keys[i++];
        if (!key) {
            deduped.append(art);
            continue;
        }
        bool keep = chosen.count(art.ptr()) > 0;
        if (!keep) {
            // A record equal to a chosen one has the chosen one's key.
            PyObject* c = PyDict_GetItemWithError(seen.ptr(), key.ptr());
            if (!c && PyErr_Occurred()) throw py::error_already_set();
            if (c) {
                // Example: two identical dicts under one key; the second is not the chosen object
                // but compares equal, so both are kept.
                int r = PyObject_RichCompareBool(art.ptr(), c, Py_EQ);
                if (r < 0) throw py::error_already_set();
                keep = r == 1;
            }
        }
        if (keep) deduped.append(art);
    }

    if (dupes_removed > 0)
        debug_print_lazy([&] {
            return kx::log::concat(
                {py::str("[GITINGEST] De-duplicated "), py::int_(dupes_removed), py::str(" redundant prompt blocks")});
        });
    return deduped;
}

}  // namespace kx::digest
