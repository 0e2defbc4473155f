// HTTPClient: one session per client, requests addressed by endpoint path,
// one retry after a service-unavailable answer, and transport failures turned
// into the kit's exceptions.
#include "transport.hpp"
#include "http_guard.hpp"
#include "log.hpp"

#include <pybind11/eval.h>

#include <cmath>

namespace kx::http {
namespace {

constexpr long kDefaultPause = 5;
constexpr long kMaxPause = 30;
constexpr const char* kClosed = "The client is closed: create a new client to send requests";

using kx::log::concat;

// The pause before the retry: the answer's retry_after when it is a finite,
// non-zero number, held to 0..30 seconds; else 5 seconds. A negative, huge
// or non-numeric value must neither crash nor block the caller.
py::object retry_pause(py::handle retry_after) {
    PyObject* v = retry_after.ptr();
    if (retry_after.is_none() || PyBool_Check(v) || !kx::truthy(retry_after)) return py::int_(kDefaultPause);
    if (PyFloat_Check(v)) {
        double d = PyFloat_AsDouble(v);
        if (!std::isfinite(d)) return py::int_(kDefaultPause);
        if (d < 0) return py::int_(0);
        if (d > kMaxPause) return py::int_(kMaxPause);
        return py::reinterpret_borrow<py::object>(retry_after);
    }
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow < 0 || (overflow == 0 && n < 0)) return py::int_(0);
        if (overflow > 0 || n > kMaxPause) return py::int_(kMaxPause);
        return py::reinterpret_borrow<py::object>(retry_after);
    }
    return py::int_(kDefaultPause);
}

bool is_stream(py::handle fp) {
    PyObject* p = fp.ptr();
    if (fp.is_none() || PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) return false;
    return py::hasattr(fp, "read");
}

// The multipart parts with every stream replaced by its content, so that a
// retry sends the same parts again; the caller's container is left as it is.
// A bare stream becomes (file name, content) with the name the HTTP layer
// would have taken from it.
py::object buffer_file_parts(py::object files) {
    bool mapping = py::hasattr(files, "items");
    py::list items(mapping ? files.attr("items")() : files);
    py::list out;
    bool changed = false;
    for (py::handle item : items) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        if (pair.size() != 2) {
            out.append(item);
            continue;
        }
        py::object key = pair[0];
        py::object part = pair[1];
        if (PyTuple_Check(part.ptr()) || PyList_Check(part.ptr())) {
            py::list fields(part);
            if (fields.size() >= 2 && is_stream(fields[1])) {
                fields[1] = fields[1].attr("read")();
                part = py::tuple(fields);
                changed = true;
            }
        } else if (is_stream(part)) {
            py::object name = global(KX_NAME("requests")).attr("utils").attr("guess_filename")(part);
            if (!kx::truthy(name)) name = key;
            part = py::make_tuple(name, part.attr("read")());
            changed = true;
        }
        out.append(py::make_tuple(key, part));
    }
    if (!changed) return files;
    if (mapping) return py::dict(out);
    return std::move(out);
}

// One request as the client sends it, kept whole for the retry.
struct Exchange {
    py::object self;
    py::object method;
    py::object url;
    py::object limit;
    py::kwargs options;  // json, params, files, headers and timeout, as sent
    bool raw = false;    // post_raw: an answer below 400 is returned as it came

    // Raises InvalidHeader naming the first header of this request that the
    // HTTP layer cannot send, if there is one (never its value).
    void refuse_headers(py::handle session) const {
        py::object per_call = options.contains("headers") ? py::object(options["headers"]) : py::object();
        py::object invalid = requests_error("InvalidHeader");
        kx::http_guard::check_headers(per_call, invalid);
        kx::http_guard::check_headers(py::getattr(session, KX_NAME("headers")), invalid, per_call);
    }

    py::object send() const {
        py::object session = py::getattr(self, KX_NAME("session"));
        // The body is read by the hook, in pieces under the size limit, on
        // every answer (a redirect's included).
        options["stream"] = py::bool_(true);
        options["hooks"] = kx::http_guard::response_hooks(answer_reader(), session);
        py::object response;
        try {
            response = session.attr("request")(method, url, **options);
        } catch (py::error_already_set& e) {
            // The HTTP layer's refusal of a header (InvalidHeader, or the
            // UnicodeEncodeError of the wire's Latin-1) quotes the value, which
            // may be the API key: the header at fault is named instead.
            if (e.matches(PyExc_ValueError)) refuse_headers(session);
            throw;
        }
        if (raw) {
            py::object status = py::getattr(response, KX_NAME("status_code"));
            if (!kx::truthy(status.attr("__ge__")(py::int_(400)))) return response;
        }
        try {
            return self.attr("_handle_response")(response);
        } catch (py::error_already_set& e) {
            // An error answer may echo the credentials it was sent.
            if (e.matches(global(KX_NAME("KestrixError")))) hide_credentials(session, e.value());
            throw;
        }
    }

