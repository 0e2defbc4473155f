// Merging pattern documents into the registry table, the alias index and the
// built-in fallback table.
#include "registry.hpp"
#include "text.hpp"

namespace kx::preg {

namespace {

const char* const kSections[] = {"providers", "frameworks", "agents", "safety"};

bool is_mapping(py::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    static PyObject* abc_mapping =
        py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    int r = PyObject_IsInstance(obj.ptr(), abc_mapping);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A list of texts from a pattern file value: one text stands for a list of
// itself, a list keeps its text items, anything else gives an empty list.
py::list text_list(py::handle value) {
    py::list out;
    if (PyUnicode_Check(value.ptr())) {
        out.append(value);
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (py::handle item : value)
            if (PyUnicode_Check(item.ptr())) out.append(item);
    }
    return out;
}

// Class-name fragment to provider name: text pairs of a mapping, in order.
py::dict text_map(py::handle value) {
    py::dict out;
    if (value.is_none() || !is_mapping(value)) return out;
    for_items(value, [&](py::handle k, py::handle v) {
        if (PyUnicode_Check(k.ptr()) && PyUnicode_Check(v.ptr())) out[k] = v;
    });
    return out;
}

py::object get_or(py::handle getter, const char* key, py::object fallback) {
    return getter(py::str(key), fallback);
}

void merge_entry(py::handle table, py::handle section, py::handle raw_name, py::handle config) {
    py::object name = PyUnicode_Check(raw_name.ptr()) ? py::reinterpret_borrow<py::object>(raw_name)
                                                      : py::object(kx::str_of(raw_name));
    // Names that begin with an underscore are skipped, so a key such as "_defaults" never becomes
    // an entry; an empty name passes this test and is merged.
    if (PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') return;

    py::object getter;  // config.get, for an entry mapping
    py::list patterns;
    // A bare list is taken as the pattern list alone, so the new entry keeps tracing "manual" and
    // gets no aliases, inherits or provider patterns.
    if (PyList_Check(config.ptr())) {
        patterns = text_list(config);
    } else {
        getter = config.attr("get");  // anything but a mapping or a list fails here
        patterns = text_list(get_or(getter, "patterns", py::list()));
    }

    // A name already in the table only gains patterns. Its tracing, aliases, inherits and section
    // stay as first merged, so the first section to define a name keeps it.
    py::object existing = table_get(table, name);
    if (existing) {
        // A known name only gains patterns: repeats collapse to their first place.
        py::list combined = kx::steal<py::list>(PySequence_List(existing.attr("patterns").ptr()));
        for (py::handle p : patterns) combined.append(p);
        // The dict serves as an ordered set. For example, existing ["a", "b"] plus new ["b", "c"]
        // gives ["a", "b", "c"].
        py::dict seen;
        py::list unique;
        for (py::handle p : combined) {
            if (seen.contains(p)) continue;
            seen[p] = py::none();
            unique.append(p);
        }
        existing.attr("patterns") = unique;
        return;
    }

    // These defaults cover the list form. For a mapping entry, a present "tracing" value is used
    // as given, without a text check.
    py::object tracing = py::str("manual");
    py::list aliases, inherits;
    py::dict provider_patterns;
    if (getter) {
        tracing = get_or(getter, "tracing", py::str("manual"));
        aliases = text_list(get_or(getter, "aliases", py::list()));
        inherits = text_list(get_or(getter, "inherits", py::list()));
        provider_patterns = text_map(get_or(getter, "provider_patterns", py::dict()));
    }
    py::handle cls = state().pattern_cls;
    py::object entry = cls(name, patterns, section, tracing, aliases, inherits, provider_patterns);
    // PyObject_SetItem rather than a dict call, so the table may be any mapping that supports item
    // assignment.
    if (PyObject_SetItem(table.ptr(), name.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

void merge_patterns(py::object self, py::object data, py::object /*source*/) {
    if (!is_mapping(data)) {
        std::string type_name = Py_TYPE(data.ptr())->tp_name;
        kx::raise(PyExc_TypeError, "pattern document must be a mapping, not " + type_name);
    }
    py::object table = self.attr("_patterns");
    for (const char* section_name : kSections) {
        py::str section(section_name);
        // On a mapping this tests keys, so a document without a section just skips it; a lookup
        // error propagates instead of counting as absent.
        int has = PySequence_Contains(data.ptr(), section.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) continue;
        py::object entries = data[section];
        // The items are copied into a list before any entry is merged. Each pair is unpacked as
        // (name, config), and a section without items() raises here.
        py::object items = entries.attr("items")();  // a section must be a mapping
        py::list pairs = kx::steal<py::list>(PySequence_List(items.ptr()));
        for (py::handle pair : pairs) {
            py::tuple t = py::reinterpret_borrow<py::object>(pair).cast<py::tuple>();
            merge_entry(table, section, t[0], t[1]);
        }
    }
}

// The index is built from scratch over the whole table, so it has to be rerun after merges to see
// new aliases. When two entries share a lower-cased alias, the one visited last wins.
void build_alias_map(py::object self) {
    py::dict aliases;
    py::object table = self.attr("_patterns");
    for_items(table, [&](py::handle name, py::handle entry) {
        for (py::handle alias : entry.attr("aliases")) {
            // Aliases that are not str must offer their own lower() method, or this raises.
            py::object key = PyUnicode_Check(alias.ptr()) ? py::object(kx::text::lower(alias))
                                                          : alias.attr("lower")();
            aliases[key] = name;
        }
    });
    self.attr("_alias_map") = aliases;
}

// Builds a document in the shape merge_patterns reads: section, then name, then a mapping with
// "patterns" and "tracing". There are no aliases, inherits or provider patterns.
py::dict fallback_table() {
    struct Row {
        const char* section;
        const char* name;
        std::initializer_list<const char*> patterns;
        const char* tracing;
    };
    const Row rows[] = {
        {"providers", "openai", {"openai.*", "OpenAI", "AsyncOpenAI"}, "full"},
        {"providers", "anthropic", {"anthropic.*", "Anthropic"}, "full"},
        {"providers", "google", {"google.generativeai*", "GenerativeModel"}, "manual"},
        {"providers", "ollama", {"ollama.*"}, "full"},
        {"providers", "cohere", {"cohere.*", "ChatCohere"}, "manual"},
        {"frameworks", "langchain", {"langchain.*", "langchain_*.*"}, "full"},
        {"frameworks", "llama_index", {"llama_index.*"}, "manual"},
        {"agents", "agno", {"agno.*", "OpenAIChat", "OllamaChat"}, "full"},
        {"agents", "crewai", {"crewai.*"}, "manual"},
        {"agents", "autogen", {"autogen.*", "ConversableAgent"}, "manual"},
    };
    py::dict doc;
    for (const Row& row : rows) {
        py::str section(row.section);
        if (!doc.contains(section)) doc[section] = py::dict();
        py::list patterns;
        for (const char* p : row.patterns) patterns.append(py::str(p));
        py::dict entry;
        entry["patterns"] = patterns;
        entry["tracing"] = py::str(row.tracing);
        // sec is the same dict stored under the section, so writing to it fills doc.
        py::dict sec = doc[section];
        sec[py::str(row.name)] = entry;
    }
    return doc;
}

}  // namespace

void define_merging(py::object cls) {
    kx::add_method(cls, "_merge_patterns", &merge_patterns, py::arg("data"), py::arg("source"),
                   py::doc("Merge a pattern document into the registry table."));
    kx::add_method(cls, "_build_alias_map", &build_alias_map,
                   py::doc("Rebuild the lower-cased alias index over the whole table."));
    kx::add_method(
        cls, "_load_fallback_patterns",
        [](py::object self) {
            // Because merging only adds patterns to known names, loading this after other sources
            // leaves their tracing and aliases in place.
            self.attr("_merge_patterns")(fallback_table(), "fallback");
            self.attr("_loaded_sources").attr("append")("fallback:hardcoded");
        },
        py::doc("Load minimal fallback patterns when YAML is unavailable."));
}

}  // namespace kx::preg
