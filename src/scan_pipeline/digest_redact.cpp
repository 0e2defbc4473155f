// Credential redaction and header escaping for the repository digest.
//
// One pass over the bytes stops only where three bytes can start a rule:
// three that a credential word holds ("key", "oke" of token, "cre" of secret
// and credential, ...; in any letter case), the start of "://",
// "-----BEGIN", each token form and "FILE: ". Around a stop it looks at the
// name that holds it and what follows the name (an "=" or ":" and a literal
// or value), or at the token. Nothing is parsed as a whole, so the pass keeps
// pace with reading the files: the stops are found 32 bytes at a time where
// the processor allows. The ranges found are replaced afterwards in the one
// copy that the digest makes anyway, and the line headers escaped there.
#include "digest_redact.hpp"

#include "credentials.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace kx::pipeline::digest {

using detail::best_isa;
using detail::Isa;

namespace {

struct Span {
    size_t b, e;
};

constexpr size_t npos = std::string_view::npos;

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
inline bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
inline bool is_upper_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); }
// Identifier bytes (a byte of a non-ASCII character counts: the credential
// rule splits words there anyway).
inline bool is_ident(unsigned char c) { return is_alnum(c) || c == '_' || c >= 0x80; }
// Bytes of a bare configuration key.
inline bool is_key_char(unsigned char c) { return is_ident(c) || c == '-' || c == '.'; }
inline bool is_eol(unsigned char c) { return c == '\n' || c == '\r'; }
inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
inline bool is_quote(unsigned char c) { return c == '"' || c == '\''; }
inline bool is_base64(unsigned char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }

// Where a bare value that stands inside a line ends (URL queries, flow
// mappings, arguments).
inline bool ends_inline_value(unsigned char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case ',': case ';': case '&': case ')': case '}': case ']':
        case '"': case '\'': case '<': case '>': case '`': case '#':
            return true;
        default:
            return false;
    }
}

// The three bytes at which a rule can start. Each rule gets one bit: its
// sets of first, second and third bytes (each widened to the product of its
// low and high half-bytes, which the vector code tests; an empty set is any
// byte).
struct StartRule {
    const char* first;
    const char* second;
    const char* third;
};
constexpr StartRule kStartRules[16] = {
    // Credential words, in any letter case (bits 0-6).
    {"kK", "eE", "yY"},      // key
    {"bB", "eE", "aA"},      // bearer
    {"pPsS", "wW", "oOdD"},  // password, passwd, pwd
    {"pP", "hH", "rR"},      // passphrase
    {"oO", "kK", "eE"},      // token
    {"cC", "rR", "eE"},      // secret, credential
    {"aA", "uU", "tT"},      // auth
    // The line header (bit 7).
    {"F", "I", "L"},         // FILE:
    // Every file.
    {":", "/", "/"},         // scheme://
    {"-", "B", "E"},         // -----BEGIN
    {"k", "-", ""},          // sk-...
    {"gh", "hf", "pousr_"},  // ghp_..., gho_, ghu_, ghs_, ghr_, hf_...
    {"b", "_", "p"},         // github_pat_...
    {"gx", "lo", "px"},      // glpat-..., xoxb-...
    {"A", "KS", "I"},        // AKIA..., ASIA...
    {"I", "z", "a"},         // AIza...
};
constexpr uint16_t kCredentialBits = 0x7F;
constexpr uint16_t kHeaderBit = 0x80;

// Half-byte tables: bit b of lo[c & 15] & hi[c >> 4] is set when c may be
// the first (second, third) byte of rule b; `first`, `second` and `third`
// hold the same for every byte.
struct StartTables {
    uint8_t lo[3][2][16] = {}, hi[3][2][16] = {};
    uint16_t at[3][256] = {};
    constexpr StartTables() {
        for (int b = 0; b < 16; ++b) {
            int half = b / 8;
            auto bit = static_cast<uint8_t>(1u << (b % 8));
            const char* sets[3] = {kStartRules[b].first, kStartRules[b].second, kStartRules[b].third};
            for (int k = 0; k < 3; ++k) {
                if (!*sets[k]) {
                    for (int x = 0; x < 16; ++x) {
                        lo[k][half][x] |= bit;
                        hi[k][half][x] |= bit;
                    }
                }
                for (const char* c = sets[k]; *c; ++c) {
                    lo[k][half][static_cast<unsigned char>(*c) & 15] |= bit;
                    hi[k][half][static_cast<unsigned char>(*c) >> 4] |= bit;
                }
            }
        }
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 256; ++c)
                for (int half = 0; half < 2; ++half)
                    at[k][c] |= static_cast<uint16_t>((lo[k][half][c & 15] & hi[k][half][c >> 4]) << (8 * half));
    }
    constexpr uint16_t rules(unsigned char a, unsigned char b, unsigned char c) const {
        return at[0][a] & at[1][b] & at[2][c];
    }
};
constexpr StartTables kStarts;

// Every credential word holds the three bytes of a credential rule, in every
// letter case, so that no name that marks a credential is passed over.
constexpr bool every_word_stops() {
    for (std::string_view w : kx::cred::kCredentialWords) {
        bool stops = false;
        for (size_t i = 0; i + 2 < w.size() && !stops; ++i) {
            stops = true;
            for (int up = 0; up < 8; ++up) {
                auto a = static_cast<unsigned char>(w[i] - ((up & 1) ? 32 : 0));
                auto b = static_cast<unsigned char>(w[i + 1] - ((up & 2) ? 32 : 0));
                auto c = static_cast<unsigned char>(w[i + 2] - ((up & 4) ? 32 : 0));
                if ((kStarts.rules(a, b, c) & kCredentialBits) == 0) stops = false;
            }
        }
        if (!stops) return false;
    }
    return true;
}
static_assert(every_word_stops(), "a credential word holds none of the bytes at which the scan stops");
static_assert(kStarts.rules('F', 'I', 'L') == kHeaderBit, "the line header has a rule of its own");

