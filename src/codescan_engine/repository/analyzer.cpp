// GlobalAnalyzer: the constructor, the file collection, the module path of a
// file and the scan driver.
#include "kit_files.hpp"
#include "record_shape.hpp"
#include "repository/internal.hpp"

#include "scanner_core.hpp"
#include "source_file.hpp"
#include "detection/scanner.hpp"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <string>

namespace kx::scan::repo {

namespace {



py::object make_path(py::handle p) {
    py::object path_cls = module_attr(KX_NAME("Path"));
    return path_cls(p);
}

// ---- constructor

PyObject* init_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"root_path",     "emit_signatures", "emit_context",  "emit_detections",
                                   "emit_workflow", "emit_callgraph",  "emit_metadata", nullptr};
    PyObject* root = nullptr;
    PyObject* flags[6] = {Py_False, Py_True, Py_True, Py_True, Py_True, Py_True};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOO:__init__", const_cast<char**>(kwlist), &root, &flags[0],
                                     &flags[1], &flags[2], &flags[3], &flags[4], &flags[5]))
        return nullptr;
    return kx::c_entry([&] {
        py::handle s(self);
        py::setattr(s, KX_NAME("root_path"), make_path(root));
        py::setattr(s, KX_NAME("file_results"), py::list());
        py::setattr(s, KX_NAME("symbol_table"), py::dict());
        py::setattr(s, KX_NAME("import_map"), py::dict());
        py::setattr(s, KX_NAME("constant_table"), py::dict());
        const char* names[] = {"emit_signatures", "emit_context",   "emit_detections",
                               "emit_workflow",   "emit_callgraph", "emit_metadata"};
        for (int i = 0; i < 6; ++i) py::setattr(s, names[i], py::handle(flags[i]));
        return py::none().release().ptr();
    });
}


// ---- file collection

