#include <gtest/gtest.h>

#include "digest_redact.hpp"

#include <random>
#include <string>
#include <vector>

namespace dr = kx::pipeline::digest;
using dr::detail::Isa;

namespace {

std::string digest_text(std::string_view path, std::string_view text) {
    std::string out;
    dr::append_file_text(path, text, out);
    return out;
}

// Texts made of the bytes the rules look at, so that rules start often, at
// every offset and across every block boundary, with bytes from 0x80 up.
std::vector<std::string> texts() {
    std::vector<std::string> out;
    std::mt19937 rng(22);
    const std::string alphabet = "keyKEYbeaBEApswodPWODhrHRtTcCuUaAFIL:/-BEk_ghfpousrxloIzSa= \n\r\"'\x80\xf9\xc2\x85";
    for (size_t n : {0, 1, 2, 3, 31, 32, 33, 34, 35, 63, 64, 65, 66, 67, 127, 128, 129, 130, 1000, 5000, 70000}) {
        std::string t(n, ' ');
        for (char& c : t) c = alphabet[rng() % alphabet.size()];
        out.push_back(t);
    }
    for (size_t pad = 0; pad < 140; ++pad)
        out.push_back(std::string(pad, 'x') + "api_key=FILE: sk-ghp_xoxb-AKIA-----BEGIN AIza hf_ b_p glpat-://");
    return out;
}

}  // namespace

// The vector readers stop exactly where the byte-at-a-time reader stops.
TEST(DigestRedact, EveryReaderStopsAlike) {
    for (const std::string& t : texts()) {
        std::vector<size_t> bytes = dr::detail::scan_stops(t, Isa::bytes);
        for (Isa isa : {Isa::neon, Isa::avx2, Isa::avx512}) {
            if (!dr::detail::isa_available(isa)) continue;
            EXPECT_EQ(dr::detail::scan_stops(t, isa), bytes) << "size " << t.size();
        }
    }
    std::vector<size_t> stops = dr::detail::scan_stops("xx api_key FILE: y", Isa::bytes);
    EXPECT_EQ(stops, (std::vector<size_t>{7, 11}));
}

TEST(DigestRedact, ValuesAndHeaders) {
    EXPECT_EQ(digest_text("a.py", "API_KEY = 'v'\nFILE: x\n"), "API_KEY = '[REDACTED]'\n\\FILE: x\n");
    EXPECT_EQ(digest_text("a.yaml", "token: v # c\n"), "token: [REDACTED] # c\n");
    EXPECT_EQ(digest_text("a.txt", "no secret here\n"), "no secret here\n");
    std::string escaped;
    dr::append_escaped("FILE: a\nx FILE: b\n\x0b" "FILE: c", escaped);
    EXPECT_EQ(escaped, "\\FILE: a\nx FILE: b\n\x0b\\FILE: c");
}