// Every byte from 0x80 up stands in no rule's first or second set, and in a
// third set only where that set is any byte: the 64-byte path looks bytes
// below 0x80 up in tables of 128 entries and settles the others with these
// facts.
constexpr bool high_bytes_plain() {
    for (int c = 0x80; c < 0x100; ++c)
        if (kStarts.at[0][c] || kStarts.at[1][c] || kStarts.at[2][c] != kStarts.at[2][0x80]) return false;
    return true;
}
static_assert(high_bytes_plain(), "a rule names a byte from 0x80 up");

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KX_DIGEST_VECTOR 1
// One bit per byte of `blocks` blocks of 32 bytes (`t` holds two bytes more):
// set where the bytes of a rule start.
__attribute__((target("avx2"))) void start_masks_avx2(const char* t, size_t blocks, uint32_t* masks) {
#define KX_TABLE(k, lh, half) \
    _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kStarts.lh[k][half])))
    const __m256i a_lo0 = KX_TABLE(0, lo, 0), a_hi0 = KX_TABLE(0, hi, 0), a_lo1 = KX_TABLE(0, lo, 1),
                  a_hi1 = KX_TABLE(0, hi, 1);
    const __m256i b_lo0 = KX_TABLE(1, lo, 0), b_hi0 = KX_TABLE(1, hi, 0), b_lo1 = KX_TABLE(1, lo, 1),
                  b_hi1 = KX_TABLE(1, hi, 1);
    const __m256i c_lo0 = KX_TABLE(2, lo, 0), c_hi0 = KX_TABLE(2, hi, 0), c_lo1 = KX_TABLE(2, lo, 1),
                  c_hi1 = KX_TABLE(2, hi, 1);
#undef KX_TABLE
    const __m256i low = _mm256_set1_epi8(0x0F), zero = _mm256_setzero_si256();
    for (size_t k = 0; k < blocks; ++k, t += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 1));
        __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 2));
        __m256i x_lo = _mm256_and_si256(x, low), x_hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
        __m256i y_lo = _mm256_and_si256(y, low), y_hi = _mm256_and_si256(_mm256_srli_epi16(y, 4), low);
        __m256i z_lo = _mm256_and_si256(z, low), z_hi = _mm256_and_si256(_mm256_srli_epi16(z, 4), low);
        __m256i r0 = _mm256_and_si256(
            _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(a_lo0, x_lo), _mm256_shuffle_epi8(a_hi0, x_hi)),
                             _mm256_and_si256(_mm256_shuffle_epi8(b_lo0, y_lo), _mm256_shuffle_epi8(b_hi0, y_hi))),
            _mm256_and_si256(_mm256_shuffle_epi8(c_lo0, z_lo), _mm256_shuffle_epi8(c_hi0, z_hi)));
        __m256i r1 = _mm256_and_si256(
            _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(a_lo1, x_lo), _mm256_shuffle_epi8(a_hi1, x_hi)),
                             _mm256_and_si256(_mm256_shuffle_epi8(b_lo1, y_lo), _mm256_shuffle_epi8(b_hi1, y_hi))),
            _mm256_and_si256(_mm256_shuffle_epi8(c_lo1, z_lo), _mm256_shuffle_epi8(c_hi1, z_hi)));
        __m256i none = _mm256_cmpeq_epi8(_mm256_or_si256(r0, r1), zero);
        masks[k] = ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
    }
}

// The byte tables of the 128 values below 0x80, for the 64-byte path: rule
// bits 0-7 and 8-15 of each of the three positions.
struct AsciiTables {
    uint8_t at[3][2][128] = {};
    constexpr AsciiTables() {
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 128; ++c) {
                at[k][0][c] = static_cast<uint8_t>(kStarts.at[k][c] & 0xFF);
                at[k][1][c] = static_cast<uint8_t>(kStarts.at[k][c] >> 8);
            }
    }
};
constexpr AsciiTables kAscii;

