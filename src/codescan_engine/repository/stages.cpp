// The output records of a repository scan: the file-level records of every
// analysed file and the six global records.
#include "repository/internal.hpp"

#include "scanner_core.hpp"

#include <algorithm>
#include <vector>

namespace kx::scan::repo {

namespace {

// Only a str equal to `t` matches; None or any other object is false, so every other emit_mode
// leads to both the file-level and the global records.
bool mode_is(py::handle mode, const char* t) {
    return PyUnicode_Check(mode.ptr()) && PyUnicode_CompareWithASCIIString(mode.ptr(), t) == 0;
}

// Truthiness of the attribute as Python judges it; a missing attribute raises through getattr
// rather than counting as false.
bool flag(py::handle self, py::handle name) { return kx::truthy(py::getattr(self, name)); }

// {"stage": kind, "file": file, **item}
py::dict file_record(py::handle kind, py::handle file, py::handle element) {
    // "stage" and "file" go in first and the item's keys are merged over them, so an item that has
    // its own "stage" or "file" key replaces these two values.
    py::dict d = record({{KX_NAME("stage"), kind}, {KX_NAME("file"), file}});
    if (PyDict_Check(element.ptr())) {
        if (PyDict_Update(d.ptr(), element.ptr()) < 0) throw py::error_already_set();
    } else {
        // A non-dict item goes through PyDict_Merge with override 1, which reads it through its
        // keys() and item lookup.
        if (PyDict_Merge(d.ptr(), element.ptr(), 1) < 0) throw py::error_already_set();
    }
    return d;
}


// Copies any iterable into a new list and sorts it in place, so a dict gives its sorted keys;
// elements that cannot be compared raise TypeError from the sort.
py::list sorted_of(py::handle iterable) {
    py::list l = kx::steal<py::list>((PySequence_List(iterable.ptr())));
    if (PyList_Sort(l.ptr()) < 0) throw py::error_already_set();
    return l;
}

void count_up(py::dict& counts, py::handle key) {
    // GetItemWithError tells a missing key (null, no error) from a failed lookup, which is
    // re-raised. For example, an absent key is stored as 1, and a stored 1 becomes 2.
    PyObject* v = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    counts[key] = py::int_(v ? PyLong_AsSsize_t(v) + 1 : 1);
}

py::object first_chars(py::handle value, Py_ssize_t n) {
    // value[:n] through the object's own item lookup with a slice; for a str of 250 code points
    // and n 100 this gives the first 100, and a shorter text comes back whole.
    return kx::steal(PyObject_GetItem(value.ptr(), py::slice(py::none(), py::int_(n), py::none()).ptr()));
}

// The prompt usage of a detection's metadata: the prompt text or, without
// one, the prompt facts that the metadata extraction and the cross-file
// resolution record (pattern, template, variable, reference and hashes).
// Null when the metadata names no prompt.
// The keys of the metadata that name a prompt, in the order they are read.
const py::handle* preview_keys() {
    // The order matters: the first of these keys present in the metadata supplies the preview. The
    // array is built once, on the first call.
    static const py::handle keys[] = {KX_NAME("prompt"), KX_NAME("prompt_pattern"), KX_NAME("prompt_template_pattern"),
                                      KX_NAME("prompt_template_var"), KX_NAME("prompt_reference")};
    return keys;
}
// Must equal the number of entries in preview_keys(); the loops below index the arrays by it.
constexpr int kPreviewKeys = 5;
const py::handle* hash_keys() {
    static const py::handle keys[] = {KX_NAME("prompt_hash"), KX_NAME("prompt_template_hash")};
    return keys;
}
// Must equal the number of entries in hash_keys().
constexpr int kHashKeys = 2;

// "<role>_prompt_pattern" / "<role>_prompt_hash" of a messages list: 1 for a
// pattern, 2 for a hash, else 0.
int role_prompt_key(PyObject* key) {
    // Tailmatch with direction 1 tests the suffix. For example, "system_prompt_pattern" gives 1,
    // "user_prompt_hash" gives 2, and "prompt_pattern" gives 0 because it lacks the leading
    // underscore of the suffix.
    bool is_pattern = PyUnicode_Tailmatch(key, KX_NAME("_prompt_pattern").ptr(), 0, PY_SSIZE_T_MAX, 1) == 1;
    bool is_hash = PyUnicode_Tailmatch(key, KX_NAME("_prompt_hash").ptr(), 0, PY_SSIZE_T_MAX, 1) == 1;
    if (is_pattern && PyUnicode_CompareWithASCIIString(key, "prompt_template_pattern") != 0) return 1;
    if (is_hash && PyUnicode_CompareWithASCIIString(key, "prompt_template_hash") != 0) return 2;
    return 0;
}

// prompt_usage's reading of a plain dict whose keys are all plain str, in one
// pass over it; false (nothing found) for any other mapping.
bool read_prompt_keys(py::handle md, bool& any, py::object& preview, py::object& found_hash) {
    // This fast path reads the dict once with PyDict_Next and writes the outputs only after the
    // loop. A false return, including an early one at a non-str key, therefore leaves `any`,
    // `preview` and `found_hash` untouched. by_key holds borrowed values, indexed first by preview
    // key and then by hash key.
    if (!PyDict_CheckExact(md.ptr())) return false;
    PyObject* by_key[kPreviewKeys + kHashKeys] = {};
    PyObject *role_pattern = nullptr, *role_hash = nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(md.ptr(), &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return false;
        bool named = false;
        for (int i = 0; i < kPreviewKeys + kHashKeys && !named; ++i) {
            PyObject* want = (i < kPreviewKeys ? preview_keys()[i] : hash_keys()[i - kPreviewKeys]).ptr();
            // The identity test finds the interned key cheaply; the length check avoids a full
            // compare for most other keys.
            if (k == want || (PyUnicode_GET_LENGTH(k) == PyUnicode_GET_LENGTH(want) && PyUnicode_Compare(k, want) == 0)) {
                by_key[i] = v;
                named = true;
            }
        }
        if (named) continue;
        int r = role_prompt_key(k);
        // Only the first role key in dict iteration order is kept, the same one the mapping path's
        // key loop reaches first.
        if (r == 1 && !role_pattern) role_pattern = v;
        if (r == 2 && !role_hash) role_hash = v;
    }
    // Fixed keys fill the slots in key order before the role keys, so an explicit "prompt" or
    // "prompt_hash" takes precedence over any "<role>_..." key.
    for (int i = 0; i < kPreviewKeys + kHashKeys; ++i) {
        if (!by_key[i]) continue;
        // A key counts as a prompt as soon as it is present, even when its value is empty or None.
        any = true;
        py::object& slot = i < kPreviewKeys ? preview : found_hash;
        if (!slot) slot = py::reinterpret_borrow<py::object>(by_key[i]);
    }
    if (role_pattern) {
        any = true;
        if (!preview) preview = py::reinterpret_borrow<py::object>(role_pattern);
    }
    if (role_hash) {
        any = true;
        if (!found_hash) found_hash = py::reinterpret_borrow<py::object>(role_hash);
    }
    return true;
}

void usage_keys_of_mapping(py::handle md, bool& any, py::object& preview, py::object& found_hash);

py::object prompt_usage(py::handle file, py::handle det, py::handle md, py::object& hash) {
    py::object preview, found_hash;
    bool any = false;
    // Any non-dict mapping, or a dict with a non-str key, is read through the mapping's own
    // methods instead, starting from empty outputs.
    if (!read_prompt_keys(md, any, preview, found_hash)) {
        any = false;
        preview = found_hash = py::object();
        usage_keys_of_mapping(md, any, preview, found_hash);
    }
    // A null object means there is no usage, and the caller skips it; `hash` is then left as it
    // was.
    if (!any) return py::object();
    // With no hash key, the hash is "" and the caller leaves it out of the unique hashes. For
    // example, a 250-character prompt yields a 100-character preview.
    hash = found_hash ? found_hash : py::str("");
    py::object shown = preview ? first_chars(text(preview), 100) : py::str("");
    return record({{KX_NAME("file"), file},
                   {KX_NAME("function"), get(det, KX_NAME("function"), KX_NAME(""))},
                   {KX_NAME("prompt_preview"), shown},
                   {KX_NAME("prompt_hash"), hash}});
}

// prompt_usage's reading of any mapping, through its own methods.
void usage_keys_of_mapping(py::handle md, bool& any, py::object& preview, py::object& found_hash) {
    // Same precedence as the fast path: fixed preview keys in order, then fixed hash keys, then
    // role keys in the mapping's iteration order.
    for (int i = 0; i < kPreviewKeys; ++i) {
        py::handle key = preview_keys()[i];
        if (has(md, key)) {
            any = true;
            if (!preview) preview = item(md, key);
        }
    }
    for (int i = 0; i < kHashKeys; ++i) {
        py::handle key = hash_keys()[i];
        if (has(md, key)) {
            any = true;
            if (!found_hash) found_hash = item(md, key);
        }
    }
    // Per-role prompts of a messages list: "<role>_prompt_pattern" / "<role>_prompt_hash".
    for (py::handle key : md) {
        // Non-str keys are skipped here, while the fast path gives up on them.
        if (!PyUnicode_Check(key.ptr())) continue;
        int r = role_prompt_key(key.ptr());
        if (r == 1) {
            any = true;
            if (!preview) preview = item(md, key);
        } else if (r == 2) {
            any = true;
            if (!found_hash) found_hash = item(md, key);
        }
    }
}

// Three passes: detections give usages, models and indexes; the constant table gives definitions
// of prompt-like names; "prompt.definition" detections give the remaining definitions. Definitions
// are keyed by (file, line), and the first writer wins, so a constant-table entry hides a
// detection at the same place.
py::dict global_metadata(py::handle self, py::handle provenance) {
    py::object file_results = py::getattr(self, KX_NAME("file_results"));
    py::list usages;
    py::set hashes, models, indexes;
    // One default dict is shared by every detection without metadata, so nothing may write to it.
    py::dict no_metadata;  // read only
    for (py::handle fr : file_results) {
        py::object file = item(fr, KX_NAME("file"));
        for (py::handle det : item(fr, KX_NAME("detections"))) {
            py::object md = get(det, KX_NAME("metadata"), no_metadata);
            py::object h;
            py::object usage = prompt_usage(file, det, md, h);
            if (usage) {
                usages.append(usage);
                if (kx::truthy(h)) hashes.add(h);
            }
            if (has(md, KX_NAME("model"))) models.add(item(md, KX_NAME("model")));
            if (has(md, KX_NAME("index_name"))) indexes.add(item(md, KX_NAME("index_name")));
        }
    }
    // A constant is kept when the last part of its dotted name contains one of these words; for
    // example "pkg.mod.SYSTEM_PROMPT" is kept through "SYSTEM" and "PROMPT".
    static const py::handle keywords[] = {KX_NAME("PROMPT"),      KX_NAME("TEMPLATE"), KX_NAME("RUBRIC"),
                                          KX_NAME("INSTRUCTION"), KX_NAME("SYSTEM"),   KX_NAME("MESSAGE"),
                                          KX_NAME("QUERY")};
    py::dict defs;
    py::object table = py::getattr(self, KX_NAME("constant_table"));
    for (py::handle key : table) {
        py::object entry = item(table, key);
        py::str key_text = text(key);
        // rsplit with maxsplit 1 gives one or two parts; for example "pkg.mod.PROMPT_A" gives
        // ["pkg.mod", "PROMPT_A"], and a key without "." gives itself.
        py::object parts = kx::steal(PyUnicode_RSplit(key_text.ptr(), KX_NAME(".").ptr(), 1));
        py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts.ptr(), PyList_GET_SIZE(parts.ptr()) - 1));
        bool related = false;
        for (py::handle k : keywords)
            if (contains(name, k)) related = true;
        if (!related) continue;
        // Entries missing file or line fall back to ("", 0), so all such entries collapse into the
        // first of them.
        py::tuple at = py::make_tuple(get(entry, KX_NAME("file"), KX_NAME("")), get(entry, KX_NAME("line"), py::int_(0)));
        if (has(defs, at)) continue;
        py::object value_hash = get(entry, KX_NAME("value_hash"), KX_NAME(""));
        py::dict d = record({{KX_NAME("name"), name},
                             {KX_NAME("qualified_name"), key},
                             {KX_NAME("file"), at[0]},
                             {KX_NAME("line"), at[1]},
                             {KX_NAME("hash"), value_hash},
                             {KX_NAME("raw_text"), get(entry, KX_NAME("content"), KX_NAME(""))}});
        py::object nh = get(entry, KX_NAME("value_hash_normalized"), KX_NAME(""));
        // The optional hashes are added only when truthy, so the record lacks the key instead of
        // holding "".
        if (kx::truthy(nh)) d[KX_NAME("normalized_hash")] = nh;
        py::object th = get(entry, KX_NAME("value_hash_template_normalized"), KX_NAME(""));
        if (kx::truthy(th)) d[KX_NAME("template_normalized_hash")] = th;
        defs[at] = d;
        if (kx::truthy(value_hash)) hashes.add(value_hash);
    }
    for (py::handle fr : file_results) {
        for (py::handle det : item(fr, KX_NAME("detections"))) {
            py::object ct = get(det, KX_NAME("call_type"), py::none());
            // Only call_type exactly equal to the str "prompt.definition" counts.
            if (!(PyUnicode_Check(ct.ptr()) && PyUnicode_CompareWithASCIIString(ct.ptr(), "prompt.definition") == 0))
                continue;
            // The location is taken from the detection's own "file" key, not from its file
            // result's.
            py::tuple at = py::make_tuple(get(det, KX_NAME("file"), KX_NAME("")), get(det, KX_NAME("line"), py::int_(0)));
            if (has(defs, at)) continue;
            py::object var = get(det, KX_NAME("variable_name"), KX_NAME(""));
            py::object raw_hash = get(det, KX_NAME("raw_hash"), KX_NAME(""));
            // qualified_name is function "." variable; for example "build" and "PROMPT" give
            // "build.PROMPT", and no function gives ".PROMPT".
            py::dict d = record({{KX_NAME("name"), var},
                                 {KX_NAME("qualified_name"),
                                  join({text(get(det, KX_NAME("function"), KX_NAME(""))), KX_NAME("."), text(var)})},
                                 {KX_NAME("file"), at[0]},
                                 {KX_NAME("line"), at[1]},
                                 {KX_NAME("hash"), raw_hash},
                                 {KX_NAME("is_fstring"), get(det, KX_NAME("is_fstring"), Py_False)},
                                 {KX_NAME("raw_text"), get(det, KX_NAME("raw_text"), KX_NAME(""))},
                                 {KX_NAME("normalized_text"), get(det, KX_NAME("normalized_text"), KX_NAME(""))}});
            py::object nh = get(det, KX_NAME("normalized_hash"), KX_NAME(""));
            if (kx::truthy(nh)) d[KX_NAME("normalized_hash")] = nh;
            py::object th = get(det, KX_NAME("template_normalized_hash"), KX_NAME(""));
            if (kx::truthy(th)) d[KX_NAME("template_normalized_hash")] = th;
            defs[at] = d;
            if (kx::truthy(raw_hash)) hashes.add(raw_hash);
        }
    }
    // Values come in insertion order: constant-table definitions in table order, then the
    // detection definitions.
    py::list definitions = kx::steal<py::list>((PyDict_Values(defs.ptr())));
    py::list unique_hashes = sorted_of(hashes);
    py::list model_list = sorted_of(models);
    py::list index_list = sorted_of(indexes);
    // Only the first 50 usages are listed while counts reports them all; for example, 73 usages
    // give 50 entries and a count of 73.
    py::object prompts = kx::steal(PyList_GetSlice(usages.ptr(), 0, 50));
    py::dict counts = record({{KX_NAME("prompt_usages"), py::int_(length(usages))},
                              {KX_NAME("prompt_definitions"), py::int_(length(definitions))},
                              {KX_NAME("unique_hashes"), py::int_(length(unique_hashes))},
                              {KX_NAME("models"), py::int_(length(model_list))},
                              {KX_NAME("indexes"), py::int_(length(index_list))}});
    return record({{KX_NAME("stage"), KX_NAME("global_metadata")},
                   {KX_NAME("prompts"), prompts},
                   {KX_NAME("prompt_definitions"), definitions},
                   {KX_NAME("unique_prompt_hashes"), unique_hashes},
                   {KX_NAME("models"), model_list},
                   {KX_NAME("indexes"), index_list},
                   {KX_NAME("counts"), counts},
                   {KX_NAME("provenance"), provenance}});
}

