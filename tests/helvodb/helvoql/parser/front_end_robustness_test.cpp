// Whatever text reaches the entry, the answer is a `Query` or a `ParseError`: every corpus
// statement, every truncation of it, and random statements from the rule table (also mutated).
// Bounded in count and time, so the sanitizer build on a loaded machine stays short.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "../fixture_corpus.h"
#include "../statement_generator.h"
#include "helvodb/helvoql/parser/parse_query.h"
#include "support/hostile_input.h"

namespace helvodb::helvoql {
namespace {

// One call of the entry; an error must be well formed.
bool check_entry(std::string_view text) {
  const auto query = parse_query(text);
  if (query) return true;
  const ParseError& e = query.error();
  EXPECT_FALSE(e.message.empty()) << text;
  EXPECT_LE(e.position, std::max<std::size_t>(text.size(), 16384)) << text;
  EXPECT_LE(static_cast<int>(e.kind), 7);
  return false;
}

TEST(FrontEndRobustness, CorpusStatementsAndTheirTruncations) {
  const auto dir = std::filesystem::path(TAVLO_FIXTURES_DIR) / "helvoql";
  std::size_t built = 0;
  std::size_t statements = 0;
  for (const auto& file : helvoql_tests::fixture_files(dir)) {
    for (const auto& c : helvoql_tests::read_fixture_file(file)) {
      ++statements;
      if (check_entry(c.input)) ++built;
      tavlo::testing::for_each_truncation(std::string_view(c.input),
                                          [&](std::string_view cut) { check_entry(cut); });
    }
  }
  std::cout << built << " of " << statements << " corpus inputs built\n";
  EXPECT_GT(built, 0U);
}

// Every corpus statement that parses builds, except these, which fail with their builder's text.
TEST(FrontEndRobustness, CorpusStatementsBuildOrFailWithTheirError) {
  const std::map<std::string, std::string> refused = {
      {"CREATE COLLECTION docs", "Vector collection requires 'dimension' option"},
      {"CREATE COLLECTION docs (metric = 'trueish')",
       "Vector collection requires 'dimension' option"},
      {"INSERT INTO docs (id, title) VALUES (1)", "INSERT columns/value count mismatch"},
      {"INSERT EDGE INTO kg (id = 1, source = 10, target = 20) WITH PROPERTIES (kind = friend)",
       "INSERT EDGE requires 'label' field"},
      {"DELETE EDGE $e FROM kg", "Edge ID must be an integer"},
  };
  const auto dir = std::filesystem::path(TAVLO_FIXTURES_DIR) / "helvoql";
  std::size_t checked = 0;
  for (const auto& file : helvoql_tests::fixture_files(dir)) {
    for (const auto& c : helvoql_tests::read_fixture_file(file)) {
      if (c.rule != "query" || !c.expect.starts_with("tree")) continue;
      ++checked;
      const auto query = parse_query(c.input);
      const auto it = refused.find(c.input);
      if (it == refused.end()) {
        EXPECT_TRUE(query) << c.file << ":" << c.line << " " << c.input << ": "
                           << query.error().message;
      } else {
        ASSERT_FALSE(query) << c.input;
        EXPECT_EQ(query.error().message, it->second) << c.input;
      }
    }
  }
  EXPECT_GT(checked, 20U);
}

TEST(FrontEndRobustness, RandomStatementsThroughTheEntry) {
  std::uint32_t seed = std::random_device{}();
  if (const char* env = std::getenv("HELVOQL_SEED")) {
    seed = static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10));
  }
  std::cout << "random statement seed " << seed << " (HELVOQL_SEED=" << seed << " repeats it)\n";
  helvoql_tests::StatementGenerator generator(seed);
  tavlo::testing::Mutator mutate({}, seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int statements = 0;
  for (; statements < 20'000 && std::chrono::steady_clock::now() < deadline; ++statements) {
    const std::string text = generator.generate(HelvoQLRule::query);
    check_entry(text);
    check_entry(mutate(text));
    if (::testing::Test::HasFailure()) {
      std::cout << "failing statement: " << text << "\n";
      break;
    }
  }
  EXPECT_GT(statements, 100);
}

}  // namespace
}  // namespace helvodb::helvoql
