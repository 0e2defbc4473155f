// The metadata extraction frame: parse once, build the line map and the
// argument index, route each record to its kind's extractor and return
// copies; plus the file and folder entry points.
#include "metadata/metadata.hpp"

#include "log.hpp"
#include "metadata/internal.hpp"
#include "scanner_core.hpp"
#include "source_file.hpp"

#include <vector>

namespace kx::scan {

namespace md {

bool is_native(py::handle self) { return is_plain_scanner(self); }

}  // namespace md

namespace {

using md::Ctx;

// The lines whose nodes the extractors will ask for, known before the loop
// when every record is a plain dict with text call type and callee and an
// integer line. `exact` is false when that is not so (the whole map is then
// built), and the walk for the map is cut to those lines otherwise.
struct LinePlan {
    bool exact = false;
    std::vector<long long> lines;
};

bool needs_line_map(py::handle call_type, py::handle callee) {
    for (py::handle word : {KX_NAME("llm"), KX_NAME("retriever"), KX_NAME("validator")})
        if (PyUnicode_Contains(call_type.ptr(), word.ptr()) == 1) return true;
    return md::is_validator_function(callee);
}

LinePlan plan_lines(py::handle detections) {
    LinePlan plan;
    if (!PyList_CheckExact(detections.ptr())) return plan;
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(detections.ptr()); ++i) {
            PyObject* det = PyList_GET_ITEM(detections.ptr(), i);
            if (!PyDict_CheckExact(det)) return plan;
            py::object call_type = md::get(det, KX_NAME("call_type"), KX_NAME(""));
            py::object callee = md::get(det, KX_NAME("callee"), KX_NAME(""));
            if (!PyUnicode_CheckExact(call_type.ptr()) || !PyUnicode_CheckExact(callee.ptr())) return plan;
            if (!needs_line_map(call_type, callee)) continue;
            py::object line = md::get(det, KX_NAME("line"), py::int_(0));
            if (!PyLong_Check(line.ptr())) return plan;
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(line.ptr(), &overflow);
            if (overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return plan;
            }
            plan.lines.push_back(v);
        }
    } catch (py::error_already_set&) {
        return plan;  // the loop meets the error again in its own order
    }
    plan.exact = true;
    return plan;
}

py::object dispatch_metadata(const Ctx& c, py::handle det, py::handle call_type, py::handle line,
                             py::handle arg_data, py::handle source_code, py::object& line_map,
                             py::handle tree, LinePlan& plan) {
    // The native tool extractor reads no nodes, so it does not build the map
    // (an overridden one always has it: it is built before the loop then).
    auto run = [&](md::KindExtractor fn, py::handle name, bool reads_nodes = true) {
        if (!line_map && reads_nodes)
            line_map = plan.exact ? md::build_line_map_for(tree, std::move(plan.lines)) : md::build_line_to_node_map(tree);
        py::handle nodes = line_map ? py::handle(line_map) : py::handle(Py_None);
        return md::native_or_self(c, name, {line, nodes, arg_data, source_code},
                                  [&] { return fn(c, line, nodes, arg_data, source_code); });
    };
    if (md::has(call_type, KX_NAME("llm"))) return run(md::extract_llm_metadata, KX_NAME("_extract_llm_metadata"));
    if (md::has(call_type, KX_NAME("retriever")))
        return run(md::extract_retriever_metadata, KX_NAME("_extract_retriever_metadata"));
    bool validator = md::has(call_type, KX_NAME("validator"));
    if (!validator) {
        py::object callee = md::get(det, KX_NAME("callee"), KX_NAME(""));
        validator = c.native ? md::is_validator_function(callee)
                             : kx::truthy(md::call_self(c.self, KX_NAME("_is_validator_function"), {callee}));
    }
    if (validator) return run(md::extract_validator_metadata, KX_NAME("_extract_validator_metadata"));
    if (md::has(call_type, KX_NAME("tool"))) return run(md::extract_tool_metadata, KX_NAME("_extract_tool_metadata"), false);
    return py::object();
}

py::object copy_record(py::handle det) {
    return kx::steal(PyDict_Check(det.ptr()) ? PyDict_Copy(det.ptr())
                                          : PyObject_CallMethodNoArgs(det.ptr(), KX_NAME("copy").ptr()));
}

