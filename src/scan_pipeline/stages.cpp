// The log line printer and the five stage runners around the library calls.
#include "pipeline.hpp"

#include "log.hpp"

namespace kx::pipeline {

using kx::log::concat;

// Every lookup made through self_attr goes through this one namespace object, which is created on
// first use and never destroyed.
kx::ModuleNamespace& names() {
    static auto* ns = new kx::ModuleNamespace();  // kept for the process
    return *ns;
}

// Names are looked up at each call and not captured once, so a module attribute that is replaced
// later is the one the stage runners call.
py::object self_attr(const char* name) { return names().get(name); }

// The folder is wrapped in pathlib.Path first, so either a str or a Path works; for example,
// folder "out" and name "x" give Path("out/x").
py::object join_path(py::handle folder, const char* name) {
    py::object base = kx::cached_module("pathlib").attr("Path")(folder);
    return base.attr("__truediv__")(py::str(name));
}

void log_line(py::handle message, py::handle verbose, py::handle required_verbose) {
    // The line is skipped only when it requires verbose mode and verbose is off; a message with a
    // falsy required_verbose always prints.
    if (kx::truthy(required_verbose) && !kx::truthy(verbose)) return;
    // The datetime class is read from the module, so that a caller can pin the clock.
    py::object now = self_attr("datetime").attr("now")();
    // The stamp is the time of day only, so a line reads "[HH:MM:SS] message".
    py::object stamp = now.attr("strftime")(py::str("%H:%M:%S"));
    kx::print(concat({py::str("["), stamp, py::str("] "), kx::str_of(message)}));
}

// The message goes through the module's own _log and not straight to log_line, so a replacement
// _log receives every stage message; both flags are passed as Python bools.
void log_via_module(py::handle message, bool verbose, bool required_verbose) {
    self_attr("_log")(message, py::bool_(verbose), py::bool_(required_verbose));
}

namespace {

// The shared shape of the four library stages: start line, call, completion line.
template <class Call>
py::object library_stage(const char* start, const char* done, py::handle output_dir, const char* file_name,
                         py::handle verbose, Call&& call) {
    // Both the start line and the completion line pass required_verbose as true, so neither prints
    // unless verbose is truthy.
    bool v = kx::truthy(verbose);
    log_via_module(py::str(start), v, true);
    py::object output_path = join_path(output_dir, file_name);
    // The library call gets the path as a str, while the stage returns the Path object; if the
    // call raises, no completion line is logged and the error propagates.
    call(kx::str_of(output_path));
    log_via_module(concat({py::str(done), kx::str_of(output_path)}), v, true);
    return output_path;
}

// loguru's logger, or None when loguru cannot be imported.
py::object loguru_logger() {
    PyObject* mod = PyImport_ImportModule("loguru");
    if (!mod) {
        // Only an ImportError (which includes ModuleNotFoundError) turns into None; any other
        // error raised while importing loguru propagates.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object m = py::reinterpret_steal<py::object>(mod);
    // As `from loguru import logger`: a missing name is an import failure too.
    PyObject* lg = PyObject_GetAttrString(m.ptr(), "logger");
    if (!lg) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(lg);
}

void set_digest_logging(bool enabled) {
    py::object lg = loguru_logger();
    // This toggles loguru output for the "gitingest" logger name; when loguru is absent, it does
    // nothing.
    if (!lg.is_none()) lg.attr(enabled ? "enable" : "disable")(py::str("gitingest"));
}

// `summary, tree, content = result` with the interpreter's errors; returns summary.
py::object unpack_summary(py::handle result) {
    PyObject* it = PyObject_GetIter(result.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            // The type name is cut to 200 characters, as in the interpreter's own message.
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(result.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[3];
    for (int i = 0; i < 3; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            // PyIter_Next returns NULL both when the items run out and when an error occurs; only
            // the error case has an exception set. For example, a 2-tuple reaches here with i = 2
            // and raises "expected 3, got 2".
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    // One more item is pulled only to detect more than three items; for example, a 4-tuple raises
    // "too many values" here, and no further items are read.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    // An error raised by the iterator while looking for a fourth item propagates instead of being
    // taken as exhaustion.
    if (PyErr_Occurred()) throw py::error_already_set();
    return items[0];
}

}  // namespace

py::object run_ast_scanner(py::object repo_path, py::object output_dir, py::object verbose) {
    return library_stage("Running AST scanner...", "AST scan completed: ", output_dir, kAstOutput, verbose,
                         [&](py::str out) {
                             // verbose is passed on as the caller's object, not reduced to a bool.
                             self_attr("run_ast_analysis")(
                                 py::arg("repo_path") = kx::str_of(repo_path), py::arg("output_path") = out,
                                 py::arg("global_mode") = true, py::arg("global_emit") = "all",
                                 py::arg("output_format") = "jsonl", py::arg("verbose") = verbose);
                         });
}

py::object run_gitingest_preprocessor(py::object gitingest_file, py::object output_dir, py::object verbose) {
    return library_stage("Running gitingest preprocessor...", "Gitingest preprocessing completed: ", output_dir,
                         kDigestMetadata, verbose, [&](py::str out) {
                             self_attr("run_preprocessor")(py::arg("input_path") = kx::str_of(gitingest_file),
                                                           py::arg("output_path") = out);
                         });
}

py::object run_merger(py::object ast_file, py::object gitingest_file, py::object output_dir, py::object verbose) {
    return library_stage("Running merger...", "Merge completed: ", output_dir, kContext, verbose, [&](py::str out) {
        self_attr("run_merge_analysis")(py::arg("ast_path") = kx::str_of(ast_file),
                                        py::arg("git_path") = kx::str_of(gitingest_file),
                                        py::arg("output_path") = out);
    });
}

py::object run_stage1_classifier(py::object context_file, py::object output_dir, py::object verbose) {
    return library_stage("Running Stage 1: Feature Classifier...", "Stage 1 completed: ", output_dir, kFeature,
                         verbose, [&](py::str out) {
                             self_attr("run_classifier")(py::arg("context_path") = kx::str_of(context_file),
                                                         py::arg("output_path") = out);
                         });
}

// This runner does not use library_stage, because it must quiet the library's logging and fall
// back to the kit's own digest writer.
py::object run_gitingest(py::object repo_path, py::object output_dir, py::object verbose) {
    bool v = kx::truthy(verbose);
    log_via_module(py::str("Running gitingest..."), v, true);
    py::object output_path = join_path(output_dir, kDigestText);
    py::str out = kx::str_of(output_path);
    py::str source = kx::str_of(repo_path);

    // In quiet mode each named logger is raised to WARNING, and that level stays set after this
    // call returns.
    if (!v) {
        py::handle logging = kx::cached_module("logging");
        for (const char* name : kDigestLoggers)
            logging.attr("getLogger")(py::str(name)).attr("setLevel")(logging.attr("WARNING"));
    }

    py::object summary;
    py::object library = self_attr("gitingest");
    // gitingest is None when its import failed in bind_stage_functions.
    if (library.is_none()) {
        // The digest library is not installed: the kit writes the digest itself.
        summary = self_attr("_write_repository_digest")(source, out);
    } else {
        // loguru output for the library is switched off only around the ingest call and switched
        // back on right after it.
        if (!v) set_digest_logging(false);
        py::object result;
        try {
            result = library.attr("ingest")(py::arg("source") = source, py::arg("output") = out);
        } catch (py::error_already_set&) {
            // The library's logging is switched back on also when the digest fails.
            if (!v) {
                // Any failure while re-enabling is swallowed, so the ingest error is the one that
                // propagates.
                try {
                    set_digest_logging(true);
                } catch (py::error_already_set&) {
                }
            }
            throw;
        }
        if (!v) set_digest_logging(true);
        // The result is unpacked as three items, and only the first item, the summary, is kept.
        summary = unpack_summary(result);
        // What the library wrote is uploaded with the scan: leave out what the
        // kit's own digest leaves out.
        self_attr("_filter_digest_sections")(source, out);
    }

    if (v) {
        // The summary is printed directly; the size line then goes through _log with
        // required_verbose false.
        kx::print(concat({py::str("Summary: "), kx::str_of(summary)}));
        if (kx::truthy(output_path.attr("exists")())) {
            py::object size = output_path.attr("stat")().attr("st_size");
            log_via_module(concat({py::str("Gitingest output file size: "), kx::str_of(size), py::str(" bytes")}), v,
                           false);
        }
    }
    log_via_module(concat({py::str("Gitingest completed: "), out}), v, true);
    return output_path;
}

void bind_stage_functions(py::module_& m) {
    // gitingest is optional and is bound as None when it cannot be imported; the four scanner
    // functions below are required.
    PyObject* lib = PyImport_ImportModule("gitingest");
    if (lib) {
        m.attr("gitingest") = py::reinterpret_steal<py::object>(lib);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();
        m.attr("gitingest") = py::none();
    }
    struct Binding {
        const char* name;
        const char* module;
        const char* attr;
    };
    static const Binding kBindings[] = {
        {"run_ast_analysis", "kestrix.scanner.core.ast_scanner", "run_scanner"},
        {"run_preprocessor", "kestrix.scanner.core.gitingest_preprocessor", "run_preprocessor"},
        {"run_merge_analysis", "kestrix.scanner.core.merger", "run_merger"},
        {"run_classifier", "kestrix.scanner.core.stage1_classifier", "run_classifier"},
    };
    for (const Binding& b : kBindings) {
        // A failed import yields a null object here, which the next line turns into the pending
        // Python exception.
        py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule(b.module));
        if (!mod) throw py::error_already_set();
        PyObject* fn = PyObject_GetAttrString(mod.ptr(), b.attr);
        if (!fn) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            // A missing attribute is reported as an ImportError, with the same message a Python
            // from-import gives.
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", b.attr, b.module);
            throw py::error_already_set();
        }
        m.attr(b.name) = py::reinterpret_steal<py::object>(fn);
    }
}

}  // namespace kx::pipeline
