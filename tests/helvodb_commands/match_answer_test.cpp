// The "query" command writes a MATCH statement's rows straight into its answer text. A seeded
// differential: generated statements over a generated graph answer, through the command, the
// bytes the statement's result rows give when each is written as a query row; and fail where
// they fail.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "helvodb/database/database.h"
#include "helvodb_commands/answers.h"
#include "records/json/text_reader.h"

namespace tavlo::helvodb_commands {
namespace {

using testing::CommandFixture;

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string command_args(const std::string& statement) {
  return R"({"request":{"query":")" + escaped(statement) + R"(","params":{"_collection":"g"}}})";
}

// A payload with texts that need escaping, integers, floats, booleans, nested values, names a
// row's own members also take, and sometimes a key holding a '.' (the mirror leaves such a row
// to the payload log).
std::string node_payload(std::mt19937_64& rng, std::uint64_t id) {
  const char* const names[] = {"ann", "b\\\\o\\\"b", "c\\u00e9", "dee dee", "x"};
  const char* const floats[] = {"0.1", "-2.5", "1e20", "3.0", "0.000001"};
  std::string p = "{";
  p += R"("name":")" + std::string(names[rng() % 5]) + "\"";
  p += R"(,"n":)" + std::to_string(rng() % 7);
  if (rng() % 2 == 0) p += R"(,"x":)" + std::string(floats[rng() % 5]);
  if (rng() % 3 == 0) p += R"(,"flag":)" + std::string(rng() % 2 == 0 ? "true" : "false");
  if (rng() % 4 == 0) p += R"(,"deep":{"k":[1,"two",null]})";
  if (rng() % 6 == 0) p += R"(,"_bindings":"mine")";
  if (rng() % 6 == 0) p += R"(,"b.n":)" + std::to_string(id);
  if (rng() % 3 == 0) p += R"(,"_labels":[")" + std::string(rng() % 2 == 0 ? "P" : "Q") + "\"]";
  // Long expired: the row is dropped, before LIMIT counts it.
  if (id == 4) p += R"(,"_helvo_expires_at":1)";
  return p + "}";
}

std::string pick(std::mt19937_64& rng, const std::vector<std::string>& options) {
  return options[rng() % options.size()];
}

std::string generated_statement(std::mt19937_64& rng) {
  struct Shape {
    std::string pattern;
    std::vector<std::string> returns;
    std::vector<std::string> orders;
  };
  const std::vector<Shape> shapes = {
      {"(a)-[:R]->(b)",
       {"b", "a, b", "*", "b.name", "a.n AS _bindings, b", "b.x AS n", "b, b.deep.k", "a.nope",
        "b, b.n", "b.n, b", "b.x AS n, b, b", "b.name AS name, a, b.deep", "b.nope, b"},
       {"b.n", "a.name DESC", "depth", "b.x"}},
      {"(a:P)-[r]->(b)",
       {"b, r.w", "r.since AS since, a", "*", "b", "r.nope"},
       {"b.n DESC", "a.n", "b.n + a.n"}},
      {"(a)-[:R]->(b)-[:S]->(c)",
       {"c", "a, c.name", "*", "c, b.n AS name", "c.n, c", "c, c.n AS n, a"},
       {"c.n", "b.name"}},
      {"(a)-[p:R*1..2]->(b)", {"p, b", "b.name, p", "*", "p.w, b"}, {"depth", "b.n DESC"}},
      {"(a)<-[r:S]-(b)", {"a, r.w", "b"}, {"a.n"}},
  };
  const Shape& shape = shapes[rng() % shapes.size()];
  std::string text = "MATCH " + shape.pattern;
  if (rng() % 3 == 0)
    text += pick(rng, {" WHERE a.n > 2", " WHERE a.n <= 4", " WHERE a.name = 'ann'"});
  text += " RETURN " + pick(rng, shape.returns);
  if (rng() % 2 == 0) text += " ORDER BY " + pick(rng, shape.orders);
  if (rng() % 3 == 0) text += " LIMIT " + std::to_string(rng() % 6);
  return text;
}

