// Scanner node loading: the JSON Lines records of the scanner become the
// merger's normalised nodes, one per node identifier.
#include "reconciler.hpp"
#include "records.hpp"

#include "handoff.hpp"
#include "hash.hpp"
#include "json.hpp"
#include "kit_files.hpp"
#include "line_reader.hpp"
#include "source_file.hpp"
#include "text.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kx::merger {

namespace {

// The keys normalisation reads; the first sixteen are the ten leading keys of
// a normalised node and the six that only feed them, which a node never
// carries from its source.
enum Key : int {
    kNodeId, kRepoRelativePath, kQualifiedName, kPromptReference, kPromptFile, kFunctionContext, kNodeType,
    kRawHash, kNormalizedHash, kTemplateNormalizedHash, kMetadata, kId, kFile, kName, kFeatureId, kVariableName,
    kClassContext, kType, kRole, kCallType, kKeyCount
};
constexpr int kDroppedKeys = kVariableName + 1;
constexpr int kLeadingKeys = kMetadata;  // the keys a normalised node starts with
constexpr const char* kKeyNames[kKeyCount] = {
    "node_id", "repo_relative_path", "qualified_name", "prompt_reference", "prompt_file", "function_context",
    "node_type", "raw_hash", "normalized_hash", "template_normalized_hash", "metadata", "id", "file", "name",
    "feature_id", "variable_name", "class_context", "type", "role", "call_type"};

// The interned str of a key, and {str: index} of all of them.
PyObject* key_name(Key k) {
    static PyObject** names = [] {
        static PyObject* t[kKeyCount];
        for (int i = 0; i < kKeyCount; ++i)
            if (!(t[i] = PyUnicode_InternFromString(kKeyNames[i]))) throw py::error_already_set();
        return t;
    }();
    return names[k];
}
// The Key a str names, or -1.
int key_index(PyObject* key) {
    static PyObject* index = [] {
        PyObject* d = PyDict_New();
        if (!d) throw py::error_already_set();
        for (int i = 0; i < kKeyCount; ++i) {
            PyObject* n = PyLong_FromLong(i);
            if (!n || PyDict_SetItem(d, key_name(static_cast<Key>(i)), n) < 0) throw py::error_already_set();
            Py_DECREF(n);
        }
        return d;
    }();
    PyObject* v = PyDict_GetItemWithError(index, key);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    return static_cast<int>(PyLong_AsLong(v));
}

void put(py::dict& d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value ? value.ptr() : Py_None) < 0) throw py::error_already_set();
}

// Keys that a normalised node never carries from its source: the ten leading
// keys and the six that only feed them.
bool leading_or_dropped(PyObject* key) {
    static PyObject* keys = [] {
        PyObject* set = PyFrozenSet_New(nullptr);
        if (!set) throw py::error_already_set();
        for (const char* k : {"node_id", "repo_relative_path", "qualified_name", "prompt_reference", "prompt_file",
                              "function_context", "node_type", "raw_hash", "normalized_hash",
                              "template_normalized_hash", "metadata", "id", "file", "name", "feature_id",
                              "variable_name"}) {
            PyObject* name = PyUnicode_InternFromString(k);
            if (!name || PySet_Add(set, name) < 0) throw py::error_already_set();
            Py_DECREF(name);
        }
        return set;
    }();
    if (!PyUnicode_Check(key)) return false;
    int r = PySet_Contains(keys, key);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The node of one prompt definition of the repository-wide metadata record.
py::dict prompt_constant_node(py::handle def) {
    auto or_default = [&](py::handle key, py::handle dflt) {
        py::object v = get(def, key);
        return v ? v : py::reinterpret_borrow<py::object>(dflt);
    };
    py::handle empty = KX_NAME("");
    py::object qn = or_default(KX_NAME("qualified_name"), empty);
    py::object line = get(def, KX_NAME("line"));
    py::str key = concat(concat(kx::str_of(qn), KX_NAME(":")), line ? kx::str_of(line) : py::str("0"));
    std::string digest = kx::hash::md5_hex(kx::utf8(key)).substr(0, 16);
    py::object file = or_default(KX_NAME("file"), empty);
    py::dict node;
    put(node, KX_NAME("node_id"), py::str(digest));
    put(node, KX_NAME("repo_relative_path"), file);
    put(node, KX_NAME("qualified_name"), qn);
    put(node, KX_NAME("prompt_reference"), or_default(KX_NAME("name"), empty));
    put(node, KX_NAME("prompt_file"), file);
    put(node, KX_NAME("function_context"), py::none());
    put(node, KX_NAME("node_type"), KX_NAME("prompt.constant"));
    put(node, KX_NAME("raw_hash"), or_default(KX_NAME("hash"), empty));
    put(node, KX_NAME("normalized_hash"), or_default(KX_NAME("normalized_hash"), empty));
    put(node, KX_NAME("template_normalized_hash"), or_default(KX_NAME("template_normalized_hash"), empty));
    return node;
}

py::list object_list(py::handle value, const char* what) {
    if (!PyList_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be a list of objects, not %s", what, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::list items = py::reinterpret_borrow<py::list>(value);
    for (py::handle entry : items) {
        if (!PyDict_Check(entry.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s must be a list of objects, found %s", what, Py_TYPE(entry.ptr())->tp_name);
            throw py::error_already_set();
        }
    }
    return items;
}

// Whether every key of a dict is an exact str.
bool text_keys(PyObject* d) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k)) return false;
    return true;
}

