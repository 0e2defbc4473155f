#include "record_screen.hpp"

#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kx::pipeline::screen {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

size_t skip_space(std::string_view line, size_t i) {
    while (i < line.size() && ascii_space(static_cast<unsigned char>(line[i]))) ++i;
    return i;
}

// The last value of one top-level member of a JSON object, as far as a
// byte scan can tell it without decoding.
struct MemberValue {
    bool seen = false;
    bool plain = true;       // false: a string with escapes, which only decoding can read
    std::string_view text;   // a string value without escapes; empty for any other value
};

struct Members {
    MemberValue stage, call_type;

    bool verdict() const {
        if (!stage.plain) return false;
        if (stage.text == "global_metadata") return false;
        if (stage.text == "detection") return call_type.plain && call_type.text != "prompt.definition";
        return true;
    }
};

// Reads the string that starts at the quote at `i`; `i` ends on its closing
// quote (or the end). Returns its raw content and whether it holds an escape.
std::string_view scan_string(std::string_view line, size_t& i, bool& escaped) {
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

MemberValue* member_named(Members& members, std::string_view key) {
    return key == "stage" ? &members.stage : key == "call_type" ? &members.call_type : nullptr;
}

// The value of a member whose key's closing quote is at `close`: a string is
// read here, anything else is left to the scan. Returns the position of the
// last quote read (`close`, or the value's closing quote).
size_t read_value(std::string_view line, size_t close, MemberValue& member) {
    size_t j = skip_space(line, close + 1);
    if (j < line.size() && line[j] == ':') ++j;
    j = skip_space(line, j);
    member = MemberValue{true, true, std::string_view()};
    if (j < line.size() && line[j] == '"') {
        bool escaped;
        member.text = scan_string(line, j, escaped);
        member.plain = !escaped;
        return j;
    }
    return close;
}

// A key of the top-level object, whose string starts at the quote at `i`;
// `i` ends on the last quote read (the key's or its string value's). False
// when the key holds an escape, which only decoding can read.
bool read_key(std::string_view line, size_t& i, Members& members) {
    bool escaped;
    std::string_view key = scan_string(line, i, escaped);
    if (escaped) return false;
    if (MemberValue* member = member_named(members, key)) i = read_value(line, i, *member);
    return true;
}

// The nesting of the object read so far: decoding a line nested 64 deep
// could run out of recursion, so such a line always goes to the decoder.
struct Nesting {
    int depth = 0;
    bool expect_key = false;

    // False once the line is nested too deep.
    bool step(char c) {
        if (c == '{' || c == '[') {
            if (++depth >= 64) return false;
            expect_key = depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
        return true;
    }
};

#if defined(__SSE2__)

// Bits of 64 bytes: the quotes, the backslashes, the brackets ("{", "}",
// "[", "]"), the commas, and the bytes from 0x80 up.
struct Block {
    uint64_t quote = 0, backslash = 0, bracket = 0, comma = 0, high = 0;
};

inline uint64_t bits(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

// The blocks of 64 bytes at p, p + 64, ... into out[0, count).
void read_blocks_sse2(const char* p, size_t count, Block* out) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i lower = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
    const __m128i comma = _mm_set1_epi8(',');
    for (size_t n = 0; n < count; ++n, p += 64) {
        Block b;
        for (int k = 0; k < 4; ++k) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            // "[" and "]" are "{" and "}" less 0x20; no other byte turns into either.
            __m128i folded = _mm_or_si128(x, lower);
            __m128i bracket = _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close));
            const int shift = 16 * k;
            b.quote |= bits(_mm_cmpeq_epi8(x, quote)) << shift;
            b.backslash |= bits(_mm_cmpeq_epi8(x, backslash)) << shift;
            b.bracket |= bits(bracket) << shift;
            b.comma |= bits(_mm_cmpeq_epi8(x, comma)) << shift;
            b.high |= bits(x) << shift;
        }
        out[n] = b;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KX_SCREEN_AVX2 1

__attribute__((target("avx2"))) inline uint64_t bits32(__m256i v) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(v));
}

// The same, 32 bytes at a time.
__attribute__((target("avx2"))) void read_blocks_avx2(const char* p, size_t count, Block* out) {
    const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
    const __m256i lower = _mm256_set1_epi8(0x20), open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}');
    const __m256i comma = _mm256_set1_epi8(',');
    for (size_t n = 0; n < count; ++n, p += 64) {
        Block b;
        for (int k = 0; k < 2; ++k) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
            __m256i folded = _mm256_or_si256(x, lower);
            __m256i bracket = _mm256_or_si256(_mm256_cmpeq_epi8(folded, open), _mm256_cmpeq_epi8(folded, close));
            const int shift = 32 * k;
            b.quote |= bits32(_mm256_cmpeq_epi8(x, quote)) << shift;
            b.backslash |= bits32(_mm256_cmpeq_epi8(x, backslash)) << shift;
            b.bracket |= bits32(bracket) << shift;
            b.comma |= bits32(_mm256_cmpeq_epi8(x, comma)) << shift;
            b.high |= bits32(x) << shift;
        }
        out[n] = b;
    }
}
#endif

using BlockReader = void (*)(const char*, size_t, Block*);

BlockReader block_reader(detail::Width width) {
#if defined(KX_SCREEN_AVX2)
    if (width == detail::Width::avx2) return read_blocks_avx2;
#endif
    (void)width;
    return read_blocks_sse2;
}

