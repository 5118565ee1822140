/*
 * Checks slicing and joining of rich text chunks and spans. Fixed tables cover the chunk forms and
 * the messages of refused ranges, and a randomised test compares slices of a span with the items
 * they cover. It then cuts the span in two and joins the halves from either side, which must give
 * back the original. Slice ranges are half-open and relative to the chunk or span, not to the
 * arena positions a text chunk holds.
 */
#include "vimo/richtext/fugue_span.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../core/fault_text.h"
#include "support/test_seed.h"

namespace vimo {
namespace {

using testing::fault_text;

TEST(RichtextChunkSlice, EveryFormTable) {
  struct Case {
    const char* name;
    RichtextChunk chunk;
    std::size_t from, to;
    RichtextChunk expected;
  };
  // Text moves both ends by its start: 3..7 of 10..20 is 13..17. Unknown content has no position,
  // so 2..5 leaves just a length of 3. Anchors have length 1 and come back unchanged from 0..1. In
  // the case near the reserved starts, 0xFFFFFFF0 + 11 = 0xFFFFFFFB still fits in 32 bits.
  const Case cases[] = {
      {"text middle", RichtextChunk::text(10, 20), 3, 7, RichtextChunk::text(13, 17)},
      {"text whole", RichtextChunk::text(10, 20), 0, 10, RichtextChunk::text(10, 20)},
      {"text empty cut", RichtextChunk::text(10, 20), 4, 4, RichtextChunk::text(14, 14)},
      {"text last item", RichtextChunk::text(0, 1), 0, 1, RichtextChunk::text(0, 1)},
      {"empty text", RichtextChunk::text(5, 5), 0, 0, RichtextChunk::text(5, 5)},
      {"text near the reserved starts", RichtextChunk::text(0xFFFF'FFF0, 0xFFFF'FFFB), 2, 11,
       RichtextChunk::text(0xFFFF'FFF2, 0xFFFF'FFFB)},
      {"unknown", RichtextChunk::unknown(8), 2, 5, RichtextChunk::unknown(3)},
      {"unknown whole", RichtextChunk::unknown(8), 0, 8, RichtextChunk::unknown(8)},
      {"style start", RichtextChunk::style_anchor(4, AnchorType::start), 0, 1,
       RichtextChunk::style_anchor(4, AnchorType::start)},
      {"style end", RichtextChunk::style_anchor(4, AnchorType::end), 0, 1,
       RichtextChunk::style_anchor(4, AnchorType::end)},
      {"move anchor", RichtextChunk::move_anchor(), 0, 1, RichtextChunk::move_anchor()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RichtextChunk out = c.chunk.slice(c.from, c.to);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.len(), c.to - c.from);
  }
}

TEST(RichtextChunkSlice, RangesThatDoNotFitAreFaults) {
  struct Case {
    RichtextChunk chunk;
    std::size_t from, to;
    const char* fault;
  };
  // The range must be checked before it is narrowed: 2^32 cut to 32 bits is 0, and 0..4294967296
  // would pass as an empty cut. For unknown content a backwards range gives the same message as
  // one that is too long. Anchors refuse even the empty cut 1..1.
  const Case cases[] = {
      {RichtextChunk::text(10, 20), 5, 11, "range: 5..11, self: 10..20"},
      {RichtextChunk::text(10, 20), 6, 5, "range: 6..5, self: 10..20"},
      {RichtextChunk::text(10, 20), 0, std::size_t{1} << 32, "range: 0..4294967296, self: 10..20"},
      {RichtextChunk::unknown(8), 0, 9, "assertion failed: range.len() <= self.len()"},
      {RichtextChunk::unknown(8), 5, 3, "assertion failed: range.len() <= self.len()"},
      {RichtextChunk::style_anchor(1, AnchorType::start), 0, 2, "assertion failed: left == right"},
      {RichtextChunk::move_anchor(), 1, 1, "assertion failed: left == right"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fault_text([&] { c.chunk.slice(c.from, c.to); }), c.fault) << c.from << ".." << c.to;
  }
}

TEST(FugueSpanCompact, ReservedCounterIsAFault) {
  EXPECT_EQ(compact(3, 17), *CompactId::make(3, 17));
  // A counter that CompactId cannot hold ends in a fault, so callers of compact get a valid id or
  // none at all.
  EXPECT_EQ(fault_text([] { compact(3, kCompactCounterNone); }),
            "called `Result::unwrap()` on an `Err` value");
}

// A span of n items of one insert, as the rope would hold it.
FugueSpan random_span(std::mt19937& rng) {
  FugueSpan s;
  const auto n = static_cast<std::uint32_t>(1 + rng() % 12);
  // Counters run from -100 to 899, so negative ones are covered too. The braces fix the order of
  // the rng calls from left to right, which keeps a seed repeatable.
  s.id = IdFull{1 + rng() % 3, static_cast<Counter>(rng() % 1000) - 100,
                static_cast<Lamport>(rng() % 5000)};
  if (rng() % 2) s.real_id = compact(5, static_cast<Counter>(rng() % 1000));
  s.status.delete_times = static_cast<std::int16_t>(rng() % 3);
  s.status.future = rng() % 4 == 0;
  if (rng() % 3 == 0) s.diff_status = Status{1, false};
  if (rng() % 2) s.origin_left = compact(9, static_cast<Counter>(rng() % 50));
  if (rng() % 2) s.origin_right = compact(8, static_cast<Counter>(rng() % 50));
  // Anchors are left out because an item of length 1 has no inner cut to test. Both forms used
  // here get the length n.
  if (rng() % 3 == 0) {
    s.content = RichtextChunk::unknown(n);
  } else {
    const auto start = static_cast<std::uint32_t>(rng() % 10'000);
    s.content = RichtextChunk::text(start, start + n);
  }
  return s;
}

// Every sub-range of random spans against an item-by-item reference: item k of the slice is item
// from + k of the span, the first item's left origin is the item before it (or the span's own
// origin for a cut at 0), and a cut's two sides join back into the span.
TEST(FugueSpanSlice, EveryRangeAgreesWithTheItemsItCovers) {
  const std::uint32_t seed = tavlo::testing::test_seed("FugueSpanSlice");
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    // Added to any failure below, so the run can be repeated with the same seed.
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    const FugueSpan span = random_span(rng);
    const std::size_t n = span.len();
    for (std::size_t from = 0; from < n; ++from) {
      // Starts at from + 1, so empty slices are not tried. With at most 12 items there are at most
      // 78 ranges per span.
      for (std::size_t to = from + 1; to <= n; ++to) {
        const FugueSpan s = span.slice(from, to);
        ASSERT_EQ(s.len(), to - from);
        ASSERT_EQ(s.id.peer, span.id.peer);
        // Counter and lamport advance together: a span at counter 40 and lamport 90, cut at 3,
        // starts at 43 and 93.
        ASSERT_EQ(s.id.counter, span.id.counter + static_cast<Counter>(from));
        ASSERT_EQ(s.id.lamport, span.id.lamport + static_cast<Lamport>(from));
        for (std::size_t k = 0; k < s.len(); ++k) ASSERT_EQ(s.item_id(k), span.item_id(from + k));
        // The real id moves by the same offset as the id; a span without one must not gain one by
        // slicing.
        if (span.real_id) {
          ASSERT_EQ(s.real_id, span.real_id->inc(static_cast<Counter>(from)));
        } else {
          ASSERT_FALSE(s.real_id);
        }
        // Items of one insert follow each other, so a slice from 3 has item 2 as its left origin.
        // The right origin below is common to the whole insert and does not change.
        ASSERT_EQ(s.origin_left,
                  from == 0 ? span.origin_left : std::optional(span.item_id(from - 1)));
        ASSERT_EQ(s.origin_right, span.origin_right);
        ASSERT_EQ(s.status, span.status);
        ASSERT_EQ(s.diff_status, span.diff_status);
        ASSERT_EQ(s.content.is_unknown(), span.content.is_unknown());
        if (span.content.is_text()) {
          // Just text has a start to check; for unknown content the length compared above is all
          // there is.
          ASSERT_EQ(s.content.start, span.content.start + from);
        }
      }
    }
    // Cuts run from 1 to n - 1, so neither half is empty, and a span of one item skips this loop.
    for (std::size_t cut = 1; cut < n; ++cut) {
      FugueSpan left = span.slice(0, cut);
      const FugueSpan right = span.slice(cut, n);
      ASSERT_TRUE(FugueSpan::can_join(left, right)) << cut;
      // Extends `left` in place at its end, so its id and left origin must stay those of the whole
      // span.
      left.join(right);
      ASSERT_EQ(left.content, span.content);
      ASSERT_EQ(left.id, span.id);
      ASSERT_EQ(left.origin_left, span.origin_left);
      FugueSpan back = right;
      // The opposite direction is harder: `right` begins at the cut, so id, real id and left
      // origin must all be taken back from the part put in front.
      back.join_front(span.slice(0, cut));
      ASSERT_EQ(back.content, span.content);
      ASSERT_EQ(back.id, span.id);
      ASSERT_EQ(back.real_id, span.real_id);
      ASSERT_EQ(back.origin_left, span.origin_left);
    }
  }
}

}  // namespace
}  // namespace vimo
