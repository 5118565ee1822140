// The "query" command writes a MATCH statement's rows straight into its answer text. A seeded
// differential: generated statements over a generated graph answer, through the command, the
// bytes the statement's result rows give when each is written as a query row; and fail where
// they fail.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

// An edge of label R or S, with properties half the time.
std::string edge_statement(std::mt19937_64& rng, std::uint64_t id, std::uint64_t source,
                           std::uint64_t target) {
  std::string edge =
      "INSERT EDGE INTO g (id = " + std::to_string(id) + ", source = " + std::to_string(source) +
      ", target = " + std::to_string(target) + ", label = '" + (rng() % 3 == 0 ? "S" : "R") + "')";
  if (rng() % 2 == 0) {
    edge += " WITH PROPERTIES (w = " + std::to_string(rng() % 10) +
            ".5, since = " + std::to_string(2000 + rng() % 20) + ")";
  }
  return edge;
}

void run_all(CommandFixture& f, const std::vector<std::string>& statements) {
  for (const std::string& statement : statements) {
    const std::string answer = f.ok("query", command_args(statement));
    ASSERT_FALSE(answer.starts_with("ERROR")) << statement << ": " << answer;
  }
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

// Runs every statement `passes` times through the command beside its result rows: the answer
// is their bytes, or the command fails with the statement's message. Answers how many answers
// were not empty.
std::size_t answers_matched(CommandFixture& f, helvodb::Database& db,
                            const std::vector<std::string>& statements, int passes) {
  auto params = records::json::parse(R"({"_collection":"g"})");
  EXPECT_TRUE(params.has_value());
  if (!params) return 0;
  std::size_t answered = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (const std::string& statement : statements) {
      SCOPED_TRACE(statement);
      std::string error;
      const std::string want = rows_written_from_results(db, statement, params->as_object(), error);
      const CommandReply reply = f.call("query", command_args(statement));
      if (!error.empty()) {
        EXPECT_NE(reply.kind, CommandReply::Kind::answer) << reply.body;
        const std::string first_line = error.substr(0, error.find('\n'));
        EXPECT_NE(reply.body.find(first_line), std::string::npos) << reply.body << " / " << error;
        continue;
      }
      EXPECT_EQ(reply.kind, CommandReply::Kind::answer) << reply.body;
      if (reply.kind != CommandReply::Kind::answer) continue;
      const std::string got = reply.body.substr(0, reply.body.rfind(",\"timingMs\":"));
      EXPECT_EQ(got, want);
      if (want != "{\"results\":[]") ++answered;
    }
  }
  return answered;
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
      setup.push_back(edge_statement(rng, e, source, target));
    }
    ASSERT_NO_FATAL_FAILURE(run_all(f, setup));
    auto database = f.state().database();
    ASSERT_TRUE(database.has_value());
    std::vector<std::string> statements;
    for (int i = 0; i < 150; ++i) statements.push_back(generated_statement(rng));
    // One that fails after its walk, as its rows are ordered (a few failures in a row would
    // open the collection's circuit breaker).
    statements.push_back("MATCH (a)-[:R]->(b) RETURN b ORDER BY nope");
    // Three passes, the later ones through warm caches. The collection holds too few nodes for
    // a column-store mirror, so the payload log answers throughout; the test below holds
    // enough, so that the mirror answers.
    const std::size_t answered = answers_matched(f, **database, statements, 3);
    // The generated statements are not all empty answers.
    EXPECT_GT(answered, statements.size());
  }
}