// A record as normalisation reads it: a decoded record (any mapping).
struct RecordSource {
    py::handle node;
    py::object get(Key k) { return kx::get(node, key_name(k)); }
    // At least the number of members that each() gives (a dict's size), or 0.
    Py_ssize_t trailing() const { return PyDict_Check(node.ptr()) ? PyDict_GET_SIZE(node.ptr()) : 0; }
    // Whether get(k) is absent or no array or object.
    bool plain(Key k) {
        py::object v = get(k);
        return !v || (!PyList_CheckExact(v.ptr()) && !PyDict_CheckExact(v.ptr()));
    }
    // Each (key, value) in the record's order, but the leading and dropped keys.
    template <typename F>
    void each(F&& f) {
        if (PyDict_CheckExact(node.ptr()) && text_keys(node.ptr())) {
            // Nothing here runs Python code that could change the dict while it is walked.
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(node.ptr(), &pos, &k, &v)) {
                py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
                if (!leading_or_dropped(k)) f(key, value);
            }
            return;
        }
        py::object items = PyDict_Check(node.ptr()) ? kx::steal(PyDict_Items(node.ptr())) : node.attr("items")();
        for (py::handle kv : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
            if (!leading_or_dropped(pair[0].ptr())) f(pair[0], pair[1]);
        }
    }
};

// key_index remembered by the key object itself: the reader shares short
// texts, so the keys of many records are a handful of objects. Holds the keys
// it remembers, so that none of them is freed and another made at its address.
class KeyCache {
public:
    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache() {
        for (Slot& s : slots_) Py_XDECREF(s.key);
    }
    int operator()(PyObject* key) {
        constexpr size_t mask = kSlots - 1;
        size_t i = (reinterpret_cast<uintptr_t>(key) >> 4) & mask;
        for (; slots_[i].key; i = (i + 1) & mask)
            if (slots_[i].key == key) return slots_[i].index;
        const int k = key_index(key);
        if (used_ < kSlots / 2) {
            Py_INCREF(key);
            slots_[i] = {key, k};
            ++used_;
        }
        return k;
    }

private:
    static constexpr size_t kSlots = 1024;
    struct Slot {
        PyObject* key = nullptr;
        int index = -1;
    };
    std::array<Slot, kSlots> slots_{};
    size_t used_ = 0;
};

// A record read member by member (kx::json::Reader::read_ascii_members): the
// last value of a key is the one a decoded record holds, and an array or
// object is made the first time it is looked at.
class MemberSource {
public:
    MemberSource(kx::json::Reader& reader, KeyCache& keys, const char* data, const kx::json::Reader::Members& members)
        : reader_(reader), data_(data), members_(members.items), index_(members_.size()), made_(members_.size()) {
        last_.fill(-1);
        for (size_t i = 0; i < members_.size(); ++i) {
            int k = keys(members_[i].key);
            index_[i] = k;
            if (k >= 0) last_[k] = static_cast<int>(i);
        }
    }
    py::object get(Key k) { return last_[k] < 0 ? py::object() : value(static_cast<size_t>(last_[k])); }
    Py_ssize_t trailing() const {
        Py_ssize_t n = 0;
        for (int k : index_) n += k < 0 || k >= kDroppedKeys;
        return n;
    }
    // Whether get(k) is absent or a scalar (no array or object).
    bool plain(Key k) const {
        if (last_[k] < 0) return true;
        const kx::json::Reader::Member& m = members_[last_[k]];
        if (m.value) return !PyList_CheckExact(m.value) && !PyDict_CheckExact(m.value);
        return data_[m.begin] != '{' && data_[m.begin] != '[';
    }
    // Each member in order but the leading and dropped keys: put one after
    // the other into a dict, a repeated key keeps its first place and takes
    // its last value, as in the decoded record.
    template <typename F>
    void each(F&& f) {
        for (size_t i = 0; i < members_.size(); ++i) {
            if (index_[i] >= 0 && index_[i] < kDroppedKeys) continue;
            f(py::handle(members_[i].key), value(i));
        }
    }

private:
    py::object value(size_t i) {
        const kx::json::Reader::Member& m = members_[i];
        if (m.value) return py::reinterpret_borrow<py::object>(m.value);
        if (!made_[i]) {
            made_[i] = py::reinterpret_steal<py::object>(reader_.read_ascii(data_ + m.begin, m.end - m.begin));
            if (!made_[i]) throw std::runtime_error("a value checked before was not read");
        }
        return made_[i];
    }

    kx::json::Reader& reader_;
    const char* data_;
    const std::vector<kx::json::Reader::Member>& members_;
    std::vector<int> index_;
    std::vector<py::object> made_;
    std::array<int, kKeyCount> last_;
};

