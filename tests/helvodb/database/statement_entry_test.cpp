// Statements through Database::execute_query: a scripted session of schema, data-change,
// maintenance and graph statements with their exact answers and refusals; scalar subqueries with
// their nesting bound; SHOW and DESCRIBE.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helvodb/exec/statement_train.h"
#include "helvodb/graph/concurrent_edge_store.h"
#include "statement_support.h"
#include "support/temp_dir.h"

namespace helvodb {
namespace {

using testing::answer_of;

// Runs statements as text against a freshly opened database and compares the whole printed answer
// or error text. The path is the same almost throughout: answer_of parses the text, passes the
// query to execute_query and flattens rows or error into one string, so one comparison checks ids,
// payloads, row order and wording together. Tests on this fixture share nothing with each other,
// so each creates the collections it needs, and the order of statements inside a test matters
// because later answers depend on earlier writes. The parameter test stops at the parsed
// statement, and the correlated-subquery test opens its own database in a forked child.
class StatementEntryTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so run never dereferences an empty
  // db_.
  void SetUp() override {
    auto opened = Database::open(tmp_.path());
    ASSERT_TRUE(opened.has_value());
    db_ = *opened;
  }
  // Touches no fixture state except reading db_, which is why two writer threads may call it at
  // once in the concurrency test.
  std::string run(std::string_view text, const helvoql::QueryParameters& params = {}) {
    return answer_of(*db_, text, params);
  }

