// One JOIN against a column store: key columns and their errors, integer keys, batches, the
// rows of each join type and their order, the row bound, flattening; and how target points
// become the store.

#include "helvodb/exec/join_execution.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "exec_fixture.h"
#include "helvodb/exec/join_target.h"

namespace helvodb::exec {
namespace {

using testing::json;
using testing::query_of;

// A row of the base side: every one scores 0.5.
SearchResult base_row(std::uint64_t id, std::string_view payload) {
  SearchResult r;
  r.point.id = id;
  if (!payload.empty()) r.point.payload = json(payload);
  r.score = 0.5F;
  return r;
}

Point point(std::uint64_t id, std::string_view payload) {
  Point p;
  p.id = id;
  if (!payload.empty()) p.payload = json(payload);
  return p;
}

// The schema inferred from the points both builds the store and guides each insert, so a column
// that inference leaves out has no place in the store. The primary key column is "id", filled from
// the point id.
ColumnStore store_of(const std::vector<Point>& points) {
  const auto schema = infer_column_schema(points);
  auto store = ColumnStore::with_primary_key(schema, "id");
  EXPECT_TRUE(store.has_value());
  for (const auto& p : points) EXPECT_TRUE(insert_point_row(p, schema, *store).has_value());
  return std::move(*store);
}

// The base side is named b here, so ON clauses in these tests refer to it as b and to the target
// by its own name or alias.
helvoql::JoinClause clause_of(const std::string& join) {
  auto select = query_of("SELECT * FROM b " + join).select;
  EXPECT_EQ(select.joins.size(), 1u) << join;
  return select.joins.front();
}

// "<point id>:<compact payload>" per row.
std::vector<std::string> describe(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(std::to_string(r.point.id) + ":" +
                  (r.point.payload ? json_value_text(*r.point.payload) : "-"));
  }
  return out;
}

class JoinExecutionTest : public ::testing::Test {
 protected:
  JoinExecutionTest() {
    // Points 2 and 5 have no n, which leaves null cells in that column. Point 3 is wanted by no
    // usable base key, which gives the RIGHT and FULL joins a target row to add.
    store_ = store_of({point(1, R"({"name":"one","n":10})"), point(2, R"({"name":"two"})"),
                       point(3, R"({"name":"three","n":30})"), point(5, R"({"name":"five"})")});
    // The row is deleted after its insert, so the store has held key 5. A base row with ref 5 must
    // still count as unmatched, and the deleted row must not turn up among the unmatched target
    // rows.
    store_.mark_deleted(*store_.row_of_key(5));
    // Keys 1, none (a float), 2, 5 (deleted in the target), 9 (absent), 1 again.
    base_ = {base_row(100, R"({"ref":1,"n":0})"), base_row(101, R"({"ref":3.0})"),
             base_row(102, R"({"ref":2,"n":7})"), base_row(103, R"({"ref":5})"),
             base_row(104, R"({"ref":9})"),       base_row(105, R"({"ref":1})")};
  }
  // The default bound lies far above the handful of rows these joins can give, so only tests that
  // pass their own bound see a cut.
  std::vector<std::string> join(const std::string& type, std::size_t max_rows = 100000) {
    auto joined =
        execute_join(base_, clause_of(type + " JOIN t ON b.ref = t.id"), store_, max_rows);
    EXPECT_TRUE(joined.has_value()) << joined.error().message();
    return joined ? describe(flatten_joined_rows(std::move(*joined))) : std::vector<std::string>{};
  }
  ColumnStore store_;
  std::vector<SearchResult> base_;
};

TEST_F(JoinExecutionTest, RowsOfEachJoinType) {
  // The target's cells replace base members of the same name: the base n of 0 becomes 10. The key
  // column id is added beside ref.
  const std::string r100 = R"(100:{"id":1,"n":10,"name":"one","ref":1})";
  const std::string r102 = R"(102:{"id":2,"n":7,"name":"two","ref":2})";  // null cell: base n stays
  // An unmatched base row still gets each target column, as null. Keys 5 (deleted) and 9 (absent)
  // look the same.
  const std::string r103 = R"(103:{"id":null,"n":null,"name":null,"ref":5})";
  const std::string r104 = R"(104:{"id":null,"n":null,"name":null,"ref":9})";
  const std::string r105 = R"(105:{"id":1,"n":10,"name":"one","ref":1})";
  // The float 3.0 is not a usable key, so this row stays unmatched although the target holds id 3.
  const std::string r101 = R"(101:{"id":null,"n":null,"name":null,"ref":3.0})";
  // A target row without a partner takes its own key as the point id and has no base members such
  // as ref.
  const std::string t3 = R"(3:{"id":3,"n":30,"name":"three"})";
  EXPECT_EQ(join("INNER"), (std::vector<std::string>{r100, r102, r105}));
  // Base rows with a key come first in base order. Row 101 has no usable key and therefore comes
  // last, although it is second in the base.
  EXPECT_EQ(join("LEFT"), (std::vector<std::string>{r100, r102, r103, r104, r105, r101}));
  EXPECT_EQ(join("RIGHT"), (std::vector<std::string>{r100, r102, r105, t3}));
  // The unmatched target row goes after the keyed base rows but before the base row without a key.
  EXPECT_EQ(join("FULL"), (std::vector<std::string>{r100, r102, r103, r104, r105, t3, r101}));
  EXPECT_EQ(join("FULL", 1), (std::vector<std::string>{r100}));
  // The bound covers unmatched rows too: the LEFT join would give six rows, only three of them
  // matched.
  EXPECT_EQ(join("LEFT", 4).size(), 4u);
}

TEST_F(JoinExecutionTest, RefusedClauses) {
  // with_key chooses between the fixture's store and one without a primary key. The message leaves
  // out the error prefix, which the loop adds.
  struct Case {
    std::string join;
    bool with_key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"JOIN t USING (ref, id)", true,
       "JOIN on table 't' must use ON condition or USING(single_column)."},
      {"JOIN t ON b.ref = t.id", false, "JOIN target 't' has no primary key configured."},
      {"JOIN t ON b.ref = t.name", true,
       "JOIN on table 't' requires primary key 'id', got 'name'."},
      // Neither side names t: the left column is taken as the target's.
      {"JOIN t AS u ON x.a = y.id", true, "JOIN on table 't' requires primary key 'id', got 'a'."},
  };
  // This store does have an id column, so the refusal comes from the missing primary key and not
  // from a missing column.
  const ColumnStore keyless = ColumnStore::with_schema({{"id", ColumnType(ColumnKind::Int)}});
  for (const auto& c : cases) {
    auto joined = execute_join(base_, clause_of(c.join), c.with_key ? store_ : keyless, 10);
    ASSERT_FALSE(joined.has_value()) << c.join;
    EXPECT_EQ(joined.error().message(), "[HELVO-010] Query error: " + c.message);
  }
  // The alias names the target side too; USING(c) joins c on both sides.
  EXPECT_EQ(resolve_join_keys(clause_of("JOIN t AS u ON b.ref = u.id"))->target.column, "id");
  const auto using_keys = resolve_join_keys(clause_of("JOIN t USING (id)"));
  EXPECT_EQ(using_keys->target.column, "id");
  EXPECT_EQ(using_keys->base.column, "id");
}