py::object extract_metadata(py::object self, py::object detections, py::object args_data, py::object source_code) {
    struct ForgetLines {
        ~ForgetLines() { md::forget_line_index(); }
    } forget_lines;
    md::WindowFactsScope window_facts;
    Ctx c = md::ctx_for(self);
    py::object file_path = md::attr(self, KX_NAME("file_path"));
    py::object tree;
    try {
        tree = parse_cached(source_code, file_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        log_lazy(kx::log::WARNING, [&] {
            return kx::log::concat({py::str("Cannot extract metadata due to syntax error in "), kx::str_of(file_path)});
        });
        return detections;
    }

    // The line map: built at once when an extractor may be overridden (it then
    // sees the whole map), else on the first record that needs it.
    py::object line_map;
    LinePlan plan;
    if (!c.native)
        line_map = md::call_self(self, KX_NAME("_build_line_to_node_map"), {tree});
    else
        plan = plan_lines(detections);

    py::dict args_by_feature_id;
    for (py::handle entry : args_data) {
        if (!md::has(entry, KX_NAME("feature_id"))) continue;
        md::set_item(args_by_feature_id, md::item(entry, KX_NAME("feature_id")), entry);
    }

    py::list enriched;
    for (py::handle det : detections) {
        py::object call_type = md::get(det, KX_NAME("call_type"), KX_NAME(""));
        py::object feature_id = md::get(det, KX_NAME("feature_id"), KX_NAME(""));
        py::object line = md::get(det, KX_NAME("line"), py::int_(0));
        py::object arg_data = md::get(args_by_feature_id, feature_id, py::dict());
        if (!kx::truthy(arg_data) && md::has(det, KX_NAME("arguments"))) {
            py::dict fresh;
            fresh[KX_NAME("arguments")] = md::item(det, KX_NAME("arguments"));
            arg_data = fresh;
        }
        py::object metadata = dispatch_metadata(c, det, call_type, line, arg_data, source_code, line_map, tree, plan);
        py::object det_copy = copy_record(det);
        if (metadata && kx::truthy(metadata)) md::set_item(det_copy, KX_NAME("metadata"), metadata);
        enriched.append(det_copy);
    }
    return enriched;
}

py::object extract_metadata_from_file(py::object file_path) {
    kx::CollectorPause no_gc;
    try {
        // The detection visitor and the metadata stage share one tree.
        ParseScope scope;
        py::str source = kx::files::read_python_source(file_path);
        py::object scanner = module_attr(KX_NAME("ASTScanner"))(file_path, source);
        py::object detections = scanner.attr("scan_source")();
        py::list args_data;
        for (py::handle det : detections) {
            if (!md::has(det, KX_NAME("arguments"))) continue;
            py::dict entry;
            entry[KX_NAME("feature_id")] = md::get(det, KX_NAME("feature_id"), KX_NAME(""));
            entry[KX_NAME("arguments")] = md::item(det, KX_NAME("arguments"));
            args_data.append(entry);
        }
        return scanner.attr("extract_metadata")(detections, args_data, source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        auto lg = logger();
        if (lg.enabled(kx::log::ERROR)) {
            py::str message = kx::str_of(e.value());
            lg.log(kx::log::ERROR, kx::log::concat({py::str("Error extracting metadata from "), kx::str_of(file_path),
                                                    py::str(": "), message}));
        }
        return py::list();
    }
}

py::object extract_metadata_from_directory(py::object directory_path) {
    // As for scan_directory: the records stay alive, without cycles.
    kx::CollectorPause no_gc;
    py::list results;
    py::object walker = module_attr(KX_NAME("FileWalker"));
    py::object python_files = walker.attr("walk_python_files")(directory_path);
    for (py::handle path : python_files) {
        py::object part = module_attr(KX_NAME("extract_metadata_from_file"))(path);
        py::object r = kx::steal(
            PyObject_CallMethodOneArg(results.ptr(), KX_NAME("extend").ptr(), part.ptr()));
    }
    return results;
}

}  // namespace

void register_metadata_methods(py::handle cls) {
    kx::add_method(cls, "extract_metadata", &extract_metadata, py::arg("detections"), py::arg("args_data"),
                   py::arg("source_code"));
    kx::add_method(
        cls, "_build_line_to_node_map", [](py::object, py::object tree) { return md::build_line_to_node_map(tree); },
        py::arg("tree"));
    md::add_llm_methods(cls);
    md::add_prompt_methods(cls);
    md::add_retriever_methods(cls);
    md::add_validator_methods(cls);
    md::add_tool_methods(cls);
    md::add_validator_name_method(cls);
    md::add_schema_render_methods(cls);
}

void register_metadata_functions(py::module_ m) {
    m.def("extract_metadata_from_file", &extract_metadata_from_file, py::arg("file_path"));
    m.def("extract_metadata_from_directory", &extract_metadata_from_directory, py::arg("directory_path"));
}

}  // namespace kx::scan
