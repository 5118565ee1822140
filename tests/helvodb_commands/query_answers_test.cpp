// Statements a developer writes through the "query" command, each with the rows it must answer:
// text MATCH wherever it stands, NEAR under OR, the point id in WHERE, graph arrows next to
// comments, and rows carrying only the columns their select list names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"
#include "records/json/text_reader.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;

// Runs one statement through "query" with the parameters object `params` (JSON text).
std::string run(CommandFixture& f, const std::string& statement, const std::string& params) {
  std::string escaped;
  for (const char c : statement) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return f.ok("query", R"({"request":{"query":")" + escaped + R"(","params":)" + params + "}}");
}

// The answer's rows as "id" or, with `with_bindings`, "id:bindings" texts, in answer order.
std::vector<std::string> rows_of(const std::string& answer, bool with_bindings) {
  std::vector<std::string> out;
  auto parsed = records::json::parse(answer);
  if (!parsed || !parsed->is_object()) {
    out.push_back(answer);
    return out;
  }
  const auto* results = parsed->find("results");
  if (results == nullptr || !results->is_array()) {
    out.push_back(answer);
    return out;
  }
  for (const auto& row : results->as_array()) {
    std::string text =
        std::to_string(static_cast<std::uint64_t>(row.find("nodeId")->number_as_double()));
    if (with_bindings) {
      text += ':';
      helvodb::write_json_value(*row.find("bindings"), text);
    }
    out.push_back(std::move(text));
  }
  return out;
}

constexpr const char* kVector = R"({"v":[1,0,0],"w":[0,1,0],"b":[0.9,0.1,0],"c":[0,0,1]})";

void make_collections(CommandFixture& f) {
  const char* setup[] = {
      "CREATE COLLECTION d (dimension = 3)",
      "INSERT INTO d (id, vector, t) VALUES (1, $v, 'apple pie'), (2, $w, 'banana split')",
      "CREATE COLLECTION e (dimension = 3)",
      "INSERT INTO e (id, vector, n) VALUES (1, $v, 1), (2, $b, 2), (3, $c, 7), (4, $w, 7)",
      "CREATE GRAPH COLLECTION g",
      "INSERT NODE INTO g (id = 1, payload = '{\"_labels\": [\"P\"]}')",
      "INSERT NODE INTO g (id = 2, payload = '{\"_labels\": [\"P\"]}')",
      "INSERT EDGE INTO g (source = 1, target = 2, label = 'knows')",
  };
  for (const char* statement : setup) {
    const std::string answer = run(f, statement, kVector);
    ASSERT_FALSE(answer.starts_with("ERROR")) << statement << ": " << answer;
  }
}

struct AnswerCase {
  const char* statement;
  std::vector<std::string> rows;  // in answer order
  bool with_bindings = false;
  bool any_order = false;
  const char* params = kVector;
};

constexpr const char* kGraph = R"({"_collection":"g"})";
// The bindings of the one match: a is node 1, b node 2.
constexpr const char* kPair = R"({"_bindings":{"a":1,"b":2},"_labels":["P"],"b._labels":["P"]})";