// The analyzer's tables as the global records read them, with their sizes
// and the provenance every global record carries.
struct ScanTables {
    // Read once per scan so every global record sees the same tables and sizes.
    py::object file_results, symbol_table, import_map, constant_table;
    py::list source_files;
    py::int_ nsym, nimp, nconst;
    py::dict provenance;
};

ScanTables read_scan_tables(py::handle self) {
    ScanTables t;
    t.file_results = py::getattr(self, KX_NAME("file_results"));
    t.symbol_table = py::getattr(self, KX_NAME("symbol_table"));
    t.import_map = py::getattr(self, KX_NAME("import_map"));
    t.constant_table = py::getattr(self, KX_NAME("constant_table"));
    // Source files are listed in file_results order, duplicates included.
    for (py::handle fr : t.file_results) t.source_files.append(item(fr, KX_NAME("file")));
    t.nsym = py::int_(length(t.symbol_table));
    t.nimp = py::int_(length(t.import_map));
    t.nconst = py::int_(length(t.constant_table));
    t.provenance = record({{KX_NAME("source_files"), t.source_files},
                           {KX_NAME("symbol_table_size"), t.nsym},
                           {KX_NAME("import_map_size"), t.nimp},
                           {KX_NAME("constant_table_size"), t.nconst}});
    return t;
}