    // The Authorization value this request carries, or a null object.
    py::object authorization(py::handle session) const {
        py::handle name = KX_NAME("Authorization");
        if (options.contains("headers")) {
            py::object per_call = options["headers"];
            int in = PySequence_Contains(per_call.ptr(), name.ptr());
            if (in < 0) throw py::error_already_set();
            if (in) return per_call[name];
        }
        py::object defaults = py::getattr(session, KX_NAME("headers"));
        return kx::mapping_get(defaults, name, py::none());
    }

    // Replaces the Authorization value and the credentials in it (what
    // follows its scheme, "Bearer ") by "***" in the kit exception `error`'s
    // message. Credentials shorter than 4 characters are left: hiding them
    // would only garble the message.
    void hide_credentials(py::handle session, py::handle error) const {
        py::object value = authorization(session);
        if (!value || !kx::is_str(value)) return;
        py::object message = kx::str_of(error);
        bool changed = false;
        for (py::object form : {value, py::object(value.attr("partition")(KX_NAME(" "))[py::int_(2)])}) {
            if (PyUnicode_GET_LENGTH(form.ptr()) < 4) continue;
            int in = PySequence_Contains(message.ptr(), form.ptr());
            if (in < 0) throw py::error_already_set();
            if (!in) continue;
            message = message.attr("replace")(form, KX_NAME("***"));
            changed = true;
        }
        if (!changed) return;
        py::setattr(error, KX_NAME("message"), message);
        py::setattr(error, KX_NAME("args"), py::make_tuple(message));
    }
};