// The same, 64 bytes at a time (`t` holds two bytes more): bytes below 0x80
// looked up in tables of 128 entries, the others settled as
// high_bytes_plain() says.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void start_masks_avx512(const char* t, size_t blocks,
                                                                                 uint64_t* masks) {
#define KX_TABLE(k, half, from) _mm512_loadu_si512(kAscii.at[k][half] + (from))
    const __m512i a0l = KX_TABLE(0, 0, 0), a0h = KX_TABLE(0, 0, 64), a1l = KX_TABLE(0, 1, 0), a1h = KX_TABLE(0, 1, 64);
    const __m512i b0l = KX_TABLE(1, 0, 0), b0h = KX_TABLE(1, 0, 64), b1l = KX_TABLE(1, 1, 0), b1h = KX_TABLE(1, 1, 64);
    const __m512i c0l = KX_TABLE(2, 0, 0), c0h = KX_TABLE(2, 0, 64), c1l = KX_TABLE(2, 1, 0), c1h = KX_TABLE(2, 1, 64);
#undef KX_TABLE
    const __m512i any0 = _mm512_set1_epi8(static_cast<char>(kStarts.at[2][0x80] & 0xFF));
    const __m512i any1 = _mm512_set1_epi8(static_cast<char>(kStarts.at[2][0x80] >> 8));
    for (size_t k = 0; k < blocks; ++k, t += 64) {
        __m512i x = _mm512_loadu_si512(t), y = _mm512_loadu_si512(t + 1), z = _mm512_loadu_si512(t + 2);
        __mmask64 z_high = _mm512_movepi8_mask(z);
        __m512i r0 = _mm512_and_si512(
            _mm512_and_si512(_mm512_permutex2var_epi8(a0l, x, a0h), _mm512_permutex2var_epi8(b0l, y, b0h)),
            _mm512_mask_blend_epi8(z_high, _mm512_permutex2var_epi8(c0l, z, c0h), any0));
        __m512i r1 = _mm512_and_si512(
            _mm512_and_si512(_mm512_permutex2var_epi8(a1l, x, a1h), _mm512_permutex2var_epi8(b1l, y, b1h)),
            _mm512_mask_blend_epi8(z_high, _mm512_permutex2var_epi8(c1l, z, c1h), any1));
        __m512i r = _mm512_or_si512(r0, r1);
        masks[k] = _mm512_test_epi8_mask(r, r) & ~(_mm512_movepi8_mask(x) | _mm512_movepi8_mask(y));
    }
}
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define KX_DIGEST_NEON 1
// Four bits per byte of `blocks` blocks of 16 bytes (`t` holds two bytes
// more), the top one of the four set where the bytes of a rule start.
void start_masks_neon(const char* t, size_t blocks, uint64_t* masks) {
    auto table = [](const uint8_t* p) { return vld1q_u8(p); };
    const uint8x16_t a_lo0 = table(kStarts.lo[0][0]), a_hi0 = table(kStarts.hi[0][0]), a_lo1 = table(kStarts.lo[0][1]),
                     a_hi1 = table(kStarts.hi[0][1]);
    const uint8x16_t b_lo0 = table(kStarts.lo[1][0]), b_hi0 = table(kStarts.hi[1][0]), b_lo1 = table(kStarts.lo[1][1]),
                     b_hi1 = table(kStarts.hi[1][1]);
    const uint8x16_t c_lo0 = table(kStarts.lo[2][0]), c_hi0 = table(kStarts.hi[2][0]), c_lo1 = table(kStarts.lo[2][1]),
                     c_hi1 = table(kStarts.hi[2][1]);
    const uint8x16_t low = vdupq_n_u8(0x0F);
    const auto* p = reinterpret_cast<const uint8_t*>(t);
    for (size_t k = 0; k < blocks; ++k, p += 16) {
        uint8x16_t x = vld1q_u8(p), y = vld1q_u8(p + 1), z = vld1q_u8(p + 2);
        uint8x16_t x_lo = vandq_u8(x, low), x_hi = vshrq_n_u8(x, 4);
        uint8x16_t y_lo = vandq_u8(y, low), y_hi = vshrq_n_u8(y, 4);
        uint8x16_t z_lo = vandq_u8(z, low), z_hi = vshrq_n_u8(z, 4);
        uint8x16_t r0 = vandq_u8(vandq_u8(vandq_u8(vqtbl1q_u8(a_lo0, x_lo), vqtbl1q_u8(a_hi0, x_hi)),
                                          vandq_u8(vqtbl1q_u8(b_lo0, y_lo), vqtbl1q_u8(b_hi0, y_hi))),
                                 vandq_u8(vqtbl1q_u8(c_lo0, z_lo), vqtbl1q_u8(c_hi0, z_hi)));
        uint8x16_t r1 = vandq_u8(vandq_u8(vandq_u8(vqtbl1q_u8(a_lo1, x_lo), vqtbl1q_u8(a_hi1, x_hi)),
                                          vandq_u8(vqtbl1q_u8(b_lo1, y_lo), vqtbl1q_u8(b_hi1, y_hi))),
                                 vandq_u8(vqtbl1q_u8(c_lo1, z_lo), vqtbl1q_u8(c_hi1, z_hi)));
        uint8x16_t hit = vtstq_u8(vorrq_u8(r0, r1), vorrq_u8(r0, r1));
        uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(hit), 4);
        masks[k] = vget_lane_u64(vreinterpret_u64_u8(nibbles), 0) & 0x8888888888888888ULL;
    }
}
#endif

// The rules that each pair of first and second bytes allows (index: first
// byte | second byte << 8).
const uint16_t* two_byte_rules() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> v(1 << 16);
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) v[a | (b << 8)] = kStarts.at[0][a] & kStarts.at[1][b];
        return v;
    }();
    return table.data();
}

// Calls stop(i) for every i of text [0, n) where the bytes of a rule start,
// in order, with the given instructions.
template <class Stop>
void for_each_start(const char* t, size_t n, Isa isa, Stop&& stop) {
    size_t i = 0;
#ifdef KX_DIGEST_VECTOR
    if (isa == Isa::avx512) {
        constexpr size_t kBlocks = 64;
        uint64_t masks[kBlocks];
        while (n - i > 65) {  // a block and the two bytes after it
            size_t blocks = std::min(kBlocks, (n - i - 2) / 64);
            start_masks_avx512(t + i, blocks, masks);
            for (size_t k = 0; k < blocks; ++k)
                for (uint64_t m = masks[k]; m; m &= m - 1) stop(i + 64 * k + static_cast<size_t>(__builtin_ctzll(m)));
            i += 64 * blocks;
        }
    } else if (isa == Isa::avx2) {
        constexpr size_t kBlocks = 128;
        uint32_t masks[kBlocks];
        while (n - i > 33) {
            size_t blocks = std::min(kBlocks, (n - i - 2) / 32);
            start_masks_avx2(t + i, blocks, masks);
            for (size_t k = 0; k < blocks; ++k)
                for (uint32_t m = masks[k]; m; m &= m - 1) stop(i + 32 * k + static_cast<size_t>(__builtin_ctz(m)));
            i += 32 * blocks;
        }
    }
#endif
#ifdef KX_DIGEST_NEON
    if (isa == Isa::neon) {
        constexpr size_t kBlocks = 256;
        uint64_t masks[kBlocks];
        while (n - i > 17) {
            size_t blocks = std::min(kBlocks, (n - i - 2) / 16);
            start_masks_neon(t + i, blocks, masks);
            for (size_t k = 0; k < blocks; ++k)
                for (uint64_t m = masks[k]; m; m &= m - 1)
                    stop(i + 16 * k + static_cast<size_t>(__builtin_ctzll(m)) / 4);
            i += 16 * blocks;
        }
    }
#endif
    // A byte at a time: the rules that the first two bytes allow, from one
    // table of every pair, then the third byte.
    const uint16_t* pairs = two_byte_rules();
    auto u = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
    for (; i + 2 < n; ++i)
        if (uint16_t r = pairs[u(i) | (u(i + 1) << 8)]; r && (r & kStarts.at[2][u(i + 2)])) stop(i);
    for (; i < n; ++i)
        if (kStarts.rules(u(i), i + 1 < n ? u(i + 1) : 0, 0)) stop(i);
}

