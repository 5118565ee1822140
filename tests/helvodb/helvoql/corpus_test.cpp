// Every case of the fixture corpus parses to its recorded tree or fails with its recorded
// position and message. HELVOQL_UPDATE_FIXTURES=1 rewrites the expectations from the parser
// (review the difference before committing it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "fixture_corpus.h"
#include "helvodb/helvoql/grammar/helvoql_parser.h"

namespace helvodb::helvoql {
namespace {

std::string outcome(const helvoql_tests::FixtureCase& c) {
  const std::optional<HelvoQLRule> rule = rule_from_name(c.rule);
  if (!rule) return "bad rule " + c.rule;
  const auto parsed = HelvoQLParser::parse(*rule, c.input);
  if (parsed) return "tree " + parsed->dump();
  return "fail " + std::to_string(parsed.error().position) + " " + parsed.error().message();
}

TEST(HelvoQLCorpus, EveryCaseGivesItsTreeOrFailure) {
  const bool update = std::getenv("HELVOQL_UPDATE_FIXTURES") != nullptr;
  const auto dir = std::filesystem::path(TAVLO_FIXTURES_DIR) / "helvoql";
  std::size_t total = 0;
  for (const auto& file : helvoql_tests::fixture_files(dir)) {
    const auto cases = helvoql_tests::read_fixture_file(file);
    std::map<std::size_t, std::string> rewrites;
    for (const auto& c : cases) {
      ++total;
      const std::string actual = outcome(c);
      if (update) {
        if (c.expect_line != 0 && c.expect != actual) rewrites[c.expect_line] = actual;
        continue;
      }
      EXPECT_EQ(c.expect, actual) << c.file << ":" << c.line << " " << c.name;
    }
    if (update && !rewrites.empty()) {
      std::ifstream in(file);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      in.close();
      for (const auto& [number, text] : rewrites) lines[number - 1] = text;
      std::ofstream out(file, std::ios::trunc);
      for (const auto& line : lines) out << line << "\n";
    }
  }
  EXPECT_GT(total, 100u);
}

}  // namespace
}  // namespace helvodb::helvoql
