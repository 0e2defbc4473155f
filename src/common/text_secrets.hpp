// Credentials that stand in any text, whatever names them: the password of a
// URL's user information, the body of a private-key block, tokens of
// well-known credential forms (sk-..., ghp_..., github_pat_..., xoxb-...,
// AKIA..., ...) and the token after "Bearer ". The repository digest applies
// these rules to every file it carries (with its key/value rules on top), and
// the scanner to every text it writes into its output, so that the two keep
// the same credentials out.
//
// One pass over the bytes stops only where three bytes can start a rule
// (each rule's sets of first, second and third bytes; the digest's own rules
// are in the same table), found 16, 32 or 64 bytes at a time where the
// processor allows. Around a stop a rule looks at the token, the URL or the
// block that starts there. Nothing is parsed as a whole, so the pass keeps
// pace with reading the text.
#pragma once

#include "credentials.hpp"
#include "py.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::cred {

// A range [b, e) of a text whose bytes the redaction marker replaces.
struct Span {
    size_t b, e;
};

// ---- the scan

// The instructions the scan reads the text with: a byte at a time, 16 bytes
// (NEON), 32 bytes (AVX2) or 64 bytes (AVX-512 with byte permutes) at a time.
// Every kind gives the same stops; the best the processor has is used.
enum class Isa { bytes, neon, avx2, avx512 };
bool isa_available(Isa isa);
Isa best_isa();

// The three bytes at which a rule can start. Each rule gets one bit: its
// sets of first, second and third bytes (each widened to the product of its
// low and high half-bytes, which the vector code tests; an empty set is any
// byte).
struct StartRule {
    const char* first;
    const char* second;
    const char* third;
};
inline constexpr StartRule kStartRules[16] = {
    // Credential words, in any letter case (bits 0-6): the digest's rules for
    // names (and "Bearer ", bit 1, a rule of any text).
    {"kK", "eE", "yY"},      // key
    {"bB", "eE", "aA"},      // bearer
    {"pPsS", "wW", "oOdD"},  // password, passwd, pwd
    {"pP", "hH", "rR"},      // passphrase
    {"oO", "kK", "eE"},      // token
    {"cC", "rR", "eE"},      // secret, credential
    {"aA", "uU", "tT"},      // auth
    // The digest's line header (bit 7).
    {"F", "I", "L"},         // FILE:
    // Any text.
    {":", "/", "/"},         // scheme://
    {"-", "B", "E"},         // -----BEGIN
    {"k", "-", ""},          // sk-...
    {"gh", "hf", "pousr_"},  // ghp_..., gho_, ghu_, ghs_, ghr_, hf_...
    {"b", "_", "p"},         // github_pat_...
    {"gx", "lo", "px"},      // glpat-..., xoxb-...
    {"A", "KS", "I"},        // AKIA..., ASIA...
    {"I", "z", "a"},         // AIza...
};
inline constexpr uint16_t kCredentialBits = 0x7F;
inline constexpr uint16_t kHeaderBit = 0x80;
// The rules of any text: bits 8-15 and "Bearer ".
inline constexpr uint16_t kAnyTextBits = 0xFF02;

// Half-byte tables: bit b of lo[c & 15] & hi[c >> 4] is set when c may be
// the first (second, third) byte of rule b; `at` holds the same for every
// byte.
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
inline constexpr StartTables kStarts;

namespace detail {

// Start masks of `blocks` blocks of text at `t` (which holds two bytes more
// than the blocks): with avx512 one bit per byte of 64-byte blocks, with avx2
// one bit per byte of 32-byte blocks, with neon the top bit of four per byte
// of 16-byte blocks; set where the bytes of a rule start.
void start_masks(Isa isa, const char* t, size_t blocks, uint64_t* masks);

// With avx512 (which must be available): the start mask of the first
// min(64, `rest`) positions of the last `rest` bytes of a text at `t`, read
// without going past them.
uint64_t end_mask(const char* t, size_t rest);

// The rules that each pair of first and second bytes allows (index: first
// byte | second byte << 8).
const uint16_t* two_byte_rules();

}  // namespace detail

// Calls stop(i) for every i of text [0, n) where the bytes of a rule start,
// in order, read with `isa` (which must be available).
template <class Stop>
void for_each_start(const char* t, size_t n, Isa isa, Stop&& stop) {
    size_t i = 0;
    if (isa != Isa::bytes) {
        // Bytes a block covers, and the block's mask bits a byte takes.
        const size_t width = isa == Isa::avx512 ? 64 : isa == Isa::avx2 ? 32 : 16;
        const unsigned shift = isa == Isa::neon ? 2 : 0;
        const size_t batch = isa == Isa::avx512 ? 64 : isa == Isa::avx2 ? 128 : 256;
        uint64_t masks[256];
        while (n - i > width + 1) {  // a block and the two bytes after it
            size_t blocks = std::min(batch, (n - i - 2) / width);
            detail::start_masks(isa, t + i, blocks, masks);
            for (size_t k = 0; k < blocks; ++k)
                for (uint64_t m = masks[k]; m; m &= m - 1)
                    stop(i + width * k + (static_cast<size_t>(__builtin_ctzll(m)) >> shift));
            i += width * blocks;
        }
        if (isa == Isa::avx512) {
            // The rest (a block and a byte at most), read without going past
            // its end.
            for (; i < n; i += 64)
                for (uint64_t m = detail::end_mask(t + i, n - i); m; m &= m - 1)
                    stop(i + static_cast<size_t>(__builtin_ctzll(m)));
            return;
        }
    }
    // A byte at a time: the rules that the first two bytes allow, from one
    // table of every pair, then the third byte.
    const uint16_t* pairs = detail::two_byte_rules();
    auto u = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
    for (; i + 2 < n; ++i)
        if (uint16_t r = pairs[u(i) | (u(i + 1) << 8)]; r && (r & kStarts.at[2][u(i + 2)])) stop(i);
    for (; i < n; ++i)
        if (kStarts.rules(u(i), i + 1 < n ? u(i + 1) : 0, 0)) stop(i);
}

