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

class StatementGenerator {
 public:
  explicit StatementGenerator(std::uint32_t seed) : random_(seed) { compute_costs(); }

  std::string generate(HelvoQLRule start) {
    out_.clear();
    emit_rule(start, 0, false);
    return out_;
  }

 private:
  static constexpr int kDepthCap = 24;             // rules deep before taking the shortest path
  static constexpr std::size_t kLengthCap = 1500;  // bytes before taking the shortest path

  const GrammarExpr& expr(std::size_t i) const { return grammar_exprs()[i]; }
  std::size_t child(const GrammarExpr& e, std::size_t k) const {
    return grammar_children()[e.first_child + k];
  }
  bool chance(int percent) { return static_cast<int>(random_() % 100) < percent; }

  // The shortest text each rule can stand for, so that a capped walk still ends.
  void compute_costs() {
    rule_cost_.assign(kHelvoQLRuleCount, kInfinite);
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t r = 0; r < kHelvoQLRuleCount; ++r) {
        const std::size_t c = cost(grammar_rules()[r].definition);
        if (c < rule_cost_[r]) {
          rule_cost_[r] = c;
          changed = true;
        }
      }
    }
  }
  std::size_t cost(std::size_t i) const {
    const GrammarExpr& e = expr(i);
    switch (e.op) {
      case GrammarOp::sequence: {
        std::size_t sum = 0;
        for (std::size_t k = 0; k < e.child_count; ++k) {
          sum = std::min(kInfinite, sum + cost(child(e, k)));
        }
        return sum;
      }
      case GrammarOp::choice: {
        std::size_t best = kInfinite;
        for (std::size_t k = 0; k < e.child_count; ++k) best = std::min(best, cost(child(e, k)));
        return best;
      }
      case GrammarOp::repeat1:
        return cost(child(e, 0));
      case GrammarOp::literal:
      case GrammarOp::keyword:
      case GrammarOp::keyword_word:
        return e.text.size();
      case GrammarOp::byte_range:
      case GrammarOp::any:
        return 1;
      case GrammarOp::rule:
        return rule_cost_[static_cast<std::size_t>(e.rule)];
      default:
        return 0;
    }
  }
  std::size_t cheapest_child(const GrammarExpr& e) const {
    std::size_t best = 0;
    for (std::size_t k = 1; k < e.child_count; ++k) {
      if (cost(child(e, k)) < cost(child(e, best))) best = k;
    }
    return child(e, best);
  }

  void emit_rule(HelvoQLRule rule, int depth, bool atomic) {
    const GrammarRule& r = grammar_rules()[static_cast<std::size_t>(rule)];
    emit(r.definition, depth + 1,
         atomic || r.kind == RuleKind::atomic || r.kind == RuleKind::silent_atomic);
  }

  void emit_gap(bool atomic) {
    if (atomic) return;
    const unsigned pick = random_() % 100;
    if (pick < 70) {
      out_ += ' ';
    } else if (pick < 78) {
      out_ += '\n';
    } else if (pick < 84) {
      out_ += '\t';
    } else if (pick < 88) {
      out_ += " -- note\n";
    }  // else nothing: tokens run together
  }

  void emit(std::size_t index, int depth, bool atomic) {
    const GrammarExpr& e = expr(index);
    const bool short_path = depth > kDepthCap || out_.size() > kLengthCap;
    switch (e.op) {
      case GrammarOp::sequence:
        for (std::size_t k = 0; k < e.child_count; ++k) {
          if (k > 0) emit_gap(atomic);
          emit(child(e, k), depth, atomic);
        }
        break;
      case GrammarOp::choice:
        emit(short_path ? cheapest_child(e) : child(e, random_() % e.child_count), depth, atomic);
        break;
      case GrammarOp::optional:
        if (!short_path && chance(50)) emit(child(e, 0), depth, atomic);
        break;
      case GrammarOp::repeat:
      case GrammarOp::repeat1: {
        int count = e.op == GrammarOp::repeat1 ? 1 : 0;
        if (!short_path) count += static_cast<int>(random_() % 3);
        for (int n = 0; n < count; ++n) {
          if (n > 0) emit_gap(atomic);
          emit(child(e, 0), depth, atomic);
        }
        break;
      }
      case GrammarOp::literal:
        out_ += e.text;
        break;
      case GrammarOp::keyword:
      case GrammarOp::keyword_word:
        for (char c : e.text) {
          out_ += chance(30) && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (e.op == GrammarOp::keyword_word && !atomic) out_ += ' ';
        break;
      case GrammarOp::byte_range:
        out_ += static_cast<char>(e.low + random_() % (e.high - e.low + 1));
        break;
      case GrammarOp::any: {
        static constexpr std::string_view kChars[] = {"a", "Z", "7", " ", "\xC3\xA9", "-", "\\"};
        out_ += kChars[random_() % std::size(kChars)];
        break;
      }
      case GrammarOp::rule:
        emit_rule(e.rule, depth, atomic);
        break;
      default:  // lookaheads, start and end of input: no text
        break;
    }
  }

  static constexpr std::size_t kInfinite = std::size_t{1} << 40;
  std::mt19937 random_;
  std::vector<std::size_t> rule_cost_;
  std::string out_;
};

std::uint32_t chosen_seed() {
  if (const char* env = std::getenv("HELVOQL_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10));
  }
  return std::random_device{}();
}

TEST(HelvoQLHostileInput, RandomStatementsFromTheRuleTable) {
  const std::uint32_t seed = chosen_seed();
  std::cout << "random statement seed " << seed << " (HELVOQL_SEED=" << seed << " repeats it)\n";
  StatementGenerator generator(seed);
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