// The file-level records of every analysed file, of the kinds the analyzer's
// emit_* flags ask for, file by file.
void append_file_records(py::handle self, const ScanTables& t, py::list& out) {
    // The flags are read once. Within each file the records follow a fixed order: detections,
    // signatures, contexts, workflows, call graph.
    bool det = flag(self, KX_NAME("emit_detections")), sig = flag(self, KX_NAME("emit_signatures")),
         ctx = flag(self, KX_NAME("emit_context")), wf = flag(self, KX_NAME("emit_workflow")),
         cg = flag(self, KX_NAME("emit_callgraph"));
    for (py::handle fr : t.file_results) {
        py::object file = item(fr, KX_NAME("file"));
        if (det)
            for (py::handle x : item(fr, KX_NAME("detections"))) out.append(file_record(KX_NAME("detection"), file, x));
        // Signatures may be missing from a file result and default to an empty list; the other
        // lists are read with item.
        if (sig)
            for (py::handle x : get(fr, KX_NAME("signatures"), py::list()))
                out.append(file_record(KX_NAME("signature"), file, x));
        if (ctx)
            for (py::handle x : item(fr, KX_NAME("contexts"))) out.append(file_record(KX_NAME("context"), file, x));
        if (wf)
            for (py::handle x : item(fr, KX_NAME("workflows"))) out.append(file_record(KX_NAME("workflow"), file, x));
        // One record per file, with the call graph's mapping merged into it.
        if (cg) out.append(file_record(KX_NAME("call_graph"), file, item(fr, KX_NAME("call_graph"))));
    }
}

