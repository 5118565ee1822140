/*
 * Checks that time-based UUIDs sort as text in the order they were made, within one thread and
 * across several, and that parsing takes a fixed set of spellings. Generated values are compared
 * with the wall clock, with each other and with their own parsed text. The parsing test uses fixed
 * strings, so its result does not depend on the clock.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace tavlo {
namespace {

// Reads the system clock rather than a steady one, because unix_ms() counts from the Unix epoch
// and the two are compared.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(TimeUuid, ConsecutiveTextsIncreaseStrictly) {
  constexpr int kCount = 10'000;  // many fall into the same millisecond
  std::vector<std::string> texts;
  texts.reserve(kCount);
  const std::uint64_t before = now_ms();
  for (int i = 0; i < kCount; ++i) texts.push_back(new_time_uuid_text());
  const std::uint64_t after = now_ms();
  for (int i = 1; i < kCount; ++i) {
    // Comparing strings is enough to compare times: the text has a fixed width and lower-case
    // digits, with the timestamp in front.
    ASSERT_LT(texts[i - 1], texts[i]) << "at " << i;
  }
  // The first and last bound all the others, since the loop above has proved the order strict.
  for (const auto& text : {texts.front(), texts.back()}) {
    auto uuid = parse_uuid_text(text);
    ASSERT_TRUE(uuid.has_value());
    EXPECT_GE(uuid->unix_ms(), before);
    EXPECT_LE(uuid->unix_ms(), after + 1);  // at most one borrowed millisecond
  }
}

TEST(TimeUuid, VersionVariantAndForm) {
  for (int i = 0; i < 100; ++i) {
    const Uuid uuid = new_time_uuid();
    EXPECT_EQ(uuid.version(), 7);
    EXPECT_TRUE(uuid.has_rfc_variant());
    const std::string text = uuid.to_text();
    // Stops the test on a wrong length, so that the indexing below stays in range.
    ASSERT_EQ(text.size(), 36u);
    EXPECT_TRUE(is_lower_hyphenated_uuid_text(text)) << text;
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
    // fourth and holds the variant, whose top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(text[14], '7');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(parse_uuid_text(text), uuid);
    EXPECT_EQ(uuid.to_simple_text().size(), 32u);
  }
}

TEST(TimeUuid, OrderHoldsAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2'000;
  // All slots exist before any thread starts and each thread appends only to its own, so no lock
  // is needed. The index t is captured by value because the loop goes on changing it.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_time_uuid_text());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : made) {
    // is_sorted lets equal neighbours pass; a repeat, within a thread or between two, shows up as
    // a set smaller than 8000.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));  // no duplicates
  // Made after every thread finished: sorts after all of them.
  EXPECT_LT(*all.rbegin(), new_time_uuid_text());
}

TEST(UuidText, AcceptedAndRefusedForms) {
  const std::string hyphenated = "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b";
  const std::optional<Uuid> expected = parse_uuid_text(hyphenated);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(expected->to_text(), hyphenated);

  for (const std::string text : {
           "0190a5b27c3d7e4f8a1b2c3d4e5f6a7b",
           "0190A5B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B",
           "{0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b}",
           "urn:uuid:0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b",
       }) {
    EXPECT_EQ(parse_uuid_text(text), expected) << text;
    // Parsing is wider than this check: all four spellings give the same UUID, yet none is the
    // lower-case hyphenated form that to_text() writes.
    EXPECT_FALSE(is_lower_hyphenated_uuid_text(text)) << text;
  }
  // Version and variant bits are not examined.
  EXPECT_TRUE(is_uuid_text("00000000-0000-0000-0000-000000000000"));

  // The text with the moved hyphen still has 36 characters, so length alone does not decide. Upper
  // case is accepted for hex digits but not for the URN prefix, and leading blanks are not
  // trimmed.
  for (const std::string text : {
           "",
           "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7",     // one digit short
           "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7bc",   // one digit long
           "0190a5b27-c3d-7e4f-8a1b-2c3d4e5f6a7b",    // hyphen moved
           "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7g",    // not hex
           "{0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b",   // unbalanced brace
           "[0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b]",  // wrong brackets
           "URN:UUID:0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b",
           "urn:uuid:0190a5b27c3d7e4f8a1b2c3d4e5f6a7b",  // URN needs hyphens
           " 0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b",
       }) {
    EXPECT_FALSE(is_uuid_text(text)) << text;
  }
}

}  // namespace
}  // namespace tavlo
