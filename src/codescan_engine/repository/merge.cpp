// Cross-file resolution and the merge of the per-file call graphs.
#include "repository/internal.hpp"

#include "overrides.hpp"
#include "scanner_core.hpp"
#include "detection/scanner.hpp"

#include <unordered_set>
#include <vector>

namespace kx::scan::repo {

namespace {

py::object plain_module_root(py::handle self);

py::str file_module(py::handle self, py::handle absolute_path) {
    // A path text whose module the scan found already, while the module path
    // and Path are the kit's own: no path is built for it again.
    if (PyUnicode_CheckExact(absolute_path.ptr()) && plain_module_root(self))
        if (py::object known = known_module_path(self, absolute_path)) return py::reinterpret_steal<py::str>(known.release());
    py::object path = module_attr(KX_NAME("Path"))(absolute_path);
    return py::str(py::getattr(self, KX_NAME("_get_relative_module_path"))(path));
}

// The analyzer's methods as bound, to tell whether the module path is the kit's own.
kx::NativeMethods g_merge_methods;

// The modules that merge_graphs found for the file results (by their path
// objects, in order), which the cross-file resolution it calls asks for
// again. Kept only while the module path and Path are the kit's own and
// the root stays the same object, so that the second answer is the first.
struct ModuleMemo {
    PyObject* self = nullptr;
    py::object root;
    std::vector<py::object> paths, modules;
};
ModuleMemo* g_module_memo = nullptr;

// The root when the modules of the files follow from their paths and the
// root alone (the kit's own module path and Path), else null.
py::object plain_module_root(py::handle self) {
    if (!g_merge_methods.is_native(self, KX_NAME("_get_relative_module_path"))) return py::object();
    PyObject* path_cls = PyObject_GetAttr(kx::scan::module().ptr(), KX_NAME("Path").ptr());
    PyObject* root = path_cls ? PyObject_GetAttr(self.ptr(), KX_NAME("root_path").ptr()) : nullptr;
    py::object held_cls = py::reinterpret_steal<py::object>(path_cls), held_root = py::reinterpret_steal<py::object>(root);
    if (!root) {
        PyErr_Clear();
        return py::object();
    }
    PyObject* pathlib_path = PyObject_GetAttr(kx::cached_module("pathlib").ptr(), KX_NAME("Path").ptr());
    py::object held_path = py::reinterpret_steal<py::object>(pathlib_path);
    if (!pathlib_path) PyErr_Clear();
    if (path_cls != pathlib_path) return py::object();
    return held_root;
}

// The module of a file result's path: the memo's answer when it holds one
// for this path object at this position, else file_module's.
py::str module_at(py::handle self, size_t index, py::handle absolute_path) {
    const ModuleMemo* m = g_module_memo;
    if (m && m->self == self.ptr() && index < m->paths.size() && m->paths[index].ptr() == absolute_path.ptr())
        return py::reinterpret_borrow<py::str>(m->modules[index]);
    return file_module(self, absolute_path);
}

// (module text, imported name) of an import target.
void unpack_target(py::handle target, py::object& mod, py::object& name) {
    py::object seq = kx::steal(PySequence_Tuple(target.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n != 2) raise_unpack_two(n);
    mod = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), 0));
    name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), 1));
}

// The dotted name that a call's written name stands for, resolved through
// the file's imports: the longest leading part of the name that the file
// imports is replaced by what it binds (a module for a plain import, the
// module and the name for a from-import). Null when no part is imported.
py::object resolve_written(py::handle import_map, py::handle file, py::handle written, py::handle plain_imports) {
    // The leading parts of the name end where a "." starts or the name ends:
    // each head is the text up to there, the rest what follows it.
    PyObject* w = written.ptr();
    Py_ssize_t len = PyUnicode_GET_LENGTH(w);
    std::vector<Py_ssize_t> ends;
    for (Py_ssize_t at = 0;;) {
        Py_ssize_t dot = PyUnicode_FindChar(w, '.', at, len, 1);
        if (dot == -2) throw py::error_already_set();
        if (dot < 0) break;
        ends.push_back(dot);
        at = dot + 1;
    }
    ends.push_back(len);
    for (size_t k = ends.size(); k >= 1; --k) {
        Py_ssize_t end = ends[k - 1];
        py::object head = kx::steal(PyUnicode_Substring(w, 0, end));
        py::object target = lookup_or_null(import_map, py::make_tuple(file, head));
        if (!target) continue;
        py::object mod, name;
        unpack_target(target, mod, name);
        bool plain = plain_imports && PySet_Contains(plain_imports.ptr(), head.ptr()) == 1;
        py::object bound = plain ? mod : py::object(join({text(mod), KX_NAME("."), text(name)}));
        py::tuple out = end == len ? py::make_tuple(bound)
                                   : py::make_tuple(bound, kx::steal(PyUnicode_Substring(w, end + 1, len)));
        return kx::steal(PyUnicode_Join(KX_NAME(".").ptr(), out.ptr()));
    }
    return py::object();
}

