// The scan for the rules of any text, and the rules.
#include "text_secrets.hpp"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace kx::cred {

namespace {

constexpr size_t npos = std::string_view::npos;

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
inline bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
inline bool is_upper_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); }
// Identifier bytes (a byte of a non-ASCII character counts).
inline bool is_ident(unsigned char c) { return is_alnum(c) || c == '_' || c >= 0x80; }
// Bytes of a bare configuration key.
inline bool is_key_char(unsigned char c) { return is_ident(c) || c == '-' || c == '.'; }
inline bool is_eol(unsigned char c) { return c == '\n' || c == '\r'; }
inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
inline bool is_base64(unsigned char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }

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
#define KX_TEXT_VECTOR 1
// One bit per byte of `blocks` blocks of 32 bytes (`t` holds two bytes more):
// set where the bytes of a rule start.
__attribute__((target("avx2"))) void start_masks_avx2(const char* t, size_t blocks, uint64_t* masks) {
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
struct Avx512Tables {
    __m512i a0l, a0h, a1l, a1h, b0l, b0h, b1l, b1h, c0l, c0h, c1l, c1h, any0, any1;
};

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline Avx512Tables avx512_tables() {
#define KX_TABLE(k, half, from) _mm512_loadu_si512(kAscii.at[k][half] + (from))
    return {KX_TABLE(0, 0, 0), KX_TABLE(0, 0, 64), KX_TABLE(0, 1, 0), KX_TABLE(0, 1, 64),
            KX_TABLE(1, 0, 0), KX_TABLE(1, 0, 64), KX_TABLE(1, 1, 0), KX_TABLE(1, 1, 64),
            KX_TABLE(2, 0, 0), KX_TABLE(2, 0, 64), KX_TABLE(2, 1, 0), KX_TABLE(2, 1, 64),
            _mm512_set1_epi8(static_cast<char>(kStarts.at[2][0x80] & 0xFF)),
            _mm512_set1_epi8(static_cast<char>(kStarts.at[2][0x80] >> 8))};
#undef KX_TABLE
}

// The start mask of 64 positions whose bytes are x, the bytes after them y
// and the bytes after those z.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline uint64_t avx512_mask(const Avx512Tables& b, __m512i x,
                                                                                      __m512i y, __m512i z) {
    __mmask64 z_high = _mm512_movepi8_mask(z);
    __m512i r0 = _mm512_and_si512(
        _mm512_and_si512(_mm512_permutex2var_epi8(b.a0l, x, b.a0h), _mm512_permutex2var_epi8(b.b0l, y, b.b0h)),
        _mm512_mask_blend_epi8(z_high, _mm512_permutex2var_epi8(b.c0l, z, b.c0h), b.any0));
    __m512i r1 = _mm512_and_si512(
        _mm512_and_si512(_mm512_permutex2var_epi8(b.a1l, x, b.a1h), _mm512_permutex2var_epi8(b.b1l, y, b.b1h)),
        _mm512_mask_blend_epi8(z_high, _mm512_permutex2var_epi8(b.c1l, z, b.c1h), b.any1));
    __m512i r = _mm512_or_si512(r0, r1);
    return _mm512_test_epi8_mask(r, r) & ~(_mm512_movepi8_mask(x) | _mm512_movepi8_mask(y));
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void start_masks_avx512(const char* t, size_t blocks,
                                                                                 uint64_t* masks) {
    const Avx512Tables tables = avx512_tables();
    for (size_t k = 0; k < blocks; ++k, t += 64)
        masks[k] = avx512_mask(tables, _mm512_loadu_si512(t), _mm512_loadu_si512(t + 1), _mm512_loadu_si512(t + 2));
}

// Bytes past the end read as zero bytes, which start no rule and end one as
// the end of the text does.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint64_t end_mask_avx512(const char* t, size_t rest) {
    auto first = [](size_t k) { return k >= 64 ? ~__mmask64(0) : (__mmask64(1) << k) - 1; };
    const Avx512Tables tables = avx512_tables();
    __m512i x = _mm512_maskz_loadu_epi8(first(rest), t);
    __m512i y = rest > 1 ? _mm512_maskz_loadu_epi8(first(rest - 1), t + 1) : _mm512_setzero_si512();
    __m512i z = rest > 2 ? _mm512_maskz_loadu_epi8(first(rest - 2), t + 2) : _mm512_setzero_si512();
    return avx512_mask(tables, x, y, z) & first(rest);
}
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define KX_TEXT_NEON 1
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


}  // namespace

