#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "json.hpp"
#include "text_secrets.hpp"

#include <random>
#include <string>
#include <vector>

namespace py = pybind11;
namespace cred = kx::cred;

namespace {

// `text` with the ranges of the rules of any text replaced.
std::string redacted(std::string_view text) {
    std::string out;
    size_t pos = 0;
    for (const cred::Span& s : cred::any_text_spans(text)) {
        out.append(text.substr(pos, s.b - pos));
        cred::append_marker(text, s.b, s.e, out);
        pos = s.e;
    }
    out.append(text.substr(pos));
    return out;
}

const std::pair<const char*, const char*> kCases[] = {
    {"no secret here", "no secret here"},
    {"use sk-proj-AAAAbbbbCCCCddddEEEEffff0002 now", "use [REDACTED] now"},
    {"sk-short", "sk-short"},
    {"ask-proj-AAAAbbbbCCCCddddEEEEffff0002", "ask-proj-AAAAbbbbCCCCddddEEEEffff0002"},
    {"https://bob:hunter2secret@llm.example.com/v1", "https://bob:[REDACTED]@llm.example.com/v1"},
    {"https://bob@llm.example.com/v1 and https://llm.example.com:8080/", "https://bob@llm.example.com/v1 and https://llm.example.com:8080/"},
    {"ghp_abcdefghijklmnopqrstuvwxyz0123456789 x", "[REDACTED] x"},
    {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstu", "[REDACTED]"},
    {"xoxb-1234567890-abcdefgh", "[REDACTED]"},
    {"glpat-abcdefghij0123456789", "[REDACTED]"},
    {"hf_abcdefghijklmnopqrstuvwxyz0123456", "[REDACTED]"},
    {"(AKIAIOSFODNN7EXAMPLE)", "([REDACTED])"},
    {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
    {"AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q", "[REDACTED]"},
    {"Authorization: Bearer abcdefghijklmnop0123", "Authorization: Bearer [REDACTED]"},
    {"Bearer short", "Bearer short"},
    {"-----BEGIN RSA PRIVATE KEY-----\nMIIEbody\nMIIEmore\n-----END RSA PRIVATE KEY-----\n",
     "-----BEGIN RSA PRIVATE KEY-----\n[REDACTED]\n\n-----END RSA PRIVATE KEY-----\n"},
    {"-----BEGIN RSA PRIVATE KEY-----\\nMIIEbody\\n-----END RSA PRIVATE KEY-----",
     "-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----"},
    {"-----BEGIN PUBLIC KEY-----\nMIIEbody\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nMIIEbody\n-----END PUBLIC KEY-----"},
    {"api_key = 'v'", "api_key = 'v'"},  // names are the digest's and the scanner's own rules
};

}  // namespace

TEST(TextSecrets, RulesOfAnyText) {
    for (const auto& [text, expected] : kCases) EXPECT_EQ(redacted(text), expected) << text;
}

// A str is redacted as its UTF-8 form is, whatever the width of its characters.
TEST(TextSecrets, StrEqualsItsUtf8Form) {
    std::vector<std::string> texts;
    for (const auto& [text, expected] : kCases) {
        texts.push_back(text);
        texts.push_back(std::string("caf\xc3\xa9 ") + text + " \xe2\x98\x95");
        texts.push_back(std::string("\xf0\x9f\x98\x80") + text + "\xc3\xa9");
    }
    for (const std::string& t : texts) {
        py::str s(t);
        py::object r = cred::redact_text(s);
        EXPECT_EQ(std::string(py::str(r)), redacted(t)) << t;
        if (redacted(t) == t) {
            EXPECT_TRUE(r.is(s));
        }
    }
}

// Short texts made of the bytes that rules start with, a rule's start often
// in the last bytes: a str is redacted exactly as its bytes are.
TEST(TextSecrets, ShortStrsEqualTheirBytes) {
    const std::string pieces[] = {"sk-", "k-", "s", "ghp_", "gh", "hf_", "b", "github_pat_", "_p", "xoxb-", "glpat-",
                                  "AKIA", "ASIA", "AK", "AIza", "Iz", "Bearer ", "bearer ", "be", "://", ":/", "u:p@h",
                                  "-----BEGIN ", "PRIVATE KEY-----", "-----END", "-B", "E", "a", "0", "Q", "=", " ",
                                  "\n", "\xc3\xa9", "abcdefghijklmnop0123"};
    std::mt19937 rng(24);
    std::vector<std::string> texts = {"x ghp_", "aaaa:/", "aaaaa:", "aaaa-B", "aaaak-", "aaaaAK", "abcdIz"};
    for (int k = 0; k < 4000; ++k) {
        std::string t;
        size_t parts = 1 + rng() % 8;
        for (size_t j = 0; j < parts; ++j) {
            t += pieces[rng() % std::size(pieces)];
        }
        if (rng() % 3 == 0) t += std::string(rng() % 20, 'A' + static_cast<char>(rng() % 26));
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        py::str s(t);
        py::object r = cred::redact_text(s);
        EXPECT_EQ(std::string(py::str(r)), redacted(t)) << t;
    }
}

// A private-key block whose lines are items of a list: the key material of
// every item is redacted, natively and through the json module alike.
TEST(TextSecrets, KeyBlockOverTheItemsOfAList) {
    py::module_ json = py::module_::import("json");
    py::list lines;
    for (const char* l : {"signing key:", "-----BEGIN OPENSSH PRIVATE KEY-----", "b3BlbnNzaC1rZXktdjE",
                          "AAAABG5vbmU", "-----END OPENSSH PRIVATE KEY-----", "sk-proj-AAAAbbbbCCCCddddEEEEffff0002"})
        lines.append(py::str(l));
    py::object value = py::dict(py::arg("comments_before") = lines, py::arg("t") = py::make_tuple(lines[1], lines[2]));
    py::object r = cred::redact_value(value);
    py::list out = r["comments_before"];
    std::vector<std::string> got;
    for (py::handle h : out) got.push_back(py::str(h));
    EXPECT_EQ(got, (std::vector<std::string>{"signing key:", "-----BEGIN OPENSSH PRIVATE KEY-----", "[REDACTED]",
                                             "[REDACTED]", "-----END OPENSSH PRIVATE KEY-----", "[REDACTED]"}));
    EXPECT_EQ(std::string(py::str(r["t"].attr("__getitem__")(1))), "[REDACTED]");
    EXPECT_TRUE(py::str(lines[2]).equal(py::str("b3BlbnNzaC1rZXktdjE")));  // the value itself is as it was
    std::string native;
    ASSERT_FALSE(kx::json::write(value, native, -1, true, kx::json::Texts::redacted));
    EXPECT_EQ(std::string(py::str(kx::json::dumps(value, -1, true, kx::json::Texts::redacted))),
              std::string(py::str(json.attr("dumps")(r))));
}

// The redacting writer gives json.dumps of the redacted value, and leaves
// values without a secret as they are.
TEST(TextSecrets, WriterEqualsDumpsOfTheRedactedValue) {
    py::module_ json = py::module_::import("json");
    std::mt19937 rng(22);
    const char* pieces[] = {"a", " ", "\n", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "sk-proj-AAAAbbbbCCCCddddEEEE", "x://u:p@h",
                            "https://", "bob:", "@", "ghp_", "abcdefghijklmnopqrstuvwxyz0123456789", "Bearer ",
                            "-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----", "AKIA", "IOSFODNN7EXAMPLE"};
    auto text = [&] {
        std::string t;
        for (int k = rng() % 8; k >= 0; --k) t += pieces[rng() % std::size(pieces)];
        return py::str(t);
    };
    for (int round = 0; round < 300; ++round) {
        py::list items;
        for (int k = rng() % 6; k >= 0; --k) items.append(text());
        py::dict d;
        d[text()] = items;
        d["n"] = py::int_(round);
        d["t"] = py::make_tuple(text(), py::none());
        py::object expected = json.attr("dumps")(cred::redact_value(d), py::arg("indent") = 2);
        EXPECT_EQ(std::string(py::str(kx::json::dumps(d, 2, true, kx::json::Texts::redacted))),
                  std::string(py::str(expected)));
    }
}
