// ScanResult: the outcome of one scan run, with its dictionary view and
// printable form.
#include "service.hpp"

#include "log.hpp"

namespace kx::scan {
namespace {

constexpr const char* kFields[] = {
    "status", "project_name", "scan_id", "local_output_dir", "files_generated",
    "files_uploaded", "upload_response", "error", "timestamp",
};

void initialize_result(py::object self, py::object status, py::object project_name, py::object scan_id,
                py::object local_output_dir, py::object files_generated, py::object files_uploaded,
                py::object upload_response, py::object error) {
    // Stored as given: the lists are the caller's objects, not copies.
    py::setattr(self, "status", status);
    py::setattr(self, "project_name", project_name);
    py::setattr(self, "scan_id", scan_id);
    py::setattr(self, "local_output_dir", local_output_dir);
    py::setattr(self, "files_generated", files_generated);
    py::setattr(self, "files_uploaded", files_uploaded);
    py::setattr(self, "upload_response", upload_response);
    py::setattr(self, "error", error);
    py::setattr(self, "timestamp", global(KX_NAME("datetime")).attr("now")().attr("isoformat")());
    // Why a wanted upload failed (the scan run sets it; the status stays
    // "completed_local"); not one of the record's fields.
    py::setattr(self, "upload_error", py::none());
}

py::dict to_dict(py::object self) {
    py::dict out;
    for (const char* name : kFields) out[name] = self.attr(name);
    return out;
}

py::str repr(py::object self) {
    Py_ssize_t uploaded = py::len(self.attr("files_uploaded"));
    return kx::log::concat({KX_NAME("ScanResult(status="), kx::repr_of(self.attr("status")),
                            KX_NAME(", scan_id="), kx::repr_of(self.attr("scan_id")),
                            KX_NAME(", files_uploaded="), py::int_(uploaded), KX_NAME(")")});
}

}  // namespace

void define_result_class(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str("The outcome of one scan run: status, output folder, files generated and uploaded, "
                            "the service's answer or the error, and when the result was built.");
    py::object cls = kx::make_class("ScanResult", py::make_tuple(), kModuleName, ns);

    // A plain function as constructor, so that its signature and argument
    // errors are the interpreter's own.
    kx::set_python_init(cls, py::cpp_function(&initialize_result, py::name("_initialize")),
                        R"(def __init__(self, status, project_name, scan_id, local_output_dir, files_generated, files_uploaded,
             upload_response=None, error=None):
    _initialize(self, status, project_name, scan_id, local_output_dir, files_generated, files_uploaded,
                upload_response, error)
)");

    kx::add_method(cls, "to_dict", &to_dict, py::doc("The nine fields by name, in order (the same objects)."));
    kx::add_method(cls, "__repr__", &repr);
    m.attr("ScanResult") = cls;
}

}  // namespace kx::scan
