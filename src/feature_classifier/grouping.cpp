// Feature grouping: nodes are grouped by (path, class); in a file with one
// class, helper-like class-less nodes join that class (and count as its tools);
// class-less nodes whose enclosing context names a class of the same file join
// that class; then every group is classified, prompt files as prompt libraries.
#include "classifier.hpp"
#include "fields.hpp"

#include <algorithm>
#include <vector>

namespace kx::classifier {

namespace {

struct Group {
    py::object key, path, cls;
    std::vector<py::object> nodes;
    long long pulled = 0;  // nodes the helper pull moved in
    bool is_class = false;
};

struct File {
    py::object path;
    std::vector<size_t> groups;
};

py::object item(py::handle seq, Py_ssize_t i) {
    if (PyTuple_CheckExact(seq.ptr()) && i < PyTuple_GET_SIZE(seq.ptr()))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), i));
    return kx::steal(PySequence_GetItem(seq.ptr(), i));
}

// The index stored under `key` in a dict of indexes, or -1.
Py_ssize_t find_index(py::handle index, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(index.ptr(), key.ptr());
    if (v) return PyLong_AsSsize_t(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return -1;
}

// A class-less node that looks like a retriever, tool, rewriter, reranker, loader or graph builder.
bool looks_like_helper(py::handle node) {
    py::object name = get_set_or(node, KX_NAME("qualified_name"), py::handle());
    if (!name) name = get_set_or(node, KX_NAME("name"), KX_NAME(""));
    Lowered qn(name);
    for (py::handle w : {KX_NAME("retriev"), KX_NAME("tool"), KX_NAME("rewrit"), KX_NAME("rerank"),
                         KX_NAME("load_and_process"), KX_NAME("create_graph")})
        if (qn.contains(w)) return true;
    return false;
}

// The class that a node's enclosing context ("Class.method", "Class.method (in handler)")
// names: the text before its first "."; null when the context is unset or has no ".".
py::object enclosing_class(py::handle node) {
    py::object fn = get(node, KX_NAME("function"));
    if (!kx::truthy(fn)) return py::object();
    if (PyUnicode_CheckExact(fn.ptr())) {
        Py_ssize_t dot = PyUnicode_FindChar(fn.ptr(), '.', 0, PyUnicode_GET_LENGTH(fn.ptr()), 1);
        if (dot == -2) throw py::error_already_set();
        if (dot < 0) return py::object();
        return kx::steal(PyUnicode_Substring(fn.ptr(), 0, dot));
    }
    if (!kx::has(fn, KX_NAME("."))) return py::object();
    return item(fn.attr("split")(KX_NAME(".")), 0);
}

bool is_prompt_file(py::handle path) {
    if (PyUnicode_CheckExact(path.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
        Py_ssize_t tail = PyUnicode_Tailmatch(path.ptr(), KX_NAME("prompts.py").ptr(), 0, n, 1);
        if (tail < 0) throw py::error_already_set();
        if (tail) return true;
        Py_ssize_t at = PyUnicode_Find(path.ptr(), KX_NAME("prompts.md").ptr(), 0, n, 1);
        if (at == -2) throw py::error_already_set();
        return at >= 0;
    }
    if (kx::truthy(path.attr("endswith")(KX_NAME("prompts.py")))) return true;
    return kx::has(path, KX_NAME("prompts.md"));
}

bool references_judge(const std::vector<py::object>& nodes) {
    for (const py::object& node : nodes) {
        Lowered ref(get_set_or(node, KX_NAME("prompt_reference"), KX_NAME("")));
        if (ref.contains(KX_NAME("evaluator")) || ref.contains(KX_NAME("judge"))) return true;
    }
    return false;
}

void set_item(py::handle record, py::handle key, py::handle value) {
    if (PyObject_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Links indexed once by the node they belong to, in their input order.
class LinkIndex {
public:
    explicit LinkIndex(py::handle links) : links_(links) {}

    // The links whose ast_node_id is one of `ids`, in input order.
    py::list select(py::handle ids) {
        if (!built_) build();
        std::vector<size_t> picked;
        for (py::handle id : ids) {
            Py_ssize_t bucket = find_index(by_id_, id);
            if (bucket >= 0) picked.insert(picked.end(), buckets_[bucket].begin(), buckets_[bucket].end());
        }
        std::sort(picked.begin(), picked.end());
        py::list out(picked.size());
        for (size_t i = 0; i < picked.size(); ++i) out[i] = all_[picked[i]];
        return out;
    }

private:
    void build() {
        built_ = true;
        for_each(links_, [&](py::handle link) {
            py::object id = get(link, KX_NAME("ast_node_id"));
            Py_ssize_t bucket = find_index(by_id_, id);
            if (bucket < 0) {
                bucket = static_cast<Py_ssize_t>(buckets_.size());
                by_id_[id] = py::int_(bucket);
                buckets_.emplace_back();
            }
            buckets_[bucket].push_back(all_.size());
            all_.push_back(py::reinterpret_borrow<py::object>(link));
        });
    }

    py::handle links_;
    bool built_ = false;
    py::dict by_id_;
    std::vector<std::vector<size_t>> buckets_;
    std::vector<py::object> all_;
};

class Grouping {
public:
    void add_nodes(py::handle nodes) {
        const kx::ModuleNamespace& fns = functions();
        for_each(nodes, [&](py::handle node) {
            py::object key = fns.call(KX_NAME("_feature_key_from_node"), [&] { return feature_key_from_node(node); }, node);
            Py_ssize_t g = find_index(key_index_, key);
            if (g < 0) {
                g = static_cast<Py_ssize_t>(groups_.size());
                key_index_[key] = py::int_(g);
                groups_.push_back(Group{key, item(key, 0), item(key, 1), {}, 0, false});
                int is_class = PyObject_RichCompareBool(groups_.back().cls.ptr(), KX_NAME("GLOBAL").ptr(), Py_NE);
                if (is_class < 0) throw py::error_already_set();
                groups_.back().is_class = is_class != 0;
            }
            groups_[g].nodes.push_back(py::reinterpret_borrow<py::object>(node));
        });
        for (size_t g = 0; g < groups_.size(); ++g) {
            Py_ssize_t f = find_index(file_index_, groups_[g].path);
            if (f < 0) {
                f = static_cast<Py_ssize_t>(files_.size());
                file_index_[groups_[g].path] = py::int_(f);
                files_.push_back(File{groups_[g].path, {}});
            }
            files_[f].groups.push_back(g);
        }
    }

    // In a file with exactly one class group, helper-like class-less nodes join it.
    void pull_helpers() {
        for (const File& file : files_) {
            Group* target = nullptr;
            int classes = 0;
            for (size_t g : file.groups)
                if (groups_[g].is_class) {
                    ++classes;
                    target = &groups_[g];
                }
            if (classes != 1) continue;
            Group* global = global_group(file);
            if (!global) continue;
            long long moved = move_nodes(*global, [&](py::handle node) { return looks_like_helper(node) ? target : nullptr; });
            if (moved > 0) target->pulled = moved;
        }
    }

    // Class-less nodes whose enclosing context names a class of their own file join it.
    void attach_to_classes() {
        for (const File& file : files_) {
            Group* global = global_group(file);
            if (!global) continue;
            move_nodes(*global, [&](py::handle node) -> Group* {
                py::object cls = enclosing_class(node);
                if (!cls || equal_text(cls, KX_NAME("GLOBAL"))) return nullptr;
                Py_ssize_t g = find_index(key_index_, py::make_tuple(file.path, cls));
                return g >= 0 && groups_[g].is_class ? &groups_[g] : nullptr;
            });
        }
    }

    py::list classify(py::handle links) {
        const kx::ModuleNamespace& fns = functions();
        LinkIndex index(links);
        py::list results;
        for (Group& group : groups_) {
            py::list nodes(group.nodes.size());
            py::set ids;
            for (size_t i = 0; i < group.nodes.size(); ++i) {
                py::handle node = group.nodes[i];
                nodes[i] = node;
                ids.add(kx::has(node, KX_NAME("node_id")) ? get(node, KX_NAME("node_id")) : get(node, KX_NAME("qualified_name")));
            }
            py::list group_links = index.select(ids);
            py::int_ pulled(group.pulled);
            py::object record = fns.call(
                KX_NAME("classify_feature"), [&] { return classify_feature(nodes, group_links, pulled); }, nodes,
                group_links, pulled);
            if (is_prompt_file(group.path)) {
                set_item(record, KX_NAME("feature_kind"), KX_NAME("prompt_library"));
                set_item(record, KX_NAME("has_loop"), Py_False);
                set_item(record, KX_NAME("has_llm_judge"), py::bool_(references_judge(group.nodes)));
            }
            set_item(record, KX_NAME("repo_relative_path"), group.path);
            set_item(record, KX_NAME("class_context"), group.cls);
            results.append(record);
        }
        return results;
    }

private:
    // The file's GLOBAL group when it exists and holds nodes.
    Group* global_group(const File& file) {
        Py_ssize_t g = find_index(key_index_, py::make_tuple(file.path, KX_NAME("GLOBAL")));
        if (g < 0 || groups_[g].nodes.empty()) return nullptr;
        return &groups_[g];
    }

    // Moves each node of `from` for which `target_of` names a group to the end of
    // that group, keeping the rest in order (one pass); returns how many moved.
    template <class TargetOf>
    long long move_nodes(Group& from, TargetOf&& target_of) {
        size_t kept = 0;
        long long moved = 0;
        for (size_t i = 0; i < from.nodes.size(); ++i) {
            Group* target = target_of(from.nodes[i]);
            if (target) {
                target->nodes.push_back(std::move(from.nodes[i]));
                ++moved;
            } else {
                if (kept != i) from.nodes[kept] = std::move(from.nodes[i]);
                ++kept;
            }
        }
        from.nodes.resize(kept);
        return moved;
    }

    py::dict key_index_;   // group key -> index into groups_
    py::dict file_index_;  // path -> index into files_
    std::vector<Group> groups_;
    std::vector<File> files_;
};

}  // namespace

py::tuple feature_key_from_node(py::handle node) {
    py::object path = get_set_or(node, KX_NAME("repo_relative_path"), py::handle());
    if (!path) path = get_set_or(node, KX_NAME("file_path"), KX_NAME("UNKNOWN"));
    py::object cls = get_set_or(node, KX_NAME("class_context"), KX_NAME("GLOBAL"));
    return py::make_tuple(path, cls);
}

py::object classify_all_features(py::handle merged_data) {
    py::object nodes = get(merged_data, KX_NAME("ast_nodes"), py::list());
    py::object links = get(merged_data, KX_NAME("links"), py::list());
    Grouping grouping;
    grouping.add_nodes(nodes);
    grouping.pull_helpers();
    grouping.attach_to_classes();
    return grouping.classify(links);
}

void register_grouping(py::module_& m) {
    m.def(
        "_feature_key_from_node", [](py::object node) { return feature_key_from_node(node); }, py::arg("node"),
        "The (path, class) group key of a node: its path or \"UNKNOWN\", its class or \"GLOBAL\".");
    m.def(
        "classify_all_features", [](py::object merged_data) { return classify_all_features(merged_data); },
        py::arg("merged_data"), "The feature records of a merged context, one per (path, class) group.");
}

}  // namespace kx::classifier
