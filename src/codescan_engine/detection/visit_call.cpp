// visit_Call: the call rules put to one call, and its detection records.
#include "detection/scanner.hpp"
#include "scanner_core.hpp"
#include "matching/call_rules.hpp"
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
    c.w.drop_token();  // records are written through steps the token is not kept across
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

// callee.split(".")[-1].lower() in LLM_CONFIG_METHODS
bool is_config_method(py::handle callee) {
    PyObject* parts = PyUnicode_RSplit(callee.ptr(), KX_NAME(".").ptr(), 1);
    if (!parts) throw py::error_already_set();
    py::object parts_o = py::reinterpret_steal<py::object>(parts);
    py::handle last = PyList_GET_ITEM(parts, PyList_GET_SIZE(parts) - 1);
    py::str lowered = kx::text::lower(last);
    return in_llm_config_methods(lowered);
}

// `text in table` runs no interpreter code for a str: the table is an exact
// list, tuple, set or frozenset of exact texts.
bool quiet_membership(py::handle table) {
    PyObject* t = table.ptr();
    if (PyList_CheckExact(t) || PyTuple_CheckExact(t)) {
        PyObject* seq = t;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject** items = PySequence_Fast_ITEMS(seq);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!PyUnicode_CheckExact(items[i])) return false;
        return true;
    }
    if (!PyAnySet_CheckExact(t)) return false;
    py::object it = kx::steal(PyObject_GetIter(t));
    bool texts = true;
    while (PyObject* key = PyIter_Next(it.ptr())) {
        texts = texts && PyUnicode_CheckExact(key);
        Py_DECREF(key);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return texts;
}

// ---- the question of one rule: through the method in dispatch mode, from
// the call's verdict when there is one, natively otherwise. A null answer is
// one that found nothing.

py::object ask_llm_call(CallCtx& c, size_t row) {
    const py::object& full_call = c.ci.full_call;
    if (!c.w.direct) return c.w.call(rule_method(row), full_call);
    mt::require_str(full_call, "call_string");
    // The verdict is made after the registry, which may run interpreter code:
    // it is checked against the tables as they are then.
    py::object r = ask_llm_registry(c.w.self, full_call, c.w.quiet_ok ? &c.w.reg_token : nullptr);
    if (c.w.reg_token == 0) c.w.drop_token();
    // A token just given back vouches for the collector being off; the same
    // epoch, for no interpreter code since the tables were last looked at.
    const bool tables_known = c.w.quiet_ok && c.w.reg_token != 0 && c.w.tables_epoch == c.w.quiet_epoch;
    const uint64_t reads = vocab::tables_reads();
    c.verdict = call_verdict(full_call, c.ci.callee, tables_known);
    if (vocab::tables_reads() != reads) c.w.drop_token();
    else if (c.w.quiet_ok && c.verdict) c.w.tables_epoch = c.w.quiet_epoch;
    if (r) return r;
    if (c.verdict) return verdict_llm_pattern_legacy(*c.verdict, full_call);
    c.w.drop_token();
    return match_llm_pattern_legacy(c.w.self, full_call);
}

py::object ask_http_endpoint(CallCtx& c, size_t row) {
    const py::object& full_call = c.ci.full_call;
    if (!c.w.direct) return c.w.call(rule_method(row), full_call, c.arguments);
    // Only a call that names an HTTP client needs its arguments.
    if (!c.verdict) c.w.drop_token();
    bool client = c.verdict ? c.verdict->http_client : (c.arguments || is_http_client_call(full_call));
    if (!client) return py::object();
    c.w.drop_token();
    return match_http_llm_endpoint(c.w.self, full_call, arguments_of(c));
}

py::object ask_name_only(CallCtx& c, size_t row) {
    const py::object& full_call = c.ci.full_call;
    if (!c.w.direct) return c.w.call(rule_method(row), full_call);
    if (!c.verdict) {
        c.w.drop_token();
        return match_name_only(row, full_call);
    }
    const Hit& hit = c.verdict->hits[row];
    if (!hit.found) return py::object();
    c.w.drop_token();
    return name_only_answer(row, hit, full_call);
}

py::object ask_method_role(CallCtx& c, size_t row) {
    if (!c.w.direct) return c.w.call(rule_method(row), c.ci.full_call, c.ci.callee);
    if (c.verdict) {
        py::object table = vocab::global(KX_NAME("STREAMLIT_EVENT_PATTERNS"));
        if (table.ptr() != c.w.quiet_table || c.w.quiet_table_epoch != c.w.quiet_epoch) {
            if (quiet_membership(table)) {
                c.w.quiet_table = table.ptr();
                c.w.quiet_table_epoch = c.w.quiet_epoch;
            } else {
                c.w.drop_token();
            }
        }
        return verdict_method_role(*c.verdict);
    }
    c.w.drop_token();
    return infer_method_role(c.w.self, c.ci.full_call, c.ci.callee);
}