// A record handed over by the scan (the exact image of its line: a dict of
// str keys and JSON values, nothing of which runs code when looked at), read
// in one walk of its members instead of a lookup for each key normalisation
// asks for: the value of each key that normalisation reads, and the members
// in order with the index of their key. Made through `of`, which gives
// nothing for a dict with a key that is no exact str (read as RecordSource).
class ImageSource {
public:
    // The walk's members: key, value (both borrowed from the dict, which is
    // not changed while the source is used) and the key's index, or -1.
    struct Member {
        PyObject* key;
        PyObject* value;
        int index;
    };

    static bool of(PyObject* dict, KeyCache& keys, std::vector<Member>& members, ImageSource& out) {
        members.clear();
        out.last_.fill(nullptr);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(dict, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return false;
            const int index = keys(k);
            if (index >= 0) out.last_[index] = v;
            members.push_back({k, v, index});
        }
        out.members_ = &members;
        return true;
    }

    py::object get(Key k) const {
        return last_[k] ? py::reinterpret_borrow<py::object>(last_[k]) : py::object();
    }
    Py_ssize_t trailing() const {
        Py_ssize_t n = 0;
        for (const Member& m : *members_) n += m.index < 0 || m.index >= kDroppedKeys;
        return n;
    }
    bool plain(Key k) const {
        PyObject* v = last_[k];
        return !v || (!PyList_CheckExact(v) && !PyDict_CheckExact(v));
    }
    template <typename F>
    void each(F&& f) const {
        for (const Member& m : *members_) {
            if (m.index >= 0 && m.index < kDroppedKeys) continue;
            f(py::handle(m.key), py::handle(m.value));
        }
    }

private:
    std::array<PyObject*, kKeyCount> last_{};
    const std::vector<Member>* members_ = nullptr;
};

// The first of the keys whose value is non-empty; else the last key's value
// as it is (a null object when absent).
template <typename Source>
py::object first_non_empty(Source& src, std::initializer_list<Key> keys) {
    py::object v;
    for (Key k : keys) {
        v = src.get(k);
        if (non_empty(v)) return v;
    }
    return v;
}

py::object or_none(py::object v) { return v ? v : py::object(py::none()); }

// The source's value of `key` when non-empty, else the metadata's `meta_key`
// (the metadata read only then).
template <typename Source>
py::object with_metadata(Source& src, py::object& metadata, Key key, py::handle meta_key) {
    py::object v = src.get(key);
    if (non_empty(v)) return v;
    // An absent metadata reads as an empty one: it gives nothing.
    static PyObject* const absent = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));  // private
    if (!metadata) {
        metadata = src.get(kMetadata);
        if (!metadata) metadata = py::reinterpret_borrow<py::object>(absent);
    }
    if (metadata.ptr() == absent) return py::object();
    return get(metadata, meta_key);
}

template <typename Source>
py::object normalized(Source& node) {
    py::object id = first_non_empty(node, {kNodeId, kId, kFeatureId});
    if (!non_empty(id)) return py::none();
    py::object metadata;  // read on first need
    // Made at its final size: a dict given its keys one by one would move
    // every entry to a bigger table twice or three times on the way.
    py::dict out = kx::steal<py::dict>(kx::compat::presized_dict(kLeadingKeys + node.trailing()));
    put(out, KX_NAME("node_id"), id);
    put(out, KX_NAME("repo_relative_path"), or_none(first_non_empty(node, {kRepoRelativePath, kFile, kPromptFile})));
    put(out, KX_NAME("qualified_name"), or_none(first_non_empty(node, {kQualifiedName, kName, kVariableName})));
    put(out, KX_NAME("prompt_reference"),
        or_none(with_metadata(node, metadata, kPromptReference, KX_NAME("prompt_reference"))));
    put(out, KX_NAME("prompt_file"), or_none(with_metadata(node, metadata, kPromptFile, KX_NAME("prompt_file"))));
    put(out, KX_NAME("function_context"), or_none(first_non_empty(node, {kFunctionContext, kClassContext})));
    put(out, KX_NAME("node_type"), or_none(first_non_empty(node, {kNodeType, kType, kRole, kCallType})));
    put(out, KX_NAME("raw_hash"), or_none(with_metadata(node, metadata, kRawHash, KX_NAME("prompt_hash"))));
    put(out, KX_NAME("normalized_hash"),
        or_none(with_metadata(node, metadata, kNormalizedHash, KX_NAME("prompt_hash_normalized"))));
    put(out, KX_NAME("template_normalized_hash"), or_none(node.get(kTemplateNormalizedHash)));
    node.each([&](py::handle key, py::handle value) { put(out, key, value); });
    return std::move(out);
}

class Loader {
public:
    explicit Loader(const Ops& ops) : ops_(ops) {}