TEST(QueryAnswersTest, StatementsAnswerTheirRows) {
  CommandFixture f;
  make_collections(f);
  const AnswerCase cases[] = {
      // A text MATCH filters wherever it stands.
      {"SELECT * FROM d WHERE t MATCH 'zzz'", {}},
      {"SELECT * FROM d WHERE t MATCH 'banana'", {"2"}},
      {"SELECT * FROM d WHERE t MATCH 'banana' AND t = 'apple pie'", {}},
      {"SELECT * FROM d WHERE t = 'apple pie' AND t MATCH 'apple'", {"1"}},
      {"SELECT * FROM d WHERE NOT t MATCH 'banana'", {"1"}},
      {"SELECT * FROM d WHERE t MATCH 'zzz' OR t = 'apple pie'", {"1"}},
      {"SELECT * FROM d WHERE t MATCH 'banana' OR t = 'apple pie'", {"1", "2"}, false, true},
      {"SELECT * FROM d WHERE vector NEAR $v AND t MATCH 'banana'", {"2"}},
      {"SELECT * FROM d WHERE vector NEAR $v AND NOT t MATCH 'banana'", {"1"}},
      // An OR answers the union of its branches: the NEAR hits, nearest first, then the rest.
      {"SELECT * FROM e WHERE vector NEAR $v OR n = 7", {"1", "2", "3", "4"}},
      {"SELECT * FROM e WHERE vector NEAR $v OR n = 7 LIMIT 2", {"1", "2"}},
      {"SELECT * FROM e WHERE n = 7 OR vector NEAR $v ORDER BY n DESC, id LIMIT 3",
       {"3", "4", "2"}},
      // `id` is the point id, as in DELETE and UPDATE.
      {"SELECT * FROM d WHERE id = 1", {"1"}},
      {"SELECT * FROM e WHERE id IN (2, 4)", {"2", "4"}, false, true},
      {"SELECT * FROM e WHERE id > 2 AND n = 7", {"3", "4"}, false, true},
      {"SELECT * FROM e WHERE id != 1 AND id BETWEEN 1 AND 2", {"2"}},
      {"SELECT * FROM e WHERE vector NEAR $v AND id >= 2 LIMIT 1", {"2"}},
      // A row carries the columns its select list names.
      {"SELECT id FROM d WHERE id = 2", {"2:{\"id\":2}"}, true},
      {"SELECT t FROM d WHERE id = 1", {"1:{\"t\":\"apple pie\"}"}, true},
      {"SELECT t AS title, id FROM d WHERE id = 1", {"1:{\"id\":1,\"title\":\"apple pie\"}"}, true},
      {"SELECT * FROM d WHERE id = 1", {"1:{\"t\":\"apple pie\"}"}, true},
      {"SELECT id, similarity() AS s FROM e WHERE vector NEAR $v LIMIT 1",
       {"1:{\"id\":1,\"s\":1.0}"},
       true},
      // Graph arrows are edges inside a pattern, whatever follows them: b is bound to node 2
      // (a row's node is the pattern's last).
      {"MATCH (a)-->(b)\nRETURN b", {std::string("2:") + kPair}, true, false, kGraph},
      {"MATCH (a)-->(b) RETURN b", {std::string("2:") + kPair}, true, false, kGraph},
      {"MATCH (a) --> (b) RETURN b", {std::string("2:") + kPair}, true, false, kGraph},
      {"MATCH (b)<--(a) RETURN b", {std::string("1:") + kPair}, true, false, kGraph},
      // A graph pattern in WHERE answers its nodes, vector or not.
      {"SELECT * FROM g WHERE MATCH (a)-->(b)", {"1"}, false, false, kGraph},
      {"MATCH (a)-->(b) -- the target\nRETURN b", {std::string("2:") + kPair}, true, false, kGraph},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string answer = run(f, c.statement, c.params);
    ASSERT_FALSE(answer.starts_with("ERROR")) << answer;
    std::vector<std::string> got = rows_of(answer, c.with_bindings);
    std::vector<std::string> want = c.rows;
    if (c.any_order) {
      std::ranges::sort(got);
      std::ranges::sort(want);
    }
    EXPECT_EQ(got, want) << answer;
  }
}

// Every command takes its record under "request" or unwrapped, and a name at the top or inside
// "request"; both shapes answer alike.
TEST(RequestShapeTest, WrappedAndUnwrappedArgumentsAnswerAlike) {
  CommandFixture f;
  const std::string made = f.ok("create_collection", R"({"name":"s","dimension":2})");
  ASSERT_TRUE(made.starts_with("{\"name\":\"s\"")) << made;
  EXPECT_EQ(f.ok("upsert", R"({"collection":"s","points":[[1,[1,0],{"k":"a"}]]})"), "1");
  const std::string wrapped = f.ok("get_collection", R"({"request":{"name":"s"}})");
  EXPECT_EQ(wrapped, f.ok("get_collection", R"({"name":"s"})"));
  EXPECT_TRUE(wrapped.starts_with("{\"name\":\"s\"")) << wrapped;
  EXPECT_EQ(f.ok("is_empty", R"({"request":{"name":"s"}})"), "false");
  const auto rows = [](const std::string& answer) { return answer.substr(0, answer.rfind(',')); };
  EXPECT_EQ(rows(f.ok("query", R"({"query":"SELECT * FROM s WHERE k = 'a'"})")),
            rows(f.ok("query", R"({"request":{"query":"SELECT * FROM s WHERE k = 'a'"}})")));
  // With no argument at all the shell's missing-key text stays.
  EXPECT_EQ(f.call("query", "{}").body,
            "invalid args `request` for command `query`: command query missing required key "
            "request");
}

}  // namespace
}  // namespace tavlo::helvodb_commands
