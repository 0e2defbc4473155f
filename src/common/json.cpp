#include "json.hpp"

namespace kx::json {

py::str dumps(py::handle obj, int indent, bool ensure_ascii) {
    py::handle json = kx::cached_module("json");
    py::object ind = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
    return json.attr("dumps")(obj, py::arg("indent") = ind, py::arg("ensure_ascii") = ensure_ascii);
}

py::object loads(py::handle text) {
    py::handle json = kx::cached_module("json");
    return json.attr("loads")(text);
}

}  // namespace kx::json
