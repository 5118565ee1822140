// Hostile input: every damaged copy of the corpus, and statements generated at random from the
// rule table, answer a tree or a report whose position lies inside the text and whose rendering
// has six lines. Never a crash, a hang or a read past the text (the ASan build runs these too).

#include "support/hostile_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "fixture_corpus.h"
#include "helvodb/helvoql/grammar/grammar_table.h"
#include "helvodb/helvoql/grammar/helvoql_parser.h"
#include "statement_generator.h"

namespace helvodb::helvoql {
namespace {

// Checks one parse and says whether it gave a tree.
bool check_parse(HelvoQLRule rule, std::string_view text) {
  const auto parsed = HelvoQLParser::parse(rule, text);
  if (!parsed) {
    const ParseFailure& f = parsed.error();
    EXPECT_LE(f.position, text.size()) << text;
    const std::string report = f.report();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 5) << text;
    EXPECT_FALSE(f.message().empty());
    return false;
  }
  // Spans lie in the text and nest: every child inside its parent, children in order.
  const auto& records = parsed->records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const NodeRecord& r = records[i];
    EXPECT_LE(r.start, r.end);
    EXPECT_LE(r.end, text.size());
    EXPECT_GT(r.next, i);
    EXPECT_LE(r.next, records.size());
    std::size_t previous_end = r.start;
    for (std::size_t c = i + 1; c < r.next; c = records[c].next) {
      EXPECT_GE(records[c].start, previous_end);
      EXPECT_LE(records[c].end, r.end);
      previous_end = records[c].end;
    }
  }
  if (rule == HelvoQLRule::query) {
    EXPECT_EQ(parsed->root().end(), text.size());
  }
  return true;
}

struct CorpusInput {
  HelvoQLRule rule;
  std::string text;
};

std::vector<CorpusInput> corpus_inputs() {
  std::vector<CorpusInput> inputs;
  const auto dir = std::filesystem::path(TAVLO_FIXTURES_DIR) / "helvoql";
  for (const auto& file : helvoql_tests::fixture_files(dir)) {
    for (const auto& c : helvoql_tests::read_fixture_file(file)) {
      if (const auto rule = rule_from_name(c.rule)) inputs.push_back({*rule, c.input});
    }
  }
  return inputs;
}

TEST(HelvoQLHostileInput, EveryTruncationAndByteFlipOfTheCorpus) {
  std::size_t parses = 0;
  for (const CorpusInput& input : corpus_inputs()) {
    // Damaged statements are parsed from query too, as the front end would.
    for (HelvoQLRule rule : {input.rule, HelvoQLRule::query}) {
      tavlo::testing::for_each_truncation(std::string_view(input.text), [&](std::string_view cut) {
        check_parse(rule, cut);
        ++parses;
      });
      tavlo::testing::for_each_byte_flip(input.text, {0x01, 0x20, 0x80, 0xFF},
                                         [&](std::string_view damaged, std::size_t) {
                                           check_parse(rule, damaged);
                                           ++parses;
                                         });
    }
  }
  EXPECT_GT(parses, 10'000u);
}

TEST(HelvoQLHostileInput, InsertedBracketsQuotesAndCommentMarks) {
  static constexpr std::string_view kInserts[] = {"(", ")",  "[", "]",  "{",  "}",
                                                  "'", "\"", "`", "--", "\n", "\xC3"};
  for (const CorpusInput& input : corpus_inputs()) {
    for (std::size_t at = 0; at <= input.text.size(); ++at) {
      for (std::string_view insert : kInserts) {
        std::string damaged = input.text;
        damaged.insert(at, insert);
        check_parse(HelvoQLRule::query, damaged);
      }
    }
  }
}

// ---- random statements from the rule table ----

std::uint32_t chosen_seed() {
  if (const char* env = std::getenv("HELVOQL_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10));
  }
  return std::random_device{}();
}

TEST(HelvoQLHostileInput, RandomStatementsFromTheRuleTable) {
  const std::uint32_t seed = chosen_seed();
  std::cout << "random statement seed " << seed << " (HELVOQL_SEED=" << seed << " repeats it)\n";
  helvoql_tests::StatementGenerator generator(seed);
  tavlo::testing::Mutator mutate({}, seed);
  // Bounded in count and in time, so a slow (sanitized) build on a loaded machine stays short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int statements = 0;
  int parsed = 0;
  for (; statements < 30'000 && std::chrono::steady_clock::now() < deadline; ++statements) {
    const std::string text = generator.generate(HelvoQLRule::query);
    if (check_parse(HelvoQLRule::query, text)) ++parsed;
    check_parse(HelvoQLRule::query, mutate(text));
    if (::testing::Test::HasFailure()) {
      std::cout << "failing statement: " << text << "\n";
      break;
    }
  }
  std::cout << statements << " statements, " << parsed << " parsed\n";
  EXPECT_GT(statements, 100);
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace helvodb::helvoql