TEST(JoinKeysTest, IntegerKeys) {
  // The largest signed 64-bit value, 9223372036854775807, and so the highest point id that can
  // serve as a key; kTop + 1 is the first that cannot.
  constexpr auto kTop = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::vector<SearchResult> rows = {
      base_row(1, R"({"id":7})"),                     // a payload id wins over the point id
      base_row(2, ""),                                // the point id
      base_row(3, R"({"id":-4})"),                    // negative keys serve
      base_row(4, R"({"id":18446744073709551615})"),  // beyond the signed range: no key
      base_row(5, R"({"id":2.0})"),                   // floats never serve
      base_row(kTop + 1, ""),                         // point id beyond the signed range
      base_row(kTop, "[1]"),
  };
  const JoinKeySpec on_id{{std::string("t"), "id"}, {std::nullopt, "id"}};
  const auto keys = extract_join_keys(rows, on_id);
  // Each pair is a row's position and its key. Rows 3 and 4 have payload ids that cannot serve, so
  // their point ids 4 and 5 are used instead. Row 5 has neither and is left out. Row 6 has an
  // array payload, which holds no id member, so its point id counts.
  const std::vector<std::pair<std::size_t, std::int64_t>> expected = {
      {0, 7}, {1, 2}, {2, -4}, {3, 4}, {4, 5}, {6, static_cast<std::int64_t>(kTop)}};
  EXPECT_EQ(keys, expected);
  // The fallback to the point id belongs to the id column alone. No row has a ref member, so no
  // row gets a key.
  const JoinKeySpec on_ref{{std::string("t"), "id"}, {std::nullopt, "ref"}};
  EXPECT_TRUE(extract_join_keys(rows, on_ref).empty());
}

