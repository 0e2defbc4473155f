#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "handoff.hpp"
#include "json.hpp"
#include "text_secrets.hpp"

namespace py = pybind11;

namespace {

// The native writer must give json.dumps(value, indent=n) to the letter, also for
// values it hands to json.dumps itself.
void expect_same(const char* expr, int indent = 2) {
    py::object value = py::eval(expr, py::module_::import("__main__").attr("__dict__"));
    py::object expected = py::module_::import("json").attr("dumps")(value, py::arg("indent") = indent);
    EXPECT_TRUE(kx::json::dumps_ascii_indented(value, indent).equal(expected)) << expr;
    // With ensure_ascii off: the UTF-8 bytes of json.dumps(..., ensure_ascii=False),
    // or no native text at all where only json.dumps writes the value.
    py::object expected_utf8 = py::module_::import("json").attr("dumps")(value, py::arg("indent") = indent,
                                                                         py::arg("ensure_ascii") = false);
    std::string out;
    if (kx::json::write_indented(value, indent, false, out)) {
        EXPECT_EQ(out, expected_utf8.attr("encode")("utf-8").cast<std::string>()) << expr;
    }
}

}  // namespace

TEST(Json, NativeIndentedAsciiEqualsDumps) {
    py::exec("import collections");
    const char* cases[] = {
        "[]", "{}", "[[]]", "{'a': {}}", "[{'a': [], 'b': [1, 2]}, (3, None)]", "'text'", "None", "True", "0",
        "{'x': True, 'y': False, 'z': None, 'n': -12345678901234567890123}",
        "[1.0, -0.0, 1e300, 1e-07, 0.1, 123456789.125, float('nan'), float('inf'), -float('inf')]",
        "['\"\\\\/\\b\\f\\n\\r\\t\\x00\\x1f\\x7f ~', 'caf\\u00e9 \\u20ac \\U0001F600 \\ud800 \\udfff \\uffff']",
        "{'k\\u00e9y\\n': 'v'}", "{1: 'int key'}", "[collections.OrderedDict(a=1)]",
        "[True, 1, None]",
    };
    for (const char* c : cases) {
        expect_same(c, 2);
        expect_same(c, 0);
        expect_same(c, 4);
    }
    // Nesting deeper than the native writer goes.
    std::string deep = std::string(70, '[') + "{'deep': 1}" + std::string(70, ']');
    expect_same(deep.c_str());
}

TEST(Json, UnserialisableValuesRaiseAsDumpsDoes) {
    py::object value = py::eval("[object()]");
    try {
        kx::json::dumps_ascii_indented(value, 2);
        FAIL() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_TypeError));
    }
}

// ---------------------------------------------------------------------------
// The one encoder and the reader against json.dumps / json.loads: tables of
// cases, seeded random values and documents, and the kit's own output.

namespace {

// Python helpers: exact comparison of decoded values, the reference answers
// and the seeded generators.
const char* kHelpers = R"PY(
import json, math, random, struct, collections, enum

def same(a, b):
    """Equal values of exactly the same types, keys in the same order;
    NaN and the infinities json names are json's own objects."""
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return (list(a) == list(b) and all(type(k) is str for k in b)
                and all(same(a[k], b[k]) for k in a))
    if type(a) is list:
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is float:
        if math.isnan(a):
            return math.isnan(b) and (a is b) == (a is json.decoder.NaN)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return a == b

def image(a, b):
    """json.loads gave `a` back: equal values of the same types in the same
    key order, and no NaN or infinity (never equal to what it was read from)."""
    if type(a) is float and not math.isfinite(a):
        return False
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return list(a) == list(b) and all(image(a[k], b[k]) for k in a)
    if type(a) is list:
        return len(a) == len(b) and all(image(x, y) for x, y in zip(a, b))
    if type(a) is float:
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return a == b

def shown(value):
    try:
        return repr(value)[:300]
    except Exception as e:
        return '<%s>' % type(e).__name__

def ref_loads(text):
    try:
        return ('ok', json.loads(text))
    except Exception as e:
        return ('err', type(e), str(e))

def ref_dumps(value, indent, ascii):
    try:
        return ('ok', json.dumps(value, indent=indent, ensure_ascii=ascii))
    except Exception as e:
        return ('err', type(e), str(e))

def has_surrogate(v):
    if isinstance(v, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in v)
    if isinstance(v, (list, tuple)):
        return any(has_surrogate(x) for x in v)
    if isinstance(v, dict):
        return any(has_surrogate(k) or has_surrogate(x) for k, x in v.items())
    return False

CHARS = ['a', 'Z', '0', ' ', '~', '"', '\\', '/', '\b', '\f', '\n', '\r', '\t', '\x00', '\x01', '\x1f',
         '\x7f', '\x80', '\xa0', '\xe9', '\xff', '\u0100', '\u20ac', '\ud7ff', '\ud800', '\udbff', '\udc00',
         '\udfff', '\ue000', '\ufeff', '\uffff', '\U00010000', '\U0001f600', '\U0010ffff']
WORD = 'abcdefghijklmnopqrstuvwxyz_.0123456789 -'
FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1e16, 1e15, 9999999999999998.0, 1e-16, 1e-4, 1e-5, 5e-324,
          2.2250738585072014e-308, 1.7976931348623157e308, 123456789.125, 1e22, 1e23, 2.5e-5,
          9007199254740993.0, float('nan'), float('inf'), float('-inf')]
