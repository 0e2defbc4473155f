// Dotted names of calls and attribute chains, shared with the matchers.
#pragma once

#include "py.hpp"

namespace kx::scan {

// _get_full_attribute_name(node): attribute names from the chain's base
// outwards joined with "."; a Name base adds its id, any other base nothing.
py::str full_attribute_name(py::handle node);

}  // namespace kx::scan