std::string fs_bytes(py::handle path) {
    py::object p = kx::steal(PyOS_FSPath(path.ptr()));
    py::object b = kx::steal(
        PyUnicode_Check(p.ptr()) ? PyUnicode_EncodeFSDefault(p.ptr()) : (Py_INCREF(p.ptr()), p.ptr()));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The resolved form of a path, or "" when it cannot be resolved.
std::string real_path(const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return std::string();
    std::string out(r);
    ::free(r);
    return out;
}

bool inside(const std::string& path, const std::string& root) {
    if (root.empty() || path.empty()) return false;
    if (path == root) return true;
    std::string prefix = root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

py::list collect_files(py::handle self) {
    py::object root = py::getattr(self, KX_NAME("root_path"));
    py::list files;
    if (kx::truthy(root.attr("is_file")())) {
        if (PyUnicode_CompareWithASCIIString(root.attr("suffix").ptr(), ".py") == 0) files.append(root);
        return files;
    }
    py::object skip_dirs = py::getattr(self, KX_NAME("SKIP_DIRS"));
    py::object max_size = py::getattr(self, KX_NAME("MAX_FILE_SIZE"));
    Py_ssize_t nroot = length(root.attr("parts"));
    std::string root_real;
    bool root_real_done = false;
    std::unique_ptr<kx::files::VirtualEnvs> venvs;
    std::string root_bytes;
    py::object found = root.attr("rglob")(py::str("*.py"));
    for (py::handle path : found) {
        py::object parts = path.attr("parts");
        Py_ssize_t np = length(parts);
        bool skip = false;
        for (Py_ssize_t i = nroot; i < np && !skip; ++i) {
            py::object part = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(parts.ptr(), i));
            if (has(skip_dirs, part)) skip = true;
        }
        for (Py_ssize_t i = nroot; i < np && !skip; ++i) {
            PyObject* part = PyTuple_GET_ITEM(parts.ptr(), i);
            if (PyUnicode_CheckExact(part)) {
                Py_ssize_t r = PyUnicode_Tailmatch(part, KX_NAME(".egg-info").ptr(), 0, PY_SSIZE_T_MAX, 1);
                if (r < 0) throw py::error_already_set();
                skip = r == 1;
                continue;
            }
            PyObject* r = PyObject_CallMethod(part, "endswith", "s", ".egg-info");
            if (!r) throw py::error_already_set();
            skip = r == Py_True;
            Py_DECREF(r);
        }
        if (skip) continue;
        // A virtual environment below the root (a folder holding pyvenv.cfg,
        // whatever it is called) holds installed code: dropped.
        if (np - nroot > 1) {
            if (!venvs) {
                root_bytes = fs_bytes(root);
                venvs = std::make_unique<kx::files::VirtualEnvs>(root_bytes);
            }
            std::string folder = root_bytes;
            for (Py_ssize_t i = nroot; i + 1 < np && !skip; ++i) {
                if (folder.back() != '/') folder += '/';
                folder += fs_bytes(PyTuple_GET_ITEM(parts.ptr(), i));
                skip = venvs->at(folder);
            }
            if (skip) continue;
        }
        std::string bytes = fs_bytes(path);
        struct stat st;
        if (::stat(bytes.c_str(), &st) != 0) continue;  // a dangling link, a vanished file
        py::int_ size(static_cast<long long>(st.st_size));
        int gt = PyObject_RichCompareBool(size.ptr(), max_size.ptr(), Py_GT);
        if (gt < 0) throw py::error_already_set();
        if (gt) {
            log_line(kx::log::DEBUG, {KX_NAME("Skipping large file ("), size, KX_NAME(" bytes): "), path});
            continue;
        }
        // Only regular files: a folder, a FIFO or a device named *.py is never opened.
        if (!S_ISREG(st.st_mode)) {
            log_line(kx::log::DEBUG, {KX_NAME("Skipping non-regular file: "), path});
            continue;
        }
        // A link is followed only when its target lies inside the repository.
        struct stat lst;
        if (::lstat(bytes.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            if (!root_real_done) {
                root_real = real_path(fs_bytes(root));
                root_real_done = true;
            }
            if (!inside(real_path(bytes), root_real)) {
                log_line(kx::log::DEBUG, {KX_NAME("Skipping link to a file outside the repository: "), path});
                continue;
            }
        }
        files.append(path);
    }
    return files;
}

// ---- module path

py::str compute_module_path(py::handle root, py::handle file_path);

// Module paths already computed, by (root text, path text), for plain paths
// only (their texts decide the answer). Bounded: cleared when large.
PyObject* module_path_cache() {
    static PyObject* cache = PyDict_New();
    return cache;
}

}  // namespace

py::str relative_module_path(py::handle self, py::handle file_path) {
    py::object root = py::getattr(self, KX_NAME("root_path"));
    if (!is_plain_path(root) || !is_plain_path(file_path)) return compute_module_path(root, file_path);
    PyObject* cache = module_path_cache();
    py::tuple key = py::make_tuple(py::str(root), py::str(file_path));
    PyObject* hit = PyDict_GetItemWithError(cache, key.ptr());
    if (hit) return py::reinterpret_borrow<py::str>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::str result = compute_module_path(root, file_path);
    if (PyDict_GET_SIZE(cache) > 100000) PyDict_Clear(cache);
    if (PyDict_SetItem(cache, key.ptr(), result.ptr()) < 0) throw py::error_already_set();
    return result;
}

namespace {

py::str compute_module_path(py::handle root, py::handle file_path) {
    if (py::object plain = plain_relative_text(root, file_path)) return module_path_of_relative(plain);
    py::object rel;
    try {
        rel = file_path.attr("relative_to")(root);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::str(file_path.attr("stem"));
    }
    py::tuple parts = py::reinterpret_borrow<py::tuple>(rel.attr("parts"));
    py::list names;
    Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 0; i + 1 < n; ++i) names.append(parts[i]);
    py::object stem = rel.attr("stem");
    // A package's __init__.py is the package itself.
    if (!(n > 1 && PyUnicode_CompareWithASCIIString(stem.ptr(), "__init__") == 0)) names.append(stem);
    return kx::steal<py::str>(PyUnicode_Join(KX_NAME(".").ptr(), names.ptr()));
}

// ---- scan driver

py::dict empty_graph() {
    py::dict summary = record({{KX_NAME("file_count"), py::int_(0)},
                               {KX_NAME("node_count"), py::int_(0)},
                               {KX_NAME("edge_count"), py::int_(0)},
                               {KX_NAME("cross_file_edges"), py::int_(0)}});
    return record({{KX_NAME("stage"), KX_NAME("global_graph")},
                   {KX_NAME("nodes"), py::list()},
                   {KX_NAME("edges"), py::list()},
                   {KX_NAME("summary"), summary}});
}

py::object relative_text(py::handle self, py::handle file_path) {
    py::object root = py::getattr(self, KX_NAME("root_path"));
    if (py::object plain = plain_relative_text(root, file_path)) return plain;
    try {
        return py::str(file_path.attr("relative_to")(root));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return file_path.attr("name");
    }
}

// One object for each repeated short text of the records of a scan: the same
// names, roles, call types, labels and hashes recur in every file's records
// (and the texts of a record's copies with it), and each was made as its own
// str. Equal exact str values of exact dicts and lists are replaced by the
// first one seen; keys, other objects and the records' shapes stay as they are.
//
// A container held by nothing but its parent is met once; only the others are
// remembered, in a pointer set kept from file to file.
class TextPool {
public:
    void share(PyObject* root) {
        std::vector<PyObject*>& stack = stack_;
        stack.assign(1, root);
        seen_.clear();
        // A pooled text stays in the pool, so its address stays its own: its
        // slot is kept for the next file. A text replaced by a pooled one may
        // be gone after this call, and another str made at its address.
        for (Memo& m : last_)
            if (m.text != m.pooled) m = Memo{};
        while (!stack.empty()) {
            PyObject* o = stack.back();
            stack.pop_back();
            if (Py_REFCNT(o) > 1 && !seen_.insert(o)) continue;
            if (PyDict_CheckExact(o)) {
                Py_ssize_t pos = 0;
                PyObject *k, *v;
                while (PyDict_Next(o, &pos, &k, &v)) {
                    if (PyUnicode_CheckExact(v)) {
                        if (one_of_a_kind(k)) continue;
                        PyObject* same = pooled(v);
                        // Same key, an equal value: no resize, order kept.
                        if (same != v && PyDict_SetItem(o, k, same) < 0) throw py::error_already_set();
                    } else if (PyDict_CheckExact(v) || PyList_CheckExact(v)) {
                        stack.push_back(v);
                    }
                }
            } else if (PyList_CheckExact(o)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
                    PyObject* v = PyList_GET_ITEM(o, i);
                    if (PyUnicode_CheckExact(v)) {
                        PyObject* same = pooled(v);
                        if (same != v) {
                            Py_INCREF(same);
                            PyList_SetItem(o, i, same);
                        }
                    } else if (PyDict_CheckExact(v) || PyList_CheckExact(v)) {
                        stack.push_back(v);
                    }
                }
            }
        }
        seen_.clear();
    }

private:
    // Addresses of containers, without allocation per insert (open
    // addressing, cleared by its used slots).
    class PointerSet {
    public:
        // False when `p` was in the set already.
        bool insert(PyObject* p) {
            if ((count_ + 1) * 2 > slots_.size()) grow();
            size_t mask = slots_.size() - 1;
            for (size_t i = slot_of(p, mask);; i = (i + 1) & mask) {
                if (slots_[i] == p) return false;
                if (!slots_[i]) {
                    slots_[i] = p;
                    used_.push_back(i);
                    ++count_;
                    return true;
                }
            }
        }
        void clear() {
            for (size_t i : used_) slots_[i] = nullptr;
            used_.clear();
            count_ = 0;
        }

    private:
        static size_t slot_of(PyObject* p, size_t mask) {
            uintptr_t h = reinterpret_cast<uintptr_t>(p) >> 4;
            return static_cast<size_t>(h * 0x9E3779B97F4A7C15ull >> 20) & mask;
        }
        void grow() {
            std::vector<PyObject*> old;
            old.swap(slots_);
            slots_.assign(old.empty() ? 256 : old.size() * 2, nullptr);
            used_.clear();
            count_ = 0;
            for (PyObject* p : old)
                if (p) insert(p);
        }
        std::vector<PyObject*> slots_;
        std::vector<size_t> used_;
        size_t count_ = 0;
    };

    // The text last pooled at a slot of its address: the same str object
    // often stands in many places of one file's records, and the pooled ones
    // in every file's. (No str is made during share(), so within it an
    // address met again is the same object.)
    struct Memo {
        PyObject* text = nullptr;
        PyObject* pooled = nullptr;
    };

    // True for the keys whose texts are made once for one record (feature
    // identifiers, qualified names, hashes, absolute paths): a lookup would
    // only add them to the pool.
    static bool one_of_a_kind(PyObject* key) {
        static const py::handle keys[] = {KX_NAME("feature_id"),     KX_NAME("qualified_name"),
                                          KX_NAME("hash"),           KX_NAME("raw_hash"),
                                          KX_NAME("normalized_hash"), KX_NAME("template_normalized_hash"),
                                          KX_NAME("absolute_path")};
        for (py::handle k : keys)
            if (key == k.ptr()) return true;
        return false;
    }

    // The pooled text equal to `v` (borrowed), `v` itself when it is the
    // first, too long to be worth a lookup or interned (every equal interned
    // text is that one object already: names, keys, the kit's own constants).
    PyObject* pooled(PyObject* v) {
        if (PyUnicode_GET_LENGTH(v) > 200 || PyUnicode_CHECK_INTERNED(v)) return v;
        uintptr_t h = reinterpret_cast<uintptr_t>(v) >> 4;
        Memo& m = last_[(h ^ (h >> 8)) & (kMemoSlots - 1)];
        if (m.text == v) return m.pooled;
        PyObject* found = PyDict_SetDefault(pool_.ptr(), v, v);
        if (!found) throw py::error_already_set();
        m.text = v;
        m.pooled = found;
        return found;
    }

    static constexpr size_t kMemoSlots = 256;
    py::dict pool_;
    PointerSet seen_;
    std::vector<PyObject*> stack_;
    std::array<Memo, kMemoSlots> last_{};
};

