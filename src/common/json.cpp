#include "json.hpp"

#include "source_file.hpp"
#include "text.hpp"
#include "text_secrets.hpp"

#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <new>
#include <optional>
#include <cmath>
#include <cstdint>
#include <cstddef>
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

// The text being written: a buffer of the thread's own, reused from one write
// to the next, written through a plain pointer (the writer calls no Python
// code, so no other write can start while one is under way).
class Buffer {
public:
    ~Buffer() { std::free(data_); }
    char* begin(size_t n) {
        if (cap_ < n) grow(n);
        return data_;
    }
    // Room for `n` more bytes after `p`; returns p, moved if the buffer moved.
    char* room(char* p, size_t n) {
        size_t used = static_cast<size_t>(p - data_);
        if (__builtin_expect(cap_ - used < n, 0)) grow(used + n);
        return data_ + used;
    }
    const char* data() const { return data_; }
    size_t capacity() const { return cap_; }
    // A buffer grown for one large text is not kept for the process.
    void trim() {
        if (cap_ <= (size_t(1) << 23)) return;
        std::free(data_);
        data_ = nullptr;
        cap_ = 0;
    }

private:
    void grow(size_t need) {
        size_t cap = std::max<size_t>(need, cap_ * 2);
        cap = std::max<size_t>(cap, 1 << 16);
        char* d = static_cast<char*>(std::realloc(data_, cap));
        if (!d) throw std::bad_alloc();
        data_ = d;
        cap_ = cap;
    }
    char* data_ = nullptr;
    size_t cap_ = 0;
};

thread_local Buffer t_buffer;

// Whether any of the eight bytes of `w` is a quote, a backslash, below 0x20 or
// from 0x7f up (may also say so when none is; never misses one).
inline bool word_has_special(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_byte = [](uint64_t x) { return (x - ones) & ~x & highs; };
    uint64_t control = (w - ones * 0x20) & ~w & highs;
    uint64_t high = (w | (w + ones)) & highs;
    return (control | high | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) != 0;
}

// Short texts already written, by object: their JSON form, quotes included.
// The keys and the many names, kinds and paths that records share are then
// copied, not read again (their objects not even looked at). Only texts whose
// form is the same in every mode are kept (ASCII with nothing to escape),
// each marked whether it was found to hold nothing to redact (and no open
// private-key block). Each entry holds a reference, so that its object (and
// so its text) stays what it was; the references of entries replaced are let
// go together once a write is done, not one by one as the objects, by then
// seldom in the processor's cache, drop out. Used with the GIL held.
class WrittenTexts {
public:
    static constexpr size_t kBytes = 48;  // the form of a text of up to 46 characters
    struct alignas(64) Entry {
        PyObject* s = nullptr;
        uint8_t size = 0;
        bool clean = false;
        char bytes[kBytes];
    };
    void prefetch(PyObject* s) const { __builtin_prefetch(&slots_[slot(s)]); }
    const Entry* find(PyObject* s) const {
        const Entry& e = slots_[slot(s)];
        return e.s == s ? &e : nullptr;
    }
    void add(PyObject* s, const char* bytes, size_t size, bool clean) {
        Entry& e = slots_[slot(s)];
        if (e.s) replaced_.push_back(e.s);
        Py_INCREF(s);
        e.s = s;
        e.size = static_cast<uint8_t>(size);
        e.clean = clean;
        std::memcpy(e.bytes, bytes, size);
    }
    // The same, once many have gathered.
    void release_many() {
        if (replaced_.size() >= (size_t(1) << 14)) release();
    }
    // Lets go of the references of the entries replaced so far.
    void release() {
        if (replaced_.empty()) return;
        kx::release_all(replaced_);
        if (replaced_.capacity() > (size_t(1) << 16)) replaced_.shrink_to_fit();
    }

private:
    static size_t slot(PyObject* s) { return (reinterpret_cast<uintptr_t>(s) >> 4) & (kSlots - 1); }
    // A scan's records share some thousands of short texts: at 8 Ki places
    // (half a MiB) most are found again while they are written.
    static constexpr size_t kSlots = 8192;
    Entry slots_[kSlots];
    std::vector<PyObject*> replaced_;
};

WrittenTexts& written_texts() {
    static WrittenTexts* texts = new WrittenTexts;  // the process's, never freed
    return *texts;
}

// Where a writer that hands its text on in pieces gives a piece: once this
// much is written, before more is added.
constexpr size_t kPieceSize = size_t(1) << 20;

