// Where a prompt block stands in its file: the enclosing function/class by
// indentation, and the module-level variable assigned near the block.
#pragma once

#include "py.hpp"

#include <vector>

namespace kx::digest {

// find_function_context(content, block_start_pos) -> str ("Class.func", "func",
// "Class" or "__main__"). Tables of lines are cached for the last `content` object,
// so repeated calls for the blocks of one file do not re-split the text.
py::str find_function_context(py::handle content, Py_ssize_t block_start_pos);

// find_variable_for_block(content, block_content) -> str or None.
py::object find_variable_for_block(py::handle content, py::handle block_content);

// find_variable_for_block(content, b) for every b of block_contents (all str),
// with one linear pass over the text for all of them.
py::list find_variables_for_blocks(py::handle content, const std::vector<py::object>& block_contents);

// The module's current `find_function_context` / `find_variable_for_block`,
// called through the module attribute (native code directly when unpatched).
py::object call_find_function_context(py::handle content, Py_ssize_t block_start_pos);
py::object call_find_variable_for_block(py::handle content, py::handle block_content);

void register_context_finders(py::module_& m);

}  // namespace kx::digest
