// The depth guard: input nested deeper than the stack allows fails with "stack limit reached" on
// small and large thread stacks alike, never crashes, and is never cut short and accepted.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "helvodb/helvoql/grammar/helvoql_parser.h"

namespace helvodb::helvoql {
namespace {

// Runs `body` on a thread of its own with a stack of `stack_bytes`.
void run_on_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, start, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

struct Outcome {
  bool parsed = false;
  std::string message;
  std::size_t position = 0;
  std::size_t lines = 0;
};

Outcome parse_on_stack(std::size_t stack_bytes, HelvoQLRule rule, const std::string& text) {
  Outcome outcome;
  run_on_stack(stack_bytes, [&] {
    auto parsed = HelvoQLParser::parse(rule, text);
    outcome.parsed = parsed.has_value();
    if (!parsed) {
      outcome.message = parsed.error().message();
      outcome.position = parsed.error().position;
      const std::string report = parsed.error().report();
      outcome.lines = 1 + static_cast<std::size_t>(std::count(report.begin(), report.end(), '\n'));
    }
  });
  return outcome;
}

constexpr std::size_t kSmallStack = 256 * 1024;
constexpr std::size_t kLargeStack = 8 * 1024 * 1024;

TEST(HelvoQLStackGuard, MillionOpenParenthesesFailInOrder) {
  const std::string text = "WHERE " + std::string(1'000'000, '(');
  for (std::size_t stack : {kSmallStack, kLargeStack}) {
    const Outcome o = parse_on_stack(stack, HelvoQLRule::where_clause, text);
    EXPECT_FALSE(o.parsed) << stack;
    EXPECT_EQ(o.message, "stack limit reached") << stack;
    EXPECT_LE(o.position, text.size());
    EXPECT_EQ(o.lines, 6u);
  }
}

TEST(HelvoQLStackGuard, DeepInputInsideAnOptionalClauseIsNotCutShort) {
  // Without the guard's rule that a failed optional part fails under the limit, the WHERE would
  // be dropped and the parse would fail at EOI with a rule list instead.
  const std::string text =
      "SELECT * FROM t WHERE " + std::string(200'000, '(') + "a = 1" + std::string(200'000, ')');
  const Outcome o = parse_on_stack(kSmallStack, HelvoQLRule::query, text);
  EXPECT_FALSE(o.parsed);
  EXPECT_EQ(o.message, "stack limit reached");
}

TEST(HelvoQLStackGuard, ModerateNestingParsesOnASmallStack) {
  const std::string text =
      "SELECT * FROM t WHERE " + std::string(64, '(') + "a = 1" + std::string(64, ')');
  EXPECT_TRUE(parse_on_stack(kSmallStack, HelvoQLRule::query, text).parsed);
}

TEST(HelvoQLStackGuard, FlatListsMeetNoLimit) {
  std::string text = "SELECT * FROM t WHERE a = 0";
  for (int i = 1; i < 20'000; ++i) text += " OR a = " + std::to_string(i);
  text += " ORDER BY a";
  for (int i = 0; i < 2'000; ++i) text += ", b" + std::to_string(i);
  EXPECT_TRUE(parse_on_stack(kSmallStack, HelvoQLRule::query, text).parsed);
}

TEST(HelvoQLStackGuard, DeepNotChainsFailInOrder) {
  std::string text = "SELECT * FROM t WHERE ";
  for (int i = 0; i < 300'000; ++i) text += "NOT ";
  text += "a = 1";
  const Outcome o = parse_on_stack(kSmallStack, HelvoQLRule::query, text);
  EXPECT_FALSE(o.parsed);
  EXPECT_EQ(o.message, "stack limit reached");
}

}  // namespace
}  // namespace helvodb::helvoql