class Writer {
public:
    Writer(int indent, bool ascii, bool redact, Buffer& buffer = t_buffer, const Sink* sink = nullptr)
        : buffer_(buffer),
          sink_(sink),
          indent_(indent),
          ascii_(ascii),
          redact_(redact),
          special_(ascii ? kEscape.ascii : kEscape.utf8),
          written_(written_texts()) {
        p_ = buffer_.begin(1 << 16);
        set_mark();
    }
    ~Writer() {
        written_.release();
        if (redact_) kx::cred::release_replaced();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    const char* data() const { return buffer_.data(); }
    size_t size() const { return static_cast<size_t>(p_ - buffer_.data()); }
    // Whether reading the text back gives objects equal to the ones written,
    // of the same types: no tuple written (read back as a list), no NaN or
    // infinity (never equal to what is read back), no lone surrogate (read
    // back joined with the next one), no text redacted.
    bool exact() const { return exact_; }

    // Hands what is written so far to the sink and starts the buffer afresh.
    void flush() {
        size_t n = size();
        p_ = buffer_.begin(0);
        set_mark();
        handed_ += n;
        if (n) (*sink_)(std::string_view(buffer_.data(), n));
    }
    // The bytes handed to the sink so far.
    uint64_t handed() const { return handed_; }
    // Drops what is held from byte `n` of the buffer on.
    void cut(size_t n) {
        p_ = buffer_.begin(0) + n;
        set_mark();
    }
    // Counts the bytes handed on as `n` (the caller cuts the sink back to them).
    void rewind_handed(uint64_t n) { handed_ = n; }
    void append(std::string_view text) { put(text.data(), text.size()); }
    void line_break() { put('\n'); }
    void reset_exact() { exact_ = true; }
    // Lets go of the table's replaced entries, when many have gathered.
    void release_some() { written_.release_many(); }

    // Takes the dicts and lists written off the cyclic collector's lists as
    // kx::handoff::offer does (see owned).
    void untrack_owned() { untrack_ = true; }

    void value(PyObject* o, int depth) {
        // A text written before is copied without reading its object.
        if (known_text(o)) return;
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type) {
            new_text(o);
        } else if (t == &PyDict_Type) {
            if (__builtin_expect(untrack_, 0)) owned(o, depth, [&] { object(o, depth); });
            else object(o, depth);
        } else if (t == &PyList_Type || t == &PyTuple_Type) {
            if (__builtin_expect(untrack_, 0)) owned(o, depth, [&] { array(o, depth); });
            else array(o, depth);
        } else if (t == &PyLong_Type) {
            integer(o);
        } else if (o == Py_None) {
            put("null", 4);
        } else if (o == Py_True) {
            put("true", 4);
        } else if (o == Py_False) {
            put("false", 5);
        } else if (t == &PyFloat_Type) {
            number(PyFloat_AS_DOUBLE(o));
        } else {
            throw Unsupported{};
        }
    }

private:
    // Writes the container `o` with `write`, and then takes it off the
    // collector's lists when it is a dict or a list that is tracked and that
    // nothing but its parent holds, its parents up to the value written
    // being such as well (the value written itself stays as it is). The
    // containers below one that is not taken stay as they are too. What is
    // taken was written whole, so it holds no cycle.
    template <class Write>
    void owned(PyObject* o, int depth, Write&& write) {
        const bool outer = chain_;
        const bool take = outer && depth > 0 && !PyTuple_CheckExact(o) && Py_REFCNT(o) == 1 &&
                          PyObject_GC_IsTracked(o);
        chain_ = depth == 0 ? !PyTuple_CheckExact(o) : take;
        write();
        chain_ = outer;
        if (take) PyObject_GC_UnTrack(o);
    }

    // Room for n more bytes; with a sink, everything before is final and is
    // handed on once a piece is full.
    __attribute__((always_inline)) void room(size_t n) {
        // Below the mark there is room, and no piece is full yet.
        if (__builtin_expect(mark_ - p_ > static_cast<std::ptrdiff_t>(n), 1)) return;
        make_room(n);
    }
    __attribute__((noinline)) void make_room(size_t n) {
        if (sink_ && size() >= kPieceSize) flush();
        p_ = buffer_.room(p_, n);
        set_mark();
    }
    // The end of the buffer, or, with a sink, of a piece if that comes first.
    void set_mark() {
        size_t limit = buffer_.capacity();
        if (sink_) limit = std::min(limit, kPieceSize);
        mark_ = buffer_.data() + limit;
    }
    __attribute__((always_inline)) void put(char c) {
        room(1);
        *p_++ = c;
    }
    __attribute__((always_inline)) void put(const char* s, size_t n) {
        room(n);
        std::memcpy(p_, s, n);
        p_ += n;
    }

    void newline(int depth) {
        size_t n = static_cast<size_t>(indent_) * static_cast<size_t>(depth);
        // Eight spaces at a time, the last eight perhaps past the indent (in
        // room made for them, and written over next).
        room(n + 9);
        *p_++ = '\n';
        constexpr uint64_t spaces = 0x2020202020202020ull;
        for (size_t k = 0; k < n; k += 8) std::memcpy(p_ + k, &spaces, 8);
        p_ += n;
    }

    // The separator before an item (none before the first) and the line
    // break of an indented form.
    __attribute__((always_inline)) void item_start(bool first, int depth) {
        if (indent_ >= 0) {
            if (!first) put(',');
            newline(depth);
        } else if (!first) {
            put(", ", 2);
        }
    }