// Where the scan stops in `text`, read with `isa`, which must be available.
std::vector<size_t> scan_stops(std::string_view text, Isa isa);

// ---- the rules

// The rules of any text over one text, for a scanner to call at its stops;
// the ranges to redact gather in `spans` (in the order found). A scanner of
// its own rules (the digest's) derives from it.
class TextRules {
public:
    explicit TextRules(std::string_view text) : t_(text.data()), n_(text.size()) {}

    std::vector<Span> spans;

    static constexpr size_t npos = std::string_view::npos;

    // The rule of any text that starts at `i` (a stop of the scan): where
    // scanning goes on after it, or npos when none starts there.
    size_t any_text(size_t i);

    // Whether a private-key block was found with no end line after it: its
    // key material may go on past the end of the text (in the next of a list
    // of lines).
    bool open_block() const { return open_block_; }

protected:
    const char* t_;
    size_t n_;
    size_t no_end_line_from_ = npos;  // no "-----END" at or after this position
    bool open_block_ = false;

    unsigned char u(size_t i) const { return static_cast<unsigned char>(t_[i]); }
    unsigned char at(size_t i) const { return i < n_ ? u(i) : 0; }
    bool starts(size_t i, std::string_view s) const;
    void push(size_t b, size_t e) {
        if (e > n_) e = n_;
        if (e > b) spans.push_back({b, e});
    }
    size_t line_end(size_t i) const;
    // The start of the next line after the line break at `i` (or `i` at the end).
    size_t after_eol(size_t i) const;
    size_t skip_blanks(size_t i) const;
    size_t skip_blanks_back(size_t i) const;
    static bool one_of(unsigned char c, const char* set);

private:
    size_t bearer(size_t i);
    size_t url(size_t i);
    template <class Cls>
    size_t token(size_t start, size_t body, Cls cls, size_t min_len);
    size_t aws_key(size_t i);
    size_t private_key(size_t i);
};

// The ranges of `text` that the rules of any text redact, sorted, those that
// overlap or touch joined into one.
std::vector<Span> any_text_spans(std::string_view text);

// Sorts `spans` and joins those that overlap or touch.
void join_spans(std::vector<Span>& spans);

// What stands in place of the text [b, e): the marker, then the line breaks
// (\n, \r) of the text, so that every line keeps its number.
void append_marker(std::string_view text, size_t b, size_t e, std::string& out);

// ---- Python text

// The text of the str `s` with the rules of any text applied: a new
// reference, or null (no Python error set) when nothing in it is redacted.
// Characters from U+0080 up are read as the bytes of a non-ASCII character
// are, so the ranges are those found in its UTF-8 form. `open_block`, when
// given, is set when a private-key block in `s` has no end line (see
// redacted_lines). Short texts found clean are remembered (by object) unless
// `remember` is false (for a caller that keeps its own table).
PyObject* redacted_str(PyObject* s, bool* open_block = nullptr, bool remember = true);

// Lets go of the references that redacted_str's table of clean texts still
// holds for entries it replaced (it lets them go on its own once some
// thousands have gathered); for a caller at the end of many texts.
void release_replaced();

// The strs `lines[0..n)` read as the lines of one text (joined by line
// feeds), with the rules of any text applied: the same as redacted_str for
// each, but for a private-key block whose lines are items of their own (the
// comment lines above a definition, say), whose key material is redacted in
// every item it fills. A new reference for each, `lines[i]` itself when
// nothing in it is redacted.
std::vector<py::object> redacted_lines(PyObject* const* lines, size_t n);

// `s` (a str) with the rules of any text applied; `s` itself when nothing in
// it is redacted.
py::object redact_text(py::handle s);

// `value` with the rules of any text applied to every str in it (dict keys
// and values, list and tuple items, to any depth; the strs that follow each
// other in a list or tuple as lines, see redacted_lines): containers that
// hold a redacted text are copied (a dict, list or tuple of its base type), the
// others, and every value of another type, are `value`'s own. A cycle is
// left as it is (its writer refuses it); nesting deeper than the
// interpreter's recursion limit raises RecursionError.
py::object redact_value(py::handle value);

}  // namespace kx::cred
