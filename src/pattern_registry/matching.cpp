// PatternLoader.match: wildcard and containment candidates scored by
// specificity, then provider, wrapper and tracing level from the winning entry.
//
// Speed: the table is prepared once (lower-cased patterns, base scores), and
// the answer for a call string is kept per registry. Both are checked against
// a snapshot of the whole table (dict change stamps or items, list items)
// before each use, so any change to the table, however made, drops them.
// Every call still gets a fresh result object.
#include "registry.hpp"
#include "text.hpp"
#include "wildcard.hpp"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kx::preg {

namespace {

constexpr Py_ssize_t kCacheLimit = 1 << 16;

struct PreparedEntry {
    py::object entry;
    std::vector<Pattern> patterns;
};

// What the prepared table and the kept answers were computed from. Every
// object named here is held, so no address can be reused while it is kept.
//
// Laid out flat (entries, then every list, then every class-name map) so that
// the check before each match is a few tight loops.
struct Snapshot {
    struct Entry {
        PyObject* entry;
        PyObject* dict;  // the entry's instance dict
        PyObject** dict_slot;  // where the entry holds it
        uint64_t dict_stamp;
        // A dict whose changes its stamp may miss (see
        // compat::instance_dict_stamped) is compared by its items instead:
        // fields[first_field...] holds its keys and values in order. The
        // "patterns" item, which the entry's place in the ranking depends on,
        // is checked on its own before each match (the iteration position it
        // was met at, and its key and value there); the rest only before a
        // kept match answer is used.
        bool by_items;
        size_t first_field;
        Py_ssize_t n_fields;
        Py_ssize_t patterns_pos;
        PyObject* patterns_key;
        PyObject* patterns;
    };
    struct List {
        PyObject* list;
        Py_ssize_t size;
        size_t first;  // its items start at items[first]
    };
    PyObject* table = nullptr;
    uint64_t table_stamp = 0;
    std::vector<Entry> entries;
    std::vector<List> pattern_lists;                   // the `patterns` fields
    std::vector<List> other_lists;                     // other list-valued fields
    std::vector<PyObject*> items;                      // their items, in order
    std::vector<std::pair<PyObject*, uint64_t>> maps;  // dict-valued fields
    std::vector<PyObject*> fields;                     // see Entry::by_items
    bool any_by_items = false;
    std::vector<py::object> keep;
};

struct Prepared {
    py::object weakref;  // to the registry; its callback drops this state
    bool valid = false;
    bool cacheable = false;
    // Names this preparation among all of every registry (never 0, never
    // given twice): see QuietToken.
    uint64_t generation = 0;
    bool has_regex = false;  // some pattern is matched through a compiled expression
    std::vector<PreparedEntry> entries;
    Snapshot snap;
    py::dict answers;  // call string -> template fields or None
    // For a snapshot with entries compared by their items: the entries each
    // kept match answer was made from (snapshot indexes), by its template.
    std::unordered_map<PyObject*, std::vector<uint32_t>> sources;
};

std::unordered_map<PyObject*, std::unique_ptr<Prepared>>& registry_states() {
    static auto* states = new std::unordered_map<PyObject*, std::unique_ptr<Prepared>>();
    return *states;
}

// The registry asked last and its state (almost every call asks the same one).
PyObject* g_last_key = nullptr;
Prepared* g_last_state = nullptr;

// The prepared state of one registry, dropped when the registry goes away.
Prepared& prepared_for(py::handle self) {
    if (self.ptr() == g_last_key && g_last_state) return *g_last_state;
    auto& states = registry_states();
    auto it = states.find(self.ptr());
    if (it != states.end()) {
        g_last_key = self.ptr();
        g_last_state = it->second.get();
        return *it->second;
    }
    PyObject* key = self.ptr();
    py::cpp_function on_gone([key](py::handle) {
        if (g_last_key == key) {
            g_last_key = nullptr;
            g_last_state = nullptr;
        }
        registry_states().erase(key);
    });
    PyObject* ref = PyWeakref_NewRef(self.ptr(), on_gone.ptr());
    if (!ref) {
        // A registry type without weak references shares one state; it is
        // checked against the table like any other, so answers stay right.
        PyErr_Clear();
        static Prepared* shared = new Prepared();
        return *shared;
    }
    auto state_ptr = std::make_unique<Prepared>();
    Prepared& st = *state_ptr;
    st.weakref = py::reinterpret_steal<py::object>(ref);
    states.emplace(key, std::move(state_ptr));
    return st;
}

// --- snapshot ---------------------------------------------------------------
//
// A table whose dict, entry dicts and class-name maps keep their change
// stamps (see py_compat.hpp), and whose lists keep their items, is the table
// the answers were computed from.

inline bool immutable_scalar(PyObject* o) {
    return PyUnicode_CheckExact(o) || o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) ||
           PyFloat_CheckExact(o);
}

