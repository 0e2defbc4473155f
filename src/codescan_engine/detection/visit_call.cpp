// visit_Call: the thirteen tests of one call and its detection records.
#include "detection/scanner.hpp"
#include "scanner_core.hpp"
#include "matching/matchers.hpp"
#include "matching/match_text.hpp"
#include "matching/vocab.hpp"
#include "text.hpp"

namespace kx::scan {

namespace {

py::object item(py::handle seq, Py_ssize_t i) {
    PyObject* r = PySequence_GetItem(seq.ptr(), i);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::handle zero_point_nine() {
    static PyObject* v = PyFloat_FromDouble(0.9);
    return v;
}
py::handle zero_point_eight() {
    static PyObject* v = PyFloat_FromDouble(0.8);
    return v;
}

struct CallCtx {
    Walk& w;
    py::handle node;
    py::object line;
    py::object arguments;  // null until needed when the extraction is quiet
    CallInfo ci;
    std::shared_ptr<const CallVerdict> verdict;  // direct mode: the kept answers of the name-only tests
};

// The call's arguments, extracted on first use. Most calls produce no record,
// and a quiet extraction (see arguments_quiet) may run late or never.
const py::object& arguments_of(CallCtx& c) {
    if (!c.arguments) c.arguments = extract_call_arguments(c.w, c.node);
    return c.arguments;
}

// Builds and appends one call record. `library` and `endpoint` are null when
// the layout has no such key.
void add_record(CallCtx& c, py::handle call_type, py::handle library, py::handle callee, py::handle confidence,
                py::handle endpoint, py::handle hashed) {
    if (!c.line) c.line = node_attr(c.node, KX_NAME("lineno"));
    py::object rec = py::reinterpret_steal<py::object>(PyDict_New());
    if (!rec) throw py::error_already_set();
    PyObject* d = rec.ptr();
    put_item(d, KX_NAME("file"), c.w.get_file_path());
    put_item(d, KX_NAME("stage"), KX_NAME("detection"));
    put_item(d, KX_NAME("function"), c.w.current_context());
    put_item(d, KX_NAME("call_type"), call_type);
    if (library) put_item(d, KX_NAME("library"), library);
    put_item(d, KX_NAME("callee"), callee);
    put_item(d, KX_NAME("line"), c.line);
    put_item(d, KX_NAME("confidence"), confidence);
    put_item(d, KX_NAME("arguments"), arguments_of(c));
    if (endpoint) put_item(d, KX_NAME("endpoint"), endpoint);
    put_item(d, KX_NAME("feature_id"), c.w.feature_id(c.line, hashed));
    c.w.append_detection(rec);
}

void debug(CallCtx& c, const char* prefix, py::handle a) {
    if (!c.w.debug_on()) return;
    c.w.debug_line(kx::log::concat({py::str(prefix), c.line, KX_NAME(": "), a}));
}

// One name-only test: through the method in dispatch mode, from the call's
// verdict when there is one, natively otherwise.
py::object ask1(CallCtx& c, py::handle name, py::object (*native)(py::handle, py::handle),
                py::object (*from_verdict)(const CallVerdict&, py::handle)) {
    if (!c.w.direct) return c.w.call(name, c.ci.full_call);
    if (c.verdict) return from_verdict(*c.verdict, c.ci.full_call);
    return native(c.w.self, c.ci.full_call);
}

// callee.split(".")[-1].lower() in LLM_CONFIG_METHODS
bool is_config_method(py::handle callee) {
    PyObject* parts = PyUnicode_RSplit(callee.ptr(), KX_NAME(".").ptr(), 1);
    if (!parts) throw py::error_already_set();
    py::object parts_o = py::reinterpret_steal<py::object>(parts);
    py::handle last = PyList_GET_ITEM(parts, PyList_GET_SIZE(parts) - 1);
    py::str lowered = kx::text::lower(last);
    return in_llm_config_methods(lowered);
}

}  // namespace

void visit_call(Walk& w, py::handle node) {
    CallCtx c{w, node, py::object(), py::object(), CallInfo{}, nullptr};
    c.ci = call_info(w, node);
    if (!c.ci) {
        w.generic_visit(node);
        return;
    }
    if (!w.direct)
        c.arguments = w.call(KX_NAME("extract_call_arguments"), node);
    else if (!arguments_quiet(w, node))
        c.arguments = extract_call_arguments(w, node);
    const py::object& full_call = c.ci.full_call;
    const py::object& callee = c.ci.callee;

    // 1. LLM call or configuration
    py::object r;
    if (!w.direct) {
        r = w.call(KX_NAME("_match_llm_pattern"), full_call);
    } else {
        mt::require_str(full_call, "call_string");
        // Asked after the registry, which may run interpreter code: the
        // verdict is checked against the tables as they are then.
        r = ask_llm_registry(w.self, full_call);
        c.verdict = call_verdict(full_call, callee);
        if (!r) r = c.verdict ? verdict_llm_pattern_legacy(*c.verdict, full_call) : match_llm_pattern_legacy(w.self, full_call);
    }
    if (kx::truthy(r)) {
        py::object library = item(r, 0);
        py::object confidence = item(r, 1);
        // the callee's last part, lower-cased, against LLM_CONFIG_METHODS
        py::handle call_type = is_config_method(callee) ? KX_NAME("llm.config") : KX_NAME("llm.call");
        add_record(c, call_type, library, callee, confidence, py::handle(), callee);
        if (w.debug_on())
            w.debug_line(kx::log::concat({KX_NAME("LLM detection at line "), c.line, KX_NAME(": "), callee,
                                          KX_NAME(" (type="), call_type, KX_NAME(")")}));
    }

    // 2. HTTP LLM endpoint
    if (!w.direct)
        r = w.call(KX_NAME("_match_http_llm_endpoint"), full_call, c.arguments);
    else if (c.verdict ? c.verdict->http_client : (c.arguments || is_http_client_call(full_call)))
        r = match_http_llm_endpoint(w.self, full_call, arguments_of(c));
    else
        r = py::none();
    if (kx::truthy(r)) {
        py::object library = item(r, 0);
        py::object endpoint = item(r, 1);
        add_record(c, KX_NAME("llm.call"), library, callee, zero_point_nine(), endpoint, callee);
        debug(c, "HTTP LLM endpoint detection at line ", endpoint);
    }

    // 3. tool constructor
    r = ask1(c, KX_NAME("_match_tool_constructor"), &match_tool_constructor, &verdict_tool_constructor);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("tool.definition"), py::handle(), r, float_one(), py::handle(), r);
        debug(c, "Tool constructor detection at line ", r);
    }