py::dict global_index(const ScanTables& t) {
    // The first 100 keys in the table's iteration order, not sorted.
    py::list symbols;  // the first 100
    Py_ssize_t i = 0;
    for (py::handle key : t.symbol_table) {
        if (i++ >= 100) break;
        symbols.append(key);
    }
    return record({{KX_NAME("stage"), KX_NAME("global_index")},
                   {KX_NAME("source_files"), t.source_files},
                   {KX_NAME("file_count"), py::int_(length(t.file_results))},
                   {KX_NAME("symbol_count"), t.nsym},
                   {KX_NAME("import_count"), t.nimp},
                   {KX_NAME("constant_count"), t.nconst},
                   {KX_NAME("symbols"), symbols},
                   {KX_NAME("provenance"), t.provenance}});
}

// file_a + ":" against file_b + ":" in code point order, for files without
// ":" (whose texts file + ":" + name then order by the file first).
bool file_before(PyObject* a, PyObject* b) {
    // This is a strict order: equal files give false. When one file is a prefix of the other, the
    // ":" after the shorter is compared with the longer's next code point. For example, "a" before
    // "ab" holds since ":" < "b", but "a.py" goes before "a" since "." < ":".
    Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
    for (Py_ssize_t i = 0; i < la && i < lb; ++i) {
        Py_UCS4 x = PyUnicode_READ_CHAR(a, i), y = PyUnicode_READ_CHAR(b, i);
        if (x != y) return x < y;
    }
    if (la == lb) return false;
    // The shorter file goes on with ":".
    return la < lb ? ':' < PyUnicode_READ_CHAR(b, la) : PyUnicode_READ_CHAR(a, lb) < ':';
}