// Records the table; false when it holds objects whose changes a snapshot
// could not see (then nothing is kept between calls).
bool take_snapshot(Snapshot& snap, PyObject* table) {
    snap = Snapshot();
    if (!PyDict_CheckExact(table) || !kx::compat::dict_stamped(table)) return false;
    auto hold = [&](PyObject* o) { snap.keep.push_back(py::reinterpret_borrow<py::object>(o)); };
    snap.table = table;
    snap.table_stamp = kx::compat::watch_dict(table);
    hold(table);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(table, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k) || Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(state().pattern_cls))
            return false;
        PyObject* d = kx::instance_dict(v);
        if (!d || !PyDict_CheckExact(d)) return false;
        PyObject** slot = kx::compat::instance_dict_slot(v);
        if (!slot || *slot != d) return false;
        bool by_items = !kx::compat::instance_dict_stamped(v);
        snap.any_by_items |= by_items;
        snap.entries.push_back(Snapshot::Entry{v, d, slot, by_items ? 0 : kx::compat::watch_dict(d), by_items,
                                               snap.fields.size(), PyDict_GET_SIZE(d), -1, nullptr, nullptr});
        hold(v);
        hold(d);
        Py_ssize_t fpos = 0, at = 0;
        PyObject *fk, *fv;
        for (; PyDict_Next(d, &fpos, &fk, &fv); at = fpos) {
            bool is_patterns = PyUnicode_Check(fk) && PyUnicode_CompareWithASCIIString(fk, "patterns") == 0;
            if (by_items) {
                snap.fields.push_back(fk);
                snap.fields.push_back(fv);
                hold(fk);
                hold(fv);
                if (is_patterns) {
                    Snapshot::Entry& e = snap.entries.back();
                    e.patterns_pos = at;
                    e.patterns_key = fk;
                    e.patterns = fv;
                }
            }
            if (PyList_CheckExact(fv)) {
                Py_ssize_t n = PyList_GET_SIZE(fv);
                (is_patterns ? snap.pattern_lists : snap.other_lists)
                    .push_back(Snapshot::List{fv, n, snap.items.size()});
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyObject* item = PyList_GET_ITEM(fv, i);
                    if (!PyUnicode_CheckExact(item)) return false;
                    snap.items.push_back(item);
                    hold(item);
                }
                hold(fv);
            } else if (PyDict_CheckExact(fv)) {
                if (!kx::compat::dict_stamped(fv)) return false;
                Py_ssize_t ppos = 0;
                PyObject *a, *b;
                while (PyDict_Next(fv, &ppos, &a, &b))
                    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
                hold(fv);
                snap.maps.emplace_back(fv, kx::compat::watch_dict(fv));
            } else if (!immutable_scalar(fv)) {
                return false;
            }
        }
    }
    return true;
}

bool same_lists(const Snapshot& snap, const std::vector<Snapshot::List>& lists) {
    PyObject* const* expected = snap.items.data();
    for (const Snapshot::List& l : lists) {
        if (PyList_GET_SIZE(l.list) != l.size) return false;
        PyObject* const* now = reinterpret_cast<PyListObject*>(l.list)->ob_item;
        for (Py_ssize_t i = 0; i < l.size; ++i)
            if (now[i] != expected[l.first + static_cast<size_t>(i)]) return false;
    }
    return true;
}

bool same_fields(const Snapshot& snap, const Snapshot::Entry& e) {
    if (PyDict_GET_SIZE(e.dict) != e.n_fields) return false;
    PyObject* const* expected = snap.fields.data() + e.first_field;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(e.dict, &pos, &k, &v)) {
        if (k != expected[0] || v != expected[1]) return false;
        expected += 2;
    }
    return true;
}

