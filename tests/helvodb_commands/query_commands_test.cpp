// "query" and "train_pq" through the command frame: the rows of a statement, the aggregation
// row, parse errors, the answer's bytes beside the row encoding callers were written against,
// and the training answers and refusals.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "helvodb/database/database.h"
#include "helvodb/exec/select_projection.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "helvodb_commands/answers.h"
#include "records/json/text_reader.h"
#include "records/json/writer.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;
using testing::object_error;
using testing::plain_error;

// Point 2 has no payload on purpose: it is counted by COUNT(*) but can't match a condition on c.
void make_docs(CommandFixture& f) {
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"docs","dimension":2}})").front(), '{');
  ASSERT_EQ(
      f.ok(
          "upsert",
          R"({"request":{"collection":"docs","points":[[1,[1,0],{"c":"a"}],[2,[0,1],null],[3,[1,1],{"c":"b"}]]}})"),
      "3");
}

// Cuts from the last timingMs key, so the closing brace goes too: {"results":[],"timingMs":0.4}
// becomes {"results":[]. Expected texts must therefore end at the bracket. Searching from the end
// keeps a payload that holds the same text from being cut.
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
  // An aggregate belongs to no point, so the row has node id 0, fused score 0.0 and null scores.
  // The count of 3 includes the point with the null payload.
  EXPECT_EQ(
      without_timing(answer),
      R"({"results":[{"nodeId":0,"vectorScore":null,"graphScore":null,"fusedScore":0.0,"bindings":null,"columnData":{"count":3}}])")
      << answer;
  // Two groups still make one row: columnData becomes an array of the groups' objects, where the
  // ungrouped count was a plain object.
  const std::string grouped = f.ok(
      "query",
      R"({"request":{"query":"SELECT c, COUNT(*) FROM docs WHERE c = 'a' OR c = 'b' GROUP BY c"}})");
  EXPECT_EQ(
      without_timing(grouped),
      R"({"results":[{"nodeId":0,"vectorScore":null,"graphScore":null,"fusedScore":0.0,"bindings":null,"columnData":[{"c":"a","count":1},{"c":"b","count":1}]}])")
      << grouped;
}

// The encoding the UI and scripts were written against, kept here as the reference: every row
// copied into a query row, each value written by its own writer and appended.
void reference_value(std::string& out, const std::optional<records::json::Value>& v) {
  if (!v) {
    out += "null";
    return;
  }
  // A fresh writer for each value keeps the reference simple and independent of the way the tested
  // code appends to its output.
  records::json::JsonWriter w;
  w.value(*v);
  out += w.take();
}

void reference_f32(std::string& out, const std::optional<float>& f) {
  // The float is written by the single-precision writer; widened to double first, a value such as
  // 1/3 would show more digits.
  if (f) {
    records::json::append_f32(out, *f);
  } else {
    out += "null";
  }
}

// The comparison is byte for byte, so the order of the keys and the explicit nulls are part of
// what is fixed here. No rows give "[]".
std::string reference_rows(const std::vector<QueryResultRow>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const QueryResultRow& r = rows[i];
    if (i != 0) out += ',';
    out += "{\"nodeId\":";
    records::json::append_unsigned(out, r.node_id);
    out += ",\"vectorScore\":";
    reference_f32(out, r.vector_score);
    out += ",\"graphScore\":";
    reference_f32(out, r.graph_score);
    out += ",\"fusedScore\":";
    records::json::append_f32(out, r.fused_score);
    out += ",\"bindings\":";
    reference_value(out, r.bindings);
    out += ",\"columnData\":";
    reference_value(out, r.column_data);
    out += '}';
  }
  return out + "]";
}