    void record(py::handle rec) {
        py::object stage = get(rec, KX_NAME("stage"));
        if ((str_is(stage, "call_graph") || str_is(stage, "global_call_graph")) && record_has(rec, KX_NAME("nodes"))) {
            for (py::handle entry : object_list(item(rec, KX_NAME("nodes")), "nodes"))
                if (py::object node = graph_node(entry)) offer(node);
            return;
        }
        if (str_is(stage, "global_metadata") && record_has(rec, KX_NAME("prompt_definitions"))) {
            for (py::handle def : object_list(item(rec, KX_NAME("prompt_definitions")), "prompt_definitions")) {
                py::dict node = prompt_constant_node(def);
                py::handle id = PyDict_GetItem(node.ptr(), KX_NAME("node_id").ptr());
                if (!seen_contains(id)) accept(node, id);
            }
            return;
        }
        if ((str_is(stage, "context") || str_is(stage, "detection")) && record_has(rec, KX_NAME("feature_id"))) {
            if (str_is(stage, "detection") && str_is(get(rec, KX_NAME("call_type")), "prompt.definition")) return;
            offer(normalize(rec));
            return;
        }
        if (record_has(rec, KX_NAME("node_id")) || record_has(rec, KX_NAME("id"))) offer(normalize(rec));
    }

    py::list result() const { return nodes_; }

    // Whether a call-graph record may be taken node by node as it is read
    // (only while normalising runs natively: it is then free of side effects).
    bool takes_graph_nodes() const { return !ops_.normalize_ast_node; }

    // The normalised node of one entry of a call-graph record's "nodes" that
    // would be taken if offered now; null for one that would not (the
    // assignment of a prompt, no identifier, or one already taken).
    py::object graph_node(py::handle entry) {
        py::object name = get(entry, KX_NAME("name"));
        bool assigned = name && PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
                        PyUnicode_READ_CHAR(name.ptr(), 0) == '=';
        if (assigned && str_is(get(entry, KX_NAME("call_type")), "prompt.definition")) return py::object();
        py::object node = normalize(entry);
        if (node.is_none()) return py::object();
        py::object id = item(node, KX_NAME("node_id"));
        if (!non_empty(id) || seen_contains(id)) return py::object();
        return node;
    }

    // The nodes that graph_node gave for a whole record, in order.
    void graph_nodes(const std::vector<py::object>& nodes) {
        for (const py::object& node : nodes) offer(node);
    }

    // graph_node for an entry read member by member, or walked once
    // (normalising natively).
    template <typename Source>
    py::object graph_node_of(Source& entry) {
        py::object name = entry.get(kName);
        bool assigned = name && PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
                        PyUnicode_READ_CHAR(name.ptr(), 0) == '=';
        if (assigned && str_is(entry.get(kCallType), "prompt.definition")) return py::object();
        py::object node = normalized(entry);
        if (node.is_none()) return py::object();
        py::object id = item(node, KX_NAME("node_id"));
        if (!non_empty(id) || seen_contains(id)) return py::object();
        return node;
    }

    // A record taken whole (see record), read member by member or handed
    // over as it is.
    template <typename Source>
    void offer_record(Source& rec) {
        offer(normalized(rec));
    }

    // Whether normalising gives no node that would be taken, seen from the
    // identifier alone: it has none, or one taken before. False whenever
    // that needs more than scalars.
    template <typename Source>
    bool known_entry(Source& src) {
        for (Key k : {kNodeId, kId, kFeatureId}) {
            if (!src.plain(k)) return false;  // an array or object: its truth and hash need it made
            py::object id = src.get(k);
            if (!non_empty(id)) continue;
            return PyUnicode_CheckExact(id.ptr()) && seen_contains(id);
        }
        return true;
    }

    // known_entry of a plain dict, each identifier key looked up once.
    bool known_dict_entry(PyObject* d) {
        for (Key k : {kNodeId, kId, kFeatureId}) {
            PyObject* id = PyDict_GetItemWithError(d, key_name(k));  // borrowed
            if (!id) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            if (PyList_CheckExact(id) || PyDict_CheckExact(id)) return false;
            if (!non_empty(id)) continue;
            return PyUnicode_CheckExact(id) && seen_contains(id);
        }
        return true;
    }

private:
    py::object normalize(py::handle source) {
        if (ops_.normalize_ast_node) return ops_.normalize_ast_node(source);
        return normalize_ast_node(source);
    }
    void offer(py::handle node) {
        if (node.is_none()) return;
        py::object id = item(node, KX_NAME("node_id"));
        if (non_empty(id) && !seen_contains(id)) accept(node, id);
    }
    bool seen_contains(py::handle id) {
        int r = PySet_Contains(seen_.ptr(), id.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    void accept(py::handle node, py::handle id) {
        nodes_.append(node);
        if (PySet_Add(seen_.ptr(), id.ptr()) < 0) throw py::error_already_set();
    }

    const Ops& ops_;
    py::list nodes_;
    py::set seen_;
};

// The stripped line as a str, or null when it is blank.
py::object stripped(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* o = text.ptr();
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    while (start < end && kx::text::is_space(PyUnicode_READ(kind, data, start))) ++start;
    while (end > start && kx::text::is_space(PyUnicode_READ(kind, data, end - 1))) --end;
    if (start == end) return py::object();
    return kx::steal(PyUnicode_Substring(o, start, end));
}

// The JSON value that fills the whole (stripped) line, read by the decoder's
// scanner; null, with no error set, when the scanner fails or stops early.
PyObject* scan_whole(py::handle scan_once, py::handle line) {
    if (!scan_once || scan_once.is_none()) return nullptr;
    PyObject* r = PyObject_CallFunction(scan_once.ptr(), "On", line.ptr(), Py_ssize_t(0));
    if (!r) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* value = nullptr;
    if (PyTuple_Check(r) && PyTuple_GET_SIZE(r) == 2 &&
        PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1)) == PyUnicode_GET_LENGTH(line.ptr())) {
        value = PyTuple_GET_ITEM(r, 0);
        Py_INCREF(value);
    }
    PyErr_Clear();
    Py_DECREF(r);
    return value;
}