INTS = [0, 1, -1, 255, 2**31, -2**63, 2**63 - 1, 2**63, -2**63 - 1, 10**18 - 1, 10**18, 10**19,
        10**30, -10**40, 2**200]

def rstr(rng):
    n = rng.choice([0, 1, 2, 3, 8, 30])
    if rng.random() < 0.4:
        return ''.join(rng.choice(WORD) for _ in range(n))
    return ''.join(rng.choice(CHARS) for _ in range(n))

def rfloat(rng):
    if rng.random() < 0.5:
        return rng.choice(FLOATS)
    if rng.random() < 0.5:
        return struct.unpack('<d', rng.getrandbits(64).to_bytes(8, 'little'))[0]
    return rng.uniform(-1e6, 1e6)

def rscalar(rng):
    k = rng.random()
    if k < 0.35:
        return rstr(rng)
    if k < 0.55:
        return rng.choice(INTS) if rng.random() < 0.5 else rng.randint(-10**6, 10**6)
    if k < 0.75:
        return rfloat(rng)
    return rng.choice([None, True, False])

def rvalue(rng, depth=0, tuples=True):
    k = rng.random()
    if depth > 5 or k < 0.45:
        return rscalar(rng)
    if k < 0.7:
        return [rvalue(rng, depth + 1, tuples) for _ in range(rng.randint(0, 5))]
    if k < 0.75 and tuples:
        return tuple(rvalue(rng, depth + 1, tuples) for _ in range(rng.randint(0, 3)))
    d = {}
    for _ in range(rng.randint(0, 6)):
        d[rstr(rng) if rng.random() < 0.7 else rng.choice(['id', 'file', 'line', 'stage'])] = \
            rvalue(rng, depth + 1, tuples)
    return d

def random_values(seed, n):
    rng = random.Random(seed)
    return [rvalue(rng) for _ in range(n)]

# Documents written by a serialiser of its own: any JSON white space between
# tokens, characters escaped or not at random, numbers in many spellings.
WS = ['', ' ', '\t', '\n', '\r', '  \n\t\r ']
NUMBERS = ['0', '-0', '1', '-1', '12', '0.0', '-0.0', '1.5', '1e5', '1E5', '1e+5', '1E-5', '1e400', '1E400',
           '-1e400', '1.0e-400', '0e0', '0.000001', '123456789012345678', '1234567890123456789',
           '-1234567890123456789012345678901234567890', '3.141592653589793238462643383279',
           '2.2250738585072011e-308', '4.9406564584124654e-324', '9007199254740993', '1.7976931348623158e308']

def enc_char(rng, c, in_key):
    o = ord(c)
    if c == '"':
        return '\\"'
    if c == '\\':
        return '\\\\'
    if o < 0x20 or 0xD800 <= o <= 0xDFFF or rng.random() < 0.15:
        if o >= 0x10000:
            v = o - 0x10000
            u = [0xD800 | (v >> 10), 0xDC00 | (v & 0x3FF)]
        else:
            u = [o]
        short = {'\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t', '/': '\\/'}
        if c in short and rng.random() < 0.5:
            return short[c]
        return ''.join(('\\u%04x' if rng.random() < 0.5 else '\\u%04X') % x for x in u)
    return c

def enc_str(rng, s, in_key=False):
    return '"' + ''.join(enc_char(rng, c, in_key) for c in s) + '"'

def ws(rng):
    return rng.choice(WS) if rng.random() < 0.4 else ''

def enc(rng, v):
    if isinstance(v, str):
        return enc_str(rng, v)
    if v is None or v is True or v is False:
        return json.dumps(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if rng.random() < 0.3:
            return rng.choice(NUMBERS)
        return json.dumps(v)
    if isinstance(v, (list, tuple)):
        return '[' + ws(rng) + (',').join(ws(rng) + enc(rng, x) + ws(rng) for x in v) + ws(rng) + ']'
    items = list(v.items())
    if items and rng.random() < 0.2:
        items.append((items[0][0], rscalar(rng)))  # a repeated key
    return '{' + ws(rng) + ','.join(ws(rng) + enc_str(rng, k, True) + ws(rng) + ':' + ws(rng) + enc(rng, x) + ws(rng)
                                    for k, x in items) + ws(rng) + '}'

def random_documents(seed, n):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        v = rvalue(rng, tuples=False)
        k = rng.random()
        if k < 0.5:
            out.append(ws(rng) + enc(rng, v) + ws(rng))
        else:
            out.append(json.dumps(v, ensure_ascii=rng.random() < 0.5,
                                  indent=rng.choice([None, 0, 2, '\t'])))
    return out

NOISE = ['', ' ', '"', '\\', ',', ':', '[', ']', '{', '}', '0', '-', '.', 'e', 'E', '+', 'n', 'N', 'I', 'u',
         '\\u', '\\ud800', '\x00', '\x1f', '\x0b', '\xa0', '\ufeff', '\ud800', 'x', '1']

def mutated_documents(seed, n):
    """Valid documents with one or two random edits: most are malformed."""
    rng = random.Random(seed)
    docs = random_documents(seed + 1, n)
    out = []
    for d in docs:
        for _ in range(rng.randint(1, 2)):
            i = rng.randint(0, len(d))
            k = rng.random()
            if k < 0.4 and d:
                d = d[:i] + d[i + 1:]
            elif k < 0.8:
                d = d[:i] + rng.choice(NOISE) + d[i:]
            else:
                j = rng.randint(0, len(d))
                d = d[:min(i, j)] + d[max(i, j):]
        out.append(d)
    return out

class S(str): pass
class I(int): pass
class F(float):
    def __repr__(self): return 'F!'
class D(dict):
    def items(self): return [('x', 1)]
class L(list):
    def __iter__(self): return iter([9])
class Color(enum.IntEnum):
    RED = 1
loop = {'a': 1}
loop['self'] = loop
cyc = [1]
cyc.append(cyc)
deep = 1
for _ in range(100):
    deep = [deep]

# Values the native encoder leaves to json.dumps.
UNUSUAL = [S('s'), [S('s\n')], I(5), [Color.RED], {'c': Color.RED}, F(1.5), D(a=2), L([1, 2]),
           collections.OrderedDict(a=1), {1: 'int key'}, {1.5: 'x'}, {None: 1, True: 2}, {(1, 2): 'tuple key'},
           {S('k'): 1}, {'s': {1}}, b'bytes', [object()], loop, cyc, deep, 10**5000, [2**64, 10**4400]]
)PY";

