// run_local_pipeline: the six steps in order into one output folder.
#include "pipeline.hpp"

#include "handoff.hpp"
#include "kit_files.hpp"
#include "log.hpp"

#include <utility>
#include <vector>

namespace kx::pipeline {

using kx::log::concat;

namespace {

// Loggers whose levels a run may lower (a verbose repository scan switches the
// scanner's and the root logger to DEBUG); they get their levels back when the
// run ends, whether it completes or fails.
class LoggerLevels {
public:
    LoggerLevels() {
        py::handle logging = kx::cached_module("logging");
        for (const char* name : {"", "kestrix.scanner.core.ast_scanner"}) {
            py::object lg = name[0] ? logging.attr("getLogger")(py::str(name)) : logging.attr("getLogger")();
            py::object level = lg.attr("level");
            saved_.emplace_back(std::move(lg), std::move(level));
        }
    }
    ~LoggerLevels() {
        // Runs while an error may be on its way to the caller: keep it intact.
        py::error_scope keep;
        for (auto& [logger, level] : saved_) {
            PyObject* now = PyObject_GetAttrString(logger.ptr(), "level");
            if (!now) {
                PyErr_Clear();
                continue;
            }
            int same = PyObject_RichCompareBool(now, level.ptr(), Py_EQ);
            Py_DECREF(now);
            if (same == 1) continue;
            PyErr_Clear();
            PyObject* r = PyObject_CallMethod(logger.ptr(), "setLevel", "O", level.ptr());
            if (r) Py_DECREF(r);
            else PyErr_Clear();
        }
    }

private:
    std::vector<std::pair<py::object, py::object>> saved_;
};

}  // namespace

py::dict run_local_pipeline(py::object repo_path, py::object output_dir, py::object verbose) {
    py::handle pathlib = kx::cached_module("pathlib");
    py::object repo = pathlib.attr("Path")(repo_path).attr("resolve")();
    py::object out = pathlib.attr("Path")(output_dir);
    out.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    if (!kx::truthy(repo.attr("exists")())) {
        kx::raise(PyExc_ValueError, concat({py::str("Repository path does not exist: "), kx::str_of(repo)}));
    }
    bool v = kx::truthy(verbose);
    log_via_module(concat({py::str("Running local pipeline on: "), kx::str_of(repo)}), v, true);

    py::dict result;
    for (const char* key : {"ast_output", "customer_prompts", "gitingest_output", "gitingest_metadata", "context",
                            "feature"})
        result[py::str(key)] = py::none();

    LoggerLevels restore_levels;
    // Each stage's output may be handed to the next in memory as well as in its
    // file; what the next stage does not take goes once that stage is done.
    kx::handoff::Run handoffs;

    py::object ast_output = self_attr("run_ast_scanner")(repo, out, verbose);
    result["ast_output"] = kx::str_of(ast_output);

    py::object prompts = self_attr("extract_customer_prompts")(ast_output, out, verbose);
    if (kx::truthy(prompts)) result["customer_prompts"] = kx::str_of(prompts);
    kx::handoff::drop(kx::handoff::kPromptRecords);

    py::object digest = self_attr("run_gitingest")(repo, out, verbose);
    result["gitingest_output"] = kx::str_of(digest);

    py::object metadata = self_attr("run_gitingest_preprocessor")(digest, out, verbose);
    result["gitingest_metadata"] = kx::str_of(metadata);
    kx::handoff::drop(kx::kit_files::kDigestText);

    py::object context = self_attr("run_merger")(ast_output, metadata, out, verbose);
    result["context"] = kx::str_of(context);
    kx::handoff::drop(kx::kit_files::kAstOutput);

    py::object feature = self_attr("run_stage1_classifier")(context, out, verbose);
    result["feature"] = kx::str_of(feature);
    kx::handoff::drop(kx::kit_files::kContext);

    log_via_module(concat({py::str("Local pipeline completed. Output: "), kx::str_of(out)}), v, true);
    return result;
}

}  // namespace kx::pipeline