void analyze_file(py::handle self, py::handle file_path, TextPool& pool) {
    py::object rel = relative_text(self, file_path);
    py::str path_str = py::str(file_path);
    py::str source = kx::files::read_python_source(file_path);

    py::object scanner = module_attr(KX_NAME("ASTScanner"))(rel, source);
    py::object detections = scanner.attr("scan_source")();

    py::object extractor = module_attr(KX_NAME("FeatureSignatureExtractor"))(rel);
    py::object signatures = extractor.attr("extract_from_source")(source);
    py::object contexts = extractor.attr("extract_context")(signatures, source);

    py::object workflows = module_attr(KX_NAME("detect_workflow_patterns"))(detections, contexts);
    py::object call_graph = module_attr(KX_NAME("build_call_graph"))(detections, workflows, contexts);

    static const kx::RecordShape args_shape{KX_NAME("feature_id"), KX_NAME("arguments")};
    py::list args_data;
    for (py::handle det : detections) {
        py::dict args = args_shape.make();
        put_item(args.ptr(), KX_NAME("feature_id"), get(det, KX_NAME("feature_id"), KX_NAME("")));
        // A record without arguments gets a dict of its own.
        py::object given = PyDict_CheckExact(det.ptr()) ? get(det, KX_NAME("arguments")) : py::object();
        put_item(args.ptr(), KX_NAME("arguments"), given ? given : get(det, KX_NAME("arguments"), py::dict()));
        if (PyList_Append(args_data.ptr(), args.ptr()) < 0) throw py::error_already_set();
    }
    py::object enriched = scanner.attr("extract_metadata")(detections, args_data, source);

    py::dict result = record({{KX_NAME("file"), rel},
                              {KX_NAME("absolute_path"), path_str},
                              {KX_NAME("detections"), enriched},
                              {KX_NAME("signatures"), signatures},
                              {KX_NAME("contexts"), contexts},
                              {KX_NAME("workflows"), workflows},
                              {KX_NAME("call_graph"), call_graph}});
    py::object file_results = py::getattr(self, KX_NAME("file_results"));
    if (PyList_CheckExact(file_results.ptr())) {
        if (PyList_Append(file_results.ptr(), result.ptr()) < 0) throw py::error_already_set();
    } else {
        file_results.attr("append")(result);
    }
    if (!index_symbols_natively(self, file_path, enriched, contexts, source, rel))
        py::getattr(self, KX_NAME("_index_symbols"))(file_path, enriched, contexts, source, rel);
    pool.share(result.ptr());
}

