#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "json.hpp"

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