// The answer's rows as the statement's result rows write them, each as a query row.
std::string rows_written_from_results(helvodb::Database& db, const std::string& statement,
                                      const helvodb::helvoql::QueryParameters& params,
                                      std::string& error) {
  auto parsed = db.parse_statement(statement);
  if (!parsed) {
    error = parsed.error().to_string();
    return {};
  }
  auto rows = db.execute_query(*parsed, params);
  if (!rows) {
    error = rows.error().message();
    return {};
  }
  std::string out = "{\"results\":[";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const helvodb::SearchResult& r = (*rows)[i];
    if (i != 0) out += ',';
    append_query_row(out, r.point.id, r.score, std::nullopt, r.score,
                     r.point.payload ? &*r.point.payload : nullptr, nullptr);
  }
  return out + "]";
}

TEST(MatchAnswerTest, WrittenRowsMatchTheResultRowsOfGeneratedStatements) {
  for (const std::uint64_t seed : {11ULL, 2024ULL, 77777ULL}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("match answer differential: seed %llu\n", static_cast<unsigned long long>(seed));
    CommandFixture f;
    std::mt19937_64 rng(seed);
    std::vector<std::string> setup = {"CREATE GRAPH COLLECTION g"};
    constexpr std::uint64_t kNodes = 12;
    for (std::uint64_t id = 1; id <= kNodes; ++id) {
      setup.push_back("INSERT NODE INTO g (id = " + std::to_string(id) + ", payload = '" +
                      node_payload(rng, id) + "')");
    }
    for (std::uint64_t e = 1; e <= 30; ++e) {
      const std::uint64_t source = 1 + rng() % kNodes;
      const std::uint64_t target = 1 + rng() % kNodes;
      std::string edge = "INSERT EDGE INTO g (id = " + std::to_string(e) +
                         ", source = " + std::to_string(source) +
                         ", target = " + std::to_string(target) + ", label = '" +
                         (rng() % 3 == 0 ? "S" : "R") + "')";
      if (rng() % 2 == 0) {
        edge += " WITH PROPERTIES (w = " + std::to_string(rng() % 10) +
                ".5, since = " + std::to_string(2000 + rng() % 20) + ")";
      }
      setup.push_back(edge);
    }
    for (const std::string& statement : setup) {
      const std::string answer = f.ok("query", command_args(statement));
      ASSERT_FALSE(answer.starts_with("ERROR")) << statement << ": " << answer;
    }
    auto database = f.state().database();
    ASSERT_TRUE(database.has_value());
    auto params = records::json::parse(R"({"_collection":"g"})");
    ASSERT_TRUE(params.has_value());
    std::vector<std::string> statements;
    for (int i = 0; i < 150; ++i) statements.push_back(generated_statement(rng));
    // One that fails after its walk, as its rows are ordered (a few failures in a row would
    // open the collection's circuit breaker).
    statements.push_back("MATCH (a)-[:R]->(b) RETURN b ORDER BY nope");
    // Three passes: the first statements read the payload log, later ones the column-store
    // mirror their reads make due.
    std::size_t answered = 0;
    for (int pass = 0; pass < 3; ++pass) {
      for (const std::string& statement : statements) {
        SCOPED_TRACE(statement);
        std::string error;
        const std::string want =
            rows_written_from_results(**database, statement, params->as_object(), error);
        const CommandReply reply = f.call("query", command_args(statement));
        if (!error.empty()) {
          EXPECT_NE(reply.kind, CommandReply::Kind::answer) << reply.body;
          const std::string first_line = error.substr(0, error.find('\n'));
          EXPECT_NE(reply.body.find(first_line), std::string::npos) << reply.body << " / " << error;
          continue;
        }
        ASSERT_EQ(reply.kind, CommandReply::Kind::answer) << reply.body;
        const std::string got = reply.body.substr(0, reply.body.rfind(",\"timingMs\":"));
        EXPECT_EQ(got, want);
        if (want != "{\"results\":[]") ++answered;
      }
    }
    // The generated statements are not all empty answers.
    EXPECT_GT(answered, statements.size());
  }
}

}  // namespace
}  // namespace tavlo::helvodb_commands