// The user information (credentials) of a URL: what stands before the last
// "@" of its authority, the authority ending at the first "/", "?" or "#".
// A null object when there is none.
py::object userinfo_of(py::handle url) {
    if (!kx::is_str(url)) return py::object();
    py::str text = py::reinterpret_borrow<py::str>(url);
    if (PySequence_Contains(text.ptr(), KX_NAME("@").ptr()) != 1) return py::object();
    py::object parts = text.attr("partition")(KX_NAME("://"));
    py::object rest = kx::truthy(parts[py::int_(1)]) ? parts[py::int_(2)] : py::object(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(rest.ptr());
    Py_ssize_t end = n;
    for (const char* stop : {"/", "?", "#"}) {
        Py_ssize_t at = PyUnicode_Find(rest.ptr(), py::str(stop).ptr(), 0, end, 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) end = at;
    }
    Py_ssize_t at = PyUnicode_Find(rest.ptr(), KX_NAME("@").ptr(), 0, end, -1);
    if (at == -2) throw py::error_already_set();
    if (at <= 0) return py::object();
    return rest[py::slice(0, at, 1)];
}

// `text` with every form in which the HTTP layer may write `userinfo` (as
// given, re-quoted, escaped as in a repr) replaced by "***".
py::str without_userinfo(py::handle text, py::handle userinfo) {
    py::object out = kx::str_of(text);
    py::object requote = global(KX_NAME("requests")).attr("utils").attr("requote_uri");
    py::str escaped = kx::repr_of(userinfo);
    Py_ssize_t len = PyUnicode_GET_LENGTH(escaped.ptr());
    for (py::object form : {py::reinterpret_borrow<py::object>(userinfo), py::object(requote(userinfo)),
                            py::object(escaped[py::slice(1, len - 1, 1)])}) {
        if (kx::truthy(form)) out = out.attr("replace")(form, KX_NAME("***"));
    }
    return py::reinterpret_steal<py::str>(out.release());
}

// A message about a failed exchange: `parts` joined, with the base URL's
// credentials (if any) never shown.
py::str failure_message(const Exchange& x, std::initializer_list<py::handle> parts) {
    py::str message = concat(parts);
    py::object userinfo = userinfo_of(py::getattr(x.self, KX_NAME("base_url")));
    return userinfo ? without_userinfo(message, userinfo) : message;
}

// The time-out and connection-failure messages are the same for the first
// attempt and the retry. The failure is chained to the kit exception unless
// the base URL holds credentials, which its text may show.
void map_transport_failure(const Exchange& x, py::error_already_set& e) {
    bool chain = !userinfo_of(py::getattr(x.self, KX_NAME("base_url")));
    if (e.matches(requests_error("Timeout"))) {
        raise_kit(KX_NAME("TimeoutError"), concat({KX_NAME("Request timed out after "), x.limit, KX_NAME(" seconds")}),
                  py::kwargs(), chain ? &e : nullptr);
    }
    if (e.matches(requests_error("ConnectionError"))) {
        py::object base = py::getattr(x.self, KX_NAME("base_url"));
        raise_kit(KX_NAME("NetworkError"),
                  failure_message(x, {KX_NAME("Failed to connect to "), base, KX_NAME(": "), e.value()}),
                  py::kwargs(), chain ? &e : nullptr);
    }
    if (!chain && e.matches(requests_error("RequestException"))) {
        // Any other failure of the HTTP layer (on the retry it would reach the
        // caller as it is) may name the full URL.
        raise_kit(KX_NAME("NetworkError"), failure_message(x, {KX_NAME("Request failed: "), e.value()}));
    }
}

py::object exchange(const Exchange& x) {
    // A closed client stays closed: its session would silently open a new connection.
    if (kx::truthy(py::getattr(x.self, KX_NAME("_closed"), py::bool_(false)))) {
        raise_kit(KX_NAME("KestrixError"), py::str(kClosed));
    }
    py::object unavailable;
    try {
        return x.send();
    } catch (py::error_already_set& e) {
        if (!e.matches(global(KX_NAME("ServiceUnavailableError")))) {
            map_transport_failure(x, e);
            if (e.matches(requests_error("RequestException"))) {
                raise_kit(KX_NAME("NetworkError"), concat({KX_NAME("Request failed: "), e.value()}), py::kwargs(),
                          &e);
            }
            throw;
        }
        unavailable = e.value();
    }

    py::object retry_after = py::getattr(unavailable, KX_NAME("retry_after"), py::none());
    global(KX_NAME("time")).attr("sleep")(retry_pause(retry_after));
    try {
        return x.send();
    } catch (py::error_already_set& e) {
        // A second ServiceUnavailableError, another kit exception or another
        // failure of the HTTP layer reaches the caller as it is.
        if (!e.matches(global(KX_NAME("ServiceUnavailableError")))) map_transport_failure(x, e);
        throw;
    }
}

py::object time_limit(py::handle self, py::handle timeout) {
    if (!timeout.is_none() && kx::truthy(timeout)) return py::reinterpret_borrow<py::object>(timeout);
    return py::getattr(self, KX_NAME("timeout"));
}

py::object request_url(py::handle self, py::handle endpoint) {
    return concat({py::getattr(self, KX_NAME("base_url")), endpoint});
}

py::object request(py::object self, py::object method, py::object endpoint, py::object json, py::object params,
                   py::object files, py::object headers, py::object timeout) {
    Exchange x;
    x.self = self;
    x.method = method;
    x.url = request_url(self, endpoint);
    x.limit = time_limit(self, timeout);

    bool multipart = !files.is_none() && kx::truthy(files);
    bool extra_headers = !headers.is_none() && kx::truthy(headers);
    if (multipart || extra_headers) {
        // The session's defaults with the per-call headers laid over them; a
        // multipart body drops the JSON content type (a None entry removes
        // the session's default) and carries its own, boundary included.
        py::object set = global(KX_NAME("requests")).attr("structures").attr("CaseInsensitiveDict")();
        if (extra_headers) set.attr("update")(headers);
        if (multipart) set[KX_NAME("Content-Type")] = py::none();
        x.options["headers"] = set;
    }
    if (multipart) {
        x.options["files"] = buffer_file_parts(files);
    } else if (!json.is_none()) {
        x.options["json"] = json;
    }
    if (!params.is_none()) x.options["params"] = params;
    x.options["timeout"] = x.limit;
    return exchange(x);
}

py::object post_raw(py::object self, py::object endpoint, py::object json, py::object params, py::object timeout) {
    Exchange x;
    x.self = self;
    x.method = py::str("POST");
    x.url = request_url(self, endpoint);
    x.limit = time_limit(self, timeout);
    x.raw = true;
    if (!json.is_none()) x.options["json"] = json;
    if (!params.is_none()) x.options["params"] = params;
    x.options["timeout"] = x.limit;
    return exchange(x);
}

void initialize(py::object self, py::object base_url, py::object api_key, py::object timeout,
                py::object user_agent) {
    py::setattr(self, "base_url", base_url.attr("rstrip")(py::str("/")));
    py::setattr(self, "api_key", api_key);
    py::setattr(self, "timeout", timeout);
    py::setattr(self, "user_agent", user_agent);
    py::object session = global(KX_NAME("requests")).attr("Session")();
    py::setattr(self, "session", session);
    py::object defaults = session.attr("headers");
    defaults[KX_NAME("Content-Type")] = py::str("application/json");
    defaults[KX_NAME("User-Agent")] = user_agent;
    if (!api_key.is_none() && kx::truthy(api_key)) {
        defaults[KX_NAME("Authorization")] = concat({KX_NAME("Bearer "), api_key});
    }
}

template <const char* Verb>
void add_verb(py::handle cls, const char* name) {
    kx::add_method(
        cls, name,
        [](py::object self, py::object endpoint, py::object json, py::object params, py::object files,
           py::object headers, py::object timeout) {
            return self.attr("request")(py::str(Verb), endpoint, py::arg("json") = json, py::arg("params") = params,
                                        py::arg("files") = files, py::arg("headers") = headers,
                                        py::arg("timeout") = timeout);
        },
        py::arg("endpoint"), py::kw_only(), py::arg("json") = py::none(), py::arg("params") = py::none(),
        py::arg("files") = py::none(), py::arg("headers") = py::none(), py::arg("timeout") = py::none());
}

constexpr char kGet[] = "GET";
constexpr char kPost[] = "POST";
constexpr char kPut[] = "PUT";
constexpr char kPatch[] = "PATCH";
constexpr char kDelete[] = "DELETE";

}  // namespace

