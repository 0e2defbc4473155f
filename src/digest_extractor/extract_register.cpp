// Binds the extraction routines as module-level functions.
#include "extract_internal.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kx::digest {

using namespace detail;

namespace {

// Binders: each binds one module attribute `name`; `arg` names a lone argument.
using Binder = void (*)(py::module_& m, const char* name, const char* arg);

// Binds a function of one argument under the keyword name `arg`. The lambda takes any Python
// object, so type checks are left to Fn itself.
template <auto Fn>
void def_unary(py::module_& m, const char* name, const char* arg) {
    m.def(name, [](py::object x) { return Fn(x); }, py::arg(arg));
}

// The third parameter is ignored: the two keyword names are always "content" and "file_path".
template <auto Fn>
void def_content_path(py::module_& m, const char* name, const char*) {
    m.def(name, [](py::object content, py::object file_path) { return Fn(content, file_path); },
          py::arg("content"), py::arg("file_path"));
}

// Binds a value, not a function: each call stores a fresh set from make_denylist under `name`.
void def_denylist(py::module_& m, const char* name, const char*) { m.attr(name) = make_denylist(); }

void def_compute_hashes(py::module_& m, const char* name, const char*) {
    m.def(
        name,
        [](py::object content, py::object normalize, py::object template_normalize) {
            // Both flags arrive as objects and pass through Python truthiness. So 0, "" or None
            // turn a step off just as False does.
            return compute_hashes(content, kx::truthy(normalize), kx::truthy(template_normalize));
        },
        py::arg("content"), py::arg("normalize") = true, py::arg("template_normalize") = false);
}

// One table row: the attribute name, its lone keyword name (null where the binder names its own
// arguments), and the binder.
struct Binding {
    const char* name;
    const char* arg;
    Binder bind;
};

// Every name the register functions use must have a row here. The order of binding comes from
// their name lists, not from this table.
const Binding kBindings[] = {
    {"DENYLIST_IDENTIFIERS", nullptr, &def_denylist},
    {"is_denylisted_identifier", "variable_name", &def_unary<&is_denylisted_identifier>},
    {"sha256_text", "text", &def_unary<&sha256_text>},
    {"normalize_text", "text", &def_unary<&normalize_text>},
    {"compute_hashes", nullptr, &def_compute_hashes},
    {"parse_gitingest_output", "txt_path", &def_unary<&parse_gitingest_output>},
    {"classify_file_type", "file_path", &def_unary<&classify_file_type>},
    {"dedupe_prompt_blocks", "artifacts", &def_unary<&dedupe_prompt_blocks>},
    {"extract_prompt_blocks", nullptr, &def_content_path<&extract_prompt_blocks>},
    {"split_markdown_prompt_sections", "content", &def_unary<&split_markdown_prompt_sections>},
    {"extract_config_keys", nullptr, &def_content_path<&extract_config_keys>},
    {"extract_schema_entities", nullptr, &def_content_path<&extract_schema_entities>},
    {"extract_dependencies", nullptr, &def_content_path<&extract_dependencies>},
    {"extract_compliance_tags", nullptr, &def_content_path<&extract_compliance_tags>},
};

// The scan continues past a hit, so with duplicate rows the last one would win. An unknown name
// throws before anything is bound. remember_original runs only after the binder has set the
// attribute.
void bind(py::module_& m, const char* name) {
    const Binding* found = nullptr;
    for (const Binding& b : kBindings)
        if (!std::strcmp(b.name, name)) found = &b;
    if (!found) throw std::invalid_argument(std::string("unknown extraction name: ") + name);
    found->bind(m, name, found->arg);
    remember_original(name);
}

// Names are bound in list order. An unknown name throws after the earlier names are already bound,
// and nothing is undone.
void bind_all(py::module_& m, std::initializer_list<const char*> names) {
    for (const char* n : names) bind(m, n);
}

}  // namespace

void register_extract_name(py::module_& m, const char* name) { bind_all(m, {name}); }

void register_text_utils(py::module_& m) {
    bind_all(m, {"DENYLIST_IDENTIFIERS", "is_denylisted_identifier", "sha256_text", "normalize_text", "compute_hashes"});
}

void register_digest_reader(py::module_& m) { bind_all(m, {"parse_gitingest_output", "classify_file_type"}); }

void register_digest_parse(py::module_& m) { register_digest_reader(m); }

void register_prompt_dedupe(py::module_& m) { bind_all(m, {"dedupe_prompt_blocks"}); }

void register_prompt_extraction(py::module_& m) { bind_all(m, {"extract_prompt_blocks"}); }

void register_structured_extractors(py::module_& m) {
    bind_all(m, {"split_markdown_prompt_sections", "extract_config_keys", "extract_schema_entities"});
}

void register_dependency_extractors(py::module_& m) {
    bind_all(m, {"extract_dependencies", "extract_compliance_tags"});
}

// Leaves out the text utilities and the digest reader, which module.cpp binds first through their
// own register calls.
void register_extractors(py::module_& m) {
    register_prompt_dedupe(m);
    register_prompt_extraction(m);
    register_structured_extractors(m);
    register_dependency_extractors(m);
}

void register_extract_functions(py::module_& m) {
    register_text_utils(m);
    register_digest_reader(m);
    register_prompt_dedupe(m);
    register_prompt_extraction(m);
    register_structured_extractors(m);
    register_dependency_extractors(m);
}

}  // namespace kx::digest
