// Text forms EXPLAIN prints: arithmetic expressions fully parenthesised, sort keys, WITH option
// values and the debug form of literals.

#include "helvodb/helvoql/ast/texts.h"

#include <gtest/gtest.h>

#include <limits>

namespace helvodb::helvoql {
namespace {

// The builders return a plain ArithmeticExpr whatever kind of node they make, so calls nest like
// the expression itself: bin(var("a"), Add, bin(var("b"), Mul, lit(2))) is the tree whose text
// must be "(a + (b * 2))". Operands are taken by value and moved into the new node.
ArithmeticExpr lit(double v) { return ArithmeticExpr::Literal{v}; }
ArithmeticExpr var(std::string name) { return ArithmeticExpr::Variable{std::move(name)}; }
ArithmeticExpr bin(ArithmeticExpr l, ArithmeticOp op, ArithmeticExpr r) {
  return ArithmeticExpr::BinaryOp{std::move(l), op, std::move(r)};
}
// SimilarityBare carries neither field nor vector and prints as "similarity()"; sim below fills in
// both, and both then appear in the text.
ArithmeticExpr sim_bare() { return ArithmeticExpr::Similarity{OrderByExpr::SimilarityBare{}}; }
ArithmeticExpr sim(std::string field, VectorExpr vector) {
  return ArithmeticExpr::Similarity{
      OrderByExpr::Similarity{SimilarityOrderBy{std::move(field), std::move(vector)}}};
}

// Each BinaryOp adds its own pair of parentheses, the outermost one included, and operator
// precedence never removes a pair. The text therefore shows the exact shape of the tree. Whole
// numbers print without a fraction here (2.0 gives "2"), while the elements of a vector literal
// keep one ("1.0").
TEST(ArithmeticText, ParenthesisedAtEveryLevel) {
  const struct {
    ArithmeticExpr expr;
    const char* text;
  } cases[] = {
      {lit(2.0), "2"},
      {lit(0.5), "0.5"},
      {lit(-3.25), "-3.25"},
      {var("score"), "score"},
      {sim_bare(), "similarity()"},
      {sim("embedding", VectorExpr::Parameter{"q"}), "similarity(embedding, $q)"},
      {sim("e", VectorExpr::Literal{{1.0f, 0.5f, -2.0f}}), "similarity(e, [1.0, 0.5, -2.0])"},
      {bin(sim_bare(), ArithmeticOp::Mul, lit(2)), "(similarity() * 2)"},
      {bin(var("a"), ArithmeticOp::Add, bin(var("b"), ArithmeticOp::Mul, lit(2))), "(a + (b * 2))"},
      {bin(bin(var("a"), ArithmeticOp::Sub, var("b")), ArithmeticOp::Div, lit(4)), "((a - b) / 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(arithmetic_expr_text(c.expr), c.text) << c.text;
}

// The bool of SelectOrderBy means descending: true gives "DESC". The key is shorter than the full
// expression for some kinds: a similarity with field and vector is still "similarity()", and an
// aggregate is only its function name, so First over column x gives "First".
TEST(SortKeyText, ExpressionAndDirection) {
  AggregateFunction count;
  count.function_type = AggregateType::Count;
  AggregateFunction first;
  first.function_type = AggregateType::First;
  first.argument = AggregateArg::Column{"x"};
  const struct {
    SelectOrderBy item;
    std::pair<std::string, std::string> key;
  } cases[] = {
      {{OrderByExpr::Field{"d.price"}, true}, {"d.price", "DESC"}},
      {{OrderByExpr::Field{"price"}, false}, {"price", "ASC"}},
      {{OrderByExpr::SimilarityBare{}, true}, {"similarity()", "DESC"}},
      {{OrderByExpr::Similarity{{"e", VectorExpr::Parameter{"q"}}}, false},
       {"similarity()", "ASC"}},
      {{OrderByExpr::Aggregate{count}, true}, {"Count", "DESC"}},
      {{OrderByExpr::Aggregate{first}, false}, {"First", "ASC"}},
      {{OrderByExpr::Arithmetic{bin(sim_bare(), ArithmeticOp::Mul, lit(0.7))}, false},
       {"(similarity() * 0.7)", "ASC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_key_text(c.item), c.key) << c.key.first;
}

TEST(ValueTexts, WithValuesAndDebugForms) {
  EXPECT_EQ(with_value_text(WithValue::String{"fast"}), "fast");
  EXPECT_EQ(with_value_text(WithValue::Identifier{"exact"}), "exact");
  EXPECT_EQ(with_value_text(WithValue::Integer{-64}), "-64");
  EXPECT_EQ(with_value_text(WithValue::Float{0.5}), "0.5");
  // A large float is written out in full, 1 followed by 21 zeros, and not in exponent form.
  EXPECT_EQ(with_value_text(WithValue::Float{1e21}), "1000000000000000000000");
  EXPECT_EQ(with_value_text(WithValue::Boolean{false}), "false");

  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value::Integer{-7}, "Integer(-7)"},
      {Value::UnsignedInteger{18446744073709551615ULL}, "UnsignedInteger(18446744073709551615)"},
      {Value::Float{2.0}, "Float(2.0)"},
      {Value::Float{0.25}, "Float(0.25)"},
      {Value::String{"open"}, "String(\"open\")"},
      {Value::String{"a\"b\\c\nd\x01"}, R"(String("a\"b\\c\nd\u{1}"))"},
      {Value::Boolean{true}, "Boolean(true)"},
      {Value::Null{}, "Null"},
      {Value::Parameter{"p"}, "Parameter(\"p\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_debug_text(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace helvodb::helvoql
