#include "json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace kx::json {

namespace {

// A json module function that is still the module's own: a Python function
// whose globals are the json module's namespace and whose code bears the name.
bool own_function(py::handle name) {
    py::handle json = kx::cached_module("json");
    PyObject* globals = PyModule_GetDict(json.ptr());
    PyObject* f = PyDict_GetItemWithError(globals, name.ptr());
    if (!f) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyFunction_Check(f) || PyFunction_GET_GLOBALS(f) != globals) return false;
    PyObject* code = PyFunction_GET_CODE(f);
    PyObject* code_name = PyObject_GetAttr(code, KX_NAME("co_name").ptr());
    if (!code_name) throw py::error_already_set();
    int eq = PyObject_RichCompareBool(code_name, name.ptr(), Py_EQ);
    Py_DECREF(code_name);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

}  // namespace

bool own_dumps() { return own_function(KX_NAME("dumps")); }
bool own_loads() { return own_function(KX_NAME("loads")); }

// ---------------------------------------------------------------------------
// writing

namespace {

// Nesting deeper than this goes to json.dumps, which finds cycles and keeps
// to the interpreter's recursion limit.
constexpr int kMaxWriteDepth = 64;

struct Unsupported {};

// Characters of one-byte text that are not copied as they are: with
// ensure_ascii on, quotes, backslashes, control characters and everything
// from DEL up; with it off, the same but DEL, and the bytes from 0x80 up
// (Latin-1 characters, written as two UTF-8 bytes).
struct EscapeTable {
    bool ascii[256];
    bool utf8[256];
    EscapeTable() {
        for (int c = 0; c < 256; ++c) {
            bool always = c < 0x20 || c == '"' || c == '\\';
            ascii[c] = always || c >= 0x7f;
            utf8[c] = always || c >= 0x80;
        }
    }
};
const EscapeTable kEscape;

class Writer {
public:
    Writer(std::string& out, int indent, bool ascii)
        : out_(out), indent_(indent), ascii_(ascii), special_(ascii ? kEscape.ascii : kEscape.utf8) {}

