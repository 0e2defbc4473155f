#include <gtest/gtest.h>

#include "record_screen.hpp"
#include "text.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sc = kx::pipeline::screen;

namespace {

// The screen written plainly, one byte at a time, as an independent oracle.
bool space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

std::string_view plain_string(std::string_view line, size_t& i, bool& escaped) {
    size_t start = ++i;
    escaped = false;
    for (; i < line.size(); ++i) {
        if (line[i] == '\\') {
            escaped = true;
            ++i;
        } else if (line[i] == '"') {
            break;
        }
    }
    return line.substr(start, std::min(i, line.size()) - start);
}

bool oracle(std::string_view line) {
    struct Value {
        bool plain = true;
        std::string_view text;
    };
    size_t i = 0;
    while (i < line.size() && space(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size() || line[i] != '{') return false;
    int depth = 0, deepest = 0;
    bool expect_key = false;
    Value stage, call_type;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            bool escaped;
            std::string_view str = plain_string(line, i, escaped);
            if (depth != 1 || !expect_key) continue;
            expect_key = false;
            if (escaped) return false;
            Value* member = str == "stage" ? &stage : str == "call_type" ? &call_type : nullptr;
            if (!member) continue;
            size_t j = i + 1;
            while (j < line.size() && space(static_cast<unsigned char>(line[j]))) ++j;
            if (j < line.size() && line[j] == ':') ++j;
            while (j < line.size() && space(static_cast<unsigned char>(line[j]))) ++j;
            *member = Value{};
            if (j < line.size() && line[j] == '"') {
                member->text = plain_string(line, j, escaped);
                member->plain = !escaped;
                i = j;
            }
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
            expect_key = depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
    }
    if (deepest >= 64 || !stage.plain) return false;
    if (stage.text == "global_metadata") return false;
    if (stage.text == "detection") return call_type.plain && call_type.text != "prompt.definition";
    return true;
}

void expect_agrees(const std::string& line) {
    const bool want = oracle(line);
    bool ascii = !kx::text::is_ascii(line);
    EXPECT_EQ(sc::cannot_matter(line, ascii), want) << line;
    EXPECT_EQ(ascii, kx::text::is_ascii(line)) << line;
    EXPECT_EQ(sc::detail::cannot_matter_bytes(line), want) << line;
    for (sc::detail::Width width : {sc::detail::Width::sse2, sc::detail::Width::avx2}) {
        if (!sc::detail::width_available(width)) continue;
        bool ascii_with = !kx::text::is_ascii(line);
        EXPECT_EQ(sc::detail::cannot_matter_with(line, ascii_with, width), want) << line;
        EXPECT_EQ(ascii_with, kx::text::is_ascii(line)) << line;
    }
}

// Records shaped like the scanner's, with a pad string that moves every
// later byte across the 64-byte blocks the screen reads.
std::vector<std::string> shaped_lines() {
    const std::vector<std::string> heads = {
        R"({"stage": "detection", "call_type": "llm.call", "file": "a.py"})",
        R"({"stage": "detection", "call_type": "prompt.definition", "raw_text": "x"})",
        R"({"stage": "global_metadata", "prompt_definitions": []})",
        R"({"stage": "call_graph", "nodes": [{"stage": "global_metadata"}], "edges": [[1, 2]]})",
        R"({"stage": "detection", "x": {"call_type": "prompt.definition"}, "call_type": "tool.call"})",
        R"({"stage": "detection", "call_type": "llm.call", "stage": "global_metadata"})",
        R"({"stage": "context", "text": "a \"stage\": \"global_metadata\" \\", "call_type": "x"})",
        R"({"stage": "detection", "call_type": "prompt.def\u0069nition"})",
        R"({"st\u0061ge": "context"})",
        R"({"stage": "glob\u0061l_metadata"})",
        R"({"stage": 5, "call_type": null})",
        R"({"stage": "context", "s": "\\\\\\\"", "t": "\\"})",
        R"({"stage": "context", "s": "caf\u00e9 é", "call_type": "prompt.definition"})",
        R"({"stage": "context", "unterminated": "abc)",
        R"({"stage": "detection", "call_type": "prompt.definition)",
        R"( {"stage"  :  "detection" , "call_type" :"llm.call"} )",
        R"({"stage": "context"} trailing \ "stage": "detection")",
        R"({"stage": "context", \"x": 1, "stage": "global_metadata"})",
        R"({"stage": "context"}, {"stage": "global_metadata"})",
        R"([{"stage": "context"}])",
        R"({"stage": "context", "a": [}, "stage": "global_metadata"})",
        R"({"stage")",
        R"({"stage": )",
        R"({)",
        R"(   )",
        R"()",
    };
    std::vector<std::string> out;
    for (const std::string& head : heads) {
        out.push_back(head);
        for (size_t pad = 0; pad < 140; ++pad) {
            // The pad before and after the members, and inside a string
            // ending on an escape at every offset.
            std::string filler(pad, 'p');
            if (head.size() > 1 && head[0] == '{') {
                out.push_back("{\"pad\": \"" + filler + "\", " + head.substr(1));
                out.push_back("{\"pad\": \"" + filler + "\\\\\", " + head.substr(1));
                out.push_back("{\"pad\": \"" + filler + "\\\"\", " + head.substr(1));
            }
            out.push_back(std::string(pad % 7, ' ') + head + filler);
        }
    }
    // Records longer than one batch of blocks, ending anywhere in a block.
    for (size_t pad : {960, 1023, 1024, 1025, 1090, 2100}) {
        const std::string filler(pad, 'q');
        out.push_back(R"({"stage": "context", "pad": ")" + filler + R"(", "stage": "global_metadata"})");
        out.push_back(R"({"stage": "detection", "pad": ")" + filler + R"(\", "call_type": "x", "y": "z"})");
        out.push_back(R"({"stage": "detection", "pad": ")" + filler + R"(\\", "call_type": "x"})");
        out.push_back(R"({"stage": "detection", "pad": ")" + filler + R"(", "call_type": "prompt.definition"})");
    }
    // Nesting about the limit, in objects and lists.
    for (int depth : {62, 63, 64, 65, 100}) {
        std::string open, close;
        for (int d = 1; d < depth; ++d) {
            open += d % 2 ? "[" : "{\"k\": ";
            close.insert(0, d % 2 ? "]" : "}");
        }
        out.push_back("{\"stage\": \"context\", \"deep\": " + open + "1" + close + "}");
    }
    return out;
}

