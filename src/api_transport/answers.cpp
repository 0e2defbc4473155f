// The answer mapping: an answer of the service becomes its decoded body or
// one of the kit's exceptions.
#include "transport.hpp"

namespace kx::http {
namespace {

// The value of `key` in the dict `d`, or a null object when absent.
py::object member(py::handle d, py::handle key) {
    // PyDict_GetItemWithError gives a borrowed reference; a null result with no error set means
    // the key is absent, while a set error (such as an unhashable key) is rethrown rather than
    // taken as absence.
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    // Borrowed, so a reference is added here; the dict alone keeps the value alive otherwise.
    return py::reinterpret_borrow<py::object>(v);
}

// The fallback is used only when the key is absent; a present None or empty value is returned as
// it is.
py::object member_or(py::handle d, py::handle key, py::handle fallback) {
    py::object v = member(d, key);
    return v ? v : py::reinterpret_borrow<py::object>(fallback);
}

// PyDict_Check also accepts dict subclasses.
bool is_dict(py::handle v) { return PyDict_Check(v.ptr()); }

// Exact equality with a text; a value that is not a str never equals it.
bool text_equals(py::handle v, py::handle text) {
    if (!PyUnicode_Check(v.ptr())) return false;
    return PyUnicode_Compare(v.ptr(), text.ptr()) == 0;
}

// The text form of a body value in a message: a str unchanged, numbers in
// decimal, anything else as str() renders it.
py::str text(py::handle v) { return kx::str_of(v); }

// PyUnicode_Concat returns a new reference, which steal takes over; a null result becomes an
// exception.
py::str join(py::handle prefix, py::handle value) {
    return kx::steal<py::str>(PyUnicode_Concat(prefix.ptr(), text(value).ptr()));
}

py::object decode_body(py::handle response) {
    py::object content = py::getattr(response, KX_NAME("content"));
    // An empty body (None or empty content) decodes to an empty dict without calling json(), so a
    // 204 answer yields {}.
    if (content.is_none() || !kx::truthy(content)) return py::dict();
    try {
        return py::getattr(response, KX_NAME("json"))();
    } catch (py::error_already_set& e) {
        // Not JSON, or not text in the answer's encoding.
        if (!e.matches(PyExc_ValueError)) throw;
        // Only ValueError is swallowed, which covers JSON decode failures; any other exception
        // from json() propagates.
        return py::dict();
    }
}

// Value is any non-zero integer, negative ones included; Zero covers an absent header and "0",
// "+0" or "-0"; NotInteger covers everything else, such as an empty header, "1.5" or a date.
enum class HeaderRetry { Value, Zero, NotInteger };

// The Retry-After header as an integer: surrounding white space, an optional
// sign and decimal digits. An absent header counts as 0.
HeaderRetry header_retry(py::handle response, py::object& value) {
    py::object headers = py::getattr(response, KX_NAME("headers"));
    py::object raw = headers.attr("get")(KX_NAME("Retry-After"));
    if (raw.is_none()) return HeaderRetry::Zero;
    // str_of gives the header text; strip removes surrounding white space before the scan.
    py::str stripped = py::str(kx::str_of(raw).attr("strip")());
    Py_ssize_t n = PyUnicode_GET_LENGTH(stripped.ptr());
    int kind = PyUnicode_KIND(stripped.ptr());
    const void* data = PyUnicode_DATA(stripped.ptr());
    Py_ssize_t i = 0;
    if (n > 0) {
        Py_UCS4 c = PyUnicode_READ(kind, data, 0);
        if (c == '+' || c == '-') i = 1;
    }
    // A lone sign or an empty header leaves nothing to read: "+" has n = 1 and i = 1, so it is
    // NotInteger.
    if (i == n) return HeaderRetry::NotInteger;
    for (Py_ssize_t j = i; j < n; ++j) {
        Py_UCS4 c = PyUnicode_READ(kind, data, j);
        // Only ASCII digits pass, so forms that PyLong_FromUnicodeObject would accept on its own,
        // such as "1_0" or non-ASCII digits, count as NotInteger.
        if (c < '0' || c > '9') return HeaderRetry::NotInteger;
    }
    PyObject* number = PyLong_FromUnicodeObject(stripped.ptr(), 10);
    if (!number) {
        // Too many digits for the interpreter's conversion limit.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return HeaderRetry::NotInteger;
    }
    value = py::reinterpret_steal<py::object>(number);
    // A number equal to zero is reported as Zero: "-0" gives 0, so Zero; "120" gives Value with
    // 120.
    return kx::truthy(value) ? HeaderRetry::Value : HeaderRetry::Zero;
}

py::object none_if_null(py::object v) { return v ? v : py::object(py::none()); }

// The fields of a quota answer: top-level members, None when absent.
py::kwargs body_fields(py::handle data, std::initializer_list<std::pair<const char*, const char*>> names) {
    py::kwargs fields;
    for (const auto& [field, key] : names) {
        py::object v = is_dict(data) ? member(data, py::str(key)) : py::object();
        fields[field] = none_if_null(v);
    }
    return fields;
}

// Declared noreturn on the basis that raise_kit always raises the kit exception built from the
// class name, message and fields.
[[noreturn]] void raise_with(const char* cls, py::handle message, py::kwargs fields = py::kwargs()) {
    raise_kit(py::str(cls), message, fields);
}

[[noreturn]] void raise_403(py::handle detail, py::handle unknown) {
    if (is_dict(detail)) {
        py::object error = member_or(detail, KX_NAME("error"), KX_NAME(""));
        // The fallback makes message truthy when the key is absent, so the page-link message below
        // is used only for an explicitly falsy message such as "" or None.
        py::object message = member_or(detail, KX_NAME("message"), KX_NAME("Access forbidden"));
        if (text_equals(error, KX_NAME("account_deactivated"))) {
            if (kx::truthy(message)) raise_with("AccountDeactivatedError", text(message));
            py::str page = kx::str_of(global(KX_NAME("ACCOUNT_PAGE_URL")));
            raise_with("AccountDeactivatedError",
                       join(KX_NAME("Your account has been deactivated. Contact support or visit "), page));
        }
        raise_with("AuthenticationError", text(message));
    }
    // "Unknown error" is the placeholder handle_response sets when the body has no detail, so a
    // bare 403 gets the generic permissions message.
    if (text_equals(detail, unknown))
        raise_with("AuthenticationError", KX_NAME("Access forbidden. Check your API key permissions."));
    raise_with("AuthenticationError", join(KX_NAME("Access forbidden: "), detail));
}

[[noreturn]] void raise_400(py::handle data, py::handle detail) {
    // A non-dict body has no error type, which sends it to the ValidationError branch.
    py::object type = is_dict(data) ? member_or(data, KX_NAME("error"), KX_NAME("")) : py::str("");
    if (text_equals(type, KX_NAME("dataset_too_large"))) {
        // detail is preferred over message; when both are absent the fixed "Dataset too large"
        // text is used.
        py::object message = member(data, KX_NAME("detail"));
        if (!message) message = member(data, KX_NAME("message"));
        if (!message) message = py::str("Dataset too large");
        py::kwargs fields = body_fields(data, {{"dataset_size", "dataset_size"}, {"max_allowed", "max_allowed"}});
        raise_with("DatasetTooLargeError", text(message), fields);
    }
    // A dict detail yields its "message" member when present; otherwise the detail itself, dict or
    // not, is rendered.
    py::object message = py::reinterpret_borrow<py::object>(detail);
    if (is_dict(detail)) {
        py::object inner = member(detail, KX_NAME("message"));
        if (inner) message = inner;
    }
    raise_with("ValidationError", text(message));
}

[[noreturn]] void raise_429(py::handle response, py::handle data, py::handle detail, py::handle unknown) {
    bool object_body = is_dict(data);
    py::object type = object_body ? member_or(data, KX_NAME("error"), KX_NAME("")) : py::str("");

    py::object retry_after = py::none();
    py::object header_value;
    // The header takes precedence. An absent or zero header leaves retry_after as None and ignores
    // the body; only a non-integer header falls back to the body's retry_after, then
    // retry_after_seconds.
    switch (header_retry(response, header_value)) {
        case HeaderRetry::Value: retry_after = header_value; break;
        case HeaderRetry::Zero: break;
        case HeaderRetry::NotInteger:
            if (object_body) {
                py::object v = member(data, KX_NAME("retry_after"));
                if (v && kx::truthy(v)) {
                    retry_after = v;
                } else {
                    retry_after = none_if_null(member(data, KX_NAME("retry_after_seconds")));
                }
            }
            break;
    }

    py::object message;
    // The message comes from detail's message, then detail itself, then a real detail text, then
    // the body's message, and finally the fixed text.
    if (is_dict(detail)) {
        message = member(detail, KX_NAME("message"));
        if (!message) message = py::reinterpret_borrow<py::object>(detail);
    } else if (kx::truthy(detail) && !text_equals(detail, unknown)) {
        message = py::reinterpret_borrow<py::object>(detail);
    } else {
        message = object_body ? member(data, KX_NAME("message")) : py::object();
        if (!message) message = py::str("Quota or rate limit exceeded");
    }
    py::str text_message = text(message);

    // Quota types are checked before the rate-limit default, and their exceptions carry body
    // fields but no retry_after.
    if (text_equals(type, KX_NAME("token_quota_exceeded"))) {
        raise_with("TokenQuotaExceededError", text_message,
                   body_fields(data, {{"current_tokens", "current_tokens_used"},
                                      {"predicted_tokens", "predicted_tokens"},
                                      {"token_limit", "token_quota_limit"},
                                      {"service", "service"}}));
    }
    if (text_equals(type, KX_NAME("quota_exceeded"))) {
        raise_with("QuotaExceededError", text_message,
                   body_fields(data, {{"current_usage", "current_usage"},
                                      {"quota_limit", "quota_limit"},
                                      {"service", "service"}}));
    }
    py::kwargs fields;
    fields["retry_after"] = retry_after;
    raise_with("RateLimitError", text_message, fields);
}

[[noreturn]] void raise_503(py::handle response, py::handle data, py::handle detail) {
    py::object retry_after = py::none();
    py::object header_value;
    // Unlike a 429, an absent or zero header here still falls back to the body's
    // retry_after_seconds.
    if (header_retry(response, header_value) == HeaderRetry::Value) {
        retry_after = header_value;
    } else if (is_dict(data)) {
        retry_after = none_if_null(member(data, KX_NAME("retry_after_seconds")));
    }
    py::kwargs fields;
    fields["retry_after"] = retry_after;
    // The decoded body travels with the exception.
    fields["response"] = data;
    raise_with("ServiceUnavailableError", join(KX_NAME("Service temporarily unavailable: "), detail), fields);
}

}  // namespace

py::object handle_response(py::handle self, py::handle response) {
    py::object data = decode_body(response);
    py::handle unknown = KX_NAME("Unknown error");
    // detail stays as the "Unknown error" placeholder unless a dict body has a detail member,
    // which may itself be a dict.
    py::object detail = is_dict(data) ? member_or(data, KX_NAME("detail"), unknown)
                                      : py::reinterpret_borrow<py::object>(unknown);

    py::object status_obj = py::getattr(response, KX_NAME("status_code"));
    long status = PyLong_AsLong(status_obj.ptr());
    // A status that is not an int raises here instead of being compared.
    if (status == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Only these four statuses count as success; for example a 206 raises APIError.
    if (status == 200 || status == 201 || status == 202 || status == 204) return data;

    // Every case raises, so none falls through into the next.
    switch (status) {
        case 401:
            if (text_equals(detail, unknown)) raise_with("AuthenticationError", KX_NAME("Invalid or expired API key"));
            raise_with("AuthenticationError", join(KX_NAME("Invalid or expired API key: "), detail));
        case 403: raise_403(detail, unknown);
        case 400: raise_400(data, detail);
        case 429: raise_429(response, data, detail, unknown);
        case 503: raise_503(response, data, detail);
        default: break;
    }
    py::kwargs fields;
    fields["status_code"] = status_obj;
    fields["response"] = data;
    // For example, a 404 with no detail gives "Request failed: Unknown error", and a 500 with
    // detail "boom" gives "Server error: boom".
    raise_with("APIError", join(status >= 500 ? KX_NAME("Server error: ") : KX_NAME("Request failed: "), detail),
               fields);
}

}  // namespace kx::http
