// The pure parts of row WHERE evaluation: the tree tests and the similarity threshold under
// similarity and distance metrics.

#include "helvodb/exec/row_where.h"

#include <gtest/gtest.h>

#include <string>

#include "helvodb/helvoql/parser/parse_query.h"

namespace helvodb::exec {
namespace {

using helvoql::CompareOp;

helvoql::Condition where_of(const std::string& where) {
  auto query = helvoql::parse_query("SELECT * FROM docs WHERE " + where);
  EXPECT_TRUE(query.has_value()) << where;
  return query ? *query->select.where_clause : helvoql::Condition();
}

TEST(RowWhereTest, TreeTests) {
  struct Case {
    const char* where;
    bool has_or, has_similarity;
  };
  const std::vector<Case> cases = {
      {"NOT (a = 1 OR b = 2)", true, false},
      {"a = 1 AND (b = 2 OR c = 3)", true, false},
      {"a = 1", false, false},
      {"a = 1 AND NOT (similarity(embedding, [1, 0]) > 0.8)", false, true},
      {"(similarity(embedding, $q) > 0.8) OR a = 1", true, true},
  };
  for (const auto& c : cases) {
    const auto where = where_of(c.where);
    EXPECT_EQ(contains_or(where), c.has_or) << c.where;
    EXPECT_EQ(contains_similarity(where), c.has_similarity) << c.where;
    EXPECT_FALSE(contains_graph_match(where)) << c.where;
  }
}

TEST(RowWhereTest, SimilarityThresholds) {
  struct Case {
    float score;
    CompareOp op;
    double threshold;
    bool higher_is_better;
    bool want;
  };
  const std::vector<Case> cases = {
      {0.85F, CompareOp::Gt, 0.8, true, true},      {0.75F, CompareOp::Gt, 0.8, true, false},
      {0.75F, CompareOp::Gt, 0.8, false, true},     {0.85F, CompareOp::Gt, 0.8, false, false},
      {0.5004F, CompareOp::Eq, 0.5, true, true},    {0.502F, CompareOp::Eq, 0.5, true, false},
      {0.502F, CompareOp::NotEq, 0.5, false, true}, {0.0F, CompareOp::Lt, 0.3, true, true},
      {0.0F, CompareOp::Gt, 0.3, false, true},      {0.3F, CompareOp::Gte, 0.3, true, true},
      {0.3F, CompareOp::Lte, 0.3, false, true},     {0.2F, CompareOp::Lte, 0.3, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(similarity_threshold_holds(c.score, c.op, c.threshold, c.higher_is_better), c.want)
        << c.score << " op " << static_cast<int>(c.op) << " " << c.threshold << " higher "
        << c.higher_is_better;
  }
}

}  // namespace
}  // namespace helvodb::exec
