// The scanner module's built-in call vocabulary: the thirteen module tables and
// a native snapshot of them for the matchers.
//
// The tables are ordinary Python objects bound on the module (dict of lists,
// sets, lists). Every reader looks a table up by its module name at the moment
// of the test, so a table replaced or changed in place (monkeypatching) is
// honoured: the snapshot is checked against the module's current object and its
// items by identity and rebuilt only when something differs.
#pragma once

#include "py.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kx::scan {

// Binds LLM_PATTERNS, LLM_CONFIG_METHODS, STREAMLIT_EVENT_PATTERNS,
// TOOL_DECORATOR_PATTERNS, TOOL_CONSTRUCTOR_PATTERNS, TOOL_REGISTRATION_PATTERNS,
// TOOL_INVOCATION_METHODS, AGENT_CONSTRUCTOR_PATTERNS, TASK_CONSTRUCTOR_PATTERNS,
// CREW_CONSTRUCTOR_PATTERNS, MULTI_AGENT_ORCHESTRATION_METHODS,
// AGENT_INVOCATION_METHODS and VALIDATION_PATTERNS on `m`, in this order.
void bind_vocabulary_tables(py::module_ m);

// `text in LLM_CONFIG_METHODS` / `text in STREAMLIT_EVENT_PATTERNS`, with the
// table looked up on the module now and Python's own membership test.
bool in_llm_config_methods(py::handle text);
bool in_streamlit_event_patterns(py::handle text);

namespace vocab {

// One item of a table. `text` is the item's UTF-8 form (lone surrogates kept in
// the "surrogatepass" form, which never matches valid UTF-8 text) and `lower`
// the same for item.lower(); both are empty and `is_str` is false for an item
// that is not a str.
struct Entry {
    py::object obj;
    bool is_str = false;
    std::string text;
    std::string lower;
};

// A table seen as the ordered items that iterating it yields.
struct List {
    std::vector<Entry> entries;
    std::vector<PyObject*> objs;  // entries[i].obj, side by side for the checks
};

// LLM_PATTERNS: (key, patterns) pairs in the mapping's own order.
struct Library {
    py::object key;
    bool key_is_str = false;
    std::string key_text;
    py::object patterns_obj;
    List patterns;
};
struct Libraries {
    std::vector<Library> libraries;
};

enum class Table : int {
    ToolDecorator,
    ToolConstructor,
    ToolRegistration,
    ToolInvocation,
    AgentConstructor,
    TaskConstructor,
    CrewConstructor,
    Orchestration,
    AgentInvocation,
    Validation,
    Count_
};

// The current content of a list table / of LLM_PATTERNS (shared, so that it
// outlives a rebuild while a caller still walks it). A table missing from the
// module raises NameError as the name lookup of a Python function would.
std::shared_ptr<const List> list(Table t);
std::shared_ptr<const Libraries> llm_patterns();

// A module global looked up now (NameError when it is missing).
py::object global(py::handle name);

// A number that stays the same as long as the ten list tables and
// LLM_PATTERNS are what they were at the previous call (the same objects on
// the module, holding the same items), and changes when one of them is not;
// 0 when a table is of a kind whose changes cannot be seen this way or holds
// an item that is not a str (whose comparisons may run interpreter code).
// Answers computed from the tables may be kept under a non-zero number.
uint64_t tables_generation();
// How many times tables_generation() has read the tables again (which may run
// interpreter code); a check that found them as they were does not count.
uint64_t tables_reads();
// What tables_generation() returned last, without looking at the tables: for
// a caller that knows no interpreter code has run since.
uint64_t last_tables_generation();

}  // namespace vocab
}  // namespace kx::scan
