// Entry points of the digest preprocessor: run_preprocessor and main.
#pragma once

#include "py.hpp"

namespace kx::digest {

// Library entry: FileNotFoundError when nothing exists at input_path; the reader's
// and the writer's failures reach the caller as RuntimeError with their message.
py::str run_preprocessor(py::handle input_path, py::handle output_path);

// Command line: argparse options --input/-i, --output/-o, --summary; reader and
// writer failures print their message to stdout and raise SystemExit(1).
void main_entry();

void register_entry_points(py::module_& m);

}  // namespace kx::digest