void warn_line(Py_ssize_t number, py::handle description) {
    py::str head(std::string("Warning: Skipping invalid JSON at line ") + std::to_string(number) + ": ");
    kx::print(concat(head, description));
}

}  // namespace

py::object normalize_ast_node(py::handle node) {
    RecordSource src{node};
    return normalized(src);
}

namespace {

// Every line of the scanner's output, in order, numbered from 1: its JSON
// record, when it is one, goes to the loader; an invalid line gets its
// warning. Lines come either as bytes (read from the file) or as parts of a
// text already decoded; both give the same records and warnings.
class LineLoader {
public:
    explicit LineLoader(const Ops& ops)
        : loader_(ops),
          loads_(kx::cached_module("json").attr("loads")),
          decode_error_(kx::cached_module("json").attr("JSONDecodeError")),
          native_(kx::json::own_loads()) {
        scan_once_ = py::getattr(kx::cached_module("json"), "_default_decoder", py::none());
        scan_once_ = scan_once_.is_none() ? py::object() : py::getattr(scan_once_, "scan_once", py::none());
    }

    // One line of valid UTF-8 bytes, without its end (`ascii` when the whole
    // file is known to be ASCII).
    void bytes_line(const char* data, size_t size, bool ascii) {
        ++number_;
        ascii = ascii || kx::text::is_ascii(std::string_view(data, size));
        if (native_ && ascii && loader_.takes_graph_nodes() && member_line(data, size)) return;
        if (native_ && ascii && size >= kLongLine && loader_.takes_graph_nodes() && graph_line(data, size)) return;
        PyObject* rec = native_ && ascii ? reader_.read_ascii(data, size) : nullptr;
        if (rec) return take(rec);
        py::object text = ascii ? py::object(kx::make_str(std::string_view(data, size)))
                                : py::reinterpret_steal<py::object>(
                                      PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict"));
        if (!text) throw py::error_already_set();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        if (!ascii && native_) {
            if ((rec = reader_.read(text.ptr(), 0, n))) return take(rec);
        }
        slow(text, 0, n);
    }

    // The characters [start, end) of a decoded text (a line without its end).
    void text_line(py::handle text, Py_ssize_t start, Py_ssize_t end) {
        ++number_;
        // A line that holds one JSON value (with JSON white space around it)
        // is read natively, straight from the text; any other goes the way of
        // its stripped text.
        PyObject* rec = native_ ? reader_.read(text.ptr(), start, end) : nullptr;
        if (rec) return take(rec);
        slow(text, start, end);
    }

    // A record the scan handed over in place of its line, the exact image of
    // it (see load_ast_nodes): taken as member_line takes the line's decoded
    // record, which it equals.
    void handed(py::handle rec) {
        ++number_;
        if (!PyDict_CheckExact(rec.ptr())) return take(rec.inc_ref().ptr());
        py::object stage = get(rec, KX_NAME("stage"));
        if ((str_is(stage, "call_graph") || str_is(stage, "global_call_graph")) && has(rec, KX_NAME("nodes"))) {
            py::object nodes = item(rec, KX_NAME("nodes"));
            if (!PyList_CheckExact(nodes.ptr())) return loader_.record(rec);  // its TypeError
            std::vector<py::object> taken;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.ptr()); ++i) {
                py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(nodes.ptr(), i));
                if (!PyDict_CheckExact(entry.ptr())) return loader_.record(rec);
                // Most entries were taken before: their identifier is looked
                // up alone before any walk.
                if (loader_.known_dict_entry(entry.ptr())) continue;
                ImageSource image;
                if (ImageSource::of(entry.ptr(), keys_, members_, image)) {
                    if (py::object n = loader_.graph_node_of(image)) taken.push_back(std::move(n));
                    continue;
                }
                if (py::object n = loader_.graph_node(entry)) taken.push_back(std::move(n));
            }
            loader_.graph_nodes(taken);
            return;
        }
        if (str_is(stage, "global_metadata") && has(rec, KX_NAME("prompt_definitions"))) return loader_.record(rec);
        const bool record =
            (str_is(stage, "context") || str_is(stage, "detection")) && has(rec, KX_NAME("feature_id"));
        if (record && str_is(stage, "detection") && str_is(get(rec, KX_NAME("call_type")), "prompt.definition"))
            return;
        if (record || has(rec, KX_NAME("node_id")) || has(rec, KX_NAME("id"))) {
            ImageSource image;
            if (ImageSource::of(rec.ptr(), keys_, members_, image)) {
                if (!loader_.known_entry(image)) loader_.offer_record(image);
                return;
            }
            RecordSource src{rec};
            if (!loader_.known_entry(src)) loader_.offer_record(src);
        }
    }

    py::list result() const { return loader_.result(); }