TEST(JoinKeysTest, Batches) {
  struct Case {
    std::size_t keys;
    std::vector<std::size_t> batches;
  };
  // The sizes add up to the key count, and the batch size depends on that count: 10000 keys go in
  // batches of 1000, while one key more moves to batches of 5000, with the last batch taking the
  // remaining 1.
  const std::vector<Case> cases = {
      {0, {}},
      {7, {7}},
      {100, {100}},
      {101, {101}},
      {10000, std::vector<std::size_t>(10, 1000)},
      {10001, {5000, 5000, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(join_key_batches(c.keys), c.batches) << c.keys;
}

// Keys spread over three batches (and repeated across them) all find their rows.
TEST(JoinKeysTest, LargeJoinCrossesBatches) {
  std::vector<Point> targets;
  for (std::uint64_t id = 0; id < 2000; ++id) {
    targets.push_back(point(id, "{\"v\":" + std::to_string(id * 2) + "}"));
  }
  const ColumnStore store = store_of(targets);
  std::vector<SearchResult> rows;
  // 7 and 2500 share no factor, so each run of 2500 rows names every ref from 0 to 2499 once. Refs
  // from 2000 up have no target. The 10001 rows are four such runs and one more row with ref 0.
  for (std::uint64_t i = 0; i < 10001; ++i) {
    rows.push_back(base_row(i, "{\"ref\":" + std::to_string((i * 7) % 2500) + "}"));
  }
  auto joined = execute_join(rows, clause_of("JOIN t ON b.ref = t.id"), store, 100000);
  ASSERT_TRUE(joined.has_value());
  std::size_t expected = 0;
  // Counts the refs that have a target: 2000 in each of the four runs and one for the last row,
  // 8001 in all.
  for (std::uint64_t i = 0; i < 10001; ++i) expected += (i * 7) % 2500 < 2000 ? 1 : 0;
  ASSERT_EQ(joined->size(), expected);
  for (const auto& j : *joined) {
    const std::int64_t ref = j.left.point.payload->find("ref")->as_unsigned();
    // Checks the cell against the row's own ref, so a match paired with a target from another
    // position or batch would show up; a correct count alone would not reveal it.
    EXPECT_EQ(j.right.at("v").as_unsigned(), static_cast<std::uint64_t>(ref * 2));
  }
}

TEST(JoinTargetTest, SchemaInference) {
  const auto schema = [](std::vector<Point> points) {
    std::string out;
    for (const auto& [name, type] : infer_column_schema(points)) {
      out += name + ":" + type.debug_name() + " ";
    }
    return out;
  };
  // Two types drop the column; a later point brings it back with its own type.
  EXPECT_EQ(schema({point(1, R"({"price":3})"), point(2, R"({"price":"3"})")}), "id:Int ");
  EXPECT_EQ(schema({point(1, R"({"price":3})"), point(2, R"({"price":"3"})"),
                    point(3, R"({"price":4})")}),
            "id:Int price:Int ");
  // 18446744073709551615 does not fit a signed integer, so big becomes a Float column. The null,
  // the array and the object give no column, and the payload's text id does not change the Int
  // type of id.
  EXPECT_EQ(schema({point(1, R"({"big":18446744073709551615,"f":1.5,"b":true,"s":"x",)"
                             R"("id":"not a column","n":null,"a":[1],"o":{}})")}),
            "b:Bool big:Float f:Float id:Int s:String ");
}

TEST(JoinTargetTest, StoreRows) {
  const ColumnStore store = store_of({point(1, R"({"price":3})"), point(2, R"({"price":"3"})"),
                                      point(3, R"({"price":4})"), point(4, "[1,2]"),
                                      point(5, R"({"id":99,"big":18446744073709551615})")});
  // Returns different texts for a key with no row and for a row whose cell has no value, so the
  // checks below cannot mistake one for the other.
  const auto cell = [&](std::int64_t key, std::string_view column) {
    const auto at = store.row_of_key(key);
    if (!at) return std::string("no row");
    const auto v = store.get_value(*at, column);
    return v ? json_value_text(*v) : std::string("none");
  };
  // The schema is settled over all points before the first insert. Point 2 drops price and point 3
  // brings it back as Int, so point 1 keeps its value.
  EXPECT_EQ(cell(1, "price"), "3");
  EXPECT_EQ(cell(2, "price"), "none");  // a text offered to an Int column
  EXPECT_EQ(cell(4, "id"), "4");        // a payload that is no object: the id alone
  EXPECT_EQ(cell(5, "id"), "5");        // the point id, never the payload's
  // The value is 2^64 - 1, which a double cannot hold exactly; the Float column gives back the
  // nearest one, 2^64.
  EXPECT_EQ(cell(5, "big"), "1.8446744073709552e19");
  EXPECT_EQ(cell(99, "id"), "no row");
}

TEST(JoinTargetTest, QualifiersAreStripped) {
  // The qualified columns sit under AND, NOT and OR, so the rewrite has to reach every level. Only
  // the first segment is removed: c.x.y becomes x.y and not y, and the bare z stays as it is.
  const auto where = *query_of(
                          "SELECT * FROM c WHERE b.status = 'open' AND (NOT c.x.y IN (1, 2) OR "
                          "z BETWEEN 1 AND 3)")
                          .select.where_clause;
  // Parsing the same text without qualifiers gives a whole condition tree to compare with, so a
  // change to an operator, a value or the nesting would fail as well.
  const auto expected = *query_of(
                             "SELECT * FROM c WHERE status = 'open' AND (NOT x.y IN (1, 2) OR "
                             "z BETWEEN 1 AND 3)")
                             .select.where_clause;
  EXPECT_EQ(strip_column_qualifiers(where), expected);
}

}  // namespace
}  // namespace helvodb::exec
