// Finding and reading the configuration file.
#include "settings.hpp"

#include "source_file.hpp"

namespace kx::settings {

kx::ModuleNamespace& names() {
    static auto* ns = new kx::ModuleNamespace();  // kept for the process
    return *ns;
}

py::object self_attr(const char* name) { return names().get(name); }

py::object to_path(py::handle value) { return kx::cached_module("pathlib").attr("Path")(value); }


py::object get_config_path() {
    py::object path_cls = kx::cached_module("pathlib").attr("Path");
    return path_cls.attr("cwd")().attr("__truediv__")(self_attr("CONFIG_FILE"));
}

py::object find_config_file(py::object start_path) {
    py::object path_cls = kx::cached_module("pathlib").attr("Path");
    py::object name = self_attr("CONFIG_FILE");
    py::object current;
    if (!start_path.is_none() && kx::truthy(start_path)) {
        current = path_cls(start_path).attr("resolve")();
    } else {
        current = path_cls.attr("cwd")();
    }
    for (;;) {
        py::object parent = current.attr("parent");
        if (!kx::truthy(current.attr("__ne__")(parent))) break;
        py::object candidate = current.attr("__truediv__")(name);
        if (kx::truthy(candidate.attr("exists")())) return candidate;
        current = parent;
    }
    // The root of the file system is searched last.
    py::object candidate = current.attr("__truediv__")(name);
    if (kx::truthy(candidate.attr("exists")())) return candidate;
    return py::none();
}

py::object load_config_file(py::object config_path) {
    if (config_path.is_none()) {
        config_path = self_attr("find_config_file")();
        if (config_path.is_none()) return py::dict();
    }
    if (!kx::truthy(to_path(config_path).attr("exists")())) return py::dict();

    py::handle json = kx::cached_module("json");
    try {
        // Platform default text encoding; undecodable bytes are not caught here.
        return json.attr("loads")(kx::files::read_text(config_path));
    } catch (py::error_already_set& e) {
        if (!e.matches(json.attr("JSONDecodeError")) && !e.matches(PyExc_OSError)) throw;
        py::str message = kx::str_of(e.value());
        kx::print(py::str("Warning: Could not read config file {}: {}").format(config_path, message));
        return py::dict();
    }
}

}  // namespace kx::settings
