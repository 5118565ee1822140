// JOIN queries: the WHERE split by the tables its columns name, each target filtered by its own
// conditions only, conditions over both sides after the joins, OFFSET and LIMIT over the joined
// rows, the point-id path, and the errors of missing tables.

#include "helvodb/exec/join_pushdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "exec_fixture.h"
#include "helvodb/core/log.h"
#include "helvodb/exec/join_target.h"
#include "helvodb/exec/where_filter.h"
#include "support/temp_dir.h"

namespace helvodb::exec {
namespace {

using testing::add_points;
using testing::euclidean_environment;
using testing::make_collection;
using testing::query_of;

TEST(JoinSplitTest, ConditionsGoToTheSideTheyName) {
  struct Case {
    const char* where;
    std::size_t column_store, base, post_join;
  };
  const std::vector<Case> cases = {
      {"t.x = 1 AND d.y = 2", 1, 1, 0},
      {"t.x = 1 OR d.y = 2", 0, 0, 1},  // mixed
      {"z.k = 1", 0, 0, 1},             // unknown qualifier
      {"price > 3", 0, 1, 0},           // unqualified: the FROM collection
      {"docs.price > 3", 0, 1, 0},      // the FROM name itself
      {"(t.x = 1 AND u.y = 2) AND NOT t.z = 3", 3, 0, 0},
      {"t.x = 1 OR u.y = 2", 1, 0, 0},  // two joined tables: still column store
      {"similarity(vector, [1.0, 0.0]) > 0.5 AND tags.n = 1", 1, 1, 0},
  };
  for (const auto& c : cases) {
    const auto select =
        query_of(std::string("SELECT * FROM docs d JOIN tags t ON d.ref = t.id JOIN more u ON "
                             "d.id = u.id WHERE ") +
                 c.where)
            .select;
    NameSet from(select.from_alias.begin(), select.from_alias.end());
    from.insert(select.from);
    JoinPushdown split;
    split_join_filters(*select.where_clause, from, collect_join_names(select.joins), split);
    EXPECT_EQ(split.column_store.size(), c.column_store) << c.where;
    EXPECT_EQ(split.base.size(), c.base) << c.where;
    EXPECT_EQ(split.post_join.size(), c.post_join) << c.where;
  }
}

class JoinQueryTest : public ::testing::Test {
 protected:
  JoinQueryTest() {
    collections_.emplace("docs", make_collection(dir_ / "docs"));
    collections_.emplace("tags", make_collection(dir_ / "tags", /*metadata_only=*/true));
    collections_.emplace("owners", make_collection(dir_ / "owners"));
    std::vector<std::string> docs;
    for (int i = 1; i <= 20; ++i) {
      docs.push_back("{\"ref\":" + std::to_string(i) + ",\"v\":" + std::to_string(i % 4) +
                     ",\"owner\":" + std::to_string(100 + i % 3) + "}");
    }
    add_points(collections_.at("docs"), 1, docs);
    // Tags 15..20 are "x", 1..14 "y"; owners 100..102.
    std::vector<std::string> tags;
    for (int i = 1; i <= 20; ++i) {
      tags.push_back(std::string("{\"kind\":\"") + (i >= 15 ? "x" : "y") +
                     "\",\"w\":" + std::to_string(i * 10) + "}");
    }
    add_points(collections_.at("tags"), 1, tags);
    add_points(collections_.at("owners"), 100,
               {R"({"who":"ann"})", R"({"who":"bo"})", R"({"who":"cy"})"});

    services_.resolve = [this](std::string_view name) -> CollectionHandle {
      const auto it = collections_.find(std::string(name));
      if (it == collections_.end()) return nullptr;
      return borrow_collection(it->second);
    };
    // A plain stand-in for the collection query entry: every point by id, the WHERE as a payload
    // filter (qualifiers dropped), then OFFSET and LIMIT (10 by default).
    services_.run_select =
        [this](const Collection& c, const helvoql::Query& q,
               const helvoql::QueryParameters&) -> HelvoResult<std::vector<SearchResult>> {
      ++base_runs_;
      last_base_ = q;
      auto ids = c.sorted_point_ids();
      std::vector<SearchResult> rows;
      std::optional<helvodb::Condition> filter;
      if (q.select.where_clause) {
        filter = to_filter_condition(strip_column_qualifiers(*q.select.where_clause));
      }
      for (auto& p : c.get_points_unexpired(ids)) {
        if (!p) continue;
        if (filter && !filter->matches(p->payload ? *p->payload : JsonValue())) continue;
        SearchResult r;
        r.point = std::move(*p);
        r.score = 1.0F;
        rows.push_back(std::move(r));
      }
      const std::size_t skip = std::min<std::size_t>(q.select.offset.value_or(0), rows.size());
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
      rows.resize(std::min<std::size_t>(rows.size(), q.select.limit.value_or(10)));
      return rows;
    };
    services_.environment_for = [](const Collection&) { return euclidean_environment(); };
  }