// The "patterns" item of an entry compared by its items: met again where it
// was, with the same key and value (and so the same value under that key).
// An entry without one must still have none.
bool same_patterns_item(const Snapshot::Entry& e) {
    if (e.patterns_pos < 0) {
        PyObject* now = PyDict_GetItemWithError(e.dict, KX_NAME("patterns").ptr());
        if (!now && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return !now;
    }
    Py_ssize_t pos = e.patterns_pos;
    PyObject *k, *v;
    return PyDict_Next(e.dict, &pos, &k, &v) && k == e.patterns_key && v == e.patterns;
}

// The part of the table that decides whether, and by which pattern, a call
// string matches: the table itself, its entries and their pattern lists. The
// prepared patterns and the kept "no match" answers depend on nothing else.
bool same_patterns(const Snapshot& snap, PyObject* table) {
    if (table != snap.table || kx::compat::dict_stamp(table) != snap.table_stamp) return false;
    // Where stamps are one counter, the table's stamp, taken before those of
    // the entries, already vouches for the entry dicts.
    constexpr bool entry_stamps = !kx::compat::kSharedDictStamp;
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(state().pattern_cls);
    for (const Snapshot::Entry& e : snap.entries) {
        // The type first: the dict's place is that of the entry's class.
        if (Py_TYPE(e.entry) != cls || *e.dict_slot != e.dict) return false;
        if (!e.by_items) {
            if (entry_stamps && kx::compat::dict_stamp(e.dict) != e.dict_stamp) return false;
        } else if (!same_patterns_item(e)) {
            return false;
        }
    }
    return same_lists(snap, snap.pattern_lists);
}

// The rest: what a kept match answer is also made from (the other fields of
// the entries it was made from, given as `sources` or else all of them,
// parents, aliases, class-name maps).
bool same_rest(const Snapshot& snap, const std::vector<uint32_t>* sources = nullptr) {
    if (snap.any_by_items) {
        if (sources) {
            for (uint32_t i : *sources)
                if (snap.entries[i].by_items && !same_fields(snap, snap.entries[i])) return false;
        } else {
            for (const Snapshot::Entry& e : snap.entries)
                if (e.by_items && !same_fields(snap, e)) return false;
        }
    }
    if (!same_lists(snap, snap.other_lists)) return false;
    for (const auto& m : snap.maps)
        if (kx::compat::dict_stamp(m.first) != m.second) return false;
    return true;
}

// The entries that a match answer made from `entry` read: the entry itself,
// the entries of its parents and the entry of its provider, as snapshot
// indexes. Read from the snapshot, which the table equals when an answer is
// kept; all entries when the parents are not a plain list.
std::vector<uint32_t> answer_sources(const Snapshot& snap, PyObject* entry, py::handle provider) {
    std::vector<uint32_t> out;
    auto add = [&](PyObject* e) {
        for (size_t i = 0; i < snap.entries.size(); ++i)
            if (snap.entries[i].entry == e) {
                out.push_back(static_cast<uint32_t>(i));
                return;
            }
    };
    auto add_named = [&](PyObject* name) {
        PyObject* e = PyDict_GetItemWithError(snap.table, name);
        if (e) add(e);
        else PyErr_Clear();
    };
    auto all = [&] {
        out.clear();
        for (size_t i = 0; i < snap.entries.size(); ++i) out.push_back(static_cast<uint32_t>(i));
        return out;
    };
    add(entry);
    if (out.empty() || !snap.entries[out[0]].by_items) return all();
    const Snapshot::Entry& se = snap.entries[out[0]];
    PyObject* const* f = snap.fields.data() + se.first_field;
    PyObject* parents = nullptr;
    for (Py_ssize_t i = 0; i < se.n_fields; ++i, f += 2)
        if (PyUnicode_Check(f[0]) && PyUnicode_CompareWithASCIIString(f[0], "inherits") == 0) parents = f[1];
    if (parents && !PyList_CheckExact(parents)) return all();
    if (parents)
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parents); ++i) add_named(PyList_GET_ITEM(parents, i));
    add_named(provider.ptr());
    return out;
}

void prepare_table(Prepared& st, py::handle table) {
    st.valid = false;
    st.entries.clear();
    st.snap = Snapshot();
    st.answers = py::dict();
    st.sources.clear();
    for_items(table, [&](py::handle, py::handle entry) {
        PreparedEntry pe;
        pe.entry = py::reinterpret_borrow<py::object>(entry);
        for (py::handle p : entry.attr("patterns")) {
            // Only texts can match a call string.
            if (PyUnicode_Check(p.ptr())) pe.patterns.push_back(prepare(p));
        }
        st.entries.push_back(std::move(pe));
    });
    static uint64_t generations = 0;
    st.generation = ++generations;
    st.has_regex = false;
    for (const PreparedEntry& pe : st.entries)
        for (const Pattern& p : pe.patterns)
            if (p.regex) st.has_regex = true;
    st.cacheable = take_snapshot(st.snap, table.ptr());
    if (!st.cacheable) st.snap = Snapshot();
    st.valid = true;
}

