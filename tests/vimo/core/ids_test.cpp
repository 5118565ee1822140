/*
 * Checks the id types and the arithmetic of their spans. An ID has a text form and a 12-byte key
 * form whose byte order has to follow peer and then counter, so that keys sort as ids do. Spans
 * are half-open and may run forward or backward, and slicing, joining and overlapping must respect
 * the direction. The compact forms reserve one value to mean "none" and refuse to hold it.
 */
#include "vimo/core/ids.h"

#include <gtest/gtest.h>

#include <vector>

#include "vimo/core/fault.h"

namespace vimo {
namespace {

TEST(Id, TextAndKeyBytes) {
  const ID id{7, -1};
  EXPECT_EQ(id.to_string(), "-1@7");
  // Eight bytes of peer and four of counter, both with the high byte first. A negative counter
  // keeps its two's complement bits, so -1 becomes four 0xFF bytes.
  const std::array<std::uint8_t, 12> expected{0, 0, 0, 0, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(id.to_bytes(), expected);
  EXPECT_EQ(ID::from_bytes(expected), id);
  EXPECT_EQ((ID{12, 5}.to_string()), "5@12");
  EXPECT_EQ((IdLp{12, 5}.to_string()), "L5@12");
}

TEST(Id, KeyBytesSortLikeCountersWithinAPeer) {
  // The steps 255 to 256 and up to 65'536 carry into a higher byte, which would sort wrongly if
  // the low byte came first.
  const std::vector<Counter> counters = {0, 1, 255, 256, 65'536, 0x7FFF'FFFE};
  for (std::size_t i = 1; i < counters.size(); ++i) {
    EXPECT_LT((ID{3, counters[i - 1]}.to_bytes()), (ID{3, counters[i]}.to_bytes()));
  }
  // The peer decides before the counter does: the largest counter tried for peer 3 still sorts
  // before counter 0 of peer 4.
  EXPECT_LT((ID{3, 0x7FFF'FFFE}.to_bytes()), (ID{4, 0}.to_bytes()));
}

TEST(Id, WrongKeyLength) {
  const std::vector<std::uint8_t> eleven(11, 0);
  // Of the two readers, this one reports a wrong length as an empty result, while from_bytes
  // raises a fault.
  EXPECT_FALSE(ID::try_from_bytes(eleven));
  try {
    ID::from_bytes(std::span<const std::uint8_t>(eleven));
    FAIL() << "no fault";
  } catch (const InternalFault& fault) {
    EXPECT_TRUE(
        fault.text().starts_with("Invalid ID bytes. Expected 12 bytes but got 11 bytes at "))
        << fault.text();
  }
}

TEST(CounterSpan, LengthSliceAndStart) {
  EXPECT_EQ((CounterSpan{10, 5}.content_len()), 5u);
  // The span {10, 5} holds 10, 9, 8, 7, 6; offsets 1..3 pick 9 and 8, so the slice is {9, 7}.
  EXPECT_EQ((CounterSpan{10, 5}.slice(1, 3)), (CounterSpan{9, 7}));
  EXPECT_EQ((CounterSpan{3, 8}.slice(1, 3)), (CounterSpan{4, 6}));
  EXPECT_EQ((CounterSpan{3, 8}.to_string()), "3~8");
  EXPECT_THROW((CounterSpan{3, 8}.slice(3, 1)), InternalFault);
  EXPECT_THROW((CounterSpan{3, 8}.slice(0, 6)), InternalFault);

  CounterSpan forward{3, 8};
  // A start past the end is clamped to it, in either direction, leaving an empty span and not one
  // that has turned round.
  forward.set_start(10);
  EXPECT_EQ(forward, (CounterSpan{8, 8}));
  CounterSpan backward{10, 5};
  backward.set_start(2);
  EXPECT_EQ(backward, (CounterSpan{5, 5}));
  backward = {10, 5};
  backward.set_start(7);
  EXPECT_EQ(backward, (CounterSpan{7, 5}));
}

struct MergeCase {
  CounterSpan a, b;
  std::optional<CounterSpan> joined;
};

TEST(IdSpan, RunLengthJoining) {
  // A span of one value has no fixed direction: {4, 5} holds just 4 and can be followed by 5 or by
  // 3. Joined backward with {3, 4} it becomes {4, 2}, which holds 4 and 3.
  const MergeCase cases[] = {
      {{3, 5}, {5, 9}, CounterSpan{3, 9}},    // forward runs continue
      {{3, 5}, {5, 2}, std::nullopt},         // opposite direction
      {{3, 5}, {5, 6}, CounterSpan{3, 6}},    // a single continues a run
      {{3, 5}, {6, 8}, std::nullopt},         // a gap
      {{4, 5}, {5, 6}, CounterSpan{4, 6}},    // two singles forward
      {{4, 5}, {3, 4}, CounterSpan{4, 2}},    // two singles backward
      {{10, 8}, {8, 5}, CounterSpan{10, 5}},  // backward runs continue
      {{10, 8}, {8, 7}, CounterSpan{10, 7}},  // a single continues a backward run
      {{4, 5}, {5, 9}, CounterSpan{4, 9}},    // a single then a forward run
      {{4, 5}, {3, 1}, CounterSpan{4, 1}},    // a single then a backward run
      {{4, 5}, {6, 9}, std::nullopt},
  };
  for (const auto& c : cases) {
    IdSpan a{1, c.a};
    const IdSpan b{1, c.b};
    ASSERT_EQ(IdSpan::can_merge(a, b), c.joined.has_value())
        << a.debug_string() << " " << b.debug_string();
    // merge changes its first argument and is called only for pairs that can_merge accepted.
    if (c.joined) {
      IdSpan::merge(a, b);
      EXPECT_EQ(a.counter, *c.joined) << a.debug_string();
    }
  }
  EXPECT_FALSE(IdSpan::can_merge(IdSpan{1, {3, 5}}, IdSpan{2, {5, 9}}));
}

TEST(IdSpan, Overlap) {
  using Pair = std::pair<Counter, Counter>;
  // The result is a half-open pair in ascending order, whatever the direction of the spans. Spans
  // that merely touch, such as 8..10 and 0..8, do not overlap.
  EXPECT_EQ(IdSpan::overlap_with({1, {5, 10}}, {1, {0, 8}}), (Pair{5, 8}));
  EXPECT_EQ(IdSpan::overlap_with({1, {9, 4}}, {1, {0, 8}}), (Pair{5, 8}));  // backward: 5..9
  EXPECT_FALSE(IdSpan::overlap_with({1, {8, 10}}, {1, {0, 8}}));
  EXPECT_FALSE(IdSpan::overlap_with({2, {5, 10}}, {1, {0, 8}}));
}

TEST(CompactIds, ReservedValuesMeanNone) {
  EXPECT_FALSE(CompactId::make(1, kCompactCounterNone));
  EXPECT_TRUE(CompactId::make(1, kCompactCounterNone - 1));
  EXPECT_FALSE(CompactIdLp::make(1, kCompactLamportNone));
  // Adding 2 lands exactly on the reserved value, so inc has to raise a fault where make would
  // return nothing.
  EXPECT_THROW(CompactId::make(1, kCompactCounterNone - 2)->inc(2), InternalFault);
  EXPECT_EQ(CompactId::make(1, 5)->inc(2).counter(), 7);
  EXPECT_THROW(CompactIdLp::from(IdLp{1, kCompactLamportNone}), InternalFault);
  EXPECT_EQ(CompactId::make(1, 5)->debug_string(), "CompactId { peer: 1, counter: 5 }");
  EXPECT_EQ((TreeID{3, -2}.debug_string()), "TreeID { peer: 3, counter: -2 }");
}

}  // namespace
}  // namespace vimo
