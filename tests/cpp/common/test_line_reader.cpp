#include <gtest/gtest.h>

#include "line_reader.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Lines as text files split them: "\r\n" and a lone "\r" read as "\n"; a last
// line without an end counts when it is not empty.
std::vector<std::string> reference_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<std::string> read_lines(const std::string& text) {
    char name[] = "/tmp/kx-line-reader-XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::unlink(name);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    std::vector<std::string> out;
    kx::files::LineReader reader(fd);
    std::string_view line;
    while (reader.next(line)) out.emplace_back(line);
    ::close(fd);
    return out;
}

}  // namespace

TEST(LineReader, SmallCases) {
    for (const char* t : {"", "\n", "\r", "\r\n", "a", "a\n", "a\r", "a\r\n", "\n\n", "\r\r\n\n", "a\rb\nc\r\nd",
                          "\r\n\r", "x\r\r"}) {
        EXPECT_EQ(read_lines(t), reference_lines(t)) << t;
    }
}

TEST(LineReader, LineEndsAroundBlockBoundaries) {
    const size_t block = size_t(1) << 20;
    for (size_t cut : {block - 2, block - 1, block, block + 1}) {
        for (const char* end : {"\r\n", "\r", "\n", "\r\r", "\n\r"}) {
            std::string text(cut, 'x');
            text += end;
            text += "tail\r\nmore";
            EXPECT_EQ(read_lines(text), reference_lines(text)) << cut << " " << end;
        }
    }
}

TEST(LineReader, RandomTextsEqualTheReference) {
    std::mt19937 rng(11);
    for (int round = 0; round < 6; ++round) {
        std::string text;
        const size_t size = (size_t(1) << 20) * (1 + round % 3) + rng() % 5000;
        const char alphabet[] = "ab\r\n {}\"\xc3\xa9";
        while (text.size() < size) {
            // Runs of plain bytes of very different lengths, then a few line-end bytes.
            size_t run = rng() % 4 == 0 ? rng() % 400000 : rng() % 80;
            text.append(run, static_cast<char>('a' + rng() % 26));
            for (size_t k = rng() % 4; k > 0; --k) text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        }
        EXPECT_EQ(read_lines(text), reference_lines(text)) << round;
    }
}