  // Declared before db_ on purpose of lifetime: members are destroyed in reverse order, so the
  // fixture lets go of its database handle before the directory object is destroyed.
  tavlo::testing::TempDir tmp_{"helvo-stmt"};
  std::shared_ptr<Database> db_;
};

// One line of a scripted session. The answer is compared whole, so a change in key order, number
// format or error wording fails the step.
struct Step {
  const char* statement;
  const char* answer;  // rows ("id payload" per line) or the error text
};

// Uses EXPECT, so a mismatch does not stop the script. Later steps then run on whatever state the
// failed one left, and the first reported failure is the one to read first.
void run_script(StatementEntryTest& test, const std::vector<Step>& script,
                const std::function<std::string(std::string_view)>& run) {
  (void)test;
  for (const Step& step : script) EXPECT_EQ(run(step.statement), step.answer) << step.statement;
}

TEST_F(StatementEntryTest, ScriptedSession) {
  // The steps share one database and cannot be reordered freely. For example, TRUNCATE reports a
  // deleted_count of 1 because id 1 was deleted earlier and only id 2 is left, and the last TRAIN
  // reaches "no vectors available" because that TRUNCATE emptied docs. The two DELETEs on
  // 'missing' fix the order of checks: a WHERE of the wrong form is refused before the collection
  // is looked up.
  const std::vector<Step> script = {
      {"CREATE COLLECTION docs (dimension = 2, metric = 'cosine')", ""},
      {"CREATE GRAPH COLLECTION g", ""},
      // Agent memory's own names are not for user collections, of any kind.
      {"CREATE COLLECTION _semantic_memory (dimension = 2)",
       "[HELVO-010] Query error: Collection name '_semantic_memory' is reserved for agent memory"},
      {"CREATE GRAPH COLLECTION _episodic_memory",
       "[HELVO-010] Query error: Collection name '_episodic_memory' is reserved for agent memory"},
      {"SHOW COLLECTIONS",
       "0 {\"name\":\"docs\",\"type\":\"vector\"}\n1 {\"name\":\"g\",\"type\":\"graph\"}"},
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
      {"TRAIN QUANTIZER ON docs WITH (type = 'rabitq')",
       "[HELVO-028] Invalid quantizer config: m (num_subspaces) must be > 0"},
      {"TRAIN QUANTIZER ON docs WITH (m = 3)",
       "[HELVO-028] Invalid quantizer config: dimension 2 is not divisible by m=3"},
      {"TRAIN QUANTIZER ON docs WITH (m = 1, k = 2, type = 'lsh')",
       "[HELVO-028] Invalid quantizer config: unknown quantizer type: 'lsh'. Supported: pq, opq, "
       "rabitq"},
      {"ALTER COLLECTION docs SET (reindex = 'true')",
       "[HELVO-010] Query error: Unsupported ALTER option: 'reindex'. Supported: auto_reindex"},
      {"ALTER COLLECTION docs SET (auto_reindex = 'TRUE')",
       "[HELVO-010] Query error: auto_reindex must be 'true' or 'false', got 'TRUE'"},
      {"ALTER COLLECTION docs SET (auto_reindex = 'false')", ""},
      {"TRUNCATE docs", "0 {\"deleted_count\":1}"},
      {"TRAIN QUANTIZER ON docs WITH (m = 1, k = 2)",
       "[HELVO-029] Training failed: no vectors available for training"},
  };
  // One parameter set is bound for every step, including those that name no parameter. The vectors
  // have two elements to match the dimension of docs.
  helvoql::QueryParameters params;
  params.set("v1", JsonValue(JsonArray{JsonValue(0.1), JsonValue(0.2)}));
  params.set("v2", JsonValue(JsonArray{JsonValue(0.3), JsonValue(0.4)}));
  // 1e39 is finite as a double but above the largest 32-bit float, about 3.4e38, so the value must
  // be refused for its range and not for its shape.
  params.set("big", JsonValue(JsonArray{JsonValue(1e39), JsonValue(0.0)}));
  run_script(*this, script, [&](std::string_view s) { return run(s, params); });
}

// TRAIN's parameters as read from the statement: a wrong kind counts as absent, a negative
// integer as 0, and an oversampling beyond 32 bits clamps to the largest 32-bit value rather
// than keeping its low bits.
TEST(TrainParameters, KindsSignsAndTheOversamplingClamp) {
  // The WITH options go in as text; the other fields are what the reader must return, with
  // defaults filled in for options the text leaves out.
  struct Case {
    const char* with;
    std::uint64_t m;
    std::uint64_t k;
    std::uint32_t oversampling;
    const char* type;
  };
  // The first row shows the defaults: k 256, oversampling 4, type pq. The second shows that the
  // type is trimmed and lower-cased. 4294967297 is 2^32 + 1, whose low 32 bits are 1, so cutting
  // it down would give 1 where the clamp gives 4294967295; the next row is the largest value that
  // fits and stays as it is. In the last row the text 'many' leaves k at 256, while -3 and -1 both
  // become 0.
  const Case cases[] = {
      {"m = 2", 2, 256, 4, "pq"},
      {"m = 2, k = 16, oversampling = 8, type = ' OPQ '", 2, 16, 8, "opq"},
      {"m = 1, oversampling = 4294967297", 1, 256, 4294967295U, "pq"},
      {"m = 1, oversampling = 4294967295", 1, 256, 4294967295U, "pq"},
      {"m = -3, k = 'many', oversampling = -1", 0, 256, 0, "pq"},
  };
  for (const Case& c : cases) {
    auto query = helvoql::parse_query(std::string("TRAIN QUANTIZER ON docs WITH (") + c.with + ")");
    // Checks both the parse and the train part, because the next line dereferences them. No
    // database is opened, so docs need not exist.
    ASSERT_TRUE(query.has_value() && query->train) << c.with;
    const exec::TrainingParams params = exec::read_training_params(*query->train);
    EXPECT_EQ(params.m, c.m) << c.with;
    EXPECT_EQ(params.k, c.k) << c.with;
    EXPECT_EQ(params.oversampling, c.oversampling) << c.with;
    EXPECT_EQ(params.quantizer_type, c.type) << c.with;
  }
}

// The collections are created as b, a, c with three different kinds, so the expected order a, b, c
// can come neither from creation order nor from grouping by kind. The row id is only the position
// in the list.
TEST_F(StatementEntryTest, ShowCollectionsOrdersNamesAndNumbersRows) {
  EXPECT_EQ(run("SHOW COLLECTIONS"), "");
  ASSERT_EQ(run("CREATE COLLECTION b (dimension = 2)"), "");
  ASSERT_EQ(run("CREATE GRAPH COLLECTION a"), "");
  ASSERT_EQ(run("CREATE METADATA COLLECTION c"), "");
  EXPECT_EQ(run("SHOW COLLECTIONS"),
            "0 {\"name\":\"a\",\"type\":\"graph\"}\n"
            "1 {\"name\":\"b\",\"type\":\"vector\"}\n"
            "2 {\"name\":\"c\",\"type\":\"metadata\"}");
  // The CREATE above named no metric, so "Cosine" here is the default. The metadata collection
  // below answers without dimension and metric instead of giving them placeholder values.
  EXPECT_EQ(run("DESCRIBE COLLECTION b"),
            "0 {\"dimension\":2,\"metric\":\"Cosine\",\"name\":\"b\",\"point_count\":0,"
            "\"type\":\"vector\"}");
  EXPECT_EQ(run("DESCRIBE COLLECTION c"),
            "0 {\"name\":\"c\",\"point_count\":0,\"type\":\"metadata\"}");
  EXPECT_EQ(run("DESCRIBE COLLECTION zz"), "[HELVO-002] Collection 'zz' not found");
}

// Every refused statement here must leave m untouched; the last UPDATE, which answers with exactly
// one row, confirms that no refused INSERT left a point behind.
TEST_F(StatementEntryTest, DataChangeOnMetadataCollections) {
  ASSERT_EQ(run("CREATE METADATA COLLECTION m"), "");
  helvoql::QueryParameters vector;
  vector.set("v", JsonValue(JsonArray{JsonValue(1.0)}));
  EXPECT_EQ(run("INSERT INTO m (id, vector) VALUES (1, $v)", vector),
            "[HELVO-010] Query error: INSERT on metadata-only collection cannot set 'vector'");
  // 1.0 is whole but written as a floating literal, and the id check goes by the kind of number,
  // not its value.
  EXPECT_EQ(run("INSERT INTO m (id, title) VALUES (1.0, 'a')"),
            "[HELVO-010] Query error: id must be an integer");
  // An empty parameter set: the text parses, and the lack of $t is reported only when the
  // statement runs, as a configuration error and not a query error.
  EXPECT_EQ(run("INSERT INTO m (id, title) VALUES (1, $t)", JsonObject{}),
            "[HELVO-009] Configuration error: Missing query parameter: $t");
  helvoql::QueryParameters params;
  params.set("t", JsonValue("from a parameter"));
  EXPECT_EQ(run("INSERT INTO m (id, title) VALUES (1, $t)", params),
            "1 {\"title\":\"from a parameter\"}");
  // The column name alone decides: the value is plain text, yet a column called vector is still
  // refused on this kind of collection.
  EXPECT_EQ(run("UPDATE m SET vector = 'text' WHERE id = 1"),
            "[HELVO-010] Query error: UPDATE on metadata-only collection cannot set 'vector'");
  EXPECT_EQ(run("UPDATE m SET title = 'b' WHERE vector NEAR [1.0]"),
            "[HELVO-010] Query error: UPDATE WHERE supports metadata predicates only (no "
            "similarity/NEAR/MATCH)");
  // Without a WHERE the UPDATE covers every point, and the answer lists the points as they are
  // after the change.
  EXPECT_EQ(run("UPDATE m SET title = 'b'"), "1 {\"title\":\"b\"}");
}

// Two UPDATEs of different fields of the same points, at once: each rebuilds the points from
// what it read, so without the statement write lock one could write back the other's older
// value. Once a writer's UPDATE has answered, every point shows its value, and stays so until
// its own next UPDATE.
TEST_F(StatementEntryTest, ConcurrentUpdatesKeepEachOthersFields) {
  ASSERT_EQ(run("CREATE METADATA COLLECTION m"), "");
  // Sixteen points in one INSERT, with both fields starting at 0. Rounds count up from 1, so each
  // field only ever grows and a written-back old value is always a smaller number.
  std::string rows = "INSERT INTO m (id, a, b) VALUES (1, 0, 0)";
  for (int id = 2; id <= 16; ++id) rows += ", (" + std::to_string(id) + ", 0, 0)";
  ASSERT_TRUE(run(rows).starts_with("1 "));
  constexpr int kRounds = 60;
  // Walks the answer line by line and wants the value in each of exactly 16 lines, so an error
  // text or a short answer fails too. The value is matched without its end, which is enough here:
  // a lost update shows a smaller number, and "a":1 does not contain "a":12.
  const auto every_point_shows = [](const std::string& answer, const std::string& value) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < answer.size(); ++lines) {
      // The last line has no newline, so find gives npos and min turns it into the end of the
      // text; at then moves past the size and the loop stops.
      const std::size_t end = std::min(answer.find('\n', at), answer.size());
      if (answer.substr(at, end - at).find(value) == std::string::npos) return false;
      at = end + 1;
    }
    return lines == 16;
  };
  // ASSERT returns from the lambda only, so a failing writer ends its own thread while the other
  // carries on to its last round.
  const auto writer = [&](const std::string& field) {
    for (int i = 1; i <= kRounds; ++i) {
      const std::string value = "\"" + field + "\":" + std::to_string(i);
      const std::string answer = run("UPDATE m SET " + field + " = " + std::to_string(i));
      ASSERT_TRUE(every_point_shows(answer, value)) << answer;
      // Reads back in a separate statement, since the other writer may have run between the two.
      // If it had rebuilt the points from an older read, this writer's field would have gone back
      // to i - 1 or lower. The limit of 100 leaves room for all 16 points.
      const std::string after = run("SELECT * FROM m LIMIT 100");
      ASSERT_TRUE(every_point_shows(after, value)) << field << " = " << i << ":\n" << after;
    }
  };
  std::thread first(writer, "a");
  std::thread second(writer, "b");
  // Both threads use locals of this test by reference, so they must be joined before the final
  // check and before the test returns.
  first.join();
  second.join();
  // The text now includes both braces, so the numbers are matched whole: each point must read
  // {"a":60,"b":60}.
  EXPECT_TRUE(every_point_shows(
      run("SELECT * FROM m LIMIT 100"),
      "{\"a\":" + std::to_string(kRounds) + ",\"b\":" + std::to_string(kRounds) + "}"));
}

