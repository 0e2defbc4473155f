// Temporary placeholder; replaced by the real frame.
#include "metadata.hpp"

namespace kx::scan {

// Binds each of the listed names as a method on `cls`, in the order given.
void register_metadata_methods(py::handle cls) {
    const char* names[] = {"extract_metadata", "_build_line_to_node_map", "_extract_llm_metadata",
                           "_extract_prompt_metadata", "_extract_prompt_from_node",
                           "_infer_prompt_role_from_text", "_analyze_messages_list",
                           "_extract_retriever_metadata", "_extract_vectorstore_schema",
                           "_extract_validator_metadata", "_extract_rubric_prompt_variables",
                           "_extract_tool_metadata", "_is_validator_function", "_dict_to_string",
                           "_node_to_string"};
    // Every name gets the same lambda. It takes any positional and keyword arguments, so a call of
    // any shape reaches the throw and shows up in Python as a TypeError.
    for (const char* n : names) {
        kx::add_method(cls, n, [](py::args, py::kwargs) -> py::object {
            throw py::type_error("not available yet");
        });
    }
}

void register_metadata_functions(py::module_ m) {
    // Both entry points take a single path argument and return a new empty list, whatever the
    // path.
    m.def("extract_metadata_from_file", [](py::handle) { return py::list(); }, py::arg("file_path"));
    m.def("extract_metadata_from_directory", [](py::handle) { return py::list(); },
          py::arg("directory_path"));
}

}  // namespace kx::scan