  HelvoResult<std::vector<SearchResult>> run(const std::string& text) {
    return execute_join_query(services_, query_of(text), {});
  }
  // "<id>" or "<id>:<field>=<value>" per row.
  std::vector<std::string> ids(const std::string& text, const char* field = nullptr) {
    auto rows = run(text);
    EXPECT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error().message());
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      std::string s = std::to_string(r.point.id);
      if (field != nullptr) {
        const JsonValue* v = r.point.payload ? r.point.payload->find(field) : nullptr;
        s += std::string(":") + field + "=" + (v ? json_value_text(*v) : "-");
      }
      out.push_back(s);
    }
    return out;
  }

  tavlo::testing::TempDir dir_{"join"};
  std::map<std::string, Collection> collections_;
  JoinServices services_;
  int base_runs_ = 0;
  helvoql::Query last_base_;
};

TEST_F(JoinQueryTest, WithoutJoinsTheBaseAnswerIsTheAnswer) {
  EXPECT_EQ(ids("SELECT * FROM docs WHERE v = 1 LIMIT 2 OFFSET 1"),
            (std::vector<std::string>{"5", "9"}));
  EXPECT_EQ(last_base_.select.limit, 2u);  // handed over untouched
}

// The answer is cut after the join: the base query is not cut first, or LIMIT 3 would keep
// docs 1..3, none of which has an "x" tag.
TEST_F(JoinQueryTest, LimitAndOffsetApplyToTheJoinedRows) {
  EXPECT_EQ(ids("SELECT * FROM docs d JOIN tags t ON d.ref = t.id WHERE t.kind = 'x' LIMIT 3", "w"),
            (std::vector<std::string>{"15:w=150", "16:w=160", "17:w=170"}));
  EXPECT_EQ(ids("SELECT * FROM docs d JOIN tags t ON d.ref = t.id WHERE t.kind = 'x' LIMIT 2 "
                "OFFSET 3"),
            (std::vector<std::string>{"18", "19"}));
  // Without LIMIT the answer holds the usual 10 rows at most.
  EXPECT_EQ(ids("SELECT * FROM docs d JOIN tags t ON d.ref = t.id WHERE t.kind = 'y'").size(), 10u);
  EXPECT_FALSE(last_base_.select.offset.has_value());
  EXPECT_EQ(last_base_.select.limit, 100000u);
}

// Each target is filtered by its own conditions only; applied to both, t.kind and u.who would
// each empty the other's store.
TEST_F(JoinQueryTest, EachTargetGetsItsOwnConditions) {
  EXPECT_EQ(ids("SELECT * FROM docs d JOIN tags t ON d.ref = t.id JOIN owners u ON d.owner = u.id "
                "WHERE t.kind = 'x' AND u.who = 'ann' AND d.v != 0 LIMIT 20",
                "who"),
            (std::vector<std::string>{"15:who=\"ann\"", "18:who=\"ann\""}));
  ASSERT_TRUE(last_base_.select.where_clause.has_value());
  EXPECT_EQ(*last_base_.select.where_clause,
            *query_of("SELECT * FROM docs d WHERE v != 0").select.where_clause);
}

// With an index on the pushed column the target's candidates come from the index; the rows do
// not change.
TEST_F(JoinQueryTest, IndexedTargetCandidates) {
  const std::string query =
      "SELECT * FROM docs d JOIN owners u ON d.owner = u.id WHERE u.who IN ('ann', 'cy') AND "
      "d.v = 1 LIMIT 20";
  const auto before = ids(query, "who");
  ASSERT_TRUE(collections_.at("owners").create_index("who").has_value());
  EXPECT_EQ(ids(query, "who"), before);
  EXPECT_EQ(before, (std::vector<std::string>{"5:who=\"cy\"", "9:who=\"ann\"", "17:who=\"cy\""}));
}