private:
    // The repository's call graph comes as one line of a hundred MB and more,
    // whose decoded record would cost several times that, while only its
    // nodes are wanted, and of those only the ones not taken before. Such a
    // line is read member by member and element by element, each value let
    // go once looked at. Taken this way only when the line is one JSON object
    // whose first member is the stage of a call graph, with one "nodes" array
    // of objects and no second "stage": then the nodes taken are those of the
    // decoded record. Any other line (malformed ones included) is left to the
    // reading of the whole line, with nothing taken.
    static constexpr size_t kLongLine = size_t(1) << 20;

    struct Cursor {
        const char* p;
        const char* end;
        kx::json::Reader& reader;

        int peek() const { return p < end ? static_cast<unsigned char>(*p) : -1; }
        void space() {
            while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
        }
        // The value at the position (never the last one of the line).
        py::object value() {
            size_t used = 0;
            PyObject* v = reader.read_ascii_prefix(p, static_cast<size_t>(end - p), used);
            if (!v) return py::object();
            p += used;
            return py::reinterpret_steal<py::object>(v);
        }
        // `"key" :` and the white space after it.
        py::object key() {
            if (peek() != '"') return py::object();
            py::object k = value();
            if (!k || !PyUnicode_CheckExact(k.ptr())) return py::object();
            space();
            if (peek() != ':') return py::object();
            ++p;
            space();
            return k;
        }
    };

    bool graph_line(const char* data, size_t size) {
        Cursor c{data, data + size, reader_};
        c.space();
        if (c.peek() != '{') return false;
        ++c.p;
        c.space();
        py::object key = c.key();
        if (!key || !str_is(key, "stage")) return false;
        py::object stage = c.value();
        if (!str_is(stage, "call_graph") && !str_is(stage, "global_call_graph")) return false;
        std::vector<py::object> taken;
        bool nodes_seen = false;
        for (;;) {
            c.space();
            if (c.peek() == '}') break;
            if (c.peek() != ',') return false;
            ++c.p;
            c.space();
            key = c.key();
            if (!key || str_is(key, "stage")) return false;
            const bool nodes = str_is(key, "nodes");
            if (nodes && nodes_seen) return false;
            nodes_seen = nodes_seen || nodes;
            if (c.peek() != '[') {
                if (nodes || !c.value()) return false;
                continue;
            }
            ++c.p;
            c.space();
            for (bool first = true;; first = false) {
                if (c.peek() == ']') {
                    ++c.p;
                    break;
                }
                if (!first) {
                    if (c.peek() != ',') return false;
                    ++c.p;
                    c.space();
                }
                py::object v = c.value();
                if (!v) return false;
                if (nodes) {
                    if (!PyDict_Check(v.ptr())) return false;
                    if (py::object node = loader_.graph_node(v)) taken.push_back(std::move(node));
                }
                c.space();
            }
        }
        ++c.p;
        c.space();
        if (c.p != c.end || !nodes_seen) return false;
        loader_.graph_nodes(taken);
        return true;
    }

    // Most of what the scanner writes is never taken: the edges and summaries
    // of the call graphs, the repository-wide call graph's nodes (each one
    // taken before from its file's graph), workflows and the repository-wide
    // records. A line of one JSON object is read member by member, its arrays
    // and objects checked but made only where the loader would look at them:
    // the nodes of a call graph, each made only when its identifier was not
    // taken before, and every member of a record that is taken whole. The
    // loader then sees what it would see of the decoded record. False, with
    // nothing taken, for a line not read this way (not one object, or one the
    // reader leaves to json.loads in part or whole).
    bool member_line(const char* data, size_t size) {
        kx::json::Reader::Members top;
        size_t used = 0;
        if (!reader_.read_ascii_members(data, size, 1, top, used, make_of(data, size))) return false;
        for (size_t i = used; i < size; ++i)
            if (data[i] != ' ' && data[i] != '\t' && data[i] != '\n' && data[i] != '\r') return false;
        using Member = kx::json::Reader::Member;
        auto scalar = [](const Member* m) { return m ? py::handle(m->value) : py::handle(); };
        py::handle stage = scalar(top.last("stage"));
        if ((str_is(stage, "call_graph") || str_is(stage, "global_call_graph")) && top.last("nodes")) {
            const Member* nodes = top.last("nodes");
            if (nodes->value || data[nodes->begin] != '[') return whole(data, top);  // its TypeError
            std::vector<py::object> taken;
            if (!graph_entries(data, nodes->begin, nodes->end, taken)) return whole(data, top);
            loader_.graph_nodes(taken);
            return true;
        }
        if (str_is(stage, "global_metadata") && top.last("prompt_definitions")) return whole(data, top);
        const bool record = (str_is(stage, "context") || str_is(stage, "detection")) && top.last("feature_id");
        if (record && str_is(stage, "detection") && str_is(scalar(top.last("call_type")), "prompt.definition"))
            return true;
        if (record || top.last("node_id") || top.last("id")) {
            MemberSource src(reader_, keys_, data, top);
            if (!loader_.known_entry(src)) loader_.offer_record(src);
        }
        return true;
    }

    // What a line's members are made of: all of each value for a line that
    // starts as the scanner writes a detection or a context record (mostly
    // taken whole, each array and object then wanted), else the scalars,
    // the arrays and objects only checked until looked at. Either way the
    // record is read as it is decoded; this only spares reading a value twice.
    static kx::json::Reader::Make make_of(const char* data, size_t size) {
        auto starts = [&](std::string_view head) {
            return size >= head.size() && std::memcmp(data, head.data(), head.size()) == 0;
        };
        if (starts(R"({"stage": "detection", )") || starts(R"({"stage": "context", )"))
            return kx::json::Reader::Make::all;
        return kx::json::Reader::Make::scalars;
    }

    // The dict json.loads gives for an object read member by member: a
    // repeated key keeps its first place and takes the last value.
    py::dict made(const char* data, const kx::json::Reader::Members& members) {
        py::dict d;
        for (const kx::json::Reader::Member& m : members.items) {
            py::object v = m.value ? py::reinterpret_borrow<py::object>(m.value)
                                   : py::reinterpret_steal<py::object>(reader_.read_ascii(data + m.begin, m.end - m.begin));
            if (!v) throw std::runtime_error("a value checked before was not read");
            if (PyDict_SetItem(d.ptr(), m.key, v.ptr()) < 0) throw py::error_already_set();
        }
        return d;
    }

    bool whole(const char* data, const kx::json::Reader::Members& members) {
        take(made(data, members).release().ptr());
        return true;
    }

    // The entries of a call graph's "nodes" at data[begin, end) (an array
    // checked before): what graph_node gives for each, in `taken`; false for
    // an entry that is no object (the record's own reading then fails).
    bool graph_entries(const char* data, size_t begin, size_t end, std::vector<py::object>& taken) {
        const char* p = data + begin + 1;
        const char* stop = data + end;
        auto space = [&] {
            while (p < stop && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
        };
        kx::json::Reader::Members entry;
        space();
        if (*p == ']') return true;
        for (;;) {
            size_t used = 0;
            // Most entries of the repository-wide graph were taken before:
            // no value is made until the identifier is looked at.
            if (*p != '{' || !reader_.read_ascii_members(p, static_cast<size_t>(stop - p), 3, entry, used,
                                                         kx::json::Reader::Make::none))
                return false;
            MemberSource src(reader_, keys_, p, entry);
            p += used;
            if (!loader_.known_entry(src))
                if (py::object n = loader_.graph_node_of(src)) taken.push_back(std::move(n));
            space();
            if (*p == ']') return true;
            ++p;  // the comma
            space();
        }
    }

    void slow(py::handle text, Py_ssize_t start, Py_ssize_t end) {
        py::object line = stripped(text, start, end);
        if (!line) return;
        // The decoder's scanner reads most lines directly; a line it does
        // not read whole goes through json.loads, for its result or its error.
        PyObject* rec = scan_whole(scan_once_, line);
        if (!rec) rec = PyObject_CallOneArg(loads_.ptr(), line.ptr());
        if (!rec) {
            if (!PyErr_ExceptionMatches(decode_error_.ptr())) throw py::error_already_set();
            py::error_already_set e;
            warn_line(number_, kx::str_of(e.value()));
            return;
        }
        take(rec);
    }

    void take(PyObject* rec) {
        py::object record = py::reinterpret_steal<py::object>(rec);
        if (!PyDict_Check(rec)) {
            // Valid JSON that is no record is passed over like a line that is no JSON.
            warn_line(number_, py::str("Expecting object: line 1 column 1 (char 0)"));
            return;
        }
        loader_.record(record);
    }

    Loader loader_;
    py::object loads_, decode_error_, scan_once_;
    const bool native_;
    kx::json::Reader reader_;
    KeyCache keys_;
    std::vector<ImageSource::Member> members_;  // of the handed record being read
    Py_ssize_t number_ = 0;
};

