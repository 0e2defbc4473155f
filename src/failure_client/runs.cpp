// Analysis runs: the start request (answered at once or as a background job),
// job handles, run status and cancelling.
#include "failure_client.hpp"

namespace kx::fa {
namespace {

// The positional order here must match KX_RUN_VALUES and the py::arg order in add_run_style,
// because run_kwargs pairs names and values by position alone.
constexpr const char* kRunArgs[] = {
    "trace_id",      "dataset",       "project_name",          "feature_kind",
    "run_eval",      "run_security",  "run_scan",              "mandatory_eval_metrics",
    "mandatory_security_categories", "subcategories", "buckets", "openai_api_key",
};

// The twelve run arguments by name, as received.
py::kwargs run_kwargs(std::initializer_list<py::handle> values) {
    // Expects at most twelve values in kRunArgs order; each is stored under the name at its
    // position.
    py::kwargs out;
    size_t i = 0;
    for (py::handle v : values) out[kRunArgs[i++]] = v;
    return out;
}

py::dict build_run_payload(py::handle self, py::kwargs a) {
    // The three switches are always sent as received, even when False. Every other field is sent
    // only when given, so None, "" and [] are omitted.
    py::dict body;
    body[KX_NAME("run_eval")] = a["run_eval"];
    body[KX_NAME("run_security")] = a["run_security"];
    body[KX_NAME("run_scan")] = a["run_scan"];
    if (given(a["trace_id"])) body[KX_NAME("trace_id")] = a["trace_id"];
    if (given(a["dataset"])) body[KX_NAME("dataset")] = a["dataset"];
    // The project follows the client-wide rule: the argument, else the client's default, else
    // nothing.
    add_project(self, body, a["project_name"]);
    for (const char* key : {"feature_kind", "mandatory_eval_metrics", "mandatory_security_categories",
                            "subcategories", "buckets"}) {
        if (given(a[key])) body[key] = a[key];
    }
    // The key argument wins when given, else the client's _openai_api_key is used. It is sent only
    // when the result is a non-empty str, so a non-string default is dropped.
    py::object openai = a["openai_api_key"];
    if (!given(openai)) openai = py::getattr(self, KX_NAME("_openai_api_key"));
    if (kx::is_str(openai) && kx::truthy(openai)) body[KX_NAME("openai_api_key")] = openai;
    return body;
}

// "/v2/failure-analysis/runs/<id><tail>"
py::str run_path(py::handle self, py::handle id_segment, py::handle tail) {
    return endpoint(self, {KX_NAME("/failure-analysis/runs/"), id_segment, tail});
}

// A job id or run id taken from an answer: APIError naming the field when it
// is missing or cannot stand as one path segment.
py::str answer_id(py::handle value, const char* field, py::handle status, py::handle answer) {
    // Missing means None or an empty str form. 0 has the str form "0" and is therefore not
    // missing.
    bool missing = value.is_none() || !kx::truthy(kx::str_of(value));
    if (!missing) {
        try {
            return segment(value, field);
        } catch (py::error_already_set& e) {
            // Only a ValidationError from segment becomes the APIError below; any other error
            // propagates as is.
            if (!e.matches(global(KX_NAME("ValidationError")).ptr())) throw;
        }
    }
    py::kwargs fields;
    fields["status_code"] = status;
    fields["response"] = answer;
    // For example, status 202 and job_id ".." give: Invalid response from server (status 202):
    // invalid "job_id".
    raise_kit(KX_NAME("APIError"),
              concat({KX_NAME("Invalid response from server (status "), status,
                      missing ? py::str("): missing \"") : py::str("): invalid \""), py::str(field),
                      KX_NAME("\"")}),
              fields);
}

// job_id is passed on unchanged, while the status and cancel endpoints are built from its encoded
// segment. Results come back through the client's _fetch_run_result, bound here.
py::object make_handle(py::handle self, py::handle job_id, py::handle id_segment, py::handle total_items,
                       py::handle completed) {
    py::kwargs values;
    values["http_client"] = http(self);
    values["job_id"] = job_id;
    values["job_type"] = py::str("failure_analysis");
    values["status_endpoint"] = run_path(self, id_segment, KX_NAME("/status"));
    values["cancel_endpoint"] = run_path(self, id_segment, KX_NAME("/cancel"));
    values["result_fetcher"] = py::getattr(self, KX_NAME("_fetch_run_result"));
    values["total_items"] = total_items;
    // A null object means there is no result yet, and the keyword is then omitted entirely rather
    // than passed as None.
    if (completed) values["_completed_result"] = completed;
    return global(KX_NAME("AsyncJobHandle"))(**values);
}

py::object make_async_job(py::handle self, py::handle data) {
    // Status 202 is written into every error from here, because run and run_async call this only
    // for 202 answers.
    py::int_ accepted(202);
    if (!PyDict_Check(data.ptr())) {
        py::kwargs fields;
        fields["status_code"] = accepted;
        fields["response"] = data;
        raise_kit(KX_NAME("APIError"), KX_NAME("Invalid response from server (status 202): expected a JSON object"),
                  fields);
    }
    py::dict answer = py::reinterpret_borrow<py::dict>(data);
    // A missing job_id becomes "" and so reports a missing job_id; total_items defaults to 0.
    py::object job_id = answer.attr("get")(KX_NAME("job_id"), py::str(""));
    py::str id_segment = answer_id(job_id, "job_id", accepted, answer);
    py::object total = answer.attr("get")(KX_NAME("total_items"), py::int_(0));
    return make_handle(self, job_id, id_segment, total, py::object());
}

// Starts a run: the answer's status code and decoded body.
std::pair<py::object, py::object> start_run(py::handle self, py::kwargs a) {
    // This is checked before the payload is built, so a call with neither argument sends nothing.
    // Both may be given, and both are then put into the body.
    if (!given(a["trace_id"]) && !given(a["dataset"])) {
        raise_kit(KX_NAME("ValidationError"), KX_NAME("Either trace_id or dataset is required"));
    }
    // The body is built through the attribute, so a subclass override of _build_run_payload takes
    // part. The kwargs carry all twelve names it requires.
    py::object body = self.attr("_build_run_payload")(**a);
    py::kwargs options;
    options["json"] = body;
    py::object response = http(self).attr("post_raw")(endpoint(self, {KX_NAME("/failure-analysis/analyze")}),
                                                      **options);
    // The status is read before decoding so that it can be named in the error if the body is not
    // JSON.
    py::object status = py::getattr(response, KX_NAME("status_code"));
    try {
        return {status, response.attr("json")()};
    } catch (py::error_already_set& e) {
        // Only ValueError becomes APIError, with the status in its message and the original error
        // as its __context__; other errors propagate unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        py::kwargs fields;
        fields["status_code"] = status;
        raise_kit(KX_NAME("APIError"),
                  concat({KX_NAME("Invalid response from server (status "), status, KX_NAME("): "), e.value()}),
                  fields, &e);
    }
}

bool is_accepted(py::handle status) {
    // The status is compared as a Python value, so 202 of any integer-like type matches; an error
    // in the comparison propagates.
    int eq = PyObject_RichCompareBool(status.ptr(), py::int_(202).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

py::object run(py::handle self, py::kwargs a) {
    auto [status, data] = start_run(self, a);
    // A 202 answer means the service moved the run to the background, and run returns the result()
    // of the handle built by _make_async_job. Any other status is parsed as the finished run.
    if (is_accepted(status)) {
        py::object job = self.attr("_make_async_job")(data);
        return job.attr("result")();
    }
    return global(KX_NAME("_parse_run_result"))(data);
}

py::object run_async(py::handle self, py::kwargs a) {
    auto [status, data] = start_run(self, a);
    // A 202 answer gives the job handle. Otherwise the parsed result is wrapped in a handle that
    // already holds it.
    if (is_accepted(status)) return self.attr("_make_async_job")(data);
    py::object result = global(KX_NAME("_parse_run_result"))(data);
    // run_id is read from the parsed model, defaulting to None. A missing or unusable run_id
    // raises APIError with the status and the raw answer.
    py::object run_id = py::getattr(result, KX_NAME("run_id"), py::none());
    py::str id_segment = answer_id(run_id, "run_id", status, data);
    // total_items is 1 for a run answered at once.
    return make_handle(self, run_id, id_segment, py::int_(1), result);
}

// The run methods share one argument list; each lambda forwards the twelve
// values by name.
#define KX_RUN_PARAMS                                                                                     \
    py::handle self, py::handle trace_id, py::handle dataset, py::handle project_name,                   \
        py::handle feature_kind, py::handle run_eval, py::handle run_security, py::handle run_scan,      \
        py::handle mandatory_eval_metrics, py::handle mandatory_security_categories,                     \
        py::handle subcategories, py::handle buckets, py::handle openai_api_key
#define KX_RUN_VALUES                                                                                     \
    run_kwargs({trace_id, dataset, project_name, feature_kind, run_eval, run_security, run_scan,         \
                mandatory_eval_metrics, mandatory_security_categories, subcategories, buckets, openai_api_key})

template <typename F, typename... Extra>
void add_run_style(py::handle cls, const char* name, F&& f, bool optional, const Extra&... extra) {
    // optional=true gives the public signature, with run_eval, run_security and run_scan
    // defaulting to True and the rest to None. false makes all twelve required, since start_run
    // always supplies them by keyword.
    if (optional) {
        kx::add_method(cls, name, std::forward<F>(f), py::arg("trace_id") = py::none(),
                       py::arg("dataset") = py::none(), py::arg("project_name") = py::none(),
                       py::arg("feature_kind") = py::none(), py::arg("run_eval") = true,
                       py::arg("run_security") = true, py::arg("run_scan") = true,
                       py::arg("mandatory_eval_metrics") = py::none(),
                       py::arg("mandatory_security_categories") = py::none(), py::arg("subcategories") = py::none(),
                       py::arg("buckets") = py::none(), py::arg("openai_api_key") = py::none(), extra...);
    } else {
        kx::add_method(cls, name, std::forward<F>(f), py::arg("trace_id"), py::arg("dataset"),
                       py::arg("project_name"), py::arg("feature_kind"), py::arg("run_eval"),
                       py::arg("run_security"), py::arg("run_scan"), py::arg("mandatory_eval_metrics"),
                       py::arg("mandatory_security_categories"), py::arg("subcategories"), py::arg("buckets"),
                       py::arg("openai_api_key"), extra...);
    }
}

}  // namespace

void add_run_methods(py::handle cls) {
    add_run_style(
        cls, "run", [](KX_RUN_PARAMS) { return run(self, KX_RUN_VALUES); }, true,
        py::doc("Runs a failure analysis of a trace (trace_id) or of dataset items and returns its FARunResult, "
                "waiting for a run that the service moves to the background."));
    add_run_style(
        cls, "run_async", [](KX_RUN_PARAMS) { return run_async(self, KX_RUN_VALUES); }, true,
        py::doc("Starts a failure analysis and returns an AsyncJobHandle at once (holding the result when the "
                "service answered with it)."));
    kx::add_method(
        cls, "poll_status",
        [](py::handle self, py::handle run_id) {
            // The run_id is encoded as one segment, and the answer goes to FAJobStatus.from_dict
            // with no type check.
            py::object data =
                http(self).attr("get")(run_path(self, segment(run_id, "run_id"), KX_NAME("/status")));
            return global(KX_NAME("FAJobStatus")).attr("from_dict")(data);
        },
        py::arg("run_id"), py::doc("The progress of a run, as FAJobStatus."));
    kx::add_method(
        cls, "cancel_run",
        [](py::handle self, py::handle run_id) {
            // The POST answer is returned as the HTTP client gives it.
            return http(self).attr("post")(run_path(self, segment(run_id, "run_id"), KX_NAME("/cancel")));
        },
        py::arg("run_id"), py::doc("Asks the service to cancel a run; returns its answer."));
}

void add_run_internals(py::handle cls) {
    add_run_style(
        cls, "_build_run_payload", [](KX_RUN_PARAMS) { return build_run_payload(self, KX_RUN_VALUES); }, false,
        py::doc("The analyze request body."));
    kx::add_method(cls, "_make_async_job", &make_async_job, py::arg("data"),
                   py::doc("The job handle of a background run, from the 202 answer's body."));
    kx::add_method(
        cls, "_fetch_run_result", [](py::handle self, py::handle run_id) { return self.attr("get_run")(run_id); },
        py::arg("run_id"), py::doc("The finished result of a run (get_run)."));
}

}  // namespace kx::fa