void define_client_class(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(
        "Client of the analysis service's JSON API: one HTTP session with bearer authentication, "
        "requests addressed by endpoint path under base_url.");
    ns["DEFAULT_TIMEOUT"] = py::int_(kDefaultTimeout);
    ns["_closed"] = py::bool_(false);  // set on the instance by close()
    py::object cls = kx::make_class("HTTPClient", py::make_tuple(), kModuleName, ns);

    // A native function named __init__ would be taken for a bound-type
    // constructor by the binding layer: the class gets a plain function that
    // forwards to it (and so has a real signature).
    py::dict scope;
    scope["_initialize"] = py::cpp_function(&initialize, py::name("_initialize"));
    py::exec(R"(def __init__(self, base_url, api_key=None, timeout=300, user_agent="kestrix-sdk/1.0.0"):
    """base_url: the service's address (trailing "/" removed); api_key: sent as a bearer token when
    non-empty; timeout: seconds, the limit of every request that sets none of its own."""
    _initialize(self, base_url, api_key, timeout, user_agent)
)",
             scope);
    py::object ctor = scope["__init__"];
    ctor.attr("__module__") = py::str(kModuleName);
    ctor.attr("__qualname__") = py::str("HTTPClient.__init__");
    cls.attr("__init__") = ctor;

    kx::add_method(cls, "request", &request, py::arg("method"), py::arg("endpoint"), py::arg("json") = py::none(),
                   py::arg("params") = py::none(), py::arg("files") = py::none(), py::arg("headers") = py::none(),
                   py::arg("timeout") = py::none(),
                   py::doc("Sends one request to base_url + endpoint and returns the decoded answer; retries once "
                           "after a 503 answer."));
    add_verb<kGet>(cls, "get");
    add_verb<kPost>(cls, "post");
    add_verb<kPut>(cls, "put");
    add_verb<kPatch>(cls, "patch");
    add_verb<kDelete>(cls, "delete");
    kx::add_method(cls, "post_raw", &post_raw, py::arg("endpoint"), py::arg("json") = py::none(),
                   py::arg("params") = py::none(), py::arg("timeout") = py::none(),
                   py::doc("POSTs to base_url + endpoint and returns the answer object itself when its status is "
                           "below 400; error answers raise as for request."));
    kx::add_method(cls, "_handle_response", [](py::object self, py::object response) {
        return handle_response(self, response);
    }, py::arg("response"), py::doc("The decoded body of a 200, 201, 202 or 204 answer; the kit's exception for "
                                    "any other status."));
    kx::add_method(
        cls, "close",
        [](py::object self) {
            py::setattr(self, KX_NAME("_closed"), py::bool_(true));
            py::getattr(self, "session").attr("close")();
        },
        py::doc("Closes the session and its pooled connections; a request after it raises KestrixError. "
                "Closing again is harmless."));
    kx::add_method(cls, "__enter__", [](py::object self) { return self; });
    kx::add_method(cls, "__exit__",
                   [](py::object self, py::object exc_type, py::object exc_val, py::object exc_tb) {
                       self.attr("close")();
                   },
                   py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"));
    m.attr("HTTPClient") = cls;
}

}  // namespace kx::http