bool patterns_unchanged(const Prepared& st, py::handle table) {
    return st.valid && st.cacheable && same_patterns(st.snap, table.ptr());
}

// --- method identity --------------------------------------------------------

// True when `name` on `self` is still the given built-in function (not
// replaced on the class, a subclass or the instance).
bool builtin_method(py::handle self, py::handle name, PyObject* fn, PyObject* inst_dict) {
    if (inst_dict) {
        PyObject* own = PyDict_GetItemWithError(inst_dict, name.ptr());
        if (own) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object found = kx::type_lookup(Py_TYPE(self.ptr()), name.ptr());
    if (!found) return false;
    return kx::method_function(found.ptr()) == fn;
}

struct Helpers {
    bool specificity, resolve, check, tracing;
    bool all() const { return specificity && resolve && check && tracing; }
};

// Which of match and its helpers are still the built-in ones for a registry.
struct Builtins {
    bool match = false;
    Helpers helpers{};
    // Reading `_patterns` from a registry of the class runs no interpreter
    // code: the class's own attribute lookup, and no class attribute of that
    // name (it comes from the instance dict).
    bool plain_table_attr = false;
};

// The answer for a class is kept while the class and its bases stay as they
// were; the answer for an instance dict against that dict's change stamp (a
// new dict at the address of a freed one never has the old one's stamp), when
// the stamp follows every change of it.
struct BuiltinsCache {
    ClassChain type;
    Builtins by_type;
    PyObject* dict = nullptr;
    uint64_t dict_stamp = 0;
    bool dict_clean = false;  // the instance dict names none of the methods
};

BuiltinsCache& builtins_cache() {
    static auto* c = new BuiltinsCache();  // kept for the process
    return *c;
}

Builtins builtins_of_type(PyTypeObject* tp, py::handle self) {
    const ModuleState& s = state();
    Builtins b;
    b.match = builtin_method(self, KX_NAME("match"), s.fn_match, nullptr);
    b.helpers.specificity = builtin_method(self, KX_NAME("_calculate_specificity"), s.fn_specificity, nullptr);
    b.helpers.resolve = builtin_method(self, KX_NAME("_resolve_inheritance"), s.fn_resolve, nullptr);
    b.helpers.check = builtin_method(self, KX_NAME("_check_provider_patterns"), s.fn_check, nullptr);
    b.helpers.tracing = builtin_method(self, KX_NAME("_get_tracing_support"), s.fn_tracing, nullptr);
    b.plain_table_attr = tp->tp_getattro == PyObject_GenericGetAttr && !kx::type_lookup(tp, KX_NAME("_patterns").ptr());
    return b;
}

bool dict_names_any(PyObject* d, std::initializer_list<py::handle> names) {
    for (py::handle n : names) {
        PyObject* own = PyDict_GetItemWithError(d, n.ptr());
        if (own) return true;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

Builtins builtins_of(py::handle self) {
    BuiltinsCache& c = builtins_cache();
    PyTypeObject* tp = Py_TYPE(self.ptr());
    Builtins b;
    if (c.type.same(tp)) {
        b = c.by_type;
    } else {
        c.type.record(tp);
        try {
            b = builtins_of_type(tp, self);
        } catch (...) {
            c.type.clear();
            throw;
        }
        c.by_type = b;
    }
    PyObject* d = kx::instance_dict(self.ptr());
    if (!d) return b;
    bool clean;
    if (d == c.dict && kx::compat::dict_stamp(d) == c.dict_stamp) {
        clean = c.dict_clean;
    } else {
        c.dict = nullptr;
        bool keep = PyDict_Check(d) && kx::compat::instance_dict_stamped(self.ptr());
        uint64_t stamp = keep ? kx::compat::watch_dict(d) : 0;
        // A method stored on the instance hides the class's one.
        clean = !dict_names_any(d, {KX_NAME("match"), KX_NAME("_calculate_specificity"),
                                    KX_NAME("_resolve_inheritance"), KX_NAME("_check_provider_patterns"),
                                    KX_NAME("_get_tracing_support")});
        if (keep) {
            c.dict = d;
            c.dict_stamp = stamp;
            c.dict_clean = clean;
        }
    }
    if (clean) return b;
    auto own = [&](py::handle name) {
        PyObject* v = PyDict_GetItemWithError(d, name.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v != nullptr;
    };
    if (own(KX_NAME("match"))) b.match = false;
    if (own(KX_NAME("_calculate_specificity"))) b.helpers.specificity = false;
    if (own(KX_NAME("_resolve_inheritance"))) b.helpers.resolve = false;
    if (own(KX_NAME("_check_provider_patterns"))) b.helpers.check = false;
    if (own(KX_NAME("_get_tracing_support"))) b.helpers.tracing = false;
    return b;
}

Helpers builtin_helpers(py::handle self) { return builtins_of(self).helpers; }

// --- results ----------------------------------------------------------------

const char* const kFields[] = {"provider",    "wrapper",  "pattern_matched", "call_string", "specificity",
                               "category",    "tracing_support", "inherits_from", "aliases"};

// The __init__ that the class `cls` defines itself (borrowed; null when none).
PyObject* own_init(py::handle cls) {
    py::object d = py::reinterpret_steal<py::object>(kx::compat::type_dict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
    if (!d) return nullptr;
    PyObject* init = PyDict_GetItemWithError(d.ptr(), KX_NAME("__init__").ptr());
    if (!init && PyErr_Occurred()) throw py::error_already_set();
    return init;  // the class holds it
}

// A fresh LLMDetectionResult with the fields of `tmpl` (call_string replaced).
py::object new_result(py::handle tmpl, py::handle call_string) {
    const ModuleState& s = state();
    py::object cls = global(KX_NAME("LLMDetectionResult"));
    if (!cls) cls = py::reinterpret_borrow<py::object>(s.result_cls);
    if (cls.ptr() == s.result_cls && own_init(cls) == s.result_init) {
        // What the generated __init__ does: each field set in order (no
        // validation, no post-init hook).
        static PyObject* no_args = PyTuple_New(0);
        PyObject* obj = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), no_args, nullptr);
        if (!obj) throw py::error_already_set();
        py::object result = py::reinterpret_steal<py::object>(obj);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(tmpl.ptr(), &pos, &k, &v)) {
            if (PyUnicode_Compare(k, KX_NAME("call_string").ptr()) == 0) v = call_string.ptr();
            if (PyObject_GenericSetAttr(obj, k, v) < 0) throw py::error_already_set();
        }
        return result;
    }
    py::dict kwargs;
    for (const char* f : kFields) kwargs[f] = py::reinterpret_borrow<py::dict>(tmpl)[f];
    kwargs["call_string"] = call_string;
    return cls(**kwargs);
}

struct Winner {
    const PreparedEntry* entry = nullptr;
    const Pattern* pattern = nullptr;
    py::object score;  // int
};

py::object to_tuple_pair(py::handle r, py::object& first, py::object& second) {
    py::tuple t = py::reinterpret_borrow<py::object>(r).cast<py::tuple>();
    if (t.size() != 2) kx::raise(PyExc_ValueError, "expected a (provider, wrapper) pair");
    first = t[0];
    second = t[1];
    return t;
}

// A call string the built-in match accepts: false for one that matches
// nothing (empty or false), TypeError for one that is not a str (after its
// own lower() had its say, as the interpreter would call it).
bool accepted_call_string(py::handle call_string) {
    if (!kx::truthy(call_string)) return false;
    if (!PyUnicode_Check(call_string.ptr())) {
        py::object lowered = call_string.attr("lower")();  // raises as the interpreter would
        (void)lowered;
        kx::raise(PyExc_TypeError, "call_string must be str");
    }
    return true;
}

// Makes the prepared patterns those of `table`: the pattern part of the
// table is checked against the snapshot, the table prepared again when it
// differs. True when it was prepared again (then the whole snapshot is new).
bool bring_up_to_date(Prepared& st, py::handle table) {
    if (patterns_unchanged(st, table)) return false;
    prepare_table(st, table);
    return true;
}

// The kept answer for `call_string`: null when none is kept (or it can no
// longer be used), None for a kept "no match", else a fresh result. Before a
// kept match answer is used, the rest of the table it was made from is
// checked (unless the whole snapshot was just taken); when that changed, the
// table is prepared again, which drops every kept answer.
py::object kept_answer(Prepared& st, py::handle table, py::handle call_string, bool whole_checked) {
    PyObject* known = PyDict_GetItemWithError(st.answers.ptr(), call_string.ptr());
    if (known == Py_None) return py::none();
    if (!known) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    const std::vector<uint32_t>* sources = nullptr;
    if (st.snap.any_by_items) {
        auto it = st.sources.find(known);
        if (it != st.sources.end()) sources = &it->second;
    }
    if (whole_checked || same_rest(st.snap, sources)) return new_result(known, call_string);
    prepare_table(st, table);
    return py::object();
}

// The pattern with the highest specificity that fits `call_string` whole or
// by containment (the first of equals wins); no entry when none does.
Winner best_pattern(const Prepared& st, py::handle self, py::handle call_string, const Helpers& h) {
    U32 written = code_points(call_string);
    U32 lower = lowered_code_points(call_string);
    U32 head = head_of(written);
    py::object lower_text;  // built on demand for bracket patterns
    bool have_best = false;
    long long best = 0;
    Winner win;
    for (const PreparedEntry& pe : st.entries) {
        for (const Pattern& p : pe.patterns) {
            if (h.specificity && have_best && p.base + 200 <= best) continue;  // cannot beat the kept one
            if (p.regex && !lower_text) lower_text = kx::text::lower(call_string);
            bool whole = fits(p, lower, lower_text);
            bool inside = false;
            if (!whole && !p.wild)
                inside = lower.find(p.lower) != U32::npos || p.lower.find(lower) != U32::npos;
            if (!whole && !inside) continue;
            long long score;
            py::object score_obj;
            if (h.specificity) {
                score = p.base + (head_bonus(p.written, head) ? 200 : 0) - (whole ? 0 : 100);
            } else {
                score_obj = self.attr("_calculate_specificity")(p.text, call_string);
                if (!whole) score_obj = score_obj - py::int_(100);
                score = score_obj.cast<long long>();
            }
            if (!have_best || score > best) {
                have_best = true;
                best = score;
                win.entry = &pe;
                win.pattern = &p;
                win.score = score_obj ? score_obj : py::int_(score);
            }
        }
    }
    return win;
}

// A match answer: the result's fields, and the entry and provider they were
// made from.
struct Answer {
    py::dict fields;
    py::object entry;
    py::object provider;
};

// The answer for the winning pattern: provider and wrapper from the entry's
// parents, a provider named by the entry's class-name map taking the lead,
// the tracing level, and the entry's own fields. Each helper runs natively
// unless replaced.
Answer answer_for(py::handle self, py::handle call_string, const Helpers& h, const Winner& win) {
    // Copies: resolving below runs interpreter code, which may prepare the
    // table again.
    py::object entry = win.entry->entry;
    py::object pattern_text = win.pattern->text;
    py::object score = win.score;
    py::object provider, wrapper;
    if (h.resolve) {
        auto pr = resolve_inheritance(self, entry);
        provider = pr.first;
        wrapper = pr.second;
    } else {
        to_tuple_pair(self.attr("_resolve_inheritance")(entry, call_string), provider, wrapper);
    }
    py::object mapped = h.check ? check_provider_patterns(entry, call_string)
                                : self.attr("_check_provider_patterns")(entry, call_string);
    if (kx::truthy(mapped)) {
        wrapper = provider;
        provider = mapped;
    }
    py::object level =
        h.tracing ? tracing_support(self, entry, provider) : self.attr("_get_tracing_support")(entry, provider);

    py::dict tmpl;
    tmpl["provider"] = provider;
    tmpl["wrapper"] = wrapper;
    tmpl["pattern_matched"] = pattern_text;
    tmpl["call_string"] = call_string;
    tmpl["specificity"] = score;
    tmpl["category"] = entry.attr("category");
    tmpl["tracing_support"] = level;
    tmpl["inherits_from"] = entry.attr("inherits");
    tmpl["aliases"] = entry.attr("aliases");
    return Answer{std::move(tmpl), std::move(entry), std::move(provider)};
}

// Keeps `answer` (template fields, or None for no match) for `call_string`;
// a full store starts again empty. True when it did (dropping the kept
// answers may free objects they alone held).
bool keep_answer(Prepared& st, py::handle call_string, py::handle answer) {
    bool emptied = false;
    if (PyDict_GET_SIZE(st.answers.ptr()) >= kCacheLimit) {
        PyDict_Clear(st.answers.ptr());
        st.sources.clear();
        emptied = true;
    }
    st.answers[call_string] = answer;
    return emptied;
}

// Keeps a match answer, but only one computed against the snapshot table.
// When only parents, aliases or class-name maps changed since the table was
// prepared, the answer was made from the table as it is now: a fresh
// snapshot lets it be kept.
void keep_match_answer(Prepared& st, py::handle table, py::handle call_string, const Answer& a) {
    if (!patterns_unchanged(st, table)) return;
    if (!same_rest(st.snap)) prepare_table(st, table);
    if (!st.cacheable) return;
    keep_answer(st, call_string, a.fields);
    if (st.snap.any_by_items) st.sources[a.fields.ptr()] = answer_sources(st.snap, a.entry.ptr(), a.provider);
}

// The quiet token (see registry_api.hpp): `given` vouches for the table of
// `st` when it names the preparation in use and the table is still the
// snapshot's dict, unchanged.
bool vouched(const Prepared& st, py::handle table, uint64_t given) {
    return given != 0 && given == st.generation && st.valid && st.cacheable && table.ptr() == st.snap.table &&
           kx::compat::dict_stamp(table.ptr()) == st.snap.table_stamp;
}

// `token`, when given, holds the caller's quiet token on entry and the one
// this match gives back on return (0 for none). `plain_attr`: reading the
// registry's `_patterns` runs no interpreter code.
py::object do_match(py::handle self, py::handle call_string, const Helpers& h, uint64_t* token = nullptr,
                    bool plain_attr = false) {
    const uint64_t given = token ? *token : 0;
    if (token) *token = 0;
    if (!accepted_call_string(call_string)) return py::none();
    PyObject* t = PyObject_GetAttr(self.ptr(), KX_NAME("_patterns").ptr());
    if (!t) throw py::error_already_set();
    py::object table = py::reinterpret_steal<py::object>(t);
    Prepared& st = prepared_for(self);
    const bool cache_ok = h.all() && PyUnicode_CheckExact(call_string.ptr());
    // Without interpreter code since the match that gave the token, the
    // table is the one that match checked: the check is skipped.
    const bool whole_checked = !vouched(st, table, given) && bring_up_to_date(st, table);
    // A token is given back only for a "no match" reached without running
    // interpreter code, from a table checked (not prepared again: preparing
    // reads the entries' attributes) while the collector is off (a
    // collection may run finalizers at any allocation).
    const bool may_vouch = token && plain_attr && cache_ok && !whole_checked && PyGC_IsEnabled() == 0;
    if (cache_ok && st.cacheable)
        if (py::object kept = kept_answer(st, table, call_string, whole_checked)) {
            if (may_vouch && kept.is_none()) *token = st.generation;
            return kept;
        }

    Winner win = best_pattern(st, self, call_string, h);
    if (!win.entry) {
        if (cache_ok && st.cacheable) {
            bool emptied = keep_answer(st, call_string, py::none());
            // A bracket pattern is matched through a compiled expression.
            if (may_vouch && !emptied && !st.has_regex && st.cacheable) *token = st.generation;
        }
        return py::none();
    }
    Answer answer = answer_for(self, call_string, h, win);
    if (cache_ok && st.cacheable) keep_match_answer(st, table, call_string, answer);
    return new_result(answer.fields, call_string);
}

py::int_ calculate_specificity(py::object self, py::str pattern, py::str match_string) {
    U32 p = code_points(pattern);
    U32 head = head_of(code_points(match_string));
    return py::int_(base_specificity(p) + (head_bonus(p, head) ? 200 : 0));
}

}  // namespace

std::pair<py::object, py::object> resolve_inheritance(py::handle self, py::handle entry) {
    py::object name = entry.attr("name");
    py::object parents = entry.attr("inherits");
    if (!kx::truthy(parents)) return {name, py::none()};
    py::object table = self.attr("_patterns");
    py::object provider, framework;
    py::object first_parent;
    for (py::handle parent : parents) {
        if (!first_parent) first_parent = py::reinterpret_borrow<py::object>(parent);
        py::object found = table_get(table, parent);
        if (!found) continue;
        py::object category = found.attr("category");
        if (eq_text(category, KX_NAME("providers"))) {
            if (!provider) provider = py::reinterpret_borrow<py::object>(parent);
        } else if (eq_text(category, KX_NAME("frameworks")) || eq_text(category, KX_NAME("agents"))) {
            if (!framework) framework = py::reinterpret_borrow<py::object>(parent);
        }
    }
    if (provider) {
        py::object wrapper = framework ? framework : name;
        int same = PyObject_RichCompareBool(wrapper.ptr(), provider.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        return {provider, same ? py::none() : wrapper};
    }
    if (framework) return {name, framework};
    return {first_parent, name};
}

py::object check_provider_patterns(py::handle entry, py::handle call_string) {
    py::object map = entry.attr("provider_patterns");
    py::object call_lower = PyUnicode_Check(call_string.ptr()) ? py::object(kx::text::lower(call_string))
                                                               : call_string.attr("lower")();
    py::object hit;
    for_items(map, [&](py::handle fragment, py::handle provider) {
        if (hit) return;
        py::object frag = PyUnicode_Check(fragment.ptr()) ? py::object(kx::text::lower(fragment))
                                                          : fragment.attr("lower")();
        int in = PySequence_Contains(call_lower.ptr(), frag.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) hit = py::reinterpret_borrow<py::object>(provider);
    });
    return hit ? hit : py::none();
}

py::object tracing_support(py::handle self, py::handle entry, py::handle provider) {
    py::object table = self.attr("_patterns");
    py::object full = py::reinterpret_borrow<py::object>(KX_NAME("full"));
    py::object target = table_get(table, provider);
    if (target && eq_text(target.attr("tracing_support"), full)) return full;
    py::object own = entry.attr("tracing_support");
    if (eq_text(own, full)) return full;
    for (py::handle parent : entry.attr("inherits")) {
        py::object found = table_get(table, parent);
        if (found && eq_text(found.attr("tracing_support"), full))
            return py::reinterpret_borrow<py::object>(KX_NAME("partial"));
    }
    return own;
}

py::object match(py::handle self, py::handle call_string) {
    return do_match(self, call_string, builtin_helpers(self));
}

// The kept "no match" for `call_string` when `given` vouches for the loader's
// preparation (then nothing about the loader, its class or its table can
// have changed since the match that gave it, which found the built-in match
// and helpers): true when there is one. Otherwise the full path answers.
static bool kept_no_match(py::handle loader, py::handle call_string, uint64_t given) {
    if (given == 0 || !PyUnicode_CheckExact(call_string.ptr()) || PyUnicode_GET_LENGTH(call_string.ptr()) == 0)
        return false;
    const Prepared& st = prepared_for(loader);
    if (given != st.generation || !st.valid || !st.cacheable) return false;
    PyObject* known = PyDict_GetItemWithError(st.answers.ptr(), call_string.ptr());
    if (!known && PyErr_Occurred()) throw py::error_already_set();
    return known == Py_None;
}

py::object loader_match(py::handle loader, py::handle call_string, uint64_t* token) {
    const uint64_t given = token ? *token : 0;
    if (kept_no_match(loader, call_string, given)) return py::none();  // the token stays good
    if (token) *token = 0;
    // One look at which methods are still the built-in ones serves both the
    // choice of match and the helpers it calls.
    Builtins b = builtins_of(loader);
    if (b.match) {
        if (token) *token = given;
        return do_match(loader, call_string, b.helpers, token, b.plain_table_attr);
    }
    return kx::steal(PyObject_CallMethodOneArg(loader.ptr(), KX_NAME("match").ptr(), call_string.ptr()));
}

void define_matching(py::object cls) {
    kx::add_method(
        cls, "match", [](py::object self, py::object call_string) { return match(self, call_string); },
        py::arg("call_string"), py::doc("Match a call string against all patterns."));
    kx::add_method(cls, "_calculate_specificity", &calculate_specificity, py::arg("pattern"),
                   py::arg("match_string"), py::doc("Calculate pattern specificity (higher = more specific)."));
    kx::add_method(
        cls, "_resolve_inheritance",
        [](py::object self, py::object provider_pattern, py::object call_string) {
            auto pr = resolve_inheritance(self, provider_pattern);
            return py::make_tuple(pr.first, pr.second);
        },
        py::arg("provider_pattern"), py::arg("call_string"),
        py::doc("Resolve the provider and the wrapper of an entry from its parents."));
    kx::add_method(
        cls, "_check_provider_patterns",
        [](py::object, py::object provider_pattern, py::object call_string) {
            return check_provider_patterns(provider_pattern, call_string);
        },
        py::arg("provider_pattern"), py::arg("call_string"),
        py::doc("Find the underlying provider of a call from the entry's class-name map."));
    kx::add_method(
        cls, "_get_tracing_support",
        [](py::object self, py::object provider_pattern, py::object resolved_provider) {
            return tracing_support(self, provider_pattern, resolved_provider);
        },
        py::arg("provider_pattern"), py::arg("resolved_provider"),
        py::doc("Get tracing support level, considering inheritance."));
}

}  // namespace kx::preg