py::dict& helpers() {
    static py::dict* ns = [] {
        auto* d = new py::dict();
        (*d)["__builtins__"] = py::module_::import("builtins");
        py::exec(kHelpers, *d);
        return d;
    }();
    return *ns;
}

bool same(py::handle a, py::handle b) { return helpers()["same"](a, b).cast<bool>(); }

py::object indent_arg(int indent) { return indent < 0 ? py::object(py::none()) : py::object(py::int_(indent)); }

// The native read of `text` (null when it declines), checked never to leave an error set.
py::object native_read(kx::json::Reader& reader, py::handle text) {
    PyObject* v = reader.read(text.ptr());
    EXPECT_FALSE(PyErr_Occurred()) << py::repr(text).cast<std::string>();
    PyErr_Clear();
    return v ? py::reinterpret_steal<py::object>(v) : py::object();
}

// The reader must give what json.loads gives for every text json reads, and
// decline every text json refuses; kx::json::loads must give json's own
// error. Returns how many texts were read natively.
int check_documents(py::handle docs, bool all_valid) {
    kx::json::Reader reader;
    int read = 0;
    for (py::handle doc : docs) {
        std::string shown = helpers()["shown"](doc).cast<std::string>();
        py::tuple ref = helpers()["ref_loads"](doc);
        py::object ours = native_read(reader, doc);
        if (ref[0].cast<std::string>() == "ok") {
            // Every document here is shallow, of plain values, with ints of a
            // size the interpreter converts: all are read natively.
            EXPECT_TRUE(ours) << shown;
            if (ours) {
                EXPECT_TRUE(same(ref[1], ours)) << shown;
            }
            EXPECT_TRUE(same(ref[1], kx::json::loads(doc))) << shown;
            read += ours ? 1 : 0;
        } else {
            EXPECT_FALSE(all_valid) << shown;
            EXPECT_FALSE(ours) << shown;
            try {
                kx::json::loads(doc);
                ADD_FAILURE() << "no error: " << shown;
            } catch (py::error_already_set& e) {
                EXPECT_TRUE(e.type().is(ref[1])) << shown;
                EXPECT_EQ(kx::str_of(e.value()).cast<std::string>(), ref[2].cast<std::string>()) << shown;
            }
        }
    }
    return read;
}

// The encoder against json.dumps for one value and one set of options.
void check_value(py::handle value, int indent, bool ascii, bool expect_native) {
    std::string shown = helpers()["shown"](value).cast<std::string>();
    py::tuple ref = helpers()["ref_dumps"](value, indent_arg(indent), ascii);
    std::string out = "keep";
    bool exact = false;
    bool native = kx::json::write(value, out, indent, ascii, kx::json::Texts::as_is, &exact);
    EXPECT_FALSE(PyErr_Occurred()) << shown;
    EXPECT_EQ(native, expect_native) << shown << " indent=" << indent << " ascii=" << ascii;
    if (native) {
        ASSERT_EQ(ref[0].cast<std::string>(), "ok") << shown;
        std::string expected = ref[1].attr("encode")("utf-8").cast<std::string>();
        EXPECT_EQ(out, "keep" + expected) << shown << " indent=" << indent << " ascii=" << ascii;
        // Exact only when reading the text back gives the value itself, and
        // then always, but for texts with surrogates (which may be read back
        // joined).
        py::object back = py::module_::import("json").attr("loads")(ref[1]);
        const bool image = helpers()["image"](value, back).cast<bool>();
        if (exact) EXPECT_TRUE(image) << shown;
        if (image && !helpers()["has_surrogate"](value).cast<bool>()) EXPECT_TRUE(exact) << shown;
    } else {
        EXPECT_EQ(out, "keep") << shown;
    }
    // The same text in pieces, or no text at all.
    std::string joined;
    bool exact_pieces = !exact;
    bool pieces = kx::json::write_pieces(
        value, [&](std::string_view piece) { joined.append(piece); }, indent, ascii, kx::json::Texts::as_is,
        &exact_pieces);
    EXPECT_EQ(pieces, native) << shown;
    if (native && pieces) {
        EXPECT_EQ("keep" + joined, out) << shown;
        EXPECT_EQ(exact_pieces, exact) << shown;
    }
    // dumps gives json.dumps's text, or raises its error.
    try {
        py::str text = kx::json::dumps(value, indent, ascii);
        ASSERT_EQ(ref[0].cast<std::string>(), "ok") << shown;
        EXPECT_TRUE(text.equal(ref[1])) << shown << " indent=" << indent << " ascii=" << ascii;
    } catch (py::error_already_set& e) {
        ASSERT_EQ(ref[0].cast<std::string>(), "err") << shown << ": " << e.what();
        EXPECT_TRUE(e.type().is(ref[1])) << shown;
        EXPECT_EQ(kx::str_of(e.value()).cast<std::string>(), ref[2].cast<std::string>()) << shown;
    }
}

