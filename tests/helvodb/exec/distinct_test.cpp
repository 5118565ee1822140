// DISTINCT keys and deduplication, and the small SELECT utilities beside them.

#include "helvodb/exec/distinct.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec_fixture.h"
#include "helvodb/exec/select_utilities.h"
#include "helvodb/exec/vector_grouping.h"

namespace helvodb::exec {
namespace {

using testing::json;
using testing::query_of;

// An empty payload text leaves the point with no payload at all, which differs from a payload
// holding JSON null. Rows built without a score all get 0, so only their payloads can tell them
// apart.
SearchResult row(std::uint64_t id, std::string_view payload, float score = 0) {
  SearchResult r;
  r.point.id = id;
  if (!payload.empty()) r.point.payload = json(payload);
  r.score = score;
  return r;
}

// Takes the rows by value because the deduplication edits the vector in place. The ids come back
// in the order the rows were left in, so comparing them checks both which rows stay and their
// order.
std::vector<std::uint64_t> kept_ids(std::vector<SearchResult> rows, const std::string& select) {
  dedup_distinct_rows(rows, query_of(select + " FROM c").select.columns);
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r.point.id);
  return ids;
}

TEST(DistinctTest, CanonicalText) {
  // Members are sorted by name at each depth, while array elements keep their places: b, a becomes
  // a, b, and the inner d, c becomes c, d.
  EXPECT_EQ(canonical_value_text(json(R"({"b":[1,{"d":null,"c":"x"}],"a":true})")),
            R"({"a":true,"b":[1,{"c":"x","d":null}]})");
  // Keys are escaped JSON strings, so a key holding the separators cannot imitate two members.
  EXPECT_NE(canonical_value_text(json(R"({"x":1,"y":2})")),
            canonical_value_text(json(R"({"x:1,y":2})")));
  EXPECT_EQ(canonical_value_text(json(R"({"a\"b":1})")), R"({"a\"b":1})");
}

TEST(DistinctTest, RowsKeepTheFirstOfEachKey) {
  struct Case {
    const char* name;
    std::vector<SearchResult> rows;
    const char* select;
    std::vector<std::uint64_t> kept;
  };
  std::vector<Case> cases;
  cases.push_back({"member order does not matter",
                   {row(1, R"({"a":1,"b":2})"), row(2, R"({"b":2,"a":1})")},
                   "SELECT DISTINCT *",
                   {1}});
  // The key keeps the JSON type: the string keeps its quotes in the text and the number has none.
  cases.push_back({"string 1 and number 1 differ",
                   {row(1, R"({"a":"1"})"), row(2, R"({"a":1})")},
                   "SELECT DISTINCT a",
                   {1, 2}});
  // Row 1 has no member a, row 2 holds null there and row 3 has no payload. All three give the
  // same key, so just the first stays.
  cases.push_back({"missing and null collapse",
                   {row(1, R"({"b":1})"), row(2, R"({"a":null})"), row(3, "")},
                   "SELECT DISTINCT a",
                   {1}});
  cases.push_back(
      {"only the selected columns count",
       {row(1, R"({"a":1,"b":1})"), row(2, R"({"a":1,"b":2})"), row(3, R"({"a":2,"b":2})")},
       "SELECT DISTINCT a",
       {1, 3}});
  // Both rows hold the values 1 and 2, only swapped between a and b. A key that ignored which
  // column a value came from would drop row 2.
  cases.push_back({"column order is part of the key",
                   {row(1, R"({"a":1,"b":2})"), row(2, R"({"a":2,"b":1})")},
                   "SELECT DISTINCT a, b",
                   {1, 2}});
  // Row 3 repeats both the payload and the score of row 1 and goes; row 2 differs by its score
  // alone and stays.
  cases.push_back(
      {"a score in the select list keeps different scores",
       {row(1, R"({"a":1})", 0.5F), row(2, R"({"a":1})", 0.25F), row(3, R"({"a":1})", 0.5F)},
       "SELECT DISTINCT a, similarity()",
       {1, 2}});
  // Both rows have a = 1, so a key made from column a alone would drop row 2. The wildcard brings
  // b into the key.
  cases.push_back({"a qualified wildcard keys the whole payload",
                   {row(1, R"({"a":1,"b":1})"), row(2, R"({"a":1,"b":2})")},
                   "SELECT DISTINCT d.*, a",
                   {1, 2}});
  // Written without quotes, both objects would read {x:1,y:2} and row 2 would be lost.
  cases.push_back({"object keys with separators stay apart",
                   {row(1, R"({"o":{"x":1,"y":2}})"), row(2, R"({"o":{"x:1,y":2}})")},
                   "SELECT DISTINCT o",
                   {1, 2}});
  for (auto& c : cases) {
    EXPECT_EQ(kept_ids(std::move(c.rows), c.select), c.kept) << c.name;
  }
}

TEST(DistinctTest, ScoreTextIsTheShortestFloatForm) {
  // With similarity() as the sole column, the key still starts with the whole payload, or null
  // when there is none, followed by the separator byte 0x1F and the score.
  const auto columns = query_of("SELECT DISTINCT similarity() FROM c").select.columns;
  // The expected text is split into two literals because a hex escape takes in every hex digit
  // after it: "\x1F1" would be one escape, not a separator and a 1.
  EXPECT_EQ(distinct_row_key(row(1, "", 1.0F), columns),
            "null\x1F"
            "1");
  EXPECT_EQ(distinct_row_key(row(1, R"({"a":1})", 0.25F), columns),
            "{\"a\":1}\x1F"
            "0.25");
}

TEST(SelectUtilitiesTest, GraphMatchConditionsOfAConjunction) {
  const auto where = [](const std::string& text) {
    return *query_of("SELECT * FROM c WHERE " + text).select.where_clause;
  };
  std::vector<const helvoql::GraphPattern*> found;
  // The condition needs a name here because the collected pointers refer to patterns inside it and
  // are read below. The second MATCH sits in a nested AND, and the patterns are expected from left
  // to right.
  const auto both = where("MATCH (a:A)-[:R]->(b) AND (MATCH (c:C)-[:S]->(d) AND x = 1)");
  collect_graph_match_conditions(both, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->nodes.front().labels.front(), "A");
  EXPECT_EQ(found[1]->nodes.front().labels.front(), "C");
  found.clear();
  // A MATCH under NOT, or in one arm of an OR, is not a conjunct, so neither call may add a
  // pattern. Both conditions are temporaries, so afterwards the vector may be tested for emptiness
  // but its pointers must not be followed.
  collect_graph_match_conditions(where("NOT MATCH (a:A)-[:R]->(b)"), found);
  collect_graph_match_conditions(where("MATCH (a:A)-[:R]->(b) OR y = 2"), found);
  EXPECT_TRUE(found.empty());
}

TEST(SelectUtilitiesTest, ScoreAggregates) {
  using helvoql::AggregateArg;
  using helvoql::AggregateType;
  const auto column = [](const char* name) { return AggregateArg(AggregateArg::Column{name}); };
  struct Case {
    AggregateType function;
    AggregateArg argument;
    bool score;
  };
  // The function counts as well as the argument. Avg and Max accept a column spelled score in
  // other letter cases, while Count over a column named score is an ordinary count.
  const std::vector<Case> cases = {
      {AggregateType::Count, AggregateArg(AggregateArg::Score{}), true},
      {AggregateType::Sum, AggregateArg(AggregateArg::Score{}), true},
      {AggregateType::First, AggregateArg(AggregateArg::Score{}), true},
      {AggregateType::Avg, column("Score"), true},
      {AggregateType::Max, column("SCORE"), true},
      {AggregateType::Min, column("Score"), false},
      {AggregateType::Count, column("score"), false},
      {AggregateType::Avg, column("scores"), false},
      {AggregateType::Count, AggregateArg(AggregateArg::Wildcard{}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const helvoql::AggregateFunction aggregate{cases[i].function, cases[i].argument, std::nullopt};
    EXPECT_EQ(is_score_aggregate(aggregate), cases[i].score) << i;
  }
}

TEST(SelectUtilitiesTest, AliasPrefix) {
  const auto is_n = [](std::string_view text) { return text == "n"; };
  // Only the first segment goes, so the rest of the path keeps its own dots. A name whose prefix
  // the predicate does not accept comes back whole.
  EXPECT_EQ(strip_alias_prefix("n.address.city", is_n), "address.city");
  EXPECT_EQ(strip_alias_prefix("m.x", is_n), "m.x");
  EXPECT_EQ(strip_alias_prefix("n.", is_n), "");
  EXPECT_EQ(strip_alias_prefix("plain", is_n), "plain");
}

}  // namespace
}  // namespace helvodb::exec