// A chain of `levels` nested subqueries: each level selects `v` of the point whose key the next
// level yields; the innermost reads key 1, whose v is 1, so every level yields 1.
std::string nested_select(int levels) {
  std::string text = "SELECT v FROM t WHERE key = 1";
  // Wraps from the inside out. With levels = 1 the text is SELECT v FROM t WHERE key = (SELECT v
  // FROM t WHERE key = 1); levels = 0 gives the plain innermost SELECT.
  for (int i = 0; i < levels; ++i) text = "SELECT v FROM t WHERE key = (" + text + ")";
  return text;
}

TEST_F(StatementEntryTest, ScalarSubqueriesNestEightLevels) {
  ASSERT_EQ(run("CREATE METADATA COLLECTION t"), "");
  // Points 1 and 2 have v equal to key, so a subquery's v can serve as the key of the next level.
  // Point 3 breaks the pattern with key 3 and v 5, and tag 'x' is shared by two points to provoke
  // the two-row refusal.
  ASSERT_EQ(run("INSERT INTO t (id, key, v, tag) VALUES (1, 1, 1, 'x'), (2, 2, 2, 'x'), "
                "(3, 3, 5, 'y')"),
            "1 {\"key\":1,\"tag\":\"x\",\"v\":1}\n2 {\"key\":2,\"tag\":\"x\",\"v\":2}\n"
            "3 {\"key\":3,\"tag\":\"y\",\"v\":5}");
  // Eight levels is the deepest nesting allowed, and nine below is one too many. The answer prints
  // the whole payload although only v is selected.
  EXPECT_EQ(run(nested_select(8)), "1 {\"key\":1,\"tag\":\"x\",\"v\":1}");
  EXPECT_EQ(run(nested_select(9)),
            "[HELVO-010] Query error: scalar subquery nesting exceeds the maximum depth of 8");
  EXPECT_EQ(run("SELECT v FROM t WHERE key = (SELECT v FROM t WHERE tag = 'x')"),
            "[HELVO-010] Query error: scalar subquery returned 2 rows but must return at most "
            "one row");
  // A subquery without rows is not an error: the comparison simply matches no point.
  EXPECT_EQ(run("SELECT v FROM t WHERE v = (SELECT v FROM t WHERE tag = 'none')"), "");
  // Only one point has key 1, so the refusal concerns the number of selected columns, not the
  // number of rows.
  EXPECT_EQ(run("SELECT v FROM t WHERE key = (SELECT * FROM t WHERE key = 1)"),
            "[HELVO-010] Query error: scalar subquery must select exactly one column (e.g. "
            "(SELECT amount FROM t WHERE ...) or an aggregate like (SELECT AVG(amount) FROM t))");
  // An aggregating subquery answers its one aggregate.
  const std::string above = run("SELECT v FROM t WHERE v > (SELECT AVG(v) FROM t)");
  // The average of 1, 2 and 5 is about 2.67, so only point 3 is above it.
  EXPECT_TRUE(above.starts_with("3 {\"key\":3,")) << above;
  // A subquery in an INSERT row is run and its value written.
  EXPECT_EQ(run("INSERT INTO t (id, v) VALUES (4, (SELECT v FROM t WHERE key = 3))"),
            "4 {\"v\":5}");
  // Later compound branches have their subqueries resolved too.
  const std::string merged =
      run("SELECT v FROM t WHERE key = 1 UNION SELECT v FROM t WHERE key = (SELECT v FROM t WHERE "
          "key = 2)");
  // The second branch resolves its subquery to 2 and so finds point 2. Each row is looked for
  // separately, which leaves the order of the merged rows open.
  EXPECT_NE(merged.find("1 {\"key\":1,"), std::string::npos) << merged;
  EXPECT_NE(merged.find("2 {\"key\":2,"), std::string::npos) << merged;
  // One newline means exactly two rows, so neither branch added anything else.
  EXPECT_EQ(std::count(merged.begin(), merged.end(), '\n'), 1) << merged;
}