// Each bit set from the lowest bit up to and including itself, xor-ed: the
// bits from an opening quote up to (not including) its closing quote.
inline uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The bytes a backslash escapes (the byte after each backslash that is not
// itself escaped); `carry` is set when the block's last byte escapes the
// next block's first. Backslashes are rare, so they are taken one by one.
inline uint64_t escaped_bits(uint64_t backslash, bool& carry) {
    uint64_t escaped = 0;
    if (carry) {
        escaped = 1;
        backslash &= ~uint64_t(1);
        carry = false;
    }
    while (backslash) {
        int k = __builtin_ctzll(backslash);
        if (k == 63) {
            carry = true;
            break;
        }
        escaped |= uint64_t(1) << (k + 1);
        backslash &= ~(uint64_t(3) << k);
    }
    return escaped;
}

// The result of the block reader: an answer, or none where the line holds
// a backslash outside a string (which the byte reader passes over but the
// block reader would read as an escape).
enum class Read { matters, cannot_matter, unsure };

// The line from its opening "{" at `start`, 64 bytes at a time: the string
// bits come from the quotes, and only what changes the state is visited
// one by one: the structural characters outside strings, and the opening
// quote of a string where a key of the top-level object is due.
Read read_blocks(std::string_view line, size_t start, bool& ascii, BlockReader read) {
    Members members;
    Nesting nesting;
    bool escape_carry = false;
    uint64_t in_string_carry = 0;  // all ones while a string runs on into the next block
    uint64_t high = 0;
    // The masks are read sixteen blocks at a time; the last bytes (fewer
    // than 64) padded with zeros, which are none of the bytes read.
    constexpr size_t kBatch = 16;
    Block batch[kBatch];
    char tail[64];
    const size_t size = line.size();
    for (size_t first = start, count = 0; first < size; first += 64 * count) {
        count = std::min((size - first) / 64, kBatch);
        if (count) {
            read(line.data() + first, count, batch);
        } else {
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, line.data() + first, size - first);
            read(tail, 1, batch);
            count = 1;
        }
        for (size_t n = 0; n < count; ++n) {
            const size_t base = first + 64 * n;
            const Block& b = batch[n];
            high |= b.high;
            const uint64_t quote = b.quote & ~escaped_bits(b.backslash, escape_carry);
            const uint64_t in_string = prefix_xor(quote) ^ in_string_carry;
            in_string_carry = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
            if (b.backslash & ~in_string) return Read::unsure;
            // What can change the state: brackets always, commas only in the
            // top-level object, a string only where a key of it is due.
            uint64_t bracket = b.bracket & ~in_string;
            uint64_t comma = b.comma & ~in_string;
            uint64_t opening = quote & in_string;
            for (;;) {
                const bool top = nesting.depth == 1;
                const uint64_t events = bracket | (top ? comma : 0) | (top && nesting.expect_key ? opening : 0);
                if (!events) break;
                const int k = __builtin_ctzll(events);
                const uint64_t later = ~((uint64_t(2) << k) - 1);
                bracket &= later;
                comma &= later;
                opening &= later;
                size_t i = base + static_cast<size_t>(k);
                const char c = line[i];
                if (c == '"') {
                    nesting.expect_key = false;
                    // The key ends at the next quote; read from the bits when
                    // that is in this block.
                    const uint64_t closing = quote & later;
                    if (!closing) {
                        if (!read_key(line, i, members)) return Read::matters;
                        continue;
                    }
                    const int e = __builtin_ctzll(closing);
                    if (b.backslash & later & ((uint64_t(1) << e) - 1)) return Read::matters;
                    std::string_view key = line.substr(i + 1, static_cast<size_t>(e - k - 1));
                    if (MemberValue* member = member_named(members, key)) read_value(line, base + e, *member);
                } else if (!nesting.step(c)) {
                    return Read::matters;
                }
            }
        }
    }
    ascii = high == 0;
    return members.verdict() ? Read::cannot_matter : Read::matters;
}

#endif

}  // namespace

namespace detail {

bool cannot_matter_bytes(std::string_view line) {
    size_t i = skip_space(line, 0);
    if (i == line.size() || line[i] != '{') return false;
    Members members;
    Nesting nesting;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            if (nesting.depth != 1 || !nesting.expect_key) {
                bool escaped;
                scan_string(line, i, escaped);
                continue;
            }
            nesting.expect_key = false;
            if (!read_key(line, i, members)) return false;
        } else if (!nesting.step(c)) {
            return false;
        }
    }
    return members.verdict();
}

}  // namespace detail

namespace detail {

bool width_available(Width width) {
#if defined(__SSE2__)
    if (width == Width::sse2) return true;
#if defined(KX_SCREEN_AVX2)
    if (width == Width::avx2) return __builtin_cpu_supports("avx2");
#endif
#endif
    return false;
}

bool cannot_matter_with(std::string_view line, bool& ascii, Width width) {
#if defined(__SSE2__)
    size_t start = skip_space(line, 0);
    if (start < line.size() && line[start] == '{') {
        switch (read_blocks(line, start, ascii, block_reader(width))) {
            case Read::cannot_matter: return true;
            case Read::matters: break;
            case Read::unsure: {
                bool answer = cannot_matter_bytes(line);
                ascii = kx::text::is_ascii(line);
                return answer;
            }
        }
    }
    ascii = kx::text::is_ascii(line);
    return false;
#else
    (void)width;
    ascii = kx::text::is_ascii(line);
    return cannot_matter_bytes(line);
#endif
}

}  // namespace detail

bool cannot_matter(std::string_view line, bool& ascii) {
    static const detail::Width best =
        detail::width_available(detail::Width::avx2) ? detail::Width::avx2 : detail::Width::sse2;
    return detail::cannot_matter_with(line, ascii, best);
}

}  // namespace kx::pipeline::screen
