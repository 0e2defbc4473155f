// The text searches of the semantic role rules, done natively with the very
// results of the `re` module.
//
// Every pattern of those rules is a choice of literal texts, each possibly
// followed by \s*\( (blanks, then an opening parenthesis). Searched with
// IGNORECASE, an ASCII letter of such a pattern matches itself in either case
// and the four other code points that the `re` module folds onto an ASCII
// letter (U+0130 and U+0131 onto i, U+017F onto s, U+212A onto k); \s is
// str.isspace(). A text that is not a str goes to the `re` module itself.
#pragma once

#include "py.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::scan::sig {

struct Literal {
    std::string text;  // ASCII; lower-case in a set searched with IGNORECASE
    bool then_paren;   // followed by \s*\(
    // Where in `text` the two characters stand that a search of one-byte
    // texts looks for first (a rare pair keeps the search fast).
    size_t anchor = 0;
};

struct TextPattern {
    const char* regex;  // the same pattern in the syntax of the `re` module
    std::vector<Literal> choices;
};

struct PatternSet {
    bool ignore_case;
    std::vector<TextPattern> patterns;
};

// Every match of each pattern of `set` in `text`, as that pattern's finditer
// finds them (leftmost, the first matching choice, not overlapping an earlier
// match of the same pattern), in order of start: on_match(pattern, start,
// end), which returns false to stop the search.
void find_matches(py::handle text, const PatternSet& set,
                  const std::function<bool(size_t, Py_ssize_t, Py_ssize_t)>& on_match);

// The matches of several sets in one pass over a str `text`: each set's
// matches exactly as find_matches gives them, as on_match(set, pattern, start,
// end); returning false ends that set's search only. Within each set the
// matches come in order of start, except in a text of one-byte characters
// whose sets' matches cannot overlap within a pattern (see the index), where
// they come in no set order. `text` must be a str.
void find_matches_of(py::handle text, const std::vector<const PatternSet*>& sets,
                     const std::function<bool(size_t, size_t, Py_ssize_t, Py_ssize_t)>& on_match);

// Each place where the ASCII `word` (two characters or more) stands in the
// one-byte text s[0:n), in order: on_hit(place) returns the place from which
// to go on looking (after the hit).
void find_word(const unsigned char* s, Py_ssize_t n, std::string_view word,
               const std::function<Py_ssize_t(Py_ssize_t)>& on_hit);

// True when some pattern of `set` matches somewhere in `text`.
bool any_match(py::handle text, const PatternSet& set);

}  // namespace kx::scan::sig