[[noreturn]] void raise_read_error(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// True when the rest of the descriptor's content is valid UTF-8 (the
// interpreter's strict decoder), read in blocks without holding more than one;
// `ascii` tells whether it is all ASCII.
bool valid_utf8_content(int fd, bool& ascii) {
    ascii = true;
    constexpr size_t kBlock = size_t(1) << 20;
    std::string buf;
    size_t carried = 0;  // the start of a character cut at the end of the last block
    for (;;) {
        buf.resize(carried + kBlock);
        ssize_t got = ::read(fd, &buf[carried], kBlock);
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_read_error(errno);
        }
        if (got == 0) return carried == 0;
        size_t n = carried + static_cast<size_t>(got);
        carried = 0;
        if (kx::text::is_ascii(std::string_view(buf.data(), n))) continue;
        ascii = false;
        Py_ssize_t consumed = 0;
        PyObject* s = PyUnicode_DecodeUTF8Stateful(buf.data(), static_cast<Py_ssize_t>(n), "strict", &consumed);
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        Py_DECREF(s);
        carried = n - static_cast<size_t>(consumed);
        std::memmove(&buf[0], buf.data() + consumed, carried);
    }
}

// The whole file read as one text first: for a descriptor number given in
// place of a path, and for content that is not valid UTF-8, whose error
// then comes from reading the text exactly as open(...).read() raises it.
py::list load_whole(const Ops& ops, py::handle ast_path) {
    py::str text = kx::files::read_text_utf8(ast_path);
    LineLoader lines(ops);
    PyObject* o = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    Py_ssize_t start = 0;
    while (start < n) {
        Py_ssize_t end = PyUnicode_FindChar(o, '\n', start, n, 1);
        if (end == -2) throw py::error_already_set();
        if (end < 0) end = n;
        lines.text_line(text, start, end);
        start = end + 1;
    }
    return lines.result();
}