    void value(PyObject* o, int depth) {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type) {
            string(o);
        } else if (t == &PyDict_Type) {
            object(o, depth);
        } else if (t == &PyList_Type || t == &PyTuple_Type) {
            array(o, depth);
        } else if (t == &PyLong_Type) {
            integer(o);
        } else if (o == Py_None) {
            out_.append("null", 4);
        } else if (o == Py_True) {
            out_.append("true", 4);
        } else if (o == Py_False) {
            out_.append("false", 5);
        } else if (t == &PyFloat_Type) {
            number(PyFloat_AS_DOUBLE(o));
        } else {
            throw Unsupported{};
        }
    }

private:
    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth), ' ');
    }

    void array(PyObject* o, int depth) {
        if (depth >= kMaxWriteDepth) throw Unsupported{};
        const bool list = PyList_CheckExact(o);
        Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        if (n == 0) {
            out_.append("[]", 2);
            return;
        }
        out_ += '[';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (indent_ >= 0) {
                if (i) out_ += ',';
                newline(depth + 1);
            } else if (i) {
                out_.append(", ", 2);
            }
            value(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i), depth + 1);
        }
        if (indent_ >= 0) newline(depth);
        out_ += ']';
    }

    void object(PyObject* o, int depth) {
        if (depth >= kMaxWriteDepth) throw Unsupported{};
        if (PyDict_GET_SIZE(o) == 0) {
            out_.append("{}", 2);
            return;
        }
        out_ += '{';
        Py_ssize_t pos = 0;
        PyObject *key, *val;
        bool first = true;
        while (PyDict_Next(o, &pos, &key, &val)) {
            if (!PyUnicode_CheckExact(key)) throw Unsupported{};
            if (indent_ >= 0) {
                if (!first) out_ += ',';
                newline(depth + 1);
            } else if (!first) {
                out_.append(", ", 2);
            }
            first = false;
            string(key);
            out_.append(": ", 2);
            value(val, depth + 1);
        }
        if (indent_ >= 0) newline(depth);
        out_ += '}';
    }

    // int.__repr__, as json writes every int.
    void integer(PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                throw Unsupported{};
            }
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out_.append(buf, static_cast<size_t>(r.ptr - buf));
            return;
        }
        // Beyond 64 bits; an int past the interpreter's digit limit makes
        // json.dumps raise, which it then does for itself.
        PyObject* r = PyLong_Type.tp_repr(o);
        if (!r) {
            PyErr_Clear();
            throw Unsupported{};
        }
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(r, &n);
        if (p) out_.append(p, static_cast<size_t>(n));
        Py_DECREF(r);
        if (!p) {
            PyErr_Clear();
            throw Unsupported{};
        }
    }

    // float.__repr__, and json's names for the values it has none for.
    void number(double v) {
        if (std::isnan(v)) {
            out_.append("NaN", 3);
        } else if (std::isinf(v)) {
            out_ += v > 0 ? "Infinity" : "-Infinity";
        } else {
            char* r = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!r) {
                PyErr_Clear();
                throw Unsupported{};
            }
            out_ += r;
            PyMem_Free(r);
        }
    }

    void hex_escape(uint32_t c) {
        static const char hex[] = "0123456789abcdef";
        char buf[6] = {'\\', 'u', hex[(c >> 12) & 15], hex[(c >> 8) & 15], hex[(c >> 4) & 15], hex[c & 15]};
        out_.append(buf, 6);
    }

    // One character that is not copied as it is.
    void special(uint32_t c) {
        switch (c) {
            case '\\': out_.append("\\\\", 2); return;
            case '"': out_.append("\\\"", 2); return;
            case '\b': out_.append("\\b", 2); return;
            case '\f': out_.append("\\f", 2); return;
            case '\n': out_.append("\\n", 2); return;
            case '\r': out_.append("\\r", 2); return;
            case '\t': out_.append("\\t", 2); return;
            default: break;
        }
        if (c < 0x20 || (ascii_ && c < 0x10000)) {
            hex_escape(c);
        } else if (ascii_) {
            uint32_t v = c - 0x10000;
            hex_escape(0xD800 | ((v >> 10) & 0x3FF));
            hex_escape(0xDC00 | (v & 0x3FF));
        } else if (c < 0x800) {
            char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            out_.append(b, 2);
        } else if (c < 0x10000) {
            // A lone surrogate has no UTF-8 form: json.dumps gives its text.
            if (c >= 0xD800 && c <= 0xDFFF) throw Unsupported{};
            char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (c & 0x3F))};
            out_.append(b, 3);
        } else {
            char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                         static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
            out_.append(b, 4);
        }
    }

    void string(PyObject* s) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        out_ += '"';
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: {
                const unsigned char* p = PyUnicode_1BYTE_DATA(s);
                Py_ssize_t run = 0;
                for (Py_ssize_t i = 0; i < n; ++i) {
                    if (!special_[p[i]]) continue;
                    out_.append(reinterpret_cast<const char*>(p + run), static_cast<size_t>(i - run));
                    run = i + 1;
                    special(p[i]);
                }
                out_.append(reinterpret_cast<const char*>(p + run), static_cast<size_t>(n - run));
                break;
            }
            case PyUnicode_2BYTE_KIND: wide(PyUnicode_2BYTE_DATA(s), n); break;
            default: wide(PyUnicode_4BYTE_DATA(s), n); break;
        }
        out_ += '"';
    }

    template <typename C>
    void wide(const C* p, Py_ssize_t n) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            uint32_t c = p[i];
            if (c < 0x80 && !special_[c]) {
                out_ += static_cast<char>(c);
            } else {
                special(c);
            }
        }
    }

    std::string& out_;
    int indent_;
    bool ascii_;
    const bool* special_;
};

}  // namespace

bool write(py::handle obj, std::string& out, int indent, bool ensure_ascii) {
    const size_t size = out.size();
    Writer w(out, indent, ensure_ascii);
    try {
        w.value(obj.ptr(), 0);
    } catch (const Unsupported&) {
        out.resize(size);
        return false;
    }
    return true;
}

py::str text_of(const std::string& utf8, bool ascii) {
    if (!ascii) {
        ascii = true;
        for (unsigned char c : utf8)
            if (c >= 0x80) {
                ascii = false;
                break;
            }
    }
    if (!ascii) return kx::make_str(utf8);
    PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(utf8.size()), 127);
    if (!r) throw py::error_already_set();
    std::memcpy(PyUnicode_1BYTE_DATA(r), utf8.data(), utf8.size());
    return py::reinterpret_steal<py::str>(r);
}

namespace {

py::str module_dumps(py::handle obj, int indent, bool ensure_ascii) {
    py::handle json = kx::cached_module("json");
    py::object ind = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
    return json.attr("dumps")(obj, py::arg("indent") = ind, py::arg("ensure_ascii") = ensure_ascii);
}

}  // namespace