// A payload of fields of every kind, in JSON text: integers at and past the engine's integer
// range, floats of every size and sign, texts with escapes, control characters and characters
// of several bytes, and booleans, each field mostly of one kind so that most rows are kept
// whole by the mirror; sometimes a value of another kind, a null, an array or an object, or a
// key holding a '.' (the mirror then keeps the row only in part, and it is read from the
// payload log). Some nodes carry no field at all, and some a payload that is not an object.
std::string varied_payload(std::mt19937_64& rng, std::uint64_t id) {
  const char* const integers[] = {"0", "-7", "9223372036854775807", "-9223372036854775808", "42"};
  const char* const floats[] = {"2.0", "-0.0", "1.5e300",       "5e-324",
                                "0.1", "-2.5", "123456789.125", "1e21"};
  const char* const texts[] = {R"("")",
                               R"("quote \" and \\ back")",
                               R"("tab\tnew\nline\r")",
                               R"("\u0001\u001f ctl")",
                               R"("caf\u00e9 \u00fc")",
                               R"("\ud83c\udf31 sprout")",
                               R"("</script> & <b>")",
                               R"("plain")"};
  const char* const odd[] = {"null", "[1]", "{\"k\":1}", "18446744073709551615", "true", "\"t\""};
  switch (rng() % 10) {
    case 0:
      return "{}";
    case 1:
      return rng() % 2 == 0 ? "[1, \"two\"]" : "\"just text\"";
    default:
      break;
  }
  std::string p = "{";
  const auto field = [&](const char* key, const std::string& value) {
    if (p.size() > 1) p += ',';
    p += '"' + std::string(key) + "\":";
    p += rng() % 15 == 0 ? std::string(odd[rng() % std::size(odd)]) : value;
  };
  if (rng() % 4 != 0) field("n", integers[rng() % std::size(integers)]);
  if (rng() % 2 == 0) field("x", floats[rng() % std::size(floats)]);
  if (rng() % 4 != 0) field("name", texts[rng() % std::size(texts)]);
  if (rng() % 3 == 0) field("flag", rng() % 2 == 0 ? "true" : "false");
  if (rng() % 3 == 0) field("t\u00e9", texts[rng() % std::size(texts)]);
  if (rng() % 3 == 0) field("sp ace", std::to_string(id));
  if (rng() % 6 == 0) field("_payload", "\"own\"");
  if (rng() % 20 == 0) field("c.n", "1");
  if (rng() % 3 == 0) field("_labels", rng() % 2 == 0 ? "[\"P\"]" : "[\"Q\"]");
  // Long expired (the row is dropped before LIMIT counts it), or far ahead.
  if (rng() % 6 == 0) field("_helvo_expires_at", rng() % 2 == 0 ? "1" : "4000000000");
  return p + "}";
}