void detail::start_masks(Isa isa, const char* t, size_t blocks, uint64_t* masks) {
#ifdef KX_TEXT_VECTOR
    if (isa == Isa::avx512) return start_masks_avx512(t, blocks, masks);
    if (isa == Isa::avx2) return start_masks_avx2(t, blocks, masks);
#endif
#ifdef KX_TEXT_NEON
    if (isa == Isa::neon) return start_masks_neon(t, blocks, masks);
#endif
    (void)isa, (void)t, (void)blocks, (void)masks;
}

uint64_t detail::end_mask(const char* t, size_t rest) {
#ifdef KX_TEXT_VECTOR
    return end_mask_avx512(t, rest);
#else
    (void)t, (void)rest;
    return 0;
#endif
}

const uint16_t* detail::two_byte_rules() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> v(1 << 16);
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) v[a | (b << 8)] = kStarts.at[0][a] & kStarts.at[1][b];
        return v;
    }();
    return table.data();
}

bool isa_available(Isa isa) {
#ifdef KX_TEXT_VECTOR
    if (isa == Isa::avx512)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
    if (isa == Isa::avx2) return __builtin_cpu_supports("avx2");
#endif
#ifdef KX_TEXT_NEON
    if (isa == Isa::neon) return true;
#endif
    return isa == Isa::bytes;
}

Isa best_isa() {
    static const Isa best = isa_available(Isa::avx512) ? Isa::avx512
                            : isa_available(Isa::avx2) ? Isa::avx2
                            : isa_available(Isa::neon) ? Isa::neon
                                                       : Isa::bytes;
    return best;
}

std::vector<size_t> scan_stops(std::string_view text, Isa isa) {
    std::vector<size_t> stops;
    for_each_start(text.data(), text.size(), isa, [&](size_t i) { stops.push_back(i); });
    return stops;
}

// ---- the rules

bool TextRules::starts(size_t i, std::string_view s) const {
    return n_ - i >= s.size() && std::memcmp(t_ + i, s.data(), s.size()) == 0;
}

size_t TextRules::line_end(size_t i) const {
    while (i < n_ && !is_eol(u(i))) ++i;
    return i;
}

size_t TextRules::after_eol(size_t i) const {
    if (i < n_ && t_[i] == '\r') ++i;
    if (i < n_ && t_[i] == '\n') ++i;
    return i;
}

size_t TextRules::skip_blanks(size_t i) const {
    while (i < n_ && is_blank(u(i))) ++i;
    return i;
}

size_t TextRules::skip_blanks_back(size_t i) const {
    while (i > 0 && is_blank(u(i - 1))) --i;
    return i;
}

bool TextRules::one_of(unsigned char c, const char* set) { return c && std::strchr(set, c); }

