// Git answers for one folder. Every query is best-effort: a failure of any kind
// reads as no answer.
#include "identity.hpp"

namespace kx::identity {
namespace {

py::object ask(std::initializer_list<const char*> args, py::object path) {
    py::list list;
    for (const char* a : args) list.append(py::str(a));
    return self_attr("_run_git_command")(list, py::arg("cwd") = path);
}

// os.environ.get(name) when it is set and not empty, else None.
py::object env_override(const char* name) {
    py::object value = kx::cached_module("os").attr("environ").attr("get")(py::str(name));
    if (!value.is_none() && kx::truthy(value)) return value;
    return py::none();
}

// `git status` runs the clean filters that .gitattributes names on files whose
// stat data changed. The drivers that the scanned repository's own
// configuration defines (in its config file, in files that file includes, or
// in its worktree config) are switched off for it (an empty command means no
// filter), so the repository cannot make the status query start a program.
// Null when the drivers cannot be listed: the status query is then not run.
py::object repository_filter_overrides(py::handle subprocess, py::object cwd) {
    py::list command;
    for (const char* a : {"git", "-c", "core.fsmonitor=false", "config", "--includes", "--show-scope", "--get-regexp",
                          "^filter\\."})
        command.append(py::str(a));
    py::object result = subprocess.attr("run")(command, py::arg("cwd") = cwd,
                                               py::arg("stdout") = subprocess.attr("PIPE"),
                                               py::arg("stderr") = subprocess.attr("DEVNULL"));
    py::list overrides;
    py::object code = result.attr("returncode");
    if (code.equal(py::int_(1))) return overrides;  // no filter driver configured anywhere
    if (!code.equal(py::int_(0))) return py::object();
    py::object text = result.attr("stdout").attr("decode")(py::str("utf-8"), py::str("replace"));
    py::set seen;
    for (py::handle line : text.attr("splitlines")()) {
        // "<scope>\tfilter.<driver>.<key> <value>": the driver name may itself
        // hold dots. The user's own and the system's drivers stay.
        py::object scope_rest = line.attr("partition")(py::str("\t"));
        py::object scope = scope_rest[py::int_(0)];
        if (!scope.equal(py::str("local")) && !scope.equal(py::str("worktree"))) continue;
        py::object key = scope_rest[py::int_(2)].attr("split")(py::none(), 1)[py::int_(0)];
        py::object name = key.attr("partition")(py::str("."))[py::int_(2)].attr("rpartition")(py::str("."))[py::int_(0)];
        if (!kx::truthy(name) || kx::truthy(seen.attr("__contains__")(name))) continue;
        seen.add(name);
        for (const char* setting : {".clean=", ".process=", ".required=false"}) {
            overrides.append(py::str("-c"));
            overrides.append(py::str("filter.") + py::str(name) + py::str(setting));
        }
    }
    return overrides;
}

bool is_status_query(py::handle args) {
    py::object seq = py::reinterpret_borrow<py::object>(args);
    return py::len(seq) > 0 && py::reinterpret_borrow<py::object>(seq[py::int_(0)]).equal(py::str("status"));
}

}  // namespace

py::object run_git_command(py::object args, py::object cwd) {
    try {
        py::handle subprocess = kx::cached_module("subprocess");
        py::list command;
        command.append(py::str("git"));
        // The scanned repository is outside input: its own configuration must
        // not get to start a file-system monitor program.
        command.append(py::str("-c"));
        command.append(py::str("core.fsmonitor=false"));
        bool status = is_status_query(args);
        if (status) {
            py::object overrides = repository_filter_overrides(subprocess, cwd);
            if (!overrides) return py::none();
            for (auto o : overrides) command.append(o);
        }
        bool first = true;
        for (auto a : args) {
            command.append(a);
            // Submodules have configurations of their own, which the filter
            // query above does not see: status does not descend into them.
            if (status && first) command.append(py::str("--ignore-submodules=all"));
            first = false;
        }
        py::object result = subprocess.attr("run")(command, py::arg("cwd") = cwd,
                                                   py::arg("stdout") = subprocess.attr("PIPE"),
                                                   py::arg("stderr") = subprocess.attr("DEVNULL"));
        py::object code = result.attr("returncode");
        int nonzero = PyObject_RichCompareBool(code.ptr(), py::int_(0).ptr(), Py_NE);
        if (nonzero < 0) throw py::error_already_set();
        if (nonzero) return py::none();
        py::object text = result.attr("stdout").attr("decode")(py::str("utf-8")).attr("strip")();
        if (!kx::truthy(text)) return py::none();
        return text;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

bool is_git_repo(py::object path) { return !ask({"rev-parse", "--git-dir"}, path).is_none(); }

py::object get_git_root(py::object path) { return ask({"rev-parse", "--show-toplevel"}, path); }

py::object get_commit_sha(py::object path) {
    py::object value = env_override("KESTRIX_COMMIT_SHA");
    if (!value.is_none()) return value;
    return ask({"rev-parse", "HEAD"}, path);
}

py::object get_branch_name(py::object path) {
    py::object value = env_override("KESTRIX_BRANCH");
    if (!value.is_none()) return value;
    return ask({"rev-parse", "--abbrev-ref", "HEAD"}, path);
}

py::object get_remote_url(py::object path) { return ask({"config", "--get", "remote.origin.url"}, path); }

bool is_dirty(py::object path) { return kx::truthy(ask({"status", "--porcelain"}, path)); }

py::dict get_git_context(py::object path) {
    py::dict context;
    if (!kx::truthy(self_attr("_is_git_repo")(path))) {
        context["is_git_repo"] = py::bool_(false);
        context["commit_sha"] = py::none();
        context["branch"] = py::none();
        context["remote_url"] = py::none();
        context["is_dirty"] = py::bool_(false);
        context["git_root"] = py::none();
        return context;
    }
    py::object git_root = self_attr("_get_git_root")(path);
    context["is_git_repo"] = py::bool_(true);
    context["commit_sha"] = self_attr("_get_commit_sha")(path);
    context["branch"] = self_attr("_get_branch_name")(path);
    context["remote_url"] = self_attr("_get_remote_url")(path);
    context["is_dirty"] = self_attr("_is_dirty")(path);
    context["git_root"] = git_root;
    return context;
}

}  // namespace kx::identity
