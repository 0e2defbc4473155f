#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "hash.hpp"
#include "prompt_norm.hpp"
#include "py.hpp"
#include "setting_type.hpp"
#include "text.hpp"

namespace py = pybind11;

namespace {

py::scoped_interpreter* interp = nullptr;

class CommonEnv : public ::testing::Environment {
public:
    void SetUp() override { interp = new py::scoped_interpreter(); }
    void TearDown() override { /* interpreter is torn down at exit */ }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new CommonEnv);

}  // namespace

TEST(Hash, ShortHashMatchesSha256Prefix) {
    EXPECT_EQ(kx::hash::short_hash(""), "e3b0c44298fc1c14");
    EXPECT_EQ(kx::hash::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(kx::hash::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Native normalisation must equal the reference regular expressions on every case.
TEST(PromptNorm, NativeEqualsRegex) {
    py::module_ re = py::module_::import("re");
    const char* cases[] = {
        "Hello World!!  ", "  leading", "a\u00a0b\u3000c\u2028", "ALL CAPS, then?;:", "..!!",
        "\u0130stanbul \u03a3\u039f\u03a3", "{a} {b{c} {} {{x}} ${y} $ {z", "%(name)s %(x)d %()s %(a%(b)s",
        "tab\tnew\nline\r\n\x1c\x1d", "", "{", "}{", "${}", "$${a}", "%(", "%(a)", "%(a)s%(b)s",
    };
    for (const char* c : cases) {
        py::str s(c);
        py::object expected_norm = re.attr("sub")(R"([.!?,;:\s]+$)", "",
                                                  re.attr("sub")(R"(\s+)", " ", s.attr("lower")()));
        EXPECT_TRUE(kx::prompt::normalize(s).equal(expected_norm)) << c;
        py::object t = re.attr("sub")(R"(\{[^}]+\})", "{VAR}", s);
        t = re.attr("sub")(R"(\$\{[^}]+\})", "{VAR}", t);
        t = re.attr("sub")(R"(%\([^)]+\)s)", "{VAR}", t);
        EXPECT_TRUE(kx::prompt::template_normalize(s).equal(t)) << c;
    }
}

TEST(Text, LowerMatchesPython) {
    const char* cases[] = {"ABC", "abc", "\u0130", "\u03a3A\u03a3", "Stra\u00dfe", "MiXeD.Call"};
    for (const char* c : cases) {
        py::str s(c);
        EXPECT_TRUE(kx::text::lower(s).equal(s.attr("lower")())) << c;
        EXPECT_TRUE(kx::text::upper(s).equal(s.attr("upper")())) << c;
        EXPECT_EQ(kx::text::lower_utf8(c), std::string(py::str(s.attr("lower")())));
    }
    for (uint32_t cp = 0; cp < 0x3100; ++cp) {
        py::str s = kx::text::from_code_points(&cp, 1);
        EXPECT_EQ(kx::text::is_space(cp), s.attr("isspace")().cast<bool>()) << cp;
    }
}

TEST(Hash, SurrogateRaisesLikeEncode) {
    py::object s = py::eval("'a\\ud800'");
    try {
        kx::hash::short_hash_str(s);
        FAIL() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_UnicodeEncodeError));
        std::string msg = py::str(e.value());
        std::string expected;
        try {
            s.attr("encode")("utf-8");
        } catch (py::error_already_set& e2) {
            expected = py::str(e2.value());
        }
        EXPECT_EQ(msg, expected);
    }
}

// Random texts over the placeholder alphabet: native and regex must agree.
TEST(PromptNorm, RandomTextsEqualRegex) {
    py::module_ re = py::module_::import("re");
    const char alphabet[] = "{}$%()sa \n.!";
    uint32_t seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        seed = seed * 1103515245u + 12345u;
        int len = static_cast<int>((seed >> 16) % 24);
        for (int k = 0; k < len; ++k) {
            seed = seed * 1103515245u + 12345u;
            s.push_back(alphabet[(seed >> 16) % (sizeof(alphabet) - 1)]);
        }
        py::str text(s);
        py::object t = re.attr("sub")(R"(\{[^}]+\})", "{VAR}", text);
        t = re.attr("sub")(R"(\$\{[^}]+\})", "{VAR}", t);
        t = re.attr("sub")(R"(%\([^)]+\)s)", "{VAR}", t);
        ASSERT_TRUE(kx::prompt::template_normalize(text).equal(t)) << s;
        py::object norm = re.attr("sub")(R"([.!?,;:\s]+$)", "", re.attr("sub")(R"(\s+)", " ", text.attr("lower")()));
        ASSERT_TRUE(kx::prompt::normalize(text).equal(norm)) << s;
    }
}

