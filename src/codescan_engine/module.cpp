// The scanner module: what loading it does, step by step, and the order in
// which its names are bound.
#include "kit_files.hpp"
#include "detection/scanner.hpp"
#include "scanner_core.hpp"
#include "metadata/metadata.hpp"
#include "matching/vocab.hpp"
#include "output/output.hpp"
#include "repository/internal.hpp"
#include "signatures/extractor.hpp"
#include "workflows/workflows.hpp"

namespace py = pybind11;

namespace {

const char* const kDoc =
    "AST Scanner for LLM Feature Detection\n"
    "\n"
    "This module provides deterministic scanning of Python source files to detect LLM-related API calls and "
    "workflow definitions using Abstract Syntax Tree (AST) parsing.";

// from .pattern_loader import LLMDetectionResult, get_pattern_loader, match_llm_pattern
// Each name is bound as soon as it is taken; an ImportError leaves the flag
// false and LLMDetectionResult None; any other error fails the load.
void import_pattern_registry(py::module_& m) {
    static const char* const names[] = {"LLMDetectionResult", "get_pattern_loader", "match_llm_pattern"};
    try {
        std::string full = py::str(m.attr("__name__"));
        auto dot = full.rfind('.');
        std::string package = dot == std::string::npos ? std::string() : full.substr(0, dot);
        py::dict globals;
        globals["__name__"] = py::str(full);
        globals["__package__"] = py::str(package);
        py::tuple fromlist = py::make_tuple(names[0], names[1], names[2]);
        py::object loader = kx::steal(PyImport_ImportModuleLevelObject(py::str("pattern_loader").ptr(),
                                                                       globals.ptr(), nullptr, fromlist.ptr(), 1));
        for (const char* n : names) {
            if (!py::hasattr(loader, n)) {
                std::string lname = py::str(loader.attr("__name__"));
                PyErr_SetString(PyExc_ImportError,
                                ("cannot import name '" + std::string(n) + "' from '" + lname + "'").c_str());
                throw py::error_already_set();
            }
            m.attr(n) = loader.attr(n);
        }
        m.attr("PATTERN_LOADER_AVAILABLE") = true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("PATTERN_LOADER_AVAILABLE") = false;
        m.attr("LLMDetectionResult") = py::none();
    }
}

}  // namespace

PYBIND11_MODULE(ast_scanner, m) {
    m.doc() = kDoc;
    kx::scan::set_module(m);

    // 1. standard modules
    for (const char* name : {"argparse", "ast", "hashlib", "json", "logging", "re", "sys"})
        m.attr(name) = py::module_::import(name);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");

    // 2-3. the pattern registry, guarded
    import_pattern_registry(m);

    // 4. process logging set-up (does nothing when the root logger has a handler)
    py::object logging = m.attr("logging");
    logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"),
                                py::arg("format") = "%(asctime)s - %(levelname)s - %(message)s",
                                py::arg("datefmt") = "%Y-%m-%d %H:%M:%S");

    // 5. module logger
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    // 6. call vocabulary tables
    kx::scan::bind_vocabulary_tables(m);

    // 7. skip sets of the file walker
    py::set skip_dirs;
    for (const char* d : {"__pycache__", ".venv", "venv", "env", ".env", ".git", ".svn", "node_modules", ".tox",
                          ".pytest_cache", ".mypy_cache", "dist", "build", "*.egg-info", kx::kit_files::kOutputRoot, "traces"})
        skip_dirs.add(py::str(d));
    m.attr("SKIP_DIRS") = skip_dirs;
    py::set skip_files;
    skip_files.add(py::str(kx::kit_files::kConfigFile));
    skip_files.add(py::str("kestrix_init.py"));
    m.attr("SKIP_FILES") = skip_files;

    // 8. the detection visitor
    m.attr("ASTScanner") = kx::scan::build_scanner_class(m);

    // 9. the Python-file walker
    m.attr("FileWalker") = kx::scan::build_file_walker(m);

    // 10. signature and context extraction
    m.attr("FeatureSignatureExtractor") = kx::scan::sig::build_extractor_class(m);

    // 11. module functions: signature/context entry points, scan_file and
    // scan_directory, the workflow and call-graph functions, then the
    // metadata entry points.
    kx::scan::sig::bind_entry_points(m);
    kx::scan::bind_entry_points(m);
    kx::scan::wf::bind_workflow_functions(m);
    kx::scan::register_metadata_functions(m);

    // 12. GlobalAnalyzer (repository-wide analysis)
    m.attr("GlobalAnalyzer") = kx::scan::build_global_analyzer(m);

    // 13. output formats, the graph report, run_scanner and main
    kx::scan::output::bind_output(m);

    // 14. main-program guard
    if (py::str(m.attr("__name__")).cast<std::string>() == "__main__" && py::hasattr(m, "main"))
        m.attr("main")();
}