const int kIndents[] = {-1, 0, 2, 4};

}  // namespace

TEST(Json, EncoderEqualsDumpsOnPlainValues) {
    const char* cases[] = {
        "[]", "{}", "[[]]", "[{}]", "{'a': {}}", "{'a': []}", "[{'a': [], 'b': [1, 2]}, (3, None)]", "()", "((),)",
        "'text'", "''", "None", "True", "False", "0", "-0", "[True, 1, None, False, 0]",
        "{'x': True, 'y': False, 'z': None, 'n': -12345678901234567890123}",
        "[1.0, -0.0, 0.0, 1e16, 1e15, 1e-5, 1e-4, 5e-324, 1.7976931348623157e308, 0.1, 123456789.125]",
        "[float('nan'), float('inf'), -float('inf')]",
        "[2**63 - 1, -2**63, 2**63, -2**63 - 1, 10**18, 10**19, 10**100, -10**300]",
        "['\"\\\\/\\b\\f\\n\\r\\t\\x00\\x01\\x1f\\x7f\\x80 ~']",
        "['caf\\u00e9 \\u00ff \\u0100 \\u20ac \\ufeff \\uffff \\U00010000 \\U0001F600 \\U0010ffff']",
        "{'k\\u00e9y\\n': 'v', '': '', 'a\"b': {'\\U0001F600': [1]}}",
        "{'a': 1, 'b': [1, {'c': (2, 3)}], 'd': {'e': {'f': {}}}}",
    };
    for (const char* c : cases) {
        py::object value = py::eval(c, helpers());
        for (int indent : kIndents)
            for (bool ascii : {true, false}) check_value(value, indent, ascii, true);
    }
    // Lone surrogates: escaped with ensure_ascii on; with it off they have no
    // UTF-8 form and the text is json.dumps's.
    for (const char* c : {"'\\ud800'", "['a\\udfff']", "{'\\udbff': 1}", "'\\udc00\\ud800'"}) {
        py::object value = py::eval(c, helpers());
        for (int indent : kIndents) {
            check_value(value, indent, true, true);
            check_value(value, indent, false, false);
        }
    }
}

TEST(Json, UnusualValuesGoToTheJsonModule) {
    // Subclasses, non-text keys, values without JSON form, cycles, very deep
    // nesting and ints beyond the digit limit: json.dumps's result or error.
    py::list values = helpers()["UNUSUAL"];
    for (py::handle v : values)
        for (int indent : kIndents)
            for (bool ascii : {true, false}) check_value(v, indent, ascii, false);
}

TEST(Json, EncoderEqualsDumpsOnRandomValues) {
    py::list values = helpers()["random_values"](24, 3000);
    for (py::handle v : values) {
        bool surrogate = helpers()["has_surrogate"](v).cast<bool>();
        for (int indent : {-1, 2})
            for (bool ascii : {true, false}) check_value(v, indent, ascii, ascii || !surrogate);
    }
}