// The first `limit` texts "file:name" of the import map's keys in sorted
// order, as sorted(set(texts))[:limit] gives them; false (nothing done)
// unless the map is a dict whose keys are all pairs of plain str with no ":"
// in the file. Then the texts are all distinct and order by the file, then
// the name, so only the names of the first files are sorted and joined.
bool first_import_texts(py::handle import_map, Py_ssize_t limit, py::list& out) {
    // Any key that is not a 2-tuple of exact str returns false before `out` is touched, so the
    // caller's fallback starts clean.
    if (!PyDict_CheckExact(import_map.ptr())) return false;
    py::dict names_by_file;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(import_map.ptr(), &pos, &k, &v)) {
        if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2) return false;
        PyObject* file = PyTuple_GET_ITEM(k, 0);
        PyObject* name = PyTuple_GET_ITEM(k, 1);
        if (!PyUnicode_CheckExact(file) || !PyUnicode_CheckExact(name)) return false;
        PyObject* names = PyDict_GetItemWithError(names_by_file.ptr(), file);
        if (!names) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // The ":" test runs once per file, when the file is first seen. Without ":" in the
            // file, the first ":" of each text marks the split, so distinct pairs give distinct
            // texts and no set is needed.
            if (PyUnicode_FindChar(file, ':', 0, PyUnicode_GET_LENGTH(file), 1) != -1) return false;
            py::list fresh;
            if (PyDict_SetItem(names_by_file.ptr(), file, fresh.ptr()) < 0) throw py::error_already_set();
            names = fresh.ptr();
        }
        if (PyList_Append(names, name) < 0) throw py::error_already_set();
    }
    std::vector<PyObject*> files;
    pos = 0;
    while (PyDict_Next(names_by_file.ptr(), &pos, &k, &v)) files.push_back(k);
    // Only the files reached before the limit get their names sorted. For example, with limit 200,
    // a first file with 150 names and a second with 80, all 150 are taken, then the first 50
    // sorted names of the second file, and later files are never read.
    std::sort(files.begin(), files.end(), file_before);
    for (PyObject* file : files) {
        if (PyList_GET_SIZE(out.ptr()) >= limit) break;
        PyObject* names = PyDict_GetItemWithError(names_by_file.ptr(), file);
        if (!names || PyList_Sort(names) < 0) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names) && PyList_GET_SIZE(out.ptr()) < limit; ++i)
            out.append(join({file, KX_NAME(":"), PyList_GET_ITEM(names, i)}));
    }
    return true;
}

