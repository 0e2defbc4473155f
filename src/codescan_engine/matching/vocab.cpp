/*
 * Binds the scanner's vocabulary tables on the module and reads them back natively.
 * bind_vocabulary_tables keeps the module dict in g_globals, which global(), list(),
 * llm_patterns() and tables_generation() need first, else they raise RuntimeError. list() and
 * llm_patterns() turn a table into a shared snapshot of entries, kept per slot and reused while
 * the module still binds the same exact list, tuple or dict holding the same item objects.
 * tables_generation() folds all ten list tables and LLM_PATTERNS into one counter, using dict
 * change stamps to skip rebinding checks. All this state lives for the whole process.
 */
#include "matching/vocab.hpp"

#include "matching/match_text.hpp"
#include "text.hpp"
#include "global_memo.hpp"

#include <array>
#include <initializer_list>

namespace kx::scan {

namespace {

// The module's globals, kept from start-up (never released: the interpreter
// may be torn down after static destructors run).
PyObject* g_globals = nullptr;

py::list make_list(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items) l.append(py::str(s));
    return l;
}

py::set make_set(std::initializer_list<const char*> items) {
    py::set s;
    for (const char* x : items) s.add(py::str(x));
    return s;
}

}  // namespace

// Takes an extra reference to the module dict so g_globals stays valid even if the module object
// itself is dropped.
void bind_vocabulary_tables(py::module_ m) {
    PyObject* d = PyModule_GetDict(m.ptr());
    Py_XINCREF(d);
    g_globals = d;

    py::dict llm;
    llm["openai"] = make_list({"openai.ChatCompletion", "openai.Completion", "openai.Embedding",
                               "openai.chat.completions", "ChatCompletion", "Completion"});
    llm["anthropic"] = make_list({"anthropic.Anthropic", "anthropic.messages", "Anthropic"});
    llm["vertexai"] = make_list({"vertexai.generative_models", "vertexai.preview", "GenerativeModel"});
    llm["langchain"] = make_list({"langchain.llms", "langchain.chat_models", "langchain.embeddings", "ChatOpenAI",
                                  "OpenAIEmbeddings", "ChatAnthropic"});
    llm["llama_index"] = make_list({"llama_index.llms", "llama_index.embeddings", "llama_index"});
    llm["google"] = make_list({"GoogleGenerativeAI", "google.generativeai"});
    llm["agno"] = make_list({"agno.models", "agno.agent", "agno.Agent", "agno.models.openai", "agno.models.ollama",
                             "agno.models.anthropic", "agno.models.google", "OpenAIChat", "OllamaChat", "Ollama"});
    llm["ollama"] = make_list({"ollama.chat", "ollama.generate", "ollama.Client"});
    // A dict from library key to pattern list; llm_patterns() reads it as (key, list) pairs in the
    // dict's order.
    m.attr("LLM_PATTERNS") = llm;

    // The two sets are never snapshotted: in_llm_config_methods and in_streamlit_event_patterns
    // test exact membership with Python's `in` on the current object.
    m.attr("LLM_CONFIG_METHODS") =
        make_set({"configure", "set_api_key", "set_default", "set_defaults", "init", "setup", "api_key"});
    m.attr("STREAMLIT_EVENT_PATTERNS") = make_set({"chat_input", "button", "form_submit_button", "file_uploader",
                                                   "selectbox", "text_input", "text_area"});
    // Read by is_tool_decorator as case-insensitive substrings, so any name containing "mcp.tool"
    // already matches "tool".
    m.attr("TOOL_DECORATOR_PATTERNS") =
        make_list({"tool", "mcp.tool", "register_tool", "langchain.tools.tool", "langchain_core.tools.tool"});
    m.attr("TOOL_CONSTRUCTOR_PATTERNS") = make_list(
        {"Tool", "StructuredTool", "BaseTool", "langchain.tools.Tool", "langchain.tools.StructuredTool"});
    m.attr("TOOL_REGISTRATION_PATTERNS") = make_list(
        {"register", "add_tool", "register_tool", "tool_registry.register", "tool_registry.add_tool"});
    m.attr("TOOL_INVOCATION_METHODS") = make_list({"invoke", "run", "call", "execute", "arun", "ainvoke"});
    m.attr("AGENT_CONSTRUCTOR_PATTERNS") = make_list({"Agent", "Worker", "AssistantAgent", "UserProxyAgent"});
    m.attr("TASK_CONSTRUCTOR_PATTERNS") = make_list({"Task", "Job", "Workflow"});
    m.attr("CREW_CONSTRUCTOR_PATTERNS") = make_list({"Crew", "Team", "Group", "Swarm"});
    m.attr("MULTI_AGENT_ORCHESTRATION_METHODS") = make_list({"kickoff", "run", "execute", "start"});
    m.attr("AGENT_INVOCATION_METHODS") =
        make_list({"run", "arun", "invoke", "ainvoke", "execute", "aexecute", "call", "acall"});
    m.attr("VALIDATION_PATTERNS") = make_list(
        {"guardrails.validate", "validate_model", "jsonschema.validate", "pydantic.validate", "validate"});
}