    void array(PyObject* o, int depth) {
        if (depth >= kMaxWriteDepth) throw Unsupported{};
        const bool list = PyList_CheckExact(o);
        if (!list) exact_ = false;
        Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        if (n == 0) {
            put("[]", 2);
            return;
        }
        put('[');
        auto item = [&](Py_ssize_t i) { return list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i); };
        constexpr Py_ssize_t kAhead = 8;
        for (Py_ssize_t i = 0; i < std::min(n, kAhead); ++i) __builtin_prefetch(item(i));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(item(i + kAhead));
            item_start(i == 0, depth + 1);
            open_block_ = false;
            value(item(i), depth + 1);
            // A private-key block that may go on in the next item: the items
            // are redacted as lines of one text (kx::cred::redact_value),
            // which json.dumps then writes.
            if (open_block_ && i + 1 < n) throw Unsupported{};
        }
        if (indent_ >= 0) newline(depth);
        put(']');
    }

    void object(PyObject* o, int depth) {
        if (depth >= kMaxWriteDepth) throw Unsupported{};
        if (PyDict_GET_SIZE(o) == 0) {
            put("{}", 2);
            return;
        }
        put('{');
        Py_ssize_t pos = 0;
        bool first = true;
        constexpr int kBatch = 16;
        PyObject* keys[kBatch];
        PyObject* vals[kBatch];
        for (;;) {
            int k = 0;
            while (k < kBatch && PyDict_Next(o, &pos, &keys[k], &vals[k])) {
                __builtin_prefetch(vals[k]);
                written_.prefetch(vals[k]);
                ++k;
            }
            for (int j = 0; j < k; ++j) {
                PyObject* key = keys[j];
                if (!PyUnicode_CheckExact(key)) throw Unsupported{};
                item_start(first, depth + 1);
                first = false;
                string(key);
                put(": ", 2);
                value(vals[j], depth + 1);
            }
            if (k < kBatch) break;
        }
        if (indent_ >= 0) newline(depth);
        put('}');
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
            room(24);
            p_ = std::to_chars(p_, p_ + 24, v).ptr;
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
        const char* s = PyUnicode_AsUTF8AndSize(r, &n);
        if (s) put(s, static_cast<size_t>(n));
        Py_DECREF(r);
        if (!s) {
            PyErr_Clear();
            throw Unsupported{};
        }
    }

    // float.__repr__, and json's names for the values it has none for.
    void number(double v) {
        if (!std::isfinite(v)) exact_ = false;
        if (std::isnan(v)) {
            put("NaN", 3);
        } else if (std::isinf(v)) {
            if (v > 0) put("Infinity", 8);
            else put("-Infinity", 9);
        } else {
            char* r = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!r) {
                PyErr_Clear();
                throw Unsupported{};
            }
            put(r, std::strlen(r));
            PyMem_Free(r);
        }
    }

    // "\uXXXX" at q; room was made.
    static char* hex_escape(char* q, uint32_t c) {
        static const char hex[] = "0123456789abcdef";
        q[0] = '\\';
        q[1] = 'u';
        q[2] = hex[(c >> 12) & 15];
        q[3] = hex[(c >> 8) & 15];
        q[4] = hex[(c >> 4) & 15];
        q[5] = hex[c & 15];
        return q + 6;
    }

    // One character that is not copied as it is, written at q (room for 12
    // bytes was made).
    char* special(char* q, uint32_t c) {
        char e = 0;
        switch (c) {
            case '\\': e = '\\'; break;
            case '"': e = '"'; break;
            case '\b': e = 'b'; break;
            case '\f': e = 'f'; break;
            case '\n': e = 'n'; break;
            case '\r': e = 'r'; break;
            case '\t': e = 't'; break;
            default: break;
        }
        if (e) {
            q[0] = '\\';
            q[1] = e;
            return q + 2;
        }
        // A lone surrogate written as an escape may be read back joined with
        // the next one into a single character.
        if (c >= 0xD800 && c <= 0xDFFF) exact_ = false;
        if (c < 0x20 || (ascii_ && c < 0x10000)) return hex_escape(q, c);
        if (ascii_) {
            uint32_t v = c - 0x10000;
            q = hex_escape(q, 0xD800 | ((v >> 10) & 0x3FF));
            return hex_escape(q, 0xDC00 | (v & 0x3FF));
        }
        if (c < 0x800) {
            q[0] = static_cast<char>(0xC0 | (c >> 6));
            q[1] = static_cast<char>(0x80 | (c & 0x3F));
            return q + 2;
        }
        if (c < 0x10000) {
            // A lone surrogate has no UTF-8 form: json.dumps gives its text.
            if (c >= 0xD800 && c <= 0xDFFF) throw Unsupported{};
            q[0] = static_cast<char>(0xE0 | (c >> 12));
            q[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            q[2] = static_cast<char>(0x80 | (c & 0x3F));
            return q + 3;
        }
        q[0] = static_cast<char>(0xF0 | (c >> 18));
        q[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        q[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        q[3] = static_cast<char>(0x80 | (c & 0x3F));
        return q + 4;
    }

    // Copies the form of `s` when it was written before (and found clean of
    // secrets, for redacted texts).
    __attribute__((always_inline)) bool known_text(PyObject* s) {
        // Room first: handing a piece on may run code that writes (and so
        // changes the table) before the entry is copied.
        room(WrittenTexts::kBytes);
        const WrittenTexts::Entry* e = written_.find(s);
        if (!e || (redact_ && !e->clean)) return false;
        std::memcpy(p_, e->bytes, WrittenTexts::kBytes);
        p_ += e->size;
        open_block_ = false;
        return true;
    }

    void string(PyObject* s) {
        if (!known_text(s)) new_text(s);
    }

    // A text not found among those written before.
    void new_text(PyObject* s) {
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
        // Kept when written in ASCII with nothing escaped: the same form in
        // every mode.
        const bool keep = ascii_ && n + 2 <= WrittenTexts::kBytes && PyUnicode_IS_ASCII(s) && PyUnicode_CheckExact(s);
        if (redact_) {
            // A text this table keeps is not kept in the one of clean texts
            // as well.
            if (PyObject* r = kx::cred::redacted_str(s, &open_block_, !keep)) {
                py::object held = py::reinterpret_steal<py::object>(r);
                exact_ = false;
                text(r);
                return;
            }
        }
        char* start = text(s);
        if (keep && static_cast<size_t>(p_ - start) == n + 2) written_.add(s, start, n + 2, redact_ && !open_block_);
    }

    // Writes the text of `s`; returns where it starts (its opening quote).
    char* text(PyObject* s) {
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
        // At most 12 bytes a character (an astral one as two escapes) and the quotes.
        room(12 * n + 2);
        char* const start = p_;
        char* q = p_;
        *q++ = '"';
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: {
                const unsigned char* d = PyUnicode_1BYTE_DATA(s);
                size_t i = 0;
                for (;;) {
#if defined(__SSE2__)
                    // Sixteen plain characters at a time while there are (a
                    // byte from 0x80 up reads as negative, below 0x20).
                    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                                  space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
                    while (i + 16 <= n) {
                        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
                        __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                                   _mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, del)));
                        if (_mm_movemask_epi8(bad)) break;
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), x);
                        q += 16;
                        i += 16;
                    }
#endif
                    // Eight plain characters at a time while there are.
                    while (i + 8 <= n) {
                        uint64_t w;
                        std::memcpy(&w, d + i, 8);
                        if (word_has_special(w)) break;
                        std::memcpy(q, &w, 8);
                        q += 8;
                        i += 8;
                    }
                    size_t stop = std::min(n, i + 8);
                    for (; i < stop; ++i) {
                        unsigned char c = d[i];
                        if (special_[c]) q = special(q, c);
                        else *q++ = static_cast<char>(c);
                    }
                    if (i >= n) break;
                }
                break;
            }
            case PyUnicode_2BYTE_KIND: q = wide(q, PyUnicode_2BYTE_DATA(s), n); break;
            default: q = wide(q, PyUnicode_4BYTE_DATA(s), n); break;
        }
        *q++ = '"';
        p_ = q;
        return start;
    }

    template <typename C>
    char* wide(char* q, const C* d, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t c = d[i];
            if (c < 0x80 && !special_[c]) *q++ = static_cast<char>(c);
            else q = special(q, c);
        }
        return q;
    }

    Buffer& buffer_;
    const Sink* sink_;
    char* p_;
    const char* mark_ = nullptr;
    int indent_;
    bool ascii_;
    bool redact_;
    bool exact_ = true;
    bool untrack_ = false;  // see untrack_owned
    bool chain_ = true;     // the containers above the one being written may be taken
    uint64_t handed_ = 0;
    bool open_block_ = false;  // the last text redacted has an open private-key block
    const bool* special_;
    WrittenTexts& written_;
};

}  // namespace