py::dict global_context(const ScanTables& t) {
    // Roles are counted in first-seen order, then copied in sorted order so role_counts follows
    // the roles list; the roles must be mutually comparable.
    py::dict role_counts_raw;
    for (py::handle fr : t.file_results)
        for (py::handle c : item(fr, KX_NAME("contexts")))
            if (has(c, KX_NAME("role"))) count_up(role_counts_raw, item(c, KX_NAME("role")));
    py::list roles = sorted_of(role_counts_raw);
    py::dict role_counts;
    for (py::handle r : roles) role_counts[r] = role_counts_raw[r];
    py::list imports;
    // The fallback takes any iterable of two-item sequences, converts both items to text, removes
    // duplicates with a set, sorts them and cuts to 200. A key with another length raises the
    // unpacking error.
    if (!first_import_texts(t.import_map, 200, imports)) {
        py::set import_texts;
        for (py::handle key : t.import_map) {
            py::object seq = kx::steal(PySequence_Tuple(key.ptr()));
            if (PyTuple_GET_SIZE(seq.ptr()) != 2) raise_unpack_two(PyTuple_GET_SIZE(seq.ptr()));
            import_texts.add(join({text(PyTuple_GET_ITEM(seq.ptr(), 0)), KX_NAME(":"), text(PyTuple_GET_ITEM(seq.ptr(), 1))}));
        }
        imports = sorted_of(import_texts);
        if (length(imports) > 200) imports = kx::steal<py::list>((PyList_GetSlice(imports.ptr(), 0, 200)));
    }
    return record({{KX_NAME("stage"), KX_NAME("global_context")},
                   {KX_NAME("roles"), roles},
                   {KX_NAME("role_counts"), role_counts},
                   {KX_NAME("imports"), imports},
                   {KX_NAME("import_count"), t.nimp},
                   {KX_NAME("provenance"), t.provenance}});
}