py::str dumps(py::handle obj, int indent, bool ensure_ascii) {
    if (own_dumps()) {
        std::string t;
        if (write(obj, t, indent, ensure_ascii)) return text_of(t, ensure_ascii);
    }
    return module_dumps(obj, indent, ensure_ascii);
}

py::str dumps_ascii_indented(py::handle obj, int indent) {
    std::string t;
    if (write_ascii_indented(obj, indent, t)) return text_of(t, true);
    return module_dumps(obj, indent, true);
}

// ---------------------------------------------------------------------------
// reading

namespace {

// Nesting deeper than this is left to json.loads (and its recursion limit).
constexpr int kMaxReadDepth = 200;

// The keys the memo shares: short ones of ASCII characters written without
// escapes, at most this many different ones.
constexpr size_t kMemoMaxKey = 64;
constexpr size_t kMemoMaxKeys = size_t(1) << 14;

}  // namespace

// The keys read so far, found by their characters without making a str first.
struct Reader::Memo {
    struct Slot {
        uint64_t hash = 0;
        PyObject* key = nullptr;
    };
    std::vector<Slot> slots = std::vector<Slot>(256);
    size_t used = 0;

    ~Memo() {
        // Left for the process when the interpreter is already gone.
        if (!Py_IsInitialized()) return;
        for (Slot& s : slots) Py_XDECREF(s.key);
    }

    template <typename C>
    static uint64_t hash_of(const C* p, size_t n) {
        uint64_t h = 1469598103934665603ull ^ n;
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint64_t>(p[i])) * 1099511628211ull;
        return h;
    }

    template <typename C>
    static bool same(PyObject* key, const C* p, size_t n) {
        if (static_cast<size_t>(PyUnicode_GET_LENGTH(key)) != n) return false;
        const Py_UCS1* k = PyUnicode_1BYTE_DATA(key);
        if constexpr (sizeof(C) == 1) {
            return std::memcmp(k, p, n) == 0;
        } else {
            for (size_t i = 0; i < n; ++i)
                if (k[i] != p[i]) return false;
            return true;
        }
    }

    // A new reference to the key of these ASCII characters.
    template <typename C>
    PyObject* key(const C* p, size_t n) {
        const uint64_t h = hash_of(p, n);
        size_t mask = slots.size() - 1;
        size_t i = static_cast<size_t>(h) & mask;
        for (; slots[i].key; i = (i + 1) & mask) {
            if (slots[i].hash == h && same(slots[i].key, p, n)) {
                Py_INCREF(slots[i].key);
                return slots[i].key;
            }
        }
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (!s) return nullptr;
        Py_UCS1* d = PyUnicode_1BYTE_DATA(s);
        for (size_t j = 0; j < n; ++j) d[j] = static_cast<Py_UCS1>(p[j]);
        if (used >= kMemoMaxKeys) return s;
        Py_INCREF(s);
        slots[i] = {h, s};
        if (++used * 2 > slots.size()) grow();
        return s;
    }

    void grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        size_t mask = slots.size() - 1;
        for (Slot& s : old) {
            if (!s.key) continue;
            size_t i = static_cast<size_t>(s.hash) & mask;
            while (slots[i].key) i = (i + 1) & mask;
            slots[i] = s;
        }
    }
};

Reader::Reader() : memo_(new Memo()) {}
Reader::~Reader() { delete memo_; }

// One read of one text. Every function returns a new reference, or null for
// text it does not take (a Python error may then be set; read() clears it).
template <typename C>
class Parser {
public:
    Parser(Reader& r, const C* begin, const C* end, bool ascii) : r_(r), p_(begin), end_(end), ascii_(ascii) {}

    PyObject* document() {
        space();
        PyObject* v = value(0);
        if (!v) return nullptr;
        space();
        if (p_ != end_) {
            Py_DECREF(v);
            return nullptr;
        }
        return v;
    }

private:
    static bool digit(C c) { return c >= '0' && c <= '9'; }

    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // The ASCII word `w` at the read position.
    bool word(const char* w, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (p_[i] != static_cast<C>(static_cast<unsigned char>(w[i]))) return false;
        p_ += n;
        return true;
    }