bool write(py::handle obj, std::string& out, int indent, bool ensure_ascii, Texts texts, bool* exact) {
    Buffer& buffer = t_buffer;
    Writer w(indent, ensure_ascii, texts == Texts::redacted);
    try {
        w.value(obj.ptr(), 0);
    } catch (const Unsupported&) {
        buffer.trim();
        return false;
    }
    out.append(w.data(), w.size());
    buffer.trim();
    if (exact) *exact = w.exact();
    return true;
}

namespace {

// The thread's buffer for pieces, reused from one write to the next (a caller
// may write many small values this way); the sink may run Python code, which
// may write JSON in pieces itself: such a nested write gets a buffer of its
// own.
class PieceBuffer {
public:
    PieceBuffer() : buffer_(busy() ? own_.emplace() : shared()) {
        if (!own_) busy() = true;
    }
    ~PieceBuffer() {
        buffer_.trim();
        if (!own_) busy() = false;
    }
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    Buffer& get() { return buffer_; }

private:
    static Buffer& shared() {
        thread_local Buffer b;
        return b;
    }
    static bool& busy() {
        thread_local bool b = false;
        return b;
    }
    std::optional<Buffer> own_;
    Buffer& buffer_;
};

}  // namespace

bool write_pieces(py::handle obj, const Sink& sink, int indent, bool ensure_ascii, Texts texts, bool* exact,
                  bool untrack) {
    PieceBuffer buffer;
    Writer w(indent, ensure_ascii, texts == Texts::redacted, buffer.get(), &sink);
    if (untrack) w.untrack_owned();
    try {
        w.value(obj.ptr(), 0);
    } catch (const Unsupported&) {
        return false;
    }
    w.flush();
    if (exact) *exact = w.exact();
    return true;
}

struct Lines::State {
    State(Sink s, Texts texts) : sink(std::move(s)), writer(-1, true, texts == Texts::redacted, buffer.get(), &sink) {}
    Sink sink;
    PieceBuffer buffer;
    Writer writer;
    bool first = true;
};

Lines::Lines(Sink sink, Texts texts) : state_(new State(std::move(sink), texts)) {}

Lines::~Lines() = default;

uint64_t Lines::size() const { return state_->writer.handed() + state_->writer.size(); }

bool Lines::add(py::handle obj, bool* exact) {
    Writer& w = state_->writer;
    w.reset_exact();
    const uint64_t handed = w.handed();
    const size_t held = w.size();
    try {
        if (!state_->first) w.line_break();
        w.value(obj.ptr(), 0);
    } catch (const Unsupported&) {
        // What is held of the value goes; what was handed on is the caller's
        // to cut back.
        if (w.handed() == handed) {
            w.cut(held);
        } else {
            w.cut(0);
            w.rewind_handed(handed + held);
        }
        return false;
    }
    state_->first = false;
    w.release_some();
    if (exact) *exact = w.exact();
    return true;
}

void Lines::add_text(std::string_view text) {
    Writer& w = state_->writer;
    if (!state_->first) w.line_break();
    state_->first = false;
    w.append(text);
}

void Lines::finish() { state_->writer.flush(); }

py::str text_of(const std::string& utf8, bool ascii) {
    if (!ascii) {
        uint64_t seen = 0;
        size_t i = 0, n = utf8.size();
#if defined(__SSE2__)
        __m128i any = _mm_setzero_si128();
        for (; i + 64 <= n; i += 64) {
            const __m128i* v = reinterpret_cast<const __m128i*>(utf8.data() + i);
            any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                                 _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3))));
        }
        if (_mm_movemask_epi8(any)) seen = 0x80;
#endif
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, utf8.data() + i, 8);
            seen |= w;
        }
        for (; i < n; ++i) seen |= static_cast<unsigned char>(utf8[i]);
        ascii = (seen & 0x8080808080808080ull) == 0;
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

py::str dumps(py::handle obj, int indent, bool ensure_ascii, Texts texts) {
    if (own_dumps()) {
        std::string t;
        if (write(obj, t, indent, ensure_ascii, texts)) return text_of(t, ensure_ascii);
    }
    if (texts == Texts::redacted) return module_dumps(kx::cred::redact_value(obj), indent, ensure_ascii);
    return module_dumps(obj, indent, ensure_ascii);
}

py::str dumps_ascii_indented(py::handle obj, int indent) {
    std::string t;
    if (write_ascii_indented(obj, indent, t)) return text_of(t, true);
    return module_dumps(obj, indent, true);
}

bool dump_file_ascii_indented(py::handle path, py::handle obj, int indent, bool untrack) {
    // Opened before the writing starts, which then goes on with the lock
    // kept: the writer holds references borrowed from `obj`, and no other
    // thread may run (and change it) until the last piece is written.
    std::optional<kx::files::AtomicWriter> out(std::in_place, path);
    out->keep_lock(true);
    bool exact = false;
    bool native = write_pieces(
        obj, [&](std::string_view piece) { out->write(piece); }, indent, true, Texts::as_is, &exact, untrack);
    if (native) {
        out->commit();
        return exact;
    }
    out.reset();  // the pieces written so far go with their file
    kx::files::write_text_atomic(path, module_dumps(obj, indent, true));
    return false;
}

// ---------------------------------------------------------------------------
// reading

namespace {

// Whether the n bytes at a and at b are the same: eight at a time, the last
// eight (which may overlap the ones before) for the rest of eight or more.
inline bool same_bytes(const unsigned char* a, const unsigned char* b, size_t n) {
    uint64_t x, y;
    if (n < 8) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    for (size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
}

// Nesting deeper than this is left to json.loads (and its recursion limit).
constexpr int kMaxReadDepth = 200;

// The texts the memo shares: short ones of ASCII characters written without
// escapes (keys, names, kinds, paths: most texts of the kit's records repeat),
// in a table of at most this many places.
constexpr size_t kMemoMaxLength = 64;
constexpr size_t kMemoSlots = size_t(1) << 16;

}  // namespace

// The texts read so far, found by their characters without making a str first.
struct Reader::Memo {
    struct Slot {
        uint64_t hash = 0;
        PyObject* text = nullptr;
    };
    std::vector<Slot> slots = std::vector<Slot>(1024);
    size_t used = 0;