bool is_python_path(std::string_view path) {
    auto ends = [&](std::string_view s) {
        if (path.size() < s.size()) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if ((path[path.size() - s.size() + i] | 0x20) != s[i]) return false;
        return true;
    };
    return ends(".py") || ends(".pyi");
}

class Scanner {
public:
    Scanner(std::string_view text, bool python) : t_(text.data()), n_(text.size()), python_(python) {}

    std::vector<Span> spans;

    void run() { for_each_start(t_, n_, best_isa(), [this](size_t i) { stop(i); }); }

    std::vector<size_t> headers;  // where "FILE: " stands

private:
    const char* t_;
    size_t n_;
    bool python_;
    size_t resume_ = 0;                   // where the rules found so far leave off
    size_t no_end_line_from_ = npos;      // no "-----END" at or after this position

    unsigned char u(size_t i) const { return static_cast<unsigned char>(t_[i]); }
    unsigned char at(size_t i) const { return i < n_ ? u(i) : 0; }

    // A stop of the scan at `i`. Every "FILE: " is noted, also within what a
    // rule has passed over; the other rules start where the last one left off.
    void stop(size_t i) {
        if (t_[i] == 'F') {
            if (starts(i, "FILE: ")) headers.push_back(i);
        } else if (i >= resume_) {
            resume_ = std::max(handle(i), i + 1);
        }
    }

    // The rules that can start at `i`; returns where scanning goes on.
    size_t handle(size_t i) {
        unsigned char c = u(i), d = at(i + 1);
        size_t r = npos;
        switch (c) {
            case ':':
                if (d == '/' && at(i + 2) == '/') return url(i);
                return i + 1;
            case '-':
                if (d == 'B' && i >= 4 && starts(i - 4, "-----BEGIN ")) return private_key(i - 4);
                return i + 1;
            case 'k':
                if (d == '-' && i >= 1 && t_[i - 1] == 's') r = token(i - 1, i + 2, word_dash, 20);  // sk-...
                break;
            case 'g':
                if (d == 'h' && one_of(at(i + 2), "pousr") && at(i + 3) == '_')
                    r = token(i, i + 4, alnum, 30);  // ghp_, gho_, ghu_, ghs_, ghr_
                else if (d == 'l' && starts(i, "glpat-"))
                    r = token(i, i + 6, word_dash, 20);
                break;
            case 'b':
                if (d == '_' && i >= 5 && starts(i - 5, "github_pat_")) r = token(i - 5, i + 6, word, 30);
                break;
            case 'h':
                if (d == 'f' && at(i + 2) == '_') r = token(i, i + 3, alnum, 30);  // hf_...
                break;
            case 'x':
                if (d == 'o' && at(i + 2) == 'x' && one_of(at(i + 3), "bpaers") && at(i + 4) == '-')
                    r = token(i, i + 5, alnum_dash, 10);  // xoxb-...
                break;
            case 'A':
                if ((d == 'K' || d == 'S') && at(i + 2) == 'I' && at(i + 3) == 'A') r = aws_key(i);
                break;
            case 'I':
                if (d == 'z' && i >= 1 && t_[i - 1] == 'A' && at(i + 2) == 'a') r = token(i - 1, i + 3, word_dash, 30);
                break;
            default:
                break;
        }
        if (r != npos) return r;
        if ((kStarts.rules(c, d, at(i + 2)) & kCredentialBits) == 0) return i + 1;
        return python_ ? py_name(i) : text_name(i);
    }

    static bool one_of(unsigned char c, const char* set) { return c && std::strchr(set, c); }

    bool starts(size_t i, std::string_view s) const {
        return n_ - i >= s.size() && std::memcmp(t_ + i, s.data(), s.size()) == 0;
    }

    void push(size_t b, size_t e) {
        if (e > n_) e = n_;
        if (e > b) spans.push_back({b, e});
    }

    bool names(size_t b, size_t e) const { return kx::cred::names_credential(std::string_view(t_ + b, e - b)); }

    size_t line_end(size_t i) const {
        while (i < n_ && !is_eol(u(i))) ++i;
        return i;
    }
    // The start of the next line after the line break at `i` (or `i` at the end).
    size_t after_eol(size_t i) const {
        if (i < n_ && t_[i] == '\r') ++i;
        if (i < n_ && t_[i] == '\n') ++i;
        return i;
    }
    size_t skip_blanks(size_t i) const {
        while (i < n_ && is_blank(u(i))) ++i;
        return i;
    }
    size_t skip_blanks_back(size_t i) const {
        while (i > 0 && is_blank(u(i - 1))) --i;
        return i;
    }

    // "Bearer <token>": the token (of 16 characters or more) after the
    // credential word, in any text. `i` is the word's start when it is one,
    // `e` the end of the name that holds it.
    size_t bearer(size_t i, size_t e) {
        if (e != i + 6 || (i > 0 && is_key_char(u(i - 1))) || at(e) != ' ') return npos;
        for (size_t k = 0; k < 6; ++k)
            if ((t_[i + k] | 0x20) != "bearer"[k]) return npos;
        size_t b = e + 1, t = b;
        while (t < n_ && (is_alnum(u(t)) || one_of(at(t), "-._~+/"))) ++t;
        while (t < n_ && t_[t] == '=') ++t;
        if (t - b < 16) return npos;
        push(b, t);
        return t;
    }

    // ---- Python

    // Skips blanks and backslash line continuations; with `lines`, also line
    // breaks and comments (inside parentheses).
    size_t py_skip(size_t i, bool lines) const {
        for (;;) {
            unsigned char c = at(i);
            if (c == ' ' || c == '\t' || c == '\f') {
                ++i;
            } else if (c == '\\' && is_eol(at(i + 1))) {
                i = after_eol(i + 1);
            } else if (lines && is_eol(c)) {
                i = after_eol(i);
            } else if (lines && c == '#') {
                i = line_end(i);
            } else {
                return i;
            }
        }
    }

