#pragma once
// The rule table of helvoql.grammar as data: each rule's name, kind and definition as an
// expression tree. The parser does not use it (its functions are generated from the same table);
// tools that walk the grammar do, such as the tests' random statement generator.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "helvodb/helvoql/grammar/helvoql_rule.h"

namespace helvodb::helvoql {

enum class RuleKind : std::uint8_t { node, atomic, silent, silent_atomic };

enum class GrammarOp : std::uint8_t {
  sequence,        // children in order
  choice,          // ordered choice of the children
  optional,        // one child
  repeat,          // one child, zero or more times
  repeat1,         // one child, one or more times
  not_ahead,       // one child, must not match
  ahead,           // one child, must match
  literal,         // exact text
  keyword,         // text, ASCII letters folded
  keyword_word,    // keyword not followed by a letter, digit or "_"
  byte_range,      // one byte in [low, high]
  any,             // one character
  start_of_input,  // position 0
  end_of_input,    // end of the text
  rule,            // a call of `rule`
};

struct GrammarExpr {
  GrammarOp op;
  std::uint16_t first_child;  // index into grammar_children()
  std::uint16_t child_count;
  std::string_view text;
  std::uint8_t low;
  std::uint8_t high;
  HelvoQLRule rule;
};

struct GrammarRule {
  std::string_view name;
  RuleKind kind;
  std::uint16_t definition;  // index into grammar_exprs()
};

// Indexed by rule number.
std::span<const GrammarRule> grammar_rules();
std::span<const GrammarExpr> grammar_exprs();
std::span<const std::uint16_t> grammar_children();

}  // namespace helvodb::helvoql