    ~Memo() {
        // Left for the process when the interpreter is already gone.
        if (!Py_IsInitialized()) return;
        for (Slot& s : slots) Py_XDECREF(s.text);
        for (Next& e : next) Py_XDECREF(e.key);
    }

    // The hash of a text of ASCII characters: its bytes taken eight at a time
    // (step), the last zero to seven of them as one word with zero bytes
    // above (finish).
    static constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull;
    static uint64_t step(uint64_t h, uint64_t w) {
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        return h ^ (h >> 29);
    }
    static uint64_t finish(uint64_t h, uint64_t tail, size_t n) {
        h = (h ^ tail) * 0xbf58476d1ce4e5b9ull + n;
        h ^= h >> 32;
        h *= 0xd6e8feb86659fd93ull;
        return h ^ (h >> 32);
    }

    // hash_of for bytes, which may be read up to `limit`.
    static uint64_t hash_bytes(const unsigned char* p, size_t n, const unsigned char* limit) {
        uint64_t h = kSeed;
        size_t i = 0;
        uint64_t w;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(&w, p + i, 8);
            h = step(h, w);
        }
        const size_t rest = n - i;
        w = 0;
        if (rest && limit - (p + i) >= 8) {
            // One load, the bytes past the text masked off.
            std::memcpy(&w, p + i, 8);
            w &= ~0ull >> (64 - 8 * rest);
        } else {
            for (size_t j = 0; j < rest; ++j) w |= static_cast<uint64_t>(p[i + j]) << (8 * j);
        }
        return finish(h, w, n);
    }

    template <typename C>
    static uint64_t hash_of(const C* p, size_t n) {
        unsigned char bytes[kMemoMaxLength + 8] = {};
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(p[i]);
        uint64_t h = kSeed;
        size_t i = 0;
        uint64_t w;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(&w, bytes + i, 8);
            h = step(h, w);
        }
        std::memcpy(&w, bytes + i, 8);
        return finish(h, w, n);
    }

    template <typename C>
    static bool same(PyObject* text, const C* p, size_t n) {
        if (static_cast<size_t>(PyUnicode_GET_LENGTH(text)) != n) return false;
        const Py_UCS1* k = PyUnicode_1BYTE_DATA(text);
        if constexpr (sizeof(C) == 1) {
            return same_bytes(k, p, n);
        } else {
            for (size_t i = 0; i < n; ++i)
                if (k[i] != p[i]) return false;
            return true;
        }
    }

    // A new reference to the str of these ASCII characters (at most
    // kMemoMaxLength), whose hash is `h`. Each hash has one place, which
    // keeps the first text made for it: a lookup reads one place only.
    template <typename C>
    PyObject* text(const C* p, size_t n, uint64_t h) {
        Slot& slot = slots[static_cast<size_t>(h) & (slots.size() - 1)];
        if (slot.text && slot.hash == h && same(slot.text, p, n)) {
            Py_INCREF(slot.text);
            return slot.text;
        }
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (!s) return nullptr;
        Py_UCS1* d = PyUnicode_1BYTE_DATA(s);
        for (size_t j = 0; j < n; ++j) d[j] = static_cast<Py_UCS1>(p[j]);
        if (!slot.text) {
            Py_INCREF(s);
            slot = {h, s};
            if (++used * 2 > slots.size() && slots.size() < kMemoSlots) grow();
        }
        return s;
    }

    // The key that followed a key the last time one did (or came first in an
    // object at some depth), by the key before it: the members of the kit's
    // records come in the same order, so that the next key is mostly known
    // before it is read, and is then only compared. Only keys read without
    // escapes are kept (the bytes of such a key are its characters); each
    // entry holds a reference to its key, `after` only names one.
    struct Next {
        const void* after = nullptr;
        PyObject* key = nullptr;
    };
    static constexpr size_t kNextSlots = 512;
    Next next[kNextSlots];

    static size_t next_slot(const void* after) {
        return (reinterpret_cast<uintptr_t>(after) >> 4) & (kNextSlots - 1);
    }
    PyObject* predicted(const void* after) const {
        const Next& e = next[next_slot(after)];
        return e.after == after ? e.key : nullptr;
    }
    void learn(const void* after, PyObject* key) {
        Next& e = next[next_slot(after)];
        PyObject* old = e.key;
        Py_INCREF(key);
        e = {after, key};
        Py_XDECREF(old);
    }

    // Twice the places, each text moved to its place there (one that finds
    // its place taken is let go).
    void grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const size_t mask = slots.size() - 1;
        used = 0;
        for (Slot& s : old) {
            if (!s.text) continue;
            Slot& to = slots[static_cast<size_t>(s.hash) & mask];
            if (to.text) {
                Py_DECREF(s.text);
            } else {
                to = s;
                ++used;
            }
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

    // One value at the start of the text (after white space), which may be
    // followed by anything; null also when the value may go on past the end
    // of the text (it touches the end).
    PyObject* prefix() {
        space();
        PyObject* v = value(0);
        if (v && p_ == end_) Py_CLEAR(v);
        return v;
    }
    const C* position() const { return p_; }

    // prefix() without making the value.
    bool skip_prefix() {
        space();
        return skip_value(0) && p_ != end_;
    }

    // What follows a member or an item: the container's end `close` (moved
    // past), a comma (moved past, with the white space after it), or
    // anything else.
    enum class Step { kEnd, kNext, kBad };
    Step after_item(C close) {
        space();
        if (p_ == end_) return Step::kBad;
        if (*p_ == close) {
            ++p_;
            return Step::kEnd;
        }
        if (*p_ != ',') return Step::kBad;
        ++p_;
        space();
        return Step::kNext;
    }

    // Steps past the opening bracket at the read position and the white space
    // after it; true, and past `close` too, when the container is empty.
    bool open_empty(C close) {
        ++p_;
        space();
        if (p_ < end_ && *p_ == close) {
            ++p_;
            return true;
        }
        return false;
    }

    // The members of the object at the read position (after white space),
    // whose own nesting depth is `depth`, their values made as `make` says
    // (see Reader::read_ascii_members).
    bool members(int depth, const C* base, Reader::Members& out, Reader::Make make) {
        space();
        if (p_ == end_ || *p_ != '{' || depth > kMaxReadDepth) return false;
        if (open_empty('}')) return true;
        const void* after = first_key(depth);
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            ++p_;
            PyObject* k = key(after);
            if (!k) return false;
            after = k;
            out.items.push_back({k, nullptr, 0, 0});
            Reader::Member& m = out.items.back();
            space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            space();
            if (p_ == end_) return false;
            if (make == Reader::Make::none || (make == Reader::Make::scalars && (*p_ == '{' || *p_ == '['))) {
                const C* b = p_;
                if (!skip_value(depth)) return false;
                m.begin = static_cast<size_t>(b - base);
                m.end = static_cast<size_t>(p_ - base);
            } else if (!(m.value = value(depth))) {
                return false;
            }
            const Step step = after_item('}');
            if (step != Step::kNext) return step == Step::kEnd;
        }
    }

