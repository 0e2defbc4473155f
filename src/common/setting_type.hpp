// Type checks of configuration settings. The configuration file is JSON that
// the user writes by hand, so a setting may hold a number, a list or an
// object where the kit expects text; the readers of a setting refuse such a
// value with one message that names the setting and what it must be.
#pragma once

#include "py.hpp"

namespace kx::setting {

enum class Kind {
    Text,  // a str
    Path,  // a str or an os.PathLike (a folder path)
    Flag,  // True or False
};

// How a value is named in a message: "text", "a boolean", "a number",
// "a list", "an object", "null", else "a value of type <name>".
py::str kind_of(py::handle value);

// "setting '<name>' must be <what>, not <kind_of(value)>" when `value` does
// not fit `kind` (None fits only when `null_allowed`); a null object when it fits.
py::object problem(const char* name, py::handle value, Kind kind, bool null_allowed);

}  // namespace kx::setting