// The interpreter's recursion limit, lowered for the file loop and put back
// however the loop ends (an interrupt included).
class RecursionLimit {
public:
    RecursionLimit() {
        try {
            py::handle sys = kx::cached_module("sys");
            prev_ = sys.attr("getrecursionlimit")();
            py::object lowered = py::int_(2000);
            if (PyObject_RichCompareBool(prev_.ptr(), lowered.ptr(), Py_LT) == 1) lowered = prev_;
            PyErr_Clear();
            sys.attr("setrecursionlimit")(lowered);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    void restore() {
        if (!prev_) return;
        py::object prev = std::move(prev_);
        try {
            kx::cached_module("sys").attr("setrecursionlimit")(prev);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    ~RecursionLimit() {
        if (!prev_) return;
        // Leaving by an exception: restore without disturbing the error in flight.
        kx::compat::ErrorAside aside;
        PyObject* r = PyObject_CallMethod(kx::cached_module("sys").ptr(), "setrecursionlimit", "O", prev_.ptr());
        Py_XDECREF(r);
        PyErr_Clear();
    }

private:
    py::object prev_;
};

// The file texts kept for prompt linking are not needed once it is done; the
// rest of each file's facts stays for later calls of the merge.
void drop_kept_texts(py::handle self) {
    py::object table = file_facts_table(self, false);
    if (!table || !PyDict_CheckExact(table.ptr())) return;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(table.ptr(), &pos, &k, &v)) {
        if (!PyTuple_Check(v) || PyTuple_GET_SIZE(v) != 4 || PyTuple_GET_ITEM(v, 3) == Py_None) continue;
        py::tuple lighter = py::make_tuple(py::handle(PyTuple_GET_ITEM(v, 0)), py::handle(PyTuple_GET_ITEM(v, 1)),
                                           py::handle(PyTuple_GET_ITEM(v, 2)), py::none());
        if (PyDict_SetItem(table.ptr(), k, lighter.ptr()) < 0) throw py::error_already_set();  // same key: no resize
    }
}

py::object scan_all(py::handle self, py::handle emit_mode) {
    // The scan builds many records that all stay alive (no cycles among them).
    kx::CollectorPause no_gc;
    py::object files = py::getattr(self, KX_NAME("collect_files"))();
    bool legacy = PyUnicode_Check(emit_mode.ptr()) && PyUnicode_CompareWithASCIIString(emit_mode.ptr(), "legacy") == 0;
    if (!kx::truthy(files)) {
        log_lazy(kx::log::WARNING, [&] {
            return kx::log::concat({KX_NAME("No Python files found in "), py::str(py::getattr(self,
                                    KX_NAME("root_path")))});
        });
        py::dict g = empty_graph();
        if (legacy) return std::move(g);
        py::list out;
        out.append(g);
        return std::move(out);
    }
    {
        log_lazy(kx::log::INFO, [&] {
            return kx::log::concat({KX_NAME("Scanning "), py::int_(length(files)), KX_NAME(" Python files...")});
        });
    }
    {
        RecursionLimit limit;
        TextPool pool;
        for (py::handle file_path : files) {
            try {
                // The file's stages share one tree, dropped when the file is done.
                ParseScope scope;
                analyze_file(self, file_path, pool);
            } catch (py::error_already_set& e) {
                release_tree_nodes();
                if (!e.matches(PyExc_Exception)) throw;
                auto lg = logger();
                if (e.matches(PyExc_RecursionError)) {
                    if (lg.enabled(kx::log::WARNING))
                        lg.log(kx::log::WARNING, kx::log::concat({KX_NAME("Recursion limit reached while analyzing "),
                                                                  py::str(file_path), KX_NAME(", skipping")}));
                } else if (lg.enabled(kx::log::ERROR)) {
                    lg.log(kx::log::ERROR, kx::log::concat({KX_NAME("Error analyzing "), py::str(file_path),
                                                            KX_NAME(": "), py::str(e.value())}));
                }
                continue;
            }
            release_tree_nodes();
        }
        limit.restore();
    }
    py::object merged = py::getattr(self, KX_NAME("_merge_graphs"))();
    merged = py::getattr(self, KX_NAME("_link_and_hash_prompts"))(merged);
    drop_kept_texts(self);
    if (legacy) return merged;
    return py::getattr(self, KX_NAME("_build_global_stages"))(merged, emit_mode);
}

}  // namespace

py::object known_module_path(py::handle self, py::handle path_text) {
    if (!PyUnicode_CheckExact(path_text.ptr())) return py::object();
    py::object root = py::getattr(self, KX_NAME("root_path"));
    if (!is_plain_path(root)) return py::object();
    py::tuple key = py::make_tuple(py::str(root), path_text);
    PyObject* hit = PyDict_GetItemWithError(module_path_cache(), key.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
}

}  // namespace kx::scan::repo

namespace kx::scan {

py::object build_global_analyzer(py::module_ m) {
    using namespace repo;
    std::string modname = py::str(m.attr("__name__"));
    py::object cls = kx::make_class("GlobalAnalyzer", py::tuple(), modname.c_str());
    py::set skip_dirs;
    for (const char* d : {"venv", ".venv", "env", ".env", "virtualenv", "node_modules", ".git", ".hg", ".svn",
                          "__pycache__", ".mypy_cache", ".pytest_cache", ".ruff_cache", "build", "dist", ".eggs",
                          "*.egg-info", ".tox", ".nox", "site-packages", kx::kit_files::kStateDir, kx::kit_files::kOutputRoot})
        skip_dirs.add(py::str(d));
    py::setattr(cls, "SKIP_DIRS", skip_dirs);
    py::setattr(cls, "MAX_FILE_SIZE", py::int_(512 * 1024));
    kx::set_init(cls, &init_entry);
    kx::add_method(cls, "collect_files", [](py::handle self) { return collect_files(self); });
    kx::add_method(cls, "_get_relative_module_path",
                   [](py::handle self, py::handle file_path) { return relative_module_path(self, file_path); },
                   py::arg("file_path"));
    kx::add_method(cls, "scan_all", [](py::handle self, py::object emit_mode) { return scan_all(self, emit_mode); },
                   py::arg("emit_mode") = "all");
    add_index_methods(cls);
    add_merge_methods(cls);
    add_prompt_methods(cls);
    add_stage_methods(cls);
    return cls;
}

}  // namespace kx::scan