    // A string literal (with its prefix) that starts at `j`: its body [b, e)
    // and the position after its closing quote.
    bool py_literal(size_t j, size_t& b, size_t& e, size_t& after) const {
        size_t k = j;
        bool fstring = false;
        while (k < n_ && k - j < 2) {
            unsigned char c = static_cast<unsigned char>(t_[k] | 0x20);
            if (c != 'r' && c != 'b' && c != 'u' && c != 'f' && c != 't') break;
            if (c == 'f' || c == 't') fstring = true;
            ++k;
        }
        unsigned char q = at(k);
        if (!is_quote(q)) return false;
        bool triple = at(k + 1) == q && at(k + 2) == q;
        b = k + (triple ? 3 : 1);
        size_t p = b;
        int depth = 0;  // replacement fields of an f-string
        while (p < n_) {
            unsigned char c = u(p);
            if (c == '\\') {
                p += 2;
                continue;
            }
            if (fstring) {
                if (c == '{') {
                    if (depth == 0 && at(p + 1) == '{') {
                        p += 2;  // "{{" is a brace of the text
                        continue;
                    }
                    ++depth;
                    ++p;
                    continue;
                }
                if (c == '}') {
                    if (depth > 0) --depth;
                    ++p;
                    continue;
                }
                if (depth > 0 && is_quote(c)) {
                    // A string inside a replacement field.
                    size_t r = p + 1;
                    while (r < n_ && u(r) != c && !is_eol(u(r)))
                        ++r;
                    p = (r < n_ && u(r) == c) ? r + 1 : r;
                    continue;
                }
            }
            if (c == q) {
                if (!triple) {
                    e = p;
                    after = p + 1;
                    return true;
                }
                if (at(p + 1) == q && at(p + 2) == q) {
                    e = p;
                    after = p + 3;
                    return true;
                }
            } else if (!triple && is_eol(c)) {
                e = after = p;  // unterminated: the line ends it
                return true;
            }
            ++p;
        }
        e = after = n_;
        return true;
    }

    // The value of a binding whose "=" (or ":") is at `op`: when it is a
    // string literal (perhaps in parentheses, perhaps the value of a chain
    // `a = b = "..."`), redacts it and the literals written right after it
    // (implicit concatenation) and returns the position after the last one;
    // else npos.
    size_t py_value(size_t op, bool chain) {
        size_t j = op + 1;
        for (int links = 0; links < 8; ++links) {
            j = py_skip(j, false);
            int parens = 0;
            while (at(j) == '(') {
                ++parens;
                j = py_skip(j + 1, true);
            }
            size_t b, e, after;
            if (py_literal(j, b, e, after)) {
                for (;;) {
                    push(b, e);
                    size_t k = py_skip(after, parens > 0);
                    size_t b2, e2, after2;
                    if (!py_literal(k, b2, e2, after2)) return after;
                    b = b2;
                    e = e2;
                    after = after2;
                }
            }
            if (!chain || parens) return npos;
            // Another target: name(.name)* =
            size_t k = j;
            while (k < n_ && (is_ident(u(k)) || t_[k] == '.')) ++k;
            if (k == j) return npos;
            k = skip_blanks(k);
            if (at(k) != '=' || at(k + 1) == '=') return npos;
            j = k + 1;
        }
        return npos;
    }

    // The first "=" of an annotated binding after its ":" at `colon`: on the
    // same line, within a short plain annotation (names, dots, subscripts);
    // with `param`, before the parameter's "," or ")".
    size_t py_annotation_end(size_t colon, bool param) const {
        int depth = 0;
        size_t limit = std::min(n_, colon + 160);  // an annotation is short
        for (size_t p = colon + 1; p < limit; ++p) {
            unsigned char c = u(p);
            if (is_eol(c) || c == '#') return npos;
            if (c == '(' || c == '{') {
                return npos;  // a call or a display: no plain annotation
            } else if (c == '[') {
                ++depth;
            } else if (c == ']' || c == ')' || c == '}') {
                if (depth == 0) return npos;
                --depth;
            } else if (c == ',' && depth == 0 && param) {
                return npos;
            } else if (c == '=' && depth == 0) {
                unsigned char pv = u(p - 1);
                if (at(p + 1) == '=' || pv == '!' || pv == '<' || pv == '>' || pv == '=') return npos;
                return p;
            } else if (is_quote(c)) {
                return npos;
            }
        }
        return npos;
    }

    // A name in Python text holding three bytes of a credential word at `i`: a
    // target or keyword bound to a literal (name = "...", obj.name = "...",
    // name: type = "...", f(name="..."), name := "..."), a string key bound
    // to one ({"name": "..."}, env["name"] = "...").
    size_t py_name(size_t i) {
        // What follows the name decides first: most names are followed by
        // nothing that binds them.
        size_t e = i;
        while (e < n_ && is_ident(u(e))) ++e;
        if (size_t r = bearer(i, e); r != npos) return r;
        if (at(e) == '-' || at(e) == '.') {
            // Perhaps a string key with more than an identifier in it: "x-api-key".
            size_t k = e;
            while (k < n_ && is_key_char(u(k))) ++k;
            if (is_quote(at(k))) e = k;
        }
        size_t q = skip_blanks(e);
        unsigned char c = at(q);
        if (c != '=' && c != ':' && !is_quote(c)) return e;
        size_t s = i;
        if (is_quote(c)) {
            // "name" as a dictionary key or a subscript.
            while (s > 0 && is_key_char(u(s - 1))) --s;
            if (q != e || s == 0 || u(s - 1) != c) return e;
            size_t r = npos;
            q = skip_blanks(e + 1);
            if (at(q) == ']') {
                q = skip_blanks(q + 1);
                if (at(q) == '=' && at(q + 1) != '=' && names(s, e)) r = py_value(q, true);
            } else if (at(q) == ':' && at(q + 1) != '=' && names(s, e)) {
                r = py_value(q, false);
            }
            return r == npos ? e + 1 : r;
        }
        while (s > 0 && is_ident(u(s - 1))) --s;
        size_t op = npos;
        if (c == '=' && at(q + 1) != '=') {
            op = q;
        } else if (c == ':' && at(q + 1) == '=') {
            op = q + 1;  // :=
        } else if (c == ':') {
            // An annotation: of a statement's target (name.attr: type = ...)
            // or of a parameter (def f(name: type = ...)).
            size_t p = s;
            while (p > 0 && (is_ident(u(p - 1)) || t_[p - 1] == '.')) --p;
            size_t before = skip_blanks_back(p);
            bool statement = before == 0 || is_eol(u(before - 1));
            bool param = !statement && (t_[before - 1] == '(' || t_[before - 1] == ',');
            if (statement || param) op = py_annotation_end(q, param);
        }
        if (op == npos || !names(s, e)) return e;
        size_t r = py_value(op, c == '=');
        return r == npos ? e : r;
    }

