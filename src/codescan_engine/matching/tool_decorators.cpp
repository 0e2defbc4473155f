// Tool decorators on function definitions: @tool, @mcp.tool(), @register_tool...
#include "matching/matchers.hpp"

#include "ast_nodes.hpp"
#include "detection/call_names.hpp"
#include "matching/match_text.hpp"
#include "detection/scanner.hpp"
#include "scanner_core.hpp"
#include "matching/vocab.hpp"


namespace kx::scan {

namespace {

using kx::astn::Kind;

// isinstance(node, class of k) via the C API: false when type_of has no class for the kind, and a
// failed check (negative result) rethrows the pending Python error.
bool isa(py::handle node, Kind k) {
    py::handle type = kx::astn::type_of(k);
    if (type.is_none()) return false;
    int r = PyObject_IsInstance(node.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Names a decorator as written: `@tool` gives "tool", `@mcp.tool` goes to full_name, and
// `@mcp.tool()` is named by its func the same way; other forms, such as a subscript or a call of a
// call, give None, which check_with skips.
template <typename FullName>
py::object decorator_name_with(py::handle decorator, FullName&& full_name) {
    if (isa(decorator, Kind::Name)) return decorator.attr(KX_NAME("id"));
    if (isa(decorator, Kind::Attribute)) return full_name(decorator);
    if (isa(decorator, Kind::Call)) {
        py::object func = decorator.attr(KX_NAME("func"));
        if (isa(func, Kind::Name)) return func.attr(KX_NAME("id"));
        if (isa(func, Kind::Attribute)) return full_name(func);
    }
    return py::none();
}

// The decorated function's ordinary parameters with annotations and defaults.
py::list signature_params(py::handle node) {
    // Only args.args is read: positional-only, *args, keyword-only and **kwargs parameters are not
    // listed.
    py::object args = node.attr(KX_NAME("args"));
    py::list params;
    for (py::handle arg : args.attr(KX_NAME("args"))) {
        py::dict entry;
        entry[KX_NAME("name")] = arg.attr(KX_NAME("arg"));
        py::object annotation = arg.attr(KX_NAME("annotation"));
        entry[KX_NAME("annotation")] = annotation.is_none() ? py::object(py::none()) : unparse(annotation);
        entry[KX_NAME("default")] = py::none();
        params.append(entry);
    }
    // Defaults belong to the trailing parameters: with (a, b, c) and two defaults, defaults[0]
    // goes to index 3-2+0=1 (b) and defaults[1] to c; a negative index, from more defaults than
    // listed params, is skipped.
    py::list defaults = py::list(args.attr(KX_NAME("defaults")));
    Py_ssize_t n_params = static_cast<Py_ssize_t>(py::len(params));
    Py_ssize_t n_defaults = static_cast<Py_ssize_t>(py::len(defaults));
    for (Py_ssize_t i = 0; i < n_defaults; ++i) {
        Py_ssize_t index = n_params - n_defaults + i;
        if (index < 0 || index >= n_params) continue;
        py::handle def = defaults[static_cast<size_t>(i)];
        // A constant shows as the repr of its value, so a str default keeps its quotes; anything
        // else shows as its unparsed source.
        py::object text = isa(def, Kind::Constant) ? py::object(kx::repr_of(def.attr(KX_NAME("value"))))
                                                   : py::object(unparse(def));
        params[static_cast<size_t>(index)][KX_NAME("default")] = text;
    }
    return params;
}

// One record per matching decorator, so two tool decorators give two records; the signature is
// rebuilt for each.
template <typename NameOf, typename IsTool, typename FeatureId>
void check_with(py::handle self, py::handle node, NameOf&& name_of, IsTool&& is_tool, FeatureId&& feature_id) {
    for (py::handle decorator : node.attr(KX_NAME("decorator_list"))) {
        py::object name = name_of(decorator);
        if (name.is_none()) continue;
        if (!is_tool(name)) continue;
        py::list params = signature_params(node);
        py::str callee = kx::log::concat({KX_NAME("@"), name});
        py::object file_path = self.attr(KX_NAME("file_path"));
        py::object def_line = node.attr(KX_NAME("lineno"));

        py::dict record;
        record[KX_NAME("file")] = file_path;
        record[KX_NAME("stage")] = KX_NAME("detection");
        record[KX_NAME("function")] = node.attr(KX_NAME("name"));
        record[KX_NAME("call_type")] = KX_NAME("tool.definition");
        record[KX_NAME("callee")] = callee;
        // The decorator's own line, while the feature id and the log use the def's lineno.
        record[KX_NAME("line")] = decorator.attr(KX_NAME("lineno"));
        record[KX_NAME("confidence")] = float_one();
        py::dict arguments;
        arguments[KX_NAME("signature_params")] = params;
        record[KX_NAME("arguments")] = arguments;
        record[KX_NAME("feature_id")] = feature_id(file_path, def_line, callee);

        append_item(self.attr(KX_NAME("detections")), record);
        log_debug([&] {
            return kx::log::concat({py::str("Tool decorator detection at line "), def_line, py::str(": @"), name});
        });
    }
}

}  // namespace

// Case-insensitive substring test: true when any pattern, lowered, occurs in the lowered name, so
// "MyToolkit" matches the pattern "tool".
bool is_tool_decorator(py::handle self, py::handle decorator_name) {
    auto snap = vocab::list(vocab::Table::ToolDecorator);
    if (!kx::is_str(decorator_name)) {
        // Not text: Python's own operations decide (and raise).
        py::object low;
        for (const vocab::Entry& e : snap->entries) {
            py::object pat = e.obj.attr("lower")();
            // The name's lower() runs once, and only if the table has an entry, so an empty table
            // returns false without calling it.
            if (!low) low = decorator_name.attr("lower")();
            if (mt::py_contains(low, pat)) return true;
        }
        return false;
    }
    std::string buf;
    std::string name_lower = mt::lower(mt::bytes_of(decorator_name, buf));
    py::object low_obj;
    // str patterns compare their cached lowered UTF-8 against the lowered name natively; any other
    // pattern uses its own lower() and Python `in` against a str built once from the lowered name.
    for (const vocab::Entry& e : snap->entries) {
        if (e.is_str) {
            if (mt::contains(name_lower, e.lower)) return true;
        } else {
            py::object pat = e.obj.attr("lower")();
            if (!low_obj) low_obj = mt::to_str(name_lower);
            if (mt::py_contains(low_obj, pat)) return true;
        }
    }
    return false;
}

py::object get_decorator_name(py::handle self, py::handle decorator) {
    return decorator_name_with(decorator, [](py::handle n) -> py::object { return full_attribute_name(n); });
}

void check_tool_decorators(py::handle self, py::handle node) {
    check_with(
        self, node, [&](py::handle d) { return get_decorator_name(self, d); },
        [&](py::handle name) { return is_tool_decorator(self, name); },
        [](py::handle path, py::handle line, py::handle callee) -> py::object {
            return generate_feature_id(path, line, callee);
        });
}

// Like get_decorator_name, but dotted names come from self._get_full_attribute_name, so a subclass
// override of it is used.
py::object py_get_decorator_name(py::handle self, py::handle decorator) {
    return decorator_name_with(decorator, [&](py::handle n) -> py::object {
        return self.attr(KX_NAME("_get_full_attribute_name"))(n);
    });
}

// Every step goes through self's methods, so overrides of _get_decorator_name, _is_tool_decorator
// or _generate_feature_id decide the records; the tool test's result is reduced with kx::truthy.
void py_check_tool_decorators(py::handle self, py::handle node) {
    check_with(
        self, node, [&](py::handle d) -> py::object { return self.attr(KX_NAME("_get_decorator_name"))(d); },
        [&](py::handle name) { return kx::truthy(self.attr(KX_NAME("_is_tool_decorator"))(name)); },
        [&](py::handle path, py::handle line, py::handle callee) -> py::object {
            return self.attr(KX_NAME("_generate_feature_id"))(path, line, callee);
        });
}

}  // namespace kx::scan
