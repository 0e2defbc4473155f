#include "log.hpp"

namespace kx::log {

Logger Logger::get(const std::string& name) {
    py::handle logging = kx::cached_module("logging");
    return Logger(logging.attr("getLogger")(py::str(name)));
}

bool Logger::enabled(int level) const {
    py::object res = kx::steal(PyObject_CallMethodOneArg(logger_.ptr(), KX_NAME("isEnabledFor").ptr(),
                                            py::int_(level).ptr()));
    return kx::truthy(res);
}

void Logger::log(int level, py::handle message) const {
    // logger.log(level, "%s", message) would change nothing for a plain str, but
    // the direct form keeps the record's msg equal to the text itself.
    PyObject* r = PyObject_CallMethodObjArgs(logger_.ptr(), KX_NAME("log").ptr(), py::int_(level).ptr(),
                                             message.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void Logger::log(int level, const std::string& message) const { log(level, kx::make_str(message)); }

py::str concat(std::initializer_list<py::handle> parts) {
    py::list items(parts.size());
    size_t i = 0;
    for (auto p : parts) {
        if (PyUnicode_Check(p.ptr()))
            items[i++] = p;
        else
            items[i++] = kx::str_of(p);
    }
    return kx::steal<py::str>(PyUnicode_Join(KX_NAME("").ptr(), items.ptr()));
}

}  // namespace kx::log