py::object last_part(py::handle dotted) {
    if (PyUnicode_CheckExact(dotted.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(dotted.ptr());
        Py_ssize_t dot = PyUnicode_FindChar(dotted.ptr(), '.', 0, n, -1);
        if (dot == -2) throw py::error_already_set();
        if (dot == -1) return py::reinterpret_borrow<py::object>(dotted);
        return kx::steal(PyUnicode_Substring(dotted.ptr(), dot + 1, n));
    }
    py::object parts = kx::steal(PyUnicode_RSplit(dotted.ptr(), KX_NAME(".").ptr(), 1));
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts.ptr(), PyList_GET_SIZE(parts.ptr()) - 1));
}


// last_part(dotted) == last, for a `last` without ".": read in place for a plain str.
bool ends_as(py::handle dotted, py::handle last) {
    PyObject* d = dotted.ptr();
    if (!PyUnicode_CheckExact(d) || !PyUnicode_CheckExact(last.ptr())) return kx::equal(last_part(dotted), last);
    Py_ssize_t n = PyUnicode_GET_LENGTH(d);
    Py_ssize_t dot = PyUnicode_FindChar(d, '.', 0, n, -1);
    if (dot == -2) throw py::error_already_set();
    Py_ssize_t from = dot + 1;  // 0 without a dot
    if (n - from != PyUnicode_GET_LENGTH(last.ptr())) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(d, last.ptr(), from, n, 1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The target of a detection: the call on the record's line whose written name
// the recorded callee stands for, resolved through the file's imports. When
// the file's calls are not known (records built by hand), the callee itself is
// taken as the written name.
py::object call_target(py::handle import_map, py::handle file, py::handle det, py::handle callee,
                       py::handle file_calls) {
    if (!file_calls) {
        py::object target = lookup_or_null(import_map, py::make_tuple(file, callee));
        if (!target) return py::object();
        py::object mod, name;
        unpack_target(target, mod, name);
        return join({text(mod), KX_NAME("."), text(name)});
    }
    py::handle lines = PyTuple_GET_ITEM(file_calls.ptr(), 0);
    py::handle plain = PyTuple_GET_ITEM(file_calls.ptr(), 1);
    if (!PyUnicode_Check(callee.ptr()) || PyUnicode_GET_LENGTH(callee.ptr()) == 0) return py::object();
    py::object written_here = lookup_or_null(lines, get(det, KX_NAME("line"), py::none()));
    if (!written_here) return py::object();
    py::object callee_last = last_part(callee);
    for (py::handle written : written_here) {
        bool match = ends_as(written, callee_last);
        if (!match && PyUnicode_FindChar(written.ptr(), '.', 0, PyUnicode_GET_LENGTH(written.ptr()), 1) == -1) {
            // A bare call of a from-imported name is recorded under the imported name.
            py::object target = lookup_or_null(import_map, py::make_tuple(file, written));
            if (target) {
                py::object mod, name;
                unpack_target(target, mod, name);
                match = kx::equal(name, callee_last);
            }
        }
        if (match) return resolve_written(import_map, file, written, plain);
    }
    return py::object();
}

py::str infer_edge_label(py::handle call_type, py::handle target_role) {
    py::str role_lower = kx::steal<py::str>(PyObject_CallMethodNoArgs(target_role.ptr(), KX_NAME("lower").ptr()));
    if (contains(role_lower, KX_NAME("class")) || kx::equal(target_role, KX_NAME("agent"))) return py::str("instantiates");
    if (kx::equal(call_type, KX_NAME("retriever.query")) && contains(target_role, KX_NAME("llm"))) return py::str("feeds");
    if (contains(call_type, KX_NAME("tool")) && contains(target_role, KX_NAME("function"))) return py::str("invokes");
    if (contains(call_type, KX_NAME("llm"))) return py::str("calls_llm");
    return py::str("calls");
}

// Follows re-exports: a dotted name that `table` lacks, module.name, stands for
// what a file of that module imports under that name (a package's
// __init__.py importing from its own modules). Cycles end the search. Null
// when no key of `table` is reached.
py::object follow_reexports(py::handle self, py::handle table, py::handle import_map, py::handle module_files,
                            py::object target) {
    if (lookup_or_null(table, target)) return target;
    py::set seen;
    for (int hop = 0; hop < 16; ++hop) {
        if (hop > 0 && lookup_or_null(table, target)) return target;
        if (PySet_Contains(seen.ptr(), target.ptr()) == 1) return py::object();
        seen.add(target);
        py::object parts = kx::steal(PyUnicode_RSplit(target.ptr(), KX_NAME(".").ptr(), 1));
        if (PyList_GET_SIZE(parts.ptr()) != 2) return py::object();
        py::handle mod = PyList_GET_ITEM(parts.ptr(), 0);
        py::handle name = PyList_GET_ITEM(parts.ptr(), 1);
        py::object files = lookup_or_null(module_files, mod);
        if (!files) return py::object();
        py::object next;
        for (py::handle file : files) {
            py::object bound = lookup_or_null(import_map, py::make_tuple(file, name));
            if (!bound) continue;
            py::object m, n;
            unpack_target(bound, m, n);
            py::object facts = file_facts(self, file);
            bool plain = facts && PySet_Contains(PyTuple_GET_ITEM(facts.ptr(), 1), name.ptr()) == 1;
            next = plain ? py::object(text(m)) : py::object(join({text(m), KX_NAME("."), text(n)}));
            break;
        }
        if (!next) return py::object();
        target = next;
    }
    return py::object();
}

py::list resolve_cross_file_references(py::handle self) {
    py::list edges;
    py::object file_results = py::getattr(self, KX_NAME("file_results"));
    py::object import_map = py::getattr(self, KX_NAME("import_map"));
    py::object symbol_table = py::getattr(self, KX_NAME("symbol_table"));
    py::object constant_table = py::getattr(self, KX_NAME("constant_table"));
    py::object infer = py::getattr(self, KX_NAME("_infer_edge_label"));
    // The bound method, while it is the analyzer's own, is run directly.
    bool native_infer = g_merge_methods.is_native(self, KX_NAME("_infer_edge_label"));
    // The files of each module, for following re-exports.
    py::dict module_files;
    std::vector<py::object> modules;
    // Answers of merge_graphs stand while the root is the object they came from.
    if (g_module_memo) {
        py::object root = plain_module_root(self);
        if (!root || root.ptr() != g_module_memo->root.ptr()) g_module_memo = nullptr;
    }
    for (py::handle fr : file_results) {
        py::str module = module_at(self, modules.size(), get(fr, KX_NAME("absolute_path"), KX_NAME("")));
        modules.push_back(module);
        py::object files = lookup_or_null(module_files, module);
        if (!files) {
            files = py::list();
            module_files[module] = files;
        }
        files.attr("append")(item(fr, KX_NAME("file")));
    }
    size_t index = 0;
    for (py::handle fr : file_results) {
        py::object file = item(fr, KX_NAME("file"));
        py::object module = index < modules.size() ? modules[index] : py::object();
        ++index;
        py::object file_calls = file_facts(self, file);
        for (py::handle det : item(fr, KX_NAME("detections"))) {
            py::object callee = get(det, KX_NAME("callee"), KX_NAME(""));
            py::object target_q = call_target(import_map, file, det, callee, file_calls);
            if (target_q) target_q = follow_reexports(self, symbol_table, import_map, module_files, target_q);
            if (target_q) {
                py::object entry = lookup_or_null(symbol_table, target_q);
                if (entry) {
                    if (!module) module = file_module(self, get(fr, KX_NAME("absolute_path"), KX_NAME("")));
                    py::str from_q = join({module, KX_NAME("."), text(item(det, KX_NAME("function")))});
                    py::object call_type = item(det, KX_NAME("call_type"));
                    py::object role = item(entry, KX_NAME("role"));
                    py::object label = native_infer ? py::object(infer_edge_label(call_type, role)) : infer(call_type, role);
                    edges.append(record({{KX_NAME("from"), from_q},
                                         {KX_NAME("to"), target_q},
                                         {KX_NAME("label"), label},
                                         {KX_NAME("confidence"), float_one()},
                                         {KX_NAME("cross_file"), Py_True},
                                         {KX_NAME("from_file"), file},
                                         {KX_NAME("to_file"), item(entry, KX_NAME("file"))}}));
                }
            }
            if (!has(det, KX_NAME("metadata"))) continue;
            py::object metadata = item(det, KX_NAME("metadata"));
            if (metadata.is_none() || !kx::truthy(metadata)) continue;
            if (!has(metadata, KX_NAME("prompt_template_var"))) continue;
            py::object prompt_var = item(metadata, KX_NAME("prompt_template_var"));
            py::object target = lookup_or_null(import_map, py::make_tuple(file, prompt_var));
            if (!target) continue;
            py::object mod, name;
            unpack_target(target, mod, name);
            py::object ref = follow_reexports(self, constant_table, import_map, module_files,
                                              join({text(mod), KX_NAME("."), text(name)}));
            if (!ref) continue;
            py::object constant = lookup_or_null(constant_table, ref);
            set_item(metadata, KX_NAME("prompt_reference"), ref);
            set_item(metadata, KX_NAME("prompt_hash"), item(constant, KX_NAME("value_hash")));
            set_item(metadata, KX_NAME("prompt_file"), item(constant, KX_NAME("file")));
        }
    }
    return edges;
}

// deduplicate_edges over a list of exact dicts whose "from", "to" and
// "label" are exact texts (or absent, taken as ""): the keys are compared as
// the texts they are, without a tuple made and kept for each; false (nothing
// done) for any other list.
bool deduplicate_plain_edges(py::handle edges, py::list& unique) {
    if (!PyList_CheckExact(edges.ptr())) return false;
    struct Key {
        PyObject* parts[3];
        Py_hash_t hash;
    };
    const Py_ssize_t n = PyList_GET_SIZE(edges.ptr());
    std::vector<Key> keys(static_cast<size_t>(n));
    static const py::handle fields[] = {KX_NAME("from"), KX_NAME("to"), KX_NAME("label")};
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* edge = PyList_GET_ITEM(edges.ptr(), i);
        if (!PyDict_CheckExact(edge)) return false;
        Key& key = keys[static_cast<size_t>(i)];
        Py_uhash_t h = 0x345678;
        for (int f = 0; f < 3; ++f) {
            PyObject* v = PyDict_GetItemWithError(edge, fields[f].ptr());
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                v = KX_NAME("").ptr();
            }
            if (!PyUnicode_CheckExact(v)) return false;
            key.parts[f] = v;
            Py_hash_t vh = PyObject_Hash(v);  // a text's hash: cached, never failing
            h = (h ^ static_cast<Py_uhash_t>(vh)) * 1000003u;
        }
        key.hash = static_cast<Py_hash_t>(h);
    }
    auto hash = [](const Key* k) { return static_cast<size_t>(k->hash); };
    auto same = [](const Key* a, const Key* b) {
        if (a->hash != b->hash) return false;
        for (int f = 0; f < 3; ++f)
            if (a->parts[f] != b->parts[f] && PyUnicode_Compare(a->parts[f], b->parts[f]) != 0) return false;
        return true;
    };
    std::unordered_set<const Key*, decltype(hash), decltype(same)> seen(static_cast<size_t>(n) * 2, hash, same);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (seen.insert(&keys[static_cast<size_t>(i)]).second &&
            PyList_Append(unique.ptr(), PyList_GET_ITEM(edges.ptr(), i)) < 0)
            throw py::error_already_set();
    return true;
}