private:
    // Checks the value at the read position as value(depth) reads it, and
    // moves past it, making nothing; false wherever value() would give null
    // or might (an int of more digits than a long long holds).
    bool skip_value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': ++p_; return skip_string();
            case '{': return skip_object(depth + 1);
            case '[': return skip_array(depth + 1);
            case 'n': return word("null", 4);
            case 't': return word("true", 4);
            case 'f': return word("false", 5);
            case 'N': return word("NaN", 3);
            case 'I': return word("Infinity", 8);
            case '-':
                if (p_ + 1 < end_ && p_[1] == 'I') return word("-Infinity", 9);
                return skip_number();
            default: return skip_number();
        }
    }

    bool skip_object(int depth) {
        if (depth > kMaxReadDepth) return false;
        if (open_empty('}')) return true;
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            ++p_;
            if (!skip_string()) return false;
            space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            space();
            if (!skip_value(depth)) return false;
            const Step step = after_item('}');
            if (step != Step::kNext) return step == Step::kEnd;
        }
    }

    bool skip_array(int depth) {
        if (depth > kMaxReadDepth) return false;
        if (open_empty(']')) return true;
        for (;;) {
            if (!skip_value(depth)) return false;
            const Step step = after_item(']');
            if (step != Step::kNext) return step == Step::kEnd;
        }
    }

    // Bit i set when byte i of the sixteen at p is a quote, a backslash or a
    // control character.
    static unsigned stops16(const C* p) {
#if !defined(__SSE2__)
        unsigned bits = 0;
        for (int i = 0; i < 16; ++i)
            if (p[i] == '"' || p[i] == '\\' || p[i] < 0x20) bits |= 1u << i;
        return bits;
#else
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i low = _mm_set1_epi8(0x1f);
        const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                       _mm_cmpeq_epi8(_mm_max_epu8(v, low), low));
        return static_cast<unsigned>(_mm_movemask_epi8(m));
#endif
    }

    // The rest of a string whose opening quote was read.
    bool skip_string() {
        for (;;) {
            if constexpr (sizeof(C) == 1) {
                if (end_ - p_ >= 16) {
                    const unsigned stop = stops16(p_);
                    if (!stop) {
                        p_ += 16;
                        continue;
                    }
                    p_ += __builtin_ctz(stop);
                }
            }
            if (p_ == end_) return false;
            const C c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (end_ - p_ < 2) return false;
                switch (p_[1]) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't': p_ += 2; continue;
                    case 'u':
                        if (escape_unit(p_) < 0) return false;
                        p_ += 6;
                        continue;
                    default: return false;
                }
            }
            if (c < 0x20) return false;
            ++p_;
        }
    }

    bool skip_number() {
        const C* start = p_;
        bool is_float = false;
        if (!number_span(is_float)) return false;
        // A longer int may be beyond the interpreter's digit limit.
        return is_float || p_ - start <= 18;
    }

    // Moves past a JSON number at the read position (false when none starts
    // there); `is_float` tells whether it has a fraction or an exponent.
    bool number_span(bool& is_float) {
        if (*p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (++p_ < end_ && digit(*p_)) {
            }
        } else {
            return false;
        }
        is_float = false;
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
        return true;
    }

    static bool digit(C c) { return c >= '0' && c <= '9'; }

    __attribute__((always_inline)) void space() {
        // Mostly none or one space; indented text has runs of spaces.
        if (p_ == end_ || *p_ > ' ') return;
        if (*p_ == ' ' && p_ + 1 != end_ && p_[1] > ' ') {
            ++p_;
            return;
        }
        space_run();
    }
    __attribute__((noinline)) void space_run() {
        for (;;) {
            const C c = *p_;
            if (c == ' ') {
                if constexpr (sizeof(C) == 1) {
                    if (end_ - p_ >= 8) {
                        uint64_t w;
                        std::memcpy(&w, p_, 8);
                        const uint64_t x = w ^ 0x2020202020202020ull;
                        p_ += x ? static_cast<unsigned>(__builtin_ctzll(x)) >> 3 : 8;
                        if (p_ == end_) return;
                        continue;
                    }
                }
                ++p_;
            } else if (c == '\n' || c == '\r' || c == '\t') {
                ++p_;
            } else {
                return;
            }
            if (p_ == end_) return;
        }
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
            case '"': ++p_; return string();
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
        bool is_float = false;
        if (!number_span(is_float)) return nullptr;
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

    // What stands for "no key before" in the table of next keys: one name
    // for each depth (no object lies at these addresses).
    static const void* first_key(int depth) {
        return reinterpret_cast<const void*>(static_cast<uintptr_t>(depth & 255) << 4);
    }

    // A member's key whose opening quote was read (`after` the key before
    // it, or first_key): the key that followed `after` last time when its
    // characters and closing quote come next, else string().
    PyObject* key(const void* after) {
        if constexpr (sizeof(C) == 1) {
            if (PyObject* k = r_.memo_->predicted(after)) {
                const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(k));
                if (static_cast<size_t>(end_ - p_) > n && p_[n] == '"' &&
                    same_bytes(p_, PyUnicode_1BYTE_DATA(k), n)) {
                    p_ += n + 1;
                    return Py_NewRef(k);
                }
            }
            plain_ = false;
            PyObject* k = string();
            if (k && plain_) r_.memo_->learn(after, k);
            return k;
        } else {
            return string();
        }
    }

    // The text of a string whose opening quote was read.
    PyObject* string() {
        const C* s = p_;
        uint32_t high = 0;  // the characters or'ed: at least 0x80 when any is not ASCII
        if constexpr (sizeof(C) == 1) {
            // Sixteen characters at a time while there are: up to the first
            // quote, backslash or control character.
            for (;;) {
                if (end_ - p_ >= 16) {
                    const unsigned stop = stops16(p_);
                    if (!stop) {
                        p_ += 16;
                        continue;
                    }
                    p_ += __builtin_ctz(stop);
                } else {
                    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20) ++p_;
                }
                break;
            }
            const size_t n = static_cast<size_t>(p_ - s);
            const bool plain = ascii_ || kx::text::is_ascii(std::string_view(reinterpret_cast<const char*>(s), n));
            if (p_ < end_ && *p_ == '"') {
                ++p_;
                if (plain) {
                    plain_ = true;
                    if (n <= kMemoMaxLength) return r_.memo_->text(s, n, Reader::Memo::hash_bytes(s, n, end_));
                    return ascii_text(s, n);
                }
                return PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, s, static_cast<Py_ssize_t>(n));
            }
            if (!plain) high = 0x80;
        }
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
            if (n <= kMemoMaxLength) return r_.memo_->text(s, n, Reader::Memo::hash_of(s, n));
            return ascii_text(s, n);
        }
        return PyUnicode_FromKindAndData(static_cast<int>(sizeof(C)), s, static_cast<Py_ssize_t>(n));
    }

    // A new str of `n` ASCII characters.
    static PyObject* ascii_text(const C* s, size_t n) {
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
        const bool empty = open_empty('}');
        PyObject* d = PyDict_New();
        if (!d || empty) return d;
        const void* after = first_key(depth);
        for (;;) {
            if (p_ == end_ || *p_ != '"') break;
            ++p_;
            PyObject* k = key(after);
            if (!k) break;
            after = k;  // (a name only: the dict holds it)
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
            const Step step = after_item('}');
            if (step == Step::kEnd) return d;
            if (step == Step::kBad) break;
        }
        Py_DECREF(d);
        return nullptr;
    }

    PyObject* array(int depth) {
        if (depth > kMaxReadDepth) return nullptr;
        if (open_empty(']')) return PyList_New(0);
        std::vector<PyObject*>& stack = r_.stack_;
        const size_t base = stack.size();
        for (;;) {
            PyObject* v = value(depth);
            if (!v) break;
            stack.push_back(v);
            const Step step = after_item(']');
            if (step == Step::kBad) break;
            if (step == Step::kEnd) {
                const size_t n = stack.size() - base;
                PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
                if (!l) break;
                for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), stack[base + i]);
                stack.resize(base);
                return l;
            }
        }
        for (size_t i = base; i < stack.size(); ++i) Py_DECREF(stack[i]);
        stack.resize(base);
        return nullptr;
    }

    Reader& r_;
    const C* p_;
    const C* end_;
    bool ascii_;
    bool plain_ = false;  // the last string() read ASCII characters without escapes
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

