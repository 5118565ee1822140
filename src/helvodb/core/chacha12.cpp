/*
 * Turns a 64-bit seed into a key and the key into a stream of 32-bit words, from which wider
 * integers, fractions and bounded indices are derived. The block function fills a buffer of 64
 * words, and each draw takes the next ones, refilling when it runs out. All draws share that one
 * position, so the result of a draw depends on the number and kinds of draws made before it.
 */
#include "helvodb/core/chacha12.h"

#include <bit>

namespace helvodb {

namespace {

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                                 0x6b206574u};  // "expand 32-byte k"

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
  std::array<std::uint32_t, 16> x = input;
  // One pass is two rounds, first the four columns of the 4x4 state and then its four diagonals,
  // so 12 rounds are six passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input back keeps the block from being undone by running the rounds backwards.
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

std::array<std::uint32_t, 8> chacha_key_from_seed(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    // The top five bits of the state, 0 to 31, choose the rotation.
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return key;
}

ChaCha12::ChaCha12(const std::array<std::uint32_t, 8>& key) {
  for (std::size_t i = 0; i < 4; ++i) state_[i] = kSigma[i];
  for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = key[i];
  // Words 12..15 (block counter and stream number) start at zero.
}

void ChaCha12::refill() {
  for (std::size_t block = 0; block < 4; ++block) {
    const auto out = chacha_block(state_, 12);
    for (std::size_t i = 0; i < 16; ++i) buffer_[block * 16 + i] = out[i];
    // 64-bit block counter across words 12 (low) and 13 (high).
    if (++state_[12] == 0) ++state_[13];
  }
  index_ = 0;
}

std::uint32_t ChaCha12::next_u32() {
  if (index_ >= 64) refill();
  return buffer_[index_++];
}

std::uint64_t ChaCha12::next_u64() {
  // Two statements fix which word is drawn first; within one expression the order of the calls
  // would be unspecified.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

double ChaCha12::next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

float ChaCha12::next_f32() { return static_cast<float>(next_u32() >> 8) * 0x1.0p-24f; }

std::uint64_t ChaCha12::next_index(std::uint64_t n) {
  if (n <= 0xffffffffull) {
    const auto range = static_cast<std::uint32_t>(n);
    const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * range;
    auto hi = static_cast<std::uint32_t>(m >> 32);
    const auto lo = static_cast<std::uint32_t>(m);
    // For n = 3 only a low half above 0xfffffffd gets here. A draw of 0x55555555 gives high 0 and
    // low 0xffffffff; a second draw that scales to 1 or 2 wraps the low half and the answer
    // becomes 1, while one that scales to 0 leaves it 0.
    if (lo > static_cast<std::uint32_t>(0u - range)) {
      const auto extra =
          static_cast<std::uint32_t>((static_cast<std::uint64_t>(next_u32()) * range) >> 32);
      if (static_cast<std::uint32_t>(lo + extra) < lo) ++hi;
    }
    return hi;
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
  auto hi = static_cast<std::uint64_t>(m >> 64);
  const auto lo = static_cast<std::uint64_t>(m);
  if (lo > 0ull - n) {
    const auto extra =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_u64()) * n) >> 64);
    if (lo + extra < lo) ++hi;
  }
  return hi;
}

}  // namespace helvodb