    PyObject* value(int depth) {
        if (p_ == end_) return nullptr;
        switch (*p_) {
            case '"': ++p_; return string(false);
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case 'n': return word("null", 4) ? Py_NewRef(Py_None) : nullptr;
            case 't': return word("true", 4) ? Py_NewRef(Py_True) : nullptr;
            case 'f': return word("false", 5) ? Py_NewRef(Py_False) : nullptr;
            case 'N': return word("NaN", 3) ? constant("NaN") : nullptr;
            case 'I': return word("Infinity", 8) ? constant("Infinity") : nullptr;
            case '-':
                if (p_ + 1 < end_ && p_[1] == 'I') return word("-Infinity", 9) ? constant("-Infinity") : nullptr;
                return number();
            default: return number();
        }
    }

    // NaN, Infinity and -Infinity: the very objects json's default decoder
    // gives for them.
    PyObject* constant(const char* name) {
        PyObject* table = PyObject_GetAttrString(kx::cached_module("json.decoder").ptr(), "_CONSTANTS");
        if (!table) return nullptr;
        PyObject* v = PyDict_Check(table) ? PyDict_GetItemString(table, name) : nullptr;
        Py_XINCREF(v);
        Py_DECREF(table);
        if (v && !PyFloat_CheckExact(v)) Py_CLEAR(v);
        return v;
    }

    PyObject* number() {
        const C* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ == end_) return nullptr;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (++p_ < end_ && digit(*p_)) {
            }
        } else {
            return nullptr;
        }
        bool is_float = false;
        if (p_ + 1 < end_ && *p_ == '.' && digit(p_[1])) {
            is_float = true;
            p_ += 2;
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (p_ + 1 < end_ && (*p_ == 'e' || *p_ == 'E')) {
            const C* q = p_ + 1;
            if (*q == '-' || *q == '+') ++q;
            if (q < end_ && digit(*q)) {
                is_float = true;
                p_ = q + 1;
                while (p_ < end_ && digit(*p_)) ++p_;
            }
        }
        const size_t n = static_cast<size_t>(p_ - start);
        if (!is_float && n <= 18) {
            const C* d = start;
            bool negative = *d == '-';
            if (negative) ++d;
            long long v = 0;
            for (; d < p_; ++d) v = v * 10 + (*d - '0');
            return PyLong_FromLongLong(negative ? -v : v);
        }
        std::string& digits = r_.digits_;
        digits.resize(n);
        for (size_t i = 0; i < n; ++i) digits[i] = static_cast<char>(start[i]);
        if (!is_float) return PyLong_FromString(digits.c_str(), nullptr, 10);
        // As float() reads it: correctly rounded, overflow to an infinity.
        double v = PyOS_string_to_double(digits.c_str(), nullptr, nullptr);
        if (v == -1.0 && PyErr_Occurred()) return nullptr;
        return PyFloat_FromDouble(v);
    }

    static int hex(C c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u" at p (which points at the backslash).
    long escape_unit(const C* p) const {
        if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
        long v = 0;
        for (int i = 2; i < 6; ++i) {
            int h = hex(p[i]);
            if (h < 0) return -1;
            v = (v << 4) | h;
        }
        return v;
    }

    // The text of a string whose opening quote was read.
    PyObject* string(bool key) {
        const C* s = p_;
        uint32_t high = 0;  // the characters or'ed: at least 0x80 when any is not ASCII
        for (;;) {
            if (p_ == end_) return nullptr;
            const C c = *p_;
            if (c == '"') break;
            if (c == '\\') return escaped(s);
            if (c < 0x20) return nullptr;
            high |= static_cast<uint32_t>(c);
            ++p_;
        }
        const size_t n = static_cast<size_t>(p_ - s);
        ++p_;
        if (sizeof(C) == 1 && ascii_) high = 0;
        if (high < 0x80) {
            if (key && n <= kMemoMaxKey) return r_.memo_->key(s, n);
            PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
            if (!r) return nullptr;
            Py_UCS1* d = PyUnicode_1BYTE_DATA(r);
            if constexpr (sizeof(C) == 1) {
                std::memcpy(d, s, n);
            } else {
                for (size_t i = 0; i < n; ++i) d[i] = static_cast<Py_UCS1>(s[i]);
            }
            return r;
        }
        return PyUnicode_FromKindAndData(static_cast<int>(sizeof(C)), s, static_cast<Py_ssize_t>(n));
    }

    // The rest of a string holding an escape; `s` is its first character and
    // the read position is at the first backslash.
    PyObject* escaped(const C* s) {
        std::vector<Py_UCS4>& out = r_.chars_;
        out.assign(s, p_);
        for (;;) {
            if (p_ == end_) return nullptr;
            const C c = *p_;
            if (c == '"') break;
            if (c < 0x20) return nullptr;
            if (c != '\\') {
                out.push_back(c);
                ++p_;
                continue;
            }
            if (end_ - p_ < 2) return nullptr;
            switch (p_[1]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    long u = escape_unit(p_);
                    if (u < 0) return nullptr;
                    p_ += 6;
                    // A high surrogate escape joined with a low one right after it.
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        long low = escape_unit(p_);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            u = 0x10000 + (((u - 0xD800) << 10) | (low - 0xDC00));
                            p_ += 6;
                        }
                    }
                    out.push_back(static_cast<Py_UCS4>(u));
                    continue;
                }
                default: return nullptr;
            }
            p_ += 2;
        }
        ++p_;
        return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    }

    PyObject* object(int depth) {
        if (depth > kMaxReadDepth) return nullptr;
        ++p_;
        PyObject* d = PyDict_New();
        if (!d) return nullptr;
        space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return d;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') break;
            ++p_;
            PyObject* k = string(true);
            if (!k) break;
            space();
            if (p_ == end_ || *p_ != ':') {
                Py_DECREF(k);
                break;
            }
            ++p_;
            space();
            PyObject* v = value(depth);
            if (!v) {
                Py_DECREF(k);
                break;
            }
            int rc = PyDict_SetItem(d, k, v);
            Py_DECREF(k);
            Py_DECREF(v);
            if (rc < 0) break;
            space();
            if (p_ == end_) break;
            if (*p_ == '}') {
                ++p_;
                return d;
            }
            if (*p_ != ',') break;
            ++p_;
            space();
        }
        Py_DECREF(d);
        return nullptr;
    }

    PyObject* array(int depth) {
        if (depth > kMaxReadDepth) return nullptr;
        ++p_;
        std::vector<PyObject*>& stack = r_.stack_;
        const size_t base = stack.size();
        space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return PyList_New(0);
        }
        for (;;) {
            PyObject* v = value(depth);
            if (!v) break;
            stack.push_back(v);
            space();
            if (p_ == end_) break;
            if (*p_ == ']') {
                ++p_;
                const size_t n = stack.size() - base;
                PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
                if (!l) break;
                for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), stack[base + i]);
                stack.resize(base);
                return l;
            }
            if (*p_ != ',') break;
            ++p_;
            space();
        }
        for (size_t i = base; i < stack.size(); ++i) Py_DECREF(stack[i]);
        stack.resize(base);
        return nullptr;
    }

    Reader& r_;
    const C* p_;
    const C* end_;
    bool ascii_;
};

