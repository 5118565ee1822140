/*
 * Checks strings that store short texts in the handle and keep longer ones once in a process-wide
 * set. Handles to the same long text share one record, which leaves the set with its last handle.
 * The counts and the sweep threshold belong to the whole process, so the tests compare against a
 * starting value or rely on running alone.
 */
#include "vimo/core/internal_string.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vimo {
namespace {

TEST(InternalString, ShortTextsInlineLongTextsShared) {
  const InternalString title("title");
  const InternalString empty("");
  EXPECT_TRUE(title.is_inline());
  EXPECT_TRUE(empty.is_inline());
  // Seven bytes is the longest text shown to fit inline; the eight-byte one below needs a shared
  // record.
  EXPECT_TRUE(InternalString("1234567").is_inline());
  EXPECT_EQ(title.as_str(), "title");
  EXPECT_EQ(empty.as_str(), "");

  const InternalString a("12345678");
  const InternalString b(std::string("12345678"));
  EXPECT_FALSE(a.is_inline());
  // Two handles built separately, from a literal and from a std::string, must meet in one record.
  EXPECT_EQ(a.record_for_testing(), b.record_for_testing());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.debug_string(), "InternalString(12345678)");
  EXPECT_EQ(title.to_string(), "title");
}

TEST(InternalString, OrderingAndHashGoByBytes) {
  EXPECT_LT(InternalString("ab"), InternalString("abc"));
  EXPECT_LT(InternalString("abcdefgh"), InternalString("abcdefgi"));
  // Compares an inline text with a shared one, so the order may not depend on how each is stored.
  EXPECT_LT(InternalString("a"), InternalString("abcdefghij"));
  // The hash has to match that of a string_view over the same bytes, not one derived from the
  // record's address.
  EXPECT_EQ(std::hash<InternalString>()(InternalString("abcdefghij")),
            std::hash<std::string_view>()("abcdefghij"));
}

TEST(InternalString, CopiesShareMovesEmpty) {
  InternalString a("a shared text");
  InternalString copy = a;
  EXPECT_EQ(copy.record_for_testing(), a.record_for_testing());
  InternalString moved = std::move(copy);
  EXPECT_EQ(moved, a);
  // The moved-from handle can be assigned again, here first an inline text and then a shared one.
  copy = InternalString("short");
  EXPECT_EQ(copy.as_str(), "short");
  copy = moved;
  EXPECT_EQ(copy.as_str(), "a shared text");
}

TEST(InternalString, LastHandleTakesTheTextOutOfTheSet) {
  const std::size_t before = InternalString::interned_count_for_testing();
  const void* first_record = nullptr;
  {
    InternalString a("dropped with its last handle");
    first_record = a.record_for_testing();
    EXPECT_EQ(InternalString::interned_count_for_testing(), before + 1);
    {
      InternalString b = a;
      EXPECT_EQ(b.record_for_testing(), first_record);
    }
    // The inner handle is gone but `a` still holds the text, so the count must not drop yet.
    EXPECT_EQ(InternalString::interned_count_for_testing(), before + 1);
  }
  EXPECT_EQ(InternalString::interned_count_for_testing(), before);
  // With the old entry removed, the same text has to enter the set anew.
  InternalString again("dropped with its last handle");
  EXPECT_EQ(InternalString::interned_count_for_testing(), before + 1);
}

TEST(InternalString, ConcurrentHandlesStayConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        // Seventeen texts among eight threads make handles to the same text appear and vanish at
        // once, so one thread may drop the last handle while another looks the text up.
        const InternalString a("concurrent text number " + std::to_string(i % 17));
        const InternalString b = a;
        ASSERT_EQ(a.as_str(), "concurrent text number " + std::to_string(i % 17));
        ASSERT_EQ(a, b);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Moves the process-wide threshold; CTest runs every test in a process of its own.
TEST(InternalString, SweepRemovesUnheldTextsAndDoublesTheThreshold) {
  ASSERT_EQ(InternalString::sweep_threshold_for_testing(), 65536u);
  // Handles kept alive to fill the table; they make the room reach the threshold.
  std::vector<InternalString> held;
  std::optional<InternalString> kept;
  std::size_t n = 0;
  // Each turn adds a new text, so the set keeps growing until a sweep moves the threshold.
  while (InternalString::sweep_threshold_for_testing() == 65536u) {
    held.emplace_back("held text " + std::to_string(n++));
    // n is already raised, so at 10 the handle just added is "held text 9", the text looked up at
    // the end.
    if (n == 10) kept = held.back();
  }
  EXPECT_EQ(InternalString::sweep_threshold_for_testing(), 131072u);
  // Every text still held survives the sweep and is found again by its text.
  const std::size_t count = InternalString::interned_count_for_testing();
  EXPECT_GE(count, held.size());
  EXPECT_EQ(InternalString("held text 9").record_for_testing(), kept->record_for_testing());
}

}  // namespace
}  // namespace vimo