TEST(Text, UrlWithoutUserinfo) {
    const char* cases[][2] = {
        {"https://user:token@host/x?q=a@b", "https://host/x?q=a@b"},
        {"http://token@127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://a@b@host/p", "http://host/p"},
        {"user:s3cret@host/api", "host/api"},
        {"https://host/path@x", "https://host/path@x"},
        {"https://host#a@b", "https://host#a@b"},
        {"https://host", "https://host"},
        {"", ""},
        {"ftp://u:p\u00e9@h\u00e9/", "ftp://h\u00e9/"},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(kx::text::url_without_userinfo(py::str(c[0])).equal(py::str(c[1]))) << c[0];
    }
    py::object number = py::int_(5);
    EXPECT_TRUE(kx::text::url_without_userinfo(number).is(number));
}

TEST(Setting, ProblemNamesTheSettingAndWhatItMustBe) {
    using kx::setting::Kind;
    EXPECT_FALSE(kx::setting::problem("a", py::str("x"), Kind::Text, false));
    EXPECT_FALSE(kx::setting::problem("a", py::none(), Kind::Text, true));
    EXPECT_FALSE(kx::setting::problem("a", py::bool_(false), Kind::Flag, false));
    py::object path = py::module_::import("pathlib").attr("Path")("x");
    EXPECT_FALSE(kx::setting::problem("a", path, Kind::Path, false));
    struct Case {
        py::object value;
        Kind kind;
        const char* message;
    };
    Case cases[] = {
        {py::int_(5), Kind::Text, "setting 'a' must be text, not a number"},
        {py::float_(0.5), Kind::Text, "setting 'a' must be text, not a number"},
        {py::none(), Kind::Text, "setting 'a' must be text, not null"},
        {py::list(), Kind::Path, "setting 'a' must be text (a folder path), not a list"},
        {py::str("true"), Kind::Flag, "setting 'a' must be true or false, not text"},
        {py::int_(1), Kind::Flag, "setting 'a' must be true or false, not a number"},
        {py::dict(), Kind::Text, "setting 'a' must be text, not an object"},
        {py::bool_(true), Kind::Text, "setting 'a' must be text, not a boolean"},
        {py::bytes("x"), Kind::Text, "setting 'a' must be text, not a value of type bytes"},
    };
    for (auto& c : cases) {
        py::object message = kx::setting::problem("a", c.value, c.kind, false);
        ASSERT_TRUE(message) << c.message;
        EXPECT_EQ(message.cast<std::string>(), c.message);
    }
}

// No C++ exception leaves a raw entry point: each becomes the Python error
// pybind11 would raise for it, and the entry point returns null.
TEST(CEntry, EveryExceptionBecomesThePythonError) {
    struct Case {
        std::function<PyObject*()> body;
        PyObject* type;
        const char* message;
    };
    const Case cases[] = {
        {[]() -> PyObject* { kx::raise(PyExc_KeyError, "k"); }, PyExc_KeyError, "'k'"},
        {[]() -> PyObject* { throw std::runtime_error("broken"); }, PyExc_RuntimeError, "broken"},
        {[]() -> PyObject* { throw std::bad_alloc(); }, PyExc_MemoryError, "std::bad_alloc"},
        {[]() -> PyObject* { throw py::value_error("bad value"); }, PyExc_ValueError, "bad value"},
        {[]() -> PyObject* { throw 42; }, PyExc_RuntimeError, "Caught an unknown exception!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kx::c_entry(c.body), nullptr);
        ASSERT_TRUE(PyErr_Occurred());
        EXPECT_TRUE(PyErr_ExceptionMatches(c.type)) << (c.message ? c.message : "(none)");
        py::error_already_set e;
        if (c.message) {
            EXPECT_EQ(std::string(py::str(e.value())), c.message);
        }
    }
    PyObject* ok = kx::c_entry([] { return py::int_(7).release().ptr(); });
    EXPECT_EQ(PyLong_AsLong(ok), 7);
    Py_DECREF(ok);
}
