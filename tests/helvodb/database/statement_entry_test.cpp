// Statements through Database::execute_query: a scripted session of schema, data-change,
// maintenance and graph statements with their exact answers and refusals; scalar subqueries with
// their nesting bound; SHOW and DESCRIBE.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "statement_support.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

using testing::answer_of;

class StatementEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(tmp_.path());
    ASSERT_TRUE(opened.has_value());
    db_ = *opened;
  }
  std::string run(std::string_view text, const helvoql::QueryParameters& params = {}) {
    return answer_of(*db_, text, params);
  }

  tavlo::testing::TempDir tmp_{"helvo-stmt"};
  std::shared_ptr<Database> db_;
};

struct Step {
  const char* statement;
  const char* answer;  // rows ("id payload" per line) or the error text
};

void run_script(StatementEntryTest& test, const std::vector<Step>& script,
                const std::function<std::string(std::string_view)>& run) {
  (void)test;
  for (const Step& step : script) EXPECT_EQ(run(step.statement), step.answer) << step.statement;
}

TEST_F(StatementEntryTest, ScriptedSession) {
  const std::vector<Step> script = {
      {"CREATE COLLECTION docs (dimension = 2, metric = 'cosine')", ""},
      {"CREATE GRAPH COLLECTION g", ""},
      // The third row is bad: none of the three is written.
      {"INSERT INTO docs (id, vector, title) VALUES (1, $v1, 'a'), (2, $v2, 'b'), (-3, $v1, 'c')",
       "[HELVO-010] Query error: id must be >= 0"},
      {"SELECT * FROM docs", ""},
      {"INSERT INTO docs (vector, title) VALUES ($v1, 'x')",
       "[HELVO-010] Query error: INSERT requires integer 'id' column"},
      {"INSERT INTO docs (id, vector) VALUES (5, $big)",
       "[HELVO-010] Query error: vector values must be finite f32-compatible numbers"},
      {"INSERT INTO docs (id, vector, title) VALUES (1, $v1, 'a'), (2, $v2, 'b')",
       "1 {\"title\":\"a\"}\n2 {\"title\":\"b\"}"},
      {"SELECT * FROM docs", "1 {\"title\":\"a\"}\n2 {\"title\":\"b\"}"},
      {"UPDATE docs SET id = 5 WHERE id = 1",
       "[HELVO-010] Query error: UPDATE cannot modify primary key column 'id'"},
      {"UPDATE docs SET rank = 3 WHERE id = 2", "2 {\"rank\":3,\"title\":\"b\"}"},
      {"UPDATE docs SET rank = 4 WHERE id = 999", ""},
      {"DELETE FROM docs WHERE title = 'a'",
       "[HELVO-010] Query error: DELETE WHERE must use 'id = N' or 'id IN (N1, N2, ...)'"},
      {"DELETE FROM missing WHERE x = 1",
       "[HELVO-010] Query error: DELETE WHERE must use 'id = N' or 'id IN (N1, N2, ...)'"},
      {"DELETE FROM missing WHERE id = 1", "[HELVO-002] Collection 'missing' not found"},
      {"DELETE FROM docs WHERE id > 1",
       "[HELVO-010] Query error: DELETE WHERE id must use '=' operator"},
      {"DELETE FROM docs WHERE id = -2",
       "[HELVO-010] Query error: ID must be non-negative, got -2"},
      {"DELETE FROM docs WHERE id IN (1)", ""},
      {"SELECT * FROM docs", "2 {\"rank\":3,\"title\":\"b\"}"},
      {"FLUSH", "0 {\"full\":false,\"status\":\"flushed\"}"},
      {"FLUSH FULL", "0 {\"full\":true,\"status\":\"flushed\"}"},
      {"FLUSH FULL nowhere", "[HELVO-002] Collection 'nowhere' not found"},
      {"INSERT EDGE INTO g (id = 7, source = 1, target = 2, label = 'knows')", ""},
      {"DELETE EDGE 12345 FROM g", "0 {\"deleted\":false,\"edge_id\":12345}"},
      {"SELECT EDGES FROM g",
       "7 {\"edge_id\":7,\"label\":\"knows\",\"properties\":{},\"source\":1,"
       "\"target\":2}"},
      {"SELECT EDGES FROM g WHERE source > 1",
       "[HELVO-010] Query error: SELECT EDGES WHERE only supports '=' operator"},
      {"DELETE EDGE 7 FROM g", "0 {\"deleted\":true,\"edge_id\":7}"},
      {"SELECT EDGES FROM docs", "[HELVO-002] Collection 'docs' not found"},
      {"DROP COLLECTION IF EXISTS ghost", ""},
      {"DROP COLLECTION ghost", "[HELVO-002] Collection 'ghost' not found"},
      {"TRUNCATE docs", "0 {\"deleted_count\":1}"},
  };
  helvoql::QueryParameters params;
  params.set("v1", JsonValue(JsonArray{JsonValue(0.1), JsonValue(0.2)}));
  params.set("v2", JsonValue(JsonArray{JsonValue(0.3), JsonValue(0.4)}));
  params.set("big", JsonValue(JsonArray{JsonValue(1e39), JsonValue(0.0)}));
  run_script(*this, script, [&](std::string_view s) { return run(s, params); });
}

