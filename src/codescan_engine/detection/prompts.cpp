// Prompt text, fingerprints and prompt-definition records: visit_Assign,
// _extract_prompt_from_value, _extract_prompts_from_kwargs.
#include "detection/scanner.hpp"
#include "scanner_core.hpp"
#include "redaction.hpp"

#include "hash.hpp"
#include "prompt_norm.hpp"
#include "text.hpp"

namespace kx::scan {

using kx::astn::Kind;

namespace {

// The keyword-argument names whose values are read as prompt text; a name matches only when it
// equals an entry exactly, case included.
const char* const kPromptKeywords[] = {"instructions",  "instruction",    "description", "desc",
                                       "expected_output", "output",       "prompt",      "system_prompt",
                                       "user_prompt",   "system_message", "user_message", "context",
                                       "background"};

// A name that is not a str never matches, so only str keyword names reach the ASCII comparison.
bool is_prompt_keyword(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    for (const char* k : kPromptKeywords)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), k) == 0) return true;
    return false;
}

// Builds the (text, is_fstring) tuple that extract_prompt_from_value returns and unpack2 takes
// apart; the borrowed text gains its own reference inside the tuple.
py::tuple pair(py::handle text, bool flag) {
    return py::make_tuple(py::reinterpret_borrow<py::object>(text), py::bool_(flag));
}

// Appends the five fingerprint fields of `text` to the record; the texts of a
// credential (`secret`) are replaced by the redaction marker, its hashes kept.
void put_fingerprint(PyObject* d, py::handle text, bool secret) {
    // The template-normalized form is only hashed and never stored, while the normalized form is
    // both stored and hashed.
    py::str normalized = kx::prompt::normalize(text);
    py::str templ = kx::prompt::template_normalize(text);
    put_item(d, KX_NAME("raw_text"), secret ? redaction_marker() : text);
    put_item(d, KX_NAME("normalized_text"), secret ? redaction_marker() : py::handle(normalized));
    put_item(d, KX_NAME("raw_hash"), kx::hash::short_hash_str(text));
    put_item(d, KX_NAME("normalized_hash"), kx::hash::short_hash_str(normalized));
    put_item(d, KX_NAME("template_normalized_hash"), kx::hash::short_hash_str(templ));
}

// Builds and appends one prompt-definition record: `name` is the variable or
// keyword name, `feature_key` the text hashed into its feature identifier.
void add_prompt_record(Walk& w, py::handle line, py::handle callee, py::handle name, py::handle flag,
                       py::handle text, py::handle feature_key) {
    w.drop_token();  // records are written through steps the token is not kept across
    py::object rec = kx::steal(PyDict_New());
    PyObject* d = rec.ptr();
    put_item(d, KX_NAME("file"), w.get_file_path());
    put_item(d, KX_NAME("stage"), KX_NAME("detection"));
    put_item(d, KX_NAME("function"), w.current_context());
    put_item(d, KX_NAME("call_type"), KX_NAME("prompt.definition"));
    put_item(d, KX_NAME("callee"), callee);
    put_item(d, KX_NAME("variable_name"), name);
    put_item(d, KX_NAME("prompt_reference"), name);
    put_item(d, KX_NAME("prompt_file"), w.get_file_path());
    put_item(d, KX_NAME("line"), line);
    // Every prompt-definition record carries the same shared 1.0 float as its confidence.
    put_item(d, KX_NAME("confidence"), float_one());
    put_item(d, KX_NAME("is_fstring"), flag);
    // Redaction depends on the name alone: when is_secret_name accepts the variable or keyword
    // name, both stored texts are replaced, whatever the text holds.
    put_fingerprint(d, text, is_secret_name(name));
    put_item(d, KX_NAME("feature_id"), w.feature_id(line, feature_key));
    w.append_detection(rec);
}