TEST(Json, ReaderEqualsLoadsOnTables) {
    const char* valid[] = {
        "0", "-0", "1", "-1", "12", "0.0", "-0.0", "1.5", "1e5", "1E5", "1e+5", "1E-5", "1e400", "1E400",
        "-1e400", "1.0e-400", "0e0", "123456789012345678", "-123456789012345678", "1234567890123456789",
        "99999999999999999999999999999999999999", "2.2250738585072011e-308", "4.9406564584124654e-324",
        "1.7976931348623158e308", "9007199254740993", "0.1", "3.141592653589793238462643383279",
        "NaN", "Infinity", "-Infinity", "[NaN, Infinity, -Infinity, NaN]", "{\"n\": NaN}",
        "true", "false", "null", "[true,false,null]", "\"\"", "\"a\"", "[]", "{}", "[[]]", "[{}]", "[[], {}]",
        " \t\n\r[ \t\n\r1 \t\n\r, \t\n\r2 \t\n\r] \t\n\r", "{ \"a\" : 1 , \"b\" : [ ] }",
        "{\"a\": 1, \"b\": 2, \"a\": 3}", "{\"a\": 1, \"a\": {\"a\": 2, \"a\": 3}, \"b\": 0}",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u0000\\u001f\\u007f\\u0080\\u00e9\\u00ff\\u0100\\u20ac\\uffff\"",
        "\"\\ud800\"", "\"\\udbff\"", "\"\\udc00\"", "\"\\ud800\\udc00\"", "\"\\uD83D\\uDE00\"", "\"\\ud83d\\ude00x\"",
        "\"\\ud800\\u0041\"", "\"\\udc00\\ud800\"", "\"\\ud800\\ud800\\udc00\"", "\"\\ud800\\\\udc00\"",
        "\"\\uDBFF\\uDFFF\"", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"",
        "\"\\u00e9\xc3\xa9\"", "{\"\\u006bey\": 1, \"key\": 2}", "{\"\xc3\xa9\": 1, \"\\u00e9\": 2}",
    };
    const char* invalid[] = {
        "", " ", "\n", "01", "-01", "00", "-", "--1", "+1", ".5", "1.", "1.e5", "1e", "1e+", "1E-", "-a", "0x10",
        "[1,]", "[,1]", "[1 2]", "{,}", "{\"a\" 1}", "{\"a\":}", "{\"a\":1,}", "{a:1}", "{'a':1}", "{\"a\":1",
        "[1", "[", "{", "]", "}", "1 2", "\"a", "\"a\\\"", "nul", "nulll", "True", "tru", "NAN", "nan", "-NaN",
        "inf", "-inf", "Infinit", "+Infinity", "\"\\x41\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud800\\u12G4\"",
        "\"\\a\"", "\"\\'\"", "\"tab\there\"", "\"line\nbreak\"", "\"\x01\"", "\xef\xbb\xbf[]", "\xef\xbb\xbf\"a\"",
        "\x0b" "1", "\xc2\xa0" "1", "1\xc2\xa0", "\xe3\x80\x80[]", "[1]x", "{} {}", "[]]",
    };
    py::list docs;
    for (const char* d : valid) docs.append(py::str(d));
    // Lone surrogates written as they are, not escaped.
    docs.append(py::eval("'[\"\\ud800\", \"a\\udfff\\U0001F600\"]'"));
    docs.append(py::eval("'{\"\\udc00\": \"\\ud800\\\\udc00\"}'"));
    EXPECT_EQ(check_documents(docs, true), static_cast<int>(sizeof valid / sizeof *valid) + 2);
    docs = py::list();
    for (const char* d : invalid) docs.append(py::str(d));
    EXPECT_EQ(check_documents(docs, false), 0);
    // An int beyond the interpreter's digit limit: json's ValueError.
    docs = py::list();
    docs.append(py::str(std::string(5000, '7')));
    docs.append(py::str("[" + std::string(4400, '1') + "]"));
    check_documents(docs, false);
    // Nesting: shallow enough is read natively; the deepest go to json.loads,
    // which gives its value or its RecursionError.
    kx::json::Reader reader;
    for (int depth : {1, 50, 199, 200, 201, 500, 5000}) {
        py::str doc(std::string(depth, '[') + "{\"d\": 1}" + std::string(depth, ']'));
        py::object ours = native_read(reader, doc);
        EXPECT_EQ(static_cast<bool>(ours), depth < 200) << depth;
        py::tuple ref = helpers()["ref_loads"](doc);
        // (Compared with ==: a recursive comparison would run out of recursion itself.)
        if (ours) {
            EXPECT_TRUE(py::object(ref[1]).equal(ours)) << depth;
        }
        py::object v;
        try {
            v = kx::json::loads(doc);
        } catch (py::error_already_set& e) {
            EXPECT_EQ(ref[0].cast<std::string>(), "err");
            EXPECT_TRUE(e.type().is(ref[1])) << depth;
        }
        if (v) {
            EXPECT_EQ(ref[0].cast<std::string>(), "ok");
            EXPECT_TRUE(py::object(ref[1]).equal(v)) << depth;
        }
    }
}

TEST(Json, ReaderEqualsLoadsOnRandomDocuments) {
    py::list docs = helpers()["random_documents"](7, 3000);
    EXPECT_EQ(check_documents(docs, true), 3000);
    py::list broken = helpers()["mutated_documents"](11, 4000);
    int read = check_documents(broken, false);
    EXPECT_GT(read, 0);
    EXPECT_LT(read, 4000);
}

