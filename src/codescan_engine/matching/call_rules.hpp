// The tests that the scanner puts to every call whose name it resolves, as one
// table of rules. A row says which ASTScanner method answers the test, which
// module table it reads, how it tests the call's name, what the method returns
// and logs on a hit, and what detection record the visitor makes of a hit: its
// call type, the text it shows as callee and hashes into the feature id, its
// confidence, the visitor's debug line and what follows the record.
//
// The rows are in the order in which visit_Call asks them. The class methods,
// the kept answers of a call (CallVerdict) and visit_Call all walk this table:
// a new name-only test is one more row (and its test function when none of the
// existing ones fits).
#pragma once

#include "py.hpp"
#include "matching/vocab.hpp"

#include <cstddef>

namespace kx::scan {

namespace mt {
class Text;
}

// What a name-only test found for one call name. `pattern` is the table item
// (or built-in pattern) that the hit names, held for the answer and the log
// line; a test may find a call without naming one.
struct Hit {
    bool found = false;
    py::object pattern;
};

enum class RuleKind {
    LlmCall,       // (library, confidence) from the pattern registry or LLM_PATTERNS
    HttpEndpoint,  // (library, url) from the call's name and arguments
    NameOnly,      // from the call's full name alone, through the row's test
    MethodRole,    // a role text from the callee's name and the role keywords
};

// What the method returns on a hit: a pair (library and confidence or url),
// the pattern that matched, the call string it was given, a role text, or True.
// On a miss: None, or False for Answer::Truth.
enum class Answer { Pair, Pattern, CallString, Role, Truth };

// A text that a record takes from the call: the matcher's answer, the call's
// full name or its callee.
enum class From { Answer, FullCall, Callee };

// The row reads no table of the module (its lists are its test's own).
constexpr vocab::Table kNoTable = vocab::Table::Count_;

// The confidence of a record taken from the matcher's own pair.
constexpr double kMatcherConfidence = -1.0;

struct CallRule {
    const char* method;  // the ASTScanner method that answers
    RuleKind kind;

    // The matcher (name-only rows).
    vocab::Table table;                                     // the module table read
    Hit (*test)(const mt::Text& call, vocab::Table table);  // the test, without its log line
    Answer answer;
    const char* matched;          // its debug line on a hit ({pattern}, {call_string})
    const char* matched_unnamed;  // the line for a hit that names no pattern, when it differs

    // The record. Texts may hold {line}, {callee}, {full_call}, {answer},
    // {call_type} and {endpoint}.
    const char* call_type;  // LLM calls: "llm.config" for a configuration method instead
    From shown;             // the record's callee
    From hashed;            // the text hashed into its feature id
    double confidence;
    const char* detected;   // the visitor's debug line
    bool prompts_after;     // the constructor's prompt keywords follow the record
};

// The rows of the table, in the visitor's order.
struct CallRules {
    const CallRule* rows;
    size_t count;
    size_t size() const { return count; }
    const CallRule& operator[](size_t row) const { return rows[row]; }
    const CallRule* begin() const { return rows; }
    const CallRule* end() const { return rows + count; }
};

CallRules call_rules();

// The method name of a row as an interned str.
py::handle rule_method(size_t row);

// A name-only row's test of `call`, read against its table now.
inline Hit run_test(const CallRule& rule, const mt::Text& call) { return rule.test(call, rule.table); }

// The values that the texts of the table name; null when not at hand.
struct RuleFields {
    py::handle pattern, call_string;
    py::handle line, callee, full_call, answer, call_type, endpoint;
};

// The texts of a row with their fields filled in, each str a field stands for
// as it is and any other value in its str() form.
py::str matched_line(size_t row, const Hit& hit, const RuleFields& fields);
py::object record_call_type(size_t row, const RuleFields& fields);
py::str detected_line(size_t row, const RuleFields& fields);
// The row's confidence as a float object (kMatcherConfidence rows: null).
py::handle rule_confidence(size_t row);

}  // namespace kx::scan
