// kestrix.failure_analysis.client: the client of the failure analysis API.
#include "failure_client.hpp"

#include "overrides.hpp"

namespace kx::fa {
namespace {

// One ModuleNamespace is created on the first call and never deleted, so every later set_globals
// and global call works on the same object for the rest of the process.
kx::ModuleNamespace& names() {
    static auto* module = new kx::ModuleNamespace();  // kept for the process
    return *module;
}

// Each name is copied from kestrix.failure_analysis.models onto this module at load, and the
// operations reach these classes only through global(), by the same names.
constexpr const char* kModelNames[] = {
    "FABucket",          "FABucketDistribution", "FAEvidenceItem",          "FAInsightsSummary",
    "FAJobStatus",       "FAPlaygroundResult",   "FARecurringFailure",      "FARunInput",
    "FARunListItem",     "FARunListPage",        "FARunResult",             "FAScoringBreakdown",
    "FASecurityCategoryIssue", "FASecurityInsightsSummary", "FASubcategory", "FASummary",
    "FATag",             "FATrendDataPoint",     "FATrends",
};

}  // namespace

void set_globals(py::handle module) { names().set_module(module); }

py::object global(py::handle name) { return names().get(name); }

// Any falsy data gives a default-built FASummary, so both None and {} yield FASummary(). A
// non-empty object such as {"k": 1} goes to FASummary.from_dict.
py::object parse_summary(py::handle data) {
    py::object summary = global(KX_NAME("FASummary"));
    if (data.is_none() || !kx::truthy(data)) return summary();
    return summary.attr("from_dict")(data);
}

}  // namespace kx::fa

namespace kf = kx::fa;

PYBIND11_MODULE(KESTRIX_MODULE_NAME, m) {
    m.doc() = "Client of the analysis service's failure analysis API: runs, their status, results, inputs and "
              "tags, the failure taxonomy, insights, trends, projects, security insights and the playground.";
    // The module is registered before its attributes are filled in. This works because global()
    // looks each name up at call time, not here.
    kf::set_globals(m);

    // Bound when the module loads, as module-level imports are; used through
    // these names at each call.
    py::module_ common = py::module_::import("kestrix.common");
    for (const char* name : {"DEFAULT_BACKEND_URL", "get_config", "HTTPClient", "API_KEY_PREFIX"})
        m.attr(name) = common.attr(name);
    py::module_ exceptions = py::module_::import("kestrix.common.exceptions");
    for (const char* name : {"APIError", "AuthenticationError", "ValidationError"})
        m.attr(name) = exceptions.attr(name);
    m.attr("AsyncJobHandle") = py::module_::import("kestrix.common.async_job").attr("AsyncJobHandle");
    py::module_ models = py::module_::import("kestrix.failure_analysis.models");
    for (const char* name : kf::kModelNames) m.attr(name) = models.attr(name);

    // The three parsers are module attributes rather than plain C++ calls, so operations that
    // fetch them through global() pick up a replacement assigned to the module.
    m.def("_parse_summary", &kf::parse_summary, py::arg("data"),
          "An answer's summary object as FASummary; an empty FASummary for None or an empty object.");
    m.def(
        "_parse_tag", [](py::handle t) { return kf::global(KX_NAME("FATag")).attr("from_dict")(t); }, py::arg("t"),
        "An answer's tag object as FATag.");
    m.def(
        "_parse_run_result",
        [](py::handle data) { return kf::global(KX_NAME("FARunResult")).attr("from_dict")(data); },
        py::arg("data"), "An answer's run object as FARunResult.");

    kf::define_client_class(m);
    // A star import exports only the client class; the copied models and exceptions stay reachable
    // as attributes.
    py::list all;
    all.append(py::str("KestrixFAClient"));
    m.attr("__all__") = all;
}