TEST(Json, ReaderSharesKeysAndReadsSlicesAndAsciiBytes) {
    kx::json::Reader reader;
    py::object a = native_read(reader, py::str("{\"stage\": 1, \"file\": \"x\"}"));
    py::object b = native_read(reader, py::str("{\"file\": 2, \"stage\": {\"stage\": 3}}"));
    ASSERT_TRUE(a && b);
    py::list ka = py::list(a), kb = py::list(b);
    EXPECT_TRUE(ka[0].is(kb[1]));
    EXPECT_TRUE(ka[1].is(kb[0]));
    EXPECT_TRUE(ka[0].is(py::list(b[py::str("stage")])[0]));
    // A slice of a larger text: only its own characters are read.
    py::str text("xx[1, \"\\u00e9\"]\n{\"k\": []}yy");
    PyObject* v = reader.read(text.ptr(), 2, 15);
    ASSERT_TRUE(v);
    EXPECT_TRUE(same(py::eval("[1, '\\u00e9']"), py::reinterpret_steal<py::object>(v)));
    v = reader.read(text.ptr(), 16, 25);
    ASSERT_TRUE(v);
    EXPECT_TRUE(same(py::eval("{'k': []}"), py::reinterpret_steal<py::object>(v)));
    EXPECT_EQ(reader.read(text.ptr(), 0, 15), nullptr);
    EXPECT_EQ(reader.read(text.ptr(), 16, 27), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    std::string bytes = " {\"a\": [1.5, -2, null]} ";
    v = reader.read_ascii(bytes.data(), bytes.size());
    ASSERT_TRUE(v);
    EXPECT_TRUE(same(py::eval("{'a': [1.5, -2, None]}"), py::reinterpret_steal<py::object>(v)));
    EXPECT_EQ(reader.read_ascii(bytes.data(), 5), nullptr);
}

TEST(Json, ReplacedModuleFunctionsAreCalled) {
    py::module_ json = py::module_::import("json");
    py::object dumps = json.attr("dumps"), loads = json.attr("loads");
    EXPECT_TRUE(kx::json::own_dumps());
    EXPECT_TRUE(kx::json::own_loads());
    py::dict ns = helpers();
    json.attr("dumps") = py::eval("lambda obj, **kw: 'replaced %r' % (sorted(kw.items()),)", ns);
    json.attr("loads") = py::eval("lambda text, **kw: ('replaced', text)", ns);
    bool own_d = kx::json::own_dumps(), own_l = kx::json::own_loads();
    std::string d = kx::json::dumps(py::dict(), 2, true).cast<std::string>();
    py::object l = kx::json::loads(py::str("[]"));
    json.attr("dumps") = dumps;
    json.attr("loads") = loads;
    EXPECT_FALSE(own_d);
    EXPECT_FALSE(own_l);
    EXPECT_EQ(d, "replaced [('ensure_ascii', True), ('indent', 2)]");
    EXPECT_TRUE(same(l, py::eval("('replaced', '[]')")) || l.equal(py::eval("('replaced', '[]')")));
    EXPECT_TRUE(kx::json::own_dumps());
}

TEST(Json, ReaderAndEncoderEqualJsonOnTheKitsOwnOutput) {
    // The whole local pipeline on the standard library: every line of the
    // scanner's JSON Lines, the digest metadata, the merged context, the
    // features and the customer prompts, read back and written again.
    py::dict ns = helpers();
    py::exec(R"PY(
import os, sysconfig, tempfile
from kestrix.scanner.pipeline import run_local_pipeline
out_dir = tempfile.mkdtemp(prefix='kx-json-')
paths = run_local_pipeline(sysconfig.get_paths()['stdlib'], out_dir)
def text_of(name):
    with open(os.path.join(out_dir, name), encoding='utf-8') as f:
        return f.read()
lines = text_of('ast_output.jsonl').split('\n')
documents = [text_of(n) for n in ('gitingest_metadata.json', 'context.json', 'feature.json', 'customer_prompts.json')]
)PY",
             ns);
    py::list lines = ns["lines"];
    ASSERT_GT(py::len(lines), 10000u);
    EXPECT_EQ(check_documents(lines, true), static_cast<int>(py::len(lines)));
    py::list docs = ns["documents"];
    EXPECT_EQ(check_documents(docs, true), 4);
    // Each record written again is its line; each document in both forms.
    kx::json::Reader reader;
    for (py::handle line : lines) {
        py::object rec = native_read(reader, line);
        std::string out;
        ASSERT_TRUE(kx::json::write(rec, out));
        EXPECT_EQ(out, line.cast<std::string>());
    }
    for (py::handle doc : docs) {
        py::object value = native_read(reader, doc);
        for (int indent : {-1, 2})
            for (bool ascii : {true, false}) check_value(value, indent, ascii, true);
    }
    py::exec("import shutil; shutil.rmtree(out_dir)", ns);
}

TEST(Json, WrittenInPiecesEqualsWrittenWhole) {
    // Several MiB of records, texts longer than a piece, wide characters.
    py::object value = py::eval(
        "[{'id': i, 'text': ('caf\\u00e9 \\U0001F600 ' if i % 7 == 0 else 'plain ') * (i % 50), 'n': [i, 1.5, None]}"
        " for i in range(60000)] + ['x' * 3000000, {'k': '\\u20ac' * 700000}]");
    for (int indent : {-1, 2}) {
        for (bool ascii : {true, false}) {
            std::string whole;
            ASSERT_TRUE(kx::json::write(value, whole, indent, ascii));
            std::string joined;
            size_t count = 0;
            ASSERT_TRUE(kx::json::write_pieces(
                value,
                [&](std::string_view piece) {
                    EXPECT_FALSE(piece.empty());
                    joined.append(piece);
                    ++count;
                },
                indent, ascii));
            EXPECT_EQ(joined, whole);
            EXPECT_GT(count, size_t(8));
        }
    }
}

TEST(Json, WritingInPiecesStopsAtUnusualValuesAndSinkErrors) {
    // A value only json.dumps writes, after the first pieces were given.
    py::object value = py::eval("['x' * 100 for i in range(30000)] + [{1, 2}]");
    size_t count = 0;
    EXPECT_FALSE(kx::json::write_pieces(value, [&](std::string_view) { ++count; }, 2, true));
    EXPECT_GT(count, size_t(0));
    EXPECT_FALSE(PyErr_Occurred());
    // An error of the sink reaches the caller.
    py::object big = py::eval("['x' * 100 for i in range(30000)]");
    try {
        kx::json::write_pieces(
            big,
            [&](std::string_view) {
                PyErr_SetString(PyExc_OSError, "disk full");
                throw py::error_already_set();
            },
            2, true);
        ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_OSError));
    }
}