    // ---- key/value pairs of configuration and other text
    // A bare scalar that is no text: a number, a boolean, null.
    bool plain_constant(size_t b, size_t e) const {
        std::string_view v(t_ + b, e - b);
        static constexpr std::string_view kWords[] = {"true", "false", "null", "none", "nil", "yes",
                                                      "no",   "on",    "off",  "~"};
        for (std::string_view w : kWords) {
            if (w.size() != v.size()) continue;
            bool same = true;
            for (size_t i = 0; i < w.size() && same; ++i) same = (v[i] | 0x20) == w[i] || v[i] == w[i];
            if (same) return true;
        }
        size_t p = 0;
        if (p < v.size() && (v[p] == '-' || v[p] == '+')) ++p;
        if (p == v.size()) return false;
        if (v.size() - p > 2 && v[p] == '0' && (v[p + 1] | 0x20) == 'x') {
            for (size_t q = p + 2; q < v.size(); ++q)
                if (!is_digit(v[q]) && !((v[q] | 0x20) >= 'a' && (v[q] | 0x20) <= 'f') && v[q] != '_') return false;
            return true;
        }
        bool digits = false, exp = false;
        for (; p < v.size(); ++p) {
            unsigned char c = static_cast<unsigned char>(v[p]);
            if (is_digit(c)) {
                digits = true;
            } else if (c == '_' || c == '.') {
            } else if ((c | 0x20) == 'e' && digits && !exp) {
                exp = true;
                if (p + 1 < v.size() && (v[p + 1] == '-' || v[p + 1] == '+')) ++p;
            } else {
                return false;
            }
        }
        return digits;
    }

    // The lines of a YAML block scalar ("key: |") under a key at column
    // `col`: from the next line while lines are blank or indented deeper.
    size_t yaml_block(size_t eol, size_t col) {
        size_t first = npos, last = npos;
        size_t p = after_eol(eol);
        while (p < n_) {
            size_t le = line_end(p);
            size_t s = skip_blanks(p);
            if (s < le) {
                if (s - p <= col) break;
                if (first == npos) first = s;
                last = le;
            }
            if (le >= n_) break;
            p = after_eol(le);
        }
        if (first == npos) return after_eol(eol);
        push(first, last);
        return last;
    }

    // The items of a YAML sequence under a credential key at column `col`
    // ("api_keys:" then "- sk-..." lines), up to the first line that is no
    // such item: a mapping item or anything else is left to its own keys.
    void yaml_items(size_t eol, size_t col) {
        size_t p = after_eol(eol);
        size_t item_col = npos;
        while (p < n_) {
            size_t s = skip_blanks(p);
            size_t q = s;
            while (q < n_ && !is_eol(u(q)) && t_[q] != ':') ++q;
            if (at(q) == ':') return;  // a mapping (or no plain item)
            size_t le = line_end(q);
            if (s < le && t_[s] != '#') {
                size_t ind = s - p;
                bool item = t_[s] == '-' && (s + 1 == le || is_blank(at(s + 1)));
                if (!item || ind < col || (item_col != npos && ind != item_col)) return;
                item_col = ind;
                size_t v = skip_blanks(s + 1);
                if (v < le) value(v, true, false, 0);
            }
            if (le >= n_) return;
            p = after_eol(le);
        }
    }

    // Redacts the value that starts at or after `j` (blanks first); `line`:
    // the pair stands alone on its line, so a bare value runs to the end of
    // the line (less a comment); `colon`: the pair is "key: value" (YAML
    // block scalars and sequences apply). Returns where scanning goes on.
    size_t value(size_t j, bool line, bool colon, size_t col) {
        size_t p = skip_blanks(j);
        unsigned char v = at(p);
        if (p >= n_ || is_eol(v) || (line && v == '#')) {
            if (line && colon) yaml_items(line_end(p), col);
            return p;
        }
        if (is_quote(v)) {
            if (at(p + 1) == v && at(p + 2) == v) {
                // A triple-quoted (TOML) string, over as many lines as it takes.
                size_t e = p + 3;
                while (e < n_ && !(u(e) == v && at(e + 1) == v && at(e + 2) == v))
                    e += (t_[e] == '\\' && v == '"') ? 2 : 1;
                push(p + 3, e);
                return e + 3;
            }
            size_t e = p + 1;
            while (e < n_ && !is_eol(u(e))) {
                unsigned char c = u(e);
                if (c == '\\' && v == '"' && !is_eol(at(e + 1))) {
                    e += 2;
                    continue;
                }
                if (c == v) {
                    if (v == '\'' && at(e + 1) == '\'') {
                        e += 2;
                        continue;
                    }
                    break;
                }
                ++e;
            }
            if (e > n_) e = n_;
            push(p + 1, e);
            return e + 1;
        }
        if (v == '\\' && is_quote(at(p + 1))) {
            // A quoted value inside a quoted text: \"value\" (a notebook cell, JSON in JSON).
            unsigned char q = at(p + 1);
            size_t e = p + 2;
            while (e < n_ && !is_eol(u(e)) && !(t_[e] == '\\' && at(e + 1) == q)) {
                if (t_[e] == '\\') ++e;
                ++e;
            }
            if (e > n_) e = n_;
            push(p + 2, e);
            return e;
        }
        if (v == '`') {
            size_t e = p + 1;
            while (e < n_ && t_[e] != '`' && !is_eol(u(e))) ++e;
            push(p + 1, e);
            return e + 1;
        }
        if (v == '[') {
            // A sequence on one line: all of it.
            size_t le = line_end(p);
            const void* close = std::memchr(t_ + p, ']', le - p);
            size_t e = close ? static_cast<size_t>(static_cast<const char*>(close) - t_) : le;
            push(p + 1, e);
            return e;
        }
        if (v == '{') return p;  // its pairs are found on their own
        size_t le = line_end(p);
        if (line && colon && (v == '|' || v == '>')) {
            size_t q = p + 1;
            while (q < le && (t_[q] == '+' || t_[q] == '-' || is_digit(u(q)))) ++q;
            q = skip_blanks(q);
            if (q == le || t_[q] == '#') return yaml_block(le, col);
        }
        size_t e = p;
        if (line) {
            for (e = p; e < le; ++e)
                if (t_[e] == '#' && is_blank(u(e - 1))) break;
            while (e > p && is_blank(u(e - 1))) --e;
        } else {
            while (e < n_ && !ends_inline_value(u(e))) ++e;
        }
        if (e == p || plain_constant(p, e)) return e;
        push(p, e);
        return e;
    }

