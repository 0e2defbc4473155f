// Import aliases and call names: visit_Import, visit_ImportFrom,
// _extract_call_info, _get_call_name, _get_full_attribute_name.
#include "detection/call_names.hpp"
#include "detection/scanner.hpp"

namespace kx::scan {

using kx::astn::Kind;

namespace {

// The base name of a call looked up once in the import aliases; the name
// itself when it has no entry.
py::object resolve_base(Walk& w, py::handle base) {
    // In direct mode w's own imports mapping is used; otherwise the imports attribute is read
    // again at every lookup. Only one lookup is made, so alias chains are not followed.
    py::object imports = w.direct ? w.imports : py::getattr(w.self, KX_NAME("imports"));
    if (PyDict_CheckExact(imports.ptr())) {
        PyObject* v = PyDict_GetItemWithError(imports.ptr(), base.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v ? v : base.ptr());
    }
    return imports.attr("get")(base, base);
}

// Parts are gathered innermost last, so the list is reversed in place before joining.
py::str join_reversed(py::list& parts) {
    if (PyList_Reverse(parts.ptr()) < 0) throw py::error_already_set();
    return kx::steal<py::str>(PyUnicode_Join(KX_NAME(".").ptr(), parts.ptr()));
}

}  // namespace

CallInfo call_info_native(Walk& w, py::handle call_node) {
    py::object current = node_attr(call_node, KX_NAME("func"));
    Kind k = kx::astn::kind_of(current);
    if (k == Kind::Name) {
        // The common bare-name call: no list needed.
        py::object resolved = resolve_base(w, node_attr(current, KX_NAME("id")));
        // With imports {"f": "m.f"}, f() gives "m.f" as both full_call and callee.
        return CallInfo{resolved, resolved};
    }
    py::list parts;
    size_t rounds = 0;
    while (k == Kind::Attribute) {
        if (kx::poll_signals(rounds)) w.drop_token();  // a hand-built chain may loop
        parts.append(node_attr(current, KX_NAME("attr")));
        current = node_attr(current, KX_NAME("value"));
        k = kx::astn::kind_of(current);
    }
    // A chain whose base is not a Name, as in x().y() or "s".join(), gives an empty CallInfo.
    if (k != Kind::Name) return CallInfo{};
    py::object resolved = resolve_base(w, node_attr(current, KX_NAME("id")));
    py::object callee = parts[0];  // the last attribute name
    parts.append(resolved);
    // With imports {"a": "pkg.a"}, a.b.c() collects c, b, then pkg.a, and gives full_call
    // "pkg.a.b.c" and callee "c".
    py::str full = join_reversed(parts);
    return CallInfo{full, callee};
}

py::object call_info_dict(const CallInfo& ci) {
    if (!ci) return py::none();
    py::dict d;
    d[KX_NAME("full_call")] = ci.full_call;
    d[KX_NAME("callee")] = ci.callee;
    return d;
}

CallInfo call_info(Walk& w, py::handle call_node) {
    if (w.direct) return call_info_native(w, call_node);
    py::object r = w.call(KX_NAME("_extract_call_info"), call_node);
    if (r.is_none()) return CallInfo{};
    // A result missing either key raises.
    py::object full = kx::steal(PyObject_GetItem(r.ptr(), KX_NAME("full_call").ptr()));
    return CallInfo{full, kx::steal(PyObject_GetItem(r.ptr(), KX_NAME("callee").ptr()))};
}

// No aliases are resolved here: np.array() gives "np.array" whatever the imports map holds.
py::object get_call_name(py::handle call_node) {
    py::object func = node_attr(call_node, KX_NAME("func"));
    Kind k = kx::astn::kind_of(func);
    if (k == Kind::Name) return node_attr(func, KX_NAME("id"));
    if (k != Kind::Attribute) return py::none();
    return full_attribute_name(func);
}

py::str full_attribute_name(py::handle node) {
    py::list parts;
    py::object current = py::reinterpret_borrow<py::object>(node);
    Kind k = kx::astn::kind_of(current);
    size_t rounds = 0;
    while (k == Kind::Attribute) {
        kx::poll_signals(rounds);
        parts.append(node_attr(current, KX_NAME("attr")));
        current = node_attr(current, KX_NAME("value"));
        k = kx::astn::kind_of(current);
    }
    if (k == Kind::Name) parts.append(node_attr(current, KX_NAME("id")));
    return join_reversed(parts);
}

namespace {

void set_import(Walk& w, py::handle key, py::handle value) {
    py::object imports = w.direct ? w.imports : py::getattr(w.self, KX_NAME("imports"));
    // A later import under the same alias overwrites the earlier entry.
    if (PyObject_SetItem(imports.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

void visit_import(Walk& w, py::handle node) {
    py::object names = node_attr(node, KX_NAME("names"));
    for (py::handle alias : names) {
        py::object module_name = node_attr(alias, KX_NAME("name"));
        py::object asname = node_attr(alias, KX_NAME("asname"));
        // Without an alias the whole dotted name is the key: import a.b records "a.b" -> "a.b".
        py::object as_name = kx::truthy(asname) ? asname : module_name;
        set_import(w, as_name, module_name);
        if (w.debug_on())
            w.debug_line(kx::log::concat({KX_NAME("Import tracked: "), as_name, KX_NAME(" -> "), module_name}));
    }
    // The children are still visited after the aliases are recorded.
    w.generic_visit(node);
}

void visit_import_from(Walk& w, py::handle node) {
    py::object module = node_attr(node, KX_NAME("module"));
    // A relative import has its dots dropped: from .m import x records x -> "m.x", and from .
    // import x, whose module is None, records nothing.
    if (kx::truthy(module)) {
        py::object names = node_attr(node, KX_NAME("names"));
        for (py::handle alias : names) {
            py::object name = node_attr(alias, KX_NAME("name"));
            py::object asname = node_attr(alias, KX_NAME("asname"));
            py::object as_name = kx::truthy(asname) ? asname : name;
            py::str full_name = kx::log::concat({module, KX_NAME("."), name});
            set_import(w, as_name, full_name);
            if (w.debug_on())
                w.debug_line(kx::log::concat({KX_NAME("ImportFrom tracked: "), as_name, KX_NAME(" -> "), full_name}));
        }
    }
    w.generic_visit(node);
}

}  // namespace kx::scan