// Payloads that stress the writer: escapes, control bytes, multi-byte text, number forms at
// their limits, nulls, empty and nested containers.
const char* const kPayloads[] = {
    R"({"s":"quote \" backslash \\ slash / tab \t newline \n bell \u0007 del \u007f"})",
    R"({"s":"caf\u00e9 \u65e5\u672c \ud83c\udf89 raw é日本🎉"})",
    R"({"n":0,"neg":-1,"big":18446744073709551615,"small":-9223372036854775808})",
    R"({"f":1.5,"tiny":1e-7,"huge":1e300,"tenth":0.1,"negf":-2.25,"whole":3.0})",
    R"({"z":null,"t":true,"f":false})",
    R"({"o":{},"a":[],"deep":{"x":[1,{"y":[null,"two",{"z":{}}]}],"w":"v"}})",
    R"({"":"empty key","k":"last","b":"middle","a":"first"})",
};

TEST(QueryCommandTest, AnswersWriteRowsAsTheQueryRowEncodingDid) {
  // Each value alone, as bindings and as column data, with and without scores.
  for (const char* text : kPayloads) {
    const auto value = records::json::parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    // The scores cover a missing one, an exact binary fraction, 1/3 with no finite decimal form,
    // and negative zero, whose sign must be treated the same way by both writers.
    const std::optional<float> scores[] = {std::nullopt, 0.25f, 1.0f / 3.0f, -0.0f};
    for (const auto& score : scores) {
      // The score under test serves as both the vector and the fused score. The fused one can't be
      // missing, so 0.5 stands in when there is none.
      QueryResultRow row{7, score, std::nullopt, score.value_or(0.5f), *value, std::nullopt};
      std::string out = "[";
      // This call writes one row without brackets, so the test adds them. Bindings are passed by
      // pointer, and a null pointer for the column data must come out as null.
      append_query_row(out, row.node_id, row.vector_score, row.graph_score, row.fused_score,
                       &*row.bindings, nullptr);
      out += ']';
      EXPECT_EQ(out, reference_rows({row})) << text;
      row.column_data = row.bindings;
      std::string both;
      // Two rows in one call also check the comma between them, and the same value now appears
      // under both bindings and columnData.
      append_query_rows(both, std::vector<QueryResultRow>{row, row});
      EXPECT_EQ(both, reference_rows({row, row})) << text;
    }
  }

  // Through the command, beside the same rows from the database written the old way.
  CommandFixture f;
  ASSERT_EQ(f.ok("create_collection", R"({"request":{"name":"w","dimension":2}})").front(), '{');
  std::string points = "[";
  for (std::size_t i = 0; i < std::size(kPayloads); ++i) {
    if (i != 0) points += ',';
    // Payload i gets id i + 1 and is pasted in as raw JSON, so its escapes reach the command's own
    // parser unchanged.
    points += "[" + std::to_string(i + 1) + ",[1," + std::to_string(i) + "]," + kPayloads[i] + "]";
  }
  // One more point without a payload makes 8 in all, which is why the expected count is the number
  // of payloads plus one.
  points += ",[99,[0,1],null]]";
  ASSERT_EQ(f.ok("upsert", R"({"request":{"collection":"w","points":)" + points + "}}"),
            std::to_string(std::size(kPayloads) + 1));
  // The column "missing" is in no payload. In the third statement n = 0 picks the third payload,
  // which has neither s nor deep, so rows lacking the selected columns are compared too.
  const char* const statements[] = {
      "SELECT * FROM w",
      "SELECT s, n, missing FROM w",
      "SELECT s AS text, deep FROM w WHERE n = 0 OR s = 'x'",
      "SELECT * FROM w LIMIT 3",
  };
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    // No statement holds a quote or backslash: each goes into the request as it is.
    const std::string answer =
        f.ok("query", R"({"request":{"query":")" + std::string(statement) + R"("}})");
    // The reference rows come from the same database the command has just read, by running the
    // statement again directly.
    auto database = f.state().database();
    ASSERT_TRUE(database.has_value());
    const auto query = helvodb::helvoql::parse_query(statement);
    ASSERT_TRUE(query.has_value());
    auto rows = (*database)->execute_query(*query, {});
    ASSERT_TRUE(rows.has_value());
    // Without this check an empty result on both sides would compare equal and prove nothing about
    // the encoding.
    ASSERT_FALSE(rows->empty());
    std::vector<QueryResultRow> reference;
    for (const auto& r : *rows) {
      QueryResultRow row = to_query_result_row(r);
      // The bindings from the conversion are replaced by those the select list names, aliases
      // included; otherwise the reference would not follow the statement's columns.
      row.bindings = helvodb::exec::select_list_bindings(*query, r);
      reference.push_back(std::move(row));
    }
    // The expected text has no closing brace because without_timing removes it along with the
    // time.
    EXPECT_EQ(without_timing(answer), R"({"results":)" + reference_rows(reference));
  }
}