py::dict global_detection(const ScanTables& t) {
    py::list detections;
    py::dict by_type;
    for (py::handle fr : t.file_results) {
        py::object file = item(fr, KX_NAME("file"));
        for (py::handle d : item(fr, KX_NAME("detections"))) {
            detections.append(record({{KX_NAME("file"), file},
                                      {KX_NAME("library"), get(d, KX_NAME("library"), KX_NAME(""))},
                                      {KX_NAME("call_type"), get(d, KX_NAME("call_type"), KX_NAME(""))},
                                      {KX_NAME("callee"), get(d, KX_NAME("callee"), KX_NAME(""))},
                                      {KX_NAME("function"), get(d, KX_NAME("function"), KX_NAME(""))}}));
            // A detection without call_type shows "" in its record but is counted under "unknown".
            count_up(by_type, get(d, KX_NAME("call_type"), KX_NAME("unknown")));
        }
    }
    return record({{KX_NAME("stage"), KX_NAME("global_detection")},
                   {KX_NAME("detections"), detections},
                   {KX_NAME("count"), py::int_(length(detections))},
                   {KX_NAME("detection_counts_by_type"), by_type},
                   {KX_NAME("provenance"), t.provenance}});
}

// A workflow's pattern as the global record shows it: a list joined with
// " -> ", "unknown" when there is none.
py::object workflow_pattern(py::handle w) {
    // A present pattern is kept even when it is None or empty.
    if (!has(w, KX_NAME("pattern"))) return py::str("unknown");
    py::object p = item(w, KX_NAME("pattern"));
    // Only a list (or list subclass) is joined, and its items must be str; for example
    // ["retrieve", "generate"] gives "retrieve -> generate". Any other value, a tuple included, is
    // returned unchanged.
    return PyList_Check(p.ptr()) ? py::object(py::str(" -> ").attr("join")(p)) : p;
}

