// The classifier's entry points: the library call and the command line, both
// reading a merged context and writing the feature file.
#include "kit_files.hpp"
#include "classifier.hpp"
#include "handoff.hpp"
#include "json.hpp"
#include "source_file.hpp"

namespace kx::classifier {

namespace {

// "".join(parts)
py::str join(std::initializer_list<py::handle> parts) {
    py::tuple t(parts.size());
    size_t i = 0;
    for (py::handle p : parts) t[i++] = py::reinterpret_borrow<py::object>(p);
    return kx::steal<py::str>(PyUnicode_Join(KX_NAME("").ptr(), t.ptr()));
}

// print(message, file=sys.stderr), with the sys.stderr of the moment.
void print_error(py::handle message) {
    kx::cached_module("builtins").attr("print")(message, py::arg("file") = kx::cached_module("sys").attr("stderr"));
}

[[noreturn]] void exit_with_status_1() {
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
}

// The members of a context that the native classification reads.
constexpr const char* kReadMembers[] = {"ast_nodes", "links"};

// The merged context: the file read as UTF-8 (a byte-order mark is not skipped) and decoded as JSON.
// The native classification reads only its nodes and links: while it is the one that runs, the
// other members are checked but not made.
py::object load_context(py::handle path) {
    if (functions().replaced(KX_NAME("classify_all_features"))) return kx::json::load_file(path);
    return kx::json::load_file_members(path, {kReadMembers[0], kReadMembers[1]});
}

// Whether the context handed on by the merger may stand in for reading the
// file: every function of the module that gets to see the document (or what
// comes of it) is the native one, which reads only its nodes and links and
// changes nothing in them, and reading the file would go through the json
// module's own loads. A function taken out of the module counts as replaced:
// its NameError is for the classification to raise, if it gets that far.
bool takes_handed_context() {
    const kx::ModuleNamespace& fns = functions();
    for (py::handle name : {KX_NAME("classify_all_features"), KX_NAME("_feature_key_from_node"),
                            KX_NAME("classify_feature"), KX_NAME("_infer_flags_from_nodes"),
                            KX_NAME("_determine_feature_kind")}) {
        try {
            if (fns.replaced(name)) return false;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_NameError)) throw;
            return false;
        }
    }
    return kx::json::own_loads();
}

// The context the merger of this pipeline run left for the file at `path`,
// while the file is still the one it wrote and the native classification
// reads it; null otherwise. As load_context gives it: a dict of the members
// read, in the document's order, so that the rest can go now.
py::object handed_context(py::handle path) {
    py::object doc = kx::handoff::take(kx::kit_files::kContext, path);
    if (!doc || !PyDict_CheckExact(doc.ptr()) || !takes_handed_context()) return py::object();
    py::dict read;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(doc.ptr(), &pos, &key, &value)) {
        for (const char* name : kReadMembers)
            if (PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) {
                if (PyDict_SetItem(read.ptr(), key, value) < 0) throw py::error_already_set();
                break;
            }
    }
    return std::move(read);
}

py::object classify_document(py::handle data) {
    return functions().call(KX_NAME("classify_all_features"), [&] { return classify_all_features(data); }, data);
}

py::dict placeholder_record() {
    py::dict r;
    r[KX_NAME("error")] = KX_NAME("No features found in input");
    r[KX_NAME("feature_id")] = KX_NAME("none");
    r[KX_NAME("feature_kind")] = KX_NAME("generic_llm_feature");
    for (py::handle key : {KX_NAME("has_retrieval"), KX_NAME("has_tools"), KX_NAME("has_llm_judge"), KX_NAME("has_loop")})
        r[key] = py::bool_(false);
    r[KX_NAME("source_nodes")] = py::list();
    return r;
}

}  // namespace

py::list with_placeholder(py::handle classifications) {
    if (kx::truthy(classifications)) return py::reinterpret_borrow<py::list>(classifications);
    py::list only;
    only.append(placeholder_record());
    return only;
}

py::str render_features(py::handle classifications) { return kx::json::dumps_ascii_indented(classifications, 2); }

py::str run_classifier(py::handle context_path, py::handle output_path) {
    if (!kx::truthy(kx::cached_module("os.path").attr("exists")(context_path)))
        kx::raise(PyExc_FileNotFoundError, join({KX_NAME("Context file does not exist: "), kx::str_of(context_path)}));
    py::object data = handed_context(context_path);
    if (!data) data = load_context(context_path);
    py::object features = with_placeholder(classify_document(data));
    kx::json::dump_file_ascii_indented(output_path, features, 2);
    return kx::str_of(output_path);
}

void main_entry() {
    py::object argv = kx::cached_module("sys").attr("argv");
    if (py::len(argv) < 2) {
        print_error(KX_NAME("Usage: python stage1_classifier <merged_json_path>"));
        exit_with_status_1();
    }
    py::object input_path = argv[py::int_(1)];
    py::object data;
    try {
        data = load_context(input_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_error(join({KX_NAME("Error loading "), kx::str_of(input_path), KX_NAME(": "), kx::str_of(e.value())}));
        exit_with_status_1();
    }
    py::object features = with_placeholder(classify_document(data));
    py::object output_path =
        kx::cached_module("pathlib").attr("Path")(input_path).attr("parent").attr("__truediv__")(KX_NAME(kx::kit_files::kFeature));
    py::str text;
    try {
        text = render_features(features);
        kx::files::write_text_atomic(output_path, text);
        print_error(join({KX_NAME("\u2713 Saved "), kx::str_of(py::int_(py::len(features))),
                          KX_NAME(" classification(s) to "), kx::str_of(output_path)}));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_error(join({KX_NAME("Error saving to "), kx::str_of(output_path), KX_NAME(": "), kx::str_of(e.value())}));
        exit_with_status_1();
    }
    kx::print(text);
}

void register_entry_points(py::module_& m) {
    m.def(
        "run_classifier",
        [](py::object context_path, py::object output_path) {
            kx::CollectorPause pause;  // the merged context and the features hold no cycles
            return run_classifier(context_path, output_path);
        },
        py::arg("context_path"), py::arg("output_path"),
        "Classifies the features of a merged context file and writes the feature file; returns output_path.");
    m.def(
        "main",
        [] {
            kx::CollectorPause pause;
            main_entry();
        },
        "Command line: classifies <merged_json_path> into feature.json beside it.");
}

}  // namespace kx::classifier