TEST(QueryCommandTest, StatementsAndTheirRefusals) {
  CommandFixture f;
  make_docs(f);
  // Only the start of the message is compared, since the rest is the parser's own detail.
  const CommandReply parse = f.call("query", R"({"request":{"query":"SELEKT nothing"}})");
  EXPECT_EQ(parse.kind, CommandReply::Kind::error_object);
  EXPECT_TRUE(parse.body.starts_with(
      R"({"code":"INVALID_CONFIG","message":"Invalid configuration: HelvoQL parse error: )"))
      << parse.body;
  // Params can be left out, as the other queries do, but an explicit null is refused while the
  // arguments are read.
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
  // The remainders by 7, 5 and 3 vary the vectors in a repeatable way: i = 8 gives [1,3,2,1].
  // Training thus sees many distinct points and the same ones on each run.
  for (int i = 1; i <= 40; ++i) {
    points += (i > 1 ? "," : "") + std::string("[") + std::to_string(i) + ",[" +
              std::to_string(i % 7) + "," + std::to_string(i % 5) + "," + std::to_string(i % 3) +
              ",1],{\"i\":" + std::to_string(i) + "}]";
  }
  ASSERT_EQ(f.ok("upsert", R"({"request":{"collection":"q","points":[)" + points + "]}}"), "40");
  // Leaving m out is not an argument error: the request is read, and the training itself then
  // refuses it with an error object.
  const CommandReply no_m = f.call("train_pq", R"({"request":{"collection":"q"}})");
  EXPECT_EQ(no_m.kind, CommandReply::Kind::error_object);
  EXPECT_NE(no_m.body.find("PQ training failed: [HELVO-028] Invalid quantizer config: m "
                           "(num_subspaces) must be > 0"),
            std::string::npos)
      << no_m.body;
  // This success also shows that the failed attempt above did not mark the collection as trained.
  // The answer is a JSON string, so its quotes are part of the expected text.
  EXPECT_EQ(f.ok("train_pq", R"({"request":{"collection":"q","m":2,"k":4}})"),
            R"("PQ training complete")");
  // Null in the last place is accepted and does not force a retraining, so the second run is
  // refused.
  const CommandReply again = f.call("train_pq", R"({"request":["q",2,4,null]})");
  EXPECT_NE(again.body.find("Quantizer already trained. Use force=true to retrain."),
            std::string::npos)
      << again.body;
  EXPECT_TRUE(again.body.starts_with(R"({"code":"INVALID_CONFIG")"));
  // Here an unknown collection is reported as INVALID_CONFIG with HELVO-002 only inside the
  // message, unlike "query", which gives HELVO-002 as the code itself.
  const CommandReply missing = f.call("train_pq", R"({"request":{"collection":"nope","m":2}})");
  EXPECT_TRUE(missing.body.starts_with(R"({"code":"INVALID_CONFIG")")) << missing.body;
  EXPECT_NE(missing.body.find("[HELVO-002]"), std::string::npos) << missing.body;
  // A negative m can't be read as an unsigned number, so it gets a plain text refusal before any
  // training starts, in contrast to the missing m above.
  EXPECT_EQ(f.call("train_pq", R"({"request":{"collection":"q","m":-1}})").kind,
            CommandReply::Kind::error_text);
}

}  // namespace
}  // namespace tavlo::helvodb_commands