py::dict global_workflows(const ScanTables& t, py::handle merged_graph) {
    py::dict patterns;
    py::list workflows;
    for (py::handle fr : t.file_results) {
        py::object file = item(fr, KX_NAME("file"));
        for (py::handle w : item(fr, KX_NAME("workflows"))) {
            py::object pattern = workflow_pattern(w);
            // Workflows are counted by their shown pattern text, keyed in first-seen order.
            count_up(patterns, pattern);
            workflows.append(record({{KX_NAME("file"), file},
                                     {KX_NAME("workflow_id"), get(w, KX_NAME("workflow_id"), KX_NAME(""))},
                                     {KX_NAME("pattern"), pattern},
                                     {KX_NAME("chain"), get(w, KX_NAME("chain"), py::list())}}));
        }
    }
    py::list cross;
    // Only edges whose cross_file is truthy are kept; a merged graph without "edges" gives none.
    for (py::handle e : get(merged_graph, KX_NAME("edges"), py::list()))
        if (kx::truthy(get(e, KX_NAME("cross_file"), Py_False))) cross.append(e);
    return record({{KX_NAME("stage"), KX_NAME("global_workflows")},
                   {KX_NAME("patterns"), patterns},
                   {KX_NAME("workflows"), workflows},
                   {KX_NAME("count"), py::int_(length(workflows))},
                   {KX_NAME("cross_file_edges"), cross},
                   {KX_NAME("cross_file_count"), py::int_(length(cross))},
                   {KX_NAME("provenance"), t.provenance}});
}

py::dict global_call_graph(const ScanTables& t, py::handle merged_graph) {
    // Each graph part defaults to empty when the merged graph lacks it.
    return record({{KX_NAME("stage"), KX_NAME("global_call_graph")},
                   {KX_NAME("graph_id"), KX_NAME("repo_graph")},
                   {KX_NAME("files"), get(merged_graph, KX_NAME("files"), py::list())},
                   {KX_NAME("nodes"), get(merged_graph, KX_NAME("nodes"), py::list())},
                   {KX_NAME("edges"), get(merged_graph, KX_NAME("edges"), py::list())},
                   {KX_NAME("summary"), get(merged_graph, KX_NAME("summary"), py::dict())},
                   {KX_NAME("provenance"), t.provenance}});
}

// The records of a repository scan: the file-level records (unless
// "global-only"), then the six global records (unless "file-only").
py::list build_global_stages(py::handle self, py::handle merged_graph, py::handle emit_mode) {
    // The tables are read even for "file-only", and their reads fail first when an attribute is
    // missing.
    ScanTables t = read_scan_tables(self);
    py::list out;
    if (!mode_is(emit_mode, "global-only")) append_file_records(self, t, out);
    // The global records come in a fixed order: index, context, detection, workflows, call graph,
    // then metadata.
    if (mode_is(emit_mode, "file-only")) return out;
    out.append(global_index(t));
    out.append(global_context(t));
    out.append(global_detection(t));
    out.append(global_workflows(t, merged_graph));
    out.append(global_call_graph(t, merged_graph));
    out.append(global_metadata(self, t.provenance));
    return out;
}

}  // namespace

void add_stage_methods(py::handle cls) {
    // Adds _build_global_stages to the class as a method that takes merged_graph and emit_mode,
    // positionally or by keyword.
    kx::add_method(
        cls, "_build_global_stages",
        [](py::handle self, py::handle merged_graph, py::handle emit_mode) {
            return build_global_stages(self, merged_graph, emit_mode);
        },
        py::arg("merged_graph"), py::arg("emit_mode"));
}

}  // namespace kx::scan::repo
