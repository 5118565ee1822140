// The rule enumeration: the fixed order and names, and the table the parse functions came from.

#include <gtest/gtest.h>

#include "helvodb/helvoql/grammar/grammar_table.h"
#include "helvodb/helvoql/grammar/parse_tree.h"

namespace helvodb::helvoql {
namespace {

// Pins anchors spread over the enumeration, so a rule added, dropped or moved shows up as a
// shifted number in those after it. EOI at 0 and quoted_identifier at 209 are the two ends of the
// 210 values.
TEST(HelvoQLRules, FixedNumbers) {
  EXPECT_EQ(kHelvoQLRuleCount, 210u);
  const std::pair<HelvoQLRule, int> fixed[] = {
      {HelvoQLRule::EOI, 0},
      {HelvoQLRule::WHITESPACE, 1},
      {HelvoQLRule::COMMENT, 2},
      {HelvoQLRule::let_clause, 3},
      {HelvoQLRule::query, 4},
      {HelvoQLRule::collection_kw, 10},
      {HelvoQLRule::select_stmt, 81},
      {HelvoQLRule::reserved_alias_kw, 86},
      {HelvoQLRule::order_by_arithmetic, 114},
      {HelvoQLRule::add_op, 118},
      {HelvoQLRule::sub_op, 119},
      {HelvoQLRule::mul_op, 120},
      {HelvoQLRule::div_op, 121},
      {HelvoQLRule::value, 189},
      {HelvoQLRule::float_, 201},
      {HelvoQLRule::identifier, 202},
      {HelvoQLRule::backtick_identifier, 204},
      {HelvoQLRule::doublequote_identifier, 206},
      {HelvoQLRule::quoted_identifier, 209},
  };
  for (const auto& [rule, number] : fixed) {
    EXPECT_EQ(static_cast<int>(rule), number) << rule_name(rule);
  }
}

TEST(HelvoQLRules, NamesRoundTrip) {
  // The enumerator's trailing underscore, needed because float is a C++ keyword, is not part of
  // the rule's name.
  EXPECT_EQ(rule_name(HelvoQLRule::float_), "float");
  EXPECT_EQ(rule_name(HelvoQLRule::order_by_arithmetic), "order_by_arithmetic");
  for (std::size_t i = 0; i < kHelvoQLRuleCount; ++i) {
    const auto rule = static_cast<HelvoQLRule>(i);
    // A name that is not found gives an empty result, which equals no rule, and two rules sharing
    // one name would fail here for at least one of them.
    EXPECT_EQ(rule_from_name(rule_name(rule)), rule);
  }
  // Lookup takes whole names: select_stmt is a rule, its prefix is not.
  EXPECT_FALSE(rule_from_name("select"));
}

TEST(HelvoQLRules, ThreeSilentRulesAndTheAtomicOnes) {
  std::vector<std::string_view> silent;
  std::vector<std::string_view> atomic;
  for (const GrammarRule& rule : grammar_rules()) {
    if (rule.kind == RuleKind::silent || rule.kind == RuleKind::silent_atomic) {
      silent.push_back(rule.name);
    }
    // A silent_atomic rule counts as silent above and is left out of the 24.
    if (rule.kind == RuleKind::atomic) atomic.push_back(rule.name);
  }
  EXPECT_EQ(silent, (std::vector<std::string_view>{"WHITESPACE", "COMMENT", "bare_alias"}));
  EXPECT_EQ(atomic.size(), 24u);
}

}  // namespace
}  // namespace helvodb::helvoql
