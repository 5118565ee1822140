#pragma once
// A seedable random generator for the index trainers (RaBitQ rotation, product-quantiser
// k-means, OPQ): the ChaCha stream function with 12 rounds, keyed from a 64-bit seed. Training is
// reproducible across runs, machines and thread counts only if every draw is bit-exact, so the
// keystream, the seed expansion and every derived draw below are fixed and must never change:
// stored quantiser files were trained from them.

#include <array>
#include <cstddef>
#include <cstdint>

namespace helvodb {

// One ChaCha block: the 16 output words of `rounds` rounds (an even number) over `input`.
// Exposed so tests can check the function against published keystreams.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

// The eight key words expanded from a 64-bit seed: a 64-bit linear congruential state advanced
// eight times, each step giving one word through the PCG XSH-RR output function.
std::array<std::uint32_t, 8> chacha_key_from_seed(std::uint64_t seed);

class ChaCha12 {
 public:
  explicit ChaCha12(std::uint64_t seed) : ChaCha12(chacha_key_from_seed(seed)) {}
  explicit ChaCha12(const std::array<std::uint32_t, 8>& key);

  // Keystream words in order.
  std::uint32_t next_u32();
  // Low word first, then high word (so a 64-bit draw may straddle a refill).
  std::uint64_t next_u64();
  // Uniform in [0, 1) from the top 53 bits of a 64-bit draw.
  double next_f64();
  // Uniform in [0, 1) from the top 24 bits of a 32-bit draw.
  float next_f32();
  // Uniform in [0, n), n > 0, without modulo bias: the widening-multiply method with one extra
  // draw to settle the carry when the low half is close to wrapping.
  std::uint64_t next_index(std::uint64_t n);

 private:
  void refill();

  std::array<std::uint32_t, 16> state_{};   // block counter in words 12 and 13, stream 0 in 14, 15
  std::array<std::uint32_t, 64> buffer_{};  // four consecutive blocks
  std::size_t index_ = 64;                  // 64 = empty
};

}  // namespace helvodb
