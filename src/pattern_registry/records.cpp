// The two data records: ProviderPattern (one registry entry) and
// LLMDetectionResult (one match). Both are real data classes so that their
// constructor, repr and equality are exactly those of `dataclasses`.
#include "registry.hpp"

namespace kx::preg {

namespace {

// Texts returned by tracing_hint, one per support level; any level other than "full" or "partial"
// gets the manual one.
const char* const kHintFull = "\xE2\x9C\x85 Auto-trace: supported";
const char* const kHintPartial = "\xE2\x9A\xA0\xEF\xB8\x8F Auto-trace: partial (basic support)";
const char* const kHintManual =
    "\xE2\x9A\xA0\xEF\xB8\x8F Auto-trace: not supported\n"
    "\xF0\x9F\x92\xA1 Use: @kestrix.trace_function() or kestrix.trace_workflow()";

// Builds the class with dataclasses.make_dataclass, so the generated __init__, __repr__ and __eq__
// follow the field list in its order; the namespace supplies the docstring.
py::object make_dataclass(const char* name, const char* doc, py::list fields, const py::str& module_name) {
    py::object dataclasses = py::module_::import("dataclasses");
    py::dict ns;
    ns["__doc__"] = py::str(doc);
    ns["__module__"] = module_name;
    py::object cls = dataclasses.attr("make_dataclass")(name, fields, py::arg("namespace") = ns);
    // Newer interpreters take the caller's module name here; this module is
    // the owner whatever frame made the call.
    cls.attr("__module__") = module_name;
    return cls;
}

// format(obj, "") as a str, the same text an f-string would show; a failing __format__ raises.
py::str formatted(py::handle obj) {
    return kx::steal<py::str>(PyObject_Format(obj.ptr(), KX_NAME("").ptr()));
}

}  // namespace

void define_records(py::module_& m) {
    py::str module_name = m.attr("__name__");
    py::object dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    py::object typing = py::module_::import("typing");
    // The built-in types themselves, borrowed, serve as the field annotations.
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object int_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::object list_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    py::object dict_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::object opt_str = typing.attr("Optional")[str_t];
    py::object list_str = typing.attr("List")[str_t];
    py::object dict_str = typing.attr("Dict")[py::make_tuple(str_t, str_t)];

    // A plain (name, type) field has no default, so such fields must come before any defaulted
    // ones, as dataclasses requires.
    auto fld = [](const char* name, py::handle type) { return py::make_tuple(name, type); };
    auto dflt = [&](const char* name, py::handle type, py::object value) {
        return py::make_tuple(name, type, field(py::arg("default") = value));
    };
    // default_factory with the list or dict type gives each instance its own empty container
    // instead of one shared object.
    auto factory = [&](const char* name, py::handle type, py::handle make) {
        return py::make_tuple(name, type, field(py::arg("default_factory") = make));
    };

    py::list pattern_fields;
    // This order is the constructor's positional order: name, patterns, category, then the
    // defaulted fields.
    pattern_fields.append(fld("name", str_t));
    pattern_fields.append(fld("patterns", list_str));
    pattern_fields.append(fld("category", str_t));
    pattern_fields.append(dflt("tracing_support", str_t, py::str("manual")));
    pattern_fields.append(factory("aliases", list_str, list_t));
    pattern_fields.append(factory("inherits", list_str, list_t));
    pattern_fields.append(factory("provider_patterns", dict_str, dict_t));
    py::object pattern_cls =
        make_dataclass("ProviderPattern", "A single provider's pattern configuration.", pattern_fields, module_name);

    py::list result_fields;
    // Only provider is required; LLMDetectionResult("x") fills every other field with its default.
    result_fields.append(fld("provider", str_t));
    result_fields.append(dflt("wrapper", opt_str, py::none()));
    result_fields.append(dflt("pattern_matched", str_t, py::str("")));
    result_fields.append(dflt("call_string", str_t, py::str("")));
    result_fields.append(dflt("specificity", int_t, py::int_(0)));
    result_fields.append(dflt("category", str_t, py::str("unknown")));
    result_fields.append(dflt("tracing_support", str_t, py::str("manual")));
    result_fields.append(factory("inherits_from", list_str, list_t));
    result_fields.append(factory("aliases", list_str, list_t));
    py::object result_cls =
        make_dataclass("LLMDetectionResult", "Result of LLM pattern detection.", result_fields, module_name);

    // str(result) is "provider via wrapper" when the wrapper is truthy; a None or empty wrapper
    // gives the provider alone.
    kx::add_method(result_cls, "__str__", [](py::object self) -> py::str {
        py::object provider = self.attr("provider");
        py::object wrapper = self.attr("wrapper");
        if (kx::truthy(wrapper)) return kx::log::concat({formatted(provider), KX_NAME(" via "), formatted(wrapper)});
        return formatted(provider);
    });
    // A read-only property computed on each access from the current tracing_support value.
    py::cpp_function hint(
        [](py::object self) -> py::str {
            py::object level = self.attr("tracing_support");
            if (eq_text(level, KX_NAME("full"))) return kx::make_str(kHintFull);
            if (eq_text(level, KX_NAME("partial"))) return kx::make_str(kHintPartial);
            return kx::make_str(kHintManual);
        },
        py::name("tracing_hint"));
    py::object property = py::module_::import("builtins").attr("property");
    result_cls.attr("tracing_hint") =
        property(hint, py::none(), py::none(), py::str("Get manual tracing hint based on support level."));

    m.attr("ProviderPattern") = pattern_cls;
    m.attr("LLMDetectionResult") = result_cls;
    ModuleState& st = state();
    // release hands the class reference over to the module state, which keeps it for the process
    // as ModuleState describes.
    st.pattern_cls = pattern_cls.release().ptr();
    // Only the pointer is copied here; the reference itself passes to the state through the
    // release at the end.
    st.result_cls = result_cls.ptr();
    PyObject* cls_dict = reinterpret_cast<PyTypeObject*>(result_cls.ptr())->tp_dict;
    // The generated __init__ is read straight from the class dict as a borrowed reference, which
    // the next line makes owned; a missing entry gives null, which Py_XINCREF accepts.
    st.result_init = PyDict_GetItemString(cls_dict, "__init__");
    Py_XINCREF(st.result_init);
    result_cls.release();
}

}  // namespace kx::preg
