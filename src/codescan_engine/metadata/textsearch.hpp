// Native searches for the schema and rubric name rules on ASCII text (see
// metadata_textsearch.cpp). Callers use them only when is_ascii_text() holds
// and fall back to Python's `re` otherwise.
#pragma once

#include "py.hpp"

namespace kx::scan::md {

// A half-open range of code-point offsets.
struct Span {
    Py_ssize_t begin = 0;
    Py_ssize_t end = 0;
};

bool is_ascii_text(py::handle text);

// (\w*[Ss]chema\w*)\s*=\s*[{\[]  -> the name.
bool find_schema_name(py::handle text, Span& out);

// (\w*(?:EVALUATOR|RUBRIC|CRITERIA|JUDGE|GRADING)\w*)\s*=\s*  case ignored, followed by
// a one-line opening quote (' or " not followed by "") or, with `triple`, by """.
bool find_rubric_name(py::handle text, bool triple, Span& out);
// The first name of the one-line rule, else the first of the docstring rule
// (`triple` says which was found).
bool find_rubric_name_either(py::handle text, Span& out, bool& triple);

// re.escape(name) + \s*=\s*(?:'|"(?!""))([^"']*)["']   or, with `triple`,
// re.escape(name) + \s*=\s*"""([^"]*)"""   -> the captured text.
bool find_rubric_content(py::handle text, py::handle name, bool triple, Span& out);

}  // namespace kx::scan::md