    // A key in other text holding three bytes of a credential word at `i`:
    // "key = value", "key: value", "export KEY=value", "?key=value",
    // "\"key\": value", "{key: value}", "KEY := value".
    size_t text_name(size_t i) {
        // What follows the key decides first: most words are followed by
        // nothing that makes them a key.
        size_t e = i;
        while (e < n_ && is_key_char(u(e))) ++e;
        if (size_t r = bearer(i, e); r != npos) return r;
        unsigned char q = at(e);
        size_t after = e;
        if (is_quote(q)) {
            after = e + 1;
        } else if (q == '\\' && at(e + 1) == '"') {
            after = e + 2;  // \"key\" in a quoted text
            q = '"';
        } else {
            q = 0;
        }
        size_t p = skip_blanks(after);
        unsigned char c = at(p);
        if (c != '=' && c != ':' && c != '?') return after;
        size_t s = i;
        while (s > 0 && is_key_char(u(s - 1))) --s;
        size_t start = s;
        bool quoted = false;
        if (q) {
            // The key must be quoted on both sides.
            if (s == 0 || u(s - 1) != q) return after;
            if (after == e + 2 && !(s >= 2 && t_[s - 2] == '\\')) return after;
            start = after == e + 2 ? s - 2 : s - 1;
            quoted = true;
        }
        bool colon = false;
        if (c == '=') {
            unsigned char nx = at(p + 1);
            if (nx == '=' || nx == '>' || nx == '~') return after;
        } else if (at(p + 1) == '=') {
            ++p;  // Makefile ":=" and "?="
        } else if (c == ':' && at(p + 1) != ':') {
            colon = true;
        } else {
            return after;
        }
        // Does the pair stand alone on its line (after indentation, a shell
        // "export" or a list marker)? Looked at backwards from the key, so
        // that a long line is not read again for every key on it.
        auto word_before = [&](size_t k, std::string_view w) {
            return k >= w.size() && std::memcmp(t_ + k - w.size(), w.data(), w.size()) == 0 &&
                   (k == w.size() || is_blank(u(k - w.size() - 1)) ||
                    is_eol(u(k - w.size() - 1)));
        };
        size_t k = skip_blanks_back(start);
        for (std::string_view w : {std::string_view("export"), std::string_view("set")})
            if (k != start && word_before(k, w)) {
                k = skip_blanks_back(k - w.size());
                break;
            }
        if (k != start && word_before(k, "-")) k = skip_blanks_back(k - 1);
        bool line = k == 0 || is_eol(u(k - 1));
        if (colon && !quoted) {
            unsigned char nx = at(p + 1);
            if (line) {
                if (nx == '/') return after;
            } else {
                // Within a line, a bare "key:" only opens a flow mapping entry.
                size_t b = skip_blanks_back(start);
                if (b == 0 || (t_[b - 1] != '{' && t_[b - 1] != ',')) return after;
                if (!(nx == 0 || is_blank(nx) || is_eol(nx))) return after;
            }
        }
        if (!names(s, e)) return after;
        return std::max(after, value(p + 1, line, colon, start - k));
    }

    // ---- rules for every file