namespace vocab {

// Resolves a module name through a process-wide kx::GlobalMemo keyed on the dict and the name; a
// name it does not find raises NameError in Python's own wording, e.g. name 'X' is not defined.
py::object global(py::handle name) {
    if (!g_globals) kx::raise(PyExc_RuntimeError, "scanner tables are not bound");
    // Asked for on every call the scanner meets: kept while the module's dict
    // is unchanged.
    static auto* memo = new kx::GlobalMemo();  // kept for the process
    py::object v = memo->get(g_globals, name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return v;
}

namespace {

Entry make_entry(py::handle item) {
    Entry e;
    e.obj = py::reinterpret_borrow<py::object>(item);
    if (PyUnicode_Check(item.ptr())) {
        e.is_str = true;
        e.text = mt::bytes_copy(item);
        e.lower = mt::lower(e.text);
    }
    return e;
}

// Items of an exact list or tuple, borrowed; other containers are read afresh
// at every use.
bool fast_items(PyObject* obj, PyObject* const*& items, Py_ssize_t& n) {
    // Only exact lists and tuples: a subclass or any other container returns false, which makes
    // its snapshot uncacheable. The pointer borrows the container's own array, so it is read at
    // once, before interpreter code can change it.
    if (PyList_CheckExact(obj)) {
        items = reinterpret_cast<PyObject* const*>(&PyList_GET_ITEM(obj, 0));
        n = PyList_GET_SIZE(obj);
        return true;
    }
    if (PyTuple_CheckExact(obj)) {
        items = reinterpret_cast<PyObject* const*>(&PyTuple_GET_ITEM(obj, 0));
        n = PyTuple_GET_SIZE(obj);
        return true;
    }
    return false;
}

// Identity, not equality: each current item must be the very object read before, in the same
// order. Swapping "tool" for an equal new str counts as a change, and a non-exact container never
// matches.
bool same_items(PyObject* obj, const List& list) {
    PyObject* const* items = nullptr;
    Py_ssize_t n = 0;
    if (!fast_items(obj, items, n)) return false;
    if (static_cast<size_t>(n) != list.objs.size()) return false;
    PyObject* const* was = list.objs.data();
    for (Py_ssize_t i = 0; i < n; ++i)
        if (items[i] != was[i]) return false;
    return true;
}

// Any iterable is read through the iterator protocol; PyIter_Next returns null both at the end and
// on error, so PyErr_Occurred tells them apart and an iteration error propagates.
List read_list(py::handle obj) {
    List list;
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(it)) {
        py::object owned = py::reinterpret_steal<py::object>(item);
        list.entries.push_back(make_entry(owned));
        list.objs.push_back(item);  // held by the entry
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return list;
}

// Cache for one list table: key is the interned module name, made on first use; table holds a
// reference to the container last read, so its address cannot be reused by another object while
// the snapshot compares against it.
struct ListSlot {
    const char* name;
    py::handle key;
    py::object table;  // the container last read
    bool cacheable = false;
    std::shared_ptr<const List> snap;
};

std::array<ListSlot, static_cast<size_t>(Table::Count_)>& slots() {
    static auto* s = new std::array<ListSlot, static_cast<size_t>(Table::Count_)>{{
        {"TOOL_DECORATOR_PATTERNS", {}, {}, false, {}},
        {"TOOL_CONSTRUCTOR_PATTERNS", {}, {}, false, {}},
        {"TOOL_REGISTRATION_PATTERNS", {}, {}, false, {}},
        {"TOOL_INVOCATION_METHODS", {}, {}, false, {}},
        {"AGENT_CONSTRUCTOR_PATTERNS", {}, {}, false, {}},
        {"TASK_CONSTRUCTOR_PATTERNS", {}, {}, false, {}},
        {"CREW_CONSTRUCTOR_PATTERNS", {}, {}, false, {}},
        {"MULTI_AGENT_ORCHESTRATION_METHODS", {}, {}, false, {}},
        {"AGENT_INVOCATION_METHODS", {}, {}, false, {}},
        {"VALIDATION_PATTERNS", {}, {}, false, {}},
    }};
    return *s;
}

struct LibrarySlot {
    py::object table;
    bool cacheable = false;
    std::shared_ptr<const Libraries> snap;
};

LibrarySlot& library_slot() {
    static auto* s = new LibrarySlot();
    return *s;
}

}  // namespace

std::shared_ptr<const List> list(Table t) {
    ListSlot& slot = slots()[static_cast<size_t>(t)];
    if (!slot.key) {
        PyObject* k = PyUnicode_InternFromString(slot.name);
        if (!k) throw py::error_already_set();
        slot.key = k;  // kept for the whole process
    }
    py::object cur = global(slot.key);
    // Reused only if the name still binds the same exact list or tuple with the same item objects;
    // an appended pattern changes the length, so the table is read afresh and a new snapshot
    // replaces the old one, which callers still holding it keep alive.
    if (slot.snap && slot.cacheable && cur.ptr() == slot.table.ptr() && same_items(cur.ptr(), *slot.snap))
        return slot.snap;
    auto fresh = std::make_shared<const List>(read_list(cur));
    PyObject* const* items = nullptr;
    Py_ssize_t n = 0;
    slot.cacheable = fast_items(cur.ptr(), items, n);
    slot.table = cur;
    slot.snap = fresh;
    return fresh;
}

namespace {

// Same exact dict, same size, and in iteration order the same key and pattern-list objects, each
// still holding the items read; a dict subclass is never the same.
bool same_libraries(PyObject* obj, const Libraries& libs) {
    if (!PyDict_CheckExact(obj)) return false;
    if (static_cast<size_t>(PyDict_GET_SIZE(obj)) != libs.libraries.size()) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    size_t i = 0;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (i >= libs.libraries.size()) return false;
        const Library& lib = libs.libraries[i++];
        if (key != lib.key.ptr() || value != lib.patterns_obj.ptr()) return false;
        if (!same_items(value, lib.patterns)) return false;
    }
    return i == libs.libraries.size();
}

// Reads through items(), so a mapping that is not an exact dict still works but is marked
// uncacheable, as is one whose pattern container is not an exact list or tuple.
Libraries read_libraries(py::handle obj, bool& cacheable) {
    Libraries libs;
    cacheable = PyDict_CheckExact(obj.ptr());
    py::object items = obj.attr("items")();
    for (py::handle pair : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        Library lib;
        lib.key = py::reinterpret_borrow<py::object>(kv[0]);
        lib.key_is_str = PyUnicode_Check(lib.key.ptr());
        if (lib.key_is_str) lib.key_text = mt::bytes_copy(lib.key);
        lib.patterns_obj = py::reinterpret_borrow<py::object>(kv[1]);
        PyObject* const* its = nullptr;
        Py_ssize_t n = 0;
        if (!fast_items(lib.patterns_obj.ptr(), its, n)) cacheable = false;
        lib.patterns = read_list(lib.patterns_obj);
        libs.libraries.push_back(std::move(lib));
    }
    return libs;
}

}  // namespace

std::shared_ptr<const Libraries> llm_patterns() {
    LibrarySlot& slot = library_slot();
    py::object cur = global(KX_NAME("LLM_PATTERNS"));
    if (slot.snap && slot.cacheable && cur.ptr() == slot.table.ptr() && same_libraries(cur.ptr(), *slot.snap))
        return slot.snap;
    bool cacheable = false;
    auto fresh = std::make_shared<const Libraries>(read_libraries(cur, cacheable));
    slot.cacheable = cacheable;
    slot.table = cur;
    slot.snap = fresh;
    return fresh;
}

namespace {

bool all_str(const List& list) {
    for (const Entry& e : list.entries)
        if (!e.is_str) return false;
    return true;
}

// What tables_generation() last saw.
struct Seen {
    // Starts at 1 and only grows, so a kept answer is never 0, the value that means nothing may be
    // kept.
    uint64_t generation = 1;
    // True only after a reread found every table keepable; cleared when a table cannot be read.
    bool valid = false;
    std::array<std::shared_ptr<const List>, static_cast<size_t>(Table::Count_)> lists;
    std::shared_ptr<const Libraries> libraries;
    // Change stamps of the module's globals and of LLM_PATTERNS taken before
    // the last check that found every table as it was (see
    // kx::compat::dict_stamp): while a dict keeps its stamp, its bindings
    // need no second look, only the items of the tables they hold.
    bool stamps_kept = false;
    uint64_t globals_stamp = 0;
    uint64_t libraries_stamp = 0;
};

Seen& seen() {
    static auto* s = new Seen();
    return *s;
}

// Re-reads every table through list() / llm_patterns(); false when one of
// them cannot be kept.
bool reread(Seen& st) {
    // Bumps generation only when some snapshot pointer differs from the stored one, or nothing was
    // valid before; list() returns the same shared_ptr when it reuses a snapshot. E.g. the first
    // call finds valid false and moves generation from 1 to 2.
    st.stamps_kept = false;
    bool keepable = true;
    bool changed = !st.valid;
    for (size_t i = 0; i < st.lists.size(); ++i) {
        auto snap = list(static_cast<Table>(i));
        if (snap != st.lists[i]) changed = true;
        st.lists[i] = snap;
        const ListSlot& slot = slots()[i];
        if (!slot.cacheable || !all_str(*snap)) keepable = false;
    }
    auto libs = llm_patterns();
    if (libs != st.libraries) changed = true;
    st.libraries = libs;
    const LibrarySlot& lslot = library_slot();
    if (!lslot.cacheable) keepable = false;
    for (const Library& lib : libs->libraries)
        if (!lib.key_is_str || !all_str(lib.patterns)) keepable = false;
    if (changed) ++st.generation;
    st.valid = keepable;
    return keepable;
}

// True when the module's name `key` is still bound to `table` (held, so an
// equal address is the same object).
bool still_bound(py::handle key, const py::object& table) {
    // A lookup error is rethrown; an absent name counts as not bound.
    PyObject* cur = PyDict_GetItemWithError(g_globals, key.ptr());
    if (!cur && PyErr_Occurred()) throw py::error_already_set();
    return cur && cur == table.ptr();
}

// True when the library lists of LLM_PATTERNS (a dict that kept its stamp,
// so with the same keys and values) hold the items last read.
bool same_library_items(const Libraries& libs) {
    for (const Library& lib : libs.libraries)
        if (!same_items(lib.patterns_obj.ptr(), lib.patterns)) return false;
    return true;
}

bool stampable(PyObject* d) { return PyDict_CheckExact(d) && kx::compat::dict_stamped(d); }

// True when every table is the object last read, with the items last read.
// A check that finds them so keeps the stamps taken before it, so that the
// next one can skip the bindings of a dict that has not changed since.
bool same_tables(Seen& st) {
    // Fast path of tables_generation(): if the globals dict and LLM_PATTERNS keep the stamps
    // recorded at the last full success, the bindings are skipped and only item identities are
    // checked.
    const LibrarySlot& lslot = library_slot();
    PyObject* libs = lslot.table.ptr();
    const bool globals_same = st.stamps_kept && kx::compat::dict_stamp(g_globals) == st.globals_stamp;
    // The LLM_PATTERNS stamp is trusted only when the globals stamp is too, since otherwise the
    // name could now be bound to another dict.
    const bool libs_same = globals_same && kx::compat::dict_stamp(libs) == st.libraries_stamp;
    if (!libs_same) {
        st.stamps_kept = false;
        // Stamps are taken before the checks below, so a change made after them shows up as a new
        // stamp next time.
        if (stampable(g_globals) && stampable(libs)) {
            st.globals_stamp = kx::compat::watch_dict(g_globals);
            st.libraries_stamp = kx::compat::watch_dict(libs);
        }
    }
    for (size_t i = 0; i < st.lists.size(); ++i) {
        const ListSlot& slot = slots()[i];
        if (!globals_same && !still_bound(slot.key, slot.table)) return false;
        if (!same_items(slot.table.ptr(), *st.lists[i])) return false;
    }
    if (libs_same) return same_library_items(*st.libraries);
    if (!still_bound(KX_NAME("LLM_PATTERNS"), lslot.table) || !same_libraries(libs, *st.libraries)) return false;
    // Kept only when both dicts can be stamped; otherwise every call compares the bindings again.
    st.stamps_kept = stampable(g_globals) && stampable(libs);
    return true;
}

}  // namespace

namespace {
uint64_t g_reads = 0;
}  // namespace

uint64_t tables_reads() { return g_reads; }

uint64_t last_tables_generation() {
    const Seen& st = seen();
    return st.valid ? st.generation : 0;
}

uint64_t tables_generation() {
    if (!g_globals) kx::raise(PyExc_RuntimeError, "scanner tables are not bound");
    Seen& st = seen();
    // A valid state that passes same_tables() returns the stored generation without rereading.
    if (st.valid && same_tables(st)) return st.generation;
    ++g_reads;
    try {
        return reread(st) ? st.generation : 0;
    } catch (py::error_already_set& e) {
        // A table that cannot be read (missing, or failing to iterate): the
        // tests meet the error themselves, at their own step.
        if (!e.matches(PyExc_Exception)) throw;
        // valid is cleared so the next call rereads; only Exception subclasses are caught, others
        // such as KeyboardInterrupt propagate.
        st.valid = false;
        return 0;
    }
}

}  // namespace vocab

bool in_llm_config_methods(py::handle text) {
    return mt::py_contains(vocab::global(KX_NAME("LLM_CONFIG_METHODS")), text);
}

bool in_streamlit_event_patterns(py::handle text) {
    return mt::py_contains(vocab::global(KX_NAME("STREAMLIT_EVENT_PATTERNS")), text);
}

}  // namespace kx::scan