    // 4. tool registration
    r = ask1(c, KX_NAME("_match_tool_registration"), &match_tool_registration, &verdict_tool_registration);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("tool.definition"), py::handle(), r, float_one(), py::handle(), r);
        debug(c, "Tool registration detection at line ", r);
    }

    // 5. tool invocation
    r = ask1(c, KX_NAME("_match_tool_invocation"), &match_tool_invocation, &verdict_tool_invocation);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("tool.call"), py::handle(), full_call, float_one(), py::handle(), full_call);
        debug(c, "Tool invocation detection at line ", full_call);
    }

    // 6. validation
    r = ask1(c, KX_NAME("_match_validation"), &match_validation, &verdict_validation);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("validation"), py::handle(), r, float_one(), py::handle(), r);
        debug(c, "Validation detection at line ", r);
    }

    // 7. agent constructor, then its prompt keywords
    r = ask1(c, KX_NAME("_match_agent_constructor"), &match_agent_constructor, &verdict_agent_constructor);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("agent.definition"), py::handle(), r, float_one(), py::handle(), r);
        debug(c, "Agent constructor detection at line ", r);
        if (w.direct)
            extract_prompts_from_kwargs(w, node, r);
        else
            w.call(KX_NAME("_extract_prompts_from_kwargs"), node, r);
    }

    // 8. task constructor, then its prompt keywords
    r = ask1(c, KX_NAME("_match_task_constructor"), &match_task_constructor, &verdict_task_constructor);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("task.definition"), py::handle(), r, float_one(), py::handle(), r);
        debug(c, "Task constructor detection at line ", r);
        if (w.direct)
            extract_prompts_from_kwargs(w, node, r);
        else
            w.call(KX_NAME("_extract_prompts_from_kwargs"), node, r);
    }

    // 9. crew constructor
    r = ask1(c, KX_NAME("_match_crew_constructor"), &match_crew_constructor, &verdict_crew_constructor);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("crew.definition"), py::handle(), r, float_one(), py::handle(), r);
        debug(c, "Crew constructor detection at line ", r);
    }

    // 10. orchestration
    r = ask1(c, KX_NAME("_match_orchestration_call"), &match_orchestration_call, &verdict_orchestration);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("crew.invocation"), py::handle(), full_call, float_one(), py::handle(),
                   full_call);
        debug(c, "Orchestration invocation detection at line ", full_call);
    }

    // 11. agent invocation
    r = ask1(c, KX_NAME("_match_agent_invocation"), &match_agent_invocation, &verdict_agent_invocation);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("agent.invocation"), py::handle(), full_call, float_one(), py::handle(),
                   full_call);
        debug(c, "Agent invocation detection at line ", full_call);
    }

    // 12. method role
    if (!w.direct)
        r = w.call(KX_NAME("_infer_method_role"), full_call, callee);
    else
        r = c.verdict ? verdict_method_role(*c.verdict) : infer_method_role(w.self, full_call, callee);
    if (kx::truthy(r)) {
        py::str call_type = kx::log::concat({r, KX_NAME(".invocation")});
        add_record(c, call_type, py::handle(), callee, zero_point_eight(), py::handle(), callee);
        if (w.debug_on())
            w.debug_line(kx::log::concat({KX_NAME("Method invocation detection at line "), c.line, KX_NAME(": "),
                                          callee, py::str(" \u2192 "), r}));
    }

    // 13. graph invocation: shows the callee, hashes the full call
    r = ask1(c, KX_NAME("_match_graph_invocation"), &match_graph_invocation, &verdict_graph_invocation);
    if (kx::truthy(r)) {
        add_record(c, KX_NAME("graph.invocation"), py::handle(), callee, float_one(), py::handle(), full_call);
        debug(c, "Graph invocation detection at line ", full_call);
    }

    w.generic_visit(node);
}

}  // namespace kx::scan
