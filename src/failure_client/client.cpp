// KestrixFAClient: settings from the arguments or the configuration, the API
// key checks, the one HTTP client it owns, and its lifetime.
#include "failure_client.hpp"

namespace kx::fa {
namespace {

// `config.get(key, fallback)`.
py::object config_value(py::handle config, py::handle key, py::handle fallback) {
    return config.attr("get")(key, fallback);
}

// Builds the configuration, stores every setting on self and only then checks the key, so a failed
// check leaves _config, _api_key, _project_name, _base_url, _timeout and _openai_api_key set on
// self but no _http. Each setting prefers its argument over the configuration's value.
void init(py::handle self, py::handle api_key, py::handle project_name, py::handle base_url, py::handle timeout,
          py::handle openai_api_key, py::handle config_arg) {
    py::object config;
    if (given(config_arg)) {
        config = py::reinterpret_borrow<py::object>(config_arg);  // held as given, neither copied nor changed
    } else {
        // Only the arguments that were given go into the overrides, so get_config receives just
        // those; base_url is passed under the configuration's key "backend_url".
        py::kwargs overrides;
        if (given(api_key)) overrides["api_key"] = api_key;
        if (given(project_name)) overrides["project_name"] = project_name;
        if (given(base_url)) overrides["backend_url"] = base_url;
        config = global(KX_NAME("get_config"))(**overrides);
    }
    py::setattr(self, KX_NAME("_config"), config);

    py::str empty("");
    py::object key = given(api_key) ? py::reinterpret_borrow<py::object>(api_key)
                                    : config_value(config, KX_NAME("api_key"), empty);
    py::setattr(self, KX_NAME("_api_key"), key);
    py::setattr(self, KX_NAME("_project_name"),
                given(project_name) ? py::reinterpret_borrow<py::object>(project_name)
                                    : config_value(config, KX_NAME("project_name"), empty));
    // The URL falls back first to the configuration's "backend_url" and then to
    // DEFAULT_BACKEND_URL, which is looked up even when the configuration has the key.
    py::object url = given(base_url) ? py::reinterpret_borrow<py::object>(base_url)
                                     : config_value(config, KX_NAME("backend_url"),
                                                    global(KX_NAME("DEFAULT_BACKEND_URL")));
    py::setattr(self, KX_NAME("_base_url"), url);
    py::setattr(self, KX_NAME("_timeout"), timeout);
    py::object openai = py::reinterpret_borrow<py::object>(openai_api_key);
    // A value from the configuration that given() still rejects, such as one equal to the empty
    // fallback if given() rejects it, is stored as None instead.
    if (!given(openai)) openai = config_value(config, KX_NAME("openai_api_key"), empty);
    if (!given(openai)) openai = py::none();
    py::setattr(self, KX_NAME("_openai_api_key"), openai);

    if (!given(key)) {
        raise_kit(KX_NAME("AuthenticationError"),
                  KX_NAME("API key required. Pass api_key parameter or set KESTRIX_API_KEY env var."));
    }
    py::object prefix = global(KX_NAME("API_KEY_PREFIX"));
    // A key that is not a str fails this check as a format error, and startswith is never called
    // on it.
    bool well_formed = kx::is_str(key) && kx::truthy(key.attr("startswith")(prefix));
    if (!well_formed) {
        raise_kit(KX_NAME("AuthenticationError"),
                  concat({KX_NAME("Invalid API key format. Keys should start with '"), prefix, KX_NAME("'")}));
    }

    py::kwargs options;
    options["base_url"] = url;
    options["api_key"] = key;
    options["timeout"] = timeout;
    options["user_agent"] = py::str(kUserAgent);
    // The HTTP client is created last, only after both key checks pass, and it receives the same
    // URL, key and timeout stored above.
    py::setattr(self, KX_NAME("_http"), global(KX_NAME("HTTPClient"))(**options));
}

// Argument parsing for __init__. Every argument defaults to None except timeout, which starts as
// nullptr so that an omitted timeout can be told apart from an explicit one.
PyObject* init_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"api_key", "project_name", "base_url", "timeout", "openai_api_key", "_config",
                                   nullptr};
    PyObject* api_key = Py_None;
    PyObject* project_name = Py_None;
    PyObject* base_url = Py_None;
    PyObject* timeout = nullptr;
    PyObject* openai_api_key = Py_None;
    PyObject* config = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOO:KestrixFAClient", const_cast<char**>(kwlist),
                                     &api_key, &project_name, &base_url, &timeout, &openai_api_key, &config))
        return nullptr;
    return kx::c_entry([&] {
        // An omitted timeout becomes kDefaultTimeout. An explicit None is passed through unchanged
        // and reaches both _timeout and the HTTP client as None.
        py::object limit = timeout ? py::reinterpret_borrow<py::object>(timeout) : py::int_(kDefaultTimeout);
        init(self, api_key, project_name, base_url, limit, openai_api_key, config);
        return py::none().release().ptr();
    });
}

constexpr const char* kInitDoc =
    "KestrixFAClient(api_key=None, project_name=None, base_url=None, timeout=300, "
    "openai_api_key=None, _config=None)\n--\n\n"
    "Settings not given come from the kit's configuration; the API key is required and "
    "must carry the service's key prefix.";

}  // namespace

// Creates the class with no bases, installs the C-level __init__, adds the method groups, and then
// binds the class on the module.
void define_client_class(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "Client of the service's failure analysis API. Owns one HTTP client (one session) until close(); "
        "usable in a with statement.");
    ns["API_VERSION"] = py::str("v2");
    py::object cls = kx::make_class("KestrixFAClient", py::make_tuple(), kModuleName, ns);

    kx::set_init(cls, &init_entry, kInitDoc);

    add_run_methods(cls);
    add_result_methods(cls);
    add_taxonomy_methods(cls);
    add_tag_methods(cls);
    add_insight_methods(cls);
    add_playground_method(cls);
    add_run_internals(cls);

    kx::add_method(cls, "close", [](py::handle self) { http(self).attr("close")(); },
                   py::doc("Closes the HTTP client and its session."));
    kx::add_method(cls, "__enter__", [](py::object self) { return self; });
    // Calls close through attribute lookup, so a subclass's close is used. Returning None lets any
    // exception raised in the with block propagate.
    kx::add_method(
        cls, "__exit__",
        [](py::handle self, py::handle exc_type, py::handle exc_val, py::handle exc_tb) { self.attr("close")(); },
        py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
    // Shows only the project name, using its repr, so the API key never appears in the text.
    kx::add_method(cls, "__repr__", [](py::handle self) {
        return concat({KX_NAME("KestrixFAClient(project="), kx::repr_of(py::getattr(self, KX_NAME("_project_name"))),
                       KX_NAME(")")});
    });
    m.attr("KestrixFAClient") = cls;
}

}  // namespace kx::fa