// Random bytes drawn from what the screen looks at.
std::vector<std::string> random_lines() {
    const std::vector<std::string> pieces = {
        "{", "}", "[", "]", ",", ":", " ", "\"", "\\", "\\\"", "\\\\", "\"stage\"", "\"call_type\"",
        "\"detection\"", "\"prompt.definition\"", "\"global_metadata\"", "\"context\"", "abc", "12",
        "\x80", "\xc3\xa9", "\t", "\x1c", "{\"stage\": ", ", \"call_type\": ", "xxxxxxxxxxxxxxxxxxxxxxxxxxxx"};
    std::mt19937 rng(24);
    std::vector<std::string> out;
    for (int n = 0; n < 20000; ++n) {
        std::string line = rng() % 4 ? "{" : "";
        const size_t count = rng() % 60;
        for (size_t k = 0; k < count; ++k) line += pieces[rng() % pieces.size()];
        out.push_back(line);
    }
    return out;
}

}  // namespace

// The block reader (with each vector width) and the byte reader give the
// oracle's answer, and the block reader tells ASCII lines apart, on records,
// on their edge cases at every offset within the blocks, and on random bytes.
TEST(RecordScreen, AgreesWithThePlainReading) {
    for (const std::string& line : shaped_lines()) expect_agrees(line);
    for (const std::string& line : random_lines()) expect_agrees(line);
}

// What the screen decides for the scanner's own records.
TEST(RecordScreen, Answers) {
    struct Case {
        const char* line;
        bool cannot_matter;
    } cases[] = {
        {R"({"stage": "detection", "call_type": "llm.call"})", true},
        {R"({"stage": "detection", "call_type": "prompt.definition"})", false},
        {R"({"stage": "global_metadata"})", false},
        {R"({"stage": "call_graph", "nodes": [{"stage": "global_metadata"}]})", true},
        {R"({"stage": "context", "stage": "detection"})", true},
        {R"({"stage": "context", "stage": "global_metadata"})", false},
        {R"({"stage": "glob\u0061l_metadata"})", false},
        {R"({"stage": "context", "x": "\\", "stage": "global_metadata"})", false},
        {R"({"stage": "context", "x": "\"", "y": 1})", true},
        {R"([1])", false},
        {"", false},
    };
    for (const Case& c : cases) {
        bool ascii = false;
        EXPECT_EQ(sc::cannot_matter(c.line, ascii), c.cannot_matter) << c.line;
        EXPECT_TRUE(ascii) << c.line;
    }
}