namespace {

const char* kFileHelpers = R"PY(
import os, tempfile

FILE_DIR = tempfile.mkdtemp(prefix='kx-json-file-')

def file_with(data, name='doc.json'):
    path = os.path.join(FILE_DIR, name)
    with open(path, 'wb') as f:
        f.write(data.encode('utf-8', 'surrogatepass') if isinstance(data, str) else data)
    return path

def ref_load_file(path):
    try:
        with open(path, encoding='utf-8') as f:
            text = f.read()
    except Exception as e:
        return ('err', type(e), str(e))
    return ref_loads(text)

def big_documents(seed, n):
    """Objects with arrays of many random values (several MiB), long texts,
    repeated keys and any white space, most of them pure ASCII."""
    rng = random.Random(seed)
    out = []
    for k in range(n):
        members = []
        for m in range(rng.randint(1, 5)):
            key = rng.choice(['ast_nodes', 'links', 'stats', 'gitingest_data', 'x', ''])
            kind = rng.random()
            if kind < 0.5:
                items = [rvalue(rng, tuples=False) for _ in range(rng.randint(0, 2500))]
                if rng.random() < 0.3:
                    items.append('y' * rng.randint(1, 3 << 20))  # one element longer than a block
                value = items
            elif kind < 0.7:
                value = {'artifacts': [rvalue(rng, tuples=False) for _ in range(1500)], 'n': 1}
            elif kind < 0.8:
                value = 'z' * rng.randint(0, 3 << 20)
            else:
                value = rscalar(rng)
            members.append((key, value))
        if rng.random() < 0.5:
            text = '{' + ','.join(ws(rng) + enc_str(rng, key) + ws(rng) + ':' + ws(rng) + enc(rng, v) + ws(rng)
                                  for key, v in members) + '}'
            if rng.random() < 0.7:
                text = ''.join(c if ord(c) < 0x80 else '\\u%04x' % ord(c) for c in text)
        else:
            text = json.dumps(dict(members), indent=rng.choice([None, 2]), ensure_ascii=rng.random() < 0.8)
        if rng.random() < 0.2:
            text = text.replace('\n', '\r\n')
        out.append(ws(rng) + text + ws(rng))
    return out

def boundary_documents():
    """A number, a word, an escape or a key cut at the end of the first block."""
    out = []
    block = 1 << 20
    for tail in ['12345', '-1.5e+10', 'true', 'null', '"a\\u00e9\\"b"', '{"k": [1, 2]}', '[]', 'NaN']:
        for shift in range(-6, 4):
            head = '{"pad": ["'
            pad = block - len(head) - len('", ') + shift
            out.append(head + 'p' * pad + '", ' + tail + ', 7], "after": ' + tail + '}')
    return out
)PY";

py::dict& file_helpers() {
    static py::dict* ns = [] {
        py::dict& h = helpers();
        py::exec(kFileHelpers, h);
        return &h;
    }();
    return *ns;
}

// load_file on a file holding `data`: json.loads of its text as open() reads it,
// or the same error.
void check_file(py::handle data) {
    py::dict& h = file_helpers();
    py::object path = h["file_with"](data);
    std::string shown = h["shown"](data).cast<std::string>();
    py::tuple ref = h["ref_load_file"](path);
    try {
        py::object ours = kx::json::load_file(path);
        ASSERT_EQ(ref[0].cast<std::string>(), "ok") << shown;
        EXPECT_TRUE(same(ref[1], ours)) << shown;
    } catch (py::error_already_set& e) {
        ASSERT_EQ(ref[0].cast<std::string>(), "err") << shown << ": " << e.what();
        EXPECT_TRUE(e.type().is(ref[1])) << shown;
        EXPECT_EQ(kx::str_of(e.value()).cast<std::string>(), ref[2].cast<std::string>()) << shown;
    }
}

}  // namespace

TEST(Json, LoadFileEqualsLoadsOnSmallDocuments) {
    py::dict& h = file_helpers();
    for (const char* name : {"random_documents", "mutated_documents"})
        for (py::handle doc : h[name](71, 1500)) check_file(doc);
    for (const char* doc : {"", " ", "{}", " {\n} \r\n", "{", "}", "{}{}", "[]", "{\"a\": 1,}", "{\"a\" 1}",
                            "{\"a\": [1,]}", "{\"a\": [1 2]}", "{1: 2}", "\xef\xbb\xbf{}", "{\"a\": \"\xc3\xa9\"}",
                            "{\"a\": []  ,  \"a\": {}}", "{\"a\": 1e400, \"b\": -Infinity, \"c\": NaN}",
                            "{\"a\": \"\r\"}", "{\"a\":\r\n[\r1\r\n]}"})
        check_file(py::bytes(doc));
}

TEST(Json, LoadFileEqualsLoadsOnLargeDocuments) {
    py::dict& h = file_helpers();
    for (py::handle doc : h["big_documents"](5, 8)) check_file(doc);
    for (py::handle doc : h["boundary_documents"]()) check_file(doc);
    // A byte that is not ASCII after several MiB of ASCII text, valid or not.
    std::string head = "{\"a\": [" + std::string(3 << 20, ' ') + "\"x\"], \"b\": \"";
    check_file(py::bytes(head + "\xc3\xa9\"}"));
    check_file(py::bytes(head + "\xe9\"}"));
}

TEST(Json, LoadFileRaisesWhatOpenRaisesAndCallsAReplacedLoads) {
    py::dict& h = file_helpers();
    py::object missing = py::eval("os.path.join(FILE_DIR, 'missing.json')", h);
    for (py::object path : {missing, py::eval("FILE_DIR", h)}) {
        py::tuple ref = h["ref_load_file"](path);
        try {
            kx::json::load_file(path);
            ADD_FAILURE() << "no error";
        } catch (py::error_already_set& e) {
            EXPECT_TRUE(e.type().is(ref[1]));
            EXPECT_EQ(kx::str_of(e.value()).cast<std::string>(), ref[2].cast<std::string>());
        }
    }
    py::module_ json = py::module_::import("json");
    py::object loads = json.attr("loads");
    json.attr("loads") = py::eval("lambda text, **kw: ('replaced', text)", h);
    py::object r = kx::json::load_file(h["file_with"](py::str("{\"a\": 1}")));
    json.attr("loads") = loads;
    EXPECT_TRUE(r.equal(py::eval("('replaced', '{\"a\": 1}')")));
}

