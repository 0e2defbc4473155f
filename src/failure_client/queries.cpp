// Read operations: run results, inputs, pages of runs, run counts and tags;
// tag updates; the failure taxonomy, buckets, insights, trends, security
// insights and projects. Each is one request through the client's HTTP client.
#include "failure_client.hpp"

#include <cmath>

namespace kx::fa {
namespace {

// This is the from_dict constructor of the named model, taken from the module at each call so that
// a replaced model class is used.
py::object model(const char* class_name) { return global(py::str(class_name)).attr("from_dict"); }

// A plain GET with no params option, for paths that carry everything they need.
py::object get(py::handle self, py::handle path) { return http(self).attr("get")(path); }

// A GET with the dict passed as the params keyword of the HTTP client's get; an empty dict is
// still passed.
py::object get(py::handle self, py::handle path, py::dict params) {
    py::kwargs options;
    options["params"] = params;
    return http(self).attr("get")(path, **options);
}

// Skips None and every falsy value, so "", [], 0 and False are not sent as filters.
void add_if_given(py::dict& params, const char* key, py::handle value) {
    if (given(value)) params[key] = value;
}

// Skips only None, so False, 0 and "" are sent. update_tag relies on this to send
// is_reviewed=False or issue_url="", and get_tags to send min_severity=0.
void add_if_present(py::dict& params, const char* key, py::handle value) {
    if (!value.is_none()) params[key] = value;
}

// The count rule: an object's "count" as sent (0 when missing), or the answer
// itself as a number cut to an integer.
py::object run_count(py::handle answer) {
    // An object gives its count member as sent: {"count": 5} gives 5, {} gives 0, and {"count":
    // null} gives None because the key is present.
    if (PyDict_Check(answer.ptr())) return answer.attr("get")(KX_NAME("count"), py::int_(0));
    // bool is excluded because it is an int subclass, so True falls through to the APIError below
    // instead of counting as 1.
    if (PyLong_Check(answer.ptr()) && !PyBool_Check(answer.ptr())) {
        return kx::steal(PyNumber_Long(answer.ptr()));
    }
    // int() truncates toward zero, so 7.9 gives 7 and -2.5 gives -2. NaN and infinities are
    // skipped because int() would raise on them, and they end in APIError.
    if (PyFloat_Check(answer.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(answer.ptr()))) {
        return kx::steal(PyNumber_Long(answer.ptr()));
    }
    unexpected_answer(KX_NAME("expected a count"), answer);
}

// get_insights, get_trends and get_security_insights: "days", then the project.
template <typename... Extra>
void add_period_method(py::handle cls, const char* name, const char* path, const char* model_name,
                       const Extra&... extra) {
    // path and model_name are captured as pointers; the callers pass string literals, which live
    // for the whole program. days is always sent, with a default of 30, and project_name follows
    // the client-wide rule.
    kx::add_method(
        cls, name,
        [path, model_name](py::handle self, py::handle project_name, py::handle days) {
            py::dict params;
            params[KX_NAME("days")] = days;
            add_project(self, params, project_name);
            // The whole answer goes to from_dict with no list rule or type check.
            return model(model_name)(get(self, endpoint(self, {py::str(path)}), params));
        },
        py::arg("project_name") = py::none(), py::arg("days") = 30, extra...);
}

}  // namespace

void add_result_methods(py::handle cls) {
    kx::add_method(
        cls, "get_run",
        [](py::handle self, py::handle run_id) {
            // An empty, "." or ".." run_id raises ValidationError in segment before any request is
            // made.
            py::object data = get(self, endpoint(self, {KX_NAME("/failure-analysis/runs/"), segment(run_id, "run_id")}));
            return global(KX_NAME("_parse_run_result"))(data);
        },
        py::arg("run_id"), py::doc("The full result of a run, as FARunResult."));
    kx::add_method(
        cls, "get_run_inputs",
        [](py::handle self, py::handle run_id) {
            py::object data = get(self, endpoint(self, {KX_NAME("/failure-analysis/runs/"),
                                                        segment(run_id, "run_id"), KX_NAME("/inputs")}));
            // Accepts either a bare array or an object with an inputs member; each element goes
            // through FARunInput.from_dict.
            return parse_list(data, KX_NAME("inputs"), model("FARunInput"));
        },
        py::arg("run_id"), py::doc("The input items a run analysed, as FARunInput."));
    kx::add_method(
        cls, "list_runs",
        [](py::handle self, py::handle project_name, py::handle status, py::handle page, py::handle page_size) {
            py::dict params;
            // page and page_size are always sent, defaulting to 1 and 20. status is sent only when
            // given, so status="" sends no status filter.
            params[KX_NAME("page")] = page;
            params[KX_NAME("page_size")] = page_size;
            add_project(self, params, project_name);
            add_if_given(params, "status", status);
            return model("FARunListPage")(get(self, endpoint(self, {KX_NAME("/failure-analysis/runs")}), params));
        },
        py::arg("project_name") = py::none(), py::arg("status") = py::none(), py::arg("page") = 1,
        py::arg("page_size") = 20, py::doc("One page of runs, as FARunListPage."));
    kx::add_method(
        cls, "get_run_count",
        [](py::handle self, py::handle project_name) {
            py::dict params;
            add_project(self, params, project_name);
            // With no argument and no client default project, the params dict stays empty and no
            // project filter is sent.
            return run_count(get(self, endpoint(self, {KX_NAME("/failure-analysis/runs/count")}), params));
        },
        py::arg("project_name") = py::none(), py::doc("The number of runs, of one project or of all."));
}

void add_taxonomy_methods(py::handle cls) {
    kx::add_method(
        cls, "get_taxonomy",
        [](py::handle self, py::handle project_name) {
            py::dict params;
            add_project(self, params, project_name);
            py::object data = get(self, endpoint(self, {KX_NAME("/failure-analysis/taxonomy")}), params);
            return parse_list(data, KX_NAME("buckets"), model("FABucket"));
        },
        py::arg("project_name") = py::none(), py::doc("The failure buckets with their subcategories."));
    kx::add_method(
        cls, "get_subcategories",
        [](py::handle self, py::handle project_name, py::handle bucket_id, py::handle detection_approach,
           py::handle applies_to) {
            py::dict params;
            add_project(self, params, project_name);
            // Each filter is sent only when given, so an empty string for any of them is the same
            // as leaving it out.
            add_if_given(params, "bucket_id", bucket_id);
            add_if_given(params, "detection_approach", detection_approach);
            add_if_given(params, "applies_to", applies_to);
            py::object data =
                get(self, endpoint(self, {KX_NAME("/failure-analysis/taxonomy/subcategories")}), params);
            return parse_list(data, KX_NAME("subcategories"), model("FASubcategory"));
        },
        py::arg("project_name") = py::none(), py::arg("bucket_id") = py::none(),
        py::arg("detection_approach") = py::none(), py::arg("applies_to") = py::none(),
        py::doc("Failure subcategories, optionally filtered."));
    kx::add_method(
        cls, "get_bucket",
        [](py::handle self, py::handle bucket_id) {
            py::object data =
                get(self, endpoint(self, {KX_NAME("/failure-analysis/buckets/"), segment(bucket_id, "bucket_id")}));
            // The answer is a single object, so it goes straight to FABucket.from_dict without the
            // list rule.
            return model("FABucket")(data);
        },
        py::arg("bucket_id"), py::doc("One failure bucket with its subcategories."));
}

void add_tag_methods(py::handle cls) {
    kx::add_method(
        cls, "get_tags",
        [](py::handle self, py::handle run_id, py::handle decision, py::handle bucket_id, py::handle min_severity) {
            // The path is built first, so a bad run_id fails with ValidationError before the
            // filters are read or a request is made.
            py::str path = endpoint(self, {KX_NAME("/failure-analysis/runs/"), segment(run_id, "run_id"),
                                           KX_NAME("/tags")});
            py::dict params;
            add_if_given(params, "decision", decision);
            add_if_given(params, "bucket_id", bucket_id);
            add_if_present(params, "min_severity", min_severity);
            // Tags go through the module's _parse_tag, the same parser the playground uses.
            return parse_list(get(self, path, params), KX_NAME("tags"), global(KX_NAME("_parse_tag")));
        },
        py::arg("run_id"), py::arg("decision") = py::none(), py::arg("bucket_id") = py::none(),
        py::arg("min_severity") = py::none(), py::doc("The failure tags of a run, optionally filtered."));
    kx::add_method(
        cls, "update_tag",
        [](py::handle self, py::handle tag_id, py::handle is_reviewed, py::handle issue_url) {
            py::dict body;
            add_if_present(body, "is_reviewed", is_reviewed);
            add_if_present(body, "issue_url", issue_url);
            // If both arguments are None, the body stays empty and ValidationError is raised
            // before any request. is_reviewed=False alone is enough to pass.
            if (body.empty()) {
                raise_kit(KX_NAME("ValidationError"), KX_NAME("At least one of is_reviewed or issue_url must be provided"));
            }
            py::str path = endpoint(self, {KX_NAME("/failure-analysis/tags/"), segment(tag_id, "tag_id")});
            py::kwargs options;
            options["json"] = body;
            // The PATCH answer is returned as the HTTP client gives it, not turned into a model.
            return http(self).attr("patch")(path, **options);
        },
        py::arg("tag_id"), py::arg("is_reviewed") = py::none(), py::arg("issue_url") = py::none(),
        py::doc("Marks a tag reviewed or not and links it to an issue (\"\" removes the link); returns the "
                "service's answer."));
}

void add_insight_methods(py::handle cls) {
    add_period_method(cls, "get_insights", "/failure-analysis/insights", "FAInsightsSummary",
                      py::doc("Insights over the runs of the last `days` days, as FAInsightsSummary."));
    add_period_method(cls, "get_trends", "/failure-analysis/insights/trends", "FATrends",
                      py::doc("Daily trend data over the last `days` days, as FATrends."));
    kx::add_method(
        cls, "get_projects",
        [](py::handle self) {
            // This applies the list rule without a parser: a bare array, or the object's projects
            // member, is returned as decoded.
            return answer_list(get(self, endpoint(self, {KX_NAME("/failure-analysis/projects")})),
                               KX_NAME("projects"));
        },
        py::doc("The names of the projects that have failure analysis runs."));
    add_period_method(cls, "get_security_insights", "/failure-analysis/insights/security",
                      "FASecurityInsightsSummary",
                      py::doc("Security insights over the runs of the last `days` days."));
}

}  // namespace kx::fa
