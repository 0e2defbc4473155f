// Read-only questions about a registry's table.
#include "registry.hpp"
#include "text.hpp"

namespace kx::preg {

namespace {

// Returns the entry for a name, else the entry an alias of it points to, else None.
py::object get_provider(py::object self, py::object name) {
    py::object table = self.attr("_patterns");
    // Hashing first lets an unhashable name, such as a list, give None instead of the TypeError a
    // dict lookup would raise.
    if (PyObject_Hash(name.ptr()) == -1) {
        PyErr_Clear();  // an unhashable name names nothing
        return py::none();
    }
    // An exact key wins over an alias, so a provider named like another's alias is still found
    // under its own name.
    py::object direct = table_get(table, name);
    if (direct) return direct;
    // Aliases are tried only for str names and are looked up lower-cased: "OpenAI" finds the alias
    // key "openai".
    if (!PyUnicode_Check(name.ptr())) return py::none();
    py::object aliases = self.attr("_alias_map");
    py::object target = table_get(aliases, kx::text::lower(name));
    if (!target) return py::none();
    // The alias map holds names, not entries; a target missing from the table gives None.
    py::object entry = table_get(table, target);
    return entry ? entry : py::none();
}

py::list list_providers(py::object self, py::object category) {
    py::list names;
    // None and any falsy category, such as "", mean no filter, so every name is listed.
    bool filter = !category.is_none() && kx::truthy(category);
    for_items(self.attr("_patterns"), [&](py::handle name, py::handle entry) {
        if (filter) {
            // Equality with Python semantics; an error raised by a custom __eq__ propagates out of
            // the call.
            int same = PyObject_RichCompareBool(entry.attr("category").ptr(), category.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (!same) return;
        }
        names.append(name);
    });
    return names;
}

py::list full_tracing(py::object self) {
    py::list names;
    for_items(self.attr("_patterns"), [&](py::handle name, py::handle entry) {
        // Keeps only entries whose level equals "full"; "partial" and every other level are left
        // out.
        if (eq_text(entry.attr("tracing_support"), KX_NAME("full"))) names.append(name);
    });
    return names;
}

py::dict get_stats(py::object self) {
    py::dict by_category;
    py::dict by_tracing;
    // The three levels are set first so they always appear, even at zero, and come first in the
    // dict's order.
    by_tracing["full"] = 0;
    by_tracing["partial"] = 0;
    by_tracing["manual"] = 0;
    long long total = 0, patterns = 0;
    for_items(self.attr("_patterns"), [&](py::handle, py::handle entry) {
        ++total;
        py::object category = entry.attr("category");
        // Counts per category value; a category seen for the first time starts at 0 + 1.
        by_category[category] = (by_category.contains(category) ? by_category[category].cast<long long>() : 0) + 1;
        // Pattern files may give any level (YAML even reads `off` as false):
        // such levels are counted under their own text after the three.
        py::object level = entry.attr("tracing_support");
        // A non-str level becomes its text, so a YAML false is counted under "False".
        py::object key = PyUnicode_Check(level.ptr()) ? level : py::object(kx::str_of(level));
        by_tracing[key] = (by_tracing.contains(key) ? by_tracing[key].cast<long long>() : 0) + 1;
        // Sums the pattern-list lengths of all entries: two entries with 3 and 2 patterns give 5.
        patterns += static_cast<long long>(py::len(entry.attr("patterns")));
    });
    py::dict stats;
    stats["version"] = self.attr("_version");
    // A new list, so changing the returned stats leaves the registry's own source list untouched.
    stats["sources"] = kx::steal<py::list>(PySequence_List(self.attr("_loaded_sources").ptr()));
    stats["total_providers"] = total;
    stats["by_category"] = by_category;
    stats["by_tracing"] = by_tracing;
    stats["total_patterns"] = patterns;
    return stats;
}

}  // namespace

void define_queries(py::object cls) {
    kx::add_method(cls, "get_provider", &get_provider, py::arg("name"), py::doc("Get a provider by name or alias."));
    kx::add_method(cls, "list_providers", &list_providers, py::arg("category") = py::none(),
                   py::doc("List all provider names, optionally filtered by category."));
    kx::add_method(cls, "get_tracing_supported_providers", &full_tracing,
                   py::doc("Get list of providers with full tracing support."));
    // Made with builtins.property and no setter or deleter, so version and loaded_sources cannot
    // be assigned on instances.
    py::object property = py::module_::import("builtins").attr("property");
    py::cpp_function version([](py::object self) { return self.attr("_version"); }, py::name("version"));
    py::cpp_function sources([](py::object self) { return self.attr("_loaded_sources"); },
                             py::name("loaded_sources"));
    cls.attr("version") = property(version, py::none(), py::none(), "Get the pattern file version.");
    cls.attr("loaded_sources") = property(sources, py::none(), py::none(), "Get list of loaded pattern sources.");
    kx::add_method(cls, "get_stats", &get_stats, py::doc("Get statistics about loaded patterns."));
}

}  // namespace kx::preg
