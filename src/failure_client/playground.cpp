// The playground: one exchange analysed at once, with a simplified result.
#include "failure_client.hpp"

namespace kx::fa {
namespace {

// This has dict.get semantics: the fallback applies only when the key is absent, so a key sent as
// null gives None, not the fallback.
py::object member(py::dict answer, py::handle key, py::handle fallback) {
    return answer.attr("get")(key, fallback);
}

py::object playground(py::handle self, py::handle input, py::handle output, py::handle context,
                      py::handle tool_calls) {
    // context and tool_calls are left out only when None. Unlike given(), an empty string or an
    // empty list is still sent.
    py::dict body;
    body[KX_NAME("input")] = input;
    body[KX_NAME("output")] = output;
    if (!context.is_none()) body[KX_NAME("context")] = context;
    if (!tool_calls.is_none()) body[KX_NAME("tool_calls")] = tool_calls;
    py::kwargs options;
    options["json"] = body;
    py::object data = http(self).attr("post")(endpoint(self, {KX_NAME("/failure-analysis/playground")}), **options);
    // Any non-object body, such as a JSON array, raises APIError with the body attached as
    // response.
    if (!PyDict_Check(data.ptr())) unexpected_answer(KX_NAME("expected a JSON object"), data);
    py::dict answer = py::reinterpret_borrow<py::dict>(data);

    // A missing summary becomes {}, which _parse_summary turns into an empty FASummary.
    py::object summary = global(KX_NAME("_parse_summary"))(member(answer, KX_NAME("summary"), py::dict()));
    py::object tags = member(answer, KX_NAME("failure_tags"), py::list());
    // A missing failure_tags becomes []. A null or non-list value raises APIError, here carrying
    // the whole answer.
    if (!PyList_Check(tags.ptr())) unexpected_answer(KX_NAME("\"failure_tags\" is not a list"), answer);
    py::object parse_tag = global(KX_NAME("_parse_tag"));
    py::list failure_tags;
    for (py::handle t : tags) failure_tags.append(parse_tag(t));

    py::kwargs values;
    // Every other field falls back to a default when absent; for example, playground_limit_per_day
    // becomes 10 and the counters become 0.
    values["run_id"] = member(answer, KX_NAME("run_id"), py::str(""));
    values["summary"] = summary;
    values["failure_tags"] = failure_tags;
    values["checks_passed"] = member(answer, KX_NAME("checks_passed"), py::int_(0));
    values["security_flags"] = member(answer, KX_NAME("security_flags"), py::dict());
    values["duration_ms"] = member(answer, KX_NAME("duration_ms"), py::int_(0));
    values["playground_runs_today"] = member(answer, KX_NAME("playground_runs_today"), py::int_(0));
    values["playground_limit_per_day"] = member(answer, KX_NAME("playground_limit_per_day"), py::int_(10));
    // The result class is looked up now, so a replaced FAPlaygroundResult on the module is the one
    // built.
    return global(KX_NAME("FAPlaygroundResult"))(**values);
}

}  // namespace

void add_playground_method(py::handle cls) {
    kx::add_method(cls, "playground", &playground, py::arg("input"), py::arg("output"),
                   py::arg("context") = py::none(), py::arg("tool_calls") = py::none(),
                   py::doc("Analyses one exchange (input, output, optional context and tool calls) at once and "
                           "returns an FAPlaygroundResult. The service allows 10 runs a day and 2 a minute, "
                           "inputs up to 2000 characters, outputs and contexts up to 5000 and up to 5 tool "
                           "calls; the client checks none of these limits."));
}

}  // namespace kx::fa