// The same differential over payloads of every value kind, edges to nodes never inserted (rows
// without a payload), and enough statements that the column-store mirror answers the last
// passes, whose rows are written from the mirror's cells.
TEST(MatchAnswerTest, WrittenRowsMatchTheResultRowsOverPayloadsOfEveryKind) {
  for (const std::uint64_t seed : {5ULL, 606ULL, 31337ULL, 4242ULL}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("match answer payload kinds differential: seed %llu\n",
                static_cast<unsigned long long>(seed));
    CommandFixture f;
    std::mt19937_64 rng(seed);
    std::vector<std::string> setup = {"CREATE GRAPH COLLECTION g"};
    // The mirror is kept for collections of some hundreds of points: the edges join the
    // first nodes, the rest fill the collection.
    constexpr std::uint64_t kNodes = 24;
    constexpr std::uint64_t kFiller = 300;
    for (std::uint64_t id = 1; id <= kNodes + kFiller; ++id) {
      setup.push_back("INSERT NODE INTO g (id = " + std::to_string(id) + ", payload = '" +
                      varied_payload(rng, id) + "')");
    }
    for (std::uint64_t e = 1; e <= 70; ++e) {
      const std::uint64_t source = 1 + rng() % kNodes;
      // Some edges reach nodes that were never inserted.
      const std::uint64_t picked = 1 + rng() % (kNodes + 4);
      const std::uint64_t target = picked <= kNodes ? picked : 5000 + picked;
      setup.push_back(edge_statement(rng, e, source, target));
    }
    ASSERT_NO_FATAL_FAILURE(run_all(f, setup));
    auto database = f.state().database();
    ASSERT_TRUE(database.has_value());
    const helvodb::CollectionHandle collection = (*database)->get_graph_collection("g");
    ASSERT_TRUE(collection);
    // Filled only with INSERT NODE: no mirror yet, and the scans below make it due.
    ASSERT_TRUE(collection->column_store && !collection->column_store->present());
    std::vector<std::string> statements;
    for (int i = 0; i < 120; ++i) statements.push_back(generated_statement(rng));
    for (const char* fixed :
         {"MATCH (a)-[:R]->(b) RETURN b", "MATCH (a)-[:R]->(b) RETURN b.n, b.name, b.x",
          "MATCH (a)-[:R]->(b) RETURN b.c.n, b._payload", "MATCH (a)-[:R]->(b) RETURN a, b, *",
          "MATCH (a)-[:R]->(b)-[:R]->(c) RETURN c", "MATCH (a)-[:R]->(b) RETURN b LIMIT 3"}) {
      statements.emplace_back(fixed);
    }
    // Each statement's answer while the payload log still answered it, the first time.
    std::vector<std::optional<std::string>> before_mirror(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const bool unmirrored = !collection->column_store->present();
      const CommandReply reply = f.call("query", command_args(statements[i]));
      if (unmirrored && reply.kind == CommandReply::Kind::answer) {
        before_mirror[i] = reply.body.substr(0, reply.body.rfind(",\"timingMs\":"));
      }
    }
    const std::size_t answered = answers_matched(f, **database, statements, 4);
    EXPECT_GT(answered, statements.size());
    // The later passes were answered from the mirror, built from nodes the collection counts
    // although no vector stands for them.
    ASSERT_TRUE(collection->column_store->present());
    // The mirror answers what the payload log answered, statement by statement.
    std::size_t compared = 0;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (!before_mirror[i]) continue;
      SCOPED_TRACE(statements[i]);
      const CommandReply reply = f.call("query", command_args(statements[i]));
      ASSERT_EQ(reply.kind, CommandReply::Kind::answer) << reply.body;
      EXPECT_EQ(reply.body.substr(0, reply.body.rfind(",\"timingMs\":")), *before_mirror[i]);
      ++compared;
    }
    EXPECT_GT(compared, 10u);
  }
}

// Nodes count toward the mirror's rule, not toward the point count a graph collection answers
// (its vectors): the introspection answer stays as stored and reopened collections give it.
TEST(MatchAnswerTest, GraphNodesMakeTheMirrorDueWithoutChangingThePointCount) {
  CommandFixture f;
  std::vector<std::string> setup = {"CREATE GRAPH COLLECTION g"};
  constexpr std::uint64_t kNodes = 300;
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    setup.push_back("INSERT NODE INTO g (id = " + std::to_string(id) + R"(, payload = '{"n":)" +
                    std::to_string(id % 7) + "}')");
  }
  for (std::uint64_t id = 1; id < kNodes; ++id) {
    setup.push_back("INSERT EDGE INTO g (id = " + std::to_string(id) + ", source = " +
                    std::to_string(id) + ", target = " + std::to_string(id + 1) + ", label = 'R')");
  }
  ASSERT_NO_FATAL_FAILURE(run_all(f, setup));
  auto database = f.state().database();
  ASSERT_TRUE(database.has_value());
  const helvodb::CollectionHandle collection = (*database)->get_graph_collection("g");
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->point_count(), 0u);
  const std::string statement = "MATCH (a)-[:R]->(b) RETURN b.n ORDER BY b.n DESC";
  const auto answer = [&] {
    const CommandReply reply = f.call("query", command_args(statement));
    EXPECT_EQ(reply.kind, CommandReply::Kind::answer) << reply.body;
    return reply.body.substr(0, reply.body.rfind(",\"timingMs\":"));
  };
  const std::string first = answer();
  EXPECT_NE(first.find("\"n\":6"), std::string::npos) << first;
  // Every node's payload is read once per walk: one walk makes the mirror due, the next uses it.
  for (int i = 0; i < 3 && !collection->column_store->present(); ++i) (void)answer();
  ASSERT_TRUE(collection->column_store->present());
  EXPECT_EQ(answer(), first);
  EXPECT_EQ(collection->point_count(), 0u);
}

}  // namespace
}  // namespace tavlo::helvodb_commands