PyObject* Reader::read_ascii_prefix(const char* data, size_t size, size_t& used) {
    const Py_UCS1* d = reinterpret_cast<const Py_UCS1*>(data);
    kx::CollectorPause pause;
    Parser<Py_UCS1> parser(*this, d, d + size, true);
    PyObject* v = parser.prefix();
    if (!v) {
        PyErr_Clear();
        return nullptr;
    }
    used = static_cast<size_t>(parser.position() - d);
    return v;
}

void Reader::Members::clear() {
    for (Member& m : items) {
        Py_XDECREF(m.key);
        Py_XDECREF(m.value);
    }
    items.clear();
}

const Reader::Member* Reader::Members::last(std::string_view key) const {
    for (size_t i = items.size(); i-- > 0;) {
        PyObject* k = items[i].key;
        if (static_cast<size_t>(PyUnicode_GET_LENGTH(k)) == key.size() && PyUnicode_KIND(k) == PyUnicode_1BYTE_KIND &&
            std::memcmp(PyUnicode_1BYTE_DATA(k), key.data(), key.size()) == 0)
            return &items[i];
    }
    return nullptr;
}

bool Reader::read_ascii_members(const char* data, size_t size, int depth, Members& out, size_t& used,
                                Make make) {
    const Py_UCS1* d = reinterpret_cast<const Py_UCS1*>(data);
    kx::CollectorPause pause;
    out.clear();
    Parser<Py_UCS1> parser(*this, d, d + size, true);
    if (!parser.members(depth, d, out, make)) {
        PyErr_Clear();
        out.clear();
        return false;
    }
    used = static_cast<size_t>(parser.position() - d);
    return true;
}

bool Reader::skip_ascii_prefix(const char* data, size_t size, size_t& used) {
    const Py_UCS1* d = reinterpret_cast<const Py_UCS1*>(data);
    Parser<Py_UCS1> parser(*this, d, d + size, true);
    if (!parser.skip_prefix()) return false;
    used = static_cast<size_t>(parser.position() - d);
    return true;
}