// A fresh copy of a JSON value: each array and object copied, the rest
// (immutable) shared.
py::object fresh(py::handle v) {
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o)) {
        const Py_ssize_t n = PyList_GET_SIZE(o);
        py::list copy(n);
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(copy.ptr(), i, fresh(PyList_GET_ITEM(o, i)).release().ptr());
        return std::move(copy);
    }
    if (PyDict_CheckExact(o)) {
        py::dict copy;
        Py_ssize_t pos = 0;
        PyObject *k, *item;
        while (PyDict_Next(o, &pos, &k, &item))
            if (PyDict_SetItem(copy.ptr(), k, fresh(item).ptr()) < 0) throw py::error_already_set();
        return std::move(copy);
    }
    return py::reinterpret_borrow<py::object>(v);
}

// The scan's records for the file at `ast_path`, when the scan left them in
// this pipeline run for that very file (kx::handoff) and they may be taken:
// where the file would be read natively member by member (json.loads and
// the normalisation are the module's own). Each is a record whose line is
// its exact image, or the (start, end) byte offsets of a line to read.
py::object handed_records(const Ops& ops, py::handle ast_path) {
    if (!kx::handoff::open()) return py::object();
    py::object handed = kx::handoff::take(kx::kit_files::kAstOutput, ast_path);
    if (!handed || !PyList_CheckExact(handed.ptr()) || !kx::json::own_loads() || ops.normalize_ast_node)
        return py::object();
    return handed;
}

// The nodes of the handed records, line by line as the file gives them (its
// descriptor `fd` for the lines to read); each record let go once taken (the
// list is its last holder). The records may share arrays and objects
// (between the nodes of two records, or two members of one) where the file
// gives each its own: when the nodes may be changed later (they go back to
// a caller, or on to functions a caller replaced), each node's arrays and
// objects are copied.
py::list load_handed(const Ops& ops, int fd, py::handle records, bool for_merge) {
    LineLoader lines(ops);
    std::string line;
    PyObject* list = records.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        py::object rec = py::reinterpret_steal<py::object>(PyList_GET_ITEM(list, i));
        Py_INCREF(Py_None);
        PyList_SET_ITEM(list, i, Py_None);
        if (!kx::handoff::is_span(rec.ptr())) {
            lines.handed(rec);
            continue;
        }
        try {
            kx::handoff::read_span(fd, rec.ptr(), line);
        } catch (const std::system_error& e) {
            raise_read_error(e.code().value());
        }
        lines.bytes_line(line.data(), line.size(), false);
    }
    py::list nodes = lines.result();
    if (!for_merge || !ops.all_native_but_loading()) {
        for (py::handle node : nodes) {
            if (!PyDict_CheckExact(node.ptr())) continue;
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(node.ptr(), &pos, &k, &v))  // values replaced, the keys kept
                if (PyList_CheckExact(v) || PyDict_CheckExact(v))
                    if (PyDict_SetItem(node.ptr(), k, fresh(v).ptr()) < 0) throw py::error_already_set();
        }
    }
    return nodes;
}

}  // namespace

py::list load_ast_nodes(const Ops& ops, py::handle ast_path, bool for_merge) {
    if (PyLong_Check(ast_path.ptr())) return load_whole(ops, ast_path);
    int fd = kx::files::open_for_reading(ast_path);
    kx::files::Fd closer(fd);
    // Inside a pipeline run, the scan's records come from memory (taken once
    // the file is open: it is then the one they were left for).
    if (py::object handed = handed_records(ops, ast_path)) return load_handed(ops, fd, handed, for_merge);
    // The file is read twice in blocks, never whole: a first pass makes sure
    // that it decodes, so that a file that does not fails before any line is
    // taken, as a whole read fails; the second takes its lines.
    bool ascii = false;
    if (!valid_utf8_content(fd, ascii)) return load_whole(ops, ast_path);
    if (::lseek(fd, 0, SEEK_SET) < 0) raise_read_error(errno);
    LineLoader lines(ops);
    kx::files::LineReader reader(fd);
    std::string_view line;
    try {
        while (reader.next(line)) lines.bytes_line(line.data(), line.size(), ascii);
    } catch (const std::system_error& e) {
        raise_read_error(e.code().value());
    }
    return lines.result();
}

}  // namespace kx::merger