    // scheme://user:password@host: the password.
    size_t url(size_t i) {
        if (i == 0 || !is_alnum(u(i - 1))) return i + 3;
        size_t a = i + 3, p = a, at_sign = npos;
        for (; p < n_; ++p) {
            unsigned char c = u(p);
            if (c == '@') {
                at_sign = p;
                continue;
            }
            if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '`' || c == '<' ||
                c == '>' || c == '\\' || c == '(' || c == ')' || c == '{' || c == '}' || c == 0x7F)
                break;
        }
        if (at_sign == npos) return i + 3;
        const void* colon = std::memchr(t_ + a, ':', at_sign - a);
        if (colon) push(static_cast<size_t>(static_cast<const char*>(colon) - t_) + 1, at_sign);
        return at_sign + 1;
    }

    // A token: `start` is its first byte, `body` the first after its prefix;
    // npos when there is none.
    template <class Cls>
    size_t token(size_t start, size_t body, Cls cls, size_t min_len) {
        if (start > 0) {
            unsigned char pv = u(start - 1);
            if (is_alnum(pv) || pv == '_') return npos;
        }
        size_t e = body;
        while (e < n_ && cls(u(e))) ++e;
        if (e - body < min_len) return npos;
        push(start, e);
        return e;
    }

    static bool word_dash(unsigned char c) { return is_alnum(c) || c == '_' || c == '-'; }
    static bool alnum_dash(unsigned char c) { return is_alnum(c) || c == '-'; }
    static bool alnum(unsigned char c) { return is_alnum(c); }
    static bool word(unsigned char c) { return is_alnum(c) || c == '_'; }

    // AWS access key identifiers: AKIA or ASIA and exactly 16 upper-case
    // letters or digits.
    size_t aws_key(size_t i) {
        if (i > 0 && is_alnum(u(i - 1))) return npos;
        size_t e = i + 4;
        while (e < n_ && e < i + 20 && is_upper_alnum(u(e))) ++e;
        if (e != i + 20 || is_alnum(at(e))) return npos;
        push(i, e);
        return e;
    }

    // -----BEGIN ... PRIVATE KEY----- ... -----END ...: the body.
    size_t private_key(size_t i) {
        // The header line: "-----BEGIN <label>-----", the label naming a private key.
        size_t h = i + 11, limit = std::min(n_, h + 100), close = npos;
        for (size_t p = h; p + 5 <= limit && !is_eol(u(p)); ++p)
            if (std::memcmp(t_ + p, "-----", 5) == 0) {
                close = p;
                break;
            }
        if (close == npos) return h;
        if (std::string_view(t_ + h, close - h).find("PRIVATE KEY") == npos) return close + 5;
        size_t body = close + 5;
        if (is_eol(at(body))) body = after_eol(body);
        size_t end = npos;
        if (no_end_line_from_ == npos || body < no_end_line_from_) {
            end = std::string_view(t_, n_).find("-----END", body);
            if (end == npos) no_end_line_from_ = body;
        }
        if (end != npos) {
            push(body, end);
            return end;
        }
        // No end line: the lines of key material that follow.
        size_t p = body, last = body;
        while (p < n_) {
            size_t q = p;
            while (q < n_ && (is_base64(u(q)) || is_blank(u(q))))
                ++q;
            if (q == p || (q < n_ && !is_eol(u(q)))) break;
            last = q;
            p = after_eol(q);
        }
        push(body, last);
        return std::max(last, close + 5);
    }
};

// True when `p` begins a line: at the start, or after a line break of any
// kind that a line splitter knows (\n, \r, \v, \f, \x1c-\x1e, U+0085, U+2028,
// U+2029).
bool line_begins(std::string_view s, size_t p) {
    if (p == 0) return true;
    unsigned char c = static_cast<unsigned char>(s[p - 1]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return true;
    if (c == 0x85 && p >= 2 && static_cast<unsigned char>(s[p - 2]) == 0xC2) return true;
    if ((c == 0xA8 || c == 0xA9) && p >= 3 && static_cast<unsigned char>(s[p - 2]) == 0x80 &&
        static_cast<unsigned char>(s[p - 3]) == 0xE2)
        return true;
    return false;
}

}  // namespace

bool detail::isa_available(Isa isa) {
#ifdef KX_DIGEST_VECTOR
    if (isa == Isa::avx512)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
    if (isa == Isa::avx2) return __builtin_cpu_supports("avx2");
#endif
#ifdef KX_DIGEST_NEON
    if (isa == Isa::neon) return true;
#endif
    return isa == Isa::bytes;
}

Isa detail::best_isa() {
    static const Isa best = isa_available(Isa::avx512) ? Isa::avx512
                            : isa_available(Isa::avx2) ? Isa::avx2
                            : isa_available(Isa::neon) ? Isa::neon
                                                       : Isa::bytes;
    return best;
}

std::vector<size_t> detail::scan_stops(std::string_view text, Isa isa) {
    std::vector<size_t> stops;
    for_each_start(text.data(), text.size(), isa, [&](size_t i) { stops.push_back(i); });
    return stops;
}

void append_escaped(std::string_view text, std::string& out) {
    static constexpr std::string_view kHeader = "FILE: ";
    size_t pos = 0;
    size_t from = 0;
    for (;;) {
        size_t hit = text.find(kHeader, from);
        if (hit == npos) break;
        if (line_begins(text, hit)) {
            out.append(text.data() + pos, hit - pos);
            out.push_back('\\');
            pos = hit;
        }
        from = hit + kHeader.size();
    }
    out.append(text.data() + pos, text.size() - pos);
}

void append_file_text(std::string_view path, std::string_view text, std::string& out) {
    Scanner scan(text, is_python_path(path));
    scan.run();
    std::vector<Span>& spans = scan.spans;
    const std::vector<size_t>& headers = scan.headers;
    if (spans.empty() && headers.empty()) {
        out.append(text);
        return;
    }
    auto before = [](const Span& a, const Span& b) { return a.b < b.b; };
    if (!std::is_sorted(spans.begin(), spans.end(), before)) std::sort(spans.begin(), spans.end(), before);
    size_t h = 0;  // the next header to look at
    // Copies text [from, to), which follows a replaced value when `after_value`,
    // with a backslash before each "FILE: " that begins a line.
    auto copy = [&](size_t from, size_t to, bool after_value) {
        for (; h < headers.size() && headers[h] < to; ++h) {
            size_t p = headers[h];
            if (p < from) continue;  // within a replaced value
            bool begins;
            if (p == from && after_value)
                begins = out.back() == '\n' || out.back() == '\r';
            else
                begins = line_begins(text, p);
            if (!begins) continue;
            out.append(text.data() + from, p - from);
            out.push_back('\\');
            from = p;
        }
        out.append(text.data() + from, to - from);
    };
    size_t pos = 0;
    bool after_value = false;
    for (size_t i = 0; i < spans.size();) {
        size_t b = spans[i].b, e = spans[i].e;
        for (++i; i < spans.size() && spans[i].b <= e; ++i) e = std::max(e, spans[i].e);
        if (b < pos) b = pos;
        copy(pos, b, after_value);
        out.append(kx::cred::kRedacted);
        // The value's line breaks stay, so that every line keeps its number.
        for (size_t k = b; k < e; ++k)
            if (text[k] == '\n' || text[k] == '\r') out.push_back(text[k]);
        pos = e;
        after_value = true;
    }
    copy(pos, text.size(), after_value);
}

}  // namespace kx::pipeline::digest