// A condition over both sides is checked on the joined rows, not on the base rows (where t.w
// is not known yet).
TEST_F(JoinQueryTest, MixedConditionsAfterTheJoin) {
  EXPECT_EQ(ids("SELECT * FROM docs d JOIN tags t ON d.ref = t.id WHERE t.w = 30 OR d.v = 0 "
                "LIMIT 20"),
            (std::vector<std::string>{"3", "4", "8", "12", "16", "20"}));
  EXPECT_FALSE(last_base_.select.where_clause.has_value());
  // Two joined tables in one condition wait for the joined rows as well.
  EXPECT_EQ(ids("SELECT * FROM docs d JOIN tags t ON d.ref = t.id JOIN owners u ON "
                "d.owner = u.id WHERE t.w = 20 OR u.who = 'cy' LIMIT 20"),
            (std::vector<std::string>{"2", "5", "8", "11", "14", "17", "20"}));
}

TEST_F(JoinQueryTest, PointIdPath) {
  // owners holds points 100..102; docs 1..20: no doc id is an owner.
  EXPECT_TRUE(ids("SELECT * FROM docs d JOIN owners u ON d.id = u.id").empty());
  EXPECT_EQ(ids("SELECT * FROM docs d LEFT JOIN owners u ON d.id = u.id LIMIT 2", "who"),
            (std::vector<std::string>{"1:who=-", "2:who=-"}));
  // tags share the ids of docs: their members are merged in, tags' replacing docs'.
  auto rows = run("SELECT * FROM docs d JOIN tags t ON d.id = t.id LIMIT 1");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(json_value_text(*rows->front().point.payload),
            R"({"kind":"y","owner":101,"ref":1,"v":1,"w":10})");
  EXPECT_EQ(rows->front().point.vector, (std::vector<float>{1.0F, 0.0F}));
  EXPECT_FALSE(rows->front().component_scores.has_value());
}

TEST_F(JoinQueryTest, RightJoinAddsUnmatchedTargets) {
  collections_.emplace("few", make_collection(dir_ / "few"));
  add_points(collections_.at("few"), 1, {R"({"ref":2})", R"({"ref":50})"});
  EXPECT_EQ(
      ids("SELECT * FROM few f RIGHT JOIN owners u ON f.ref = u.id WHERE u.who != 'bo'", "who"),
      (std::vector<std::string>{"100:who=\"ann\"", "102:who=\"cy\""}));
}

// A target point without payload is still a row of the target: its id joins.
TEST_F(JoinQueryTest, TargetPointsWithoutPayloadJoin) {
  collections_.emplace("bare", make_collection(dir_ / "bare"));
  add_points(collections_.at("bare"), 3, {"", R"({"b":1})"});
  EXPECT_EQ(ids("SELECT * FROM docs d JOIN bare x ON d.ref = x.id LIMIT 20", "b"),
            (std::vector<std::string>{"3:b=-", "4:b=1"}));
}

TEST_F(JoinQueryTest, Errors) {
  auto missing_target = run("SELECT * FROM docs d JOIN nothing n ON d.ref = n.id");
  ASSERT_FALSE(missing_target.has_value());
  EXPECT_EQ(missing_target.error(), HelvoError(herr::CollectionNotFound{"nothing"}));
  auto missing_from = run("SELECT * FROM nowhere JOIN tags t ON nowhere.ref = t.id");
  ASSERT_FALSE(missing_from.has_value());
  EXPECT_EQ(missing_from.error(), HelvoError(herr::CollectionNotFound{"nowhere"}));
  auto using_two = run("SELECT * FROM docs d JOIN tags t USING (ref, id)");
  ASSERT_FALSE(using_two.has_value());
  EXPECT_EQ(using_two.error().message(),
            "[HELVO-010] Query error: JOIN on table 'tags' must use ON condition or "
            "USING(single_column).");
}

TEST_F(JoinQueryTest, PushdownEvent) {
  LogCapture capture;
  ASSERT_TRUE(run("SELECT * FROM docs d JOIN tags t ON d.ref = t.id WHERE t.w = 1 AND d.v = 2")
                  .has_value());
  const auto records = capture.records();
  const auto event = std::find_if(records.begin(), records.end(), [](const LogRecord& r) {
    return r.message == "JOIN pushdown analysis";
  });
  ASSERT_NE(event, records.end());
  EXPECT_EQ(*event->field("column_store"), "1");
  EXPECT_EQ(*event->field("graph"), "1");
  EXPECT_EQ(*event->field("post_join"), "0");
  EXPECT_EQ(*event->field("has_pushdown"), "true");
}

}  // namespace
}  // namespace helvodb::exec
