// Prompt text normalisation shared by the scanner and the digest preprocessor.
#pragma once

#include "py.hpp"

namespace kx::prompt {

// text.lower(); every run of "\s" -> " "; trailing run of [.!?,;:\s] removed.
// Equal to: re.sub(r"[.!?,;:\s]+$", "", re.sub(r"\s+", " ", text.lower()))
py::str normalize(py::handle text);

// The three placeholder replacements in order:
//   r"\{[^}]+\}" -> "{VAR}", r"\$\{[^}]+\}" -> "{VAR}", r"%\([^)]+\)s" -> "{VAR}"
py::str template_normalize(py::handle text);

// The normalisation of prompt linking: text.lower().strip(), every run of "\s"
// -> " ", then a trailing run of [.!?;,] removed (a colon or a blank before the
// final punctuation stays). Equal to:
//   re.sub(r"[.!?;,]+$", "", re.sub(r"\s+", " ", text.lower().strip()))
py::str normalize_stripped(py::handle text);

// Only the first placeholder replacement: r"\{[^}]+\}" -> "{VAR}".
py::str braces_to_var(py::handle text);

}  // namespace kx::prompt
