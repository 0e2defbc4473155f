// kestrix.scanner.core.pattern_loader: the LLM pattern registry.
#include "registry.hpp"

#include "global_memo.hpp"
#include "registry_api.hpp"

namespace kx::preg {

ModuleState& state() {
    static ModuleState s;
    return s;
}

// Returns an empty object when the module has no such name; callers test for that rather than
// catching an error.
py::object global(py::handle name) {
    // Asked for on every match: kept while the module's dict is unchanged.
    static auto* memo = new kx::GlobalMemo();  // kept for the process
    return memo->get(state().globals, name);
}

// The logger is looked up on each call, so a reassigned module-level logger is used from then on.
kx::log::Logger logger() {
    py::object lg = global(KX_NAME("logger"));
    if (!lg) kx::raise(PyExc_NameError, "name 'logger' is not defined");
    return kx::log::Logger(lg);
}

// Exact str objects are compared directly. Subclasses and other types go through ==, which can run
// their own __eq__ and raise.
bool eq_text(py::handle obj, py::handle text) {
    if (PyUnicode_CheckExact(obj.ptr())) return PyUnicode_Compare(obj.ptr(), text.ptr()) == 0;
    int r = PyObject_RichCompareBool(obj.ptr(), text.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Returns an empty object when the key is absent. For a dict, a lookup error raises instead of
// counting as a miss. Other mappings take two lookups: a membership test, then indexing.
py::object table_get(py::handle table, py::handle key) {
    if (PyDict_Check(table.ptr())) {
        PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    int has = PySequence_Contains(table.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return py::object();
    return py::reinterpret_borrow<py::object>(table)[key];
}

// True for Exception subclasses. It is false for BaseException-only errors such as
// KeyboardInterrupt or SystemExit.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

namespace {

// Reads only the class's own dict, not its bases. Returns a new reference, or null when the name
// is not there.
PyObject* underlying(py::handle cls, const char* name) {
    PyObject* f = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
    f = kx::method_function(f);
    Py_XINCREF(f);
    return f;
}

py::object get_pattern_loader(py::object project_root, py::object reload) {
    py::object current = global(KX_NAME("_default_loader"));
    // A new loader is built when none exists, when the stored one is None, or when reload is
    // truthy. Otherwise project_root is ignored and the stored loader returned.
    if (!current || current.is_none() || kx::truthy(reload)) {
        // A module-level PatternLoader that has been replaced takes precedence over the class made
        // at import.
        py::object cls = global(KX_NAME("PatternLoader"));
        if (!cls) cls = py::reinterpret_borrow<py::object>(state().loader_cls);
        current = cls(py::arg("project_root") = project_root);
        // The loader is stored in the module dict, so later calls and match_llm_pattern reuse it.
        if (PyDict_SetItem(state().globals, KX_NAME("_default_loader").ptr(), current.ptr()) < 0)
            throw py::error_already_set();
    }
    return current;
}

// `token`: see registry_api.hpp (null for a caller without one).
py::object match_llm_pattern(py::handle call_string, uint64_t* token = nullptr) {
    const ModuleState& s = state();
    const uint64_t given = token ? *token : 0;
    // The token is cleared first and handed back only when the loader was found without running
    // interpreter code. For example, a token of 7 with an existing loader reaches loader_match as
    // 7, and one that had to build the loader reaches it as 0.
    if (token) *token = 0;
    py::object getter = global(KX_NAME("get_pattern_loader"));
    py::object loader;
    bool quiet = false;  // the loader was found without running interpreter code
    // An identity test against the function made at import. A replaced get_pattern_loader is
    // called with no arguments instead.
    if (getter && getter.ptr() == s.fn_get_loader) {
        // get_pattern_loader() without arguments: the kept loader, made once.
        loader = global(KX_NAME("_default_loader"));
        quiet = loader && !loader.is_none();
        if (!quiet) loader = get_pattern_loader(py::none(), py::bool_(false));
    } else if (getter) {
        loader = kx::steal(PyObject_CallNoArgs(getter.ptr()));
    } else {
        kx::raise(PyExc_NameError, "name 'get_pattern_loader' is not defined");
    }
    if (token && quiet) *token = given;
    return loader_match(loader, call_string, token);
}

PyObject* native_match(PyObject* call_string, uint64_t* token) {
    // The same guard, and message, as a call of the function object.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        *token = 0;
        return nullptr;
    }
    PyObject* r = kx::c_entry([&] { return match_llm_pattern(call_string, token).release().ptr(); });
    Py_LeaveRecursiveCall();
    // A null result means a Python error is set; the token is zeroed on that path too.
    if (!r) *token = 0;
    return r;
}

// match_llm_pattern(call_string) as a plain fast-call function: it runs once
// per call site of every scanned file.
PyObject* match_llm_pattern_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* call_string = nullptr;
    Py_ssize_t npos = PyVectorcall_NARGS(nargs);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (npos > 1) {
        PyErr_Format(PyExc_TypeError, "match_llm_pattern() takes 1 positional argument but %zd were given", npos);
        return nullptr;
    }
    if (npos == 1) call_string = args[0];
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "call_string") == 0) {
            if (call_string) {
                PyErr_SetString(PyExc_TypeError, "match_llm_pattern() got multiple values for argument 'call_string'");
                return nullptr;
            }
            // In a vectorcall, keyword values follow the positional ones in args, in kwnames
            // order.
            call_string = args[npos + i];
        } else {
            PyErr_Format(PyExc_TypeError, "match_llm_pattern() got an unexpected keyword argument '%S'", key);
            return nullptr;
        }
    }
    if (!call_string) {
        PyErr_SetString(PyExc_TypeError, "match_llm_pattern() missing 1 required positional argument: 'call_string'");
        return nullptr;
    }
    return kx::c_entry([&] { return match_llm_pattern(call_string).release().ptr(); });
}

// The cast through void (*)() passes the fastcall signature as a PyCFunction. The "--" line in the
// docstring lets the text before it be read as the call signature.
PyMethodDef kMatchDef = {"match_llm_pattern",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&match_llm_pattern_entry)),
                         METH_FASTCALL | METH_KEYWORDS,
                         "match_llm_pattern(call_string)\n--\n\nConvenience function to match a call string."};

}  // namespace

}  // namespace kx::preg

