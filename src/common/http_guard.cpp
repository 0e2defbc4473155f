/*
 * Guards the kit's HTTP requests. It reads a streamed answer's body in 16 KiB pieces against a
 * size limit read from a module setting, and refuses, after closing them, answers larger than the
 * limit or shorter than their announced length. It also tests header values without ever quoting
 * them. make_reader wraps read_answer in a native function whose capsule holds a settings
 * callback, so the limit, exception class and prefix are looked up at each answer; response_hooks
 * puts that reader ahead of a session's own hooks.
 */
#include "http_guard.hpp"

#include "log.hpp"

#include <climits>
#include <exception>
#include <string>

namespace kx::http_guard {
namespace {

using kx::log::concat;

// Bytes asked of the HTTP layer at a time. The layer decodes a compressed
// body piece by piece, so this also bounds what one piece can grow to before
// the limit is tested again (about a thousand times this, for deflate).
constexpr Py_ssize_t kPiece = 16 * 1024;

std::string setting_name() { return std::string(kLimitModule) + "." + kLimitName; }

Py_ssize_t limit_of(py::handle value) {
    // bool is a subclass of int, so True would pass PyIndex_Check; it is refused explicitly, as is
    // any non-integer such as 1.5.
    if (!PyIndex_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        kx::raise(PyExc_TypeError, setting_name() + " must be a non-negative integer, not " +
                                       Py_TYPE(value.ptr())->tp_name);
    }
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    Py_ssize_t n = PyNumber_AsSsize_t(number.ptr(), nullptr);  // a huge value is held to the largest size
    if (n < 0) kx::raise(PyExc_ValueError, setting_name() + " must be a non-negative integer");
    return n;
}

// Closes an answer that is refused before its end, so that its connection is
// not used again; a failure to close gives way to the refusal.
void close_answer(py::handle response) {
    PyObject* r = PyObject_CallMethod(response.ptr(), "close", nullptr);
    if (r) {
        Py_DECREF(r);
    } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
        // Only Exception subclasses raised by close are dropped so the refusal surfaces; a
        // BaseException such as KeyboardInterrupt still propagates.
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
}

[[noreturn]] void refuse(py::handle response, py::handle error, py::handle prefix, py::handle description,
                         py::error_already_set* context = nullptr) {
    close_answer(response);
    kx::raise_instance(error(concat({prefix, description})), context);
}

[[noreturn]] void too_large(py::handle response, py::handle error, py::handle prefix, Py_ssize_t limit) {
    // For a limit of 1048576 the description reads "Answer larger than the size limit of 1048576
    // bytes (kestrix.common.http.MAX_RESPONSE_BYTES)".
    refuse(response, error, prefix,
           py::str("Answer larger than the size limit of " + std::to_string(limit) + " bytes (" + setting_name() +
                   ")"));
}

// The HTTP layer's count of bytes still announced and not yet read: an int
// when the answer announced its length, else none.
bool remaining_of(py::handle raw, long long& remaining) {
    py::object v = py::getattr(raw, KX_NAME("length_remaining"), py::none());
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    remaining = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (remaining == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A count too large for long long is held to LLONG_MAX, which exceeds any limit, and one too
    // negative becomes -1, which never counts as too large or still owed.
    if (overflow) remaining = overflow > 0 ? LLONG_MAX : -1;
    return true;
}

using SettingsFn = ReaderSettings (*)();
constexpr const char* kReaderCapsule = "kestrix.http_guard.reader";

PyObject* reader_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "_read_answer() takes 1 positional argument (%zd given)", nargs);
        return nullptr;
    }
    // The capsule passed as self carries the settings function given to make_reader; a capsule
    // under another name sets an error and this returns null.
    auto settings = reinterpret_cast<SettingsFn>(PyCapsule_GetPointer(self, kReaderCapsule));
    if (!settings) return nullptr;
    // Errors leave this C entry point as Python exceptions: a pending Python error is restored as
    // it is, and any other C++ exception becomes RuntimeError with its message.
    try {
        ReaderSettings s = settings();
        read_answer(args[0], s.limit, s.error, s.prefix);
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The double cast is needed because reader_entry's fastcall signature differs from PyCFunction;
// METH_KEYWORDS lets the HTTP layer pass its keywords, which reader_entry ignores.
PyMethodDef kReaderDef = {"_read_answer",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reader_entry)),
                          METH_FASTCALL | METH_KEYWORDS,
                          "_read_answer(response, **kwargs)\n--\n\n"
                          "Reads the answer's body in pieces under the size limit (a response hook)."};

