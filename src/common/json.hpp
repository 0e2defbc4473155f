// JSON text in and out, exactly as Python's json module writes and reads it.
//
// Writing: the native encoder gives the bytes of json.dumps for the values the
// kit's records are made of (dicts with str keys, lists, tuples, str, int,
// float, True, False and None, all of exactly those types); any other value
// (a subclass, a non-text key, a value without JSON form, a cycle, very deep
// nesting) is left to json.dumps, so that its own result or error stands.
//
// Reading: the native reader builds the objects json.loads gives (key order,
// a repeated key's last value at the first key's place, ints of any size,
// floats as float() reads them, lone surrogates from escapes, NaN and
// Infinity); malformed text, and anything else it does not take, is left to
// json.loads for its result or its JSONDecodeError.
#pragma once

#include "py.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kx::json {

template <typename C>
class Parser;

// Whether json.dumps / json.loads are still the json module's own functions.
// A caller may replace them; the kit then calls the replacement instead of
// writing or reading natively.
bool own_dumps();
bool own_loads();

// ---- writing ----

// Whether texts are written as they are or with the rules of any text
// applied (text_secrets.hpp: URL passwords, private-key bodies, token forms),
// for output that leaves the machine. Redacted is the writing of
// json.dumps(kx::cred::redact_value(obj)).
enum class Texts { as_is, redacted };

// Appends to `out` the UTF-8 bytes of json.dumps(obj, indent=indent,
// ensure_ascii=ensure_ascii) (indent < 0 means None: one line, separators
// ", " and ": "; otherwise "," and ": " with line breaks), every str (keys
// too) redacted with Texts::redacted. False, with `out` as it was, for a
// value only json.dumps writes (see above; with ensure_ascii off also text
// holding a lone surrogate, which has no UTF-8 form; redacted, also a list
// whose texts hold a private-key block over several items, which
// kx::cred::redact_value reads as lines). Never calls back into Python code
// and never leaves a Python error set. When it writes, `exact` (if given)
// tells whether json.loads of the text gives back objects equal to `obj` and
// of the same types (no tuple, no NaN or infinity, no lone surrogate, nothing
// redacted).
bool write(py::handle obj, std::string& out, int indent = -1, bool ensure_ascii = true,
           Texts texts = Texts::as_is, bool* exact = nullptr);

// What takes the pieces of a text written in pieces.
using Sink = std::function<void(std::string_view)>;

// Writes what `write` appends, handing it to `sink` in pieces of about 1 MiB
// as it is written, so that the whole text is never held. False for a value
// only json.dumps writes (see `write`); the sink may have been given pieces
// before that was found, which the caller then discards. Errors the sink
// raises reach the caller. With `untrack`, the dicts and lists below `obj`
// are taken off the cyclic collector's lists as they are written, as
// kx::handoff::offer takes them (those that nothing but their parent holds,
// below such parents), also when the value turns out to be one only
// json.dumps writes: for a value that is the image of JSON text (no cycle),
// about to be handed on.
bool write_pieces(py::handle obj, const Sink& sink, int indent = -1, bool ensure_ascii = true,
                  Texts texts = Texts::as_is, bool* exact = nullptr, bool untrack = false);

// Writes values as the lines of one text (a line feed between two, none at
// the end), each as `write` writes it with ensure_ascii on and no indent,
// handing the text to `sink` in pieces of about 1 MiB as it is written: a
// stream of many records is written as one value holding them all would be,
// not value by value. As with write_pieces, the sink must not change the
// value being written.
class Lines {
public:
    Lines(Sink sink, Texts texts);
    ~Lines();
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    // Adds the line of `obj`. False, with the text as it was, for a value
    // only json.dumps writes (see `write`); the sink may have been given
    // the first part of that line, which the caller then cuts back to
    // size(). Errors the sink raises reach the caller. When it writes,
    // `exact` (if given) tells whether the line is the exact image of `obj`
    // (see `write`).
    bool add(py::handle obj, bool* exact = nullptr);
    // Adds a line of text written elsewhere (json.dumps's).
    void add_text(std::string_view text);
    // The length of the text so far, handed on or held.
    uint64_t size() const;
    // Hands on what is held.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Replaces the file at `path` (kx::files::AtomicWriter: a new file beside it,
// renamed over it at the end) with json.dumps(obj, indent=indent) in pure
// ASCII: written natively in pieces whenever `write` takes the value (whether
// or not json.dumps was replaced), else json.dumps's text, or its error. The
// new file is opened first, so that no other thread runs (and changes `obj`)
// while it is written; a failure leaves the earlier file as it was and no new
// one. True when the file was written natively as the exact image of `obj`
// (see `write`). `untrack` as for write_pieces.
bool dump_file_ascii_indented(py::handle path, py::handle obj, int indent, bool untrack = false);

// A str of JSON text written by `write` (pure ASCII when `ascii` is true).
py::str text_of(const std::string& utf8, bool ascii);

// json.dumps(obj, indent=indent, ensure_ascii=ensure_ascii) (indent < 0 means
// None): native while json.dumps is the module's own and `write` takes the
// value, else json.dumps itself, looked up at call time. With
// Texts::redacted, json.dumps gets kx::cred::redact_value(obj).
py::str dumps(py::handle obj, int indent = -1, bool ensure_ascii = true, Texts texts = Texts::as_is);

// The native text when `write` takes the value, json.dumps otherwise (whether
// or not json.dumps was replaced): for writers that always wrote natively.
py::str dumps_ascii_indented(py::handle obj, int indent);
// `write` into `out` in place of what it held; false, with `out` untouched,
// for a value only json.dumps writes (or a negative indent).
inline bool write_indented(py::handle obj, int indent, bool ensure_ascii, std::string& out) {
    std::string t;
    if (indent < 0 || !write(obj, t, indent, ensure_ascii)) return false;
    out.swap(t);
    return true;
}
inline bool write_ascii_indented(py::handle obj, int indent, std::string& out) {
    return write_indented(obj, indent, true, out);
}

// ---- reading ----

// Reads JSON texts natively. Short ASCII texts (keys, and values such as names,
// kinds and paths) are shared between the values and documents one reader
// reads: equal texts are mostly one str object (json.loads shares keys within
// one document; the reader keeps the first text met for each place of a table
// of at most 64 Ki places); this saves the memory and the making of most texts
// of a record.
class Reader {
public:
    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // json.loads(text) for the str `text` (its characters [start, end) for the
    // second form): a new reference, or null, with no Python error set, when
    // the text is not one read natively (malformed, a BOM, an int beyond the
    // interpreter's digit limit, nesting deeper than the reader goes, ...).
    PyObject* read(PyObject* text);
    PyObject* read(PyObject* text, Py_ssize_t start, Py_ssize_t end);