namespace {
bool word_dash(unsigned char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool alnum_dash(unsigned char c) { return is_alnum(c) || c == '-'; }
bool alnum(unsigned char c) { return is_alnum(c); }
bool word(unsigned char c) { return is_alnum(c) || c == '_'; }
}  // namespace

size_t TextRules::any_text(size_t i) {
    unsigned char c = u(i), d = at(i + 1);
    switch (c) {
        case ':':
            if (d == '/' && at(i + 2) == '/') return url(i);
            return npos;
        case '-':
            if (d == 'B' && i >= 4 && starts(i - 4, "-----BEGIN ")) return private_key(i - 4);
            return npos;
        case 'k':
            if (d == '-' && i >= 1 && t_[i - 1] == 's') return token(i - 1, i + 2, word_dash, 20);  // sk-...
            return npos;
        case 'g':
            if (d == 'h' && one_of(at(i + 2), "pousr") && at(i + 3) == '_')
                return token(i, i + 4, alnum, 30);  // ghp_, gho_, ghu_, ghs_, ghr_
            if (d == 'l' && starts(i, "glpat-")) return token(i, i + 6, word_dash, 20);
            return npos;
        case 'b':
            if (d == '_' && i >= 5 && starts(i - 5, "github_pat_")) return token(i - 5, i + 6, word, 30);
            return bearer(i);
        case 'B':
            return bearer(i);
        case 'h':
            if (d == 'f' && at(i + 2) == '_') return token(i, i + 3, alnum, 30);  // hf_...
            return npos;
        case 'x':
            if (d == 'o' && at(i + 2) == 'x' && one_of(at(i + 3), "bpaers") && at(i + 4) == '-')
                return token(i, i + 5, alnum_dash, 10);  // xoxb-...
            return npos;
        case 'A':
            if ((d == 'K' || d == 'S') && at(i + 2) == 'I' && at(i + 3) == 'A') return aws_key(i);
            return npos;
        case 'I':
            if (d == 'z' && i >= 1 && t_[i - 1] == 'A' && at(i + 2) == 'a') return token(i - 1, i + 3, word_dash, 30);
            return npos;
        default:
            return npos;
    }
}

// "Bearer <token>": the token (of 16 characters or more) after the word
// (in any letter case) when the word stands alone and one space follows it.
size_t TextRules::bearer(size_t i) {
    if ((i > 0 && is_key_char(u(i - 1))) || n_ - i < 7 || t_[i + 6] != ' ') return npos;
    for (size_t k = 0; k < 6; ++k)
        if ((t_[i + k] | 0x20) != "bearer"[k]) return npos;
    size_t b = i + 7, t = b;
    while (t < n_ && (is_alnum(u(t)) || one_of(at(t), "-._~+/"))) ++t;
    while (t < n_ && t_[t] == '=') ++t;
    if (t - b < 16) return npos;
    push(b, t);
    return t;
}

// scheme://user:password@host: the password.
size_t TextRules::url(size_t i) {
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
size_t TextRules::token(size_t start, size_t body, Cls cls, size_t min_len) {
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

// AWS access key identifiers: AKIA or ASIA and exactly 16 upper-case letters
// or digits.
size_t TextRules::aws_key(size_t i) {
    if (i > 0 && is_alnum(u(i - 1))) return npos;
    size_t e = i + 4;
    while (e < n_ && e < i + 20 && is_upper_alnum(u(e))) ++e;
    if (e != i + 20 || is_alnum(at(e))) return npos;
    push(i, e);
    return e;
}

// -----BEGIN ... PRIVATE KEY----- ... -----END ...: the body.
size_t TextRules::private_key(size_t i) {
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
    open_block_ = true;
    size_t p = body, last = body;
    while (p < n_) {
        size_t q = p;
        while (q < n_ && (is_base64(u(q)) || is_blank(u(q)))) ++q;
        if (q == p || (q < n_ && !is_eol(u(q)))) break;
        last = q;
        p = after_eol(q);
    }
    push(body, last);
    return std::max(last, close + 5);
}

void join_spans(std::vector<Span>& spans) {
    if (spans.size() < 2) return;
    auto before = [](const Span& a, const Span& b) { return a.b < b.b; };
    if (!std::is_sorted(spans.begin(), spans.end(), before)) std::sort(spans.begin(), spans.end(), before);
    size_t w = 0;
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].b <= spans[w].e)
            spans[w].e = std::max(spans[w].e, spans[i].e);
        else
            spans[++w] = spans[i];
    }
    spans.resize(w + 1);
}

namespace {

// The ranges of a text that the rules of any text redact, joined.
void find_spans(std::string_view text, TextRules& rules) {
    const char* t = text.data();
    const size_t n = text.size();
    auto at = [&](size_t k) { return k < n ? static_cast<unsigned char>(t[k]) : 0; };
    size_t resume = 0;  // where the rules found so far leave off
    for_each_start(t, n, best_isa(), [&](size_t i) {
        // The scan also stops for the digest's own rules (credential words,
        // its line header), which no rule of any text starts at.
        if (i < resume || (kStarts.rules(at(i), at(i + 1), at(i + 2)) & kAnyTextBits) == 0) return;
        size_t r = rules.any_text(i);
        if (r != TextRules::npos) resume = std::max(r, i + 1);
    });
    join_spans(rules.spans);
}

}  // namespace

std::vector<Span> any_text_spans(std::string_view text) {
    TextRules rules(text);
    find_spans(text, rules);
    return std::move(rules.spans);
}

void append_marker(std::string_view text, size_t b, size_t e, std::string& out) {
    out.append(kRedacted);
    for (size_t k = b; k < e; ++k)
        if (text[k] == '\n' || text[k] == '\r') out.push_back(text[k]);
}

// ---- Python text

namespace {

// The characters of `s` as one byte each (from U+0080 up as 0x80, which the
// rules read as they read any byte of a non-ASCII character), in a buffer of
// the thread's own for wide text.
std::string_view narrow(PyObject* s) {
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return {reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s)), n};
    thread_local std::string buffer;
    buffer.resize(n);
    const void* data = PyUnicode_DATA(s);
    for (size_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        buffer[i] = static_cast<char>(c < 0x80 ? c : 0x80);
    }
    return buffer;
}

}  // namespace