// Short texts are remembered by the writer once written; the same str objects
// must still be written as each mode asks, whichever mode wrote them before:
// escaped or kept, redacted or as they are.
TEST(Json, TextsWrittenBeforeAreWrittenAsEachModeAsks) {
    py::dict scope;
    py::exec(R"(
texts = ['plain text', 'a\x7fb', 'key AKIAABCDEFGHIJKLMNOP', 'sk-' + 'a' * 30, 'x' * 44, 'x' * 45, 'x' * 46,
         'caf\u00e9', 'short', '-----BEGIN RSA PRIVATE KEY-----', 'Bearer abcdefghijklmnopqrstu']
values = [{t: t} for t in texts] + [list(texts), [[t] for t in texts]]
)",
             scope);
    py::handle dumps = py::module_::import("json").attr("dumps");
    struct Mode {
        bool ascii;
        kx::json::Texts texts;
    };
    const Mode modes[] = {{true, kx::json::Texts::as_is},
                          {false, kx::json::Texts::as_is},
                          {true, kx::json::Texts::redacted},
                          {false, kx::json::Texts::redacted}};
    for (int order = 0; order < 2; ++order) {
        for (int k = 0; k < 4; ++k) {
            const Mode& m = modes[order == 0 ? k : 3 - k];
            for (py::handle v : py::list(scope["values"])) {
                py::object ref_value = m.texts == kx::json::Texts::redacted ? kx::cred::redact_value(v)
                                                                          : py::reinterpret_borrow<py::object>(v);
                py::object expected = dumps(ref_value, py::arg("ensure_ascii") = m.ascii);
                EXPECT_TRUE(kx::json::dumps(v, -1, m.ascii, m.texts).equal(expected))
                    << py::repr(v).cast<std::string>() << " ascii=" << m.ascii << " order=" << order;
                // Exact only where redaction changed no text.
                std::string out;
                bool exact = false;
                if (kx::json::write(v, out, -1, m.ascii, m.texts, &exact))
                    EXPECT_EQ(exact, ref_value.equal(v)) << py::repr(v).cast<std::string>() << " order=" << order;
            }
        }
    }
}

TEST(Json, WritingInPiecesTakesContainersOffTheCollectorAsAHandOffDoes) {
    // Each shape is made twice alike: one copy is written with `untrack`, the
    // other left through a hand-off; every container must end up tracked or
    // not alike (shared ones, those inside tuples, those below a shared one
    // keep their tracking; the value itself is never taken).
    py::dict scope;
    py::exec(R"PY(
import gc, os, tempfile

def tracking(value):
    seen, out = set(), []
    def walk(o):
        if isinstance(o, (dict, list, tuple)) and id(o) not in seen:
            seen.add(id(o))
            out.append(gc.is_tracked(o))
            for c in (o.values() if isinstance(o, dict) else o):
                walk(c)
    walk(value)
    return out

def shared_below():
    s = [{'y': [2]}, []]
    return {'a': [s, s], 'b': {'c': [[1]]}, 'd': [{'e': {'f': [3]}}]}

SHAPES = {
    'nested dicts and lists': lambda: {'a': [{'b': [1, {'c': []}]}, []], 'd': {'e': {'f': [None]}}},
    'a list at the top': lambda: [[{'x': [1]}], {'y': {'z': []}}, [], 'text', 1.5],
    'shared below': shared_below,
    'tuples': lambda: {'t': ([{'x': [1]}], {'y': []}), 'l': [([],), {'z': ([1],)}]},
    'a tuple at the top': lambda: ([{'x': [1]}], {'y': {'z': []}}),
    'the same list twice in one dict': lambda: (lambda s: {'p': s, 'q': s, 'r': [s]})([[1], {'k': []}]),
    'flat': lambda: {'a': 1, 'b': 'text', 'c': None},
}

fd, PATH = tempfile.mkstemp(prefix='kx-untrack-')
os.close(fd)
)PY",
             scope);
    py::object path = scope["PATH"];
    py::object tracking = scope["tracking"];
    for (auto item : py::dict(scope["SHAPES"])) {
        const std::string name = py::str(item.first);
        py::object make = py::reinterpret_borrow<py::object>(item.second);
        py::object written = make(), handed = make();
        const py::object fresh = tracking(make());
        ASSERT_TRUE(kx::json::write_pieces(written, [](std::string_view) {}, 2, true, kx::json::Texts::as_is,
                                           nullptr, true))
            << name;
        {
            kx::handoff::Run run;
            kx::handoff::offer("test shapes", path, handed);
            ASSERT_TRUE(kx::handoff::take("test shapes", path).is(handed)) << name;
        }
        EXPECT_TRUE(tracking(written).equal(tracking(handed))) << name << ": " << py::repr(tracking(written)).cast<std::string>()
                                                                << " against " << py::repr(tracking(handed)).cast<std::string>();
        // Without `untrack` nothing changes.
        py::object plain = make();
        ASSERT_TRUE(kx::json::write_pieces(plain, [](std::string_view) {}, 2, true));
        EXPECT_TRUE(tracking(plain).equal(fresh)) << name;
    }
    py::exec("os.unlink(PATH)", scope);
}