py::object ask(CallCtx& c, size_t row) {
    switch (call_rules()[row].kind) {
        case RuleKind::LlmCall: return ask_llm_call(c, row);
        case RuleKind::HttpEndpoint: return ask_http_endpoint(c, row);
        case RuleKind::NameOnly: return ask_name_only(c, row);
        case RuleKind::MethodRole: return ask_method_role(c, row);
    }
    return py::object();
}

// ---- the detection record of a rule's answer

py::handle text_from(const CallCtx& c, From from, py::handle answer) {
    switch (from) {
        case From::Answer: return answer;
        case From::FullCall: return c.ci.full_call;
        case From::Callee: return c.ci.callee;
    }
    return py::handle();
}

void log_detection(CallCtx& c, size_t row, RuleFields& fields) {
    if (!c.w.debug_on()) return;
    fields.line = c.line;
    fields.callee = c.ci.callee;
    fields.full_call = c.ci.full_call;
    c.w.debug_line(detected_line(row, fields));
}

// An LLM call's pair is (library, confidence); a configuration method gives
// "llm.config" instead of the row's call type.
void write_llm_record(CallCtx& c, size_t row, py::handle answer) {
    const CallRule& rule = call_rules()[row];
    py::object library = item(answer, 0);
    py::object confidence = item(answer, 1);
    RuleFields fields;
    fields.answer = answer;
    py::object call_type = is_config_method(c.ci.callee) ? py::reinterpret_borrow<py::object>(KX_NAME("llm.config"))
                                                         : record_call_type(row, fields);
    add_record(c, call_type, library, text_from(c, rule.shown, answer), confidence, py::handle(),
               text_from(c, rule.hashed, answer));
    fields.call_type = call_type;
    log_detection(c, row, fields);
}

// An HTTP endpoint's pair is (library, url).
void write_http_record(CallCtx& c, size_t row, py::handle answer) {
    const CallRule& rule = call_rules()[row];
    py::object library = item(answer, 0);
    py::object endpoint = item(answer, 1);
    RuleFields fields;
    fields.answer = answer;
    py::object call_type = record_call_type(row, fields);
    add_record(c, call_type, library, text_from(c, rule.shown, answer), rule_confidence(row), endpoint,
               text_from(c, rule.hashed, answer));
    fields.call_type = call_type;
    fields.endpoint = endpoint;
    log_detection(c, row, fields);
}

void write_plain_record(CallCtx& c, size_t row, py::handle answer) {
    const CallRule& rule = call_rules()[row];
    RuleFields fields;
    fields.answer = answer;
    py::object call_type = record_call_type(row, fields);
    add_record(c, call_type, py::handle(), text_from(c, rule.shown, answer), rule_confidence(row), py::handle(),
               text_from(c, rule.hashed, answer));
    fields.call_type = call_type;
    log_detection(c, row, fields);
    if (rule.prompts_after) {
        // the constructor's prompt-like keyword arguments, named after it
        if (c.w.direct)
            extract_prompts_from_kwargs(c.w, c.node, answer);
        else
            c.w.call(KX_NAME("_extract_prompts_from_kwargs"), c.node, answer);
    }
}

void write_detection(CallCtx& c, size_t row, py::handle answer) {
    switch (call_rules()[row].kind) {
        case RuleKind::LlmCall: return write_llm_record(c, row, answer);
        case RuleKind::HttpEndpoint: return write_http_record(c, row, answer);
        case RuleKind::NameOnly:
        case RuleKind::MethodRole: return write_plain_record(c, row, answer);
    }
}

// ---- the phases of a visit

// The call's arguments, extracted once before the first rule: through the
// method in dispatch mode; in direct mode now unless the extraction is quiet,
// in which case on first use.
void extract_arguments(CallCtx& c) {
    if (!c.w.direct) {
        c.arguments = c.w.call(KX_NAME("extract_call_arguments"), c.node);
    } else if (!arguments_quiet(c.w, c.node)) {
        c.w.drop_token();
        c.arguments = extract_call_arguments(c.w, c.node);
    } else if (!PyModule_CheckExact(kx::cached_module("ast").ptr())) {
        c.w.drop_token();  // its attribute lookup was one of the module's class
    }
}

// Every rule in the table's order, each independent of the others.
void apply_rules(CallCtx& c) {
    const size_t rows = call_rules().size();
    for (size_t row = 0; row < rows; ++row) {
        py::object answer = ask(c, row);
        if (answer && kx::truthy(answer)) write_detection(c, row, answer);
    }
}

}  // namespace

void visit_call(Walk& w, py::handle node) {
    CallCtx c{w, node, py::object(), py::object(), CallInfo{}, nullptr};
    c.ci = call_info(w, node);
    if (c.ci) {
        extract_arguments(c);
        apply_rules(c);
    }
    w.generic_visit(node);
}

}  // namespace kx::scan