py::list deduplicate_edges(py::handle edges) {
    {
        py::list unique;
        if (deduplicate_plain_edges(edges, unique)) return unique;
    }
    py::set seen;
    py::list unique;
    for (py::handle edge : edges) {
        py::tuple key = py::make_tuple(get(edge, KX_NAME("from"), KX_NAME("")), get(edge, KX_NAME("to"), KX_NAME("")),
                                       get(edge, KX_NAME("label"), KX_NAME("")));
        int r = PySet_Contains(seen.ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) continue;
        seen.add(key);
        unique.append(edge);
    }
    return unique;
}

py::dict merge_graphs(py::handle self) {
    py::list files, nodes, edges;
    py::dict merged = record({{KX_NAME("stage"), KX_NAME("global_graph")},
                              {KX_NAME("files"), files},
                              {KX_NAME("nodes"), nodes},
                              {KX_NAME("edges"), edges},
                              {KX_NAME("summary"), py::dict()}});
    py::set seen;
    ModuleMemo memo;
    memo.self = self.ptr();
    memo.root = plain_module_root(self);
    for (py::handle fr : py::getattr(self, KX_NAME("file_results"))) {
        py::object file = item(fr, KX_NAME("file"));
        py::object path = get(fr, KX_NAME("absolute_path"), KX_NAME(""));
        py::str module = file_module(self, path);
        memo.paths.push_back(path);
        memo.modules.push_back(module);
        files.append(record({{KX_NAME("path"), file}, {KX_NAME("module"), module}}));
        py::object graph = item(fr, KX_NAME("call_graph"));
        for (py::handle node : get(graph, KX_NAME("nodes"), py::list())) {
            py::object node_id = get(node, KX_NAME("id"), KX_NAME(""));
            if (!kx::truthy(node_id)) continue;
            int r = PySet_Contains(seen.ptr(), node_id.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) continue;
            set_item(node, KX_NAME("file"), file);
            set_item(node, KX_NAME("module"), module);
            nodes.append(node);
            seen.add(node_id);
        }
        for (py::handle edge : get(graph, KX_NAME("edges"), py::list())) {
            set_item(edge, KX_NAME("cross_file"), Py_False);
            edges.append(edge);
        }
    }
    py::object cross;
    {
        struct Scope {
            explicit Scope(ModuleMemo* m) { g_module_memo = m; }
            ~Scope() { g_module_memo = nullptr; }
        } scope(memo.root && plain_module_root(self).ptr() == memo.root.ptr() ? &memo : nullptr);
        cross = py::getattr(self, KX_NAME("_resolve_cross_file_references"))();
    }
    for (py::handle e : cross) edges.append(e);
    py::object unique = py::getattr(self, KX_NAME("_deduplicate_edges"))(edges);
    merged[KX_NAME("edges")] = unique;
    Py_ssize_t cross_count = 0;
    for (py::handle e : unique)
        if (kx::truthy(get(e, KX_NAME("cross_file"), Py_False))) ++cross_count;
    merged[KX_NAME("summary")] =
        record({{KX_NAME("file_count"), py::int_(length(files))},
                {KX_NAME("node_count"), py::int_(length(nodes))},
                {KX_NAME("edge_count"), py::int_(length(unique))},
                {KX_NAME("cross_file_edges"), py::int_(cross_count)},
                {KX_NAME("symbol_count"), py::int_(length(py::getattr(self, KX_NAME("symbol_table"))))},
                {KX_NAME("import_count"), py::int_(length(py::getattr(self, KX_NAME("import_map"))))},
                {KX_NAME("constant_count"), py::int_(length(py::getattr(self, KX_NAME("constant_table"))))}});
    return merged;
}

}  // namespace

void add_merge_methods(py::handle cls) {
    kx::add_method(cls, "_merge_graphs", [](py::handle self) { return merge_graphs(self); });
    kx::add_method(cls, "_resolve_cross_file_references",
                   [](py::handle self) { return resolve_cross_file_references(self); });
    kx::add_method(
        cls, "_infer_edge_label",
        [](py::handle self, py::handle call_type, py::handle target_role) {
            return infer_edge_label(call_type, target_role);
        },
        py::arg("call_type"), py::arg("target_role"));
    kx::add_method(
        cls, "_deduplicate_edges", [](py::handle self, py::handle edges) { return deduplicate_edges(edges); },
        py::arg("edges"));
    g_merge_methods.snapshot(cls);
}

}  // namespace kx::scan::repo
