// Binds the extraction routines as module-level functions.
#include "extract_internal.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kx::digest {

using namespace detail;

namespace {

void bind(py::module_& m, const char* name) {
    if (!std::strcmp(name, "DENYLIST_IDENTIFIERS")) {
        m.attr("DENYLIST_IDENTIFIERS") = make_denylist();
    } else if (!std::strcmp(name, "is_denylisted_identifier")) {
        m.def("is_denylisted_identifier", [](py::object variable_name) { return is_denylisted_identifier(variable_name); },
              py::arg("variable_name"));
    } else if (!std::strcmp(name, "sha256_text")) {
        m.def("sha256_text", [](py::object text) { return sha256_text(text); }, py::arg("text"));
    } else if (!std::strcmp(name, "normalize_text")) {
        m.def("normalize_text", [](py::object text) { return normalize_text(text); }, py::arg("text"));
    } else if (!std::strcmp(name, "compute_hashes")) {
        m.def(
            "compute_hashes",
            [](py::object content, py::object normalize, py::object template_normalize) {
                return compute_hashes(content, kx::truthy(normalize), kx::truthy(template_normalize));
            },
            py::arg("content"), py::arg("normalize") = true, py::arg("template_normalize") = false);
    } else if (!std::strcmp(name, "parse_gitingest_output")) {
        m.def("parse_gitingest_output", [](py::object txt_path) { return parse_gitingest_output(txt_path); },
              py::arg("txt_path"));
    } else if (!std::strcmp(name, "classify_file_type")) {
        m.def("classify_file_type", [](py::object file_path) { return classify_file_type(file_path); },
              py::arg("file_path"));
    } else if (!std::strcmp(name, "dedupe_prompt_blocks")) {
        m.def("dedupe_prompt_blocks", [](py::object artifacts) { return dedupe_prompt_blocks(artifacts); },
              py::arg("artifacts"));
    } else if (!std::strcmp(name, "extract_prompt_blocks")) {
        m.def(
            "extract_prompt_blocks",
            [](py::object content, py::object file_path) { return extract_prompt_blocks(content, file_path); },
            py::arg("content"), py::arg("file_path"));
    } else if (!std::strcmp(name, "split_markdown_prompt_sections")) {
        m.def("split_markdown_prompt_sections",
              [](py::object content) { return split_markdown_prompt_sections(content); }, py::arg("content"));
    } else if (!std::strcmp(name, "extract_config_keys")) {
        m.def(
            "extract_config_keys",
            [](py::object content, py::object file_path) { return extract_config_keys(content, file_path); },
            py::arg("content"), py::arg("file_path"));
    } else if (!std::strcmp(name, "extract_schema_entities")) {
        m.def(
            "extract_schema_entities",
            [](py::object content, py::object file_path) { return extract_schema_entities(content, file_path); },
            py::arg("content"), py::arg("file_path"));
    } else if (!std::strcmp(name, "extract_dependencies")) {
        m.def(
            "extract_dependencies",
            [](py::object content, py::object file_path) { return extract_dependencies(content, file_path); },
            py::arg("content"), py::arg("file_path"));
    } else if (!std::strcmp(name, "extract_compliance_tags")) {
        m.def(
            "extract_compliance_tags",
            [](py::object content, py::object file_path) { return extract_compliance_tags(content, file_path); },
            py::arg("content"), py::arg("file_path"));
    } else {
        throw std::invalid_argument(std::string("unknown extraction name: ") + name);
    }
    record_original(name, m.attr(name));
}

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