TEST_F(StatementEntryTest, ShowCollectionsOrdersNamesAndNumbersRows) {
  EXPECT_EQ(run("SHOW COLLECTIONS"), "");
  ASSERT_EQ(run("CREATE COLLECTION b (dimension = 2)"), "");
  ASSERT_EQ(run("CREATE GRAPH COLLECTION a"), "");
  ASSERT_EQ(run("CREATE METADATA COLLECTION c"), "");
  EXPECT_EQ(run("SHOW COLLECTIONS"),
            "0 {\"name\":\"a\",\"type\":\"graph\"}\n"
            "1 {\"name\":\"b\",\"type\":\"vector\"}\n"
            "2 {\"name\":\"c\",\"type\":\"metadata\"}");
  EXPECT_EQ(run("DESCRIBE COLLECTION b"),
            "0 {\"dimension\":2,\"metric\":\"Cosine\",\"name\":\"b\",\"point_count\":0,"
            "\"type\":\"vector\"}");
  EXPECT_EQ(run("DESCRIBE COLLECTION c"),
            "0 {\"name\":\"c\",\"point_count\":0,\"type\":\"metadata\"}");
  EXPECT_EQ(run("DESCRIBE COLLECTION zz"), "[HELVO-002] Collection 'zz' not found");
}

TEST_F(StatementEntryTest, DataChangeOnMetadataCollections) {
  ASSERT_EQ(run("CREATE METADATA COLLECTION m"), "");
  helvoql::QueryParameters vector;
  vector.set("v", JsonValue(JsonArray{JsonValue(1.0)}));
  EXPECT_EQ(run("INSERT INTO m (id, vector) VALUES (1, $v)", vector),
            "[HELVO-010] Query error: INSERT on metadata-only collection cannot set 'vector'");
  EXPECT_EQ(run("INSERT INTO m (id, title) VALUES (1.0, 'a')"),
            "[HELVO-010] Query error: id must be an integer");
  EXPECT_EQ(run("INSERT INTO m (id, title) VALUES (1, $t)", JsonObject{}),
            "[HELVO-009] Configuration error: Missing query parameter: $t");
  helvoql::QueryParameters params;
  params.set("t", JsonValue("from a parameter"));
  EXPECT_EQ(run("INSERT INTO m (id, title) VALUES (1, $t)", params),
            "1 {\"title\":\"from a parameter\"}");
  EXPECT_EQ(run("UPDATE m SET vector = 'text' WHERE id = 1"),
            "[HELVO-010] Query error: UPDATE on metadata-only collection cannot set 'vector'");
  EXPECT_EQ(run("UPDATE m SET title = 'b' WHERE vector NEAR [1.0]"),
            "[HELVO-010] Query error: UPDATE WHERE supports metadata predicates only (no "
            "similarity/NEAR/MATCH)");
  EXPECT_EQ(run("UPDATE m SET title = 'b'"), "1 {\"title\":\"b\"}");
}

// A chain of `levels` nested subqueries: each level selects `v` of the point whose id the next
// level yields; the innermost reads point 1, whose v is 1, so every level yields 1.
std::string nested_select(int levels) {
  std::string text = "SELECT v FROM t WHERE id = 1";
  for (int i = 0; i < levels; ++i) text = "SELECT v FROM t WHERE id = (" + text + ")";
  return text;
}

TEST_F(StatementEntryTest, ScalarSubqueriesNestEightLevels) {
  ASSERT_EQ(run("CREATE METADATA COLLECTION t"), "");
  ASSERT_EQ(run("INSERT INTO t (id, v, tag) VALUES (1, 1, 'x'), (2, 2, 'x'), (3, 5, 'y')"),
            "1 {\"tag\":\"x\",\"v\":1}\n2 {\"tag\":\"x\",\"v\":2}\n3 {\"tag\":\"y\",\"v\":5}");
  EXPECT_EQ(run(nested_select(8)), "1 {\"tag\":\"x\",\"v\":1}");
  EXPECT_EQ(run(nested_select(9)),
            "[HELVO-010] Query error: scalar subquery nesting exceeds the maximum depth of 8");
  EXPECT_EQ(run("SELECT v FROM t WHERE id = (SELECT v FROM t WHERE tag = 'x')"),
            "[HELVO-010] Query error: scalar subquery returned 2 rows but must return at most "
            "one row");
  EXPECT_EQ(run("SELECT v FROM t WHERE v = (SELECT v FROM t WHERE tag = 'none')"), "");
  EXPECT_EQ(run("SELECT v FROM t WHERE id = (SELECT * FROM t WHERE id = 1)"),
            "[HELVO-010] Query error: scalar subquery must select exactly one column (e.g. "
            "(SELECT amount FROM t WHERE ...) or an aggregate like (SELECT AVG(amount) FROM t))");
  // A subquery in an INSERT row is run and its value written.
  EXPECT_EQ(run("INSERT INTO t (id, v) VALUES (4, (SELECT v FROM t WHERE id = 3))"), "4 {\"v\":5}");
  // Later compound branches have their subqueries resolved too.
  EXPECT_EQ(run("SELECT v FROM t WHERE id = 1 UNION SELECT v FROM t WHERE id = (SELECT v FROM t "
                "WHERE id = 2)"),
            "1 {\"tag\":\"x\",\"v\":1}\n2 {\"tag\":\"x\",\"v\":2}");
}

// A correlated subquery in an INSERT row has no outer row: the statement is refused, and the
// entry must not go round the same statement again (which would exhaust the stack). Run in a
// child so a regression cannot take the test runner down.
TEST(StatementEntryIsolatedTest, CorrelatedInsertIsRefused) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    int code = 2;
    {
      tavlo::testing::TempDir tmp("helvo-corr");
      auto db = Database::open(tmp.path());
      if (db && answer_of(**db, "CREATE METADATA COLLECTION t").empty() &&
          answer_of(**db, "CREATE METADATA COLLECTION u").empty()) {
        const std::string answer =
            answer_of(**db, "INSERT INTO t (id, v) VALUES (1, (SELECT v FROM u WHERE t.id = 1))");
        code = answer.starts_with("[HELVO-010] Query error: correlated subqueries") ? 0 : 1;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace helvodb