    // The same for bytes known to be ASCII.
    PyObject* read_ascii(const char* data, size_t size);

    // The JSON value at the start of ASCII bytes (after white space), which
    // may be followed by anything: a new reference with `used` set to the
    // bytes it took, or null (no Python error set) when the bytes there are
    // not one read natively or the value may go on past them.
    PyObject* read_ascii_prefix(const char* data, size_t size, size_t& used);

    // Checks the JSON value at the start of ASCII bytes as read_ascii_prefix
    // reads it, making nothing: true with `used` set, or false where
    // read_ascii_prefix gives null (or might).
    bool skip_ascii_prefix(const char* data, size_t size, size_t& used);

    // One member of an object read by read_ascii_members: its key, and its
    // value when made; a value not made was only checked (`value` null), and
    // lies at data[begin, end).
    struct Member {
        PyObject* key;
        PyObject* value;
        size_t begin, end;
    };
    // The members of an object read that way, in the order written (a
    // repeated key is there each time); owns the references it holds.
    class Members {
    public:
        Members() = default;
        ~Members() { clear(); }
        Members(const Members&) = delete;
        Members& operator=(const Members&) = delete;
        void clear();
        // The last member with this key (the one json.loads keeps), or null.
        const Member* last(std::string_view key) const;
        std::vector<Member> items;
    };

    // What read_ascii_members makes of the values of the members: none, the
    // scalars, or all (arrays and objects too).
    enum class Make { none, scalars, all };

    // The JSON object at the start of ASCII bytes (after white space), at
    // nesting depth `depth` (1 for a document's own object), member by member
    // (its values made as `make` says):
    // true with `out` holding its members and `used` set to the bytes it took
    // (through its closing brace); false, with `out` empty and no Python error
    // set, when the object is not one read natively, in part or whole (then
    // json.loads may read it differently or not at all). Every value left
    // unmade was checked as the reader reads it: the reader makes it, as
    // read_ascii(data + begin, end - begin).
    bool read_ascii_members(const char* data, size_t size, int depth, Members& out, size_t& used,
                            Make make = Make::scalars);

    struct Memo;

private:
    template <typename C>
    friend class Parser;
    template <typename C>
    PyObject* parse(const C* begin, const C* end, bool ascii);

    Memo* memo_;
    std::vector<PyObject*> stack_;
    std::vector<Py_UCS4> chars_;
    std::string digits_;
};

// json.loads(text): native for an exact str while json.loads is the module's
// own, else (and for text the reader does not take) json.loads itself, for
// its result or its error.
py::object loads(py::handle text);

// json.loads(open(path, encoding="utf-8").read()), with open()'s errors. A
// file of ASCII text holding an object is read in blocks, never whole: each
// member's value, and each element of a value that is an array, is read
// natively on its own, so that only the objects made are held, not the text
// as well. Any other file (other text, a document the reader does not take,
// a replaced json.loads) is read whole and given to loads(), for its result
// or its error.
py::object load_file(py::handle path);

// load_file for a reader that looks only at some members of the document's
// object: when the file is read in blocks, the other members are only checked
// (the document is the same as load_file's, or its error), not made, and are
// left out of the object returned. Any other file is read as load_file reads
// it, whole.
py::object load_file_members(py::handle path, std::initializer_list<std::string_view> wanted);

}  // namespace kx::json
