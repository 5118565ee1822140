// "query" and "train_pq" through the command frame: the rows of a statement, the aggregation
// row, parse errors, and the training answers and refusals.

#include <gtest/gtest.h>

#include <string>

#include "command_fixture.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;
using testing::object_error;
using testing::plain_error;

void make_docs(CommandFixture& f) {
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"docs","dimension":2}})").front(), '{');
  ASSERT_EQ(
      f.ok(
          "upsert",
          R"({"request":{"collection":"docs","points":[[1,[1,0],{"c":"a"}],[2,[0,1],null],[3,[1,1],{"c":"b"}]]}})"),
      "3");
}

std::string without_timing(const std::string& answer) {
  const auto at = answer.rfind(",\"timingMs\":");
  return at == std::string::npos ? answer : answer.substr(0, at);
}

TEST(QueryCommandTest, AnAggregateAnswersOneRowOfColumnData) {
  CommandFixture f;
  make_docs(f);
  // The row's column data is the engine's aggregation answer: one object, or with GROUP BY
  // every group's object in order.
  const std::string answer = f.ok("query", R"({"request":{"query":"SELECT COUNT(*) FROM docs"}})");
  EXPECT_EQ(
      without_timing(answer),
      R"({"results":[{"nodeId":0,"vectorScore":null,"graphScore":null,"fusedScore":0.0,"bindings":null,"columnData":{"count":3}}])")
      << answer;
  const std::string grouped = f.ok(
      "query",
      R"({"request":{"query":"SELECT c, COUNT(*) FROM docs WHERE c = 'a' OR c = 'b' GROUP BY c"}})");
  EXPECT_EQ(
      without_timing(grouped),
      R"({"results":[{"nodeId":0,"vectorScore":null,"graphScore":null,"fusedScore":0.0,"bindings":null,"columnData":[{"c":"a","count":1},{"c":"b","count":1}]}])")
      << grouped;
}

TEST(QueryCommandTest, StatementsAndTheirRefusals) {
  CommandFixture f;
  make_docs(f);
  const CommandReply parse = f.call("query", R"({"request":{"query":"SELEKT nothing"}})");
  EXPECT_EQ(parse.kind, CommandReply::Kind::error_object);
  EXPECT_TRUE(parse.body.starts_with(
      R"({"code":"INVALID_CONFIG","message":"Invalid configuration: HelvoQL parse error: )"))
      << parse.body;
  EXPECT_EQ(f.call("query", R"({"request":{"query":"SELECT * FROM docs","params":null}})"),
            plain_error(
                "invalid args `request` for command `query`: invalid type: null, expected a map"));
  EXPECT_EQ(f.call("query", R"({"request":{"query":"SELECT COUNT(*) FROM nope"}})"),
            object_error(R"({"code":"HELVO-002","message":"Collection 'nope' not found"})"));
  // A row no vector scored carries score 1.0.
  const std::string rows = f.ok("query", R"({"request":["SELECT * FROM docs WHERE c = 'a'"]})");
  EXPECT_EQ(
      without_timing(rows),
      R"({"results":[{"nodeId":1,"vectorScore":1.0,"graphScore":null,"fusedScore":1.0,"bindings":{"c":"a"},"columnData":null}])")
      << rows;
}

TEST(TrainPqCommandTest, TrainsOnceAndRefusesWhatTheStatementRefuses) {
  CommandFixture f;
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"q","dimension":4}})").front(), '{');
  std::string points;
  for (int i = 1; i <= 40; ++i) {
    points += (i > 1 ? "," : "") + std::string("[") + std::to_string(i) + ",[" +
              std::to_string(i % 7) + "," + std::to_string(i % 5) + "," + std::to_string(i % 3) +
              ",1],{\"i\":" + std::to_string(i) + "}]";
  }
  ASSERT_EQ(f.ok("upsert", R"({"request":{"collection":"q","points":[)" + points + "]}}"), "40");
  const CommandReply no_m = f.call("train_pq", R"({"request":{"collection":"q"}})");
  EXPECT_EQ(no_m.kind, CommandReply::Kind::error_object);
  EXPECT_NE(no_m.body.find("PQ training failed: [HELVO-028] Invalid quantizer config: m "
                           "(num_subspaces) must be > 0"),
            std::string::npos)
      << no_m.body;
  EXPECT_EQ(f.ok("train_pq", R"({"request":{"collection":"q","m":2,"k":4}})"),
            R"("PQ training complete")");
  const CommandReply again = f.call("train_pq", R"({"request":["q",2,4,null]})");
  EXPECT_NE(again.body.find("Quantizer already trained. Use force=true to retrain."),
            std::string::npos)
      << again.body;
  EXPECT_TRUE(again.body.starts_with(R"({"code":"INVALID_CONFIG")"));
  const CommandReply missing = f.call("train_pq", R"({"request":{"collection":"nope","m":2}})");
  EXPECT_TRUE(missing.body.starts_with(R"({"code":"INVALID_CONFIG")")) << missing.body;
  EXPECT_NE(missing.body.find("[HELVO-002]"), std::string::npos) << missing.body;
  EXPECT_EQ(f.call("train_pq", R"({"request":{"collection":"q","m":-1}})").kind,
            CommandReply::Kind::error_text);
}

}  // namespace
}  // namespace tavlo::helvodb_commands