// In direct mode the native extractor runs; otherwise the operation is looked up on self by name,
// so an override is honoured, and its result may be any two-item sequence.
py::object prompt_of(Walk& w, py::handle value) {
    if (w.direct) return extract_prompt_from_value(value);
    return w.call(KX_NAME("_extract_prompt_from_value"), value);
}

// Any iterable result is turned into a tuple first; a result with other than two items raises the
// same error as Python's two-name unpacking.
void unpack2(py::handle pair_obj, py::object& a, py::object& b) {
    py::object seq = kx::steal(PySequence_Tuple(pair_obj.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n != 2) raise_unpack_two(n);
    a = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), 0));
    b = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), 1));
}

// Python's `needle in hay` for strings; a failing comparison is rethrown rather than read as
// "absent".
bool contains_substr(py::handle hay, py::handle needle) {
    int r = PyUnicode_Contains(hay.ptr(), needle.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

// Only Constant and FormattedValue parts contribute; for example, f"Hi {user}, {x.y}!" gives "Hi
// {user}, {...}!" and sets *has_fields.
py::str fstring_text(py::handle node, bool* has_fields) {
    py::list pieces;
    for (py::handle part : node_attr(node, KX_NAME("values"))) {
        Kind k = kx::astn::kind_of(part);
        if (k == Kind::Constant) {
            pieces.append(kx::str_of(node_attr(part, KX_NAME("value"))));
        } else if (k == Kind::FormattedValue) {
            py::object inner = node_attr(part, KX_NAME("value"));
            if (kx::astn::kind_of(inner) == Kind::Name)
                pieces.append(kx::log::concat({KX_NAME("{"), node_attr(inner, KX_NAME("id")), KX_NAME("}")}));
            else
                pieces.append(KX_NAME("{...}"));
            // has_fields is only ever set to true here, never cleared, so the caller must start it
            // at false.
            if (has_fields) *has_fields = true;
        }
    }
    // Joined on the empty string, so an f-string with no values yields "".
    return kx::steal<py::str>(PyUnicode_Join(KX_NAME("").ptr(), pieces.ptr()));
}

py::object extract_prompt_from_value(py::handle node) {
    switch (kx::astn::kind_of(node)) {
        // A non-string constant, such as a number or None, gives empty text, which callers treat
        // as no prompt.
        case Kind::Constant: {
            py::object value = node_attr(node, KX_NAME("value"));
            if (PyUnicode_Check(value.ptr())) return pair(value, false);
            return pair(KX_NAME(""), false);
        }
        case Kind::JoinedStr: {
            bool has_interpolation = false;
            py::str text = fstring_text(node, &has_interpolation);
            return pair(text, has_interpolation);
        }
        case Kind::Call: {
            py::object func = node_attr(node, KX_NAME("func"));
            Kind fk = kx::astn::kind_of(func);
            py::object call_name;
            // Uses the callee's last name: attr for obj.method(...), id for a bare call, and empty
            // for any other shape, which then matches none of the names below.
            if (fk == Kind::Attribute)
                call_name = node_attr(func, KX_NAME("attr"));
            else if (fk == Kind::Name)
                call_name = node_attr(func, KX_NAME("id"));
            else
                call_name = py::str("");
            bool named = false;
            // These are substring tests, so any callee name containing one of these texts, such as
            // "MyPromptTemplate", counts as a template constructor.
            for (py::handle t : {KX_NAME("from_template"), KX_NAME("PromptTemplate"), KX_NAME("ChatPromptTemplate"),
                                 KX_NAME("SystemMessagePromptTemplate"), KX_NAME("HumanMessagePromptTemplate")})
                if (contains_substr(call_name, t)) {
                    named = true;
                    break;
                }
            // Each break leaves the switch and falls through to the empty-text result.
            if (!named) break;
            py::object args = node_attr(node, KX_NAME("args"));
            if (!kx::truthy(args)) break;
            // Only the first positional argument is read; a template passed by keyword is not
            // examined.
            py::object first = args[py::int_(0)];
            if (kx::astn::kind_of(first) != Kind::Constant) break;
            py::object value = node_attr(first, KX_NAME("value"));
            if (PyUnicode_Check(value.ptr())) return pair(value, false);
            // A non-string constant first argument is converted to its text form rather than
            // rejected.
            return pair(kx::str_of(value), false);
        }
        default:
            break;
    }
    return pair(KX_NAME(""), false);
}

void visit_assign(Walk& w, py::handle node) {
    py::object targets = node_attr(node, KX_NAME("targets"));
    // Each Name target is handled separately, and the value is extracted again for each one, so `a
    // = b = "..."` can add two records; tuple, attribute and subscript targets are skipped.
    for (py::handle target : targets) {
        if (kx::astn::kind_of(target) != Kind::Name) continue;
        py::object text, flag;
        unpack2(prompt_of(w, node_attr(node, KX_NAME("value"))), text, flag);
        // Empty text, meaning no recognised literal, never produces a record.
        if (!kx::truthy(text)) continue;
        py::object var = node_attr(target, KX_NAME("id"));
        // Any one test suffices: the name contains "prompt" in any case, the text has a newline,
        // the text is longer than 50 code points, or the value is an f-string with a field. For
        // example, `greeting = "hello"` fails all four, while `user_prompt = "hi"` passes on its
        // name.
        bool prompt_like = contains_substr(kx::text::lower(var), KX_NAME("prompt")) ||
                           contains_substr(text, KX_NAME("\n")) || kx::text::cp_len(text) > 50 || kx::truthy(flag);
        if (!prompt_like) continue;
        py::object line = node_attr(node, KX_NAME("lineno"));
        // callee is "=" followed by the name, for example "=SYSTEM_PROMPT".
        add_prompt_record(w, line, kx::log::concat({KX_NAME("="), var}), var, flag, text,
                          kx::log::concat({KX_NAME("prompt_var_"), var}));
        if (w.debug_on())
            w.debug_line(kx::log::concat({KX_NAME("Prompt variable detection at line "), line, KX_NAME(": "), var,
                                          KX_NAME(" (fstring="), flag, KX_NAME(")")}));
    }
    // Children are visited after this node's records are appended, so an assignment's prompt
    // record precedes the records of calls inside its value.
    w.generic_visit(node);
}

// Unlike visit_assign, this does not walk the node's children.
void extract_prompts_from_kwargs(Walk& w, py::handle node, py::handle constructor_name) {
    py::object keywords = node_attr(node, KX_NAME("keywords"));
    for (py::handle kw : keywords) {
        py::object name = node_attr(kw, KX_NAME("arg"));
        // A `**mapping` keyword has arg None and is skipped before the name test.
        if (name.is_none() || !is_prompt_keyword(name)) continue;
        py::object text, flag;
        unpack2(prompt_of(w, node_attr(kw, KX_NAME("value"))), text, flag);
        // Only text longer than 20 characters is recorded. PyObject_Length gives -1 on failure,
        // which also passes the <= 20 test, hence the error check before skipping.
        if (!kx::truthy(text) || PyObject_Length(text.ptr()) <= 20) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        // The line recorded is the call's, not the keyword's.
        py::object line = node_attr(node, KX_NAME("lineno"));
        // For example, constructor name "X" and keyword "prompt" give callee "X.prompt".
        py::str callee = kx::log::concat({constructor_name, KX_NAME("."), name});
        add_prompt_record(w, line, callee, name, flag, text, kx::log::concat({KX_NAME("prompt_kwarg_"), name}));
        if (w.debug_on())
            w.debug_line(kx::log::concat({KX_NAME("Prompt kwarg detection at line "), line, KX_NAME(": "), callee,
                                          KX_NAME(" (fstring="), flag, KX_NAME(")")}));
    }
}

}  // namespace kx::scan
