// _upload_files: one multipart POST of the scan files to the service's scan
// upload endpoint, with the bearer token and the scan id.
#include "service.hpp"

#include "http_guard.hpp"
#include "log.hpp"
#include "multipart_body.hpp"
#include "text.hpp"

#include <vector>

namespace kx::scan {
namespace {

using kx::log::concat;

constexpr long kUploadTimeout = 60;

// Closes every file it holds, in the order opened, whenever the upload ends.
class OpenFiles {
public:
    ~OpenFiles() {
        py::error_scope keep;  // an error on its way to the caller stays intact
        for (auto& f : files_) {
            PyObject* r = PyObject_CallMethod(f.ptr(), "close", nullptr);
            if (r) Py_DECREF(r);
            else PyErr_Clear();
        }
    }
    void add(py::object f) { files_.push_back(std::move(f)); }

private:
    std::vector<py::object> files_;
};

// UploadError with the message, keeping the answer's status code as its
// `status_code`, from which the scan run reports the failure.
[[noreturn]] void refuse(py::handle message, py::handle status) {
    py::object error = global(KX_NAME("UploadError"))(message);
    py::setattr(error, "status_code", status);
    kx::raise_instance(error);
}

// The response hook of the upload: reads the answer's body under the size
// limit of the service client's module, read at each answer; an answer too
// large or cut short raises NetworkError.
py::handle answer_reader() {
    static PyObject* reader =
        kx::http_guard::make_reader([] {
            return kx::http_guard::ReaderSettings{
                kx::module_attr(kx::http_guard::kLimitModule, kx::http_guard::kLimitName),
                global(KX_NAME("NetworkError")), KX_NAME("")};
        }).release().ptr();  // kept for the process
    return reader;
}

}  // namespace

py::object upload_files(py::object self, py::object scan_id, py::object output_dir, py::object files) {
    py::list names(files);
    log(self, concat({KX_NAME("Uploading "), py::int_(py::len(names)), KX_NAME(" files to backend...")}));

    py::object upload_url = concat({self.attr("_backend_url"), global(KX_NAME("SCAN_UPLOAD_ENDPOINT")),
                                    KX_NAME("/"), self.attr("_project_name")});

    OpenFiles handles;
    MultipartBody body(py::cast<std::string>(kx::cached_module("os").attr("urandom")(16).attr("hex")()));
    py::object base = global(KX_NAME("Path"))(output_dir);
    py::object open = kx::cached_module("builtins").attr("open");
    py::str field("files");
    py::str content_type("application/json");
    for (py::handle name : names) {
        py::object path = base.attr("__truediv__")(name);
        if (!kx::truthy(path.attr("exists")())) continue;
        py::object f = open(path, py::str("rb"));
        handles.add(f);
        body.add_file(field, name, content_type, f);
    }
    body.finish();

    py::object api_key = self.attr("_api_key");
    py::object token = (!api_key.is_none() && kx::truthy(api_key)) ? api_key : self.attr("_dev_token");
    py::dict headers;
    headers["Authorization"] = concat({KX_NAME("Bearer "), token});
    headers["X-Scan-ID"] = scan_id;
    // Framing of the streamed body; the HTTP library adds its length.
    headers["Content-Type"] = py::str(body.content_type());

    // Tested before anything is sent: the HTTP layer's own refusal would
    // quote the value, which holds the API key.
    py::object requests = global(KX_NAME("requests"));
    kx::http_guard::check_headers(headers, requests.attr("exceptions").attr("InvalidHeader"));

    log(self, concat({KX_NAME("POST "), kx::text::url_without_userinfo(upload_url)}));
    py::object response = requests.attr("post")(upload_url, py::arg("data") = py::cast(std::move(body)),
                                                py::arg("headers") = headers, py::arg("timeout") = kUploadTimeout,
                                                py::arg("stream") = true,
                                                py::arg("hooks") = kx::http_guard::response_hooks(answer_reader()));

    py::object status = response.attr("status_code");
    auto is = [&status](long code) {
        int eq = PyObject_RichCompareBool(status.ptr(), py::int_(code).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        return eq == 1;
    };
    if (is(200)) return response.attr("json")();
    if (is(401) || is(403)) refuse(py::str("API key invalid or missing"), status);
    refuse(concat({KX_NAME("Upload failed: "), status}), status);
}

}  // namespace kx::scan
