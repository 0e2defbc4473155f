// Construction of a registry and its five pattern sources: the packaged file,
// the environment file, the project file, the rc file and the caller's extras.
#include "kit_files.hpp"
#include "registry.hpp"

#include "source_file.hpp"

#include <pybind11/eval.h>

#include <dlfcn.h>

namespace kx::preg {

namespace {

py::object path_of(py::handle value) {
    py::object path_cls = kx::cached_module("pathlib").attr("Path");
    return path_cls(value);
}

bool exists(py::handle path) {
    // Never raises: an unreadable or malformed path counts as missing.
    py::object r = kx::cached_module("os.path").attr("exists")(path);
    return kx::truthy(r);
}

py::str source_text(py::handle label, py::handle path) {
    return kx::log::concat({label, KX_NAME(":"), path});
}

// The text of a pattern source: open(path, "r", encoding="utf-8").read(), a
// regular file only (a FIFO or a device in its place fails like a missing
// file).
py::str source_file_text(py::handle path) { return kx::files::read_text_utf8(path); }

// The text as a stream that reads like the open file would: same content and
// the same name in the YAML reader's messages.
py::object text_stream(py::handle path, py::handle text) {
    py::object stream = kx::cached_module("io").attr("StringIO")(text);
    stream.attr("name") = kx::steal(PyOS_FSPath(path.ptr()));
    return stream;
}

void init(py::object self, py::object project_root, py::object config_file, py::object extra_patterns) {
    if (project_root.is_none())
        project_root = kx::cached_module("pathlib").attr("Path").attr("cwd")();
    else if (PyUnicode_Check(project_root.ptr()))
        project_root = path_of(project_root);
    if (PyUnicode_Check(config_file.ptr())) config_file = path_of(config_file);
    if (extra_patterns.is_none() || !kx::truthy(extra_patterns)) extra_patterns = py::dict();

    self.attr("project_root") = project_root;
    self.attr("config_file") = config_file;
    self.attr("extra_patterns") = extra_patterns;
    self.attr("_patterns") = py::dict();
    self.attr("_alias_map") = py::dict();
    self.attr("_version") = py::str("unknown");
    self.attr("_loaded_sources") = py::list();
    self.attr("_load_all_patterns")();
}

void load_all(py::object self) {
    // 1. The packaged file, read without an existence test.
    self.attr("_load_yaml_file")(self.attr("DEFAULT_PATTERNS_FILE"), "built-in");

    // 2. The file named by the environment.
    py::object environ = kx::cached_module("os").attr("environ");
    py::object env_file = environ.attr("get")("KESTRIX_LLM_PATTERNS_FILE");
    if (!env_file.is_none() && kx::truthy(env_file)) {
        py::object env_path = path_of(env_file);
        if (exists(env_path)) self.attr("_load_yaml_file")(env_path, "env");
    }

    // 3. The project's own pattern file.
    py::object root = path_of(self.attr("project_root"));
    py::object project_file = root.attr("__truediv__")("llm_patterns.yaml");
    if (exists(project_file)) self.attr("_load_yaml_file")(project_file, "project");

    // 4. At most one rc file: the one given, else the project root's.
    py::object config_file = self.attr("config_file");
    if (!config_file.is_none() && kx::truthy(config_file) && exists(config_file)) {
        self.attr("_load_kestrixrc_patterns")(config_file);
    } else {
        py::object rc = root.attr("__truediv__")(kx::kit_files::kConfigFile);
        if (exists(rc)) self.attr("_load_kestrixrc_patterns")(rc);
    }

    // 5. The caller's extras: a failure here fails the construction.
    py::object extras = self.attr("extra_patterns");
    if (kx::truthy(extras)) self.attr("_merge_patterns")(extras, "programmatic");

    // 6. The alias index over the finished table.
    self.attr("_build_alias_map")();
}

void load_yaml_file(py::object self, py::object path, py::object source) {
    py::object available = global(KX_NAME("YAML_AVAILABLE"));
    if (!available || !kx::truthy(available)) {
        logger().warning(std::string("PyYAML not installed, using fallback patterns only"));
        self.attr("_load_fallback_patterns")();
        return;
    }
    try {
        py::object yaml = global(KX_NAME("yaml"));
        if (!yaml) yaml = py::module_::import("yaml");
        py::object data = yaml.attr("safe_load")(text_stream(path, source_file_text(path)));
        if (!kx::truthy(data)) return;
        int has_meta = PySequence_Contains(data.ptr(), KX_NAME("_meta").ptr());
        if (has_meta < 0) throw py::error_already_set();
        if (has_meta) {
            py::object meta = data[KX_NAME("_meta")];
            py::object version = meta.attr("get")("version", "unknown");
            if (version.is_none())
                version = py::str("unknown");
            else if (!PyUnicode_Check(version.ptr()))
                version = kx::str_of(version);
            self.attr("_version") = version;
        }
        self.attr("_merge_patterns")(data, source);
        py::str label = kx::str_of(source);
        self.attr("_loaded_sources").attr("append")(source_text(label, path));
        auto lg = logger();
        if (lg.enabled(kx::log::DEBUG))
            lg.log(kx::log::DEBUG, kx::log::concat({KX_NAME("Loaded patterns from "), label, KX_NAME(": "), path}));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        auto lg = logger();
        if (lg.enabled(kx::log::WARNING))
            lg.log(kx::log::WARNING,
                   kx::log::concat({KX_NAME("Failed to load patterns from "), path, KX_NAME(": "), e.value()}));
    }
}

void load_kestrixrc(py::object self, py::object path) {
    try {
        py::object json = py::module_::import("json");
        py::object config = json.attr("loads")(source_file_text(path));
        py::object custom = config.attr("get")("custom_llm_patterns", py::dict());
        if (!kx::truthy(custom)) return;
        py::dict doc;
        doc["providers"] = custom;
        self.attr("_merge_patterns")(doc, "kestrixrc");
        self.attr("_loaded_sources").attr("append")(source_text(KX_NAME("kestrixrc"), path));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        auto lg = logger();
        if (lg.enabled(kx::log::DEBUG))
            lg.log(kx::log::DEBUG, kx::log::concat({KX_NAME("No custom patterns in .kestrixrc: "), e.value()}));
    }
}

// Path of this extension module's file, as the loader opened it.
py::object own_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_file), &info) == 0 || info.dli_fname == nullptr)
        kx::raise(PyExc_ImportError, "cannot locate the pattern_loader module file");
    return kx::steal(PyUnicode_DecodeFSDefault(info.dli_fname));
}

}  // namespace