PYBIND11_MODULE(pattern_loader, m) {
    using namespace kx::preg;
    ModuleState& st = state();
    st.module = m.ptr();
    // The globals pointer must be set before anything calls global(), which reads it.
    st.globals = PyModule_GetDict(m.ptr());
    m.doc() = "LLM pattern registry: loads provider patterns from pattern files, the rc file and the caller, "
              "and resolves call strings to provider, wrapper and tracing support.";

    // Standard facilities.
    m.attr("fnmatch") = py::module_::import("fnmatch").attr("fnmatch");
    m.attr("logging") = py::module_::import("logging");
    m.attr("os") = py::module_::import("os");
    py::object dataclasses = py::module_::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");

    // PyYAML is optional: only its absence is tolerated.
    try {
        m.attr("yaml") = py::module_::import("yaml");
        m.attr("YAML_AVAILABLE") = true;
    } catch (py::error_already_set& e) {
        // Only ImportError is tolerated; any other failure while importing yaml fails this
        // module's import.
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("YAML_AVAILABLE") = false;
    }

    m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));

    define_records(m);

    py::object cls = kx::make_class("PatternLoader", py::make_tuple(py::module_::import("builtins").attr("object")),
                                    py::str(m.attr("__name__")).cast<std::string>().c_str());
    cls.attr("__doc__") = "Loads and manages LLM detection patterns from multiple sources.";
    define_sources(cls, m);
    define_merging(cls);
    define_matching(cls);
    define_queries(cls);
    st.loader_cls = cls.ptr();
    // These lookups have to follow the define_* calls that add the methods to the class.
    st.fn_match = underlying(cls, "match");
    st.fn_specificity = underlying(cls, "_calculate_specificity");
    st.fn_resolve = underlying(cls, "_resolve_inheritance");
    st.fn_check = underlying(cls, "_check_provider_patterns");
    st.fn_tracing = underlying(cls, "_get_tracing_support");
    m.attr("PatternLoader") = cls;
    // The reference is kept for the process, so the raw pointer in loader_cls stays valid.
    cls.release();

    // Starting as None makes the first match build the loader.
    m.attr("_default_loader") = py::none();
    m.def("get_pattern_loader", &get_pattern_loader, py::arg("project_root") = py::none(),
          py::arg("reload") = false, "Get the global pattern loader instance.");
    {
        m.attr("match_llm_pattern") = kx::steal(PyCFunction_NewEx(&kMatchDef, nullptr, m.attr("__name__").ptr()));
    }
    // Held so match_llm_pattern can tell whether the module attribute has since been replaced.
    st.fn_get_loader = py::object(m.attr("get_pattern_loader")).release().ptr();

    // The static table lives for the process, so the capsule needs no destructor. It exposes
    // native_match and the function object under kRegistryApiName.
    static kx::RegistryApi api{nullptr, &native_match};
    api.function = py::object(m.attr("match_llm_pattern")).release().ptr();  // kept for the process
    m.attr("_native_api") = kx::steal(PyCapsule_New(&api, kx::kRegistryApiName, nullptr));
}
