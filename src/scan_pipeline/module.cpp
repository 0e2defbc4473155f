// kestrix.scanner.pipeline: the local analysis pipeline.
#include "pipeline.hpp"

#include <cstring>

namespace kp = kx::pipeline;

namespace {

// Declared ahead so the init function below can call it.
void init_module(py::module_& m);
// The module definition that create_extension_module fills in; it needs static storage because the
// interpreter keeps pointing at it after init returns.
py::module_::module_def module_def;

}  // namespace

// The module's init function, written out rather than through PYBIND11_MODULE so
// that a stage library that cannot be loaded reaches the importer as its own
// ImportError, not as a generic "initialization failed".
#define KX_PIPELINE_INIT(name) PYBIND11_PLUGIN_IMPL(name)
// Checks the interpreter version and pybind11's internals, creates the module, then fills it. A
// pending Python error from setup is restored so the importer sees it unchanged. Any other C++
// exception becomes an ImportError carrying its message. A null return with an error set tells the
// interpreter that the import failed.
KX_PIPELINE_INIT(KESTRIX_MODULE_NAME) {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module(PYBIND11_TOSTRING(KESTRIX_MODULE_NAME), nullptr, &module_def);
    try {
        init_module(m);
        return m.ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}

namespace {

// names().set_module runs before anything else because self_attr and the stage runners look names
// up through that namespace.
void init_module(py::module_& m) {
    kp::names().set_module(m);
    m.doc() = "Runs the local analysis of a repository into one output folder: scanner, customer prompts, "
              "repository digest, digest metadata, merged context and features.";

    // The digest library (None when it is not installed) and the four stage functions.
    kp::bind_stage_functions(m);
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    // Files above this size (bytes) stay out of the kit's own digest.
    m.attr("DIGEST_MAX_FILE_SIZE") = py::int_(1024 * 1024);

    // One shared False object serves as the default for every verbose flag below.
    py::object f = py::bool_(false);
    m.def("_log", &kp::log_line, py::arg("message"), py::arg("verbose") = f, py::arg("required_verbose") = f,
          "Prints [HH:MM:SS] and the message, unless the line needs verbose and the run is not verbose.");
    // The stages are bound as module attributes, and run_local_pipeline calls each one through
    // self_attr. Rebinding a name on the module therefore changes what the driver runs next.
    m.def("run_ast_scanner", &kp::run_ast_scanner, py::arg("repo_path"), py::arg("output_dir"),
          py::arg("verbose") = f, "Scans the repository into ast_output.jsonl; returns its path.");
    m.def("run_gitingest", &kp::run_gitingest, py::arg("repo_path"), py::arg("output_dir"), py::arg("verbose") = f,
          "Writes the repository digest gitingest_output.txt; returns its path.");
    m.def("run_gitingest_preprocessor", &kp::run_gitingest_preprocessor, py::arg("gitingest_file"),
          py::arg("output_dir"), py::arg("verbose") = f,
          "Turns the digest into gitingest_metadata.json; returns its path.");
    m.def("run_merger", &kp::run_merger, py::arg("ast_file"), py::arg("gitingest_file"), py::arg("output_dir"),
          py::arg("verbose") = f, "Merges scanner output and digest metadata into context.json; returns its path.");
    m.def("run_stage1_classifier", &kp::run_stage1_classifier, py::arg("context_file"), py::arg("output_dir"),
          py::arg("verbose") = f, "Classifies the merged context into feature.json; returns its path.");
    m.def("extract_customer_prompts", &kp::extract_customer_prompts, py::arg("ast_file"), py::arg("output_dir"),
          py::arg("verbose") = f,
          "Writes the distinct prompt definitions of the scanner output as customer_prompts.json; returns its "
          "path, or None after printing why it failed.");
    // DIGEST_MAX_FILE_SIZE is read through the module at each call, so the 1048576 set above can
    // be rebound between calls; a negative value counts as 0.
    m.def("_write_repository_digest", &kp::write_repository_digest, py::arg("repo_path"), py::arg("output_path"),
          "The kit's own digest of a repository folder; returns a short summary.");
    m.def("_filter_digest_sections", &kp::filter_digest_sections, py::arg("repo_path"), py::arg("digest_path"),
          "Drops from a written digest the sections of files the digest must not carry.");
    m.def("run_local_pipeline", &kp::run_local_pipeline, py::arg("repo_path"), py::arg("output_dir"),
          py::arg("verbose") = f, "Runs the six steps of the local analysis; returns the paths of their files.");
}

}  // namespace