namespace {

// Bytes held in a buffer that grows without clearing what it adds.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { std::free(data_); }
    size_t size() const { return size_; }
    char* data() { return data_; }
    char operator[](size_t i) const { return data_[i]; }
    // The size set to n: bytes added are left as they are.
    void resize(size_t n) {
        if (n > cap_) {
            size_t cap = std::max(n, cap_ * 2);
            char* d = static_cast<char*>(std::realloc(data_, cap));
            if (!d) throw std::bad_alloc();
            data_ = d;
            cap_ = cap;
        }
        size_ = n;
    }
    // Drops the first n bytes.
    void erase_front(size_t n) {
        std::memmove(data_, data_ + n, size_ - n);
        size_ -= n;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// The text of a file read in blocks from a descriptor, of which only the part
// not yet taken is kept; every byte kept is ASCII. Positions count from the
// start of the file.
class BlockText {
public:
    explicit BlockText(int fd) : fd_(fd) {}

    // The byte at `pos`, reading on as needed; -1 at the end of the file, -2
    // when the file holds a byte that is not ASCII.
    int at(size_t pos) {
        while (pos >= base_ + buf_.size()) {
            if (!more(kBlock)) return ascii_ ? -1 : -2;
        }
        return static_cast<unsigned char>(buf_[pos - base_]);
    }
    // The first position at or after `pos` that is not JSON white space.
    size_t skip_space(size_t pos) {
        for (int c = at(pos); c == ' ' || c == '\n' || c == '\r' || c == '\t'; c = at(++pos)) {
        }
        return pos;
    }
    // The value that starts at `pos`, read natively, with `pos` moved past
    // it; null when there is none (the text is malformed there, the reader
    // does not take it, or the file ends or holds a byte that is not ASCII
    // first). Everything before the value is dropped.
    py::object value(Reader& reader, size_t& pos) {
        drop(pos);
        for (;;) {
            size_t used = 0;
            const size_t have = buf_.size() - (pos - base_);
            if (PyObject* v = reader.read_ascii_prefix(buf_.data() + (pos - base_), have, used)) {
                pos += used;
                return py::reinterpret_steal<py::object>(v);
            }
            // Perhaps cut off: read on, at least as much again as is held, so
            // that a long value is tried a few times only.
            if (!more(std::max(kBlock, have))) return py::object();
        }
    }

    // value() for a value only checked: true with `pos` moved past it.
    bool skip(Reader& reader, size_t& pos) {
        drop(pos);
        for (;;) {
            size_t used = 0;
            const size_t have = buf_.size() - (pos - base_);
            if (reader.skip_ascii_prefix(buf_.data() + (pos - base_), have, used)) {
                pos += used;
                return true;
            }
            if (!more(std::max(kBlock, have))) return false;
        }
    }

private:
    static constexpr size_t kBlock = size_t(1) << 20;

    void drop(size_t pos) {
        size_t n = pos - base_;
        if (n >= kBlock && n * 2 >= buf_.size()) {
            buf_.erase_front(n);
            base_ = pos;
        }
    }

    // Reads up to `want` more bytes; false at the end of the file and when
    // the bytes read are not all ASCII (they are then not kept).
    bool more(size_t want) {
        if (eof_ || !ascii_) return false;
        size_t old = buf_.size();
        buf_.resize(old + want);
        size_t got = 0;
        while (got < want) {
            ssize_t n = ::read(fd_, buf_.data() + old + got, want - got);
            if (n < 0 && errno == EINTR) {
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                continue;
            }
            if (n < 0) {
                int err = errno;
                buf_.resize(old);
                errno = err;
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            if (n == 0) {
                eof_ = true;
                break;
            }
            got += static_cast<size_t>(n);
        }
        buf_.resize(old + got);
        if (!kx::text::is_ascii(std::string_view(buf_.data() + old, got))) {
            buf_.resize(old);
            ascii_ = false;
            return false;
        }
        return got > 0;
    }

    int fd_;
    Bytes buf_;
    size_t base_ = 0;  // the file position of buf_[0]
    bool eof_ = false;
    bool ascii_ = true;
};

// Whether a member is made: every one without a list of wanted keys.
bool wanted_key(PyObject* key, const std::initializer_list<std::string_view>* wanted) {
    if (!wanted) return true;
    for (std::string_view w : *wanted)
        if (kx::str_is(key, std::string(w).c_str())) return true;
    return false;
}

// The object the whole file holds, read member by member (only the wanted
// members made, when given); null when the file is not one read this way.
py::object load_blocks(int fd, const std::initializer_list<std::string_view>* wanted = nullptr) {
    BlockText t(fd);
    Reader reader;
    size_t pos = t.skip_space(0);
    if (t.at(pos) != '{') return py::object();
    py::dict doc;
    pos = t.skip_space(pos + 1);
    bool first = true;
    for (;;) {
        int c = t.at(pos);
        if (c == '}') break;
        if (!first) {
            if (c != ',') return py::object();
            pos = t.skip_space(pos + 1);
        }
        first = false;
        // "key": value
        if (t.at(pos) != '"') return py::object();
        py::object key = t.value(reader, pos);
        if (!key || !PyUnicode_CheckExact(key.ptr())) return py::object();
        pos = t.skip_space(pos);
        if (t.at(pos) != ':') return py::object();
        pos = t.skip_space(pos + 1);
        py::object value;
        if (!wanted_key(key.ptr(), wanted)) {
            if (!t.skip(reader, pos)) return py::object();
            pos = t.skip_space(pos);
            continue;
        }
        if (t.at(pos) == '[') {
            // An array, element by element.
            py::list items;
            pos = t.skip_space(pos + 1);
            for (bool first_item = true;; first_item = false) {
                c = t.at(pos);
                if (c == ']') break;
                if (!first_item) {
                    if (c != ',') return py::object();
                    pos = t.skip_space(pos + 1);
                }
                py::object item = t.value(reader, pos);
                if (!item) return py::object();
                if (PyList_Append(items.ptr(), item.ptr()) < 0) throw py::error_already_set();
                pos = t.skip_space(pos);
            }
            value = std::move(items);
            ++pos;
        } else {
            value = t.value(reader, pos);
            if (!value) return py::object();
        }
        // A repeated key keeps its first place and takes the last value, as in json.loads.
        if (PyDict_SetItem(doc.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        pos = t.skip_space(pos);
    }
    pos = t.skip_space(pos + 1);
    return t.at(pos) == -1 ? py::object(doc) : py::object();
}

}  // namespace

py::object load_file(py::handle path) {
    if (!PyLong_Check(path.ptr()) && own_loads()) {
        int fd = kx::files::open_for_reading(path);
        kx::files::Fd closer(fd);
        // Decoded values hold no cycles and all stay alive.
        kx::CollectorPause pause;
        if (py::object doc = load_blocks(fd)) return doc;
    }
    return loads(kx::files::read_text_utf8(path));
}

py::object load_file_members(py::handle path, std::initializer_list<std::string_view> wanted) {
    if (!PyLong_Check(path.ptr()) && own_loads()) {
        int fd = kx::files::open_for_reading(path);
        kx::files::Fd closer(fd);
        kx::CollectorPause pause;
        if (py::object doc = load_blocks(fd, &wanted)) return doc;
    }
    return loads(kx::files::read_text_utf8(path));
}

py::object loads(py::handle text) {
    if (PyUnicode_CheckExact(text.ptr()) && own_loads()) {
        Reader reader;
        if (PyObject* v = reader.read(text.ptr())) return py::reinterpret_steal<py::object>(v);
    }
    return kx::cached_module("json").attr("loads")(text);
}

}  // namespace kx::json