// A correlated subquery in an INSERT or UPSERT row or an UPDATE value has no outer row: the
// statement is refused, and the entry must not go round the same statement again (which would
// exhaust the stack). Run in a child so a regression cannot take the test runner down.
TEST(StatementEntryIsolatedTest, CorrelatedDataChangeIsRefused) {
  // The child reports only through its exit code, and the parent does all the asserting.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    // Exit codes: 2 means the setup failed, 1 that a statement was not refused as expected, 3 that
    // the stored point changed, 0 that all went well. Starting at 2 keeps a failed setup from
    // passing as success.
    int code = 2;
    {
      // The inner block matters: _exit runs no destructors, so the database handle and the
      // directory must go out of scope before it is called.
      tavlo::testing::TempDir tmp("helvo-corr");
      auto db = Database::open(tmp.path());
      if (db && answer_of(**db, "CREATE METADATA COLLECTION t").empty() &&
          answer_of(**db, "CREATE METADATA COLLECTION u").empty() &&
          answer_of(**db, "INSERT INTO t (id, v) VALUES (1, 0)").starts_with("1 ")) {
        // t.id names a column of the table being written, not of u, which makes each subquery
        // correlated. One statement for each of the three data-change forms.
        const char* statements[] = {
            "INSERT INTO t (id, v) VALUES (2, (SELECT v FROM u WHERE t.id = 1))",
            "UPSERT INTO t (id, v) VALUES (1, (SELECT v FROM u WHERE t.id = 1))",
            "UPDATE t SET v = (SELECT v FROM u WHERE t.id = 1) WHERE id = 1",
        };
        code = 0;
        for (const char* statement : statements) {
          // Only the start of the message is compared, and the loop goes on after a mismatch so
          // that all three statements are tried before the stored point is checked.
          if (!answer_of(**db, statement)
                   .starts_with("[HELVO-010] Query error: correlated subqueries")) {
            code = 1;
          }
        }
        // Nothing was written.
        if (answer_of(**db, "SELECT * FROM t") != "1 {\"v\":0}") code = 3;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A stack overflow or the 60-second alarm ends the child by a signal, so it fails here with the
  // signal number and does not reach the exit code check.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace helvodb

namespace helvodb {
namespace {

TEST_F(StatementEntryTest, MatchRunsOnTheTargetCollection) {
  ASSERT_EQ(run("CREATE GRAPH COLLECTION g"), "");
  ASSERT_EQ(run("INSERT NODE INTO g (id = 1, payload = '{\"_labels\": [\"Person\"], \"name\": "
                "\"ann\"}')"),
            "");
  ASSERT_EQ(run("INSERT NODE INTO g (id = 2, payload = '{\"_labels\": [\"Person\"], \"name\": "
                "\"bo\"}')"),
            "");
  ASSERT_EQ(run("INSERT EDGE INTO g (source = 1, target = 2, label = 'knows')"), "");
  helvoql::QueryParameters target;
  // The MATCH text names no collection; this parameter supplies the target. The same kind of
  // statement without it is refused further down.
  target.set("_collection", JsonValue("g"));
  const std::string rows =
      run("MATCH (a:Person)-[:knows]->(b:Person) RETURN a.name, b.name", target);
  EXPECT_NE(rows.find("\"ann\""), std::string::npos) << rows;
  EXPECT_NE(rows.find("\"bo\""), std::string::npos) << rows;
  EXPECT_EQ(rows.find('\n'), std::string::npos) << rows;  // one match
  EXPECT_TRUE(run("MATCH (a:Person) RETURN a").starts_with("[HELVO-010]"));

  // The grammar explains only SELECTs; the executor takes any statement under EXPLAIN.
  auto inner = helvoql::parse_query("MATCH (n) RETURN n");
  ASSERT_TRUE(inner.has_value());
  helvoql::Query explain;
  // Built by hand around the parsed MATCH, then passed straight to execute_query, so the parser is
  // not involved in the EXPLAIN itself.
  explain.introspection = helvoql::IntrospectionStatement(
      helvoql::IntrospectionStatement::Explain{helvoql::Box<helvoql::Query>(*inner)});
  auto explained = db_->execute_query(explain, {});
  ASSERT_TRUE(explained.has_value()) << explained.error().message();
  // The plan comes back as text in the first row's payload. The pattern (n) has no label and no
  // relationship, hence "labels [any]" and depth 0.
  const std::string tree = explained->front().point.payload->find("tree")->as_string();
  EXPECT_NE(tree.find("Strategy: GraphFirst: Traverse from nodes with labels [any], max depth 0"),
            std::string::npos)
      << tree;
}

// A graph pattern in a SELECT's WHERE walks under the statement's guard rails: over a complete
// graph a nine-hop pattern has more paths than any run could finish, and ends at the statement's
// WITH timeout_ms; a range deeper than the collection's depth limit ends there.
TEST_F(StatementEntryTest, WhereMatchEndsAtTheStatementsLimits) {
  ASSERT_EQ(run("CREATE GRAPH COLLECTION g"), "");
  constexpr std::uint64_t kNodes = 24;
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    ASSERT_EQ(run("INSERT NODE INTO g (id = " + std::to_string(id) + ", payload = '{}')"), "");
  }
  auto g = helvodb::writable(db_->get_graph_collection("g"));
  ASSERT_TRUE(g.has_value());
  std::vector<GraphEdge> edges;
  for (std::uint64_t s = 1; s <= kNodes; ++s) {
    for (std::uint64_t t = 1; t <= kNodes; ++t) {
      // Every ordered pair except self-loops gives 24 * 23 = 552 edges, with ids 1 to 552 taken
      // from the current size. Each node has 23 ways out, so nine hops from a single node make
      // about 1.8 trillion walks.
      if (s != t) edges.push_back(*new_graph_edge(edges.size() + 1, s, t, "R"));
    }
  }
  ASSERT_TRUE(g->add_edges_batch(edges).has_value());

  const auto started = std::chrono::steady_clock::now();
  const std::string timed_out =
      run("SELECT * FROM g WHERE MATCH (a)-[*1..9]->(b) WITH (timeout_ms = 50)");
  // The expected text stops after the limit because what follows it is not fixed by the test.
  EXPECT_TRUE(
      timed_out.starts_with("[HELVO-027] Guard-rail violation: Query timed out: max=50ms, "))
      << timed_out;
  // Far looser than the 50 ms limit, to leave room for a slow machine, yet impossible to meet if
  // the walk ran to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The limit here is 10. The reported depth is 11, the first one past the limit, and not the 12
  // the pattern asked for.
  EXPECT_EQ(run("SELECT * FROM g WHERE MATCH (a)-[*1..12]->(b)"),
            "[HELVO-027] Guard-rail violation: Traversal depth exceeded: max=10, actual=11");
}

}  // namespace
}  // namespace helvodb