bool is_space_byte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void read_answer(py::handle response, py::handle limit_setting, py::handle error, py::handle prefix) {
    Py_ssize_t limit = limit_of(limit_setting);
    py::object raw = py::getattr(response, KX_NAME("raw"), py::none());
    // Nothing to read, or read already: the HTTP layer's own rules apply.
    if (raw.is_none()) return;
    // Only a _content that is the False object itself goes on; a body already read, even an empty
    // one, is left as it is.
    if (py::getattr(response, KX_NAME("_content"), py::none()).ptr() != Py_False) return;

    long long remaining = 0;
    // An answer announcing more than the limit is refused before any byte is read; with limit 100,
    // an announced 101 fails here.
    if (remaining_of(raw, remaining) && remaining > limit) too_large(response, error, prefix, limit);

    py::list pieces;
    Py_ssize_t total = 0;
    try {
        py::object it = py::reinterpret_steal<py::object>(
            PyObject_GetIter(response.attr("iter_content")(py::int_(kPiece)).ptr()));
        if (!it) throw py::error_already_set();
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object piece = py::reinterpret_steal<py::object>(item);
            Py_ssize_t n = PyObject_Length(piece.ptr());
            if (n < 0) throw py::error_already_set();
            // Written as limit - total so the sum cannot overflow; with limit 100 and total 90, a
            // 16-byte piece is refused while a 10-byte one reaches exactly 100 and passes.
            if (n > limit - total) too_large(response, error, prefix, limit);
            total += n;
            if (n) pieces.append(piece);
        }
        // PyIter_Next returns null both at the end and on error, so a pending error is told apart
        // here.
        if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        // A break in the chunked framing, or in the stream below it.
        if (!e.matches(kx::module_attr("requests.exceptions", "ChunkedEncodingError"))) throw;
        refuse(response, error, prefix, concat({KX_NAME("Answer cut short: "), e.value()}), &e);
    }

    // A positive count still owed after the loop means the body ended early; tell gives the bytes
    // read, so 40 read and 60 owed reports "40 of 100 bytes received".
    if (remaining_of(raw, remaining) && remaining > 0) {
        py::object received = raw.attr("tell")();
        long long got = received.cast<long long>();
        refuse(response, error, prefix,
               py::str("Answer cut short: " + std::to_string(got) + " of " + std::to_string(got + remaining) +
                       " bytes received"));
    }

    py::object content;
    if (pieces.size() == 1) {
        content = pieces[0];
    } else {
        content = py::bytes("").attr("join")(pieces);
    }
    py::setattr(response, KX_NAME("_content"), content);
    py::setattr(response, KX_NAME("_content_consumed"), py::bool_(true));
}