namespace {

// The str `s` with the joined, sorted character ranges `spans` replaced: the
// marker and the line breaks of each range.
PyObject* replaced(PyObject* s, const std::vector<Span>& spans) {
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> chars;
    chars.reserve(n);
    size_t pos = 0;
    for (const Span& sp : spans) {
        for (size_t k = pos; k < sp.b; ++k) chars.push_back(PyUnicode_READ(kind, data, k));
        for (char c : kRedacted) chars.push_back(static_cast<unsigned char>(c));
        for (size_t k = sp.b; k < sp.e; ++k) {
            Py_UCS4 c = PyUnicode_READ(kind, data, k);
            if (c == '\n' || c == '\r') chars.push_back(c);
        }
        pos = sp.e;
    }
    for (size_t k = pos; k < n; ++k) chars.push_back(PyUnicode_READ(kind, data, k));
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size()));
    if (!r) throw py::error_already_set();
    return r;
}

}  // namespace

namespace {

// Short texts found to hold nothing to redact, by object: the keys and the
// many names and paths that records share are read once. Each entry holds a
// reference, so that its object (and so its text) stays what it was; the
// references of entries replaced are let go many together (release_replaced),
// not one by one as the objects, by then seldom in the processor's cache,
// drop out. Used with the GIL held (the table is the process's, never freed).
class CleanTexts {
public:
    bool has(PyObject* s) const { return slots_[slot(s)] == s; }
    void add(PyObject* s) {
        PyObject*& e = slots_[slot(s)];
        if (e) {
            if (replaced_.size() >= kHeld) release();
            replaced_.push_back(e);
        }
        Py_INCREF(s);
        e = s;
    }
    void release() { kx::release_all(replaced_); }

private:
    static size_t slot(PyObject* s) { return (reinterpret_cast<uintptr_t>(s) >> 4) & (kSlots - 1); }
    static constexpr size_t kSlots = 8192;
    static constexpr size_t kHeld = size_t(1) << 12;  // references of replaced entries held at most
    PyObject* slots_[kSlots] = {};
    std::vector<PyObject*> replaced_;
};

constexpr size_t kCachedLength = 256;

CleanTexts& clean_texts() {
    static CleanTexts* texts = new CleanTexts;
    return *texts;
}

}  // namespace

namespace {

// Whether a rule of any text may start anywhere in the short text [t, t + n):
// the test the scan's stops are put to, byte by byte, with no scan to set
// up. Most names, keys and paths hold no such place and are done with here.
bool may_hold_secret(const unsigned char* t, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint16_t r = kStarts.at[0][t[i]] & kAnyTextBits;
        if (!r) continue;
        unsigned char b = i + 1 < n ? t[i + 1] : 0, c = i + 2 < n ? t[i + 2] : 0;
        if (r & kStarts.at[1][b] & kStarts.at[2][c]) return true;
    }
    return false;
}

}  // namespace

PyObject* redacted_str(PyObject* s, bool* open_block, bool remember) {
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    if (open_block) *open_block = false;
    if (n < 7) return nullptr;  // shorter than anything a rule redacts
    const bool exact = remember && n <= kCachedLength && PyUnicode_CheckExact(s);
    if (exact && clean_texts().has(s)) return nullptr;
    // ASCII only: there the bytes screened are the bytes the scan reads.
    if (n <= kCachedLength && PyUnicode_IS_ASCII(s) && !may_hold_secret(PyUnicode_1BYTE_DATA(s), n)) {
        if (exact) clean_texts().add(s);
        return nullptr;
    }
    std::string_view bytes = narrow(s);
    TextRules rules(bytes);
    find_spans(bytes, rules);
    if (open_block) *open_block = rules.open_block();
    if (rules.spans.empty()) {
        if (exact && !rules.open_block()) clean_texts().add(s);
        return nullptr;
    }
    return replaced(s, rules.spans);
}

std::vector<py::object> redacted_lines(PyObject* const* lines, size_t n) {
    std::string text;
    std::vector<size_t> starts;
    for (size_t i = 0; i < n; ++i) {
        if (i) text.push_back('\n');
        starts.push_back(text.size());
        text.append(narrow(lines[i]));
    }
    TextRules rules(text);
    find_spans(text, rules);
    std::vector<py::object> out;
    size_t k = 0;  // the first range that may reach into the line
    for (size_t i = 0; i < n; ++i) {
        size_t b = starts[i], e = b + static_cast<size_t>(PyUnicode_GET_LENGTH(lines[i]));
        while (k < rules.spans.size() && rules.spans[k].e <= b) ++k;
        std::vector<Span> own;
        for (size_t j = k; j < rules.spans.size() && rules.spans[j].b < e; ++j)
            own.push_back({std::max(rules.spans[j].b, b) - b, std::min(rules.spans[j].e, e) - b});
        if (own.empty())
            out.push_back(py::reinterpret_borrow<py::object>(lines[i]));
        else
            out.push_back(py::reinterpret_steal<py::object>(replaced(lines[i], own)));
    }
    return out;
}

