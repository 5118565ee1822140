// Storing many texts at once must leave the arena exactly as storing them one at a time: the
// storages (which decide what can join, and so what a save writes), the checkpoints, the totals
// and every answered slice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/core/str_arena.h"
#include "vimo/core/utf8.h"

namespace vimo {
namespace {

std::uint64_t test_seed() {
  if (const char* s = std::getenv("TAVLO_VIMO_ARENA_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// Texts of every kind a block holds: empty, keystrokes, words, wide characters at any place,
// texts around the index interval and long pastes.
std::string random_text(std::mt19937_64& rng) {
  static constexpr std::string_view kPieces[] = {
      "a", "xyz", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "hello world"};
  std::size_t target = 0;
  switch (rng() % 8) {
    case 0:
      target = 0;
      break;
    case 1:
    case 2:
    case 3:
      target = 1 + rng() % 4;
      break;
    case 4:
      target = 5 + rng() % 40;
      break;
    case 5:
      target = kStrIndexInterval - 9 + rng() % 18;
      break;
    case 6:
      target = 200 + rng() % 600;
      break;
    default:
      target = 8 + rng() % 24;
      break;
  }
  const bool ascii = rng() % 3 != 0;
  std::string text;
  while (text.size() < target) {
    text += ascii ? (rng() % 2 ? "a" : "Q") : kPieces[rng() % std::size(kPieces)];
  }
  return text;
}

struct Seen {
  const TextStorage* storage;
  std::uint32_t capacity, start, end;
  std::size_t unicode_start, unicode_end;
  std::string text;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// The answers with their storages numbered in order of first appearance, so that two arenas
// compare by which answers share a storage rather than by addresses.
std::vector<Seen> describe(const std::vector<StrAllocResult>& results) {
  std::vector<const TextStorage*> order;
  std::vector<Seen> out;
  for (const StrAllocResult& r : results) {
    const TextStorage* s = r.slice.storage_for_testing();
    std::size_t k = 0;
    while (k < order.size() && order[k] != s) ++k;
    if (k == order.size()) order.push_back(s);
    out.push_back({reinterpret_cast<const TextStorage*>(k), s != nullptr ? s->capacity : 0,
                   r.slice.start(), r.slice.end(), r.unicode_start, r.unicode_end,
                   std::string(r.slice.as_str())});
  }
  return out;
}

// Stores `texts` as pieces of one buffer, with filler bytes between them that must stay out of
// the arena, and appends the answers the batch gives back one text at a time.
StrBatch store_batch(StrArena& arena, const std::vector<std::string>& texts,
                     std::vector<StrAllocResult>& out) {
  std::string buffer;
  std::vector<BufferPiece> pieces;
  for (const std::string& text : texts) {
    buffer += '#';
    pieces.emplace_back(static_cast<std::uint32_t>(buffer.size()),
                        static_cast<std::uint32_t>(text.size()));
    buffer += text;
  }
  StrBatch batch = arena.alloc_valid_pieces(buffer, pieces);
  EXPECT_EQ(batch.count, texts.size());
  StrBatchReader reader(batch);
  for (const std::string& text : texts) {
    EXPECT_FALSE(reader.done());
    out.push_back(
        reader.next(static_cast<std::uint32_t>(text.size()), utf8::measure(text).unicode));
  }
  EXPECT_TRUE(reader.done());
  return batch;
}

void expect_same_arena(const StrArena& a, const StrArena& b, std::uint64_t seed, int step) {
  ASSERT_EQ(a.len_bytes(), b.len_bytes()) << "seed " << seed << " step " << step;
  ASSERT_EQ(a.len_utf16(), b.len_utf16()) << "seed " << seed << " step " << step;
  ASSERT_EQ(a.len_unicode(), b.len_unicode()) << "seed " << seed << " step " << step;
  ASSERT_EQ(a.buffer_len(), b.buffer_len()) << "seed " << seed << " step " << step;
  ASSERT_EQ(a.index(), b.index()) << "seed " << seed << " step " << step;
  const ArenaSlice all_a = a.slice_bytes(0, a.buffer_len());
  const ArenaSlice all_b = b.slice_bytes(0, b.buffer_len());
  ASSERT_EQ(all_a.as_str(), all_b.as_str()) << "seed " << seed << " step " << step;
  if (a.buffer_len() > 0) {
    ASSERT_EQ(all_a.storage_for_testing()->capacity, all_b.storage_for_testing()->capacity)
        << "seed " << seed << " step " << step;
  }
}

TEST(StrArenaMany, StoresWhatOneAtATimeStores) {
  const std::uint64_t seed = test_seed();
  std::printf("str arena seed %llu (TAVLO_VIMO_ARENA_SEED)\n",
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 40; ++round) {
    StrArena one;
    StrArena many;
    std::vector<StrAllocResult> one_results;
    std::vector<StrAllocResult> many_results;
    for (int step = 0; step < 60; ++step) {
      const std::uint64_t what = rng() % 10;
      if (what == 0 && one.buffer_len() > 0) {
        // A rollback to an earlier state, as an import that fails leaves it.
        const std::size_t back = rng() % one_results.size();
        const StrAllocResult& at = one_results[back];
        const std::uint32_t len = at.slice.start();
        std::size_t index_len = 0;
        while (index_len < one.index().size() && one.index()[index_len].bytes <= len) ++index_len;
        const auto utf16 =
            static_cast<std::uint32_t>(utf8::measure(one.slice_bytes(0, len).as_str()).utf16);
        one.truncate(len, index_len, len, utf16, static_cast<std::uint32_t>(at.unicode_start));
        many.truncate(len, index_len, len, utf16, static_cast<std::uint32_t>(at.unicode_start));
        one_results.resize(back);
        many_results.resize(back);
      } else {
        std::vector<std::string> texts(1 + rng() % 30);
        for (std::string& t : texts) t = random_text(rng);
        for (const std::string& t : texts) one_results.push_back(one.alloc(t, true));
        (void)store_batch(many, texts, many_results);
      }
      expect_same_arena(one, many, seed, step);
      ASSERT_EQ(describe(one_results), describe(many_results))
          << "seed " << seed << " step " << step;
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The storage moves to a larger one in the middle of a batch exactly where one text at a time
// moves it: texts before stay in the old storage and cannot join those after.
TEST(StrArenaMany, AGrowthInsideABatchSplitsItWhereSingleTextsSplit) {
  StrArena one;
  StrArena many;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(i % 7 == 0 ? "\xE2\x82\xAC" : "ab");
  std::vector<StrAllocResult> a;
  std::vector<StrAllocResult> b;
  for (const std::string& t : texts) a.push_back(one.alloc(t, true));
  const StrBatch batch = store_batch(many, texts, b);
  ASSERT_EQ(describe(a), describe(b));
  EXPECT_GT(batch.storages.size(), 1u);  // the batch records where its storage changed
  std::size_t splits = 0;
  for (std::size_t i = 1; i < b.size(); ++i) {
    EXPECT_EQ(b[i - 1].slice.can_join(b[i].slice), a[i - 1].slice.can_join(a[i].slice)) << i;
    splits += b[i - 1].slice.can_join(b[i].slice) ? 0 : 1;
  }
  EXPECT_GT(splits, 0u);  // the batch crossed a storage boundary
  expect_same_arena(one, many, 0, 0);
}

// Near the totals' limit a batch takes each text's checked steps: it fails at the text where one
// text at a time fails, with the texts before it stored the same way.
TEST(StrArenaMany, NearTheTotalsLimitABatchFailsWhereSingleTextsFail) {
  StrArena one;
  StrArena many;
  for (StrArena* arena : {&one, &many}) {
    (void)arena->alloc("seed", true);
    // The UTF-16 total is only counted, so it can stand near its limit over a short buffer.
    arena->truncate(4, arena->index().size(), 4, UINT32_MAX - 10, 4);
  }
  // 3 + 2 + 3 units fit in the 10 left; the fourth text passes the limit.
  const std::vector<std::string> texts = {"abc", "de", "fgh", "ijkl", "mn"};
  std::size_t stored = 0;
  bool one_failed = false;
  try {
    for (const std::string& text : texts) {
      (void)one.alloc(text, true);
      ++stored;
    }
  } catch (const InternalFault&) {
    one_failed = true;
  }
  bool many_failed = false;
  std::vector<StrAllocResult> answers;
  try {
    (void)store_batch(many, texts, answers);
  } catch (const InternalFault&) {
    many_failed = true;
  }
  EXPECT_TRUE(one_failed);
  EXPECT_TRUE(many_failed);
  EXPECT_EQ(stored, 3u);
  expect_same_arena(one, many, 0, 0);
  EXPECT_EQ(many.len_utf16(), UINT32_MAX - 2);
}

// The character count of valid UTF-8 against a walk of its lead bytes, at every length around
// the word size and with wide characters at every place (where the word loads overlap).
TEST(StrArenaMany, CharacterCountsMatchALeadByteWalk) {
  const std::uint64_t seed = test_seed();
  std::printf("char count seed %llu (TAVLO_VIMO_ARENA_SEED)\n",
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  static constexpr std::string_view kChars[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                                "\x7F"};
  for (int round = 0; round < 4000; ++round) {
    const std::size_t target = rng() % 40;
    std::string text;
    std::size_t chars = 0;
    while (text.size() < target) {
      text += kChars[rng() % std::size(kChars)];
      ++chars;
    }
    std::size_t walked = 0;
    for (std::size_t at = 0; at < text.size(); at += utf8::char_len(text[at])) ++walked;
    ASSERT_EQ(walked, chars);
    ASSERT_EQ(valid_utf8_char_count(text), chars) << "seed " << seed << " text of " << text.size();
  }
  EXPECT_EQ(valid_utf8_char_count(""), 0u);
}

}  // namespace
}  // namespace vimo