template <typename C>
PyObject* Reader::parse(const C* begin, const C* end, bool ascii) {
    // Decoded values hold no cycles and all stay alive: no collection needs
    // to walk them while they are made.
    kx::CollectorPause pause;
    PyObject* v = Parser<C>(*this, begin, end, ascii).document();
    if (!v) PyErr_Clear();
    return v;
}

PyObject* Reader::read(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) {
        PyErr_Clear();
        return nullptr;
    }
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (start < 0) start = 0;
    if (end > n) end = n;
    if (start > end) start = end;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: {
            const Py_UCS1* d = PyUnicode_1BYTE_DATA(text);
            return parse(d + start, d + end, PyUnicode_IS_ASCII(text) != 0);
        }
        case PyUnicode_2BYTE_KIND: {
            const Py_UCS2* d = PyUnicode_2BYTE_DATA(text);
            return parse(d + start, d + end, false);
        }
        default: {
            const Py_UCS4* d = PyUnicode_4BYTE_DATA(text);
            return parse(d + start, d + end, false);
        }
    }
}

PyObject* Reader::read(PyObject* text) { return read(text, 0, PyUnicode_GET_LENGTH(text)); }

PyObject* Reader::read_ascii(const char* data, size_t size) {
    const Py_UCS1* d = reinterpret_cast<const Py_UCS1*>(data);
    return parse(d, d + size, true);
}

py::object loads(py::handle text) {
    if (PyUnicode_CheckExact(text.ptr()) && own_loads()) {
        Reader reader;
        if (PyObject* v = reader.read(text.ptr())) return py::reinterpret_steal<py::object>(v);
    }
    return kx::cached_module("json").attr("loads")(text);
}

}  // namespace kx::json