void define_sources(py::object cls, py::module_& m) {
    kx::set_python_init(cls, py::cpp_function(&init, py::name("_initialize")), R"(def __init__(self, project_root=None, config_file=None, extra_patterns=None):
    """Initialize pattern loader.

    Args:
        project_root: Project root to look for llm_patterns.yaml
        config_file: Path to .kestrixrc file
        extra_patterns: Additional patterns to merge
    """
    _initialize(self, project_root, config_file, extra_patterns)
)");
    kx::add_method(cls, "_load_all_patterns", &load_all, py::doc("Load and merge patterns from all sources."));
    kx::add_method(cls, "_load_yaml_file", &load_yaml_file, py::arg("path"), py::arg("source"),
                   py::doc("Load patterns from a YAML file."));
    kx::add_method(cls, "_load_kestrixrc_patterns", &load_kestrixrc, py::arg("path"),
                   py::doc("Load custom_llm_patterns from .kestrixrc."));

    // The packaged file lives in the scanner package folder, beside `core`.
    py::object here = path_of(kx::cached_module("os.path").attr("abspath")(own_file()));
    cls.attr("DEFAULT_PATTERNS_FILE") =
        here.attr("parent").attr("parent").attr("__truediv__")("llm_patterns.yaml");
    (void)m;
}

}  // namespace kx::preg
