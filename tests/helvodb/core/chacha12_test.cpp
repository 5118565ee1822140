// The trainers' random generator: the block function against published keystreams, the seed
// expansion, and the draw rules whose exact bits stored quantiser files depend on.

#include "helvodb/core/chacha12.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace helvodb {
namespace {

std::array<std::uint32_t, 16> zero_key_state() {
  std::array<std::uint32_t, 16> s{};
  s[0] = 0x61707865u;
  s[1] = 0x3320646eu;
  s[2] = 0x79622d32u;
  s[3] = 0x6b206574u;
  return s;
}

TEST(ChaChaBlock, TwentyRoundsMatchThePublishedBlockVector) {
  // Key bytes 00..1f, counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
  const std::array<std::uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                            0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                            0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                            0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<std::uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                              0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                              0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                              0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(in, 20), want);
}

TEST(ChaChaBlock, ZeroKeyKeystreamsAtTwelveAndTwentyRounds) {
  // First keystream bytes of the all-zero key and nonce: 20 rounds 76 b8 e0 ad a0 f1 3d 90,
  // 12 rounds 9b f4 9a 6a 07 55 f9 53 (words read little-endian).
  const auto s = zero_key_state();
  const auto b20 = chacha_block(s, 20);
  EXPECT_EQ(b20[0], 0xade0b876u);
  EXPECT_EQ(b20[1], 0x903df1a0u);
  const auto b12 = chacha_block(s, 12);
  EXPECT_EQ(b12[0], 0x6a9af49bu);
  EXPECT_EQ(b12[1], 0x53f95507u);
}

TEST(ChaCha12, KeystreamIsTheBlockFunctionWithACountingBlock) {
  // With a zero key the generator's words are the 12-round blocks for counters 0, 1, 2, ...
  ChaCha12 rng(std::array<std::uint32_t, 8>{});
  auto s = zero_key_state();
  for (std::uint32_t block = 0; block < 6; ++block) {  // crosses one four-block refill
    s[12] = block;
    const auto want = chacha_block(s, 12);
    for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(rng.next_u32(), want[i]) << block << ":" << i;
  }
}

TEST(ChaCha12, SeedExpansionIsThePcgOutputOfAnLcgState) {
  // One step by hand for seed 0: state = 11634580027462260723.
  const std::uint64_t st = 11634580027462260723ull;
  const auto xs = static_cast<std::uint32_t>(((st >> 18) ^ st) >> 27);
  const int rot = static_cast<int>(st >> 59);
  const std::uint32_t first = (xs >> rot) | (xs << ((32 - rot) & 31));
  const auto key = chacha_key_from_seed(0);
  EXPECT_EQ(key[0], first);
  // Different seeds give different keys and streams; the same seed the same stream.
  EXPECT_NE(chacha_key_from_seed(1), key);
  ChaCha12 a(42), b(42), c(43);
  std::vector<std::uint32_t> wa, wb, wc;
  for (int i = 0; i < 200; ++i) {
    wa.push_back(a.next_u32());
    wb.push_back(b.next_u32());
    wc.push_back(c.next_u32());
  }
  EXPECT_EQ(wa, wb);
  EXPECT_NE(wa, wc);
}

TEST(ChaCha12, SixtyFourBitDrawsStraddleARefillLowWordFirst) {
  for (std::size_t skip : {std::size_t{0}, std::size_t{62}, std::size_t{63}, std::size_t{64}}) {
    ChaCha12 words(7), draws(7);
    std::vector<std::uint32_t> stream;
    for (std::size_t i = 0; i < 70; ++i) stream.push_back(words.next_u32());
    for (std::size_t i = 0; i < skip; ++i) draws.next_u32();
    const std::uint64_t v = draws.next_u64();
    EXPECT_EQ(static_cast<std::uint32_t>(v), stream[skip]) << skip;
    EXPECT_EQ(static_cast<std::uint32_t>(v >> 32), stream[skip + 1]) << skip;
  }
}

TEST(ChaCha12, FloatDrawsUseTheTopBits) {
  ChaCha12 words(9), draws(9);
  const std::uint32_t w = words.next_u32();
  EXPECT_EQ(draws.next_f32(), static_cast<float>(w >> 8) / 16777216.0f);
  const std::uint64_t lo = words.next_u32();
  const std::uint64_t hi = words.next_u32();
  EXPECT_EQ(draws.next_f64(), static_cast<double>(((hi << 32) | lo) >> 11) / 9007199254740992.0);
  ChaCha12 r(1);
  for (int i = 0; i < 10000; ++i) {
    const float f = r.next_f32();
    const double d = r.next_f64();
    ASSERT_TRUE(f >= 0.0f && f < 1.0f);
    ASSERT_TRUE(d >= 0.0 && d < 1.0);
  }
}

TEST(ChaCha12, IndexDrawsStayInRangeAndAreUnbiased) {
  struct Case {
    std::uint64_t n;
  };
  for (const Case c : {Case{1}, Case{2}, Case{3}, Case{1000}, Case{0xffffffffull},
                       Case{0x100000000ull}, Case{0x100000001ull}, Case{~0ull}}) {
    ChaCha12 r(5);
    for (int i = 0; i < 2000; ++i) ASSERT_LT(r.next_index(c.n), c.n) << c.n;
  }
  // Six buckets, 60,000 draws: every bucket near 10,000.
  ChaCha12 r(3);
  std::array<int, 6> counts{};
  for (int i = 0; i < 60000; ++i) ++counts[r.next_index(6)];
  for (int count : counts) EXPECT_NEAR(count, 10000, 500);
}

}  // namespace
}  // namespace helvodb
