#pragma once
// What a failed parse hands back, and its text forms: the message naming the expected and
// unexpected rules, the underline, and the six-line syntax error report.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/helvoql/grammar/helvoql_rule.h"

namespace helvodb::helvoql {

inline constexpr std::string_view kStackLimitMessage = "stack limit reached";

struct ParseFailure {
  std::size_t position = 0;             // byte offset of the farthest failure
  std::size_t line = 1;                 // 1-based; a line feed (also of CR LF) starts a new line
  std::size_t column = 1;               // 1-based, in characters
  std::string line_text;                // the line holding the position, prepared for display
  std::vector<HelvoQLRule> expected;    // sorted by rule number, no repeats
  std::vector<HelvoQLRule> unexpected;  // likewise
  std::string custom_message;           // replaces the rule lists when set ("stack limit reached")

  // "unexpected a; expected b", "expected a, b, or c", ... or the custom message.
  std::string message() const;
  // One tab or blank per character of the line text before the column, then "^---".
  std::string underline() const;
  // The six lines (no final line break):
  //  --> 1:26
  //   |
  // 1 | SELECT * FROM docs LIMIT word
  //   |                          ^---
  //   |
  //   = expected integer
  std::string report() const;
};

// A failure at `position` of `text` with the two rule lists (sorted and deduplicated here) or a
// custom message. `position` is clamped to the text.
ParseFailure make_parse_failure(std::string_view text, std::size_t position,
                                std::vector<HelvoQLRule> expected,
                                std::vector<HelvoQLRule> unexpected,
                                std::string custom_message = {});

// "a", "a or b", "a, b, or c".
std::string join_rule_names(const std::vector<HelvoQLRule>& rules);

}  // namespace helvodb::helvoql