void release_replaced() { clean_texts().release(); }

py::object redact_text(py::handle s) {
    if (PyObject* r = redacted_str(s.ptr())) return py::reinterpret_steal<py::object>(r);
    return py::reinterpret_borrow<py::object>(s);
}

namespace {

// The containers on the way down from the value being redacted, to leave a
// cycle as it is.
class Redactor {
public:
    // A new reference: `o` itself, or its copy with texts redacted.
    PyObject* value(PyObject* o) {
        if (PyUnicode_Check(o)) {
            if (PyObject* r = redacted_str(o)) return r;
            return Py_NewRef(o);
        }
        bool dict = PyDict_Check(o), list = PyList_Check(o), tuple = PyTuple_Check(o);
        if (!dict && !list && !tuple) return Py_NewRef(o);
        if (std::find(path_.begin(), path_.end(), o) != path_.end()) return Py_NewRef(o);
        if (Py_EnterRecursiveCall(" while redacting a value")) throw py::error_already_set();
        path_.push_back(o);
        PyObject* r = nullptr;
        try {
            r = dict ? mapping(o) : sequence(o, tuple);
        } catch (...) {
            path_.pop_back();
            Py_LeaveRecursiveCall();
            throw;
        }
        path_.pop_back();
        Py_LeaveRecursiveCall();
        return r;
    }

private:
    std::vector<PyObject*> path_;

    PyObject* mapping(PyObject* o) {
        // The items as they are now; a copy only when one of them changes.
        py::object items = kx::steal(PyDict_Items(o));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        std::vector<py::object> keys, values;
        bool changed = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            PyObject* k = PyTuple_GET_ITEM(item, 0);
            PyObject* v = PyTuple_GET_ITEM(item, 1);
            keys.push_back(py::reinterpret_steal<py::object>(value(k)));
            values.push_back(py::reinterpret_steal<py::object>(value(v)));
            changed = changed || keys.back().ptr() != k || values.back().ptr() != v;
        }
        if (!changed) return Py_NewRef(o);
        PyObject* copy = PyDict_New();
        if (!copy) throw py::error_already_set();
        for (size_t i = 0; i < keys.size(); ++i)
            if (PyDict_SetItem(copy, keys[i].ptr(), values[i].ptr()) < 0) {
                Py_DECREF(copy);
                throw py::error_already_set();
            }
        return copy;
    }

    PyObject* sequence(PyObject* o, bool tuple) {
        py::object items = kx::steal(PySequence_List(o));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        bool changed = false;
        bool open = false;  // a private-key block may go on in the next item
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            if (PyUnicode_Check(item)) {
                bool item_open = false;
                PyObject* r = redacted_str(item, &item_open);
                open = open || (item_open && i + 1 < n);
                if (!r) continue;
                changed = true;
                PyList_SET_ITEM(items.ptr(), i, r);
                Py_DECREF(item);
                continue;
            }
            PyObject* r = value(item);
            if (r != item) changed = true;
            PyList_SET_ITEM(items.ptr(), i, r);
            Py_DECREF(item);
        }
        if (open) {
            // The texts that follow each other, as lines of one text, from
            // the items as they were.
            py::object originals = kx::steal(PySequence_List(o));
            if (PyList_GET_SIZE(originals.ptr()) != n) kx::raise(PyExc_RuntimeError, "sequence changed size during redaction");
            PyObject** all = PySequence_Fast_ITEMS(originals.ptr());
            for (Py_ssize_t i = 0; i < n;) {
                Py_ssize_t j = i;
                while (j < n && PyUnicode_Check(all[j])) ++j;
                if (j - i >= 2) {
                    std::vector<py::object> lines = redacted_lines(all + i, static_cast<size_t>(j - i));
                    for (Py_ssize_t k = i; k < j; ++k) {
                        PyObject* r = lines[static_cast<size_t>(k - i)].release().ptr();
                        if (r != all[k]) changed = true;
                        PyObject* old = PyList_GET_ITEM(items.ptr(), k);
                        PyList_SET_ITEM(items.ptr(), k, r);
                        Py_DECREF(old);
                    }
                }
                i = j + 1;
            }
        }
        if (!changed) return Py_NewRef(o);
        if (tuple) {
            PyObject* t = PyList_AsTuple(items.ptr());
            if (!t) throw py::error_already_set();
            return t;
        }
        return items.release().ptr();
    }
};

}  // namespace

py::object redact_value(py::handle value) {
    Redactor r;
    return py::reinterpret_steal<py::object>(r.value(value.ptr()));
}

}  // namespace kx::cred