py::object make_reader(ReaderSettings (*settings)()) {
    py::object capsule = py::reinterpret_steal<py::object>(
        PyCapsule_New(reinterpret_cast<void*>(settings), kReaderCapsule, nullptr));
    if (!capsule) throw py::error_already_set();
    PyObject* f = PyCFunction_NewEx(&kReaderDef, capsule.ptr(), nullptr);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

py::dict response_hooks(py::handle reader, py::handle session) {
    py::dict out;
    py::object listed = py::none();
    if (session) {
        py::object own = py::getattr(session, KX_NAME("hooks"), py::none());
        if (!own.is_none()) listed = kx::mapping_get(own, KX_NAME("response"), py::none());
    }
    // With no session hooks (none, missing or empty) the reader is returned alone rather than in a
    // list.
    if (listed.is_none() || !kx::truthy(listed)) {
        out[KX_NAME("response")] = reader;  // the layer takes one callable as well as a list
        return out;
    }
    py::list hooks;
    hooks.append(reader);
    // A single callable hook is added as one; anything else is iterated as a sequence of hooks.
    if (PyCallable_Check(listed.ptr())) {
        hooks.append(listed);
    } else {
        for (py::handle h : listed) hooks.append(h);
    }
    out[KX_NAME("response")] = hooks;
    return out;
}

py::object header_fault(py::handle name, py::handle value) {
    PyObject* n = name.ptr();
    PyObject* v = value.ptr();
    if (!PyUnicode_Check(n) && !PyBytes_Check(n)) {
        return py::str(std::string("Header name of type ") + Py_TYPE(n)->tp_name + " cannot be sent");
    }
    const char* fault = nullptr;
    std::string type_fault;
    if (PyUnicode_Check(v)) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(v);
        int kind = PyUnicode_KIND(v);
        const void* data = PyUnicode_DATA(v);
        bool line_break = false;
        bool wide = false;
        // The whole value is scanned before any fault is chosen, so a line break anywhere is
        // reported ahead of leading space or a wide character.
        for (Py_ssize_t i = 0; i < len; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c == '\r' || c == '\n') line_break = true;
            if (c > 0xFF) wide = true;
        }
        if (line_break) {
            fault = "holds a carriage return or line feed";
        } else if (len > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0))) {
            fault = "begins with white space";
        } else if (wide) {
            fault = "holds a character outside Latin-1";
        }
    } else if (PyBytes_Check(v)) {
        const char* data = PyBytes_AS_STRING(v);
        Py_ssize_t len = PyBytes_GET_SIZE(v);
        bool line_break = false;
        for (Py_ssize_t i = 0; i < len; ++i) {
            if (data[i] == '\r' || data[i] == '\n') line_break = true;
        }
        if (line_break) {
            fault = "holds a carriage return or line feed";
        } else if (len > 0 && is_space_byte(static_cast<unsigned char>(data[0]))) {
            fault = "begins with white space";
        }
    } else {
        type_fault = std::string("is of type ") + Py_TYPE(v)->tp_name + ", not str or bytes";
        fault = type_fault.c_str();
    }
    if (!fault) return py::object();
    // For name "X-Key" with value "a\nb" this gives: Header 'X-Key' cannot be sent: its value
    // holds a carriage return or line feed.
    return concat({KX_NAME("Header "), kx::repr_of(name), py::str(std::string(" cannot be sent: its value ") + fault)});
}

void check_headers(py::handle headers, py::handle error, py::handle overridden) {
    // A missing argument, None, or anything without items is left for the HTTP layer to handle.
    if (!headers || headers.is_none() || !py::hasattr(headers, "items")) return;
    py::object items = py::reinterpret_steal<py::object>(PyObject_GetIter(headers.attr("items")().ptr()));
    if (!items) throw py::error_already_set();
    while (PyObject* raw_item = PyIter_Next(items.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw_item);
        py::object name = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (value.is_none()) continue;
        bool text_name = PyUnicode_Check(name.ptr()) || PyBytes_Check(name.ptr());
        // Only str or bytes names are looked up in overridden; any other name goes to
        // header_fault, which reports it by its type.
        if (text_name && overridden && !overridden.is_none()) {
            int in = PySequence_Contains(overridden.ptr(), name.ptr());
            if (in < 0) throw py::error_already_set();
            if (in) continue;
        }
        py::object fault = header_fault(name, value);
        if (fault) kx::raise_instance(error(fault));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace kx::http_guard
